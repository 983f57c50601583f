// Position sizing: the total net position, the dynamic volume limit by exposure tier with the
// funding lean, and the position side of a new order in hedge mode.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "trading_engine/market_barometer.hpp"
#include "trading_engine/position_sizing.hpp"

namespace quorvel::trading_engine {
namespace {

records::FuturesSymbolPosition position(const char* symbol, double long_qty, double short_qty, double long_entry = 0,
                                        double short_entry = 0) {
  records::FuturesSymbolPosition p;
  p.symbol = symbol;
  p.long_qty = long_qty;
  p.short_qty = short_qty;
  p.long_entry_price = long_entry;
  p.short_entry_price = short_entry;
  return p;
}

TEST(Sizing, TotalNetPositionPricesEachLeg) {
  TickerMap tickers;
  tickers["BTCUSDT"].price = 60000;
  tickers["ETHUSDT"].price = 0;  // no price: the entry prices decide
  struct Case {
    records::FuturesSymbolPosition p;
    double expected;
  } cases[] = {
      {position("btcusdt", 0.5, 0), 30000},
      {position("XRPUSDT", 0, 2), -2},                     // no ticker, no entry prices: 1.0
      {position("ETHUSDT", 1, 0, 3000, 3100), 3000},       // long: its entry
      {position("ETHUSDT", 0, 1, 3000, 3100), -3100},      // short: its entry
      {position("ETHUSDT", 1, 1, 3000, 3100), 0},
      {position("SOLUSDT", 0, 3, 150, 0), -450},           // short without its entry: the long entry
      {position("DOGEUSDT", 0, 4, 0, 0.5), -2},            // short: its entry, even below 1
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(calculate_total_net_position({c.p}, tickers), c.expected) << c.p.symbol;
  }
  EXPECT_EQ(calculate_total_net_position({}, tickers), 0);
  EXPECT_DOUBLE_EQ(calculate_total_net_position({cases[0].p, cases[1].p}, tickers), 29998);
}

TEST(Sizing, DynamicVolumeLimitByExposureTierAndFundingLean) {
  struct Case {
    double notional, tb, tnp;
    bool reducing;
    double funding;
    double limit, factor;
  } cases[] = {
      {100, 1000, 400, false, 0, 100, 1.0},
      {100, 1000, 600, false, 0, 65, 2.0 / 3},           // 66.67 to a multiple of 5
      {100, 1000, 600, false, 0.0002, 50, 0.5},          // leaning: one tier more
      {100, 1000, -600, false, 0.0002, 65, 2.0 / 3},     // the rate leans against a short: no lean
      {100, 1000, -600, false, -0.0002, 50, 0.5},
      {100, 1000, 400, false, 0.0002, 100, 1.0},         // tier 0 is never leaned
      {30, 1000, 2500, false, 0, 10, 1.0 / 3},           // one decimal, not below 5.1
      {20, 1000, 7000, false, 0, 5.1, 1.0 / 8},          // 2.5 raised to 5.1
      {20, 1000, 7000, false, 0.0002, 5.1, 1.0 / 8},     // tier 7 stays 7
      {5, 1000, 1500, false, 0, 2.5, 0.5},               // input below 5.05: unchanged
      {32, 1000, 0, false, 0, 30, 1.0},                  // 32 to a multiple of 5
      {16, 1000, 0, false, 0, 15, 1.0},
      {17.5, 1000, 0, false, 0, 20, 1.0},
      {17.6, 1000, 0, false, 0, 20, 1.0},
      {15, 1000, 0, false, 0, 15, 1.0},
      {100, 0, 600, false, 0, 100, 1.0},                 // no balance: unchanged
      {0, 1000, 600, false, 0, 0, 1.0},
      {100, 1000, 6000, true, 0, 100, 1.0},              // reducing: unchanged
      {100, 1000, std::nan(""), false, 0, 12.5, 1.0 / 8},  // an unknown exposure counts as the top tier
  };
  for (const auto& c : cases) {
    const ScaledNotional s = scale_order_notional_at(c.notional, c.tb, c.tnp, c.reducing, c.funding);
    EXPECT_DOUBLE_EQ(s.limit, c.limit) << c.notional << " " << c.tnp << " " << c.funding;
    EXPECT_DOUBLE_EQ(s.factor, c.factor) << c.notional << " " << c.tnp << " " << c.funding;
  }
  // The barometer's reading is what the engine's own call leans with.
  store_average_funding_rate(0.0002);
  EXPECT_EQ(scale_order_notional(100, 1000, 600, false).limit, 50);
  store_average_funding_rate(0);
  EXPECT_EQ(scale_order_notional(100, 1000, 600, false).limit, 65);
}

TEST(Sizing, PositionSideResolver) {
  log::Capture capture;
  struct Case {
    const char* side;
    double target, step;
    std::optional<records::FuturesSymbolPosition> pos;
    bool hedge;
    double qty;
    std::optional<std::string> position_side;
  } cases[] = {
      {"BUY", 1.0, 0.001, position("BTCUSDT", 0, 1.0), true, 1.0, "SHORT"},       // equal: close
      {"BUY", 1.05, 0.001, position("BTCUSDT", 0, 1.0), true, 1.0, "SHORT"},      // 4.8 % more: clamp
      {"BUY", 1.2, 0.001, position("BTCUSDT", 0, 1.0), true, 1.2, "LONG"},        // open undivided
      {"BUY", 0.00105, 0.01, position("BTCUSDT", 0, 0.001), true, 0.01, "SHORT"},  // one step
      {"SELL", 1.05, 0, position("BTCUSDT", 1.0, 0), true, 1.0, "LONG"},          // step 0 is 0.001
      {"SELL", 0.5, 0.001, position("BTCUSDT", 0, 3), true, 0.5, "SHORT"},        // nothing to close
      {"SELL", 0.5, 0.001, std::nullopt, true, 0.5, "SHORT"},
      {"BUY", 0.5, 0.001, position("BTCUSDT", 0, 3), false, 0.5, std::nullopt},   // one-way
      {"buy", 0.5, 0.001, position("BTCUSDT", 3, 0), true, 0.5, "LONG"},          // not exactly BUY: a sell
  };
  for (const auto& c : cases) {
    const ResolvedSide r = resolve_position_side("BTCUSDT", c.side, c.target, c.step, c.pos, c.hedge);
    EXPECT_DOUBLE_EQ(r.quantity, c.qty) << c.side << " " << c.target;
    EXPECT_EQ(r.position_side, c.position_side) << c.side << " " << c.target;
  }
  EXPECT_TRUE(capture.contains(
      "🎯 [PositionSide Resolver] BTCUSDT BUY target_qty=1.0500 exceeds opp_pos_qty=1.0000 by 4.76% (<= 10%). Clamping "
      "qty to 1.0000 and posting CLOSE (SHORT) order."));
  EXPECT_TRUE(capture.contains(
      "🎯 [PositionSide Resolver] BTCUSDT BUY target_qty=1.2000 exceeds opp_pos_qty=1.0000 by 16.67% (> 10%). Posting "
      "undivided OPEN (LONG) order."));
  EXPECT_TRUE(capture.contains("🎯 [PositionSide Resolver] BTCUSDT SELL opp_pos_qty=0. Posting OPEN (SHORT) order with "
                               "qty=0.5000."));
}

}  // namespace
}  // namespace quorvel::trading_engine
