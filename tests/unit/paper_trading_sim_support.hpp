#pragma once
// The paper account tests that need the exchange: one exchange simulator per test file (its
// hosts set before any runtime thread), an exchange client on the fixture's manual clock, and
// the doubles of the engine and the core's state.

#include <memory>
#include <optional>
#include <string>

#include "binance/transport/client.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading_support.hpp"
#include "support/binance_doubles.hpp"
#include "support/core_seams_doubles.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace quorvel::paper_trading::test {

inline constexpr const char* kSimApiKey = "papKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
inline constexpr const char* kSimSecret = "papSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

class PaperSimTest : public PaperTest {
 protected:
  static void SetUpTestSuite() { suite_ = testing::start_sim_suite(kSimApiKey, kSimSecret); }
  static void TearDownTestSuite() { testing::stop_sim_suite(suite_); }

  void SetUp() override {
    PaperTest::SetUp();
    suite_->reset(clock->now_ms());
    binance::set_credentials(client, testing::test_credentials(kSimApiKey, kSimSecret));
  }

  static testing::ExchangeSim& sim() { return suite_->sim; }

  // A ticker in the client's cache as the market stream writes it.
  void put_ticker(const std::string& symbol, double price) {
    records::TickerSnapshot t;
    t.symbol = symbol;
    t.price = price;
    t.timestamp = binance::ticker_time_now(client);
    client->ticker_cache.with([&](auto& cache) { cache.insert_or_assign(symbol, t); });
  }

  inline static testing::ExchangeSimSuite* suite_ = nullptr;
  std::shared_ptr<binance::ExchangeShared> shared =
      binance::make_exchange_shared({clock, testing::trusting_http_options(sim().ca_file())});
  binance::BinanceClient client = binance::create_binance_client(shared);
  std::shared_ptr<testing::FakeCoreState> core = std::make_shared<testing::FakeCoreState>(client);
  std::shared_ptr<testing::FakeTradingEngine> engine = std::make_shared<testing::FakeTradingEngine>();
};

}  // namespace quorvel::paper_trading::test
