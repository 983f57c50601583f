// The on-chain analyzer's arithmetic on small hand-checked fixtures: the unified index, the
// outlook bands, and the alert rules' state machine driven by a manual clock.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "onchain/alerts.hpp"
#include "onchain/index.hpp"
#include "runtime/clock.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using onchain::OnChainAlarmState;
using onchain::OnChainIndexResult;
using records::OnChainAlert;

// Leaves the other fields at their defaults and gives each transaction the same id, so the index
// tests using it depend on value and flow type alone.
records::WhaleTx whale(double value, const char* flow) {
  records::WhaleTx tx;
  tx.id = "1";
  tx.valueUsd = value;
  tx.flowType = flow;
  return tx;
}

// Order matters to callers: the short average covers the first three entries, as the cap test
// shows by putting its 100s ahead of the zeros.
std::vector<records::FnGData> fng(std::vector<std::int64_t> values) {
  std::vector<records::FnGData> out;
  for (auto v : values) out.push_back(records::FnGData{v, "x", "t"});
  return out;
}

TEST(OnchainIndex, NoFeedsAtAllGivesTheNeutralIndex) {
  // Levels: 53*.15 + 50*.20 + 52*.20 + 70*.15 + 0 + 70*.15 = 49.35; momentum -1.16.
  OnChainIndexResult r = onchain::compute_onchain_index({}, {}, 50.0, 50.2, 50.0, 52.0, 140'000'000, 0);
  EXPECT_EQ(r.unified_index, 48);
  EXPECT_EQ(r.current_fng, 55);
  EXPECT_EQ(r.whale_share_100, 50);
  EXPECT_EQ(r.whale_share_400, 50);
  EXPECT_NEAR(r.taker_diff, -0.2, 1e-9);
  EXPECT_NEAR(r.ls_diff, -2.0, 1e-9);
}

// Both transactions count as flows but their total is 0, so a plain outflow share would be 0/0.
// The expected 50 on both windows also keeps the trend at 0.
TEST(OnchainIndex, ZeroValuedWhalesCountAsEven) {
  OnChainIndexResult r = onchain::compute_onchain_index({}, {whale(0, "inflow"), whale(0, "outflow")}, 50, 50.2, 50,
                                                        52, 140'000'000, 0);
  EXPECT_EQ(r.whale_share_100, 50);
  EXPECT_EQ(r.whale_share_400, 50);
  EXPECT_EQ(r.whale_trend, 0);
}

// The share is outflow over outflow plus inflow, 300 / (300 + 100) = 75. The 999 wallet transfer
// must stay out of the total, or the share would drop to about 21. With only three readings the
// short and long averages both come to 50, so their trend is 0.
TEST(OnchainIndex, HandCheckedMix) {
  // Levels: 50*.15 + 75*.20 + 50*.20 + 100*.15 + 100*.15 + 100*.15 = 77.5 (stablecoins 200
  // clamped to 100); momentum 0.8*(52-50) = 1.6; 79.1 rounds to 79.
  OnChainIndexResult r = onchain::compute_onchain_index(fng({60, 50, 40}),
                                                        {whale(300, "outflow"), whale(100, "inflow"), whale(999, "wallet")},
                                                        52, 50, 55, 55, 400'000'000, 150e9);
  EXPECT_EQ(r.unified_index, 79);
  EXPECT_EQ(r.current_fng, 50);
  EXPECT_EQ(r.whale_share_100, 75);
  EXPECT_EQ(r.whale_ratio, 75.0);
  EXPECT_EQ(r.fng_trend, 0);
}

TEST(OnchainIndex, MomentumIsCappedAndTheIndexStaysInRange) {
  // fng: avg3 100, avg14 300/14; each momentum term at its cap: 5 + 0 + 4 + 4 -> 8.
  std::vector<std::int64_t> values{100, 100, 100};
  // Pads the three 100s with eleven zeros, which pulls the 14-entry average down to about 21.4
  // while the 3-entry average stays at 100. That gap drives the fear and greed momentum to its
  // cap.
  values.resize(14, 0);
  OnChainIndexResult r = onchain::compute_onchain_index(fng(values), {}, 60, 50, 60, 50, 0, 0);
  const double level = 300.0 / 14 * 0.15 + 50 * 0.20 + 50 * 0.20 + 50 * 0.15;
  // The momentum terms add up to 13 and are then cut to 8, so the sum has a cap of its own. The
  // level is about 30.71, and 38.71 rounds to 39.
  EXPECT_EQ(r.unified_index, static_cast<std::int64_t>(std::round(level + 8)));
  OnChainIndexResult high = onchain::compute_onchain_index(fng({100}), {whale(1, "outflow")}, 99, 99, 99, 99, 1e12, 1e13);
  EXPECT_EQ(high.unified_index, 100);
  // A NaN input has to end as index 0, since converting NaN to an integer is undefined in C++.
  OnChainIndexResult nan = onchain::compute_onchain_index({}, {}, std::nan(""), 50, 50, 50, 0, 0);
  EXPECT_EQ(nan.unified_index, 0);
}

