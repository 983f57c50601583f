#pragma once
// Exchange information (every symbol with its filters) and the tick and step size of a
// symbol taken from it.
//
// Both caches are process-wide and kept per market: the futures and the spot exchange list
// different filters for the same symbol name, so neither market is ever answered from the
// other's document. A document and a symbol's filters are each served for one hour, so a
// filter the exchange changes reaches the orders within the hour.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr double kDefaultTickSize = 0.01;
inline constexpr double kDefaultStepSize = 0.001;

// The key of both caches: "spot" for a spot client, "futures" for any other market text.
std::string exchange_info_market_key(std::string_view market_type);

// The client's market's document: from the cache while it is under one hour old, else
// GET <base>/<version>/exchangeInfo (unsigned). The weight gate comes first, so a ban in
// force refuses the call even with a fresh document stored.
runtime::Task<Result<nlohmann::json>> get_exchange_info(const BinanceClient& client);

// (tick size, step size) of a symbol, looked up under symbol_utils::normalize_symbol: from the filter
// cache at once while under an hour old (no gate, no request), else from the document, then
// cached.
runtime::Task<Result<SymbolFilters>> get_symbol_filters(const BinanceClient& client, std::string symbol);

// The filter cache of the client's market under exactly `symbol`: the filters while under an
// hour old, else none.
runtime::Task<std::optional<SymbolFilters>> cached_symbol_filters(const BinanceClient& client, std::string symbol);
// Stores (or replaces) the filters under exactly `symbol`, stamped now.
runtime::Task<void> store_symbol_filters(const BinanceClient& client, std::string symbol, SymbolFilters filters);
// Drops the symbol's filters (as given and normalised) and the market's document, so the
// next order reads them anew: after the exchange refused an order for its precision or value.
runtime::Task<void> forget_symbol_filters(const BinanceClient& client, std::string symbol);

// The filters of one entry of the document's `symbols`: PRICE_FILTER tickSize and LOT_SIZE
// stepSize of its first such filters, 0.01 and 0.001 where a filter, field or number is
// missing.
SymbolFilters symbol_filters_of(const nlohmann::json& entry);

// The filters of `normalized` in a document: PRICE_FILTER tickSize and LOT_SIZE stepSize of
// the first matching entries, 0.01 and 0.001 where a filter, field or number is missing.
// None when the document has no such symbol.
std::optional<SymbolFilters> find_symbol_filters(const nlohmann::json& document, std::string_view normalized);

// The symbols of a document whose "status" is exactly "TRADING", sorted byte by byte (a
// symbol listed twice stays twice). A document without a "symbols" array gives none.
std::vector<std::string> trading_symbols(const nlohmann::json& document);

}  // namespace quorvel::binance
