#pragma once
// One exchange simulator for a whole test suite, with the exchange client's host settings
// pointed at it (set once, before any runtime thread reads them), and the reset that gives
// every test a clean exchange.

#include <cstdint>
#include <string>
#include <utility>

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

}  // namespace quorvel::testing