// The rows pin both edges of the bands: 80 and up is strong bull, 66 to 79 bull, 20 to 35 bear, 19
// and below strong bear. Between them the other two figures choose the neutral variant. The row
// with 66, -9, -9 shows that they cannot pull a bull index down.
TEST(OnchainIndex, OutlookBands) {
  struct Case {
    std::int64_t i;
    // These are the second and third arguments of the outlook call. In the neutral band they must
    // go strictly beyond 3 and 0.4 in size: -3 with -0.4 stays flat, while -3.1 alone tips it
    // down. NaN fails such comparisons and also ends flat.
    double w, d;
    const char* label;
    const char* cls;
  } cases[] = {
      {80, 0, 0, "onchain_outlook_strong_bull_lbl", "strong-buy"},
      {79, 0, 0, "onchain_outlook_bull_lbl", "buy"},
      {66, -9, -9, "onchain_outlook_bull_lbl", "buy"},
      {19, 0, 0, "onchain_outlook_strong_bear_lbl", "strong-sell"},
      {20, 0, 0, "onchain_outlook_bear_lbl", "sell"},
      {35, 0, 0, "onchain_outlook_bear_lbl", "sell"},
      {36, -3.1, 0, "onchain_outlook_neutral_down_lbl", "neutral"},
      {50, 0, -0.41, "onchain_outlook_neutral_down_lbl", "neutral"},
      {50, 3.1, 0, "onchain_outlook_neutral_up_lbl", "neutral"},
      {50, 0, 0.41, "onchain_outlook_neutral_up_lbl", "neutral"},
      {50, -3, -0.4, "onchain_outlook_neutral_flat_lbl", "neutral"},
      {50, std::nan(""), std::nan(""), "onchain_outlook_neutral_flat_lbl", "neutral"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.i) + " " + std::to_string(c.w) + " " + std::to_string(c.d));
    records::TrendOutlook o = onchain::compute_trend_outlook(c.i, c.w, c.d);
    EXPECT_EQ(o.label, c.label);
    EXPECT_EQ(o.class_, c.cls);
  }
  records::TrendOutlook up = onchain::compute_trend_outlook(50, 4, 0);
  EXPECT_EQ(up.color, "#FFD93D");
  EXPECT_EQ(up.desc, "onchain_outlook_neutral_up_desc");
  EXPECT_EQ(onchain::compute_trend_outlook(90, 0, 0).color, "#00D4AA");
  EXPECT_EQ(onchain::compute_trend_outlook(10, 0, 0).color, "#EF4444");
}

// ---- Alerts on the manual clock ----------------------------------------------------------

class OnchainAlerts : public ::testing::Test {
 protected:
  // One analysis now: the index result with the given figures.
  std::vector<OnChainAlert> at_now(std::int64_t index, double whale_trend = 0, double taker_diff = 0,
                                   double ls_diff = 0, double gas = 0, double taker_share = 50) {
    OnChainIndexResult r;
    r.unified_index = index;
    r.whale_trend = whale_trend;
    r.whale_share_100 = 60;
    // Derived so that the short share minus the long share equals the given trend, keeping the
    // result consistent: a trend of 5 gives 60 and 55, the two figures the buy alert prints.
    r.whale_share_400 = 60 - whale_trend;
    r.taker_diff = taker_diff;
    r.ls_diff = ls_diff;
    return onchain::build_onchain_alerts(state, settings, r, taker_share, 50.2, 52.5, 52.0, gas, clock.now_ms());
  }
  // Joins type and category so one comparison checks the kind, the side, the number and the order
  // of the alerts.
  static std::vector<std::string> types(const std::vector<OnChainAlert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.type + "/" + a.category);
    return out;
  }

  runtime::ManualClock clock;
  // Carried from one at_now call to the next, so the order of calls within a test is part of its
  // input. Tests assign a fresh state to drop remembered sides and waits.
  OnChainAlarmState state;
  // The defaults are part of the expectations: the alert params show 75 and 35 for the index, 1.00
  // for gas and 49.0 for the taker minimum. Changing a default means reworking these fixtures.
  records::OnChainAlarmSettings settings;
};

