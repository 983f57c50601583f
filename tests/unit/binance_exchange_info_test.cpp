// Exchange information and symbol filters: per market, each for one hour.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance_market_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::MarketSimTest;
using testing::SimFault;

TEST(FindSymbolFilters, FirstFiltersOfTheirTypeWithDefaults) {
  const json doc = json::parse(R"({"symbols":[
    {"symbol":"AUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.10"},
                                 {"filterType":"LOT_SIZE","stepSize":"0.001"},
                                 {"filterType":"PRICE_FILTER","tickSize":"5"}]},
    {"symbol":"BUSDT"},
    {"symbol":"CUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":0.5},
                                 {"filterType":"LOT_SIZE","stepSize":"abc"}]},
    {"symbol":"DUSDT","filters":[{"filterType":"MARKET_LOT_SIZE","stepSize":"7"},
                                 {"filterType":"LOT_SIZE","stepSize":"1"}]},
    {"symbol":"AUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"9"}]},
    {"symbol":5}
  ]})");
  struct Case {
    const char* symbol;
    std::optional<std::pair<double, double>> expected;
  } cases[] = {
      {"AUSDT", std::make_pair(0.1, 0.001)},   // the first entry and the first filter of a type
      {"BUSDT", std::make_pair(0.01, 0.001)},  // no filters: defaults
      {"CUSDT", std::make_pair(0.01, 0.001)},  // tick not text, step not a number: defaults
      {"DUSDT", std::make_pair(0.01, 1.0)},    // only LOT_SIZE is read for the step
      {"EUSDT", std::nullopt},
      {"ausdt", std::nullopt},  // exact comparison
  };
  for (const auto& c : cases) {
    std::optional<SymbolFilters> f = find_symbol_filters(doc, c.symbol);
    ASSERT_EQ(f.has_value(), c.expected.has_value()) << c.symbol;
    if (f) {
      EXPECT_EQ(f->tick_size, c.expected->first) << c.symbol;
      EXPECT_EQ(f->step_size, c.expected->second) << c.symbol;
    }
  }
  EXPECT_FALSE(find_symbol_filters(json::parse(R"({"symbols":{}})"), "AUSDT"));
  EXPECT_FALSE(find_symbol_filters(json::parse(R"({})"), "AUSDT"));
  EXPECT_FALSE(find_symbol_filters(json::array(), "AUSDT"));
}

TEST(ExchangeInfoMarketKey, AnythingButSpotIsFutures) {
  EXPECT_EQ(exchange_info_market_key("spot"), "spot");
  EXPECT_EQ(exchange_info_market_key("futures"), "futures");
  EXPECT_EQ(exchange_info_market_key("SPOT"), "futures");
  EXPECT_EQ(exchange_info_market_key(""), "futures");
}

class ExchangeInfoTest : public MarketSimTest {
 protected:
  static constexpr const char* kFutures = "/fapi/v1/exchangeInfo";
  static constexpr const char* kSpot = "/api/v3/exchangeInfo";
};

TEST_F(ExchangeInfoTest, FiltersAreKeptForAnHourThenReadAgain) {
  log::Capture capture;
  Result<SymbolFilters> f = run(get_symbol_filters(client(), "BTCUSDT"));
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->tick_size, 0.1);  // the simulator's futures "0.10"
  EXPECT_EQ(f->step_size, 0.001);
  EXPECT_EQ(requests_to(kFutures), 1u);
  EXPECT_TRUE(capture.contains("🔄 Exchange info cache güncelleniyor..."));
  EXPECT_TRUE(capture.contains("✅ Exchange info cache güncellendi (1 saat geçerli) - Market: futures"));
  EXPECT_TRUE(capture.contains(
      "📊 BTCUSDT (BTCUSDT) precision kuralları cache'lendi - Tick size: 0.1, Step size: 0.001"));

  advance(3599s);
  for (const char* asked : {"BTCUSDT", " btcusdt ", "btc"}) {
    Result<SymbolFilters> again = run(get_symbol_filters(client(), asked));
    ASSERT_TRUE(again.ok()) << asked << ": " << again.error();
    EXPECT_EQ(again->tick_size, 0.1) << asked;
  }
  EXPECT_EQ(requests_to(kFutures), 1u);

  // Another client of the same process shares the filters.
  BinanceClient other = create_binance_client(shared_);
  ASSERT_TRUE(run(get_symbol_filters(other, "BTCUSDT")).ok());
  EXPECT_EQ(requests_to(kFutures), 1u);

  // After the hour a filter the exchange changed meanwhile is read.
  ASSERT_TRUE(sim().set_symbol_filters(testing::SimMarket::futures, "BTCUSDT", "0.50", "0.01"));
  advance(1s);
  Result<SymbolFilters> changed = run(get_symbol_filters(client(), "BTCUSDT"));
  ASSERT_TRUE(sim().set_symbol_filters(testing::SimMarket::futures, "BTCUSDT", "0.10", "0.001"));
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->tick_size, 0.5);
  EXPECT_EQ(changed->step_size, 0.01);
  EXPECT_EQ(requests_to(kFutures), 2u);
}

TEST_F(ExchangeInfoTest, TheDocumentIsServedForAnHour) {
  ASSERT_TRUE(run(get_exchange_info(client())).ok());
  advance(3599s);
  Result<json> cached = run(get_exchange_info(client()));
  ASSERT_TRUE(cached.ok()) << cached.error();
  EXPECT_TRUE(cached->contains("symbols"));
  EXPECT_EQ(requests_to(kFutures), 1u);
  advance(1s);
  ASSERT_TRUE(run(get_exchange_info(client())).ok());
  EXPECT_EQ(requests_to(kFutures), 2u);
}

