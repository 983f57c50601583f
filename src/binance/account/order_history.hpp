#pragma once
// The user's latest filled orders of one symbol, read page by page back in time from the
// exchange's allOrders list, newest first (the desktop program's order history).
//
// The call takes the command's CallScope (credentials, market type and host taken when the
// command started) and runs on a scoped client: nothing is switched on the shared client.
// Every page passes the request-weight gate and the ban state, and a symbol the exchange
// would not accept is refused before any request leaves.

#include <cstdint>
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

}  // namespace quorvel::binance
