#pragma once
// The trading commands that read the user's history: filled-order history, orders since a
// point, one order, the trade list, merged trades and trades from an id, filled-order
// statistics in bulk, traded symbol discovery and the traded symbols of one market.

#include <chrono>
#include <cstdint>

namespace quorvel::desktop::trading {

// The pause between two symbols of a bulk statistics command, by the request-weight estimate
// of the current minute: up to 1800, up to 2100, above. The stats-only command pauses after
// each symbol but the last (250, 600, 1200 ms), the orders-and-stats one before each but the
// first (300, 750, 1500 ms).
enum class BulkPause { after_symbol, before_symbol };
std::chrono::milliseconds bulk_stats_pause(std::uint64_t weight, BulkPause when);

// Registers get_futures_order_history, get_filled_order_history,
// get_futures_all_orders_with_start_time, get_futures_order, get_user_trades,
// get_merged_user_trades, get_user_trades_all_from_id, get_filled_order_stats_bulk,
// get_filled_orders_and_stats_bulk, discover_traded_symbols and get_traded_symbols.
void register_trading_history_commands();

}  // namespace quorvel::desktop::trading
