// Tickers: the cache first (30 s staleness on the client's clock), the REST reads otherwise.

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/market/tickers.hpp"
#include "binance_market_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using records::TickerSnapshot;
using testing::MarketSimTest;
using testing::ScriptedResponse;
using testing::SimFault;
using testing::SimMarket;

TEST(TickerFromValue, NumberRulesOfTheTwoAnswers) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  const json value = json::parse(R"({"symbol":"BTCUSDT","lastPrice":101.5,"priceChange":"-2.5",
      "priceChangePercent":"1.25","volume":"abc","highPrice":"110","lowPrice":"90.5"})");

  TickerSnapshot all = ticker_from_value(value, "BTCUSDT", TickerNumbers::numbers_or_texts, now);
  EXPECT_EQ(all.symbol, "BTCUSDT");
  EXPECT_EQ(all.price, 101.5);
  EXPECT_EQ(all.priceChange, -2.5);
  EXPECT_EQ(all.change, -2.5);
  EXPECT_EQ(all.priceChangePercent, 1.25);
  EXPECT_EQ(all.changePercent, 1.25);
  EXPECT_EQ(all.volume, 0.0);  // not a number
  EXPECT_EQ(all.high, 110.0);
  EXPECT_EQ(all.low, 90.5);
  EXPECT_EQ(all.timestamp, now);

  TickerSnapshot one = ticker_from_value(value, "ASKED", TickerNumbers::texts_only, now);
  EXPECT_EQ(one.symbol, "ASKED");
  EXPECT_EQ(one.price, 0.0);  // a JSON number is not read by the one-ticker answer
  EXPECT_EQ(one.change, -2.5);

  TickerSnapshot none = ticker_from_value(json::array(), "X", TickerNumbers::texts_only, now);
  EXPECT_EQ(none.price, 0.0);
  EXPECT_EQ(none.high, 0.0);
}

class TickersTest : public MarketSimTest {
 protected:
  TickerSnapshot stream_ticker(const std::string& symbol, double price) {
    TickerSnapshot t;
    t.symbol = symbol;
    t.price = price;
    t.timestamp = ticker_time_now(client());
    return t;
  }
  void put(const TickerSnapshot& t) {
    client()->ticker_cache.with([&](auto& cache) { cache.insert_or_assign(t.symbol, t); });
  }
  std::size_t cached() {
    return client()->ticker_cache.with([](auto& cache) { return cache.size(); });
  }
  static constexpr const char* kAll = "/fapi/v1/ticker/24hr";
};

TEST_F(TickersTest, FreshnessIsThirtySecondsEitherWay) {
  TickerSnapshot t = stream_ticker("BTCUSDT", 1);
  struct Case {
    std::chrono::milliseconds age;
    bool fresh;
  } cases[] = {{0ms, true}, {30'000ms, true}, {30'001ms, false}, {-30'000ms, true}, {-30'001ms, false}};
  for (const auto& c : cases) {
    TickerSnapshot aged = t;
    aged.timestamp -= c.age;
    EXPECT_EQ(is_ticker_fresh(client(), aged), c.fresh) << c.age.count();
  }
}

TEST_F(TickersTest, AllTickersComeFromACurrentCacheWithoutARequest) {
  put(stream_ticker("BTCUSDT", 65000));
  auto tickers = run(get_all_tickers(client()));
  ASSERT_EQ(tickers.size(), 1u);
  EXPECT_EQ(tickers.at("BTCUSDT").price, 65000);
  EXPECT_EQ(requests_to(kAll), 0u);

  advance(30s);  // exactly 30 s old: still current
  EXPECT_EQ(run(get_all_tickers(client())).size(), 1u);
  EXPECT_EQ(requests_to(kAll), 0u);
}

TEST_F(TickersTest, AStaleCacheSendsTheRestReadAndDropsWhatTheExchangeNoLongerLists) {
  put(stream_ticker("BTCUSDT", 1));
  put(stream_ticker("GONEUSDT", 2));
  advance(31s);
  sim().set_price("BTCUSDT", 64000);

  auto tickers = run(get_all_tickers(client()));
  EXPECT_EQ(requests_to(kAll), 1u);
  ASSERT_TRUE(tickers.count("BTCUSDT"));
  EXPECT_EQ(tickers.at("BTCUSDT").price, 64000);
  EXPECT_EQ(tickers.at("BTCUSDT").timestamp, ticker_time_now(client()));
  EXPECT_FALSE(tickers.count("GONEUSDT"));
  client()->ticker_cache.with([&](auto& cache) {
    EXPECT_FALSE(cache.count("GONEUSDT"));
    EXPECT_EQ(cache.size(), tickers.size());
  });

  // Current again: the next call is served from memory.
  EXPECT_EQ(run(get_all_tickers(client())).size(), tickers.size());
  EXPECT_EQ(requests_to(kAll), 1u);
}

