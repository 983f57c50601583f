// Decaying strategy values: S1..S5 after a wait at a decay speed, the time constants the
// decay speed sets, the anchor of the wait, and the engine operation that reads the last fill
// (its own or the trade guard's), the decay speed and the configuration.

#include <cmath>

#include "support/net/exchange_sim.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/strategy_decay.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

// Checks how the strategy values relax from their peaks as time passes since the last fill or
// order. The first three tests feed tables to free functions: values for a wait and a speed, time
// constants for a speed, and the wait itself from three timestamps. The fixture tests then run the
// whole price parameter operation on an engine with a manual clock: they take a timestamp, move
// the clock and only then read the parameters. The first table builds its expected rows with this
// helper.
StrategyValues values(double s1, double s2, double s3, double s4, double s5) {
  StrategyValues v;
  v.s1 = s1;
  v.s2 = s2;
  v.s3 = s3;
  v.s4 = s4;
  v.s5 = s5;
  return v;
}

// The rows fit peak * e^(-wait / time constant), rounded, with S1, S2 and S5 on the fast constant
// and S3 and S4 on the slow one. At speed 1.0 and 240 s, 60 * e^(-240/240) is 22.07, so 22, and 80
// * e^(-240/450) is 46.9, so 47. Long waits end at floors: after 600 s S1 would be 4.9 but stays
// at 10.
TEST(StrategyDecay, ValuesAfterAWaitAtADecaySpeed) {
  struct Case {
    double speed;
    double secs;
    StrategyValues expected;
  } cases[] = {
      {1.0, 0, values(60, 70, 80, 9, 6.0)},
      {2.0, 0, values(60, 70, 80, 9, 6.0)},
      {0.65, 0, values(60, 70, 80, 9, 6.0)},
      {1.0, 60, values(47, 55, 70, 8, 4.7)},
      {1.0, 240, values(22, 26, 47, 5, 2.2)},
      {1.0, 600, values(10, 10, 21, 2, 1.0)},
      {1.0, 1200, values(10, 10, 10, 1, 1.0)},
      {1.0, 86400, values(10, 10, 10, 1, 1.0)},
      {2.0, 240, values(16, 19, 36, 4, 1.6)},   // a fast market relaxes sooner
      {0.65, 240, values(31, 36, 54, 6, 3.1)},  // a slow one later
      {NAN, 240, values(22, 26, 47, 5, 2.2)},   // no reading counts as neutral
  };
  for (const auto& c : cases) {
    const StrategyValues v = decayed_strategy_values(c.secs, c.speed);
    // Exact equality holds because the results come rounded: S1 to S4 to whole numbers, S5 to one
    // decimal.
    EXPECT_EQ(v, c.expected) << "m=" << c.speed << " t=" << c.secs << " got " << v.s1 << ", " << v.s2 << ", " << v.s3
                             << ", " << v.s4 << ", " << v.s5;
  }
}

// Speeds 2.0 and 5.0 give the same pair of constants, and so do 0.65 and 0.1, so the bounds are
// already reached at 2.0 and 0.65.
TEST(StrategyDecay, TheDecaySpeedSetsBothTimeConstantsWithinTheirBounds) {
  struct Case {
    double speed;
    double fast;
    double slow;
  } cases[] = {
      {1.0, 240, 450}, {2.0, 240 / 1.33, 300}, {5.0, 240 / 1.33, 300}, {0.65, 240 / 0.67, 600}, {0.1, 240 / 0.67, 600},
  };
  for (const auto& c : cases) {
    const DecayTimes t = decay_time_constants(c.speed);
    EXPECT_NEAR(t.fast_secs, c.fast, 1e-9) << c.speed;
    EXPECT_NEAR(t.slow_secs, c.slow, 1e-9) << c.speed;
  }
}

