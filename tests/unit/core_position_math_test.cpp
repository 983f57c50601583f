// The position managers' shared arithmetic: the step rounding and the TB / TNP figures.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "bin/core/autonomous/position_math.hpp"

namespace quorvel::core {
namespace {

struct CeilCase {
  double value;
  double step;
  double expected;
};

TEST(CeilToStep, RoundsUpToTheStepWithItsDecimals) {
  const CeilCase cases[] = {
      {0.0123, 0.001, 0.013},
      {0.1 + 0.2, 0.1, 0.3},  // on a multiple up to noise: not one step up
      {12.3, 1, 13},
      {-1, 0.001, -1},  // not positive: unchanged
      {5, 0, 5},        // no step: unchanged
      {5.15 / 3000, 0.001, 0.002},
      {0.0005, 0.001, 0.001},
      {0.002, 0.001, 0.002},
      {7, 5, 10},
      {0.30000000000000004, 0.01, 0.3},
  };
  for (const CeilCase& c : cases) {
    EXPECT_EQ(ceil_to_step(c.value, c.step), c.expected) << c.value << " on " << c.step;
  }
}

TEST(CeilToStep, ValuesThatAreNoQuantityComeBackUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ceil_to_step(0, 0.001), 0);
  EXPECT_EQ(ceil_to_step(inf, 0.001), inf);
  EXPECT_TRUE(std::isnan(ceil_to_step(std::nan(""), 0.001)));
  EXPECT_EQ(ceil_to_step(1.5, -0.1), 1.5);
  EXPECT_EQ(ceil_to_step(1.5, std::nan("")), 1.5);
}

TEST(PositionFigures, BalancePrefersTheMarginBalance) {
  records::FuturesAccountBalanceSummary s;
  s.total_wallet_balance = 90;
  s.total_margin_balance = 100;
  EXPECT_EQ(total_balance_of(s), 100);
  s.total_margin_balance = 0;
  EXPECT_EQ(total_balance_of(s), 90);
}

TEST(PositionFigures, NetPositionSkipsSymbolsWithoutAPrice) {
  std::map<std::string, records::TickerSnapshot> tickers;
  tickers["BTCUSDT"].price = 100;
  tickers["ETHUSDT"].price = 0;
  std::vector<records::FuturesSymbolPosition> positions(3);
  positions[0].symbol = " btcusdt ";
  positions[0].long_qty = 2;
  positions[0].short_qty = 0.5;
  positions[1].symbol = "ETHUSDT";
  positions[1].long_qty = 10;
  positions[2].symbol = "XRPUSDT";
  positions[2].short_qty = 10;
  EXPECT_DOUBLE_EQ(total_net_position(positions, tickers), 150);
}

}  // namespace
}  // namespace quorvel::core
