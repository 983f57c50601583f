// Combined-stream messages into the client's ticker and kline caches and events: a table of
// frames with the exact caches and events they leave, the kline list bound, the time stamp
// of stored tickers, and malformed frames.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/streams/market_messages.hpp"
#include "binance/streams/stream_fields.hpp"
#include "binance/account/wallet.hpp"
#include "json/writer.hpp"
#include "runtime/clock.hpp"
#include "support/binance_doubles.hpp"

namespace quorvel::binance {
namespace binance_market_messages_test {

using nlohmann::json;
using testing::RecordingAppHandle;

// The manual clock's wall time: 2023-11-14T22:13:20Z.
constexpr const char* kNowText = "2023-11-14T22:13:20Z";

// The fixture builds one client on a manual clock and hands frames straight to the message
// handler, with no socket or task in between. Whatever a frame changes is then read back from the
// client's two caches and from the recording app handle.
class MarketMessages : public ::testing::Test {
 protected:
  // The default member initializers run before this body, so the clock and the app handle already
  // exist here. The clock has to go into the options before the client is created, since the
  // expected ticker times are this clock's times.
  MarketMessages() {
    ExchangeSharedOptions options;
    options.clock = clock;
    client.emplace(create_binance_client(make_exchange_shared(options)));
    set_app_handle(*client, app);
  }

  // Passes the client's own caches, so the checks see what any reader of the client would see. The
  // emitters are fetched again on each call, so an event sender set between two frames takes
  // effect with the next one.
  Status handle(const std::string& text) {
    return handle_market_message(text, (*client)->ticker_cache, (*client)->kline_cache,
                                 get_event_emitters(*client));
  }

