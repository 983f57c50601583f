// The trade guard's limits: inventory margins, guard bounds, the firewall clamp and the price
// test against the last fill.

#include <gtest/gtest.h>

#include "trade_guard/bounds.hpp"
#include "trade_guard_support.hpp"

namespace quorvel::trade_guard::test {
namespace {

// Pins the numbers behind the guard's limits, from plain arithmetic up to a stored fill. The
// tables fix how exposure widens a margin, how the last fill and a current price combine into a
// buy ceiling and a sell floor, and how a price is clamped to or tested against such limits. Those
// cases pass their inputs directly and share no state. The last one goes through the store, so its
// results depend on the fill it records first.
TEST(InventoryMargins, ByExposure) {
  struct Case {
    // Exposure r is the size of the position over the balance, so 300 on 1000 gives 0.3. A zero
    // balance yields the base margin of 0.004.
    double balance, position, scale, extra_a, extra_b;
    // Only the side that would add to the position widens. With r capped, 7 * 0.01 + 0.008 gives
    // 0.078; an extra 0.1 would make 0.178, which the last cap cuts to 0.14.
    double buy, sell;
  } cases[] = {
      {1000, 0, 5, 0, 0, 0.004, 0.004},
      {1000, 100, 5, 0, 0, 0.004, 0.004},           // r = 0.1: not above it
      {0, 5000, 5, 0, 0, 0.004, 0.004},             // no balance
      {1000, 300, 5, 0, 0, 0.0085, 0.004},          // r 0.3: 0.004 + 0.2 * 0.0225
      {1000, -300, 5, 0, 0, 0.004, 0.0085},         // short: the sell side widens
      {1000, 2000, 5, 0, 0, 0.028, 0.004},          // r 2: 2 * 0.01 + 0.008
      {1000, 2000, 9, 0, 0, 0.0352, 0.004},         // k 1.3 on a base of 0.024
      {1000, 2000, 5, 0.01, -1, 0.038, 0.004},      // extras count only above 0
      {1000, 20000, 5, 0, 0, 0.078, 0.004},         // r capped at 7
      {1000, 20000, 5, 0.1, 0, 0.14, 0.004},        // margin capped at 0.14
  };
  for (const auto& c : cases) {
    InventoryMargins m = inventory_margins(c.balance, c.position, c.scale, c.extra_a, c.extra_b);
    EXPECT_NEAR(m.buy, c.buy, 1e-12) << c.balance << " " << c.position << " " << c.scale;
    EXPECT_NEAR(m.sell, c.sell, 1e-12) << c.balance << " " << c.position << " " << c.scale;
  }
  EXPECT_NEAR(compute_inventory_margins(1000, 2000).buy, 0.028, 1e-12);
}

RealizedReference reference(std::optional<double> price, std::optional<std::string> side) {
  RealizedReference r;
  r.price = price;
  r.side = std::move(side);
  return r;
}

TEST(GuardBounds, ReferenceLimitsFollowTheLastSide) {
  struct Case {
    std::optional<std::string> last_side;
    // Repeating the last side, or having no last side, needs a gap of 0.8 % from the fill; the
    // opposite side needs 0.4 %. After a buy at 100 the next buy is at most 99.2 and a sell at
    // least 100.4.
    double max_buy, min_sell;
  } cases[] = {{std::nullopt, 99.2, 100.8}, {"BUY", 99.2, 100.4}, {"ALIŞ", 99.2, 100.4},
               {"SELL", 99.6, 100.8},       {"SATIŞ", 99.6, 100.8}};
  for (const auto& c : cases) {
    GuardBounds b = guard_bounds_for(reference(100.0, c.last_side), false, 0, std::nullopt, 1000, 0, 5, 0, 0);
    EXPECT_NEAR(*b.max_buy, c.max_buy, 1e-9) << c.last_side.value_or("none");
    EXPECT_NEAR(*b.min_sell, c.min_sell, 1e-9);
    EXPECT_EQ(b.reference, 100.0);
  }
  // With neither a fill nor a current price there is nothing to measure from, so the limits stay
  // unset rather than zero.
  GuardBounds none = guard_bounds_for(reference(std::nullopt, std::nullopt), false, 0, std::nullopt, 1000, 0, 5, 0, 0);
  EXPECT_FALSE(none.max_buy || none.min_sell || none.reference);
}

TEST(GuardBounds, LiveLimitsIgnoreAFarReference) {
  // At 150 the last fill of 100 is a third away: only the inventory limits count.
  GuardBounds far = guard_bounds_for(reference(100.0, "BUY"), true, 150, std::string("BUY"), 1000, 0, 5, 0, 0);
  EXPECT_NEAR(*far.max_buy, 150 * 0.996, 1e-9);
  EXPECT_NEAR(*far.min_sell, 150 * 1.004, 1e-9);
  EXPECT_EQ(far.reference, 150.0);

  // At 140 it is used: the tighter of both limits, and the side's reference.
  GuardBounds near = guard_bounds_for(reference(100.0, "BUY"), true, 140, std::string("buy"), 1000, 0, 5, 0, 0);
  // The buy limit is the lower of 99.2 and 139.44, the sell limit the higher of 100.4 and 140.56.
  EXPECT_NEAR(*near.max_buy, 99.2, 1e-9);
  EXPECT_NEAR(*near.min_sell, 140 * 1.004, 1e-9);
  EXPECT_EQ(near.reference, 100.0);
  GuardBounds sell = guard_bounds_for(reference(100.0, "BUY"), true, 140, std::string("SELL"), 1000, 0, 5, 0, 0);
  // The fill decides the buy limit but not the sell limit, so a sell reports the current price,
  // and so does a missing side.
  EXPECT_EQ(sell.reference, 140.0);
  GuardBounds no_side = guard_bounds_for(reference(100.0, "BUY"), true, 140, std::nullopt, 1000, 0, 5, 0, 0);
  EXPECT_EQ(no_side.reference, 140.0);
}

TEST(Firewall, ClampsOntoTheBoundAtThePrecision) {
  GuardBounds b;
  b.max_buy = 99.23;
  b.min_sell = 100.41;
  struct Case {
    bool buy;
    double price;
    int precision;
    // A buy bound rounds down and a sell bound rounds up, so rounding does not cross the limit. To
    // the nearest tenth, 100.41 would become 100.4, below the sell floor.
    double out;
    // The second row lies 0.0000005 above its bound and still passes unchanged: so small an excess
    // is tolerated.
    bool clamped;
    double bound;
  } cases[] = {
      {true, 100.0, 1, 99.2, true, 99.2},
      {true, 99.2000005, 1, 99.2000005, false, 99.2},
      {true, 99.0, 2, 99.0, false, 99.23},
      {false, 100.0, 1, 100.5, true, 100.5},
      {false, 100.41, 2, 100.41, false, 100.41},
      {false, 100.4, 2, 100.41, true, 100.41},
  };
  for (const auto& c : cases) {
    FirewallResult r = clamp_to_bounds(b, c.buy, c.price, c.precision);
    EXPECT_DOUBLE_EQ(r.price, c.out) << c.price;
    EXPECT_EQ(r.clamped, c.clamped) << c.price;
    EXPECT_NEAR(*r.bound, c.bound, 1e-9) << c.price;
  }
}

TEST(PriceCheck, AgainstTheLastFill) {
  struct Case {
    const char* side;
    double price;
    std::optional<double> reference;
    std::optional<std::string> last_side;
    // LONG is tested as a sell, so 90 fails against a floor of 100.8. A zero price is refused,
    // while a missing reference or a distant one lets the price through.
    bool allowed;
  } cases[] = {
      {"SELL", 100.8, 100.0, std::nullopt, true},  {"SELL", 100.7, 100.0, std::nullopt, false},
      {"SELL", 100.4, 100.0, "BUY", true},         {"BUY", 99.2, 100.0, std::nullopt, true},
      {"BUY", 99.3, 100.0, std::nullopt, false},   {"ALIŞ", 99.6, 100.0, "SATIŞ", true},
      {"BUY", 0.0, 100.0, std::nullopt, false},    {"BUY", 150.0, 100.0, std::nullopt, true},  // far away
      {"SELL", 100.0, std::nullopt, std::nullopt, true}, {"LONG", 90.0, 100.0, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_price_against_reference(c.side, c.price, c.reference, c.last_side), c.allowed)
        << c.side << " " << c.price;
}

TEST_F(TradeGuardTest, StoreBackedFirewallAndPriceTest) {
  // A blank symbol is refused, whereas a symbol without fills has no reference and passes.
  EXPECT_FALSE(rt.block_on(is_price_allowed_by_guard(" ", "BUY", 10.0)));
  EXPECT_TRUE(rt.block_on(is_price_allowed_by_guard("XRPUSDT", "BUY", 10.0)));

  record("BTCUSDT", "BUY", 100.0, 1.0, 10);
  // The buy at 100 puts the sell floor at 100.4, so 100.3 falls just short.
  EXPECT_FALSE(rt.block_on(is_price_allowed_by_guard("BTCUSDT", "SELL", 100.3)));
  EXPECT_TRUE(rt.block_on(is_price_allowed_by_guard("BTCUSDT", "SELL", 100.4)));

  // Without a current price the reference limits alone apply.
  FirewallResult r = rt.block_on(clamp_price_to_guard_default(std::nullopt, "BTCUSDT", "BUY", 100.0, 1000, 0, 2));
  EXPECT_TRUE(r.clamped);
  EXPECT_DOUBLE_EQ(r.price, 99.2);
  // "buy" in lower case is the buy side too; anything that is no buy word is the sell side.
  FirewallResult lower = rt.block_on(clamp_price_to_guard_default(std::nullopt, "BTCUSDT", "buy", 100.0, 1000, 0, 2));
  EXPECT_DOUBLE_EQ(lower.price, 99.2);
  FirewallResult s = rt.block_on(clamp_price_to_guard_default(std::nullopt, "BTCUSDT", "SATIŞ", 100.0, 1000, 0, 2));
  EXPECT_DOUBLE_EQ(s.price, 100.4);
  FirewallResult untouched = rt.block_on(clamp_price_to_guard_default(101.0, "BTCUSDT", "BUY", 0.0, 1000, 0, 2));
  // A price of zero comes back unclamped and without a bound, even when a current price is given.
  EXPECT_FALSE(untouched.clamped);
  EXPECT_FALSE(untouched.bound);
}

}  // namespace
}  // namespace quorvel::trade_guard::test
