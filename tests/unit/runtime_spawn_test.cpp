#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/log.hpp"
#include "base/result.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

Task<int> answer() { co_return 1; }

Task<void> throw_std() {
  co_await yield_now();
  throw std::runtime_error("order book vanished");
}

Task<void> throw_other() {
  co_await yield_now();
  throw 42;
}

TEST(Spawn, AnEscapingExceptionIsLoggedWithTheTaskNameAndTheProcessLivesOn) {
  log::Capture capture;
  {
    Runtime rt(1);  // one thread: the failures are logged before the next task runs
    spawn(rt, throw_std(), "market watcher");
    spawn(rt.executor(), throw_other(), "odd thrower");
    rt.block_on(yield_now());
    EXPECT_TRUE(
        capture.contains("[Runtime] Task 'market watcher' failed: order book vanished"));
    EXPECT_TRUE(capture.contains("[Runtime] Task 'odd thrower' failed: unknown exception"));
    EXPECT_EQ(rt.block_on(answer()), 1);  // the runtime still serves tasks
  }
  bool found_error_level = false;
  for (const auto& r : capture.records()) {
    if (r.message.find("market watcher") != std::string::npos) {
      found_error_level = r.level == log::Level::error;
    }
  }
  EXPECT_TRUE(found_error_level);
}

Task<Result<std::string>> lookup(bool ok) {
  co_await yield_now();
  if (!ok) co_return fail("Symbol lookup failed: unknown symbol");
  co_return std::string("BTCUSDT");
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  Runtime rt;
  EXPECT_GE(rt.thread_count(), 2u);
  EXPECT_EQ(*rt.block_on(lookup(true)), "BTCUSDT");
  EXPECT_EQ(rt.block_on(lookup(false)).error(), "Symbol lookup failed: unknown symbol");
  EXPECT_THROW(rt.block_on(throw_std()), std::runtime_error);
}

Task<bool> nested_block_on(Runtime& rt) {
  try {
    rt.block_on(yield_now());
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

TEST(Runtime, BlockOnFromARuntimeThreadIsRefused) {
  Runtime rt(2);
  EXPECT_TRUE(rt.block_on(nested_block_on(rt)));
  EXPECT_FALSE(on_runtime_thread());
}

Task<void> hold_sender_and_sleep(Broadcast<int> tx, Clock& clock) {
  co_await clock.sleep_for(1h);
  tx.send(1);
}

Task<void> wait_recv(BroadcastReceiver<int> rx) { co_await rx.recv(); }
Task<void> wait_lock(AsyncMutex& mutex) { auto g = co_await mutex.lock(); }
Task<void> wait_oneshot(OneshotReceiver<int> rx) { co_await rx.wait(); }
Task<void> wait_manual(ManualClock& clock) { co_await clock.sleep_for(1h); }

TEST(Runtime, TearingDownWithTasksStillWaitingIsClean) {
  // Every kind of wait is pending when the runtime goes; under ASan this checks that the
  // frames are unwound without use-after-free or leaks, in whatever order Asio picks.
  ManualClock manual;
  AsyncMutex mutex;
  AsyncMutex::Guard held = mutex.try_lock();
  auto [os_tx, os_rx] = oneshot<int>();
  {
    Runtime rt(4);
    Broadcast<int> tx(8);
    spawn(rt, wait_recv(tx.subscribe()), "receiver");
    spawn(rt, hold_sender_and_sleep(tx, *system_clock()), "sender");  // holds the last sender
    spawn(rt, wait_lock(mutex), "locker");
    spawn(rt, wait_oneshot(std::move(os_rx)), "oneshot");
    spawn(rt, wait_manual(manual), "sleeper");
    ASSERT_TRUE(manual.wait_for_sleepers(1));
    // Let the others reach their waits.
    for (int i = 0; i < 10; ++i) rt.block_on(yield_now());
  }
  EXPECT_EQ(manual.sleepers(), 0u);  // the torn-down sleeper left the clock
  held.unlock();
  EXPECT_FALSE(mutex.is_locked());  // the torn-down waiter did not take the lock
  EXPECT_FALSE(os_tx.send(1));      // the receiver is gone
}

}  // namespace
}  // namespace quorvel::runtime