TEST_F(TickersTest, AnEmptyCacheFillsFromTheExchangeOfTheClientsMarket) {
  set_market_type(client(), "spot");
  auto tickers = run(get_all_tickers(client()));
  EXPECT_EQ(requests_to("/api/v3/ticker/24hr"), 1u);
  EXPECT_EQ(requests_to(kAll), 0u);
  ASSERT_TRUE(tickers.count("USDTTRY"));  // a spot-only symbol
  EXPECT_GT(tickers.at("USDTTRY").price, 0.0);
  EXPECT_EQ(cached(), tickers.size());
}

TEST_F(TickersTest, AFailingExchangeGivesTheCurrentPartOfTheCacheAndNoError) {
  sim().script_fault(SimFault::exchange_error(-1000).on(kAll));
  log::Capture capture;
  auto empty = run(get_all_tickers(client()));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(capture.contains("Failed to fetch all tickers via REST, falling back to cache: All tickers API "
                               "request failed: 500 Internal Server Error {\"code\":-1000"));

  // A stale ticker is not handed out as a fallback either.
  put(stream_ticker("OLDUSDT", 5));
  advance(31s);
  put(stream_ticker("NEWUSDT", 6));
  sim().script_fault(SimFault::dropped().on(kAll).times(2));
  auto fallback = run(get_all_tickers(client()));
  sim().clear_faults();
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_TRUE(fallback.count("NEWUSDT"));
  EXPECT_TRUE(capture.contains("Failed to fetch all tickers from REST: "));
}

TEST_F(TickersTest, BanAnswersAreRecordedByBothReads) {
  const std::int64_t until = clock().now_ms() + 600'000;
  sim().script_fault(SimFault::banned(until).on(kAll));
  auto tickers = run(get_all_tickers(client()));
  EXPECT_TRUE(tickers.empty());
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), until);

  // Banned: the one-ticker read is refused at the gate without a request.
  Result<TickerSnapshot> refused = run(get_ticker(client(), "BTCUSDT"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "🚫 SYSTEM BANNED! Remaining time: 600 seconds. Request cancelled.");
  EXPECT_EQ(requests_to(kAll), 1u);

  clear_global_ban(client());
  sim().script_fault(SimFault::rate_limited(120).on(kAll));
  Result<TickerSnapshot> limited = run(get_ticker(client(), "BTCUSDT"));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().rfind("Ticker API request failed: 429 Too Many Requests {\"code\":-1003", 0), 0u)
      << limited.error();
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), clock().now_ms() + 120'000);  // Retry-After
}

TEST_F(TickersTest, OneTickerIsServedFromTheCacheOnlyWhenPricedAndCurrent) {
  put(stream_ticker("BTCUSDT", 65000));
  Result<TickerSnapshot> cached_one = run(get_ticker(client(), "BTCUSDT"));
  ASSERT_TRUE(cached_one.ok()) << cached_one.error();
  EXPECT_EQ(cached_one->price, 65000);
  EXPECT_EQ(requests_to(kAll), 0u);

  struct Case {
    const char* what;
    double price;
    std::chrono::seconds age;
  } cases[] = {{"no price", 0.0, 0s}, {"stale", 65000, 31s}};
  for (const auto& c : cases) {
    sim().rest_server().clear_requests();
    TickerSnapshot t = stream_ticker("ETHUSDT", c.price);
    t.timestamp -= c.age;
    put(t);
    Result<TickerSnapshot> fetched = run(get_ticker(client(), "ETHUSDT"));
    ASSERT_TRUE(fetched.ok()) << c.what << ": " << fetched.error();
    EXPECT_EQ(requests_to(kAll), 1u) << c.what;
    EXPECT_DOUBLE_EQ(fetched->price, sim().price(SimMarket::futures, "ETHUSDT")) << c.what;
    EXPECT_EQ(fetched->symbol, "ETHUSDT");
    client()->ticker_cache.with([&](auto& cache) { EXPECT_EQ(cache.at("ETHUSDT").price, fetched->price); });
  }
  auto requests = sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "symbol=ETHUSDT");
  EXPECT_FALSE(requests[0].header("X-MBX-APIKEY"));
}