  json ticker_cache_value() const {
    // Starting from an object rather than a default json, which is null, lets an empty cache
    // compare equal to the "{}" of the table.
    json out = json::object();
    for (const auto& [symbol, ticker] : (*client)->ticker_cache.get())
      out[symbol] = records::ticker_snapshot_to_value(ticker);
    return out;
  }
  json kline_cache_value() const {
    json out = json::object();
    // The symbol's key appears in the result only once an interval is written under it, so a
    // symbol held with no intervals at all would not show up in the comparison.
    for (const auto& [symbol, intervals] : (*client)->kline_cache.get())
      for (const auto& [interval, list] : intervals) out[symbol][interval] = records::klines_to_value(list);
    return out;
  }
  // Turns the recorded events into [name, payload] pairs in the order they were recorded, the
  // shape of the table's events column. The order therefore counts in the comparison, and no
  // events gives "[]".
  json events_value() const {
    json out = json::array();
    for (const auto& e : app->events()) out.push_back(json::array({e.name, e.payload}));
    return out;
  }

  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::optional<BinanceClient> client;
};

// Wraps any data in the combined-stream envelope; the kline and account tests use it too.
// nlohmann's json keeps its keys sorted, so dump() writes "data" before "stream" and the handler
// meets the data before it knows the stream. The frames written out by hand as raw strings put
// "stream" first and so cover the other order.
std::string ticker_frame(const std::string& stream, const json& data) {
  json frame;
  frame["stream"] = stream;
  frame["data"] = data;
  return frame.dump();
}

// A full ticker as the exchange sends it, with price and change given.
json ticker_data(const char* symbol, const char* price, const char* change, const char* percent) {
  // Only s, c, p, P, h, l and v show up in the expected ticker, and p fills both change and
  // priceChange. The event time E is 123 ms past the clock's start, while the expected timestamp
  // is the clock's own time.
  return json{{"e", "24hrTicker"}, {"E", 1700000000123LL}, {"s", symbol}, {"p", change},  {"P", percent},
              {"w", "65010.0"},    {"c", price},           {"Q", "0.5"},  {"o", "65100.0"}, {"h", "66000.5"},
              {"l", "64000.25"},   {"v", "1234.5"},        {"q", "8e7"},  {"O", 1},         {"C", 2}};
}

// The close time is always one minute less a millisecond after the open time, so 1700000040000
// gives 1700000099999. The candle's own "i" stays "1m" even in frames for a 1h or 15m stream: the
// interval expected in the cache is the one in the stream name.
json kline_data(const char* symbol, std::int64_t open_time, const char* close, bool closed) {
  json k{{"t", open_time}, {"T", open_time + 59999}, {"s", symbol}, {"i", "1m"}, {"o", "100.5"},
         {"c", close},     {"h", "102"},             {"l", "99.5"},  {"v", "12.25"}, {"n", 7}, {"x", closed}};
  return json{{"e", "kline"}, {"E", open_time + 1000}, {"s", symbol}, {"k", k}};
}

// A ticker frame whose data holds a member nested so deep that its deepest array opens
// level `levels` (the frame's object is level 1, its data level 2).
std::string deep_ticker_frame(std::size_t levels) {
  // Needs levels of at least 2, as the subtraction is unsigned. For 128 it writes 126 arrays: the
  // frame is level 1, data level 2, the first array level 3 and the last level 128. The nested
  // member comes before s, c, p and P, so the reader has to get past it to find the ticker.
  const std::size_t arrays = levels - 2;
  return R"({"stream":"btcusdt@ticker","data":{"x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         R"(,"s":"BTCUSDT","c":"1","p":"0","P":"0"}})";
}

// One row of the table. Its frames are handled in turn on emptied caches, and the caches are
// compared only after the last one. The pointers do not own their text: they point at literals or
// at strings kept inside cases().
struct Case {
  const char* name;
  std::vector<std::string> frames;
  const char* tickers;  // expected ticker cache, JSON
  const char* klines;   // expected kline cache, JSON
  // Null leaves the events of the row unchecked, so that only the caches count.
  const char* events;   // expected events: [[name, payload], ...]
  // Comes last and has a default, so only the rows whose frame must be refused need to give it.
  bool parse_error = false;  // the last frame fails to parse
};

// Kline rows follow a looser rule than ticker rows. A candle object "k" is enough to store an
// entry: a missing or wrongly typed number becomes 0, a missing symbol "" and a missing flag
// false. A time has to be an integer that fits a signed 64-bit value, so 1.5, "179999", 5.0 and
// 18446744073709551615 all give 0, while -5 is kept.
std::vector<Case> cases() {
  const std::string btc_ticker =
      R"({"BTCUSDT":{"change":-100.0,"changePercent":-0.15,"high":66000.5,"low":64000.25,"price":65000.1,)"
      R"("priceChange":-100.0,"priceChangePercent":-0.15,"symbol":"BTCUSDT","timestamp":"2023-11-14T22:13:20Z",)"
      R"("volume":1234.5}})";
  // Being static, the strings outlive the return, as the pointers in the rows require. The next
  // call clears them, so a table must no longer be in use when cases() is called again.
  static std::vector<std::string> keep;  // the Case table holds plain pointers
  keep.clear();
  keep.push_back(btc_ticker);
  // The expected event is cut from the expected cache entry, which ties the two together: the
  // published payload must equal the ticker that was stored.
  const std::string btc_event = R"([["market-ticker",)" + json::parse(btc_ticker)["BTCUSDT"].dump() + "]]";
  keep.push_back(btc_event);

  // Both kept strings are pushed before c_str() is first taken, because a growing vector may move
  // them. In the ticker rows s, c, p and P must be texts, the last three finite decimals, or the
  // frame leaves nothing behind. Volume, high and low may be absent or unreadable and then count
  // as 0: "+3000", "1e1" and ".5" are read as 3000, 10 and 0.5, but a volume given as the JSON
  // number 12 is stored as 0.
  return {
      {"full ticker",
       {ticker_frame("btcusdt@ticker", ticker_data("BTCUSDT", "65000.1", "-100", "-0.15"))},
       keep[0].c_str(),
       "{}",
       keep[1].c_str()},
      {"ticker without volume, high and low",
       {ticker_frame("btcusdt@ticker", json{{"s", "BTCUSDT"}, {"c", "65000.1"}, {"p", "-100"}, {"P", "-0.15"}})},
       R"({"BTCUSDT":{"change":-100.0,"changePercent":-0.15,"high":0.0,"low":0.0,"price":65000.1,)"
       R"("priceChange":-100.0,"priceChangePercent":-0.15,"symbol":"BTCUSDT","timestamp":"2023-11-14T22:13:20Z",)"
       R"("volume":0.0}})",
       "{}",
       R"([["market-ticker",{"change":-100.0,"changePercent":-0.15,"high":0.0,"low":0.0,"price":65000.1,)"
       R"("priceChange":-100.0,"priceChangePercent":-0.15,"symbol":"BTCUSDT","timestamp":"2023-11-14T22:13:20Z",)"
       R"("volume":0.0}]])"},
      {"ticker whose volume, high and low do not parse",
       {ticker_frame("ethusdt@ticker", json{{"s", "ETHUSDT"}, {"c", "+3000"}, {"p", "1e1"}, {"P", ".5"},
                                            {"v", 12}, {"h", "high"}, {"l", ""}})},
       R"({"ETHUSDT":{"change":10.0,"changePercent":0.5,"high":0.0,"low":0.0,"price":3000.0,)"
       R"("priceChange":10.0,"priceChangePercent":0.5,"symbol":"ETHUSDT","timestamp":"2023-11-14T22:13:20Z",)"
       R"("volume":0.0}})",
       "{}",
       R"([["market-ticker",{"change":10.0,"changePercent":0.5,"high":0.0,"low":0.0,"price":3000.0,)"
       R"("priceChange":10.0,"priceChangePercent":0.5,"symbol":"ETHUSDT","timestamp":"2023-11-14T22:13:20Z",)"
       R"("volume":0.0}]])"},
      {"a newer ticker replaces the entry",
       {ticker_frame("btcusdt@ticker", ticker_data("BTCUSDT", "1", "0", "0")),
        ticker_frame("btcusdt@ticker", ticker_data("BTCUSDT", "65000.1", "-100", "-0.15"))},
       keep[0].c_str(),
       "{}",
       nullptr},
      {"ticker price as a JSON number", {ticker_frame("btcusdt@ticker", json{{"s", "BTCUSDT"}, {"c", 65000.1}, {"p", "-1"}, {"P", "-1"}})}, "{}", "{}", "[]"},
      {"ticker price not a number", {ticker_frame("btcusdt@ticker", json{{"s", "BTCUSDT"}, {"c", "abc"}, {"p", "-1"}, {"P", "-1"}})}, "{}", "{}", "[]"},
      {"ticker price not finite", {ticker_frame("btcusdt@ticker", json{{"s", "BTCUSDT"}, {"c", "NaN"}, {"p", "-1"}, {"P", "-1"}})}, "{}", "{}", "[]"},
      {"ticker price with blanks", {ticker_frame("btcusdt@ticker", json{{"s", "BTCUSDT"}, {"c", " 1"}, {"p", "-1"}, {"P", "-1"}})}, "{}", "{}", "[]"},
      {"ticker without percent", {ticker_frame("btcusdt@ticker", json{{"s", "BTCUSDT"}, {"c", "1"}, {"p", "-1"}})}, "{}", "{}", "[]"},
      {"ticker symbol not text", {ticker_frame("btcusdt@ticker", json{{"s", 1}, {"c", "1"}, {"p", "-1"}, {"P", "-1"}})}, "{}", "{}", "[]"},
      {"ticker data not an object", {ticker_frame("btcusdt@ticker", json::array({"BTCUSDT"}))}, "{}", "{}", "[]"},
      {"kline",
       {ticker_frame("btcusdt@kline_1h", kline_data("BTCUSDT", 1700000040000, "101.75", false))},
       "{}",
       R"({"BTCUSDT":{"1h":[{"close":101.75,"closeTime":1700000099999,"high":102.0,"isClosed":false,"low":99.5,)"
       R"("open":100.5,"openTime":1700000040000,"symbol":"BTCUSDT","volume":12.25}]}})",
       R"([["market-klines",{"interval":"1h","klines":[{"close":101.75,"closeTime":1700000099999,"high":102.0,)"
       R"("isClosed":false,"low":99.5,"open":100.5,"openTime":1700000040000,"symbol":"BTCUSDT","volume":12.25}],)"
       R"("symbol":"BTCUSDT"}]])"},
      {"kline with the same open time replaces the last candle",
       {ticker_frame("btcusdt@kline_1m", kline_data("BTCUSDT", 60000, "100", false)),
        ticker_frame("btcusdt@kline_1m", kline_data("BTCUSDT", 120000, "101", false)),
        ticker_frame("btcusdt@kline_1m", kline_data("BTCUSDT", 120000, "103", true))},
       "{}",
       R"({"BTCUSDT":{"1m":[{"close":100.0,"closeTime":119999,"high":102.0,"isClosed":false,"low":99.5,"open":100.5,)"
       R"("openTime":60000,"symbol":"BTCUSDT","volume":12.25},{"close":103.0,"closeTime":179999,"high":102.0,)"
       R"("isClosed":true,"low":99.5,"open":100.5,"openTime":120000,"symbol":"BTCUSDT","volume":12.25}]}})",
       nullptr},
      {"kline with an older open time is appended",
       {ticker_frame("ethusdt@kline_1m", kline_data("ETHUSDT", 120000, "100", false)),
        ticker_frame("ethusdt@kline_1m", kline_data("ETHUSDT", 60000, "99", true))},
       "{}",
       R"({"ETHUSDT":{"1m":[{"close":100.0,"closeTime":179999,"high":102.0,"isClosed":false,"low":99.5,"open":100.5,)"
       R"("openTime":120000,"symbol":"ETHUSDT","volume":12.25},{"close":99.0,"closeTime":119999,"high":102.0,)"
       R"("isClosed":true,"low":99.5,"open":100.5,"openTime":60000,"symbol":"ETHUSDT","volume":12.25}]}})",
       nullptr},
      {"kline fields missing or of the wrong kind",
       {ticker_frame("xrpusdt@kline_5m",
                     json{{"k", json{{"t", 1.5}, {"T", "179999"}, {"o", 100}, {"h", "x"}, {"x", "true"}}}})},
       "{}",
       R"({"":{"5m":[{"close":0.0,"closeTime":0,"high":0.0,"isClosed":false,"low":0.0,"open":0.0,)"
       R"("openTime":0,"symbol":"","volume":0.0}]}})",
       R"([["market-klines",{"interval":"5m","klines":[{"close":0.0,"closeTime":0,"high":0.0,"isClosed":false,)"
       R"("low":0.0,"open":0.0,"openTime":0,"symbol":"","volume":0.0}],"symbol":""}]])"},
      {"kline open time beyond a signed 64-bit value",
       {ticker_frame("btcusdt@kline_1m",
                     json{{"k", json{{"s", "BTCUSDT"}, {"t", 18446744073709551615ULL}, {"T", -5}}}})},
       "{}",
       R"({"BTCUSDT":{"1m":[{"close":0.0,"closeTime":-5,"high":0.0,"isClosed":false,"low":0.0,"open":0.0,)"
       R"("openTime":0,"symbol":"BTCUSDT","volume":0.0}]}})",
       nullptr},
      {"interval ends at a further @kline_",
       {ticker_frame("btcusdt@kline_1m@kline_5m", kline_data("BTCUSDT", 60000, "100", false))},
       "{}",
       R"({"BTCUSDT":{"1m":[{"close":100.0,"closeTime":119999,"high":102.0,"isClosed":false,"low":99.5,)"
       R"("open":100.5,"openTime":60000,"symbol":"BTCUSDT","volume":12.25}]}})",
       nullptr},
      {"kline without its candle", {ticker_frame("btcusdt@kline_1m", json{{"s", "BTCUSDT"}})}, "{}", "{}", "[]"},
      {"account update",
       {ticker_frame("!accountUpdate", json{{"e", "ACCOUNT_UPDATE"}, {"a", json{{"m", "1234.5"}}}})},
       "{}",
       "{}",
       R"([["margin-balance-update",{"marginBalance":1234.5,"timestamp":1700000000}]])"},
      {"account update margin as a number",
       {ticker_frame("!accountUpdate", json{{"a", json{{"m", 1234.5}}}})}, "{}", "{}", "[]"},
      {"account update without its account", {ticker_frame("!accountUpdate", json{{"m", "1"}})}, "{}", "{}", "[]"},
      {"ticker rule before kline rule",
       {ticker_frame("btcusdt@ticker@kline_1m", json{{"s", "BNBUSDT"}, {"c", "1"}, {"p", "0"}, {"P", "0"}})},
       R"({"BNBUSDT":{"change":0.0,"changePercent":0.0,"high":0.0,"low":0.0,"price":1.0,"priceChange":0.0,)"
       R"("priceChangePercent":0.0,"symbol":"BNBUSDT","timestamp":"2023-11-14T22:13:20Z","volume":0.0}})",
       "{}",
       nullptr},
      {"other streams are ignored",
       {ticker_frame("btcusdt@miniTicker", json{{"s", "BTCUSDT"}, {"c", "1"}, {"p", "0"}, {"P", "0"}}),
        ticker_frame("btcusdt@depth", json::object()), ticker_frame("accountUpdate", json{{"a", json{{"m", "1"}}}})},
       "{}", "{}", "[]"},
      {"envelope without data", {R"({"stream":"btcusdt@ticker"})"}, "{}", "{}", "[]"},
      {"envelope with a stream that is not text", {R"({"stream":5,"data":{"s":"BTCUSDT","c":"1","p":"0","P":"0"}})"}, "{}", "{}", "[]"},
      {"JSON that is not an object", {R"([1,2,3])", "42", R"("text")", "null"}, "{}", "{}", "[]"},
      {"raw (uncombined) ticker", {ticker_data("BTCUSDT", "1", "0", "0").dump()}, "{}", "{}", "[]"},
      {"later of two equal keys counts",
       {R"({"stream":"x@kline_1m","stream":"btcusdt@ticker","data":{"s":"ETHUSDT","c":"1","p":"0","P":"0",)"
        R"("s":"BNBUSDT","c":"2"}})"},
       R"({"BNBUSDT":{"change":0.0,"changePercent":0.0,"high":0.0,"low":0.0,"price":2.0,"priceChange":0.0,)"
       R"("priceChangePercent":0.0,"symbol":"BNBUSDT","timestamp":"2023-11-14T22:13:20Z","volume":0.0}})",
       "{}",
       nullptr},
      {"kline times written -0 and as a float",
       {R"({"stream":"btcusdt@kline_1m","data":{"k":{"s":"BTCUSDT","t":-0,"T":5.0,"x":true}}})"},
       "{}",
       R"({"BTCUSDT":{"1m":[{"close":0.0,"closeTime":0,"high":0.0,"isClosed":true,"low":0.0,"open":0.0,)"
       R"("openTime":0,"symbol":"BTCUSDT","volume":0.0}]}})",
       nullptr},
      {"member nested 128 levels deep",
       {deep_ticker_frame(128)},
       R"({"BTCUSDT":{"change":0.0,"changePercent":0.0,"high":0.0,"low":0.0,"price":1.0,"priceChange":0.0,)"
       R"("priceChangePercent":0.0,"symbol":"BTCUSDT","timestamp":"2023-11-14T22:13:20Z","volume":0.0}})",
       "{}",
       nullptr},
      {"member nested 129 levels deep", {deep_ticker_frame(129)}, "{}", "{}", "[]", true},
      {"member nested a million levels deep", {deep_ticker_frame(1'000'000)}, "{}", "{}", "[]", true},
      {"not JSON", {"not json"}, "{}", "{}", "[]", true},
      {"empty text", {""}, "{}", "{}", "[]", true},
      {"truncated frame", {R"({"stream":"btcusdt@ticker","data":{"s":"BTCUSDT")"}, "{}", "{}", "[]", true},
      {"trailing text", {R"({"stream":"x","data":{}} {})"}, "{}", "{}", "[]", true},
      {"invalid UTF-8", {std::string("{\"stream\":\"btc\xff\",\"data\":{}}")}, "{}", "{}", "[]", true},
  };
}

// Frames are parsed with simdjson; one it does not take goes to the exact parser, which
// must leave the same caches and events. A byte order mark in front, which the exact parser
// skips and simdjson refuses, sends every frame of the table down that second road too.
TEST_F(MarketMessages, FramesGiveExactCachesAndEvents) {
  // The whole table runs once per parser. cases() is called anew for each pass, after the loop
  // over the earlier table has ended, so no row is left pointing at cleared strings.
  for (const bool exact_road : {false, true}) {
    for (const Case& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + (exact_road ? " (exact parser)" : ""));
      (*client)->ticker_cache.set({});
      (*client)->kline_cache.set({});
      // All rows share one client and one app handle, so both caches and the event list are
      // emptied first. Otherwise a row expecting "{}" would see its predecessor's entries.
      app->clear();
      Status last;
      // Only the status of the last frame is kept. In rows with several frames the earlier ones
      // are judged by what they leave in the caches.
      for (const auto& frame : c.frames) last = handle(exact_road ? "\xEF\xBB\xBF" + frame : frame);
      if (c.parse_error) {
        // Fatal, so that error() is not read from a status that is ok.
        ASSERT_FALSE(last.ok());
        EXPECT_EQ(last.error(), "Failed to parse WebSocket message");
      } else {
        EXPECT_TRUE(last.ok()) << last.error();
      }
      // json equality compares numbers by value, so 100 and 100.0 would match here. The exact
      // written form is checked on texts in EventPayloadsAreWrittenInKeyOrder.
      EXPECT_EQ(ticker_cache_value(), json::parse(c.tickers)) << ticker_cache_value().dump();
      EXPECT_EQ(kline_cache_value(), json::parse(c.klines)) << kline_cache_value().dump();
      if (c.events) {
        EXPECT_EQ(events_value(), json::parse(c.events)) << events_value().dump();
      }
    }
  }
}

// Compares the written payloads character by character, which fixes key order and number form:
// prices keep a decimal point even when whole, as in 100.0, while times are plain integers. The
// account event's timestamp is in seconds, 1700000000, whereas the candle times are in
// milliseconds.
TEST_F(MarketMessages, EventPayloadsAreWrittenInKeyOrder) {
  ASSERT_TRUE(handle(ticker_frame("!accountUpdate", json{{"a", json{{"m", "99.5"}}}})).ok());
  ASSERT_TRUE(handle(ticker_frame("solusdt@kline_15m", kline_data("SOLUSDT", 60000, "100", false))).ok());
  auto events = app->events();
  // Fatal, because the two lines below index into the list.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(quorvel::json::to_text(events[0].payload), R"({"marginBalance":99.5,"timestamp":1700000000})");
  EXPECT_EQ(quorvel::json::to_text(events[1].payload),
            R"({"interval":"15m","klines":[{"close":100.0,"closeTime":119999,"high":102.0,"isClosed":false,)"
            R"("low":99.5,"open":100.5,"openTime":60000,"symbol":"SOLUSDT","volume":12.25}],"symbol":"SOLUSDT"})");
}

TEST_F(MarketMessages, KlineListKeepsTheNewestHundred) {
  // Each candle has an open time of its own, so every one is appended and none replaces another.
  // The 101st pushes out the oldest, open at 60000, which leaves 120000 in front and 6060000 at
  // the back.
  for (std::int64_t i = 1; i <= 101; ++i) {
    ASSERT_TRUE(handle(ticker_frame("btcusdt@kline_1m", kline_data("BTCUSDT", i * 60000, "100", true))).ok());
  }
  auto cache = (*client)->kline_cache.get();
  // Refers into this copy of the cache. Once cache is assigned again further down, the reference
  // must not be used, which is why the later checks look the list up anew.
  const auto& list = cache["BTCUSDT"]["1m"];
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().openTime, 2 * 60000);
  EXPECT_EQ(list.back().openTime, 101 * 60000);
  // Every candle, the replaced ones too, is published once.
  EXPECT_EQ(app->named("market-klines").size(), 101u);

