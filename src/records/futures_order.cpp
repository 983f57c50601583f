#include "records/futures_order.hpp"

#include <array>
#include <iterator>

#include "json/record.hpp"
#include "json/simd_reader.hpp"
#include "json/value.hpp"

namespace quorvel::records {

namespace {

using json::Presence;

constexpr json::Field kOrderFields[] = {
    {"orderId"},
    {"symbol"},
    {"side"},
    {"origQty"},
    {"executedQty", Presence::optional},
    {"avgPrice", Presence::optional},
    {"cumQuote", Presence::optional, "cummulativeQuoteQty"},
    {"price"},
    {"time"},
    {"status"},
    {"type"},
    {"reduceOnly", Presence::optional},
    {"closePosition", Presence::optional},
    {"positionSide", Presence::optional},
    // The only field an array may leave off its end.
    {"clientOrderId", Presence::defaulted},
};
constexpr json::RecordSpec kOrderSpec{"struct FuturesOrder", "struct FuturesOrder with 15 elements",
                                 kOrderFields};

// The desktop program's reader of one order out of a parsed answer: the same fields, but an
// array must carry all fifteen elements, clientOrderId (null allowed) included.
constexpr auto kWholeArrayFields = [] {
  std::array<json::Field, std::size(kOrderFields)> fields{};
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = kOrderFields[i];
  fields.back().presence = Presence::optional;
  return fields;
}();
constexpr json::RecordSpec kWholeArraySpec{"struct FuturesOrder",
                                           "struct FuturesOrder with 15 elements",
                                           kWholeArrayFields};

template <class Src>
bool read_futures_order_field(Src& in, FuturesOrder& o, std::size_t field) {
  switch (field) {
    case 0: return in.read_number_text(o.orderId);
    case 1: return json::read_value(in, o.symbol);
    case 2: return json::read_value(in, o.side);
    case 3: return json::read_value(in, o.origQty);
    case 4: return json::read_value(in, o.executedQty);
    case 5: return json::read_value(in, o.avgPrice);
    case 6: return json::read_value(in, o.cumQuote);
    case 7: return json::read_value(in, o.price);
    case 8: return json::read_value(in, o.time);
    case 9: return json::read_value(in, o.status);
    case 10: return json::read_value(in, o.type);
    case 11: return json::read_value(in, o.reduceOnly);
    case 12: return json::read_value(in, o.closePosition);
    case 13: return json::read_value(in, o.positionSide);
    case 14: return json::read_value(in, o.clientOrderId);
  }
  return false;
}

}  // namespace

nlohmann::json futures_order_to_value(const FuturesOrder& o) {
  nlohmann::json v = nlohmann::json::object();
  v["orderId"] = o.orderId;
  v["symbol"] = o.symbol;
  v["side"] = o.side;
  v["origQty"] = o.origQty;
  v["executedQty"] = json::optional_value(o.executedQty);
  v["avgPrice"] = json::optional_value(o.avgPrice);
  v["cumQuote"] = json::optional_value(o.cumQuote);
  v["price"] = o.price;
  v["time"] = o.time;
  v["status"] = o.status;
  v["type"] = o.type;
  v["reduceOnly"] = json::optional_value(o.reduceOnly);
  v["closePosition"] = json::optional_value(o.closePosition);
  v["positionSide"] = json::optional_value(o.positionSide);
  v["clientOrderId"] = json::optional_value(o.clientOrderId);
  return v;
}

nlohmann::json futures_orders_to_value(const std::vector<FuturesOrder>& orders) {
  nlohmann::json v = nlohmann::json::array();
  for (const auto& o : orders) v.push_back(futures_order_to_value(o));
  return v;
}

void serialize_futures_order(json::TextWriter& w, const FuturesOrder& o) {
  w.begin_object();
  w.member("orderId", o.orderId);
  w.member("symbol", o.symbol);
  w.member("side", o.side);
  w.member("origQty", o.origQty);
  w.member("executedQty", o.executedQty);
  w.member("avgPrice", o.avgPrice);
  w.member("cumQuote", o.cumQuote);
  w.member("price", o.price);
  w.member("time", o.time);
  w.member("status", o.status);
  w.member("type", o.type);
  w.member("reduceOnly", o.reduceOnly);
  w.member("closePosition", o.closePosition);
  w.member("positionSide", o.positionSide);
  w.member("clientOrderId", o.clientOrderId);
  w.end_object();
}

bool read_value(json::TextReader& in, FuturesOrder& order) {
  return json::read_record(in, kOrderSpec, order, read_futures_order_field<json::TextReader>);
}

bool read_value(json::ValueReader& in, FuturesOrder& order) {
  return json::read_record(in, kOrderSpec, order, read_futures_order_field<json::ValueReader>);
}

bool read_value(json::SimdReader& in, FuturesOrder& order) {
  return json::read_record(in, kOrderSpec, order, read_futures_order_field<json::SimdReader>);
}

Result<FuturesOrder> read_futures_order(const nlohmann::json& value) {
  return json::from_value<FuturesOrder>(value);
}

Result<FuturesOrder> deserialize_futures_order(const nlohmann::json& value) {
  return json::from_value_with<FuturesOrder>(value, [](json::ValueReader& in, FuturesOrder& o) {
    return json::read_record(in, kWholeArraySpec, o, read_futures_order_field<json::ValueReader>);
  });
}

Result<FuturesOrder> parse_futures_order(std::string_view text) {
  return json::parse_text<FuturesOrder>(text, json::kExchangeRecordDepth);
}

Result<std::vector<FuturesOrder>> parse_futures_orders(std::string_view text) {
  return json::parse_text_fast<std::vector<FuturesOrder>>(text, json::kExchangeRecordDepth);
}
Result<std::vector<FuturesOrder>> parse_futures_orders(const std::string& text) {
  return json::parse_text_fast<std::vector<FuturesOrder>>(text, json::kExchangeRecordDepth);
}

}  // namespace quorvel::records
