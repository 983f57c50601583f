#pragma once
// Which symbols the user has traded: discovery over the futures income history, the open
// futures positions and the spot balances (discover_traded_symbols), and the per-symbol ask
// over one market's tradable symbols (find_traded_symbols).
//
// Both run on the command's own client and read every request's outcome by its status and
// the exchange's error code: a ban (418/429, or the gate's refusal while one runs) or a
// rejected key ends the call with that request's error, never as "nothing traded".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/command_records.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::uint32_t kIncomePageLimit = 1000;
inline constexpr std::uint32_t kIncomePageCap = 5;
inline constexpr std::chrono::milliseconds kIncomePagePause{50};
inline constexpr double kSpotBalanceThreshold = 1e-8;
inline constexpr std::chrono::milliseconds kTradedSymbolPause{30};

// Assets whose balance names no spot symbol of their own.
bool is_skipped_spot_asset(std::string_view asset);

// The trade list of one symbol as the interface's single read asks for it: signed GET
// userTrades (futures) or myTrades ("spot") with "symbol=&limit=&timestamp=&recvWindow=5000",
// the limit 1..1000 (100 when none), one retry after -1021 with the clock resynchronised.
// Errors: the gate's texts, "API credentials not set", "Failed to send request", "Failed to
// send request (retry)", the resynchronisation's error, "API request failed: <body>",
// "Failed to get response text", "Failed to parse response JSON: ...".
runtime::Task<Result<std::vector<records::UserTrade>>> fetch_user_trade_list(const BinanceClient& client,
                                                                             std::string symbol,
                                                                             std::optional<std::uint32_t> limit);

// True when a failed request of this client is one that must end a walk over symbols: a ban
// is in force (the road recorded 418/429, or the gate refused for one), or the exchange's
// answer names a rejected key, signature or address (codes -2014, -2015, -1022; HTTP 401).
bool ends_symbol_walk(const BinanceClient& client, std::string_view error);

// The exchange's error code in "<context>: {"code":..,"msg":..}", when the text ends in one.
std::optional<std::int64_t> exchange_error_code(std::string_view error);

// Futures from REALIZED_PNL then COMMISSION income (pages of 1000 back in time, at most 5 per
// type, 50 ms apart), futures from open positions, spot from balances above 1e-8 (asset +
// "USDT"). The client must hold the credentials; its market type is switched to "futures"
// and then "spot". A failed income page or position read fails the call with its error; a
// failed spot account read leaves the spot list empty (warning), unless it ends a walk (a
// ban, a rejected key).
runtime::Task<Result<records::TradedSymbolsByMarket>> discover_traded_symbols(const BinanceClient& client);

struct TradedSymbolsQuery {
  std::string quote_suffix;     // trimmed, upper-cased; empty or "ALL": any
  std::string symbol_contains;  // trimmed, upper-cased; empty: any
  std::vector<std::string> skip_symbols;  // trimmed, upper-cased, blanks dropped
};

// The exchange information's TRADING symbols that pass the filters, in byte order.
std::vector<std::string> traded_symbol_candidates(const nlohmann::json& exchange_info, const TradedSymbolsQuery& query);

// For each candidate: in the skip list, taken without a request; otherwise one trade asked
// for (fetch_user_trade_list, limit 1), 30 ms between requests, taken when one came back. A
// failure that ends_symbol_walk fails the call with its message; a symbol the exchange does
// not know (-1121) is left out; any other failure fails the call too. Errors also: the
// exchange information's.
runtime::Task<Result<std::vector<std::string>>> find_traded_symbols(const BinanceClient& client,
                                                                    TradedSymbolsQuery query);

}  // namespace quorvel::binance