  // An update of the running candle keeps the count.
  ASSERT_TRUE(handle(ticker_frame("btcusdt@kline_1m", kline_data("BTCUSDT", 101 * 60000, "105", false))).ok());
  // The earlier copy does not follow later messages, so the cache has to be fetched again. The
  // update has the open time of the last candle, so it replaces that one and the list stays at
  // 100.
  cache = (*client)->kline_cache.get();
  ASSERT_EQ(cache["BTCUSDT"]["1m"].size(), 100u);
  EXPECT_EQ(cache["BTCUSDT"]["1m"].back().close, 105.0);
}

// All three candles open at 60000. If two of these streams shared a list, the later candle would
// replace the earlier one, and the differing closes 1, 2 and 3 would show it.
TEST_F(MarketMessages, SymbolsAndIntervalsHaveListsOfTheirOwn) {
  ASSERT_TRUE(handle(ticker_frame("btcusdt@kline_1m", kline_data("BTCUSDT", 60000, "1", false))).ok());
  ASSERT_TRUE(handle(ticker_frame("btcusdt@kline_1h", kline_data("BTCUSDT", 60000, "2", false))).ok());
  ASSERT_TRUE(handle(ticker_frame("ethusdt@kline_1m", kline_data("ETHUSDT", 60000, "3", false))).ok());
  auto cache = (*client)->kline_cache.get();
  EXPECT_EQ(cache["BTCUSDT"]["1m"].back().close, 1.0);
  EXPECT_EQ(cache["BTCUSDT"]["1h"].back().close, 2.0);
  EXPECT_EQ(cache["ETHUSDT"]["1m"].back().close, 3.0);
  // Counts symbols, not lists: BTCUSDT holds two intervals under one key.
  EXPECT_EQ(cache.size(), 2u);
}

