#pragma once
// One exchange simulator for a whole test suite, with the exchange client's host settings
// pointed at it (set once, before any runtime thread reads them), and the reset that gives
// every test a clean exchange.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::testing {

// The exchange client's host settings pointed at `sim`.
inline ExchangeHostsEnv hosts_env_for(const ExchangeSim& sim) {
  return ExchangeHostsEnv(ExchangeHostsEnv::host_of(sim.rest_url()),
                          ExchangeHostsEnv::host_of(sim.stream_url(SimMarket::futures)),
                          ExchangeHostsEnv::host_of(sim.stream_url(SimMarket::spot)),
                          ExchangeHostsEnv::host_of(sim.ws_api_url()));
}

class ExchangeSimSuite {
 public:
  ExchangeSimSuite(ExchangeSimOptions options, std::string api_key, const std::string& secret_key)
      : sim(std::move(options)), hosts_(hosts_env_for(sim)), api_key_(std::move(api_key)) {
    sim.add_api_key(api_key_, secret_key);
  }

  // Before each test: no faults, IP ban, weight, key restriction, recorded or logged requests; the
  // simulator's clock at `now_ms` (the test's manual clock).
  void reset(std::int64_t now_ms) {
    sim.clear_faults();
    sim.clear_ip_ban();
    sim.reset_weight();
    sim.set_api_key_ip_restricted(api_key_, false);
    sim.rest_server().clear_requests();
    sim.clear_request_log();
    sim.set_time(now_ms);
  }

  ExchangeSim sim;

 private:
  ExchangeHostsEnv hosts_;
  std::string api_key_;
};

// For a fixture's SetUpTestSuite and TearDownTestSuite: one simulator, on one thread, that
// accepts the key pair.
inline ExchangeSimSuite* start_sim_suite(const std::string& api_key, const std::string& secret_key) {
  ExchangeSimOptions options;
  options.threads = 1;
  return new ExchangeSimSuite(options, api_key, secret_key);
}
inline void stop_sim_suite(ExchangeSimSuite*& suite) {
  delete suite;
  suite = nullptr;
}

namespace sim_clock_detail {
template <class T>
runtime::Task<void> deliver(runtime::Task<T> task, std::shared_ptr<std::promise<T>> out) {
  out->set_value(co_await std::move(task));
}
}  // namespace sim_clock_detail

// Runs `task` to its end on `rt`, moving the manual clock and the exchange's together to each
// deadline the task sleeps for (the exchange's first: a woken task may send at once). Throws
// when the task has not finished within 60 s of real time.
template <class T>
T run_on_sim_clock(runtime::Runtime& rt, runtime::ManualClock& clock, ExchangeSim& sim, runtime::Task<T> task,
                   const char* name) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  runtime::spawn(rt, sim_clock_detail::deliver(std::move(task), result), name);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (future.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("task did not finish");
    if (auto next = clock.next_deadline(); next && clock.sleepers() > 0) {
      const auto step = std::max(*next - clock.monotonic(), runtime::Clock::duration::zero());
      sim.set_time(clock.now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
      clock.advance(step);
    }
  }
  return future.get();
}

}  // namespace quorvel::testing
