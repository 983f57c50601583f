#include "records/command_records.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "json/record.hpp"

namespace quorvel::records {

namespace {

constexpr json::Field kItemFields[] = {{"symbol"}, {"orderId"}};
constexpr json::RecordSpec kItemSpec{"struct CancelFuturesOrderBulkItem",
                                     "struct CancelFuturesOrderBulkItem with 2 elements",
                                     kItemFields};

template <class Src>
bool read_item_field(Src& in, CancelFuturesOrderBulkItem& item, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, item.symbol);
    case 1: return json::read_value(in, item.orderId);
  }
  return false;
}

constexpr json::Field kSelectionFields[] = {{"marketType"}, {"symbol"}};
constexpr json::RecordSpec kSelectionSpec{"struct TradeExportSelection",
                                          "struct TradeExportSelection with 2 elements",
                                          kSelectionFields};

template <class Src>
bool read_selection_field(Src& in, TradeExportSelection& s, std::size_t field) {
  switch (field) {
    case 0: return json::read_value(in, s.marketType);
    case 1: return json::read_value(in, s.symbol);
  }
  return false;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool read_value(json::TextReader& in, CancelFuturesOrderBulkItem& item) {
  return json::read_record(in, kItemSpec, item, read_item_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, CancelFuturesOrderBulkItem& item) {
  return json::read_record(in, kItemSpec, item, read_item_field<json::ValueReader>);
}
bool read_value(json::TextReader& in, TradeExportSelection& s) {
  return json::read_record(in, kSelectionSpec, s, read_selection_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, TradeExportSelection& s) {
  return json::read_record(in, kSelectionSpec, s, read_selection_field<json::ValueReader>);
}

Result<std::vector<CancelFuturesOrderBulkItem>> read_cancel_bulk_items(const nlohmann::json& value) {
  return json::from_value<std::vector<CancelFuturesOrderBulkItem>>(value);
}

Result<std::vector<TradeExportSelection>> read_trade_export_selections(
    const nlohmann::json& value) {
  return json::from_value<std::vector<TradeExportSelection>>(value);
}

FilledOrderStats compute_filled_order_stats(const std::vector<MergedTrade>& trades) {
  double buy_qty = 0, sell_qty = 0, buy_quote = 0, sell_quote = 0;
  std::optional<std::uint64_t> oldest_buy, oldest_sell;
  for (const MergedTrade& t : trades) {
    if (!(t.quantity > 0) || !(t.price > 0)) continue;
    const std::string side = lower_ascii(t.side);
    const bool buy = side == "buy";
    if (!buy && side != "sell") continue;
    double& qty = buy ? buy_qty : sell_qty;
    double& quote = buy ? buy_quote : sell_quote;
    std::optional<std::uint64_t>& oldest = buy ? oldest_buy : oldest_sell;
    qty += t.quantity;
    quote += t.price * t.quantity;
    if (!oldest || t.time < *oldest) oldest = t.time;
  }
  const auto positive = [](double v) -> std::optional<double> {
    if (v > 0) return v;
    return std::nullopt;
  };
  FilledOrderStats s;
  if (buy_qty > 0) s.avgBuyPrice = buy_quote / buy_qty;
  if (sell_qty > 0) s.avgSellPrice = sell_quote / sell_qty;
  s.buyQtyTotal = positive(buy_qty);
  s.sellQtyTotal = positive(sell_qty);
  s.buyQuoteTotal = positive(buy_quote);
  s.sellQuoteTotal = positive(sell_quote);
  s.oldestBuyTime = oldest_buy;
  s.oldestSellTime = oldest_sell;
  if (buy_qty > 0 && sell_qty > 0) s.minQtyTotal = std::min(sell_qty, buy_qty);
  s.filledOrderCount = static_cast<std::uint32_t>(
      std::min<std::size_t>(trades.size(), std::numeric_limits<std::uint32_t>::max()));
  return s;
}

void write_bulk_cancel_failure(json::TextWriter& w, const BulkCancelFailure& f) {
  w.begin_object();
  w.member("symbol", f.symbol);
  w.member("orderId", f.orderId);
  w.member("error", f.error);
  w.end_object();
}

Result<std::string> serialize_bulk_cancel_result(BulkCancelResult result) {
  json::TextWriter w;
  w.begin_object();
  w.member("deletedCount", result.deletedCount);
  w.member("total", result.total);
  w.key("failures");
  w.begin_array();
  for (const auto& f : result.failures) write_bulk_cancel_failure(w, f);
  w.end_array();
  w.end_object();
  return w.take();
}

Result<std::string> serialize_traded_symbols_by_market(TradedSymbolsByMarket symbols) {
  json::TextWriter w;
  w.begin_object();
  w.member("spot", symbols.spot);
  w.member("futures", symbols.futures);
  w.end_object();
  return w.take();
}

void serialize_filled_order_stats(json::TextWriter& w, const FilledOrderStats& s) {
  w.begin_object();
  w.member("avgBuyPrice", s.avgBuyPrice);
  w.member("avgSellPrice", s.avgSellPrice);
  w.member("buyQtyTotal", s.buyQtyTotal);
  w.member("sellQtyTotal", s.sellQtyTotal);
  w.member("buyQuoteTotal", s.buyQuoteTotal);
  w.member("sellQuoteTotal", s.sellQuoteTotal);
  w.member("oldestBuyTime", s.oldestBuyTime);
  w.member("oldestSellTime", s.oldestSellTime);
  w.member("minQtyTotal", s.minQtyTotal);
  w.member("filledOrderCount", s.filledOrderCount);
  w.end_object();
}

void serialize_filled_orders_and_stats(json::TextWriter& w, const FilledOrdersAndStats& e) {
  w.begin_object();
  w.key("orders");
  w.begin_array();
  for (const auto& t : e.orders) serialize_merged_trade(w, t);
  w.end_array();
  w.key("stats");
  serialize_filled_order_stats(w, e.stats);
  w.end_object();
}

std::string serialize_filled_order_stats_by_symbol(
    const std::map<std::string, FilledOrderStats>& stats) {
  json::TextWriter w;
  w.begin_object();
  for (const auto& [symbol, s] : stats) {
    w.key(symbol);
    serialize_filled_order_stats(w, s);
  }
  w.end_object();
  return w.take();
}

std::string serialize_filled_orders_and_stats_by_symbol(
    const std::map<std::string, FilledOrdersAndStats>& entries) {
  json::TextWriter w;
  w.begin_object();
  for (const auto& [symbol, e] : entries) {
    w.key(symbol);
    serialize_filled_orders_and_stats(w, e);
  }
  w.end_object();
  return w.take();
}

}  // namespace quorvel::records
