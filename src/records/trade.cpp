#include "records/trade.hpp"

#include <algorithm>

#include "json/record.hpp"
#include "json/simd_reader.hpp"
#include "json/value.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return out;
}

constexpr json::Field kUserTradeFields[] = {
    {"symbol"},
    {"id"},
    {"orderId"},
    {"side", Presence::optional},
    {"qty"},
    {"price"},
    {"quoteQty"},
    {"commission"},
    {"commissionAsset"},
    {"time"},
    {"is_buyer", Presence::optional, "isBuyer", "buyer"},
    {"is_maker", Presence::optional, "isMaker", "maker"},
    {"position_side", Presence::defaulted, "positionSide"},
    {"realizedPnl", Presence::defaulted, "realized_pnl"},
};
constexpr json::RecordSpec kUserTradeSpec{"struct UserTrade", "struct UserTrade with 14 elements",
                                          kUserTradeFields};

template <class Src>
bool read_user_trade_field(Src& in, UserTrade& t, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, t.symbol);
    case 1: return json::read_value(in, t.id);
    case 2: return json::read_value(in, t.orderId);
    case 3: return json::read_value(in, t.side);
    case 4: return json::read_value(in, t.qty);
    case 5: return json::read_value(in, t.price);
    case 6: return json::read_value(in, t.quoteQty);
    case 7: return json::read_value(in, t.commission);
    case 8: return json::read_value(in, t.commissionAsset);
    case 9: return json::read_value(in, t.time);
    case 10: return json::read_value(in, t.is_buyer);
    case 11: return json::read_value(in, t.is_maker);
    case 12: return json::read_value(in, t.position_side);
    case 13: return json::read_value(in, t.realizedPnl);
  }
  return false;
}

constexpr json::Field kMergedFields[] = {
    {"symbol"},
    {"order_id"},
    {"side"},
    {"quantity"},
    {"price"},
    {"quote_qty"},
    {"commission"},
    {"commission_asset"},
    {"time"},
    {"is_buyer"},
    {"is_maker", Presence::required, "isMaker", "maker"},
    {"trade_count"},
    {"position_side", Presence::optional},
    {"clientOrderId", Presence::defaulted, "client_order_id"},
    {"isManual", Presence::defaulted, "is_manual"},
    {"isTpHunt", Presence::defaulted, "is_tp_hunt"},
    {"isCloseOrder", Presence::defaulted, "is_close_order"},
};
constexpr json::RecordSpec kMergedSpec{"struct MergedTrade", "struct MergedTrade with 17 elements",
                                       kMergedFields};

template <class Src>
bool read_merged_field(Src& in, MergedTrade& t, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, t.symbol);
    case 1: return json::read_value(in, t.order_id);
    case 2: return json::read_value(in, t.side);
    case 3: return json::read_value(in, t.quantity);
    case 4: return json::read_value(in, t.price);
    case 5: return json::read_value(in, t.quote_qty);
    case 6: return json::read_value(in, t.commission);
    case 7: return json::read_value(in, t.commission_asset);
    case 8: return json::read_value(in, t.time);
    case 9: return json::read_value(in, t.is_buyer);
    case 10: return json::read_value(in, t.is_maker);
    case 11: return json::read_value(in, t.trade_count);
    case 12: return json::read_value(in, t.position_side);
    case 13: return json::read_value(in, t.clientOrderId);
    case 14: return json::read_value(in, t.isManual);
    case 15: return json::read_value(in, t.isTpHunt);
    case 16: return json::read_value(in, t.isCloseOrder);
  }
  return false;
}

}  // namespace

bool trade_is_buyer(const UserTrade& t) {
  if (t.is_buyer) return *t.is_buyer;
  if (t.side) return upper_ascii(*t.side) == "BUY";
  return false;
}

std::string trade_side_text(const UserTrade& t) {
  if (t.side) return upper_ascii(*t.side);
  return t.is_buyer.value_or(false) ? "BUY" : "SELL";
}

