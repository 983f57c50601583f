#pragma once
// Order arithmetic: the limit price and the quantity of an automatic bot order from the
// engine's strategy values and the symbol's market and position state, and the rounding the
// order gate uses. The price consults the trade guard twice: its bounds before rounding and
// its firewall after. Sides: "BUY" and "ALIŞ" (any letter case) mean buy, anything else sell.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/task.hpp"
#include "trade_guard/bounds.hpp"

namespace quorvel::order_calculator {

struct OrderPriceParams {
  double s1_hybrid_margin_per_mille = 0;
  double s2_all_trades_weight_percent = 0;
  double s3_min_profit_rate_per_mille = 0;
  double s4_position_weight_scale = 0;
  double s5_bull_bear_scale = 0;
  double min_distance_per_mille = 0;
  double reduce_speed_scale = 5;
  double market_scale = 5;
};

struct OrderPriceContext {
  std::optional<double> buy_reference;
  std::optional<double> sell_reference;
  std::optional<double> buy_average;
  std::optional<double> sell_average;
  double market_price = 0;
  double change_percent_24h = 0;
  double net_quantity = 0;
  double net_notional = 0;
  double balance = 0;
  double freshness = 1.0;
  double damping = 0;
  bool damping_enabled = false;
  double tick_size = 0;
  double step_size = 0;
  double extra_margin = 0;
  double side_volume_limit = 0;
};

struct ScaledOrderQty {
  double quantity = 0;
  double multiplier = 1.0;
  double factor = 1.0;
};

// The largest whole multiple of the step not above the value (1.37 on 0.25 is 1.25), never
// below one step; 0 for a value of 0 or below; a step not above 0 counts as 0.001.
double round_down_to_step(double value, double step);

// Decimals of a step below 1 (written with 8 decimals, trailing zeros removed); 0 for a step
// of 1 or more or not above 0.
int decimal_places(double step);

// The price held within 5 % of the reference when enabled and the price is positive and
// finite; otherwise the reference itself.
double clamp_price_to_band(bool enabled, double price, double reference);

// The limit price of a bot order; none when the market price is not above 0.
runtime::Task<std::optional<double>> calculate_order_price(std::string symbol, std::string side,
                                                           OrderPriceParams params, OrderPriceContext context);

ScaledOrderQty calculate_scaled_order_qty(std::string_view side, double base_quantity, double price,
                                          const OrderPriceParams& params, const OrderPriceContext& context);

// ---- Pieces of the price calculation (pure), for it and its tests ------------------------

enum class OrderKind { reducing, neutral, adding };
OrderKind order_kind(bool buy, const OrderPriceContext& context);
// |net_notional| / balance, 0 without a positive balance.
double exposure_ratio(const OrderPriceContext& context);
// The small-order margin of an exposed account whose side limit buys little.
double small_order_margin(const OrderPriceContext& context);

// Everything before rounding: target, guard bounds (given) and the minimum distance combined.
double combine_order_price(bool buy, const OrderPriceParams& params, const OrderPriceContext& context,
                           const trade_guard::GuardBounds& bounds);

// round(price * 10^p) / 10^p, halves away from zero.
double round_to_precision(double price, int precision);

}  // namespace quorvel::order_calculator
