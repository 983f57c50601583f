// The core's wait for the stop: a cleared running flag or a signal ends it, each looked at
// on the core's 300 ms tick, driven here by a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "bin/core/startup/run_core.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::core {
namespace {
using namespace std::chrono_literals;

runtime::Task<void> wait_into(boost::asio::signal_set* signals, const std::atomic<bool>* running,
                              runtime::Clock* clock, std::promise<StopTrigger>* out) {
  StopTrigger trigger = co_await wait_for_stop(*signals, *running, *clock);
  out->set_value(trigger);
}

class WaitForStop : public ::testing::Test {
 protected:
  runtime::Runtime rt_{2};
  runtime::ManualClock clock_;
  // SIGUSR2 stands in for CTRL+C so the test process is never interrupted for real.
  boost::asio::signal_set signals_{rt_.context(), SIGUSR2};
  std::atomic<bool> running_{true};
  std::promise<StopTrigger> result_;
  std::future<StopTrigger> done_ = result_.get_future();

  std::thread waiter_;

  // As the core waits: its main body, run by block_on, not a spawned task. The signal begins
  // the runtime's stop, which cancels spawned tasks; a spawned wait could end unseen.
  void start() {
    waiter_ = std::thread([this] { rt_.block_on(wait_into(&signals_, &running_, &clock_, &result_)); });
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }
  // Ended: its result is there, or the test has taken it already.
  bool finished() { return !done_.valid() || done_.wait_for(0s) == std::future_status::ready; }

  void TearDown() override {
    if (!waiter_.joinable()) return;
    // A wait that has not ended yet is ended by the flag, or at last by the runtime's stop.
    running_.store(false);
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!finished() && std::chrono::steady_clock::now() < give_up) {
      clock_.advance(300ms);
      std::this_thread::sleep_for(1ms);
    }
    if (!finished()) rt_.stop();
    waiter_.join();
  }
};

TEST_F(WaitForStop, ClearedRunningFlagIsSeenOnTheNextTick) {
  start();
  clock_.advance(300ms);
  EXPECT_FALSE(finished());  // still running: it waits another tick

  running_.store(false);
  clock_.advance(299ms);
  EXPECT_FALSE(finished());
  clock_.advance(1ms);
  ASSERT_TRUE(finished());
  EXPECT_EQ(done_.get(), StopTrigger::command);
}

TEST_F(WaitForStop, SignalIsSeenOnATick) {
  start();
  std::raise(SIGUSR2);
  // The signal's handler runs on a runtime thread of its own accord, later on a loaded
  // machine: tick until the wait has seen it (bounded in time, so a broken wait fails
  // instead of hanging).
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!finished() && std::chrono::steady_clock::now() < give_up) {
    clock_.advance(300ms);
    if (!finished()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(finished());
  EXPECT_EQ(done_.get(), StopTrigger::signal);
}

}  // namespace
}  // namespace quorvel::core
