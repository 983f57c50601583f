#pragma once
// Market data handed from the exchange client to the core's local clients and to the
// desktop program's interface: a 24-hour ticker snapshot and one candle. Written only.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace quorvel::records {

struct TickerSnapshot {
  std::string symbol;
  double price = 0.0;
  double priceChange = 0.0;
  double priceChangePercent = 0.0;
  double volume = 0.0;
  // When the core built the snapshot (not an exchange time).
  std::chrono::system_clock::time_point timestamp{};
  double change = 0.0;         // same value as priceChange
  double changePercent = 0.0;  // same value as priceChangePercent
  double high = 0.0;
  double low = 0.0;
};

struct Kline {
  std::string symbol;
  std::int64_t openTime = 0;   // ms, as the exchange gives it
  std::int64_t closeTime = 0;  // ms, as the exchange gives it
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  bool isClosed = false;
};

nlohmann::json ticker_snapshot_to_value(const TickerSnapshot& ticker);
nlohmann::json tickers_to_value(const std::vector<TickerSnapshot>& tickers);
nlohmann::json kline_to_value(const Kline& kline);
nlohmann::json klines_to_value(const std::vector<Kline>& klines);

// The same keys in declared order into text under construction (the desktop program's
// command answers); a float that is not finite as null.
void serialize_ticker_snapshot(json::TextWriter& out, const TickerSnapshot& ticker);
void serialize_kline(json::TextWriter& out, const Kline& kline);

// RFC 3339 in UTC: "2025-01-31T08:15:02Z", with a 3, 6 or 9 digit fraction only when the
// sub-second part is not zero (the fewest of those that show it exactly).
std::string format_rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace quorvel::records
