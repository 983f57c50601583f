/*
 * Turns the last realised fill, the market price and the account's exposure into a highest buy and
 * a lowest sell price, and applies such limits to order prices. The task functions fetch the
 * record through get_realized_trade_price and hand it to plain functions that do the arithmetic
 * and keep no state. Clamping runs through guard_bounds_for and clamp_to_bounds and moves the
 * price; the yes/no check compares with the fill alone and ignores market price and exposure.
 */
#include "trade_guard/bounds.hpp"

#include <algorithm>
#include <cmath>

namespace quorvel::trade_guard {
namespace {

// Both the floor of a margin and the part taken off the exposure curve before scaling, so the
// bull/bear scale acts on the excess alone.
constexpr double kBaseMargin = 0.004;
// A reference this far (relative) from the market price is ignored by the live limits.
constexpr double kStaleReference = 0.3;

// Exact comparison, without the trimming and upper-casing of parse_side; record_realized_trade
// stores sides already in that form.
bool is_buy_word(const std::optional<std::string>& side) { return side && (*side == "BUY" || *side == "ALIŞ"); }
bool is_sell_word(const std::optional<std::string>& side) { return side && (*side == "SELL" || *side == "SATIŞ"); }

}  // namespace

InventoryMargins inventory_margins(double balance, double position, double bull_bear_scale, double extra_a,
                                   double extra_b) {
  InventoryMargins m;
  // Written as a negation so that a NaN balance also ends here with the default margins.
  if (!(balance > 0)) return m;
  const double r = std::fabs(position) / balance;
  if (!(r > 0.1)) return m;
  // The two pieces meet at r = 0.5, where both give 0.013, so the margin does not jump there. From
  // r = 7 on the curve stays at 0.078.
  double base = r < 0.5 ? (r - 0.1) * 0.0225 + 0.004 : std::min(r, 7.0) * 0.01 + 0.008;
  base = std::max(0.0, base - kBaseMargin);
  // Scale 1 gives 0.7, 5 gives 1 and 9 gives 1.3.
  const double k = 1 + 0.075 * (std::clamp(bull_bear_scale, 1.0, 9.0) - 5);
  // Negative extras count as 0. With r = 1, scale 9 and no extras, (0.018 - 0.004) * 1.3 + 0.004 =
  // 0.0222.
  const double margin =
      std::clamp(kBaseMargin + k * base + std::max(0.0, extra_a) + std::max(0.0, extra_b), kBaseMargin, 0.14);
  if (position > 0) m.buy = margin;
  if (position < 0) m.sell = margin;
  return m;
}

InventoryMargins compute_inventory_margins(double balance, double position) {
  return inventory_margins(balance, position, 5.0, 0.0, 0.0);
}

GuardBounds guard_bounds_for(const RealizedReference& realized, bool use_market, double m,
                             const std::optional<std::string>& side, double balance, double position,
                             double bull_bear_scale, double extra_a, double extra_b) {
  // Requiring m > 0 also keeps the division by m below away from zero.
  const bool live = m > 0 && use_market;
  std::optional<double> p = realized.price;
  // Against a market price of 100, a reference of 140 is off by 0.4 and dropped. Without a live
  // price the reference stays, as there is nothing to measure it against.
  if (live && p && std::fabs(*p - m) / m >= kStaleReference) p.reset();

  std::optional<double> ref_max_buy;
  std::optional<double> ref_min_sell;
  if (p) {
    ref_min_sell = 1.008 * *p;
    ref_max_buy = 0.992 * *p;
    // After a buy fill at 100 a sell may start at 100.4 instead of 100.8, while the buy limit
    // stays at 99.2.
    if (is_buy_word(realized.side)) ref_min_sell = 1.004 * *p;
    if (is_sell_word(realized.side)) ref_max_buy = 0.996 * *p;
  }

  GuardBounds out;
  if (live) {
    const InventoryMargins im = inventory_margins(balance, position, bull_bear_scale, extra_a, extra_b);
    const double inv_min_sell = (1 + im.sell) * m;
    const double inv_max_buy = (1 - im.buy) * m;
    // The stricter limit wins on each side. With m = 100, a buy fill at 101 and both margins
    // 0.004, the buy limit is min(99.6, 100.192) = 99.6 and the sell limit max(100.4, 101.404) =
    // 101.404.
    out.max_buy = ref_max_buy ? std::min(inv_max_buy, *ref_max_buy) : inv_max_buy;
    out.min_sell = ref_min_sell ? std::max(inv_min_sell, *ref_min_sell) : inv_min_sell;
    out.reference = m;
    if (p && side) {
      const std::optional<Side> s = parse_side(*side);
      if (s == Side::buy) out.reference = std::min(*p, m);
      if (s == Side::sell) out.reference = std::max(*p, m);
    }
    return out;
  }
  if (p) {
    out.max_buy = ref_max_buy;
    out.min_sell = ref_min_sell;
    out.reference = p;
  }
  return out;
}

runtime::Task<GuardBounds> compute_guard_bounds(bool use_market, double market_price, std::string symbol,
                                                std::optional<std::string> side, double balance, double position,
                                                double bull_bear_scale, double extra_a, double extra_b) {
  // Tested before symbol is moved away. Bounds with nothing set make clamp_to_bounds return the
  // price unchanged.
  if (trade_guard_key(symbol).empty()) co_return GuardBounds();
  const RealizedReference realized = co_await get_realized_trade_price(std::move(symbol));
  co_return guard_bounds_for(realized, use_market, market_price, side, balance, position, bull_bear_scale, extra_a,
                             extra_b);
}

FirewallResult clamp_to_bounds(const GuardBounds& bounds, bool buy, double price, int precision) {
  FirewallResult out;
  out.price = price;
  out.reference = bounds.reference;
  const double scale = std::pow(10.0, precision);
  if (buy && bounds.max_buy) {
    // Rounds down so that rounding does not raise the limit: 99.237 at 2 decimals becomes 99.23.
    // The 1e-12, in scaled units, keeps a product just under a whole number from losing a full
    // step.
    const double bound = std::floor(*bounds.max_buy * scale + 1e-12) / scale;
    out.bound = bound;
    // The bound is reported even when the price already respects it; a price above it by no more
    // than the tolerance passes as it is.
    if (price > bound + 0.000001) {
      out.price = bound;
      out.clamped = true;
    }
  }
  if (!buy && bounds.min_sell) {
    // The mirror of the buy case, rounding up: 100.804 at 2 decimals becomes 100.81.
    const double bound = std::ceil(*bounds.min_sell * scale - 1e-12) / scale;
    out.bound = bound;
    if (bound - 0.000001 > price) {
      out.price = bound;
      out.clamped = true;
    }
  }
  return out;
}

runtime::Task<FirewallResult> clamp_price_to_guard(std::optional<double> current_price, std::string symbol,
                                                   std::string side, double price, double balance, double position,
                                                   double bull_bear_scale, double extra_a, double extra_b,
                                                   int precision) {
  const bool buy = parse_side(side) == Side::buy;
  if (trade_guard_key(symbol).empty() || !(price > 0)) {
    FirewallResult unchanged;
    unchanged.price = price;
    co_return unchanged;
  }
  std::optional<std::string> side_word_text(buy ? "BUY" : "SELL");
  // A missing current price turns the live limits off, so the last fill alone sets the bounds.
  const GuardBounds bounds =
      co_await compute_guard_bounds(current_price.has_value(), current_price.value_or(0.0), std::move(symbol),
                                    std::move(side_word_text), balance, position, bull_bear_scale, extra_a, extra_b);
  co_return clamp_to_bounds(bounds, buy, price, precision);
}

runtime::Task<FirewallResult> clamp_price_to_guard_default(std::optional<double> current_price, std::string symbol,
                                                           std::string side, double price, double balance,
                                                           double position, int precision) {
  co_return co_await clamp_price_to_guard(current_price, std::move(symbol), std::move(side), price, balance, position,
                                          5.0, 0.0, 0.0, precision);
}

bool check_price_against_reference(std::string_view side, double price, std::optional<double> reference,
                                   const std::optional<std::string>& last_side) {
  if (!(price > 0) || !std::isfinite(price)) return false;
  if (!reference || !(*reference > 0) || !std::isfinite(*reference)) return true;
  // The distance is relative to the order price here, not to the market price as in
  // guard_bounds_for.
  if (std::fabs(*reference - price) / price >= kStaleReference) return true;
  const std::optional<Side> s = parse_side(side);
  if (s == Side::sell) {
    // After a buy fill at 100 a sell needs 100.4, otherwise 100.8. The 1e-9 lets a price exactly
    // on the limit pass despite floating-point rounding.
    const double factor = is_buy_word(last_side) ? 1.004 : 1.008;
    return price >= *reference * factor - 1e-9;
  }
  if (s == Side::buy) {
    const double factor = is_sell_word(last_side) ? 0.996 : 0.992;
    return price <= *reference * factor + 1e-9;
  }
  return false;
}

runtime::Task<bool> is_price_allowed_by_guard(std::string symbol, std::string side, double price) {
  if (trade_guard_key(symbol).empty()) co_return false;
  const RealizedReference realized = co_await get_realized_trade_price(std::move(symbol));
  co_return check_price_against_reference(side, price, realized.price, realized.side);
}

}  // namespace quorvel::trade_guard
