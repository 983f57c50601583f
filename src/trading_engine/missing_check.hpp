#pragma once
// The fast missing-order check of one symbol and the 30 s scan loop that calls it. The check
// takes a fresh snapshot of the symbol, counts its open BUY and SELL orders, and has the
// creator post the side that has none, unless that side was posted or is being posted right
// now. The scan reads the core's cached open orders (or the paper account) and calls the
// check only for a symbol whose cache lacks a side, so a full book costs no request.
//
// A trigger of the engine itself (a fill, the scan) respects the bot's switches: while both
// automatic orders and the algorithm are off it places nothing. An explicit request of the
// user runs regardless. The check never sizes an order without a readable balance and never
// takes an unreadable open-order list for an empty one: both are failures of the check.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "records/futures_order.hpp"
#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

using core_seams::CheckTrigger;

// Without a fill price: the check after a cancel, the scan's, or an explicit request's.
runtime::Task<Result<std::uint64_t>> check_missing_orders(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                                          std::optional<double> filled_price = std::nullopt,
                                                          CheckTrigger trigger = CheckTrigger::automatic);

// The near-eviction renewal after a fill on a heavily loaded account (|TNP| at least 2.5 × TB):
// the side to pull closer (BUY when TNP is below −5 after a sell, SELL above 5 after a buy),
// or none. No fill price above 0, no balance above 0 or a lighter load: none.
std::optional<std::string> near_eviction_side(double total_net_position, double total_balance,
                                              std::optional<double> filled_price, std::string_view last_realized_side);
// An open order of that side that is cancelled to be put back nearer: a bot order (no special
// badge) priced above 0 and more than 1.2 % from the fill.
bool is_evicted_order(const records::FuturesOrder& order, std::string_view renew_side, double filled_price);

// One pass of the scan over the tracked symbols.
runtime::Task<void> run_missing_order_scan_pass(std::shared_ptr<TradingEngine> engine);
// The loop: 5 s after the start, then a pass every 30 s (missed passes back to back).
runtime::Task<void> run_missing_order_scan_loop(std::shared_ptr<TradingEngine> engine, std::uint64_t generation);

}  // namespace quorvel::trading_engine