// Readers refuse a ticker older than 30 s, so the stored time must be the time of storing,
// read from the client's clock, and renewed by every message.
TEST_F(MarketMessages, StoredTickerCarriesTheTimeItWasStored) {
  ASSERT_TRUE(handle(ticker_frame("btcusdt@ticker", ticker_data("BTCUSDT", "1", "0", "0"))).ok());
  auto stored = (*client)->ticker_cache.get().at("BTCUSDT").timestamp;
  EXPECT_EQ(records::format_rfc3339_utc(stored), kNowText);

  clock->advance(std::chrono::seconds(31));
  // Read again after the clock has moved, to show that the time lies fixed in the entry: it is now
  // exactly 31000 ms behind the clock.
  stored = (*client)->ticker_cache.get().at("BTCUSDT").timestamp;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(stored.time_since_epoch()).count() + 31000,
            clock->now_ms());

  ASSERT_TRUE(handle(ticker_frame("btcusdt@ticker", ticker_data("BTCUSDT", "2", "0", "0"))).ok());
  stored = (*client)->ticker_cache.get().at("BTCUSDT").timestamp;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(stored.time_since_epoch()).count(),
            clock->now_ms());
  // 22:13:20 plus the 31 seconds advanced.
  EXPECT_EQ(records::format_rfc3339_utc(stored), "2023-11-14T22:13:51Z");
}

