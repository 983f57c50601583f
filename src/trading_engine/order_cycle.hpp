#pragma once
// The order update cycle: one snapshot of the account (open orders, positions, balance,
// prices), a balance history point, and the per-symbol sweep of every tracked symbol. The
// order update loop (Timer 2) runs it on the configured interval; reconciliation and the
// command jobs run it on demand. Only one cycle runs at a time: a caller arriving while one
// runs gets zero counts at once; a cycle flagged for 20 s or more is taken over by the next.
// In live mode the snapshot's open orders, positions and balance are the core's, as its
// account stream keeps them, whenever the core offers them (TradingEngine::kept_account);
// otherwise they are read from the exchange.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

struct OrderCycleStats {
  std::uint64_t inspected = 0;
  std::uint64_t updated = 0;
  std::uint64_t missing = 0;
  std::uint64_t dups_purged = 0;
  std::uint64_t sanitized = 0;

  bool operator==(const OrderCycleStats&) const = default;
};

inline constexpr std::int64_t kCycleWatchdogMs = 20'001;
inline constexpr std::uint64_t kMinOrderUpdateIntervalSecs = 1;

using PositionsBySymbol = std::map<std::string, records::FuturesSymbolPosition>;
using OrdersBySymbol = std::map<std::string, std::vector<records::FuturesOrder>>;

// Positions keyed by their upper-cased symbol (a later one replaces an earlier one).
PositionsBySymbol positions_by_symbol(const std::vector<records::FuturesSymbolPosition>& positions);
// Open orders (status NEW or PARTIALLY_FILLED in any letter case) keyed by their upper-cased,
// trimmed symbol, in their order.
OrdersBySymbol open_orders_by_symbol(const std::vector<records::FuturesOrder>& orders);

// One cycle; zero counts when another cycle runs, hydration is unfinished, the engine is not
// running, automatic orders and the algorithm are both off, or the account cannot be sized
// (no balance, no paper account); an error when the weight gate refuses or a symbol's aging
// fails.
runtime::Task<Result<OrderCycleStats>> run_order_update_cycle(std::shared_ptr<TradingEngine> engine);

// The order update loop: 10 s after the start, then a cycle every interval (at least 1 s)
// while the engine runs, printing each cycle's counts or error.
runtime::Task<void> run_order_update_loop(std::shared_ptr<TradingEngine> engine, std::uint64_t generation);

// "📊 [Timer 2 Cycle Complete] Inspected: {}, Updated: {}, Missing: {}, Dups purged: {}, Sanitized: {}"
std::string cycle_complete_line(const OrderCycleStats& stats);

}  // namespace quorvel::trading_engine
