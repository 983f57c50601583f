#pragma once
// The ban end the desktop program knows, from three sides: the interface's own view (every
// 10 s, set_backend_ban_until), the exchange client's ban event and the interface relaying it
// (record_ban_until through sync-ban-from-binance / sync_ban_from_binance), and the request
// queue's failed fetches. All three write the exchange client's process-wide ban state, the
// one the request gate reads (binance/transport/rate_gate.hpp): the queue, the commands' ban
// guard and the gate see one ban.
//
// Rules: one reader of a ban end (binance::normalize_ban_end_ms: below 10^11 are seconds);
// no ban end lies more than 72 h ahead (the exchange's is cut to that, the interface's is not
// taken); the interface's "no ban" (null) takes back the end the interface stated, never one
// the exchange stated before its end; a check and its clearing happen under one lock.
//
// Also here: the listener of the account stream's backend-order-filled event, which logs the
// fill and tells the interface (order-flow-log); acting on fills here is switched off.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binance/transport/app_services.hpp"
#include "binance/transport/client.hpp"
#include "order_manager/order_manager.hpp"
#include "runtime/task.hpp"

namespace quorvel::order_manager {

// A ban the exchange reported (its client's event, or the interface relaying it), under the
// outer lock. Ignored while a ban at least as long runs; else stored and told to the
// interface: ban-detected {bannedUntil, timestamp (ms), remainingMs (ms or null)}.
void record_ban_until(const OrderManager& manager, std::int64_t until);

// Whether the stored end lies ahead; an end that has passed is cleared (in the same lock).
bool is_ban_active(const OrderManager& manager);

// The interface's view: a ban end (the interface's end on the client's ban state, only
// later while it runs; told with ban-detected {bannedUntil, timestamp (s)} unless a ban at
// least as long was stored; refused when more than 72 h ahead), or none (the interface's end
// taken back; an end the exchange stated runs on until it passes).
runtime::Task<void> set_backend_ban_until(SharedOrderManager manager, binance::BinanceClient client,
                                          std::optional<std::int64_t> until);

runtime::Task<void> sync_ban_from_binance(SharedOrderManager manager, std::int64_t until);

// One backend-order-filled event's payload (the exchange's order object, one-letter keys).
runtime::Task<void> listen_backend_order_filled(SharedOrderManager manager, std::string payload);

// The request queue's ban view, for the exchange client's listen-key keep-alive.
binance::OrderManagerPtr ban_view(const OrderManager& manager);

// "%Y-%m-%d %H:%M:%S" (UTC) of a time in ms since the epoch; "Invalid date" out of range.
std::string ban_date_text(std::int64_t ms);
// The shortest plain decimal that reads back as the value, never with an exponent; a whole
// number without a decimal point (0.5, 42000, 0.00001).
std::string plain_decimal(double value);

}  // namespace quorvel::order_manager