TEST_F(MarketMessages, EventsReachTheCoreChannelToo) {
  EventSender sender(16);
  auto receiver = sender.subscribe();
  // Has to come before the frame, as handle() picks up the emitters at the moment of the call.
  set_event_sender(*client, sender);
  ASSERT_TRUE(handle(ticker_frame("btcusdt@ticker", ticker_data("BTCUSDT", "1", "0", "0"))).ok());
  // try_recv does not wait, so the event must already be in the channel when handle() returns. The
  // app handle gets the same event as well, as the last check shows.
  auto received = receiver.try_recv();
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received->event_type, "market-ticker");
  // The channel's event is stamped in milliseconds from the client's clock, unlike the account
  // payload's seconds.
  EXPECT_EQ(received->timestamp, clock->now_ms());
  EXPECT_EQ(received->payload.at("symbol"), "BTCUSDT");
  EXPECT_EQ(app->named("market-ticker").size(), 1u);
}

TEST_F(MarketMessages, AccountUpdateLogsTheMargin) {
  log::Capture capture;
  ASSERT_TRUE(handle(ticker_frame("!accountUpdate", json{{"a", json{{"m", "1234.5"}}}})).ok());
  EXPECT_TRUE(capture.contains("💰 Account update received - Margin Balance: $1234.5"));
}