TEST_F(TickersTest, TickersForSymbolsReadWhatTheCurrentCacheLacks) {
  // The stream keeps only its own symbols current: the cache passes for the whole market.
  put(stream_ticker("BTCUSDT", 65000));
  sim().set_price("BTCUSDT", 65000);  // an all-symbol read renews it at the same price
  sim().set_price("SOLUSDT", 120);
  sim().set_price("ETHUSDT", 3000);
  struct Case {
    const char* what;
    std::vector<std::string> symbols;
    std::size_t one_symbol_reads;
    std::size_t all_symbol_reads;
  } cases[] = {
      {"all cached", {"BTCUSDT"}, 0, 0},
      {"one missing", {"BTCUSDT", "SOLUSDT", "SOLUSDT"}, 1, 0},
      {"several missing", {"ETHUSDT", "XRPUSDT", "BTCUSDT"}, 0, 1},
  };
  for (const auto& c : cases) {
    client()->ticker_cache.set({});
    put(stream_ticker("BTCUSDT", 65000));
    sim().rest_server().clear_requests();
    auto tickers = run(get_tickers_for(client(), c.symbols));
    std::size_t one = 0;
    std::size_t all = 0;
    for (const auto& r : sim().requests()) (r.query.empty() ? all : one) += r.path == kAll ? 1 : 0;
    EXPECT_EQ(one, c.one_symbol_reads) << c.what;
    EXPECT_EQ(all, c.all_symbol_reads) << c.what;
    for (const auto& symbol : c.symbols) {
      ASSERT_TRUE(tickers.count(symbol)) << c.what << " " << symbol;
      EXPECT_DOUBLE_EQ(tickers.at(symbol).price, sim().price(SimMarket::futures, symbol)) << c.what << " " << symbol;
      client()->ticker_cache.with([&](auto& cache) { EXPECT_TRUE(cache.count(symbol)) << c.what << " " << symbol; });
    }
  }

  // After a read of the whole market, symbols still missing are ones the exchange does not
  // list: each is asked on its own (weight 1) instead of the whole market again (weight 40).
  client()->ticker_cache.set({});
  sim().rest_server().clear_requests();
  auto unlisted = run(get_tickers_for(client(), {"BTCUSDT", "NOPEUSDT", "GONEUSDT"}));
  std::size_t one = 0;
  std::size_t all = 0;
  for (const auto& r : sim().requests()) (r.query.empty() ? all : one) += r.path == kAll ? 1 : 0;
  EXPECT_EQ(all, 1u);
  EXPECT_EQ(one, 2u);
  EXPECT_EQ(unlisted.count("NOPEUSDT") + unlisted.count("GONEUSDT"), 0u);
  EXPECT_DOUBLE_EQ(unlisted.at("BTCUSDT").price, 65000);

  // A failing exchange leaves the cached tickers, and no error.
  client()->ticker_cache.set({});
  put(stream_ticker("BTCUSDT", 65000));
  sim().script_fault(SimFault::exchange_error(-1000).on(kAll).times(2));
  auto partial = run(get_tickers_for(client(), {"BTCUSDT", "SOLUSDT"}));
  sim().clear_faults();
  EXPECT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial.at("BTCUSDT").price, 65000);
}

TEST_F(TickersTest, UsdtTryIsAlwaysASpotTicker) {
  log::Capture capture;
  Result<TickerSnapshot> t = run(get_ticker(client(), "USDTTRY"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(requests_to("/api/v3/ticker/24hr"), 1u);
  EXPECT_DOUBLE_EQ(t->price, sim().price(SimMarket::spot, "USDTTRY"));
  EXPECT_TRUE(capture.contains("🎯🎯🎯 get_ticker: symbol=USDTTRY, effective_market_type=spot, base_url=" +
                               sim().rest_url() + ", api_version=api/v3"));
  EXPECT_TRUE(capture.contains("🎯🎯🎯 get_ticker: Final URL=" + sim().rest_url() +
                               "/api/v3/ticker/24hr?symbol=USDTTRY"));
}

TEST_F(TickersTest, OneTickerAnswerReadsOnlyDecimalTexts) {
  SimFault f;
  f.response = ScriptedResponse{};
  f.response->body = R"({"symbol":"BTCUSDT","lastPrice":101.5,"priceChange":"-2.5","highPrice":"7"})";
  sim().script_fault(f.on(kAll));
  Result<TickerSnapshot> t = run(get_ticker(client(), "BTCUSDT"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->price, 0.0);
  EXPECT_EQ(t->change, -2.5);
  EXPECT_EQ(t->high, 7.0);

  f.response->body = "not json";
  sim().script_fault(f.on(kAll));
  Result<TickerSnapshot> bad = run(get_ticker(client(), "BTCUSDT"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("Failed to parse ticker response: ", 0), 0u) << bad.error();

  sim().script_fault(SimFault::dropped().on(kAll).times(2));
  Result<TickerSnapshot> dropped = run(get_ticker(client(), "BTCUSDT"));
  sim().clear_faults();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().rfind("Failed to Fetch ticker: ", 0), 0u) << dropped.error();
}

}  // namespace
}  // namespace quorvel::binance
