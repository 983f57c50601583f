// Margin figures of the paper account: tiers, available and order margin, the account summary
// and the liquidation estimate.

#include <gtest/gtest.h>

#include "paper_trading/margin.hpp"
#include "paper_trading_support.hpp"

namespace quorvel::paper_trading::test {
namespace {

TEST(MaintenanceTiers, BoundsBelongToTheUpperTier) {
  struct Case {
    const char* symbol;
    double notional;
    double rate, deduction;
  } cases[] = {
      {"BTCUSDT", 49'999.99, 0.004, 0},   {"BTCUSDT", 50'000, 0.005, 50},    {"BTCUSDC", 6'000'000, 0.05, 141'300},
      {"ETHUSDT", 10'000, 0.0065, 15},    {"ETHUSDT", 2'000'000, 0.05, 65'365}, {"LINKUSDT", 260'000, 0.05, 7'050},
      {"DOGEUSDT", 9'999, 0.005, 0},      {"PEPEUSDT", 5'000, 0.01, 17.5},   {"PEPEUSDT", -5, 0.0065, 0},
      {"BTCU", 1, 0.004, 0},
  };
  for (const auto& c : cases) {
    MaintenanceTier t = get_maintenance_margin_tier(c.symbol, c.notional);
    EXPECT_EQ(t.rate, c.rate) << c.symbol << " " << c.notional;
    EXPECT_EQ(t.deduction, c.deduction) << c.symbol << " " << c.notional;
  }
  EXPECT_DOUBLE_EQ(calculate_maintenance_margin("LINKUSDT", 26'000, 0, 10), 5'950);
  EXPECT_DOUBLE_EQ(calculate_maintenance_margin("BTCUSDT", 1, 1, 50'000), 2 * (250 - 50));
  EXPECT_EQ(calculate_maintenance_margin("BTCUSDT", 1, 0, 0), 0);
}

TEST(Liquidation, Estimates) {
  // Long 1 BTC at 50,000 with 5,000 free: 44,950 / 0.995, then 45,000 / 0.996, accepted.
  LiquidationPrices l = estimate_liquidation_prices("BTCUSDT", 1, 0, 50'000, 6'000, 1'000);
  EXPECT_NEAR(l.overall, 45'000 / 0.996, 1e-6);
  EXPECT_EQ(l.long_side, l.overall);
  EXPECT_EQ(l.short_side, 0);

  // A short: above the price.
  LiquidationPrices s = estimate_liquidation_prices("BTCUSDT", 0, 1, 50'000, 5'000, 0);
  EXPECT_GT(s.overall, 50'000);
  EXPECT_EQ(s.long_side, 0);
  EXPECT_EQ(s.short_side, s.overall);

  // Free amount below the maintenance margin: at liquidation already.
  LiquidationPrices now = estimate_liquidation_prices("BTCUSDT", 1, 0.5, 50'000, 100, 0);
  EXPECT_EQ(now.overall, 50'000);
  EXPECT_EQ(now.long_side, 50'000);
  EXPECT_EQ(now.short_side, 50'000);

  for (auto [l_qty, s_qty, price] : {std::tuple{0.0, 0.0, 100.0}, {1.0, 0.0, 0.0}, {-1.0, 1e-9, 100.0}}) {
    LiquidationPrices none = estimate_liquidation_prices("BTCUSDT", l_qty, s_qty, price, 1000, 0);
    EXPECT_EQ(none.overall, 0);
  }
}

class PaperMarginTest : public PaperTest {
 protected:
  PaperAccount a = open();
  void put(const std::string& symbol, double long_qty, double short_qty, double long_entry, double short_entry) {
    auto book = rt.block_on(a->book.lock());
    records::FuturesSymbolPosition p = new_paper_position(symbol);
    p.long_qty = long_qty;
    p.short_qty = short_qty;
    p.long_entry_price = long_entry;
    p.short_entry_price = short_entry;
    book->state.positions[symbol] = p;
  }
  static PriceMap prices(std::initializer_list<std::pair<const char*, double>> list) {
    PriceMap m;
    for (auto [symbol, price] : list) {
      records::TickerSnapshot t;
      t.symbol = symbol;
      t.price = price;
      m[symbol] = t;
    }
    return m;
  }
};

TEST_F(PaperMarginTest, AvailableMarginCountsPositionsAndOpenOrders) {
  ASSERT_TRUE(limit(a, "BTCUSDT", "BUY", 50'000, 0.1));
  EXPECT_DOUBLE_EQ(rt.block_on(get_paper_available_margin(a, std::nullopt, false, 0)), 500);
  // A short of 0.04 entered at 50,000: position margin 200 at the entry; the order counts 0.06.
  put("BTCUSDT", 0, 0.04, 0, 50'000);
  EXPECT_DOUBLE_EQ(rt.block_on(get_paper_available_margin(a, std::nullopt, false, 0)), 500);
  // Left out, the order frees its margin.
  EXPECT_DOUBLE_EQ(rt.block_on(get_paper_available_margin(a, std::nullopt, true, 100001)), 800);
  // With a price the position margin and the unrealised loss follow it.
  EXPECT_DOUBLE_EQ(rt.block_on(get_paper_available_margin(a, prices({{"BTCUSDT", 51'000}}), true, 100001)),
                   1000 - 40 - 204);
  // Equal sides: no position margin.
  put("BTCUSDT", 0.5, 0.5, 50'000, 50'000);
  EXPECT_DOUBLE_EQ(rt.block_on(get_paper_available_margin(a, std::nullopt, true, 100001)), 1000);
  // The free function over the plain state agrees with the indexed one.
  const auto state = state_of(a);
  EXPECT_DOUBLE_EQ(calculate_margin_totals(state, nullptr, false, 0), 500);
}

TEST_F(PaperMarginTest, OrderMarginNetsTheOppositePosition) {
  EXPECT_EQ(rt.block_on(calculate_paper_order_margin(a, "BTCUSDT", "BUY", 50'000, 0)), 0);
  EXPECT_DOUBLE_EQ(rt.block_on(calculate_paper_order_margin(a, "btc", "BUY", 50'000, 0.1)), 500);
  put("BTCUSDT", 0, 0.04, 0, 50'000);
  ASSERT_TRUE(rt.block_on(set_paper_leverage(a, "BTC", 20)));
  EXPECT_DOUBLE_EQ(rt.block_on(calculate_paper_order_margin(a, "BTCUSDT", "buy", 50'000, 0.1)), 150);
  EXPECT_EQ(rt.block_on(calculate_paper_order_margin(a, "BTCUSDT", "BUY", 50'000, 0.03)), 0);
  EXPECT_DOUBLE_EQ(rt.block_on(calculate_paper_order_margin(a, "BTCUSDT", "SELL", 50'000, 0.1)), 250);
}

TEST_F(PaperMarginTest, AccountSummary) {
  put("BTCUSDT", 1, 0.5, 50'000, 52'000);
  put("ETHUSDT", 2, 0, 2'000, 0);
  const auto summary = rt.block_on(get_paper_account_summary(a, prices({{"BTCUSDT", 51'000}})));
  // Unrealised per side on BTC: +1,000 long, +500 short; ETH has no price.
  EXPECT_DOUBLE_EQ(summary.total_unrealized_profit, 1'500);
  EXPECT_DOUBLE_EQ(summary.total_margin_balance, 2'500);
  EXPECT_DOUBLE_EQ(summary.total_wallet_balance, 1'000);
  EXPECT_DOUBLE_EQ(summary.total_maint_margin, calculate_maintenance_margin("BTCUSDT", 1, 0.5, 51'000));
  // Available: net 0.5 long at 51,000 / 10 and ETH at its entry 2 * 2,000 / 10.
  const double available = std::max(500.0 + 1'000 - 2'550 - 400, 0.0);
  EXPECT_DOUBLE_EQ(summary.available_balance, available);
  EXPECT_DOUBLE_EQ(summary.total_initial_margin, 2'500 - available);
  ASSERT_EQ(summary.quote_balances.count("USDT"), 1u);
  const auto& usdt = summary.quote_balances.at("USDT");
  EXPECT_DOUBLE_EQ(usdt.margin_balance, 2'500);
  EXPECT_DOUBLE_EQ(usdt.max_withdraw_amount, available);
  EXPECT_TRUE(usdt.margin_available);
  EXPECT_FALSE(summary.multi_assets_margin);

  // A loss beyond the balance shows an equity of 0.
  const auto crashed = rt.block_on(get_paper_account_summary(a, prices({{"BTCUSDT", 40'000}, {"ETHUSDT", 100}})));
  EXPECT_EQ(crashed.total_margin_balance, 0);
}

}  // namespace
}  // namespace quorvel::paper_trading::test
