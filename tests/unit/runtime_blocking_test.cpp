/*
 * Checks that spawn_blocking runs a callable off the runtime's own threads, passes its value or
 * exception to the awaiting task, and leaves those threads free meanwhile. Tests that need one
 * answer use block_on directly; spawned tasks report through oneshot channels, and a shared
 * promise acts as gate or start signal between test, task and blocked call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

Task<std::unique_ptr<int>> make_boxed(int v) {
  auto box = [v] {
    EXPECT_FALSE(on_runtime_thread());
    return std::make_unique<int>(v);
  };
  co_return co_await spawn_blocking(box);
}

TEST(SpawnBlocking, ReturnsTheValueFromAWorkerThread) {
  Runtime rt(2);
  auto boxed = rt.block_on(make_boxed(7));
  ASSERT_TRUE(boxed);
  EXPECT_EQ(*boxed, 7);
}

Task<void> throws_in_pool() {
  auto connect = [] { throw std::runtime_error("ssh: connection refused"); };
  co_await spawn_blocking(connect);
}

TEST(SpawnBlocking, RethrowsInTheAwaitingTask) {
  Runtime rt(2);
  EXPECT_THROW(rt.block_on(throws_in_pool()), std::runtime_error);
}

// Blocks its worker until `gate` opens; reports whether it did.
Task<void> wait_at_gate(std::shared_future<void> gate, OneshotSender<bool> done) {
  // The wait is bounded, so if the opener never gets a thread the result is false after 20 s and
  // not a hang.
  auto wait = [gate] { return gate.wait_for(20s) == std::future_status::ready; };
  bool opened = co_await spawn_blocking(wait);
  done.send(opened);
}

Task<void> open_gate(std::shared_ptr<std::promise<void>> gate) {
  co_await yield_now();
  gate->set_value();
}

TEST(SpawnBlocking, BlockedCallsLeaveTheRuntimeThreadsFree) {
  Runtime rt(2);
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> opened = gate->get_future().share();
  std::vector<OneshotReceiver<bool>> done;
  // With two runtime threads, four waits held on them would keep open_gate from running, and the
  // receivers below would get false.
  for (int i = 0; i < 4; ++i) {  // more blocked calls than runtime threads
    auto [tx, rx] = oneshot<bool>();
    spawn(rt, wait_at_gate(opened, std::move(tx)), "blocked");
    done.push_back(std::move(rx));
  }
  spawn(rt, open_gate(gate), "opener");  // needs a free runtime thread
  for (auto& d : done) {
    auto r = rt.block_on(d.wait());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
  }
}

Task<void> slow_call(std::shared_ptr<std::promise<void>> started) {
  auto call = [started] {
    started->set_value();
    std::this_thread::sleep_for(50ms);
  };
  co_await spawn_blocking(call);
}

TEST(SpawnBlocking, RuntimeTeardownWaitsForACallUnderWay) {
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  {
    Runtime rt(2);
    spawn(rt, slow_call(started), "slow");
    // Without this wait the runtime could go before the call had begun, and the test would not
    // cover a call in progress.
    running.wait();
  }  // must neither crash nor leak while the call finishes
  SUCCEED();
}

}  // namespace
}  // namespace quorvel::runtime