// Both thresholds are inclusive, and the params carry the current value followed by the threshold.
TEST_F(OnchainAlerts, IndexAtEitherThresholdRaisesOnceAndZeroIsIgnored) {
  auto high = at_now(75);
  ASSERT_EQ(types(high), std::vector<std::string>{"greed/sell"});
  EXPECT_EQ(high[0].title, "onchain_alert_index_high_title");
  EXPECT_EQ(high[0].message, "onchain_alert_index_high_msg");
  EXPECT_EQ(high[0].params, (std::vector<std::string>{"75", "75"}));
  EXPECT_EQ(high[0].time, "10:13:20 PM");
  EXPECT_EQ(high[0].id.size(), 12u);
  EXPECT_EQ(high[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(at_now(80).empty());  // still above: no second one

  OnChainAlarmState fresh;
  state = fresh;
  auto low = at_now(35);
  ASSERT_EQ(types(low), std::vector<std::string>{"fear/buy"});
  EXPECT_EQ(low[0].params, (std::vector<std::string>{"35", "35"}));

  state = fresh;
  EXPECT_TRUE(at_now(0).empty());
  // An index of 0 must not be stored either. A remembered 0 would count as already below 35 and
  // hide the next real fall.
  EXPECT_EQ(state.last_index, std::nullopt);
}

// High and low alerts share one wait, and the last index is updated even when the wait holds an
// alert back. The drop to 20 after one minute is therefore lost for good; the index has to rise
// above 35, here to 50, before 30 can count as a new crossing.
TEST_F(OnchainAlerts, IndexWaitsFifteenMinutesBetweenAlerts) {
  ASSERT_EQ(at_now(80).size(), 1u);
  clock.advance(1min);
  EXPECT_TRUE(at_now(20).size() == 0);  // crossed to the low side within the wait
  clock.advance(15min);
  EXPECT_EQ(types(at_now(20)), std::vector<std::string>{});  // last index 20 is not above 35
  EXPECT_EQ(types(at_now(50)), std::vector<std::string>{});
  EXPECT_EQ(types(at_now(30)), std::vector<std::string>{"fear/buy"});
}

TEST_F(OnchainAlerts, GasAlertsOnceWhileHighAndAgainAfterTheWait) {
  auto first = at_now(50, 0, 0, 0, 1.0);
  ASSERT_EQ(types(first), std::vector<std::string>{"gas/sell"});
  EXPECT_EQ(first[0].params, (std::vector<std::string>{"1.00", "1.00"}));
  clock.advance(20min);
  EXPECT_TRUE(at_now(50, 0, 0, 0, 3.0).empty());  // still at or above
  EXPECT_TRUE(at_now(50, 0, 0, 0, 0.5).empty());  // below: cleared
  EXPECT_FALSE(state.gas_alert_active);
  // The wait is measured from this stored time, which outlives the clearing of the active flag.
  // The two clock settings below sit one millisecond before and exactly on the 15-minute limit.
  const std::int64_t since = state.gas_alert_at;
  clock.set_wall_ms(since + 899'999);
  // A reading held back by the wait must not set the active flag, otherwise the same 2.0 one
  // millisecond later would count as still high and raise nothing.
  EXPECT_TRUE(at_now(50, 0, 0, 0, 2.0).empty());
  clock.set_wall_ms(since + 900'000);
  EXPECT_EQ(types(at_now(50, 0, 0, 0, 2.0)), std::vector<std::string>{"gas/sell"});
}

// Unlike the index rule, a flip inside the wait leaves the stored side alone, so it is delayed and
// not lost: the same 5.0 raises its alert once 600'000 ms have passed.
TEST_F(OnchainAlerts, SideRuleWaitsTenMinutesAndKeepsTheOldSideMeanwhile) {
  EXPECT_TRUE(at_now(50, 5.0).empty());  // first side only stored
  EXPECT_EQ(state.whale_side, OnChainAlarmState::Side::above);
  auto below = at_now(50, -5.0);
  ASSERT_EQ(types(below), std::vector<std::string>{"whale/sell"});
  // The sell text prints the inflow part, 100 - 60 = 40, while the buy text prints both outflow
  // shares.
  EXPECT_EQ(below[0].params, (std::vector<std::string>{"40"}));
  const std::int64_t t = clock.now_ms();
  clock.advance(5min);
  EXPECT_TRUE(at_now(50, 5.0).empty());
  EXPECT_EQ(state.whale_side, OnChainAlarmState::Side::below);
  clock.set_wall_ms(t + 600'000);
  auto above = at_now(50, 5.0);
  ASSERT_EQ(types(above), std::vector<std::string>{"whale/buy"});
  EXPECT_EQ(above[0].params, (std::vector<std::string>{"60", "55"}));
  EXPECT_TRUE(at_now(50, 4.5).empty());  // exactly at the threshold: no side
}

TEST_F(OnchainAlerts, TakerAndLongShortSidesAndTheLowTakerRule) {
  // Run only to store the first side of both rules; without it the next call would have nothing to
  // flip from.
  at_now(50, 0, 0.5, 0.3);
  // The share of 49.7 stays above the 49.0 minimum, so the low taker rule keeps quiet and only the
  // two flips appear, taker first. Their params are complements: 100 - 49.7 = 50.30 and 100 - 52.5
  // = 47.50.
  auto flipped = at_now(50, 0, -0.5, -0.3, 0, 49.7);
  EXPECT_EQ(types(flipped), (std::vector<std::string>{"taker/sell", "ls/sell"}));
  EXPECT_EQ(flipped[0].params, (std::vector<std::string>{"50.30"}));
  EXPECT_EQ(flipped[1].params, (std::vector<std::string>{"47.50"}));

  OnChainAlarmState fresh;
  state = fresh;
  EXPECT_TRUE(at_now(50, 0, 0, 0, 0, 49.0).empty());  // exactly at the minimum: no alert
  // Planted by hand to prove that a reading at the minimum erases the memory, which is what lets
  // 48.5 raise an alert afterwards.
  state.last_low_taker = 40.0;
  at_now(50, 0, 0, 0, 0, 49.0);
  EXPECT_EQ(state.last_low_taker, std::nullopt);  // ... and the memory is cleared
  auto low = at_now(50, 0, 0, 0, 0, 48.5);
  ASSERT_EQ(types(low), std::vector<std::string>{"taker/sell"});
  EXPECT_EQ(low[0].title, "onchain_alert_taker_low_title");
  EXPECT_EQ(low[0].params, (std::vector<std::string>{"48.50", "49.0"}));
  clock.advance(20min);
  EXPECT_TRUE(at_now(50, 0, 0, 0, 0, 48.0).empty());  // still low: once only
}

// Each figure is past its threshold, so only the switch can explain the silence. The state must
// equal a default one, so that no side or last index from the switched-off time can trigger an
// alert later.
TEST_F(OnchainAlerts, SwitchedOffRaisesNothingAndRemembersNothing) {
  settings.alertsEnabled = false;
  EXPECT_TRUE(at_now(90, 9, 9, 9, 99, 10).empty());
  EXPECT_EQ(state, OnChainAlarmState{});
}

// The limit of 100000 is inclusive, and 99999.99 falls short. Inflow maps to sell and outflow to
// buy. The time is copied from the transaction, as no clock is passed in.
TEST(OnchainHyperWhale, ThresholdFlowAndTexts) {
  records::OnChainAlarmSettings settings;
  records::WhaleTx tx;
  tx.time = "01:02:03 AM";
  tx.blockchain = "btc";
  tx.token = "BTC";
  tx.amount = 2.5;
  tx.valueUsd = 100000.0;
  tx.flowType = "inflow";
  auto a = onchain::build_hyper_whale_alert(tx, settings);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, "whale");
  EXPECT_EQ(a->category, "sell");
  EXPECT_EQ(a->time, "01:02:03 AM");
  EXPECT_EQ(a->title, "onchain_alert_hyper_whale_title");
  EXPECT_EQ(a->params, (std::vector<std::string>{"BTC", "2.50", "BTC", "0.10"}));

  tx.amount = 150.4;
  tx.valueUsd = 2'500'000;
  tx.flowType = "outflow";
  a = onchain::build_hyper_whale_alert(tx, settings);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->category, "buy");
  // Number formats depend on size: 2.5 coins print as 2.50 but 150.4 as 150, and the value in
  // millions prints as 0.10 or 2.5.
  EXPECT_EQ(a->params, (std::vector<std::string>{"BTC", "150", "BTC", "2.5"}));

  tx.flowType = "wallet";
  EXPECT_FALSE(onchain::build_hyper_whale_alert(tx, settings));
  tx.flowType = "outflow";
  tx.valueUsd = 99999.99;
  EXPECT_FALSE(onchain::build_hyper_whale_alert(tx, settings));
  // Puts the value back above the limit with an outflow, leaving the switch as the only reason for
  // no alert.
  tx.valueUsd = 1e6;
  settings.alertsEnabled = false;
  EXPECT_FALSE(onchain::build_hyper_whale_alert(tx, settings));
}

TEST(OnchainWhaleRatio, Smoothing) {
  EXPECT_EQ(onchain::smooth_whale_ratio(50, 75, 0.2), 55.0);
  // A previous ratio of 0 means there is nothing to blend with, so the new value is taken whole
  // and rounded to one decimal; blending would give about 15. The first case does blend: 50 + 0.2
  // * (75 - 50) = 55.
  EXPECT_EQ(onchain::smooth_whale_ratio(0, 75.04, 0.2), 75.0);
  EXPECT_EQ(onchain::smooth_whale_ratio(50, 100, 0.12), 56.0);
  // Wallet transfers alone give no share at all, not the 50 that the index falls back to, so
  // callers must handle the empty result.
  EXPECT_EQ(onchain::whale_outflow_share({whale(1, "wallet")}), std::nullopt);
}

}  // namespace
}  // namespace quorvel::testing
