#pragma once
// The local interface tests that need the exchange: one exchange simulator per test file (its
// hosts set before any runtime thread), and the core's exchange client pointed at it with the
// simulator's key.

#include "binance/transport/client.hpp"
#include "core_local_api_support.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace quorvel::core::local_api::test {

inline constexpr const char* kSimApiKey = "apiKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
inline constexpr const char* kSimSecret = "apiSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

class LocalApiSimTest : public LocalApiTest {
 protected:
  static void SetUpTestSuite() { suite_ = testing::start_sim_suite(kSimApiKey, kSimSecret); }
  static void TearDownTestSuite() { testing::stop_sim_suite(suite_); }

  LocalApiSimTest() {
    client = binance::create_binance_client(
        binance::make_exchange_shared({clock, testing::trusting_http_options(sim().ca_file())}));
  }

  void SetUp() override {
    LocalApiTest::SetUp();
    suite_->reset(clock->now_ms());
    sim().reset_accounts();
    sim().set_hedge_mode(false);
    binance::set_credentials(client, testing::test_credentials(kSimApiKey, kSimSecret));
  }

  static testing::ExchangeSim& sim() { return suite_->sim; }

  // REST requests the simulator received on a path since the test began.
  std::size_t requests_to(const std::string& path) const { return sim().request_count(path); }

  inline static testing::ExchangeSimSuite* suite_ = nullptr;
};

}  // namespace quorvel::core::local_api::test
