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

  void start() {
    runtime::spawn(rt_, wait_into(&signals_, &running_, &clock_, &result_), "wait_for_stop");
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
  }
  bool finished() { return done_.wait_for(0s) == std::future_status::ready; }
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
  // The signal's handler runs on a runtime thread of its own accord: tick until the wait
  // has seen it (bounded, so a broken wait fails instead of hanging).
  for (int i = 0; i < 5000 && !finished(); ++i) {
    clock_.advance(300ms);
    if (!finished()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(finished());
  EXPECT_EQ(done_.get(), StopTrigger::signal);
}

}  // namespace
}  // namespace quorvel::core
