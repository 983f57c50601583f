#pragma once
// Trade records.
//   UserTrade   - one fill of one of the user's orders as the futures ("userTrades") and spot
//                 ("myTrades") trade-history answers report it; amounts stay decimal texts.
//   MergedTrade - all fills of one order folded into one line; kept by the paper account,
//                 answered by the local API, embedded in the state snapshot.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace quorvel::records {

struct UserTrade {
  std::string symbol;
  std::uint64_t id = 0;       // the exchange's trade id
  std::uint64_t orderId = 0;  // the order this fill belongs to
  std::optional<std::string> side;
  std::string qty;
  std::string price;
  std::string quoteQty;
  std::string commission;
  std::string commissionAsset;
  std::uint64_t time = 0;  // ms since the Unix epoch
  std::optional<bool> is_buyer;  // also read from "isBuyer" and "buyer"
  std::optional<bool> is_maker;  // also read from "isMaker" and "maker"
  std::optional<std::string> position_side;  // also read from "positionSide"
  std::optional<std::string> realizedPnl;    // also read from "realized_pnl"

  bool operator==(const UserTrade&) const = default;
};

// The buyer flag when present, else whether the side upper-cased is "BUY", else false.
bool trade_is_buyer(const UserTrade& trade);
// The side upper-cased when present, else "BUY" when the buyer flag is true, else "SELL".
std::string trade_side_text(const UserTrade& trade);

bool read_value(json::TextReader& in, UserTrade& trade);
bool read_value(json::ValueReader& in, UserTrade& trade);
bool read_value(json::SimdReader& in, UserTrade& trade);
inline bool read_user_trade(json::TextReader& in, UserTrade& trade) { return read_value(in, trade); }
Result<UserTrade> read_user_trade(const nlohmann::json& value);
// A trade-history answer: one JSON array of trades, nothing after it but whitespace; read
// through simdjson when it can. Whole texts (here and below): nesting deeper than 127
// levels fails.
Result<std::vector<UserTrade>> parse_user_trades(std::string_view text);
// An answer body as the HTTP client hands it over: parsed in place when its capacity allows.
Result<std::vector<UserTrade>> parse_user_trades(const std::string& text);
inline Result<std::vector<UserTrade>> parse_user_trades(const char* text) {
  return parse_user_trades(std::string_view(text));
}

// All 14 keys under their written keys in declared order, absent values as null.
void serialize_user_trade(json::TextWriter& out, const UserTrade& trade);
// A list of trades as one JSON array in list order ([] when empty).
void serialize_user_trades(json::TextWriter& out, const std::vector<UserTrade>& trades);
nlohmann::json user_trade_to_value(const UserTrade& trade);

struct MergedTrade {
  std::string symbol;
  std::uint64_t order_id = 0;
  std::string side;
  double quantity = 0;    // total filled quantity
  double price = 0;       // average fill price
  double quote_qty = 0;
  double commission = 0;  // total commission
  std::string commission_asset;
  std::uint64_t time = 0;  // latest fill, ms since the Unix epoch
  bool is_buyer = false;
  bool is_maker = false;  // also read from "isMaker" and "maker"
  std::uint32_t trade_count = 0;
  std::optional<std::string> position_side;
  std::optional<std::string> clientOrderId;  // also read from "client_order_id"
  std::optional<bool> isManual;              // also read from "is_manual"
  std::optional<bool> isTpHunt;              // also read from "is_tp_hunt"
  std::optional<bool> isCloseOrder;          // also read from "is_close_order"

  bool operator==(const MergedTrade&) const = default;
};

bool read_value(json::TextReader& in, MergedTrade& trade);
bool read_value(json::ValueReader& in, MergedTrade& trade);
inline bool read_merged_trade(json::TextReader& in, MergedTrade& trade) {
  return read_value(in, trade);
}
Result<MergedTrade> read_merged_trade(const nlohmann::json& value);
Result<std::vector<MergedTrade>> parse_merged_trades(std::string_view text);

using MergedTradesBySymbol = std::map<std::string, std::vector<MergedTrade>>;
// A JSON object of symbol -> list of merged trades (the executed-orders request body); a
// repeated key replaces the earlier list.
Result<MergedTradesBySymbol> parse_merged_trade_map(std::string_view text);
Result<MergedTradesBySymbol> read_merged_trade_map(const nlohmann::json& value);

// Keys in byte order; position_side null when absent; clientOrderId, isManual, isTpHunt and
// isCloseOrder only when present; a float that is not finite as null.
nlohmann::json merged_trade_to_value(const MergedTrade& trade);
nlohmann::json merged_trades_to_value(const std::vector<MergedTrade>& trades);
nlohmann::json merged_trade_map_to_value(const MergedTradesBySymbol& trades);
// The same keys and omissions in declared order into text under construction.
void serialize_merged_trade(json::TextWriter& out, const MergedTrade& trade);

}  // namespace quorvel::records
