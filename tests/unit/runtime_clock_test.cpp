/*
 * Tests a hand-driven clock, and briefly the system clock, that coroutines can sleep on. Sleeping
 * tasks register a deadline with the manual clock, the test waits until they are registered, and
 * then moves time forward to wake those that are due. Woken tasks write their ids to a
 * mutex-guarded log, whose order shows the order of waking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

struct Log {
  std::mutex mutex;
  std::vector<int> woken;
  void add(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    woken.push_back(id);
  }
  // Returns a copy, so the caller can compare it without holding the lock while runtime threads
  // may still add to it.
  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(mutex);
    return woken;
  }
};

Task<void> sleep_then_log(ManualClock& clock, Clock::duration d, int id, Log& log) {
  co_await clock.sleep_for(d);
  log.add(id);
}

TEST(ManualClock, WakesSleepersInDeadlineOrderOnFourThreads) {
  Runtime rt(4);
  ManualClock clock;
  Log log;
  // Registered one by one so equal deadlines have a known order of arrival.
  const std::vector<std::pair<int, Clock::duration>> sleeps = {
      {30, 30s}, {10, 10s}, {20, 20s}, {50, 50s}, {40, 40s}, {21, 20s}, {1, 1ms}};
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    spawn(rt, sleep_then_log(clock, sleeps[i].second, sleeps[i].first, log), "sleeper");
    ASSERT_TRUE(clock.wait_for_sleepers(i + 1));
  }
  // Time has not moved during registration, so all deadlines count from this same start.
  const auto start_ms = clock.now_ms();
  const auto start = clock.monotonic();

  clock.advance(15s);  // the 1 ms and 10 s sleepers are due
  // The log is read with no wait after advance, so this also requires that advance returns only
  // once the woken tasks have logged.
  EXPECT_EQ(log.get(), (std::vector<int>{1, 10}));
  EXPECT_EQ(clock.sleepers(), 5u);
  EXPECT_EQ(clock.now_ms() - start_ms, 15'000);
  EXPECT_EQ(clock.monotonic() - start, 15s);

  clock.advance(45s);  // a minute of sleeping, in well under a second
  // The clock now stands at 15 + 45 = 60 s, past the 50 s deadline. Sleepers 20 and 21 share a
  // deadline and wake in order of registration.
  EXPECT_EQ(log.get(), (std::vector<int>{1, 10, 20, 21, 30, 40, 50}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, AdvanceToNextDeadlineStepsOneSleeperAtATime) {
  Runtime rt(2);
  ManualClock clock;
  Log log;
  spawn(rt, sleep_then_log(clock, 7s, 7, log), "a");
  spawn(rt, sleep_then_log(clock, 3s, 3, log), "b");
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  const auto start = clock.monotonic();
  EXPECT_EQ(clock.next_deadline(), start + 3s);
  ASSERT_TRUE(clock.advance_to_next_deadline());
  EXPECT_EQ(log.get(), (std::vector<int>{3}));
  EXPECT_EQ(clock.monotonic(), start + 3s);
  ASSERT_TRUE(clock.advance_to_next_deadline());
  EXPECT_EQ(log.get(), (std::vector<int>{3, 7}));
  // With no sleeper left there is no deadline to move to, which is reported as false.
  EXPECT_FALSE(clock.advance_to_next_deadline());
}

TEST(ManualClock, PastDeadlineDoesNotSleepAndWallTimeCanBeSetAlone) {
  Runtime rt(2);
  ManualClock clock(1'000);
  EXPECT_EQ(clock.now_ms(), 1'000);
  const auto before = clock.monotonic();
  // Nobody advances the clock here, so block_on would hang if either sleep really suspended.
  rt.block_on(clock.sleep_until(before));          // due already
  rt.block_on(clock.sleep_for(Clock::duration::zero()));
  EXPECT_EQ(clock.sleepers(), 0u);
  clock.set_wall_ms(5'000);
  EXPECT_EQ(clock.now_ms(), 5'000);
  EXPECT_EQ(clock.monotonic(), before);
  clock.advance(2500ms);
  // Advancing moves wall time on from the value just set: 5,000 + 2,500 = 7,500 ms.
  EXPECT_EQ(clock.now_ms(), 7'500);
}

TEST(SystemClock, ReadsRealTimeAndSleeps) {
  Runtime rt(2);
  auto clock = system_clock();
  EXPECT_GT(clock->now_ms(), 1'600'000'000'000);  // after 2020
  const auto before = clock->monotonic();
  rt.block_on(clock->sleep_for(1ms));
  EXPECT_GE(clock->monotonic() - before, 1ms);
}

}  // namespace
}  // namespace quorvel::runtime