TEST(StrategyDecay, TheWaitRunsFromTheLaterOfFillAndPlacement) {
  const std::int64_t now = 1'700'000'600'000;
  // A time of 0 means unknown. Without a usable time before now the wait is 600 s; an order time
  // in the future leads straight there, not to the engine's fill of 90 s ago.
  struct Case {
    const char* name;
    std::int64_t fill;
    std::uint64_t order;
    std::int64_t engine_fill;
    double secs;
  } cases[] = {
      {"order after the fill", now - 300'000, now - 60'000, now - 900'000, 60},
      {"fill after the order", now - 30'000, now - 60'000, now - 900'000, 30},
      {"fill alone", now - 120'000, 0, now - 900'000, 120},
      {"order alone", 0, now - 45'000, now - 900'000, 45},
      {"neither: the engine's last fill", 0, 0, now - 90'000, 90},
      {"neither and no engine fill", 0, 0, 0, 600},
      {"the engine's last fill not before now", 0, 0, now, 600},
      {"an order time in the future", 0, now + 5'000, now - 90'000, 600},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(decay_elapsed_secs(c.fill, c.order, c.engine_fill, now), c.secs) << c.name;
}

class DecayedParamsTest : public EngineSimTest {
 protected:
  DecayedParams params(const std::string& symbol, std::uint64_t order_time) {
    return rt.block_on(decayed_price_params(engine, symbol, order_time));
  }
  static runtime::Task<void> set_speed(Engine e, double m) {
    auto speed = co_await e->decay_speed.lock();
    *speed = m;
  }
  // The key is taken by value so that it lives in the coroutine frame while the lock is awaited.
  static runtime::Task<std::optional<std::int64_t>> fill_time_of(Engine e, std::string key) {
    auto times = co_await e->last_fill_times.lock();
    auto it = times->find(key);
    if (it == times->end()) co_return std::nullopt;
    co_return it->second;
  }
};

TEST_F(DecayedParamsTest, ALastFillKnownOnlyToTheTradeGuardAnchorsTheWaitAndIsKeptByTheEngine) {
  const std::int64_t fill = clock->now_ms();
  rt.block_on(trade_guard::record_realized_trade("ETHUSDT", "SELL", 3500, 1, fill));
  move_time(240s);
  // Proves that the engine holds no fill yet, so the 240 s below can only come from the trade
  // guard's record.
  ASSERT_FALSE(rt.block_on(fill_time_of(engine, "ETHUSDT")));
  // The lower-case symbol must still reach the fill stored under the upper-case key.
  const DecayedParams p = params("ethusdt", 0);
  EXPECT_DOUBLE_EQ(p.elapsed_secs, 240);
  EXPECT_EQ(p.params.s1_hybrid_margin_per_mille, 22);
  EXPECT_EQ(p.params.s5_bull_bear_scale, 2.2);
  EXPECT_EQ(rt.block_on(fill_time_of(engine, "ETHUSDT")), fill);

  // A fill of the symbol restarts the relaxation from the peaks.
  rt.block_on(record_fill(engine, "ETHUSDT", "BUY", 3490, 1, clock->now_ms()));
  // One second barely moves the values: 60 * e^(-1/240) is 59.75, which rounds back to the peak of
  // 60.
  move_time(1s);
  const DecayedParams fresh = params("ETHUSDT", 0);
  EXPECT_DOUBLE_EQ(fresh.elapsed_secs, 1);
  EXPECT_EQ(fresh.params.s1_hybrid_margin_per_mille, 60);
  EXPECT_EQ(fresh.params.s3_min_profit_rate_per_mille, 80);
}

TEST_F(DecayedParamsTest, TheMarketsDecaySpeedAndTheConfigurationShapeTheRecord) {
  records::TradingEngineConfig config = automatic_config();
  config.initial_freshness = 2.5;
  // The two limits differ so that a mix-up of the buy and sell sides would show.
  config.upper_volume_limit_buy = 70;
  config.upper_volume_limit_sell = 90;
  config.sl_timing_scale = 3;
  config.sl_power_scale = 7;
  rt.block_on(set_trading_engine_config(engine, config));
  rt.block_on(set_speed(engine, 2.0));
  // Taken before the clock moves, so the order time lies exactly 240 s back and the results match
  // the row for speed 2.0 in the first table.
  const std::uint64_t placed = static_cast<std::uint64_t>(clock->now_ms());
  move_time(240s);
  const DecayedParams p = params("BTCUSDT", placed);
  EXPECT_EQ(p.params.s1_hybrid_margin_per_mille, 16);
  EXPECT_EQ(p.params.s2_all_trades_weight_percent, 19);
  EXPECT_EQ(p.params.s3_min_profit_rate_per_mille, 36);
  EXPECT_EQ(p.params.s4_position_weight_scale, 4);
  EXPECT_EQ(p.params.s5_bull_bear_scale, 1.6);
  EXPECT_EQ(p.params.freshness, 2.5);
  EXPECT_EQ(p.params.sl_timing_scale, 3);
  EXPECT_EQ(p.params.sl_power_scale, 7);
  EXPECT_EQ(p.upper_volume_limit_buy, 70);
  EXPECT_EQ(p.upper_volume_limit_sell, 90);
}

TEST_F(DecayedParamsTest, WithTheAlgorithmOffTheConfiguredValuesStandButTheWaitIsStillLogged) {
  log::set_max_level(log::Level::debug);
  records::TradingEngineConfig config = automatic_config();
  // The configured values differ from what 90 s of decay would give (S1 would be 41, not 33), so
  // decay applied by mistake would fail the checks.
  config.is_algo_active = false;
  config.s1_hybrid_margin_per_mille = 33;
  config.s2_all_trades_weight_percent = 44;
  config.s3_min_profit_rate_per_mille = 55;
  config.s4_position_weight_scale = 6;
  config.s5_bull_bear_scale = 3.5;
  rt.block_on(set_trading_engine_config(engine, config));
  const std::uint64_t placed = static_cast<std::uint64_t>(clock->now_ms());
  move_time(90s);
  const DecayedParams p = params("BTCUSDT", placed);
  // Debug output is needed only while the parameters are read.
  log::set_max_level(log::Level::info);
  EXPECT_EQ(p.params.s1_hybrid_margin_per_mille, 33);
  EXPECT_EQ(p.params.s2_all_trades_weight_percent, 44);
  EXPECT_EQ(p.params.s3_min_profit_rate_per_mille, 55);
  EXPECT_EQ(p.params.s4_position_weight_scale, 6);
  EXPECT_EQ(p.params.s5_bull_bear_scale, 3.5);
  EXPECT_TRUE(capture.contains(
      "📉 [Varlık Süzülme Parametreleri] BTCUSDT (Geçen süre: 90.0s / 1.5dk) -> S1:33, S2:44, S3:55, S4:6, S5:3.5"));
}

}  // namespace
}  // namespace quorvel::trading_engine::test
