// The engine record: its loops (started once, stopped on request, never two of a kind), the
// tracked symbols, fill bookkeeping, the stop-loss shield margin, the manual order tracker,
// settings out of range, freshness, and the interface the order guards see.

#include <cmath>
#include <limits>

#include "support/net/exchange_sim.hpp"
#include "trading_engine/freshness.hpp"
#include "trading_engine/market_barometer.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

using testing::eventually;

// Adds two helpers to the simulator-backed fixture. One copies a value out of the engine's locked
// state, the other counts one kind of market request.
class EngineTest : public EngineSimTest {
 protected:
  // Works for each locked slot of the engine. The caller gets a copy made under the lock, so its
  // expectations run on a snapshot while loops may go on changing the original.
  template <class T>
  T read(runtime::AsyncLocked<T>& slot) {
    // The slot goes in as a parameter because a coroutine copies its parameters into its own
    // frame, while captures stay behind in the lambda object.
    return rt.block_on([](runtime::AsyncLocked<T>* s) -> runtime::Task<T> {
      auto g = co_await s->lock();
      co_return *g;
    }(&slot));
  }
  // The simulator logs each request, so the count of this path tells how many passes of the loop
  // reading it have run, without looking into the loop itself.
  std::size_t premium_reads() { return testing::count_requests(sim().request_log(), "/fapi/v1/premiumIndex"); }
};

TEST_F(EngineTest, LoopsStartOnceStopOnRequestAndNeverRunTwiceOfAKind) {
  // A start on an engine already marked running only logs the warning, as the second call below
  // shows, so the flag has to be down first.
  engine->running = false;
  log::Capture lines;
  start_trading_engine(engine, rt.executor());
  start_trading_engine(engine, rt.executor());
  EXPECT_TRUE(lines.contains("🚀 Starting Trading Engine Loops (Timer 1 Freshness, Timer 2 Orders, RSI)"));
  EXPECT_TRUE(lines.contains("⚠️ Trading Engine is already running"));
  // Freshness and the barometer ran their first pass; the order loop waits 10 s, the scan 5 s.
  ASSERT_TRUE(clock->wait_for_sleepers(4));
  ASSERT_TRUE(eventually([&] { return premium_reads() == 1; }));

  // A stop and a quick start: the old loops end at their next turn instead of running beside
  // the new ones.
  stop_trading_engine(*engine);
  EXPECT_TRUE(lines.contains("🛑 Trading Engine stopped"));
  start_trading_engine(engine, rt.executor());
  ASSERT_TRUE(eventually([&] { return premium_reads() == 2; }));
  // The clock moves only when the test moves it, so the four old loops still sleep beside the four
  // new ones: 4 + 4 = 8.
  ASSERT_TRUE(clock->wait_for_sleepers(8));
  // 300 s is long enough to wake all eight sleepers. The old ones see that they are outdated and
  // end, so the reads grow from 2 to 3 and not to 4.
  move_time(300s);
  ASSERT_TRUE(eventually([&] { return premium_reads() == 3; }));
  ASSERT_TRUE(clock->wait_for_sleepers(4));  // only the second start's loops go on
  // A wait in real time: a surplus loop's request would arrive late, and the exact count below
  // would miss it if it were taken at once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(premium_reads(), 3u);

  stop_trading_engine(*engine);
  // Each loop finishes the turn it is in and ends.
  for (int i = 0; i < 4 && clock->sleepers() > 0; ++i) move_time(300s);
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
}

