#pragma once
// Position records.
//   FuturesPositionRisk   - one row of the exchange's position-risk answer, its numbers kept
//                           as the exchange's decimal texts; read only.
//   FuturesSymbolPosition - the core's two-sided (hedge mode) view of one symbol, amounts as
//                           numbers; kept by the paper account, answered by the local API.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

struct FuturesPositionRisk {
  std::string symbol;
  std::string positionAmt;  // negative for a short position of a one-way account
  std::optional<std::string> positionSide;
  std::optional<std::string> entryPrice;
  std::optional<std::string> leverage;
  std::optional<std::string> unRealizedProfit;
  std::optional<std::string> liquidationPrice;
  std::optional<std::string> marginType;
  std::optional<bool> isolated;
  std::optional<std::string> markPrice;
  std::optional<std::string> isolatedWallet;
  std::optional<std::string> isolatedMargin;

  bool operator==(const FuturesPositionRisk&) const = default;
};

struct FuturesSymbolPosition {
  std::string symbol;
  double long_qty = 0;
  double short_qty = 0;
  double long_entry_price = 0;
  double short_entry_price = 0;
  double liquidation_price = 0;
  double long_liquidation_price = 0;
  double short_liquidation_price = 0;
  std::int32_t leverage = 0;
  std::string margin_type;  // "cross" or "isolated"
  double mark_price = 0;
  double long_isolated_wallet = 0;
  double short_isolated_wallet = 0;
  double long_unrealized_pnl = 0;
  double short_unrealized_pnl = 0;

  bool operator==(const FuturesSymbolPosition&) const = default;
};

bool read_value(json::TextReader& in, FuturesPositionRisk& row);
bool read_value(json::ValueReader& in, FuturesPositionRisk& row);
bool read_value(json::SimdReader& in, FuturesPositionRisk& row);
inline bool read_futures_position_risk(json::TextReader& in, FuturesPositionRisk& row) {
  return read_value(in, row);
}
inline bool deserialize_futures_position_risk(json::TextReader& in, FuturesPositionRisk& row) {
  return read_value(in, row);
}
Result<FuturesPositionRisk> read_futures_position_risk(const nlohmann::json& value);
// Whole texts (here and below): nesting deeper than 127 levels fails.
Result<FuturesPositionRisk> parse_futures_position_risk(std::string_view text);
// The position-risk answer: one JSON array of rows, nothing after it but whitespace. Read
// through simdjson when it can.
Result<std::vector<FuturesPositionRisk>> parse_futures_position_risks(std::string_view text);
// An answer body as the HTTP client hands it over: parsed in place when its capacity allows.
Result<std::vector<FuturesPositionRisk>> parse_futures_position_risks(const std::string& text);
inline Result<std::vector<FuturesPositionRisk>> parse_futures_position_risks(const char* text) {
  return parse_futures_position_risks(std::string_view(text));
}
inline Result<std::vector<FuturesPositionRisk>> parse_futures_position_risk_list(
    std::string_view text) {
  return parse_futures_position_risks(text);
}

// All 15 keys; a float that is not finite as null; keys in byte order.
nlohmann::json futures_symbol_position_to_value(const FuturesSymbolPosition& position);
nlohmann::json futures_symbol_positions_to_value(const std::vector<FuturesSymbolPosition>& list);
// The same keys in declared order into text under construction (the paper state file).
void serialize_futures_symbol_position(json::TextWriter& out,
                                       const FuturesSymbolPosition& position);

// symbol, long_qty, short_qty, long_entry_price and short_entry_price are required; any
// other missing amount or leverage reads as 0 and a missing margin_type as "".
bool read_value(json::TextReader& in, FuturesSymbolPosition& position);
bool read_value(json::ValueReader& in, FuturesSymbolPosition& position);
inline bool read_futures_symbol_position(json::TextReader& in, FuturesSymbolPosition& p) {
  return read_value(in, p);
}
inline bool deserialize_futures_symbol_position(json::TextReader& in, FuturesSymbolPosition& p) {
  return read_value(in, p);
}
Result<FuturesSymbolPosition> read_futures_symbol_position(const nlohmann::json& value);
Result<FuturesSymbolPosition> parse_futures_symbol_position(std::string_view text);

}  // namespace quorvel::records
