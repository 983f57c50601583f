#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

struct Shared {
  AsyncMutex mutex;
  long counter = 0;          // guarded by mutex, updated across an await
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
};

Task<void> bump(Shared& s, int rounds, OneshotSender<bool> done) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await s.mutex.lock();
    if (s.inside.fetch_add(1) != 0) s.overlaps.fetch_add(1);
    long seen = s.counter;
    co_await yield_now();  // other tasks run meanwhile, on other threads too
    s.counter = seen + 1;
    s.inside.fetch_sub(1);
  }
  done.send(true);
}

TEST(AsyncMutex, ExcludesManyTasksOnFourThreadsAcrossAwaits) {
  constexpr int kTasks = 200;
  constexpr int kRounds = 20;
  Runtime rt(4);
  Shared s;
  std::vector<OneshotReceiver<bool>> done;
  for (int t = 0; t < kTasks; ++t) {
    auto [tx, rx] = oneshot<bool>();
    spawn(rt, bump(s, kRounds, std::move(tx)), "bump");
    done.push_back(std::move(rx));
  }
  for (auto& d : done) ASSERT_TRUE(rt.block_on(d.wait()));
  EXPECT_EQ(s.counter, kTasks * kRounds);
  EXPECT_EQ(s.overlaps.load(), 0);
  EXPECT_FALSE(s.mutex.is_locked());
}

Task<void> take_turn(AsyncMutex& mutex, int id, std::vector<int>& order) {
  auto guard = co_await mutex.lock();
  order.push_back(id);  // guarded by the async mutex itself
  co_await yield_now();
}

TEST(AsyncMutex, WaitersGetTheLockFirstComeFirstServed) {
  Runtime rt(1);  // one thread: the waiters queue up in the order they were spawned
  AsyncMutex mutex;
  std::vector<int> order;
  AsyncMutex::Guard held = rt.block_on(mutex.lock());
  for (int id = 0; id < 10; ++id) spawn(rt, take_turn(mutex, id, order), "turn");
  rt.block_on(yield_now());  // all ten are queued now
  EXPECT_FALSE(mutex.try_lock());  // no barging past the queue either
  held.unlock();
  AsyncMutex::Guard last = rt.block_on(mutex.lock());  // queued behind all ten
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AsyncMutex, TryLockAndGuardRelease) {
  AsyncMutex mutex;
  {
    AsyncMutex::Guard a = mutex.try_lock();
    ASSERT_TRUE(a.owns_lock());
    EXPECT_TRUE(mutex.is_locked());
    AsyncMutex::Guard b = mutex.try_lock();
    EXPECT_FALSE(b.owns_lock());
    AsyncMutex::Guard moved = std::move(a);
    EXPECT_FALSE(a.owns_lock());
    EXPECT_TRUE(moved.owns_lock());
  }
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  Runtime rt(4);
  ManualClock clock;
  AsyncMutex mutex;
  AsyncMutex::Guard held = mutex.try_lock();
  std::thread timer([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(1s);
  });
  auto timed = rt.block_on(with_timeout(clock, mutex.lock(), 1s));
  timer.join();
  EXPECT_TRUE(timed.timed_out());
  held.unlock();
  // Had the cancelled waiter stayed queued, the lock would have gone to it and be stuck.
  EXPECT_FALSE(mutex.is_locked());
  auto again = rt.block_on(mutex.lock());
  EXPECT_TRUE(again.owns_lock());
}

TEST(AsyncLocked, GuardReachesTheValue) {
  Runtime rt(2);
  AsyncLocked<std::vector<std::string>> names;
  {
    auto v = rt.block_on(names.lock());
    v->push_back("a");
    EXPECT_FALSE(names.try_lock());
  }
  auto v = names.try_lock();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 1u);
}

}  // namespace
}  // namespace quorvel::runtime