// Covers two ways of being ignored: a ticker stream whose price is a JSON number and whose changes
// are absent, and an envelope with no stream name. Both must return ok and write no log record,
// unlike a text that does not parse.
TEST_F(MarketMessages, IgnoredFramesLogNothing) {
  log::Capture capture;
  ASSERT_TRUE(handle(ticker_frame("btcusdt@ticker", json{{"s", "BTCUSDT"}, {"c", 1}})).ok());
  ASSERT_TRUE(handle(R"({"data":{}})").ok());
  EXPECT_TRUE(capture.records().empty());
}

TEST(StreamDecimal, ReadsTheExchangeNumberTexts) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  // The whole text has to be one finite decimal. A leading plus, an exponent and a bare point at
  // either end are taken. Blanks, a comma, a second sign, hex, the names of infinity and NaN, and
  // a value too large for a double such as 1e999 give no value.
  const Case cases[] = {
      {"65000.10", 65000.1}, {"-0.15", -0.15}, {"+3", 3.0},          {"1e-8", 1e-8},
      {"0", 0.0},            {".5", 0.5},      {"5.", 5.0},          {"", std::nullopt},
      {"+", std::nullopt},   {"+-1", std::nullopt}, {"1 ", std::nullopt}, {" 1", std::nullopt},
      {"1,5", std::nullopt}, {"inf", std::nullopt}, {"NaN", std::nullopt}, {"1e999", std::nullopt},
      {"0x10", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal_text(c.text), c.value);
  }
}

