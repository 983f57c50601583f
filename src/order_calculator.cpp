#include "order_calculator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <system_error>

#include "trade_guard/bounds.hpp"
#include "trade_guard/sides.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::order_calculator {
namespace {

bool is_buy(std::string_view side) { return trade_guard::parse_side(side) == trade_guard::Side::buy; }

// Exposure tier factor X (f at or above 0.5).
double tier_factor(double f) {
  if (f >= 6) return 1.0 / 8;
  if (f >= 5) return 1.0 / 6;
  if (f >= 4) return 1.0 / 5;
  if (f >= 3) return 1.0 / 4;
  if (f >= 2) return 1.0 / 3;
  if (f >= 1) return 1.0 / 2;
  if (f >= 0.5) return 2.0 / 3;
  return 1.0;
}

double market_factor(const OrderPriceParams& p) { return 1 + 0.075 * (std::clamp(p.market_scale, 1.0, 9.0) - 5); }

double pos(double v) { return std::max(0.0, v); }

// The target price Z of the order before the guard and the minimum distance.
double target_price(bool buy, const OrderPriceParams& params, const OrderPriceContext& c) {
  const double g = c.market_price;
  const double s1 = std::clamp(params.s1_hybrid_margin_per_mille, 0.0, 100.0);
  const double s2 = std::clamp(params.s2_all_trades_weight_percent, 0.0, 100.0);
  const double s3 = std::clamp(params.s3_min_profit_rate_per_mille, 0.0, 100.0);
  const double s4 = std::clamp(params.s4_position_weight_scale, 0.0, 10.0);
  const double s5 = std::clamp(params.s5_bull_bear_scale, 0.0, 10.0);
  const double k2 = std::max(0.0, (s2 - 10) / 60);
  const double k5 = std::max(0.0, (s5 - 1) / 5);
  const double change = std::fabs(c.change_percent_24h);
  const double vm = change > 15 ? std::min(0.025, (change - 15) * 0.0015) : 0.0;
  const double f = exposure_ratio(c);
  const OrderKind kind = order_kind(buy, c);
  const double bb = market_factor(params);

  // Anchors: a reducing order takes the other side's values where they exist.
  const std::optional<double>& own_ref = buy ? c.buy_reference : c.sell_reference;
  const std::optional<double>& own_avg = buy ? c.buy_average : c.sell_average;
  const std::optional<double>& other_ref = buy ? c.sell_reference : c.buy_reference;
  const std::optional<double>& other_avg = buy ? c.sell_average : c.buy_average;
  const bool reducing = kind == OrderKind::reducing;
  const std::optional<double> ref = reducing && other_ref ? other_ref : own_ref;
  const std::optional<double> avg = reducing && other_avg ? other_avg : own_avg;
  const double a1 = clamp_price_to_band(ref.has_value(), ref.value_or(0.0), g);
  const double a2 = clamp_price_to_band(avg.has_value(), avg.value_or(0.0), a1);
  const double h = (s1 / 1000) * a1 + (1 - s1 / 1000) * a2;
  const double dev = std::fabs(g - h);
  const double sm = small_order_margin(c);

  switch (kind) {
    case OrderKind::reducing: {
      const double c1 = std::clamp((s1 - 10) / 50, 0.0, 1.0);
      const double c3 = std::clamp((s3 - 10) / 70, 0.0, 1.0);
      const double c4 = std::clamp((s4 - 1) * 0.125, 0.0, 1.0);
      const double a = std::clamp(
          0.15 * c1 + 0.3 * c3 + 0.25 * std::min(1.0, k2) + 0.25 * c4 + 0.05 * std::min(1.0, k5), 0.0, 1.0);
      double damping = 1;
      if (f > 0.5) {
        const double t = std::clamp(5 - 0.45 * (std::clamp(params.reduce_speed_scale, 1.0, 9.0) - 5), 3.2, 6.8);
        damping = std::clamp(1 - (f - 0.5) / (t - 0.5), 0.0, 1.0);
      }
      const double q = a * damping * damping;
      double o = (s2 / 100) * (dev / g) * q;
      if (f >= 1.5) o = std::min(o, 0.034 * q);
      const double margin = std::max(o, 0.034 * q + 0.004);
      return buy ? g * (1 - margin) : g * (1 + margin);
    }
    case OrderKind::neutral: {
      const double base = std::max(g * (0.005 + 0.02 * std::min(1.0, k2)), (s2 / 100) * dev);
      const double extra = s4 * (s3 / 10000) * g;
      return buy ? g - base - extra : g + base + extra;
    }
    case OrderKind::adding: {
      const double inv = c.balance > 0 ? std::min(5.0, std::fabs(c.net_quantity * g) / c.balance) : 0.0;
      const double w = s4 + std::min(4 * inv, 5.0);
      const double anchor_target = buy ? g - (s2 / 100) * dev - (s3 / 10000) * g * w
                                       : g + (s2 / 100) * dev + (s3 / 10000) * g * w;
      const double mg = std::clamp(std::max((std::min(f, 7.0) * 0.01 + 0.008) * bb,
                                            (std::clamp(0.015 * inv, 0.005, 0.055) + 0.01) * bb) +
                                       sm + pos(c.extra_margin) + vm,
                                   0.008, 0.15);
      double z = buy ? std::min(g * (1 - mg), anchor_target) : std::max(g * (1 + mg), anchor_target);
      if (!buy && c.sell_reference && *c.sell_reference < g) {
        const double sr = *c.sell_reference;
        const double cc = std::clamp((g - sr) / sr * 0.5, 0.005, 0.04);
        z = std::max(z, g * (1 + bb * cc + s3 / 10000 + pos(c.extra_margin)));
      }
      if (buy && c.buy_reference && *c.buy_reference > g) {
        const double br = *c.buy_reference;
        const double cc = std::clamp((br - g) / br * 0.5, 0.005, 0.04);
        z = std::min(z, g * (1 - bb * cc - s3 / 10000 - pos(c.extra_margin)));
      }
      return z;
    }
  }
  return g;
}

// Digits after the point of the step's shortest text (0.25: 2, 0.5: 1, 1e-10: 10, 5: 0).
int own_decimals(double step) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, step, std::chars_format::scientific);
  if (ec != std::errc()) return 8;
  const std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = text.find('e');
  const std::size_t point = text.find('.');
  const int fraction = point == std::string_view::npos || point > e ? 0 : static_cast<int>(e - point - 1);
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  return std::max(0, fraction - exponent);
}

