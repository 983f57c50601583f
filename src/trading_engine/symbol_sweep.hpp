#pragma once
// The per-symbol step of the order update cycle: market price and steps, the purges, the
// symbol's last realized trade price (seeded from the latest trade when the trade guard has
// none), a bot order for a side with no order at all, and the leading bot order of each side
// handed to the aging updater.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"
#include "trading_engine/order_cycle.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

// The guard's bounds around P_last: max_buy = min((1 − buy margin) P, f_buy P), min_sell =
// max((1 + sell margin) P, f_sell P); f_buy 0.996 after a sell (else 0.992), f_sell 1.004
// after a buy (else 1.008). Both none without a P above 0.
struct SweepBounds {
  std::optional<double> max_buy;
  std::optional<double> min_sell;
};
SweepBounds sweep_guard_bounds(std::optional<double> p_last, const std::optional<std::string>& last_side,
                               double total_balance, double total_net_position);

// `paper`: the mode the cycle read the account in (orders, positions, balance). Once the
// engine's mode is another the sweep sends nothing more to either account and fails with
// kCycleModeChanged.
runtime::Task<Result<OrderCycleStats>> update_symbol_orders(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                                            std::vector<records::FuturesOrder> open_orders,
                                                            std::optional<records::FuturesSymbolPosition> position,
                                                            const PositionsBySymbol& positions_by_symbol,
                                                            double total_balance, double total_net_position,
                                                            bool paper);

}  // namespace quorvel::trading_engine