TEST_F(EngineTest, TheOrderLoopWaitsTenSecondsThenCyclesAtLeastOneSecondApart) {
  track({"BTCUSDT"});
  records::TradingEngineConfig config = automatic_config();
  config.order_update_interval_secs = 0;  // refused by the settings: the previous 30 s stay
  rt.block_on(set_trading_engine_config(engine, config));
  EXPECT_EQ(rt.block_on(get_trading_engine_config(engine)).order_update_interval_secs, 30u);
  // Written past the settings check, 0 still means one second between cycles.
  rt.block_on([](Engine e) -> runtime::Task<void> {
    // Writing through the lock goes round the merge that refused the 0 above, so the loop itself
    // has to cope with it.
    auto c = co_await e->config.lock();
    c->order_update_interval_secs = 0;
  }(engine));

  // The same number goes to the loop below, which is spawned without the start function and so has
  // to match the engine's current generation by hand.
  engine->loop_generation = 7;
  ::testing::internal::CaptureStdout();
  runtime::spawn(rt, run_order_update_loop(engine, 7), "order loop");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The deadline is compared with the clock rather than timed, so the first wait must be exactly
  // 10 s.
  EXPECT_EQ(*clock->next_deadline() - clock->monotonic(), std::chrono::nanoseconds(10s));
  move_time(10s);
  // No order rests for BTCUSDT, so the first cycle posts one BUY and one SELL.
  ASSERT_TRUE(pump_until([&] { return order_posts() == 2; }));
  // Polled because the cycle is still finishing when its second post is seen. The state looked for
  // is a single sleeper, the loop, due in exactly 1 s.
  ASSERT_TRUE(eventually([&] {
    const auto next = clock->next_deadline();
    return clock->sleepers() == 1 && next && *next - clock->monotonic() == std::chrono::nanoseconds(1s);
  }));
  engine->running = false;
  move_time(1s);
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
  // Read only after the loop has ended, so the cycle's summary is already printed and nothing more
  // is being written to the captured stream.
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("📊 [Timer 2 Cycle Complete] Inspected: 1, Updated: 0, Missing: 2, Dups purged: 0, Sanitized: 0"),
            std::string::npos)
      << printed;
}