// n whole steps, written with the step's own decimals and read back: 3 x 0.1 is 0.3, not
// 0.30000000000000004.
double multiple_of(double n, double step) {
  const double x = n * step;
  const int decimals = own_decimals(step);
  if (decimals == 0 || decimals > 300) return x;
  const std::string text = fmt::format("{:.{}f}", x, decimals);
  double back = x;
  std::from_chars(text.data(), text.data() + text.size(), back);
  return back;
}

// The floating-point noise of a quotient of steps: a few of its last digits.
double noise(double steps) { return std::min(0.5, 1e-12 + std::fabs(steps) * 1e-15); }

// Whole steps in the value, counting a value a hair below a whole step as that step.
double steps_down(double value, double step) {
  const double q = value / step;
  return std::floor(q + noise(q));
}
double steps_up(double value, double step) {
  const double q = value / step;
  return std::ceil(q - noise(q));
}

}  // namespace

int decimal_places(double step) {
  if (!(step > 0) || step >= 1) return 0;
  std::string text = fmt::format("{:.8f}", step);
  while (!text.empty() && text.back() == '0') text.pop_back();
  const auto dot = text.find('.');
  if (dot == std::string::npos) return 0;
  return static_cast<int>(text.size() - dot - 1);
}

double round_down_to_step(double value, double step) {
  if (!(value > 0)) return 0.0;
  if (!(step > 0)) step = 0.001;
  return std::max(multiple_of(steps_down(value, step), step), step);
}

double clamp_price_to_band(bool enabled, double price, double reference) {
  if (enabled && price > 0 && std::isfinite(price)) return std::clamp(price, 0.95 * reference, 1.05 * reference);
  return reference;
}

double exposure_ratio(const OrderPriceContext& c) {
  return c.balance > 0 ? std::fabs(c.net_notional) / c.balance : 0.0;
}

OrderKind order_kind(bool buy, const OrderPriceContext& c) {
  const double nn = c.net_notional;
  const double nq = c.net_quantity;
  const bool short_pos = nn < -5 || (nn <= 5 && nq < 0 && std::fabs(nq) > 0.0001);
  const bool long_pos = !short_pos && (nn > 5 || (nn >= -5 && nq > 0 && std::fabs(nq) > 0.0001));
  if ((buy && short_pos) || (!buy && long_pos)) return OrderKind::reducing;
  if ((buy && long_pos) || (!buy && short_pos)) return OrderKind::adding;
  return OrderKind::neutral;
}

double small_order_margin(const OrderPriceContext& c) {
  const double f = exposure_ratio(c);
  const double w = c.side_volume_limit;
  const double xw = tier_factor(f) * w;
  if (f >= 0.5 && w > 0 && xw < 5.1) return std::min(0.035, std::max(0.0, (5.1 / std::max(xw, 0.5) - 1) * 0.018));
  return 0.0;
}

