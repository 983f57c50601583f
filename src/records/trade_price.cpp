#include "records/trade_price.hpp"

#include "json/record.hpp"
#include "records/state_file.hpp"

namespace quorvel::records {
namespace {

using json::Presence;

constexpr json::Field kPointFields[] = {{"price"}, {"qty"}, {"time"}};
constexpr json::RecordSpec kPointSpec{"struct TradePoint", "struct TradePoint with 3 elements",
                                      kPointFields};

// The two recent lists may be left off an array's end; every earlier position must stand.
constexpr json::Field kTradePriceFields[] = {
    {"last_buy_price", Presence::optional},
    {"last_sell_price", Presence::optional},
    {"last_trade_price", Presence::optional},
    {"last_buy_time"},
    {"last_sell_time"},
    {"last_trade_time"},
    {"last_realized_side", Presence::optional},
    {"recent_buys", Presence::defaulted},
    {"recent_sells", Presence::defaulted},
};
constexpr json::RecordSpec kTradePriceSpec{"struct RealizedTradePrice",
                                 "struct RealizedTradePrice with 9 elements", kTradePriceFields};

template <class Src>
bool read_point_field(Src& in, TradePoint& p, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, p.price);
    case 1: return json::read_value(in, p.qty);
    case 2: return json::read_value(in, p.time);
  }
  return false;
}

// A JSON array of trade points appended in order; the whole list or nothing.
template <class Src>
bool read_points(Src& in, std::deque<TradePoint>& out) {
  if (!in.begin_array("a sequence")) return false;
  std::deque<TradePoint> points;
  bool ok = true;
  for (;;) {
    bool more = false;
    if (!in.next_element(more)) {
      ok = false;
      break;
    }
    if (!more) break;
    TradePoint p;
    if (!read_trade_point(in, p)) {
      ok = false;
      break;
    }
    points.push_back(p);
  }
  if (!in.end_array(ok)) return false;
  out = std::move(points);
  return true;
}

template <class Src>
bool read_trade_price_field(Src& in, RealizedTradePrice& r, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, r.last_buy_price);
    case 1: return json::read_value(in, r.last_sell_price);
    case 2: return json::read_value(in, r.last_trade_price);
    case 3: return json::read_value(in, r.last_buy_time);
    case 4: return json::read_value(in, r.last_sell_time);
    case 5: return json::read_value(in, r.last_trade_time);
    case 6: return json::read_value(in, r.last_realized_side);
    case 7: return read_points(in, r.recent_buys);
    case 8: return read_points(in, r.recent_sells);
  }
  return false;
}

void write_points(json::TextWriter& out, const std::deque<TradePoint>& points) {
  out.begin_array();
  for (const auto& p : points) write_trade_point(out, p);
  out.end_array();
}

}  // namespace

bool read_trade_point(json::TextReader& in, TradePoint& point) {
  return json::read_record(in, kPointSpec, point, read_point_field<json::TextReader>);
}
bool read_trade_point(json::ValueReader& in, TradePoint& point) {
  return json::read_record(in, kPointSpec, point, read_point_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, TradePoint& point) { return read_trade_point(in, point); }
bool read_value(json::ValueReader& in, TradePoint& point) { return read_trade_point(in, point); }

bool read_value(json::TextReader& in, RealizedTradePrice& record) {
  return json::read_record(in, kTradePriceSpec, record, read_trade_price_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, RealizedTradePrice& record) {
  return json::read_record(in, kTradePriceSpec, record, read_trade_price_field<json::ValueReader>);
}

Result<TradePoint> parse_trade_point(std::string_view text) {
  return json::parse_text<TradePoint>(text);
}

Result<RealizedTradePrice> parse_realized_trade_price(std::string_view text) {
  return json::parse_text<RealizedTradePrice>(text);
}

Result<std::map<std::string, RealizedTradePrice>> parse_realized_trade_prices(
    std::string_view text) {
  return json::parse_text<std::map<std::string, RealizedTradePrice>>(text);
}

Result<std::optional<std::map<std::string, RealizedTradePrice>>> load_trade_guard_cache_file(
    const std::filesystem::path& path) {
  return load_state_file<std::map<std::string, RealizedTradePrice>>(
      path, parse_realized_trade_prices, "quorvel_lib::trade_guard", "[TradeGuard]");
}

Result<TradePoint> read_trade_point(const nlohmann::json& value) {
  return json::from_value<TradePoint>(value);
}

void write_trade_point(json::TextWriter& out, const TradePoint& p) {
  out.begin_object();
  out.member("price", p.price);
  out.member("qty", p.qty);
  out.member("time", p.time);
  out.end_object();
}

void write_realized_trade_price(json::TextWriter& out, const RealizedTradePrice& r) {
  out.begin_object();
  out.member("last_buy_price", r.last_buy_price);
  out.member("last_sell_price", r.last_sell_price);
  out.member("last_trade_price", r.last_trade_price);
  out.member("last_buy_time", r.last_buy_time);
  out.member("last_sell_time", r.last_sell_time);
  out.member("last_trade_time", r.last_trade_time);
  out.member("last_realized_side", r.last_realized_side);
  out.key("recent_buys");
  write_points(out, r.recent_buys);
  out.key("recent_sells");
  write_points(out, r.recent_sells);
  out.end_object();
}

std::string serialize_realized_trade_prices(const std::map<std::string, RealizedTradePrice>& store,
                                            json::Layout layout) {
  json::TextWriter out(layout);
  out.begin_object();
  for (const auto& [symbol, record] : store) {
    out.key(symbol);
    write_realized_trade_price(out, record);
  }
  out.end_object();
  return out.take();
}

}  // namespace quorvel::records