// The streams' quick reading of plain decimal texts gives the very double the full reader
// gives (sign of zero included), and leaves every other text to it.
TEST(StreamDecimal, PlainTextsReadAsTheFullReaderReadsThem) {
  // Returns early when the quick reader declines a text, since there is nothing to compare then.
  // The fatal assertion leaves only this lambda, so the remaining texts are still tried.
  auto same = [](std::string_view text) {
    SCOPED_TRACE(std::string(text));
    const std::optional<double> plain = stream_fields::plain_decimal(text);
    if (!plain) return;
    const std::optional<double> full = parse_decimal_text(text);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(*plain, *full);
    // Needed beside the equality above, because -0.0 == 0.0 holds.
    EXPECT_EQ(std::signbit(*plain), std::signbit(*full));
  };
  for (const char* text : {"65000.10", "-0.15", "+3", "0", "-0", "-0.000", "007.5", "999999999999999",
                           "0.000000000000001", "123456789.012345", "9007199254740993", "1234567890123456",
                           "5.", ".5", "+-1", "1e5", "", "-", "1.2.3", "0.1234567890123456"}) {
    same(text);
  }
  // same() accepts a refusal silently, so the texts that must be left to the full reader are
  // checked by name.
  EXPECT_EQ(stream_fields::plain_decimal("1234567890123456"), std::nullopt);  // 16 digits: left to it
  EXPECT_EQ(stream_fields::plain_decimal("1e5"), std::nullopt);
  EXPECT_EQ(stream_fields::plain_decimal("5."), std::nullopt);
  // A fixed start makes every run try the same texts. It must not be zero, because the shifts and
  // xors below would then yield zero for ever.
  std::uint64_t state = 88172645463325252u;
  for (int i = 0; i < 200000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Gives 1 to 15 digits, one fewer than the 16 at which the quick reader declines above.
    const int digits = 1 + static_cast<int>(state % 15);
    std::string text = (state >> 8) % 3 == 0 ? "-" : "";
    // Each digit is taken from the state shifted four bits further, up to 56 bits for the
    // fifteenth.
    for (int d = 0; d < digits; ++d) text.push_back(static_cast<char>('0' + (state >> (d * 4 % 60)) % 10));
    // The number of digits after the point, from 0 to digits - 1, so at least one digit stays in
    // front and 0 means no point. With digits 12345 and point 2 the text becomes 123.45; counting
    // from the end keeps this right behind a minus sign too.
    const int point = static_cast<int>((state >> 20) % static_cast<std::uint64_t>(digits));
    if (point > 0) text.insert(text.size() - static_cast<std::size_t>(point), ".");
    same(text);
  }
}

}  // namespace binance_market_messages_test
}  // namespace quorvel::binance
