#pragma once
// The precision rules the interface rounds with before it sends an order: the tick and step
// size of every symbol of the client's market, of one symbol, and the filter cache filled
// ahead of use. All read the exchange information of exchange_info.hpp and share its caches.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// {"<symbol>": [tick, step], ...} for every symbol of the client's market's document (a later
// entry of the same name wins; a number that is not finite is null). The filter cache is
// neither read nor changed.
runtime::Task<Result<nlohmann::json>> get_all_asset_precisions(const BinanceClient& client);

// Caches the filters of each of `symbols` (texts as given, not normalised) that the filter
// cache does not hold yet and the document lists; answers how many were loaded. An empty
// list answers 0 without a request.
runtime::Task<Result<std::size_t>> preload_asset_precisions(const BinanceClient& client,
                                                            std::vector<std::string> symbols);

// [tick, step] of one symbol: get_symbol_filters, after the symbol's normalised form was
// checked ("Invalid symbol: \"<symbol>\"" without a request).
runtime::Task<Result<nlohmann::json>> get_asset_precision(const BinanceClient& client, std::string symbol);

// The pair as the interface reads it: [tick, step], a number that is not finite as null.
nlohmann::json precision_pair_json(const SymbolFilters& filters);

}  // namespace quorvel::binance
