#pragma once
// The purge rules of the per-symbol sweep:
//   drift purge      a bot order 30 % or more away from the market is cancelled and the
//                    symbol's trade guard is reset to the market price;
//   TTL purge        the bot's own 'C' orders are cancelled after 3 h;
//   manual limit     bot orders closer than 1 % to the user's own manual order of the side
//                    are cancelled; beside it the never-retreat rule leaves a bot order beyond
//                    the trade guard's bound where it is;
//   duplicate purge  every bot order after the first of a side sharing its position side.
//
// An order leaves the sweep's lists only when its cancel was confirmed (the exchange answered
// CANCELED, or the paper account cancelled it); an order whose cancel failed stays counted,
// so the sweep never posts a second order beside it. A user's manual order is never purged,
// however old or far from the market.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/futures_order.hpp"
#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

inline constexpr double kDriftPurgeDistance = 0.3 - 1e-9;

struct PurgeResult {
  std::vector<records::FuturesOrder> kept;
  std::uint64_t count = 0;  // cancels confirmed
  // The engine's mode was no longer `paper` at a cancel: nothing more was cancelled, and the
  // orders not yet looked at are kept as they were.
  bool mode_changed = false;
};

inline constexpr std::string_view kCycleModeChanged = "Trading mode changed during the order cycle";

// Whether the engine's mode is another than `paper` (the mode the cycle read its account in);
// when it is, the cycle's abort line is logged.
runtime::Task<bool> cycle_mode_changed(std::shared_ptr<TradingEngine> engine, bool paper);

// Cancels one order (paper account or exchange); true when the cancel was confirmed. The
// purges ask cycle_mode_changed right before each cancel and stop at a change.
runtime::Task<bool> cancel_swept_order(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                       std::uint64_t order_id, bool paper);

// `paper`: the mode the cycle read the orders in.
runtime::Task<PurgeResult> purge_stale_orders(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                              std::vector<records::FuturesOrder> orders, double current_price,
                                              std::uint64_t now_ms, bool paper);
// `side` "BUY" or "SELL"; `bound` max_buy for BUY, min_sell for SELL.
runtime::Task<PurgeResult> sweep_manual_limit(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                              std::string side, std::vector<records::FuturesOrder> orders,
                                              std::optional<double> bound, bool paper);
runtime::Task<PurgeResult> purge_duplicate_orders(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                                  std::string side, std::vector<records::FuturesOrder> orders,
                                                  bool paper);

}  // namespace quorvel::trading_engine
