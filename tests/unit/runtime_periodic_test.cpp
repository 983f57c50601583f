/*
 * Tests run_every, which repeats a body at a fixed interval until a shared flag is cleared, and
 * with_timeout, which races an operation against a sleep and cancels the loser. Both take their
 * time from a clock, so most tests drive a ManualClock: wait until the sleep is registered,
 * advance, then check the effect. Advancing before the sleep is registered would leave its
 * deadline in the future and the test waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/periodic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

// rt is declared first and so destroyed last, after the other members. The counting body therefore
// holds its own shared pointer to the counter and does not refer to the fixture.
class PeriodicTest : public testing::Test {
 protected:
  Runtime rt{4};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);

  TickBody counting_body() {
    auto t = ticks;
    return [t] { t->fetch_add(1); };
  }
};

TEST_F(PeriodicTest, ThirtySecondsOfTicksThenClearingTheFlagStopsIt) {
  run_every(rt.executor(), clock, 1s, running, counting_body(), "ticker");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(ticks->load(), 0);
  for (int second = 1; second <= 30; ++second) {
    clock->advance(1s);
    ASSERT_EQ(ticks->load(), second);
    ASSERT_EQ(clock->sleepers(), 1u);
  }
  // The loop is asleep at this point and does not notice the flag until it wakes, so one more
  // advance is needed to end it.
  running->store(false);
  clock->advance(1s);
  EXPECT_EQ(ticks->load(), 30);        // no tick after the flag was cleared
  EXPECT_EQ(clock->sleepers(), 0u);  // and the loop has ended
}

// Of the 30 ticks that fall due in one jump, catch_up runs all 30 and skip runs a single one.
struct MissedCase {
  MissedTicks missed;
  int ticks_after_jump;
};

class PeriodicMissed : public PeriodicTest, public testing::WithParamInterface<MissedCase> {};

TEST_P(PeriodicMissed, AThirtySecondJumpCatchesUpOrSkips) {
  EveryOptions options;
  options.missed = GetParam().missed;
  run_every(rt.executor(), clock, 1s, running, counting_body(), "ticker", options);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  const auto start = clock->monotonic();
  clock->advance(30s);  // the task was held up for 30 intervals
  // A registered sleeper means that the loop has dealt with the missed ticks and gone back to
  // sleep, so the count is settled.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(ticks->load(), GetParam().ticks_after_jump);
  // Ticks stay on the grid of start + n seconds: after the jump to 30 s the next is due at 31 s,
  // whether the missed ones were run or skipped.
  EXPECT_EQ(clock->next_deadline(), start + 31s);  // the rhythm is kept either way
  clock->advance(1s);
  EXPECT_EQ(ticks->load(), GetParam().ticks_after_jump + 1);
  running->store(false);
  clock->advance(1s);
}

INSTANTIATE_TEST_SUITE_P(Cases, PeriodicMissed,
                         testing::Values(MissedCase{MissedTicks::catch_up, 30},
                                         MissedCase{MissedTicks::skip, 1}),
                         [](const testing::TestParamInfo<MissedCase>& info) {
                           return info.param.missed == MissedTicks::catch_up ? "CatchUp" : "Skip";
                         });

Task<void> bump_later(std::shared_ptr<std::atomic<int>> n) {
  co_await yield_now();
  n->fetch_add(1);
}

TEST_F(PeriodicTest, TickAtStartAndCoroutineBody) {
  EveryOptions options;
  options.tick_at_start = true;
  auto t = ticks;
  // The body returns a task here, which the loop has to await. Its count comes after a yield, so
  // the test waits for the next sleep before reading ticks.
  TickBody body = [t] { return bump_later(t); };
  run_every(rt.executor(), clock, 10s, running, body, "async ticker", options);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(ticks->load(), 1);  // ran at once
  clock->advance(10s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(ticks->load(), 2);
  running->store(false);
  clock->advance(10s);
}

TEST_F(PeriodicTest, AFailingTickIsLoggedAndTheLoopGoesOn) {
  log::Capture capture;
  auto t = ticks;
  TickBody body = [t] {
    // fetch_add returns the old value, so only the first tick throws. The count goes up before the
    // throw, which is why the failed tick is included in the 2 expected below.
    if (t->fetch_add(1) == 0) throw std::runtime_error("boom");
  };
  run_every(rt.executor(), clock, 1s, running, body, "fragile");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  clock->advance(1s);
  EXPECT_EQ(ticks->load(), 2);
  EXPECT_TRUE(capture.contains("[Runtime] Periodic task 'fragile' failed: boom"));
  running->store(false);
  clock->advance(1s);
}

// --- with_timeout ----------------------------------------------------------------------

Task<int> answer_now() { co_return 42; }

TEST(WithTimeout, OperationFirstGivesItsValueAndCancelsTheSleep) {
  Runtime rt(4);
  ManualClock clock;
  Timed<int> r = rt.block_on(with_timeout(clock, answer_now(), 5s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(clock.sleepers(), 0u);  // the losing sleep was cancelled and left the clock
}

// Not a coroutine itself: it passes on the wait of a receiver that stays with the caller, so the
// same receiver can be waited on again after a cancel.
Task<Result<int>> wait_forever(OneshotReceiver<int>& rx) { return rx.wait(); }

TEST(WithTimeout, TimeFirstCancelsTheOperation) {
  Runtime rt(4);
  ManualClock clock;
  // Dropping tx would end the wait with a closed-channel error, and the operation would win the
  // race.
  auto [tx, rx] = oneshot<int>();  // tx stays alive and silent
  std::thread timer([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(30s);
  });
  Timed<Result<int>> r = rt.block_on(with_timeout(clock, wait_forever(rx), 30s));
  timer.join();
  EXPECT_TRUE(r.timed_out());
  // The cancelled wait left nothing behind: the value still arrives to a new wait.
  tx.send(7);
  EXPECT_EQ(*rt.block_on(rx.wait()), 7);
}

Task<void> fail_now() {
  co_await yield_now();
  throw std::runtime_error("exchange unreachable");
}

// The guard goes when the coroutine ends, so the lock is free again after a successful run and
// try_lock can take it in the test below.
Task<void> hold_lock(AsyncMutex& mutex) { auto guard = co_await mutex.lock(); }

TEST(WithTimeout, VoidOperationsAndExceptionsPassThrough) {
  Runtime rt(4);
  ManualClock clock;
  // Time stands still here, so only the operation can finish, and its exception must come out
  // through with_timeout and block_on.
  EXPECT_THROW(rt.block_on(with_timeout(clock, fail_now(), 5s)), std::runtime_error);

  AsyncMutex mutex;
  Timed<void> done = rt.block_on(with_timeout(clock, hold_lock(mutex), 5s));
  EXPECT_TRUE(done.ok());

  // While this guard is held the operation cannot get the lock, which leaves the clock as the only
  // way to finish.
  AsyncMutex::Guard held = mutex.try_lock();
  std::thread timer([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(5s);
  });
  Timed<void> late = rt.block_on(with_timeout(clock, hold_lock(mutex), 5s));
  timer.join();
  EXPECT_TRUE(late.timed_out());
}

TEST(WithTimeout, RealClockTimesOut) {
  Runtime rt(2);
  auto [tx, rx] = oneshot<int>();
  Timed<Result<int>> r = rt.block_on(with_timeout(*system_clock(), wait_forever(rx), 1ms));
  EXPECT_TRUE(r.timed_out());
}

}  // namespace
}  // namespace quorvel::runtime
