#pragma once
// The aging order updater. Every cycle the sweep hands it the leading bot order of each side;
// it works out where that order would be placed now, with the strategy values relaxed for the
// time the symbol has waited for a fill (strategy_decay.hpp), and renews the order (cancel and
// repost, aging_repost.hpp) when the new place is worth it:
//
//   - a freshly filled symbol is left alone while its freshness is above 1.0, unless the order
//     reduces an exposure of at least twice the balance;
//   - orders with a special badge (manual, close, autonomous) are never touched;
//   - the new price never crosses the last realized trade's limit (P_last), the trade guard's
//     bounds, or the 1 % distance from the user's manual orders;
//   - a bot order only moves towards the market, never away from it;
//   - a move below 0.4 % renews nothing unless the quantity must shrink (volume limit,
//     damping of a closing order) or the position side must change;
//   - the portfolio risk guard has the last word.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"
#include "trading_engine/missing_order.hpp"
#include "trading_engine/order_cycle.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

inline constexpr std::string_view kCalculateNewPriceFailed = "Failed to calculate new order price";

struct AgingRequest : SideRequest {
  records::FuturesOrder leader;
};

// True when the leader was replaced; false when it was kept or its renewal failed; an error
// ("Failed to calculate new order price") ends the sweep.
runtime::Task<Result<bool>> update_aging_order(std::shared_ptr<TradingEngine> engine, AgingRequest request,
                                               const PositionsBySymbol& positions_by_symbol);

// ---- The rules, pure, for the updater and its tests -------------------------------------

// The freshness shield (Timer 1): freshness above 1.000001 freezes the order, unless it
// reduces an exposure of at least 2 × the balance.
bool aging_shield_holds(double freshness, bool is_reducing, double exposure_ratio);

// The P_last dominance rule: a BUY stays at or below P_last × 0.996 after a sell (× 0.992
// otherwise), a SELL at or above P_last × 1.004 after a buy (× 1.008 otherwise), floored or
// ceiled to the tick's decimals. The limit and the price to take, or none when the target
// keeps the limit (or there is no P_last above 0). The last side is compared trimmed and
// upper-cased; "ALIŞ" and "SATIŞ" count as buy and sell.
struct PLastDominance {
  double limit = 0;
  double price = 0;
};
std::optional<PLastDominance> p_last_dominance(std::string_view side, double target, std::optional<double> p_last,
                                               const std::optional<std::string>& last_side, int decimals);

// A bot order never moves away from the market: a BUY never lower, a SELL never higher.
bool retreats_from_market(std::string_view side, double order_price, double target_price);

// The order closes a position: in hedge mode a BUY of the SHORT side or a SELL of the LONG
// side; in one-way mode against the symbol's own position, or without one against the
// account's net position beyond ±5 USDT.
bool is_closing_order(std::string_view side, bool hedge_mode, const std::optional<std::string>& position_side,
                      double symbol_net_qty, double total_net_position);

enum class AgingOutcome {
  identical,   // within one tick, quantity and position side unchanged
  small_move,  // below 0.4 % and nothing else must change
  no_quantity, // the final quantity is not above 0
  renew,
};

struct AgingDecisionInputs {
  std::string side;
  double order_price = 0;
  double order_qty = 0;
  double target_price = 0;
  double new_qty = 0;
  double dynamic_volume_limit = 0;
  double tick_size = 0;
  double step_size = 0;
  double total_net_position = 0;
  bool is_reducing = false;
  bool is_closing = false;
  bool hedge_mode = false;
  std::optional<std::string> order_position_side;
  std::optional<std::string> new_position_side;
};

struct AgingDecision {
  AgingOutcome outcome = AgingOutcome::identical;
  // The order is above the side's volume limit (by notional, or by 5 % of its quantity) where
  // it adds to the exposure, and the limit's quantity at the new price is smaller than the
  // order's (an order of one step above the limit cannot be cut).
  bool volume_trigger = false;
  // A closing order whose quantity must shrink by 15 % or more.
  bool damping_trigger = false;
  // Hedge mode: the order's position side is not the one it should have.
  bool side_transition = false;
  double move = 0;      // |target − order price| / order price
  double price = 0;     // the renewal's price
  double quantity = 0;  // the renewal's quantity
};

// Whether the re-priced order is renewed, and with what. Strict rule 4 (retreats_from_market)
// is checked before this.
AgingDecision decide_aging_renewal(const AgingDecisionInputs& in);

}  // namespace quorvel::trading_engine
