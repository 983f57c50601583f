#pragma once
// The command arm tests that need the exchange: the arms fixture (real dispatcher, recording
// jobs, cloud stand-in) with the core's exchange client pointed at one exchange simulator per
// test file, and a real paper account of user U1 in the temporary data folder, priced from
// that simulator.

#include <cstdint>
#include <optional>
#include <string>

#include "bin/core/links/paper_account.hpp"
#include "core_remote_arms_support.hpp"
#include "paper_trading/orders.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace quorvel::core::local_api::test {

inline constexpr const char* kArmsSimApiKey = "apiKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
inline constexpr const char* kArmsSimSecret = "apiSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

class RemoteArmsSimTest : public RemoteArmsTest {
 protected:
  static void SetUpTestSuite() { suite_ = testing::start_sim_suite(kArmsSimApiKey, kArmsSimSecret); }
  static void TearDownTestSuite() { testing::stop_sim_suite(suite_); }

  RemoteArmsSimTest() {
    client = binance::create_binance_client(
        binance::make_exchange_shared({clock, testing::trusting_http_options(sim().ca_file())}));
  }

  void SetUp() override {
    RemoteArmsTest::SetUp();
    suite_->reset(clock->now_ms());
    sim().reset_accounts();
    binance::set_credentials(client, testing::test_credentials(kArmsSimApiKey, kArmsSimSecret));
  }

  // The state over a new real paper account, in paper mode when `paper` (each call opens the
  // account of another user, so earlier ones and their pending saves stay apart).
  void make_paper_state(bool paper) {
    account = paper_trading::load_paper_account("P" + std::to_string(++accounts_opened_), clock);
    price_paper_orders_from(account, client);  // as the core's start-up does
    make_state([&](CoreStateParts& p) {
      p.paper_account = make_paper_account_seam(account);
      p.config.paper = paper;
    });
  }

  static testing::ExchangeSim& sim() { return suite_->sim; }

  // A client of its own for the next state made: none of the earlier reads' tickers or symbol
  // filters in its caches, so a case of a table reads them at the simulator again.
  void renew_client() {
    client = binance::create_binance_client(
        binance::make_exchange_shared({clock, testing::trusting_http_options(sim().ca_file())}));
    binance::set_credentials(client, testing::test_credentials(kArmsSimApiKey, kArmsSimSecret));
  }

  // A resting GTC limit order on the simulator's futures book; its id.
  static std::int64_t rest_limit_order(const std::string& symbol, const std::string& side, double price, double qty,
                                       const std::string& position_side = "BOTH") {
    testing::SimOrder order;
    order.symbol = symbol;
    order.side = side;
    order.position_side = position_side;
    order.type = "LIMIT";
    order.time_in_force = "GTC";
    order.price = price;
    order.orig_qty = qty;
    order.status = "NEW";
    return sim().add_order(order);
  }

  paper_trading::PaperAccount account;
  int accounts_opened_ = 0;
  inline static testing::ExchangeSimSuite* suite_ = nullptr;
};

}  // namespace quorvel::core::local_api::test
