#pragma once
// The request queue: trade-history requests run one at a time by one background worker,
// first in, first out, at most one turn every 500 ms, inside a sliding window of 800 admitted
// turns a minute, and never while the exchange bans the machine's address. When a ban ends
// the worker drops every request still queued (each reported failed) and waits a 15 s
// cooldown so the exchange's weight count can drain before it runs anything again.
//
// Events to the interface:
//   queue-request-completed {id, symbol, trades}  every trade of the last 28 days, or the
//                                                 newest `limit` of them (exchange records)
//   queue-request-failed    {id, symbol, error}   a failed fetch (any page that failed: a ban
//                                                 met mid-way included), or a request dropped
//                                                 when the ban ended (kDroppedAfterBanText)
//   ban-detected            {bannedUntil, timestamp (s)}  a ban found in a failed fetch
//
// A request for a symbol already queued or running (same market and key) is answered with
// that request's id: the caller always gets an id whose events will come.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "order_manager/order_manager.hpp"
#include "runtime/task.hpp"

namespace quorvel::order_manager {

inline constexpr std::string_view kDroppedAfterBanText =
    "Request dropped unexecuted: the exchange ban ended before it ran; queue it again";

// The ban end a failed fetch's text names: one that mentions a ban ("banned until", "BAN" or
// "418") and carries "banned until <digits>" (the first such, read by the one reader of ban
// ends; digits that overflow are none).
std::optional<std::int64_t> ban_end_in_failure(std::string_view error);

// How long the ban or the post-ban cooldown still lasts, whichever ends later; none when
// neither lies ahead.
std::optional<std::int64_t> get_ban_remaining_ms(const OrderManager& manager);

// Admits one worker turn at `now`: entries at least window_ms old leave; true (and `now`
// entered) while fewer than max_requests remain.
bool check_rate_window(RateWindow& window, std::int64_t now);

// Queues a fetch of the symbol's trades with the shared client's credentials and market as
// they are now. The request id, or "Invalid symbol: ..." for a symbol the exchange would not
// accept (taken as given: no trimming or case folding).
runtime::Task<Result<std::string>> queue_merged_trades_request(SharedOrderManager manager,
                                                               const binance::BinanceClient& client,
                                                               std::string symbol,
                                                               std::optional<std::uint32_t> limit);

// {queueSize, remainingRequests, banRemaining (ms or null)}.
runtime::Task<nlohmann::json> get_queue_stats(SharedOrderManager manager);

// "Queue processor started successfully" (the worker starts in a task of its own) or "Queue
// processor already running".
runtime::Task<std::string> start_request_queue(SharedOrderManager manager, binance::BinanceClient client);

// Starts the worker unless it runs (called under the outer lock). True when it started it.
runtime::Task<bool> start_queue_processor(const OrderManager& manager, binance::BinanceClient client);

// The worker: one turn every 500 ms, for as long as the runtime runs.
runtime::Task<void> run_queue_worker(OrderManager manager, binance::BinanceClient client);

// The set-up hook's two tasks: attach the application handle, start the worker.
runtime::Task<void> attach_app_handle(SharedOrderManager manager, binance::AppHandlePtr handle);
runtime::Task<void> start_queue_task(SharedOrderManager manager, binance::BinanceClient client);

}  // namespace quorvel::order_manager
