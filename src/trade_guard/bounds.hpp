#pragma once
// The trade guard's price limits. An automatic BUY stays at least 0.8 % below the reference
// price (the last fill) and a SELL at least 0.8 % above it; a SELL after a buy fill and a BUY
// after a sell fill need only 0.4 %. An inventory margin widens the limits when the account
// already leans to one side. The firewall clamps an order's price onto its side's limit.
//
// Balance and position are in USDT; the position is the signed net notional (positive long).

#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::trade_guard {

struct InventoryMargins {
  double buy = 0.004;
  double sell = 0.004;
};

// The margins of an exposure r = |position| / balance: 0.004 each up to r = 0.1; above it
// the side that would grow the position gets a wider one, scaled by the bull/bear scale (1..9,
// 5 neutral) plus the two extra margins, held within 0.004 and 0.14.
InventoryMargins inventory_margins(double balance, double position, double bull_bear_scale, double extra_a,
                                   double extra_b);
// The same with the neutral scale and no extra margins.
InventoryMargins compute_inventory_margins(double balance, double position);

struct GuardBounds {
  std::optional<double> max_buy;
  std::optional<double> min_sell;
  std::optional<double> reference;
};

struct FirewallResult {
  std::optional<double> bound;      // the side's limit at the price precision
  std::optional<double> reference;
  double price = 0;                 // the price to use
  bool clamped = false;
};

// compute_guard_bounds on a known reference (pure). `side` is a side text or none.
GuardBounds guard_bounds_for(const RealizedReference& realized, bool use_market, double market_price,
                             const std::optional<std::string>& side, double balance, double position,
                             double bull_bear_scale, double extra_a, double extra_b);

runtime::Task<GuardBounds> compute_guard_bounds(bool use_market, double market_price, std::string symbol,
                                                std::optional<std::string> side, double balance, double position,
                                                double bull_bear_scale, double extra_a, double extra_b);

// Clamps a price onto its side's bound at `precision` decimals (pure). `buy` picks the side.
FirewallResult clamp_to_bounds(const GuardBounds& bounds, bool buy, double price, int precision);

// The firewall. The side is "BUY" for a buy word ("buy" in any letter case, "ALIŞ"), else
// "SELL". An empty key or a price of 0 or below comes back unchanged.
runtime::Task<FirewallResult> clamp_price_to_guard(std::optional<double> current_price, std::string symbol,
                                                   std::string side, double price, double balance, double position,
                                                   double bull_bear_scale, double extra_a, double extra_b,
                                                   int precision);
// With bull/bear scale 5 and no extra margins.
runtime::Task<FirewallResult> clamp_price_to_guard_default(std::optional<double> current_price, std::string symbol,
                                                           std::string side, double price, double balance,
                                                           double position, int precision);

// Whether a price keeps the distance to the symbol's last fill. An empty key is refused; no
// record allows any positive price.
runtime::Task<bool> is_price_allowed_by_guard(std::string symbol, std::string side, double price);
bool check_price_against_reference(std::string_view side, double price, std::optional<double> reference,
                                   const std::optional<std::string>& last_side);

}  // namespace quorvel::trade_guard
