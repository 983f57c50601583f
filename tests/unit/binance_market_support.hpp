#pragma once
// The fixture of the market-data tests: one exchange simulator per test file (hosts set once,
// before any runtime thread), and for each test a fresh process-wide exchange state (its own
// ban, weight and caches) on a manual clock that the simulator's clock follows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "binance/transport/client.hpp"
#include "net/http_client.hpp"
#include "records/binance_credentials.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/eventually.hpp"

namespace quorvel::testing {

inline constexpr const char* kMarketApiKey = "mktKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
inline constexpr const char* kMarketSecret = "mktSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

class MarketSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = new ExchangeSimSuite(ExchangeSimOptions(), kMarketApiKey, kMarketSecret); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    clock_ = std::make_shared<runtime::ManualClock>(local_now_ms());
    suite_->reset(clock_->now_ms());
    shared_ = make_shared_state();
    client_ = std::make_unique<binance::BinanceClient>(binance::create_binance_client(shared_));
    binance::set_credentials(client(), credentials());
  }

  static ExchangeSim& sim() { return suite_->sim; }
  binance::BinanceClient& client() { return *client_; }
  runtime::ManualClock& clock() { return *clock_; }

  static records::BinanceCredentials credentials() { return test_credentials(kMarketApiKey, kMarketSecret); }

  // Another process-wide state on the same clock; `total` limits each whole exchange.
  std::shared_ptr<binance::ExchangeShared> make_shared_state(
      std::chrono::milliseconds total = std::chrono::seconds(10)) {
    return binance::make_exchange_shared({clock_, trusting_http_options(sim().ca_file(), total)});
  }

  // Moves the client's clock and the exchange's together.
  void advance(std::chrono::milliseconds d) {
    clock_->advance(d);
    sim().set_time(clock_->now_ms());
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return runtime().block_on(std::move(task));
  }

  runtime::Runtime& runtime() { return runtime_; }

  // Polls (bounded) until `done` holds; for effects of detached tasks.

  static std::size_t requests_to(const std::string& path) { return sim().request_count(path); }

  inline static ExchangeSimSuite* suite_ = nullptr;
  // Each test's own; it outlives the test's client, whose slots may hold HTTP clients of its
  // executor.
  runtime::Runtime runtime_{2};
  std::shared_ptr<runtime::ManualClock> clock_;
  std::shared_ptr<binance::ExchangeShared> shared_;
  std::unique_ptr<binance::BinanceClient> client_;
};

}  // namespace quorvel::testing