TEST_F(ExchangeInfoTest, FuturesAndSpotNeverServeEachOther) {
  BinanceClient spot = create_binance_client(shared_);
  set_market_type(spot, "spot");

  Result<SymbolFilters> futures_btc = run(get_symbol_filters(client(), "BTCUSDT"));
  Result<SymbolFilters> spot_btc = run(get_symbol_filters(spot, "BTCUSDT"));
  ASSERT_TRUE(futures_btc.ok()) << futures_btc.error();
  ASSERT_TRUE(spot_btc.ok()) << spot_btc.error();
  EXPECT_EQ(requests_to(kFutures), 1u);
  EXPECT_EQ(requests_to(kSpot), 1u);
  EXPECT_EQ(futures_btc->tick_size, 0.1);
  EXPECT_EQ(spot_btc->tick_size, 0.01);  // the simulator's spot filters differ
  EXPECT_EQ(spot_btc->step_size, 0.00001);

  // Each market's document from its own slot.
  Result<json> futures_doc = run(get_exchange_info(client()));
  Result<json> spot_doc = run(get_exchange_info(spot));
  ASSERT_TRUE(futures_doc.ok() && spot_doc.ok());
  EXPECT_NE(*futures_doc, *spot_doc);
  EXPECT_EQ(requests_to(kFutures), 1u);
  EXPECT_EQ(requests_to(kSpot), 1u);

  // A symbol only the spot exchange lists is not found on futures.
  Result<SymbolFilters> try_spot_only = run(get_symbol_filters(client(), "usdttry"));
  ASSERT_FALSE(try_spot_only.ok());
  EXPECT_EQ(try_spot_only.error(), "Symbol usdttry not found in exchange info");
  EXPECT_TRUE(run(get_symbol_filters(spot, "USDTTRY")).ok());
}

TEST_F(ExchangeInfoTest, ABanRefusesTheDocumentButNotAKnownSymbol) {
  ASSERT_TRUE(run(get_symbol_filters(client(), "ETHUSDT")).ok());
  const std::int64_t until = clock().now_ms() + 60'000;
  shared_->global_ban_until_ms.store(until);
  shared_->global_ban_active.store(true);

  Result<json> refused = run(get_exchange_info(client()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "🚫 SYSTEM BANNED! Remaining time: 60 seconds. Request cancelled.");
  Result<SymbolFilters> known = run(get_symbol_filters(client(), "ETHUSDT"));
  EXPECT_TRUE(known.ok());
  Result<SymbolFilters> unknown = run(get_symbol_filters(client(), "SOLUSDT"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), refused.error());
  EXPECT_EQ(requests_to(kFutures), 1u);
}

TEST_F(ExchangeInfoTest, ErrorAnswersAndBrokenDocuments) {
  const std::int64_t until = clock().now_ms() + 300'000;
  sim().script_fault(SimFault::banned(until).on(kFutures));
  Result<json> banned = run(get_exchange_info(client()));
  ASSERT_FALSE(banned.ok());
  EXPECT_EQ(banned.error().rfind("Exchange info API request failed: 418 I'm a teapot {\"code\":-1003", 0), 0u)
      << banned.error();
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), until);
  clear_global_ban(client());

  testing::SimFault broken;
  broken.response = testing::ScriptedResponse{};
  broken.response->body = "{not json";
  sim().script_fault(broken.on(kFutures));
  Result<json> unreadable = run(get_exchange_info(client()));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().rfind("Failed to parse exchange info response: ", 0), 0u) << unreadable.error();

  sim().script_fault(SimFault::dropped().on(kFutures).times(2));
  Result<json> dropped = run(get_exchange_info(client()));
  sim().clear_faults();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().rfind("Failed to fetch exchange info: ", 0), 0u) << dropped.error();

  // Nothing was stored by the failures: the next call asks again and then serves.
  const std::size_t before = requests_to(kFutures);
  ASSERT_TRUE(run(get_exchange_info(client())).ok());
  ASSERT_TRUE(run(get_exchange_info(client())).ok());
  EXPECT_EQ(requests_to(kFutures), before + 1);
}

TEST(TradingSymbols, OnlyExactlyTradingSymbolsSortedByByte) {
  struct Case {
    const char* document;
    std::vector<std::string> symbols;
  } cases[] = {
      {R"({"symbols":[{"symbol":"ETHUSDT","status":"TRADING"},{"symbol":"BTCUSDT","status":"TRADING"},
                      {"symbol":"OLDUSDT","status":"SETTLING"},{"symbol":"lowUSDT","status":"trading"},
                      {"symbol":"abc","status":"TRADING"},{"symbol":"","status":"TRADING"},
                      {"symbol":"BTCUSDT","status":"TRADING"},{"symbol":7,"status":"TRADING"},
                      {"symbol":"NOSTATUS"},{"status":"TRADING"},"BTCUSDT",null]})",
       {"", "BTCUSDT", "BTCUSDT", "ETHUSDT", "abc"}},
      {R"({"symbols":[]})", {}},
      {R"({"symbols":{"symbol":"BTCUSDT","status":"TRADING"}})", {}},
      {R"({"symbols":null})", {}},
      {R"({})", {}},
      {R"([])", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(trading_symbols(json::parse(c.document)), c.symbols) << c.document;
}

}  // namespace
}  // namespace quorvel::binance