double combine_order_price(bool buy, const OrderPriceParams& params, const OrderPriceContext& c,
                           const trade_guard::GuardBounds& bounds) {
  const double g = c.market_price;
  const double z = target_price(buy, params, c);
  const trade_guard::InventoryMargins im =
      trade_guard::inventory_margins(c.balance, c.net_notional, params.market_scale, c.extra_margin, small_order_margin(c));
  double d = 0.004;
  if (c.freshness > 0) {
    const double l = std::max(params.min_distance_per_mille / 1000, 0.004);
    d = std::min(l, std::max(0.0001, c.freshness / params.min_distance_per_mille * l));
  }
  if (buy) {
    const double v = bounds.max_buy ? *bounds.max_buy : (1 - im.buy) * g;
    return std::min({v, z, (1 - d) * g});
  }
  const double v = bounds.min_sell ? *bounds.min_sell : (1 + im.sell) * g;
  return std::max({v, z, (1 + d) * g});
}

double round_to_precision(double price, int precision) {
  const double scale = std::pow(10.0, precision);
  return std::round(price * scale) / scale;
}

runtime::Task<std::optional<double>> calculate_order_price(std::string symbol, std::string side,
                                                           OrderPriceParams params, OrderPriceContext context) {
  const double g = context.market_price;
  if (!(g > 0)) co_return std::nullopt;
  const bool buy = is_buy(side);
  const double sm = small_order_margin(context);
  std::optional<std::string> side_word(buy ? "BUY" : "SELL");
  const trade_guard::GuardBounds bounds =
      co_await trade_guard::compute_guard_bounds(true, g, symbol, side_word, context.balance, context.net_notional,
                                                 params.market_scale, context.extra_margin, sm);
  const int precision = decimal_places(context.tick_size > 0 ? context.tick_size : 0.01);
  const double rounded = round_to_precision(combine_order_price(buy, params, context, bounds), precision);
  // The firewall on the bounds read above (clamp_price_to_guard would read the guard again).
  if (trade_guard::trade_guard_key(symbol).empty() || !(rounded > 0)) co_return rounded;
  co_return trade_guard::clamp_to_bounds(bounds, buy, rounded, precision).price;
}

ScaledOrderQty calculate_scaled_order_qty(std::string_view side, double q0, double price,
                                          const OrderPriceParams& params, const OrderPriceContext& c) {
  const bool buy = is_buy(side);
  const double f = exposure_ratio(c);
  ScaledOrderQty out;
  double qty = q0;
  if (order_kind(buy, c) != OrderKind::reducing) {
    out.factor = c.damping_enabled && c.damping > 0 ? std::max(0.4, 1 - 0.6 * c.damping) : 1.0;
    qty = q0 * out.factor;
  } else {
    double e = 1.15;
    if (f < 0.5) e = 0.3 + 0.7 * std::clamp(1 - 2 * f, 0.0, 1.0);
    else if (f < 1) e = 0.3;
    else if (f < 2) e = 0.55;
    else if (f < 3) e = 0.8;
    else if (f < 6) e = 1.0;
    const double top = std::max(e, 1.0);
    const double m = std::clamp((std::clamp(params.s4_position_weight_scale, 1.0, 10.0) - 1) * 0.125, 0.0, 1.0);
    out.factor = std::clamp(e + (top - e) * std::pow(m, 1.4), e, top);
    qty = q0 * out.factor;

    const double held = std::fabs(c.net_quantity);
    const bool closing = (!buy && c.net_quantity > 0.000001) || (buy && c.net_quantity < -0.000001);
    if (f < 1 && closing) qty = std::min(held, std::max(qty, 0.1 * held));
    if (f >= 1) {
      const double l = 1 + 0.1125 * (std::clamp(params.market_scale, 1.0, 9.0) - 5);
      double v = 2.5;
      double w = 0.20;
      if (f < 2) v = 0.4, w = 0.10;
      else if (f < 3) v = 0.8, w = 0.12;
      else if (f < 4) v = 1.2, w = 0.14;
      else if (f < 5) v = 1.6, w = 0.16;
      else if (f < 6) v = 2.0, w = 0.18;
      const double x = tier_factor(f);
      const double n = c.side_volume_limit > 0 ? c.side_volume_limit : q0 * price;
      const double target = price > 0 ? (1 + v * l) * std::max(5.1, n * x) / price : (1 + v * l) * x * q0;
      qty = std::max(qty, target);
      if (closing) qty = std::min(held, std::max(qty, held * std::clamp(l * w, 0.1, 0.35)));
    }
  }

  // Whole multiples of the step: the exchange takes nothing else.
  const double step = c.step_size > 0 ? c.step_size : 0.001;
  if (price > 0 && price * qty < 5.05) {
    if (price * qty >= 4) qty = multiple_of(steps_up(5.1 / price, step), step);
    else qty = multiple_of(steps_down(q0, step), step);
  } else {
    qty = multiple_of(steps_down(qty, step), step);
  }
  out.quantity = std::max(qty, step);
  return out;
}

}  // namespace quorvel::order_calculator
