/*
 * Checks the output forms of market records: time points formatted as RFC 3339 text in UTC, and
 * tickers and klines turned into JSON values and then printed. The expected strings list keys in
 * alphabetical order and keep a decimal point on whole doubles such as 44000.0. The fixed second
 * kSecond serves both the time cases and the ticker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "json/writer.hpp"
#include "records/market_data.hpp"

using namespace quorvel;
using namespace quorvel::records;
using namespace std::chrono;

namespace {
// 2025-01-31T08:15:02Z
const system_clock::time_point kSecond = system_clock::time_point(seconds(1738311302));
}  // namespace

TEST(MarketData, Rfc3339FractionDigits) {
  struct Case {
    nanoseconds sub;
    const char* text;
  };
  // The fraction takes the shortest of 0, 3, 6 or 9 digits that holds it exactly: 1000 ns is one
  // microsecond, so it prints six digits.
  const Case cases[] = {
      {nanoseconds(0), "2025-01-31T08:15:02Z"},
      {milliseconds(250), "2025-01-31T08:15:02.250Z"},
      {microseconds(250001), "2025-01-31T08:15:02.250001Z"},
      {nanoseconds(250000001), "2025-01-31T08:15:02.250000001Z"},
      {nanoseconds(1000), "2025-01-31T08:15:02.000001Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_rfc3339_utc(kSecond + duration_cast<system_clock::duration>(c.sub)), c.text);
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  // Times before the epoch round down to the second: -1 ms is second -1 plus 999 ms, hence
  // 23:59:59.999.
  EXPECT_EQ(format_rfc3339_utc(system_clock::time_point(-milliseconds(1))),
            "1969-12-31T23:59:59.999Z");
}

TEST(MarketData, TickerSnapshotValue) {
  TickerSnapshot t{"BTCUSDT", 43210.5, -120.25, -0.278, 1234.5, kSecond + milliseconds(250),
                   -120.25, -0.278, 44000.0, 43000.0};
  EXPECT_EQ(json::to_text(ticker_snapshot_to_value(t)),
            R"({"change":-120.25,"changePercent":-0.278,"high":44000.0,"low":43000.0,)"
            R"("price":43210.5,"priceChange":-120.25,"priceChangePercent":-0.278,)"
            R"("symbol":"BTCUSDT","timestamp":"2025-01-31T08:15:02.250Z","volume":1234.5})");

  t.price = std::nan("");
  t.symbol.clear();
  // JSON has no NaN, so the price becomes null, but its key stays and the count remains ten.
  auto v = ticker_snapshot_to_value(t);
  EXPECT_TRUE(v.at("price").is_null());
  EXPECT_EQ(v.at("high"), 44000.0);
  EXPECT_EQ(v.at("symbol"), "");
  EXPECT_EQ(v.size(), 10u);
}

TEST(MarketData, KlineValue) {
  Kline k{"ETHUSDT", -60000, 1700000059999, 3000.0, 3010.5, 2990.0, 3005.25, 1234.0, false};
  EXPECT_EQ(json::to_text(kline_to_value(k)),
            R"({"close":3005.25,"closeTime":1700000059999,"high":3010.5,"isClosed":false,)"
            R"("low":2990.0,"open":3000.0,"openTime":-60000,"symbol":"ETHUSDT","volume":1234.0})");
}

TEST(MarketData, Lists) {
  EXPECT_EQ(json::to_text(tickers_to_value({})), "[]");
  EXPECT_EQ(klines_to_value({Kline{}, Kline{}}).size(), 2u);
}
