#pragma once
// FuturesOrder: one order as the exchange lists it among the open orders (futures and spot
// alike), or a simulated order of the paper account. Amounts stay the exchange's decimal
// texts; an absent optional field is distinct from an empty text.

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

struct FuturesOrder {
  std::uint64_t orderId = 0;
  std::string symbol;
  std::string side;  // "BUY" or "SELL"
  std::string origQty;
  std::optional<std::string> executedQty;
  std::optional<std::string> avgPrice;
  std::optional<std::string> cumQuote;  // spot answers name it "cummulativeQuoteQty"
  std::string price;
  std::uint64_t time = 0;  // ms since the Unix epoch
  std::string status;
  std::string type;
  std::optional<bool> reduceOnly;
  std::optional<bool> closePosition;
  std::optional<std::string> positionSide;
  std::optional<std::string> clientOrderId;

  bool operator==(const FuturesOrder&) const = default;
};

// All 15 keys, absent optionals as null, field 7 always as "cumQuote"; keys in byte order.
nlohmann::json futures_order_to_value(const FuturesOrder& order);
nlohmann::json futures_orders_to_value(const std::vector<FuturesOrder>& orders);
// The same keys in declared order into text under construction (the paper state file).
void serialize_futures_order(json::TextWriter& out, const FuturesOrder& order);

// One order (object or array shape) at the reader's position. `orderId` is read with
// parse_number_text: a number or a decimal text.
bool read_value(json::TextReader& in, FuturesOrder& order);
bool read_value(json::ValueReader& in, FuturesOrder& order);
bool read_value(json::SimdReader& in, FuturesOrder& order);
inline bool read_futures_order(json::TextReader& in, FuturesOrder& order) {
  return read_value(in, order);
}
inline bool deserialize_futures_order(json::TextReader& in, FuturesOrder& order) {
  return read_value(in, order);
}
Result<FuturesOrder> read_futures_order(const nlohmann::json& value);
// The same, except that an array must hold all fifteen elements (the desktop program's
// reader of the elements of an order list it parsed itself).
Result<FuturesOrder> deserialize_futures_order(const nlohmann::json& value);
// Whole texts: nesting deeper than 127 levels fails.
Result<FuturesOrder> parse_futures_order(std::string_view text);

// The open-orders answer: one JSON array of orders and nothing after it but whitespace.
// The first failing element fails the whole list. Read through simdjson when it can.
Result<std::vector<FuturesOrder>> parse_futures_orders(std::string_view text);
// An answer body as the HTTP client hands it over: parsed in place when its capacity allows.
Result<std::vector<FuturesOrder>> parse_futures_orders(const std::string& text);
inline Result<std::vector<FuturesOrder>> parse_futures_orders(const char* text) {
  return parse_futures_orders(std::string_view(text));
}
inline Result<std::vector<FuturesOrder>> parse_futures_order_list(std::string_view text) {
  return parse_futures_orders(text);
}

}  // namespace quorvel::records
