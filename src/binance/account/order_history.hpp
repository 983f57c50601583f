#pragma once
// The user's latest filled orders of one symbol, read page by page back in time from the
// exchange's allOrders list, newest first (the desktop program's order history).
//
// The call takes the command's CallScope (credentials, market type and host taken when the
// command started) and runs on a scoped client: nothing is switched on the shared client.
// Every page passes the request-weight gate and the ban state, and a symbol the exchange
// would not accept is refused before any request leaves.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/client.hpp"
#include "records/futures_order.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::uint32_t kOrderHistoryMaxPages = 20;

// Filled and partly filled orders, newest first, at most max(limit, 1) (5 without a limit).
// Futures: pages of 1000, recvWindow 5000, each page timed by the futures server time (its
// failure ends the call); spot ("spot" exactly): pages of 500, recvWindow 10000, the spot
// server time or the local clock less 2 s. Each next page ends 1 ms before the oldest order
// of the page before; at most 20 pages. A page that fails ends the call with its error and
// nothing else. Errors: "Invalid symbol: ...", the gate's texts, "API credentials not set",
// the server time's texts, "Failed to send request", "API request failed (<status>):
// <body>", "Failed to parse order history response".
runtime::Task<Result<std::vector<records::FuturesOrder>>> get_futures_order_history(
    const BinanceClient& client, const CallScope& scope, std::string symbol, std::optional<std::uint32_t> limit);

// The fallback reader of one element the strict reader refused (orderId from a non-negative
// integer or a decimal text with an optional "+", never 0; missing texts defaulted, a missing
// symbol the requested one).
Result<records::FuturesOrder> read_order_history_element(const nlohmann::json& element,
                                                         const std::string& requested_symbol);

// The interface's catch-up of orders since a point it knows, per symbol.
inline constexpr std::uint32_t kOrdersSinceLimit = 100;
inline constexpr std::chrono::milliseconds kOrdersSinceSymbolPause{100};

struct OrdersSince {
  std::optional<std::vector<std::string>> symbols;  // none: nothing to read
  std::optional<std::uint64_t> start_time;          // used only without either map
  std::optional<std::map<std::string, std::uint64_t>> asset_start_times;
  std::optional<std::map<std::string, std::uint64_t>> asset_order_ids;  // decides alone when given
};

// Which query a symbol is read with: from an order id, from a start time, or its latest 100.
struct OrdersSinceForm {
  std::optional<std::uint64_t> order_id;
  std::optional<std::uint64_t> start_time;
};
OrdersSinceForm choose_orders_since_form(const OrdersSince& since, const std::string& symbol);

// For each symbol in order (100 ms apart, each through the weight gate), one signed GET of
// <version>/allOrders on the client's market: "symbol=&orderId=|startTime=&timestamp=&
// recvWindow=5000&limit=100", every value percent-encoded, the timestamp of the moment that
// request is sent, one retry after -1021 with the clock resynchronised. The orders of every
// status, symbol after symbol in the exchange's order. 418 and 429 record the ban and end the
// call with "allOrders API request failed with ban/rate limit: <status> <body>". A symbol the
// exchange does not know (code -1121) adds nothing and is named in a warning. Any other
// refusal lets the walk go on, then fails the call with "allOrders API request refused for
// <n> of <m> symbols: <symbol>: <status> <body>; ..." (a list without them would pass for the
// whole history). Other errors: the
// gate's texts, "API credentials not set", "Failed to send allOrders request", "Failed to
// get response text", "Failed to parse allOrders response". All or nothing.
runtime::Task<Result<std::vector<records::FuturesOrder>>> get_orders_since(const BinanceClient& client,
                                                                           OrdersSince since);

}  // namespace quorvel::binance
