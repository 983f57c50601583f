// Order arithmetic: rounding helpers, the bot order price under the trade guard, and the
// scaled quantity.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "order_calculator.hpp"
#include "runtime/runtime.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::order_calculator {
namespace {

TEST(OrderRounding, DecimalPlaces) {
  struct Case {
    double step;
    int places;
  } cases[] = {{0.001, 3}, {0.01, 2}, {0.1, 1}, {0.5, 1}, {1, 0}, {10, 0}, {0.00000001, 8},
               {1e-9, 0},  {0, 0},    {-0.01, 0}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(decimal_places(c.step), c.places) << c.step;
}

TEST(OrderRounding, RoundDownToStep) {
  struct Case {
    double value, step, out;
  } cases[] = {
      {0.12345, 0.001, 0.123}, {0.0004, 0.001, 0.001},  // never below one step
      {-1, 0.01, 0},           {0, 0.01, 0},
      // Down to a whole multiple of the step, not to the step's decimals.
      {1.27, 0.5, 1.0},        {1.37, 0.25, 1.25},      {1.25, 0.25, 1.25},      {1.49, 0.25, 1.25},
      {7.4, 2.5, 5},           {0.000000037, 0.000000025, 0.000000025},
      {0.29, 0.01, 0.29},      // 0.29 / 0.01 is 28.999999999999996
      {0.1 + 0.2, 0.1, 0.3},   {0.7, 0.1, 0.7},
      {0.1, 0.01, 0.1},        {0.1, 0.1, 0.1},         {0.1, 1e-8, 0.1},
      {1e-8, 0.01, 0.01},      {1e-8, 0.1, 0.1},        {1e-8, 1e-8, 1e-8},
      {123456.789, 0.01, 123456.78}, {123456.789, 0.1, 123456.7}, {123456.789, 1e-8, 123456.789},
      {0.5, 0, 0.5},           // a step not above 0 counts as 0.001
      {std::numeric_limits<double>::quiet_NaN(), 0.01, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_down_to_step(c.value, c.step), c.out) << c.value << " / " << c.step;
  // Exactly the multiple, without floating-point noise.
  EXPECT_EQ(round_down_to_step(0.1 + 0.2, 0.1), 0.3);
  EXPECT_EQ(round_down_to_step(1.37, 0.25), 1.25);
}

TEST(OrderRounding, PricePrecisionRoundsHalfAwayFromZero) {
  struct Case {
    double price;
    int precision;
    double out;
  } cases[] = {{0.1, 2, 0.1}, {123456.789, 2, 123456.79}, {123456.789, 1, 123456.8}, {123456.789, 8, 123456.789},
               {1e-8, 2, 0},  {0.125, 2, 0.13},           {2.5, 0, 3}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_to_precision(c.price, c.precision), c.out) << c.price;
}

TEST(OrderRounding, BandAroundTheReference) {
  EXPECT_EQ(clamp_price_to_band(true, 120, 100), 105);
  EXPECT_EQ(clamp_price_to_band(true, 90, 100), 95);
  EXPECT_EQ(clamp_price_to_band(true, 101, 100), 101);
  EXPECT_EQ(clamp_price_to_band(false, 120, 100), 100);
  EXPECT_EQ(clamp_price_to_band(true, 0, 100), 100);
  EXPECT_EQ(clamp_price_to_band(true, std::numeric_limits<double>::infinity(), 100), 100);
}

OrderPriceParams params() {
  OrderPriceParams p;
  p.s1_hybrid_margin_per_mille = 40;
  p.s2_all_trades_weight_percent = 50;
  p.s3_min_profit_rate_per_mille = 30;
  p.s4_position_weight_scale = 4;
  p.s5_bull_bear_scale = 5;
  p.min_distance_per_mille = 5;
  p.reduce_speed_scale = 5;
  p.market_scale = 5;
  return p;
}

OrderPriceContext context(double net_quantity, double net_notional) {
  OrderPriceContext c;
  c.market_price = 100;
  c.balance = 1000;
  c.net_quantity = net_quantity;
  c.net_notional = net_notional;
  c.tick_size = 0.01;
  c.step_size = 0.001;
  c.side_volume_limit = 50;
  return c;
}

TEST(OrderPrice, KindsAndSmallOrderMargin) {
  EXPECT_EQ(order_kind(true, context(-1, -100)), OrderKind::reducing);
  EXPECT_EQ(order_kind(false, context(1, 100)), OrderKind::reducing);
  EXPECT_EQ(order_kind(true, context(1, 100)), OrderKind::adding);
  EXPECT_EQ(order_kind(true, context(0, 0)), OrderKind::neutral);
  EXPECT_EQ(order_kind(true, context(-0.5, -3)), OrderKind::reducing);  // small notional, short quantity
  EXPECT_EQ(order_kind(true, context(-0.00005, -3)), OrderKind::neutral);

  OrderPriceContext low = context(1, 400);  // f = 0.4
  low.side_volume_limit = 1;
  EXPECT_EQ(small_order_margin(low), 0.0);
  OrderPriceContext exposed = context(1, 600);  // f = 0.6, X = 2/3
  exposed.side_volume_limit = 3;                // X * W = 2 < 5.1
  EXPECT_NEAR(small_order_margin(exposed), std::min(0.035, (5.1 / 2 - 1) * 0.018), 1e-12);
}

TEST(OrderPrice, NeverInsideTheMinimumDistance) {
  const trade_guard::GuardBounds none;
  for (double freshness : {0.0, 0.2, 1.0, 30.0}) {
    for (auto [nq, nn] : {std::pair{0.0, 0.0}, {2.0, 200.0}, {-2.0, -200.0}, {30.0, 3000.0}}) {
      OrderPriceContext c = context(nq, nn);
      c.freshness = freshness;
      const OrderPriceParams p = params();
      const double l = std::max(p.min_distance_per_mille / 1000, 0.004);
      const double d = freshness > 0 ? std::min(l, std::max(0.0001, freshness / p.min_distance_per_mille * l)) : 0.004;
      EXPECT_LE(combine_order_price(true, p, c, none), (1 - d) * 100 + 1e-12) << freshness << " " << nq;
      EXPECT_GE(combine_order_price(false, p, c, none), (1 + d) * 100 - 1e-12) << freshness << " " << nq;
    }
  }
}

TEST(OrderPrice, AReducingOrderTakesTheOtherSidesAnchors) {
  const trade_guard::GuardBounds none;
  OrderPriceParams p = params();
  p.s2_all_trades_weight_percent = 100;  // the anchor distance sets the margin
  auto sell_while_long = [&](std::optional<double> buy_anchor, std::optional<double> sell_anchor) {
    OrderPriceContext c = context(2, 200);
    c.buy_reference = c.buy_average = buy_anchor;
    c.sell_reference = c.sell_average = sell_anchor;
    return combine_order_price(false, p, c, none);
  };
  // With buy anchors present the sell anchors do not matter.
  EXPECT_DOUBLE_EQ(sell_while_long(95.0, 103.0), sell_while_long(95.0, 95.0));
  EXPECT_GT(sell_while_long(95.0, 103.0), sell_while_long(103.0, 103.0));
  // Without buy anchors the sell side's are used.
  EXPECT_DOUBLE_EQ(sell_while_long(std::nullopt, 103.0), sell_while_long(103.0, 103.0));
  // No anchor at all: the hybrid anchor is the market price (as anchors at the market price).
  EXPECT_DOUBLE_EQ(sell_while_long(std::nullopt, std::nullopt), sell_while_long(100.0, 100.0));
}

class OrderPriceGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { rt.block_on(clear_live()); }
  void TearDown() override { rt.block_on(clear_live()); }
  static runtime::Task<void> clear_live() {
    auto records = co_await trade_guard::live_trade_guard_store().records.lock();
    records->clear();
  }
  std::optional<double> price(const std::string& side, OrderPriceParams p, OrderPriceContext c) {
    return rt.block_on(calculate_order_price("BTCUSDT", side, p, c));
  }
  runtime::Runtime rt{2};
};

TEST_F(OrderPriceGuardTest, NeutralOrderThenTheGuardsLimit) {
  OrderPriceParams p;
  p.min_distance_per_mille = 5;
  OrderPriceContext c = context(0, 0);
  EXPECT_EQ(price("BUY", p, c), 99.5);   // Z = 100 - 0.5; guard max buy 99.6; distance 99.9
  EXPECT_EQ(price("SELL", p, c), 100.5);

  // A sell fill at 99 tightens the buy side to 0.996 * 99, floored to the tick.
  rt.block_on(trade_guard::record_realized_trade("BTCUSDT", "SELL", 99.0, 1.0, 1));
  EXPECT_DOUBLE_EQ(*price("buy", p, c), 98.6);
  c.market_price = 0;
  EXPECT_EQ(price("BUY", p, c), std::nullopt);
}

TEST(OrderQuantity, ScaledAndRaisedToTheMinimumValue) {
  const OrderPriceParams p = params();
  struct Case {
    const char* what;
    const char* side;
    double q0, price, nq, nn;
    double out;
  } cases[] = {
      {"flat, plenty", "BUY", 0.2, 100, 0, 0, 0.2},
      {"worth 4.5 USDT: raised to 5.1 USDT, rounded up", "BUY", 0.045, 100, 0, 0, 0.051},
      {"worth 3 USDT: back to the base quantity", "BUY", 0.03, 100, 0, 0, 0.03},
      {"reducing, f < 1: capped at the position", "SELL", 5, 100, 2, 200, 2},
      {"reducing, f < 1: at least a tenth of the position", "SELL", 0.1, 100, 2, 200, 0.2},
  };
  for (const auto& c : cases) {
    OrderPriceContext ctx = context(c.nq, c.nn);
    ScaledOrderQty q = calculate_scaled_order_qty(c.side, c.q0, c.price, p, ctx);
    EXPECT_NEAR(q.quantity, c.out, 1e-12) << c.what;
    EXPECT_EQ(q.multiplier, 1.0);
  }

  // Heavily exposed (f = 2.5) reducing order: the tier target and the 12 % floor of the
  // position, capped at the position.
  OrderPriceContext heavy = context(-25, -2500);
  heavy.side_volume_limit = 40;
  ScaledOrderQty h = calculate_scaled_order_qty("BUY", 1, 100, p, heavy);
  const double target = (1 + 0.8) * std::max(5.1, 40.0 / 3) / 100;
  EXPECT_NEAR(h.quantity, std::floor(std::max({0.8, target, 25 * 0.12}) * 1000 + 1e-12) / 1000, 1e-12);

  // Whole multiples of a step that is no power of ten: down for the quantity, up for the raise
  // to 5.1 USDT.
  OrderPriceContext quarter = context(0, 0);
  quarter.step_size = 0.25;
  EXPECT_EQ(calculate_scaled_order_qty("BUY", 1.37, 100, p, quarter).quantity, 1.25);
  EXPECT_EQ(calculate_scaled_order_qty("BUY", 0.045, 100, p, quarter).quantity, 0.25);  // 4.5 USDT: up to 25 USDT
  EXPECT_EQ(calculate_scaled_order_qty("BUY", 1.1, 4.2, p, quarter).quantity, 1.25);   // 4.62 USDT: up to 5.25 USDT

  // Damping shrinks a non-reducing order, never below 40 %.
  OrderPriceContext damped = context(0, 0);
  damped.damping_enabled = true;
  damped.damping = 2;
  ScaledOrderQty d = calculate_scaled_order_qty("BUY", 1, 100, p, damped);
  EXPECT_DOUBLE_EQ(d.factor, 0.4);
  EXPECT_DOUBLE_EQ(d.quantity, 0.4);
}

}  // namespace
}  // namespace quorvel::order_calculator
