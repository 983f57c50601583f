/*
 * Measures the account's signed exposure, shrinks an order's notional as that exposure grows, and
 * decides which hedge leg an order belongs to. The exposure from calculate_total_net_position is
 * meant to be fed to the scaling functions, which turn its ratio to the balance into a tier and
 * the tier into a factor. resolve_position_side works later, on the quantity derived from that
 * limit. Nothing is kept between calls; the funding rate is read anew each time
 * scale_order_notional runs.
 */
#include "trading_engine/position_sizing.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/log.hpp"
#include "order_calculator.hpp"
#include "symbol_utils.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/market_barometer.hpp"

namespace quorvel::trading_engine {

// Example: long 2, short 0.5 and a ticker price of 100 add +150 to the sum. Shorts count negative,
// so opposite positions in different symbols offset each other.
double calculate_total_net_position(const std::vector<records::FuturesSymbolPosition>& positions,
                                    const TickerMap& tickers) {
  double sum = 0;
  for (const auto& p : positions) {
    const std::string key = symbol_utils::normalize_symbol(p.symbol);
    const double net = p.long_qty - p.short_qty;
    double price = 0;
    const auto ticker = tickers.find(key);
    if (ticker != tickers.end() && ticker->second.price > 0) {
      price = ticker->second.price;
    } else if (net > 0 && p.long_entry_price > 0) {
      price = p.long_entry_price;
    } else if (net < 0 && p.short_entry_price > 0) {
      price = p.short_entry_price;
    } else if (p.long_entry_price > 0) {
      price = p.long_entry_price;
    } else {
      // Last resort when neither a ticker nor a long entry price is usable. The minimum of 1 keeps
      // an unpriced position from vanishing: a net of 3 then counts as 3 USDT.
      price = std::max(p.short_entry_price, 1.0);
    }
    sum += net * price;
  }
  return sum;
}

// A boundary belongs to the higher tier, so exactly 2 is tier 3. NaN fails every comparison and
// lands in the most cautious tier.
int notional_tier(double ratio) {
  if (ratio < 0.5) return 0;
  if (ratio < 1) return 1;
  if (ratio < 2) return 2;
  if (ratio < 3) return 3;
  if (ratio < 4) return 4;
  if (ratio < 5) return 5;
  if (ratio < 6) return 6;
  return 7;  // 6 or more, or not a number
}

double notional_tier_factor(int tier) {
  static constexpr std::array<double, 8> kFactors{1.0, 2.0 / 3, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 5, 1.0 / 6, 1.0 / 8};
  return kFactors[static_cast<std::size_t>(std::clamp(tier, 0, 7))];
}

// Example: a notional of 100, a balance of 1000 and a TNP of 2500 give ratio 2.5, tier 3 and 33.3,
// rounded to 35. With a funding rate of 0.0001 the tier becomes 4 and the limit 25.
ScaledNotional scale_order_notional_at(double notional, double total_balance, double total_net_position,
                                       bool is_reducing, double funding_rate) {
  if (is_reducing) return {notional, 1.0};
  if (!(notional > 0)) return {0.0, 1.0};
  if (!(total_balance > 0)) return {notional, 1.0};
  const double ratio = std::fabs(total_net_position) / total_balance;
  int tier = std::isnan(ratio) ? 7 : notional_tier(ratio);
  // Tier 0 is not raised by funding: a small exposure keeps its full notional.
  if (tier >= 1) {
    const bool leans = (total_net_position > 5.0 && funding_rate >= 0.0001) ||
                       (total_net_position < -5.0 && funding_rate <= -0.0001);
    if (leans) tier = std::min(tier, 6) + 1;
  }
  const double factor = notional_tier_factor(tier);
  const double result = notional * factor;
  if (result >= 15.0) return {std::max(std::round(result / 5.0) * 5.0, 15.0), factor};
  // A small result is lifted to at least 5.1 if the notional was 5.05 or more: 20 at factor 1/8 is
  // 2.5 and becomes 5.1. The factor returned is still the tier's, not the ratio of the two
  // amounts.
  if (notional >= 5.05) return {std::max(std::round(result * 10.0) / 10.0, 5.1), factor};
  return {result, factor};
}

ScaledNotional scale_order_notional(double notional, double total_balance, double total_net_position,
                                    bool is_reducing) {
  return scale_order_notional_at(notional, total_balance, total_net_position, is_reducing, average_funding_rate());
}

ResolvedSide resolve_position_side(std::string_view symbol, std::string_view side, double target,
                                   double step_size, const std::optional<records::FuturesSymbolPosition>& position,
                                   bool hedge_mode) {
  if (!hedge_mode) return {target, std::nullopt};
  const bool buy = side == "BUY";
  const double opp = position ? (buy ? std::fabs(position->short_qty) : std::fabs(position->long_qty)) : 0.0;
  const std::string closing = buy ? "SHORT" : "LONG";
  const std::string opening = buy ? "LONG" : "SHORT";
  if (target <= opp && opp > 0) {
    log::info(kLogTarget,
              "🎯 [PositionSide Resolver] {} {} target_qty={:.4f} <= opp_pos_qty={:.4f}. Posting CLOSE ({}) order.",
              symbol, side, target, opp, closing);
    return {target, closing};
  }
  if (target > 0 && opp > 0) {
    const double excess = (target - opp) / target;
    // The first test measures the excess against the target, the second against the leg. With a
    // leg of 9 and a target of 10 the excess is exactly 10 %, so the order closes 9, although 10
    // is above 1.1 × 9.
    if (excess <= 0.100001 || target <= 1.1 * opp + 0.000001) {
      const double s = step_size > 0 ? step_size : 0.001;
      const double scale = std::pow(10.0, order_calculator::decimal_places(s));
      const double q = std::floor(opp * scale + 1e-12) / scale;
      // Rounding the leg down can leave 0, so one step is the minimum: a leg of 0.0095 with step
      // 0.01 gives 0.01.
      const double qty = s > q ? s : q;
      log::info(kLogTarget,
                "🎯 [PositionSide Resolver] {} {} target_qty={:.4f} exceeds opp_pos_qty={:.4f} by {:.2f}% (<= 10%). "
                "Clamping qty to {:.4f} and posting CLOSE ({}) order.",
                symbol, side, target, opp, excess * 100, qty, closing);
      return {qty, closing};
    }
    log::info(kLogTarget,
              "🎯 [PositionSide Resolver] {} {} target_qty={:.4f} exceeds opp_pos_qty={:.4f} by {:.2f}% (> 10%). "
              "Posting undivided OPEN ({}) order.",
              symbol, side, target, opp, excess * 100, opening);
    return {target, opening};
  }
  log::info(kLogTarget, "🎯 [PositionSide Resolver] {} {} opp_pos_qty=0. Posting OPEN ({}) order with qty={:.4f}.",
            symbol, side, opening, target);
  return {target, opening};
}

}  // namespace quorvel::trading_engine
