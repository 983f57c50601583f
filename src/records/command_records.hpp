#pragma once
// Argument and result records of the desktop program's trading commands:
//   CancelFuturesOrderBulkItem - one order of a bulk cancellation (argument `orders`);
//   TradeExportSelection       - one market and symbol of a spreadsheet export (`selections`);
//   BulkCancelResult           - what a bulk cancellation did;
//   TradedSymbolsByMarket      - the symbols found traded, by market;
//   FilledOrderStats           - sums over one symbol's merged fills;
//   FilledOrdersAndStats       - one symbol's merged fills with their sums.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "records/trade.hpp"

namespace quorvel::records {

struct CancelFuturesOrderBulkItem {
  std::string symbol;
  std::uint64_t orderId = 0;

  bool operator==(const CancelFuturesOrderBulkItem&) const = default;
};

struct TradeExportSelection {
  std::string marketType;  // any text; the export takes "spot" (trimmed, any case) as spot
  std::string symbol;

  bool operator==(const TradeExportSelection&) const = default;
};

struct BulkCancelFailure {
  std::string symbol;
  std::uint64_t orderId = 0;
  std::string error;

  bool operator==(const BulkCancelFailure&) const = default;
};

struct BulkCancelResult {
  std::uint32_t deletedCount = 0;
  std::uint32_t total = 0;
  std::vector<BulkCancelFailure> failures;  // in the order of the items

  bool operator==(const BulkCancelResult&) const = default;
};

struct TradedSymbolsByMarket {
  std::vector<std::string> spot;
  std::vector<std::string> futures;

  bool operator==(const TradedSymbolsByMarket&) const = default;
};

struct FilledOrderStats {
  std::optional<double> avgBuyPrice;
  std::optional<double> avgSellPrice;
  std::optional<double> buyQtyTotal;
  std::optional<double> sellQtyTotal;
  std::optional<double> buyQuoteTotal;
  std::optional<double> sellQuoteTotal;
  std::optional<std::uint64_t> oldestBuyTime;   // ms since the Unix epoch
  std::optional<std::uint64_t> oldestSellTime;  // ms since the Unix epoch
  std::optional<double> minQtyTotal;
  std::uint32_t filledOrderCount = 0;  // every merged fill handed in, counted or not

  bool operator==(const FilledOrderStats&) const = default;
};

struct FilledOrdersAndStats {
  std::vector<MergedTrade> orders;
  FilledOrderStats stats;  // over every fill read, before `orders` was cut

  bool operator==(const FilledOrdersAndStats&) const = default;
};

bool read_value(json::TextReader& in, CancelFuturesOrderBulkItem& item);
bool read_value(json::ValueReader& in, CancelFuturesOrderBulkItem& item);
bool read_value(json::TextReader& in, TradeExportSelection& selection);
bool read_value(json::ValueReader& in, TradeExportSelection& selection);

// The argument as a JSON array of items (each an object, or an array of its two values), in
// array order; the first failing element fails the whole list.
Result<std::vector<CancelFuturesOrderBulkItem>> read_cancel_bulk_items(const nlohmann::json& value);
Result<std::vector<TradeExportSelection>> read_trade_export_selections(
    const nlohmann::json& value);

// Sums over one symbol's merged fills: only fills with quantity and price above 0 whose side,
// in any case, is "buy" or "sell" count; filledOrderCount is the length of the list.
FilledOrderStats compute_filled_order_stats(const std::vector<MergedTrade>& trades);

// {"symbol":..,"orderId":..,"error":..} into the answer under construction.
void write_bulk_cancel_failure(json::TextWriter& out, const BulkCancelFailure& failure);
// Compact answers, keys in declared order; `failures` is [] when none failed.
Result<std::string> serialize_bulk_cancel_result(BulkCancelResult result);
Result<std::string> serialize_traded_symbols_by_market(TradedSymbolsByMarket symbols);
// Optional values as null, never left out; a float that is not finite as null.
void serialize_filled_order_stats(json::TextWriter& out, const FilledOrderStats& stats);
void serialize_filled_orders_and_stats(json::TextWriter& out, const FilledOrdersAndStats& entry);
// The bulk answers: one object keyed by symbol.
std::string serialize_filled_order_stats_by_symbol(
    const std::map<std::string, FilledOrderStats>& stats);
std::string serialize_filled_orders_and_stats_by_symbol(
    const std::map<std::string, FilledOrdersAndStats>& entries);

}  // namespace quorvel::records