TEST_F(EngineTest, TrackedSymbols) {
  // The limit of six applies to the entries as given, before bad ones are dropped. In the third
  // case the empty text, BTC-USD!, SOL, a, b and c fill the six places, so XRP is cut although
  // only four symbols remain. A bare base asset gets USDT appended, and duplicates collapse after
  // trimming and upper-casing.
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> tracked;
  } cases[] = {
      {{"A1", "B1", "C1", "D1", "E1", "F1", "G1", "H1"}, {"A1USDT", "B1USDT", "C1USDT", "D1USDT", "E1USDT", "F1USDT"}},
      {{"btcusdt", "BTCUSDT", " eth "}, {"BTCUSDT", "ETHUSDT"}},
      {{"", "BTC-USD!", "SOL", "a", "b", "c", "XRP"}, {"AUSDT", "BUSDT", "CUSDT", "SOLUSDT"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Each call replaces the former list: the last case hands in nothing and ends with nothing
    // tracked.
    track(c.given);
    auto got = rt.block_on(get_tracked_symbols(engine));
    // The test compares contents only, so both sides are put in alphabetical order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.tracked);
  }
  EXPECT_TRUE(capture.contains("⚠️ [TradingEngine] Tracked symbol ignored: Unknown symbol: \"BTC-USD!\""));
  track({"BTCUSDT"});
  EXPECT_TRUE(rt.block_on(is_symbol_tracked(engine, "btcusdt")));
  EXPECT_FALSE(rt.block_on(is_symbol_tracked(engine, "ETHUSDT")));
}

TEST_F(EngineTest, RecordFillResetsFreshnessScoresAndTheTradeGuard) {
  records::TradingEngineConfig config = automatic_config();
  // The starting values differ from the ones a fill sets (10 against 60, 1 against 6.0, and a
  // freshness of 3.0 against 2.0), so an untouched field would show.
  config.initial_freshness = 2.0;
  config.s1_hybrid_margin_per_mille = 10;
  config.s5_bull_bear_scale = 1;
  rt.block_on(set_trading_engine_config(engine, config));
  rt.block_on([](Engine e) -> runtime::Task<void> {
    auto f = co_await e->symbol_freshness.lock();
    (*f)["SOLUSDT"] = 3.0;
  }(engine));
  move_time(5s);
  // Lies one second before the clock to keep two times apart: the symbol's own entry takes the
  // time of the fill, while the engine-wide last fill time takes the moment of booking.
  const std::int64_t fill_time = clock->now_ms() - 1000;
  rt.block_on(record_fill(engine, "solusdt", "BUY", 150.5, 2, fill_time));  // not tracked: booked all the same

  EXPECT_EQ(read(engine->last_fill_times).at("SOLUSDT"), fill_time);
  EXPECT_EQ(read(engine->symbol_freshness).at("SOLUSDT"), 2.0);
  EXPECT_EQ(engine->last_fill_time.load(), clock->now_ms());
  const auto after = read(engine->config);
  EXPECT_EQ(after.s1_hybrid_margin_per_mille, 60);
  EXPECT_EQ(after.s2_all_trades_weight_percent, 70);
  EXPECT_EQ(after.s3_min_profit_rate_per_mille, 80);
  EXPECT_EQ(after.s4_position_weight_scale, 9);
  EXPECT_EQ(after.s5_bull_bear_scale, 6.0);
  // The fill also reaches the trade guard, under the upper-case symbol although it was recorded as
  // "solusdt".
  const auto realized = rt.block_on(trade_guard::get_realized_trade_price("SOLUSDT"));
  EXPECT_EQ(realized.price, 150.5);
  EXPECT_EQ(realized.side, "BUY");
  EXPECT_TRUE(capture.contains(
      "🎯 [TradingEngine] Record fill: SOLUSDT BUY @ 150.5000 (Qty: 2.0000, Freshness reset to 2.0)"));
  EXPECT_TRUE(capture.contains("🎯 [TradingEngine] Order filled (SOLUSDT): Reset S1-S5 to MAX values (60, 70, 80, 9, "
                               "6.0) before missing order creation"));
}

TEST_F(EngineTest, StopLossShieldMargin) {
  EXPECT_EQ(rt.block_on(get_sl_shield_extra_margin(engine)), 0.0);
  rt.block_on(arm_sl_shield(engine, 0.01));
  EXPECT_EQ(rt.block_on(get_sl_shield_extra_margin(engine)), 0.01);
  rt.block_on(arm_sl_shield(engine, 0.005));  // smaller and still armed: kept
  EXPECT_EQ(rt.block_on(get_sl_shield_extra_margin(engine)), 0.01);
  // Both earlier calls were made at the same clock time, so 180 s lands exactly on the expiry. The
  // margin still counts at that instant and is gone one millisecond later.
  move_time(180s);
  EXPECT_EQ(rt.block_on(get_sl_shield_extra_margin(engine)), 0.01);  // at the expiry
  move_time(1ms);
  EXPECT_EQ(rt.block_on(get_sl_shield_extra_margin(engine)), 0.0);
  rt.block_on(arm_sl_shield(engine, -0.01));  // expired: stored, but not a margin
  EXPECT_EQ(rt.block_on(get_sl_shield_extra_margin(engine)), 0.0);
}

TEST_F(EngineTest, ManualOrderTracker) {
  rt.block_on(register_manual_order(engine, "BTCUSDT", "SELL", 11, 70000, 0.01, 65000));
  // Same base asset and side in other letter case, so this replaces order 11 under the one key
  // "BTC:SELL". With a market price of 0 there is nothing to measure against: the entry takes the
  // order's own price, 66000, as the current price and 0.01 as the distance.
  rt.block_on(register_manual_order(engine, "btcusdt", "sell", 12, 66000, 0.02, 0));
  auto tracker = read(engine->manual_order_tracker);
  ASSERT_EQ(tracker.size(), 1u);
  const ManualOrderEntry& e = tracker.at("BTC:SELL");
  EXPECT_EQ(e.order_id, 12u);
  EXPECT_EQ(e.symbol, "BTC");
  EXPECT_EQ(e.side, "SELL");
  EXPECT_EQ(e.distance, 0.01);
  EXPECT_EQ(e.current_price, 66000);
  EXPECT_EQ(e.registered_at_ms, clock->now_ms());
  // The distance is relative to the second argument and has a floor: 0.1 / 100 = 0.001 is raised
  // to 0.004, while 10 / 100 = 0.1 passes unchanged.
  EXPECT_EQ(manual_order_distance(100.1, 100), 0.004);
  EXPECT_DOUBLE_EQ(manual_order_distance(90, 100), 0.1);
  EXPECT_TRUE(capture.contains(
      "📌 [Manual Order Tracker Registered] BTC SELL #11 @ 70000.0000 (Market: 65000.0000, Dist: 7.69%, Qty: 0.0100)"));

  // Removal builds the same key from base asset and side, so the lower-case side still finds the
  // entry.
  rt.block_on(remove_manual_order(engine, "BTC", "sell"));
  EXPECT_TRUE(read(engine->manual_order_tracker).empty());
}

TEST(EngineSettings, ValuesOutOfRangeKeepThePreviousValue) {
  const records::TradingEngineConfig current = automatic_config();
  // Each case spoils one field of an otherwise valid configuration, so the refusal can be pinned
  // to that field by name.
  struct Case {
    const char* field;
    void (*change)(records::TradingEngineConfig&);
  } refused[] = {
      {"order_update_interval_secs", [](auto& c) { c.order_update_interval_secs = 0; }},
      {"order_update_interval_secs", [](auto& c) { c.order_update_interval_secs = 90'000; }},
      {"s1_hybrid_margin_per_mille", [](auto& c) { c.s1_hybrid_margin_per_mille = -1; }},
      {"s3_min_profit_rate_per_mille", [](auto& c) { c.s3_min_profit_rate_per_mille = std::nan(""); }},
      {"upper_volume_limit_buy", [](auto& c) { c.upper_volume_limit_buy = -50; }},
      {"upper_volume_limit_sell", [](auto& c) { c.upper_volume_limit_sell = std::numeric_limits<double>::infinity(); }},
      {"tp_timing_scale", [](auto& c) { c.tp_timing_scale = 0.5; }},
      {"sl_power_scale", [](auto& c) { c.sl_power_scale = std::nan(""); }},
      {"initial_freshness", [](auto& c) { c.initial_freshness = 0.5; }},
      {"shadow_upper_volume_limit_buy", [](auto& c) { c.shadow_upper_volume_limit_buy = -1.0; }},
  };
  for (const auto& c : refused) {
    records::TradingEngineConfig incoming = current;
    incoming.is_paper_trading = true;  // a field in range goes through beside the refused one
    c.change(incoming);
    const ConfigMerge merged = merge_trading_engine_config(current, incoming);
    EXPECT_EQ(merged.refused, std::vector<std::string>{c.field}) << c.field;
    // The whole record is compared, which shows that the refused field fell back to its previous
    // value and that no other field moved. A NaN that slipped through would also fail here, since
    // NaN equals nothing.
    records::TradingEngineConfig expected = current;
    expected.is_paper_trading = true;
    EXPECT_EQ(merged.config, expected) << c.field;
  }
  records::TradingEngineConfig fine = current;
  // Values at the edge that must pass: one second is the shortest interval taken, and a volume
  // limit of 0 is valid where -50 was refused.
  fine.order_update_interval_secs = 1;
  fine.sl_timing_scale = 9;
  fine.upper_volume_limit_buy = 0;
  fine.shadow_upper_volume_limit_sell = 12.5;
  const ConfigMerge merged = merge_trading_engine_config(current, fine);
  EXPECT_TRUE(merged.refused.empty());
  EXPECT_EQ(merged.config, fine);
}

TEST(Freshness, DecayFromTheLastFill) {
  // Freshness falls by 0.1 for each full step since the fill. With 2.0 over 10 minutes a step is
  // 60,000 ms, so 270,000 ms is 4.5 steps, of which 4 count: 2.0 - 0.4 = 1.6. After 6,000,000 ms
  // the sum would be far below 1.0, which is the floor.
  struct Case {
    double initial;
    std::uint64_t duration;
    std::int64_t age_ms;
    double value;
  } cases[] = {
      {2.0, 10, 270'000, 1.6},  // 4.5 minutes of 60 s steps
      {2.0, 10, 600'000, 1.0},  {2.0, 10, 6'000'000, 1.0}, {1.55, 3, 0, 1.6},  // stored with one decimal
      {2.0, 0, 5'999, 2.0},      // D = 0 counts as 1 minute: 6 s steps
      {2.0, 0, 6'000 * 4, 1.6},  {2.0, 10, -5'000, 2.0},  // a fill in the future: the full value
      {1.0, 3, 1000, 1.0},
  };
  for (const auto& c : cases) {
    // The step depends on the initial value too, so it must be computed from the same pair that
    // the decay is given.
    const double step = freshness_step_ms(c.duration, c.initial);
    EXPECT_DOUBLE_EQ(decayed_freshness(c.initial, c.age_ms, step), c.value) << c.initial << " " << c.age_ms;
  }
  EXPECT_DOUBLE_EQ(freshness_step_ms(10, 2.0), 60'000);
  // From 1.55 down to 1.0 there are 0.55 / 0.1 = 5.5 steps, spread over 180,000 ms. The count of
  // steps is not rounded, hence the tolerance.
  EXPECT_NEAR(freshness_step_ms(3, 1.55), 180'000 / 5.5, 1e-9);
  EXPECT_DOUBLE_EQ(freshness_step_ms(3, 1.05), 180'000);  // a single step of D minutes
}

TEST_F(EngineTest, FreshnessPassDecaysTrackedSymbolsOnly) {
  records::TradingEngineConfig config = automatic_config();
  config.initial_freshness = 2.0;
  config.freshness_duration_mins = 10;
  rt.block_on(set_trading_engine_config(engine, config));
  track({"BTCUSDT", "ETHUSDT"});
  const std::int64_t now = clock->now_ms();
  rt.block_on([](Engine e, std::int64_t t) -> runtime::Task<void> {
    {
      // The inner scope releases the fill times before the scores are locked, so this helper holds
      // one lock at a time.
      auto fills = co_await e->last_fill_times.lock();
      (*fills)["BTCUSDT"] = t - 270'000;
      (*fills)["SOLUSDT"] = t - 270'000;
    }
    auto f = co_await e->symbol_freshness.lock();
    (*f)["BTCUSDT"] = 2.0;
    (*f)["ETHUSDT"] = 1.7;  // never filled: back to 1.0
    (*f)["SOLUSDT"] = 1.9;  // not tracked: kept
  }(engine, now));
  rt.block_on(run_freshness_pass(engine));
  const auto freshness = read(engine->symbol_freshness);
  EXPECT_EQ(freshness.at("BTCUSDT"), 1.6);
  EXPECT_EQ(freshness.at("ETHUSDT"), 1.0);
  EXPECT_EQ(freshness.at("SOLUSDT"), 1.9);
  EXPECT_TRUE(capture.contains("📉 [Freshness] BTCUSDT freshness decayed: 2.0 -> 1.6 (age: 4.5m / wait: 10m)"));
  // This capture sees only what is logged from here on. The clock has not moved, so the second
  // pass computes the same 1.6 and 1.0.
  log::Capture quiet;
  rt.block_on(run_freshness_pass(engine));  // nothing changed: no line
  EXPECT_FALSE(quiet.contains("[Freshness]"));
}

TEST_F(EngineTest, TheSeamTheGuardsSee) {
  auto seam = make_trading_engine_seam(engine);
  EXPECT_FALSE(rt.block_on(seam->paper_mode()));
  EXPECT_EQ(rt.block_on(seam->paper_account()), nullptr);
  core_seams::StrategyScores scores{60, 70, 80, 9, 6};
  // Takes the time as given, without consulting the clock, and writes it together with the five
  // scores.
  rt.block_on(seam->set_fill_state(1234, scores));
  EXPECT_EQ(engine->last_fill_time.load(), 1234);
  EXPECT_EQ(read(engine->config).s4_position_weight_scale, 9);
  core_seams::FillRecord fill{"ETHUSDT", "SELL", 3600, 0.5, clock->now_ms()};
  rt.block_on(seam->record_fill(fill));
  EXPECT_EQ(read(engine->last_fill_times).at("ETHUSDT"), clock->now_ms());

  track({"BTCUSDT"});
  // Run through the interface, the cycle finds neither side for BTCUSDT and reports two created
  // orders. ETHUSDT had a fill booked above but is not tracked, so it adds none.
  auto counts = drive(seam->run_order_update_cycle());
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->missing_created, 2u);
  EXPECT_EQ(counts->sanitized, 0u);
}

}  // namespace
}  // namespace quorvel::trading_engine::test