bool read_value(json::TextReader& in, UserTrade& trade) {
  return json::read_record(in, kUserTradeSpec, trade, read_user_trade_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, UserTrade& trade) {
  return json::read_record(in, kUserTradeSpec, trade, read_user_trade_field<json::ValueReader>);
}
bool read_value(json::SimdReader& in, UserTrade& trade) {
  return json::read_record(in, kUserTradeSpec, trade, read_user_trade_field<json::SimdReader>);
}
Result<UserTrade> read_user_trade(const nlohmann::json& value) {
  return json::from_value<UserTrade>(value);
}
Result<std::vector<UserTrade>> parse_user_trades(std::string_view text) {
  return json::parse_text_fast<std::vector<UserTrade>>(text, json::kExchangeRecordDepth);
}
Result<std::vector<UserTrade>> parse_user_trades(const std::string& text) {
  return json::parse_text_fast<std::vector<UserTrade>>(text, json::kExchangeRecordDepth);
}

void serialize_user_trade(json::TextWriter& w, const UserTrade& t) {
  w.begin_object();
  w.member("symbol", t.symbol);
  w.member("id", t.id);
  w.member("orderId", t.orderId);
  w.member("side", t.side);
  w.member("qty", t.qty);
  w.member("price", t.price);
  w.member("quoteQty", t.quoteQty);
  w.member("commission", t.commission);
  w.member("commissionAsset", t.commissionAsset);
  w.member("time", t.time);
  w.member("is_buyer", t.is_buyer);
  w.member("is_maker", t.is_maker);
  w.member("position_side", t.position_side);
  w.member("realizedPnl", t.realizedPnl);
  w.end_object();
}

void serialize_user_trades(json::TextWriter& w, const std::vector<UserTrade>& trades) {
  w.begin_array();
  for (const auto& t : trades) serialize_user_trade(w, t);
  w.end_array();
}

nlohmann::json user_trade_to_value(const UserTrade& t) {
  nlohmann::json v = nlohmann::json::object();
  v["symbol"] = t.symbol;
  v["id"] = t.id;
  v["orderId"] = t.orderId;
  v["side"] = json::optional_value(t.side);
  v["qty"] = t.qty;
  v["price"] = t.price;
  v["quoteQty"] = t.quoteQty;
  v["commission"] = t.commission;
  v["commissionAsset"] = t.commissionAsset;
  v["time"] = t.time;
  v["is_buyer"] = json::optional_value(t.is_buyer);
  v["is_maker"] = json::optional_value(t.is_maker);
  v["position_side"] = json::optional_value(t.position_side);
  v["realizedPnl"] = json::optional_value(t.realizedPnl);
  return v;
}

bool read_value(json::TextReader& in, MergedTrade& trade) {
  return json::read_record(in, kMergedSpec, trade, read_merged_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, MergedTrade& trade) {
  return json::read_record(in, kMergedSpec, trade, read_merged_field<json::ValueReader>);
}
Result<MergedTrade> read_merged_trade(const nlohmann::json& value) {
  return json::from_value<MergedTrade>(value);
}
Result<std::vector<MergedTrade>> parse_merged_trades(std::string_view text) {
  return json::parse_text<std::vector<MergedTrade>>(text, json::kExchangeRecordDepth);
}
Result<MergedTradesBySymbol> parse_merged_trade_map(std::string_view text) {
  return json::parse_text<MergedTradesBySymbol>(text, json::kExchangeRecordDepth);
}
Result<MergedTradesBySymbol> read_merged_trade_map(const nlohmann::json& value) {
  return json::from_value<MergedTradesBySymbol>(value);
}

nlohmann::json merged_trade_to_value(const MergedTrade& t) {
  nlohmann::json v = nlohmann::json::object();
  v["symbol"] = t.symbol;
  v["order_id"] = t.order_id;
  v["side"] = t.side;
  v["quantity"] = json::float_value(t.quantity);
  v["price"] = json::float_value(t.price);
  v["quote_qty"] = json::float_value(t.quote_qty);
  v["commission"] = json::float_value(t.commission);
  v["commission_asset"] = t.commission_asset;
  v["time"] = t.time;
  v["is_buyer"] = t.is_buyer;
  v["is_maker"] = t.is_maker;
  v["trade_count"] = t.trade_count;
  v["position_side"] = json::optional_value(t.position_side);
  if (t.clientOrderId) v["clientOrderId"] = *t.clientOrderId;
  if (t.isManual) v["isManual"] = *t.isManual;
  if (t.isTpHunt) v["isTpHunt"] = *t.isTpHunt;
  if (t.isCloseOrder) v["isCloseOrder"] = *t.isCloseOrder;
  return v;
}

nlohmann::json merged_trades_to_value(const std::vector<MergedTrade>& trades) {
  nlohmann::json v = nlohmann::json::array();
  for (const auto& t : trades) v.push_back(merged_trade_to_value(t));
  return v;
}

nlohmann::json merged_trade_map_to_value(const MergedTradesBySymbol& trades) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [symbol, list] : trades) v[symbol] = merged_trades_to_value(list);
  return v;
}

void serialize_merged_trade(json::TextWriter& w, const MergedTrade& t) {
  w.begin_object();
  w.member("symbol", t.symbol);
  w.member("order_id", t.order_id);
  w.member("side", t.side);
  w.member("quantity", t.quantity);
  w.member("price", t.price);
  w.member("quote_qty", t.quote_qty);
  w.member("commission", t.commission);
  w.member("commission_asset", t.commission_asset);
  w.member("time", t.time);
  w.member("is_buyer", t.is_buyer);
  w.member("is_maker", t.is_maker);
  w.member("trade_count", t.trade_count);
  w.member("position_side", t.position_side);
  if (t.clientOrderId) w.member("clientOrderId", *t.clientOrderId);
  if (t.isManual) w.member("isManual", *t.isManual);
  if (t.isTpHunt) w.member("isTpHunt", *t.isTpHunt);
  if (t.isCloseOrder) w.member("isCloseOrder", *t.isCloseOrder);
  w.end_object();
}

}  // namespace quorvel::records
