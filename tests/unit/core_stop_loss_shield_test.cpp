// The stop-loss shield against the exchange simulator (live, one-way and hedge) and a real
// paper account: one pass at a time through run_stop_loss_shield on the manual clock, with
// the engine's own record behind the core's engine handle.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/core/autonomous/position_math.hpp"
#include "bin/core/autonomous/stop_loss_shield.hpp"
#include "bin/core/links/core_engine.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "binance/market/tickers.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "paper_trading/margin.hpp"
#include "paper_trading/orders.hpp"
#include "support/net/held_request.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/balance_history.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::local_api::test {
namespace {

using nlohmann::json;
using records::FuturesOrder;
using records::FuturesSymbolPosition;

// Runs the stop-loss shield one pass at a time and checks what it leaves behind: the armed margin,
// the last trim time, the orders on the simulator or in the paper account, the event and the log
// lines. A test builds a state over a fresh engine record, seeds a fall in the balance history,
// gives the pass positions and open orders, and then runs it. The expected wave comes from the
// same detector on the same figures, so the margins and trim sizes are not written out by hand. A
// derived fixture starts from the start-up's own balance point instead, and the closing tests call
// the quantity and naming helpers without any fixture.
FuturesSymbolPosition long_leg(std::string symbol, double qty, double entry) {
  FuturesSymbolPosition p;
  p.symbol = std::move(symbol);
  p.long_qty = qty;
  p.long_entry_price = entry;
  return p;
}
FuturesSymbolPosition short_leg(std::string symbol, double qty, double entry) {
  FuturesSymbolPosition p;
  p.symbol = std::move(symbol);
  p.short_qty = qty;
  p.short_entry_price = entry;
  return p;
}

// Holds the engine record next to the state: a test seeds and reads through engine_record what the
// pass reaches through the core's engine handle.
class StopLossShieldTest : public RemoteArmsSimTest {
 protected:
  void SetUp() override {
    RemoteArmsSimTest::SetUp();
    // These prices decide which legs lose. A long entered at 3,600 loses 100 per ETH at 3,500,
    // while a BTC long entered at 60,000 is in profit at 65,000.
    sim().set_price("ETHUSDT", 3500);
    sim().set_price("BTCUSDT", 65000);
    sim().set_price("BNBUSDT", 600);
    sim().set_price("SOLUSDT", 150);
    sim().set_price("XRPUSDT", 0.6);
    // The same 1,000 that the live tests hand to set_live as the accepted balance.
    sim().set_futures_balance("USDT", 1000);
  }

  // The state over a real engine in the mode asked for; the core started `up_ms` ago.
  void make_shield_state(bool paper, bool algo = true, std::int64_t up_ms = 400'000,
                         std::optional<std::int64_t> warmup_ms = std::nullopt) {
    records::TradingEngineConfig config;
    config.is_algo_active = algo;
    config.is_paper_trading = paper;
    // A new engine for each call, so its history, armed margin and last trim time start afresh and
    // one row of a table does not inherit the cooldown of the row before.
    engine_record = trading_engine::new_trading_engine(client, config);
    // The counter gives each paper state an account name of its own, so positions and orders of an
    // earlier one do not show up in it.
    if (paper) account = paper_trading::load_paper_account("P" + std::to_string(++accounts_opened_), clock);
    make_state([&](CoreStateParts& p) {
      p.engine = make_core_engine(engine_record);
      p.config.paper = paper;
      // The uptime is made by dating the start back, not by moving the clock. A test that advances
      // the clock afterwards adds to it: 400 s at the build and 10 s more make 410 s.
      p.started_at_ms = clock->now_ms() - up_ms;
      p.autonomous_warmup_ms = warmup_ms;
      if (paper) p.paper_account = make_paper_account_seam(account);
    });
  }

  // Three balance points, the oldest 50 s back at `before`: the window of two points sees the
  // fall from it to the balance of the pass.
  void set_history(double before) {
    // The points are dated back from the present clock, so a test that advances the clock has to
    // call this again before the next pass. With 1,050 here and 1,000 at the pass, the fall is 50
    // / 1,050, about 4.8 %.
    const std::int64_t now = clock->now_ms();
    trading_engine::BalanceHistory h;
    h.push_back({now - 50'000, before, 0});
    h.push_back({now - 25'000, before, 0});
    h.push_back({now - 1'000, before, 0});
    // The engine and the points go in as parameters, not captures: a coroutine keeps its
    // parameters in its own frame, while captures would live only as long as the lambda object.
    rt.block_on([](trading_engine::Engine e, trading_engine::BalanceHistory points) -> runtime::Task<void> {
      auto held = co_await e->balance_history.lock();
      held->points = std::move(points);
    }(engine_record, std::move(h)));
  }

  // T is deduced from both the slot and the value, so they must agree exactly; an integer literal
  // for a slot of double does not compile.
  template <class T>
  void put(SharedLocked<T> slot, T value) {
    rt.block_on([](SharedLocked<T> s, T v) -> runtime::Task<void> {
      auto held = co_await s->lock();
      *held = std::move(v);
    }(slot, std::move(value)));
  }
  template <class T>
  T get(SharedLocked<T> slot) {
    return rt.block_on([](SharedLocked<T> s) -> runtime::Task<T> {
      auto held = co_await s->lock();
      // Copies the value while the lock is held, so the caller can look at it after the lock is
      // gone.
      co_return *held;
    }(slot));
  }

  // Live: the balance the supervisor accepted, the positions and the open orders it read.
  void set_live(double balance, std::vector<FuturesSymbolPosition> positions, std::vector<FuturesOrder> orders = {}) {
    // This fills only the core's own records. The simulator keeps its positions separately, so a
    // live test that expects a trim also calls set_futures_position with the matching leg;
    // otherwise the exchange would have nothing to reduce.
    put(state->last_balance, balance);
    put(state->positions, std::move(positions));
    put(state->open_orders, std::move(orders));
  }

  // A counter-like order resting on the simulator and its record in the open orders.
  FuturesOrder resting(const std::string& symbol, const std::string& side, double price, const std::string& id) {
    testing::SimOrder o;
    o.symbol = symbol;
    o.side = side;
    // A resting order would open or add to a leg, so in hedge mode BUY belongs to LONG and SELL to
    // SHORT. The mode is read here, so it has to be set before the order is made. The comparison
    // is exact: a lower-case "buy" would come out as SHORT in hedge mode, and the one test that
    // passes it runs one-way.
    o.position_side = sim().hedge_mode() ? (side == "BUY" ? "LONG" : "SHORT") : "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = 0.01;
    o.status = "NEW";
    o.client_order_id = id;
    FuturesOrder f;
    // The record takes the id the simulator gave the order. The cancel sent by the pass then names
    // the resting order, and the test can look up its status by the same id.
    f.orderId = static_cast<std::uint64_t>(sim().add_order(o));
    f.symbol = symbol;
    f.side = side;
    f.status = "NEW";
    f.type = "LIMIT";
    f.clientOrderId = id;
    return f;
  }

  void run_pass() {
    // Wraps the pass, which returns nothing, in a task with a result to hand to run_on_sim_clock.
    // The state is a parameter, so the coroutine's frame keeps it alive until the pass has ended.
    auto pass = [](std::shared_ptr<CoreState> s) -> runtime::Task<bool> {
      co_await run_stop_loss_shield(std::move(s));
      co_return true;
    };
    testing::run_on_sim_clock(rt, *clock, sim(), pass(state), "shield pass");
  }

  // Moves the manual clock and the exchange's together.
  void advance(std::chrono::milliseconds by) {
    // The clock moves first, because the simulator is then set to the time read back from it.
    clock->advance(by);
    sim().set_time(clock->now_ms());
  }

  // Returns a copy taken under the engine's lock, so a test can keep the state of one pass and
  // compare it with the next.
  trading_engine::SlShieldState shield() {
    return rt.block_on([](trading_engine::Engine e) -> runtime::Task<trading_engine::SlShieldState> {
      auto held = co_await e->sl_shield_state.lock();
      co_return *held;
    }(engine_record));
  }

  // Picks out the trims by type: the counter orders the tests place are LIMIT orders. The status
  // is not looked at, so a trim that is already filled is still in the result.
  std::vector<testing::SimOrder> market_orders() {
    std::vector<testing::SimOrder> out;
    for (const auto& o : sim().orders(testing::SimMarket::futures))
      if (o.type == "MARKET") out.push_back(o);
    return out;
  }
  // Counts the requests sent, not the orders that came of them, so a second send shows up even if
  // the exchange made no order from it. Requests of an earlier table row count too unless they are
  // cleared.
  std::size_t order_posts() {
    std::size_t n = 0;
    for (const auto& r : sim().requests())
      if (r.method == "POST" && r.path == "/fapi/v1/order") ++n;
    return n;
  }

  // Takes events off the receiver until it meets the shield's or runs out, so events ahead of it
  // are consumed. A result that is neither empty nor closed but carries no event is passed over.
  // The receiver has to be subscribed before the pass.
  std::optional<records::CoreEvent> shield_event(runtime::BroadcastReceiver<records::CoreEvent>& rx) {
    for (auto got = rx.try_recv(); !got.empty() && !got.closed(); got = rx.try_recv())
      if (got && got->event_type == "autonomous-sl-shield") return *got;
    return std::nullopt;
  }

  // The wave the pass will see: the detector on the same figures.
  trading_engine::DrawdownWave expected_wave(double tb, double tnp) {
    // Reads the history as it stands and, below, the clock as it stands, so it belongs after
    // set_history and right before the pass. Called earlier, the points would have other ages than
    // the pass sees.
    trading_engine::BalanceHistory points = rt.block_on(
        [](trading_engine::Engine e) -> runtime::Task<trading_engine::BalanceHistory> {
          auto held = co_await e->balance_history.lock();
          co_return held->points;
        }(engine_record));
    auto wave = trading_engine::detect_drawdown_wave(tb, tnp, points, clock->now_ms(), 5, 5);
    // A missing wave is reported here, and the empty wave returned below keeps the test from
    // reading an optional without a value.
    EXPECT_TRUE(wave);
    return wave.value_or(trading_engine::DrawdownWave{});
  }

  std::int64_t now_secs() const { return clock->now_ms() / 1000; }
  // The remainder is printed without leading zeros: a clock 42 s past a multiple of 1,000,000 s
  // gives "42", not "000042".
  std::string stamp() const { return std::to_string(now_secs() % 1'000'000); }

  // Replaced by make_shield_state, so history or a last trim time stored before that call stays
  // with the old engine and does not reach the pass.
  trading_engine::Engine engine_record;
};

// ---- Gates --------------------------------------------------------------------------------

TEST_F(StopLossShieldTest, PassIdlesInTheWarmUpWithTheAlgoOffOrWhenStopped) {
  // The rows sit close to their limits. The first is 1 ms short of 300 s and the shortened one 1
  // ms short of its own 10 s. The lengthened one has been up 400 s, which is enough for a pass
  // under the default but not under its setting of 600 s.
  struct Case {
    const char* name;
    bool algo;
    std::int64_t up_ms;
    bool running;
    std::optional<std::int64_t> warmup_ms = std::nullopt;
  };
  const Case cases[] = {
      {"warm-up", true, 299'999, true},
      {"algo off", false, 400'000, true},
      {"stopped", true, 400'000, false},
      {"a shortened warm-up", true, 9'999, true, 10'000},
      {"a lengthened warm-up", true, 400'000, true, 600'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    make_shield_state(false, c.algo, c.up_ms, c.warmup_ms);
    sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
    // The long is losing and the history below falls by half, so with the gates open this pass
    // would have both a wave and a leg to trim.
    set_live(1000, {long_leg("ETHUSDT", 0.1, 3600)});
    set_history(2000);  // a deep fall
    state->running->store(c.running);
    // Cleared last before the pass, so the empty request list below speaks for the pass alone: a
    // closed gate stops it before it even reads from the exchange.
    sim().rest_server().clear_requests();
    run_pass();
    EXPECT_EQ(shield().sl_shield_extra_margin, 0);
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_TRUE(market_orders().empty());
    state->running->store(true);
  }
}

// The warm-up the installation set ends where it says: the pass acts from then on.
TEST_F(StopLossShieldTest, ShortenedWarmUpEndsAtItsSetting) {
  // Uptime and warm-up are equal here. Together with the row of 9,999 ms against 10,000 above,
  // this fixes the limit: the pass idles just below it and acts exactly on it.
  make_shield_state(false, true, 10'000, 10'000);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
  set_live(1000, {long_leg("ETHUSDT", 0.1, 3600)});
  set_history(1050);
  run_pass();
  EXPECT_GT(shield().sl_shield_extra_margin, 0);
  EXPECT_EQ(market_orders().size(), 1u);
}

TEST_F(StopLossShieldTest, SmallNetPositionEndsThePassBeforeTheWave) {
  make_shield_state(false);
  // 0.0028 ETH at 3,500: 9.8 USD of net position.
  set_live(1000, {long_leg("ETHUSDT", 0.0028, 3600)});
  // A fall to half would arm the margin if the detector were asked, so a margin of zero shows that
  // the position size ended the pass and not the lack of a wave.
  set_history(2000);
  run_pass();
  EXPECT_EQ(shield().sl_shield_extra_margin, 0);
  EXPECT_TRUE(market_orders().empty());
}

// ---- Trims, live ----------------------------------------------------------------------------

TEST_F(StopLossShieldTest, NetLongTrimsLosingLongLegsOneWayAndPrunesBuyCounterOrders) {
  advance(std::chrono::seconds(42));  // the pass's stamp: 42
  make_shield_state(false);
  sim().set_hedge_mode(false);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
  FuturesOrder counter_buy = resting("ETHUSDT", "BUY", 3300, "a_c_ETH_1");
  // This order tests the matching: the id is in upper case with spaces around it and the side is
  // in lower case. The log line checked below shows the id trimmed and lowered but the side as
  // recorded. No BNB position is held, so pruning is not limited to the symbols with a leg.
  FuturesOrder cnt_buy = resting("BNBUSDT", "buy", 550, "  QUOR_CNT_bnb_7 ");
  FuturesOrder counter_sell = resting("ETHUSDT", "SELL", 3700, "a_c_ETH_2");
  FuturesOrder manual_buy = resting("ETHUSDT", "BUY", 3200, "quor_man_1");
  // ETH long losing; BTC long in profit; SOL short losing but on the light side.
  set_live(1000,
           {long_leg("ETHUSDT", 0.1, 3600), long_leg("BTCUSDT", 0.01, 60000), short_leg("SOLUSDT", 2, 100)},
           {counter_buy, cnt_buy, counter_sell, manual_buy});
  set_history(1050);
  // 0.1 ETH at 3,500 and 0.01 BTC at 65,000, less 2 SOL short at 150, leave +700. The account is
  // net long, so BUY orders add risk and long legs are the ones to trim.
  const double tnp = 350 + 650 - 300;
  const trading_engine::DrawdownWave wave = expected_wave(1000, tnp);
  auto rx = events->subscribe();
  // Built before the pass from the same clock reading: the prefix, the symbol without USDT, and
  // the stamp.
  const std::string expected_id = "A_SL_ETH_" + stamp();
  ASSERT_EQ(expected_id, "A_SL_ETH_42");
  const std::int64_t pass_secs = now_secs();

  ::testing::internal::CaptureStdout();
  run_pass();
  const std::string out = ::testing::internal::GetCapturedStdout();

  // The margin is armed for 180 s.
  EXPECT_DOUBLE_EQ(shield().sl_shield_extra_margin, wave.extra_margin);
  // Both BUY counter orders went, the SELL one and the manual BUY stay.
  EXPECT_EQ(sim().order(testing::SimMarket::futures, counter_buy.orderId)->status, "CANCELED");
  EXPECT_EQ(sim().order(testing::SimMarket::futures, cnt_buy.orderId)->status, "CANCELED");
  EXPECT_EQ(sim().order(testing::SimMarket::futures, counter_sell.orderId)->status, "NEW");
  EXPECT_EQ(sim().order(testing::SimMarket::futures, manual_buy.orderId)->status, "NEW");
  // The id is expected in lower case, although the order was already placed that way; the BNB
  // order below shows the difference.
  EXPECT_NE(out.find(fmt::format("🛡️ [SL Shield B1] Pruned risk-increasing counter order ETHUSDT BUY #{} (a_c_eth_1)",
                                 counter_buy.orderId)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("Pruned risk-increasing counter order BNBUSDT buy #{} (quor_cnt_bnb_7)",
                                 cnt_buy.orderId)),
            std::string::npos)
      << out;

  // One reduce-only SELL of the ETH leg, no position side.
  const auto orders = market_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].symbol, "ETHUSDT");
  EXPECT_EQ(orders[0].side, "SELL");
  EXPECT_EQ(orders[0].position_side, "BOTH");
  EXPECT_TRUE(orders[0].reduce_only);
  EXPECT_EQ(orders[0].client_order_id, expected_id);
  // The last argument is the quantity step for the symbol. The size is the wave's share of 0.1 ETH
  // in whole steps and at most 35 % of the leg, so no more than 0.035. The optional is read
  // unchecked because even two steps, 7 USDT, clear the smallest order.
  const double q = *shield_trim_quantity(0.1, 3500, wave.trim_fraction, 0.001);
  EXPECT_DOUBLE_EQ(orders[0].orig_qty, q);

  // The last trim time is kept in whole seconds, unlike the margin's expiry, which is in
  // milliseconds.
  EXPECT_EQ(engine_record->last_sl_shield_at.load(), pass_secs);
  EXPECT_NE(out.find(fmt::format("🛡️ [SL Shield Complete] Wave ULTRA_SHARP | TB Drop: -{:.2f}% | TNP Surge: +{:.2f}% | "
                                 "Trimmed 1 pos (~{:.2f} USDT) | ExtraMargin: +{:.2f}%",
                                 wave.drop * 100, wave.tnp_surge * 100, q * 3500, wave.extra_margin * 100)),
            std::string::npos)
      << out;
  // The trade guard knows the trim.
  EXPECT_EQ(rt.block_on(trade_guard::get_reference_price("ETHUSDT", std::string("SELL"))), 3500);

  auto event = shield_event(rx);
  ASSERT_TRUE(event);
  const json& p = event->payload;
  EXPECT_EQ(p["waveType"], "ULTRA_SHARP");
  EXPECT_EQ(p["trimmedAssets"], 1);
  EXPECT_DOUBLE_EQ(p["trimmedUsd"].get<double>(), q * 3500);
  // The drop and the rise are sent as percentages, while trimRatio and extraVelocityMargin below
  // stay fractions. A wave with a drop of 0.047 goes out as 4.7.
  EXPECT_DOUBLE_EQ(p["tbDropPercent"].get<double>(), wave.drop * 100);
  EXPECT_DOUBLE_EQ(p["tnpRisePercent"].get<double>(), wave.tnp_surge * 100);
  EXPECT_DOUBLE_EQ(p["trimRatio"].get<double>(), wave.trim_fraction);
  EXPECT_DOUBLE_EQ(p["extraVelocityMargin"].get<double>(), wave.extra_margin);
  EXPECT_EQ(p["cooldownSecs"], wave.cooldown_secs);
  EXPECT_EQ(p["isPaperTrading"], false);
  EXPECT_TRUE(p["timestamp"].is_number_integer());
  // The fast snapshot reached the cloud.
  EXPECT_TRUE(testing::eventually([&] { return !cloud.pushes(kArmsDevice).empty(); }));
}

// The mirror of the net-long test: 0.001 BTC at 65,000 less 0.1 ETH at 3,500 is 65 - 350 = -285,
// so SELL orders add risk and the losing short is bought back.
TEST_F(StopLossShieldTest, NetShortTrimsLosingShortLegsInHedgeModeAndPrunesSellCounterOrders) {
  make_shield_state(false);
  // Set before the orders are made, because resting() picks their position side by the mode.
  sim().set_hedge_mode(true);
  sim().set_futures_position("ETHUSDT", "SHORT", -0.1, 3400);
  FuturesOrder counter_sell = resting("ETHUSDT", "SELL", 3700, "A_C_ETH_3");
  FuturesOrder counter_buy = resting("ETHUSDT", "BUY", 3300, "a_c_ETH_4");
  // ETH short losing; a small BTC long below its entry stays (light side).
  set_live(1000, {short_leg("ETHUSDT", 0.1, 3400), long_leg("BTCUSDT", 0.001, 70000)}, {counter_sell, counter_buy});
  set_history(1050);
  run_pass();

  EXPECT_EQ(sim().order(testing::SimMarket::futures, counter_sell.orderId)->status, "CANCELED");
  EXPECT_EQ(sim().order(testing::SimMarket::futures, counter_buy.orderId)->status, "NEW");
  const auto orders = market_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].symbol, "ETHUSDT");
  EXPECT_EQ(orders[0].side, "BUY");
  EXPECT_EQ(orders[0].position_side, "SHORT");
  // In hedge mode the position side already names the leg to reduce, and Binance futures does not
  // accept the reduce-only flag there, so the order must go without it.
  EXPECT_FALSE(orders[0].reduce_only);
  EXPECT_GT(engine_record->last_sl_shield_at.load(), 0);
}

TEST_F(StopLossShieldTest, CooldownArmsAndPrunesButTrimsNothing) {
  make_shield_state(false);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
  FuturesOrder counter_buy = resting("ETHUSDT", "BUY", 3300, "a_c_ETH_1");
  set_live(1000, {long_leg("ETHUSDT", 0.1, 3600)}, {counter_buy});
  set_history(1050);
  // Ten seconds ago, inside the wave's cooldown. The exact value is kept to show further down that
  // a pass which trims nothing does not push the cooldown forward.
  const std::int64_t last = now_secs() - 10;
  engine_record->last_sl_shield_at.store(last);
  auto rx = events->subscribe();
  run_pass();
  EXPECT_GT(shield().sl_shield_extra_margin, 0);
  EXPECT_EQ(sim().order(testing::SimMarket::futures, counter_buy.orderId)->status, "CANCELED");
  EXPECT_TRUE(market_orders().empty());
  EXPECT_EQ(engine_record->last_sl_shield_at.load(), last);
  EXPECT_FALSE(shield_event(rx));
}

TEST_F(StopLossShieldTest, ArmedMarginFollowsTheStrongerWaveAndRearmsAfterExpiry) {
  make_shield_state(false);
  // A leg in profit: the waves arm the margin, nothing is trimmed.
  set_live(1000, {long_leg("ETHUSDT", 0.1, 3000)});
  // The steps fall by about 1.8 %, 1.5 %, 4.8 % and 1.5 % to 1,000. They run at 0, 10, 20 and 201
  // s. The third restarts the 180 s, so its margin ends at 200 s and the fourth, 1 s later, can
  // arm again although its wave is weaker.
  struct Step {
    const char* name;
    std::chrono::milliseconds wait;
    double before;          // the balance 50 s back
    bool expect_rearm;      // the margin and expiry are this pass's
  };
  const Step steps[] = {
      {"medium wave arms", std::chrono::milliseconds(0), 1018.5, true},
      {"weaker wave within 180 s leaves it", std::chrono::seconds(10), 1015.2, false},
      {"stronger wave raises and restarts", std::chrono::seconds(10), 1050, true},
      {"weaker wave after expiry re-arms", std::chrono::seconds(181), 1015.2, true},
  };
  trading_engine::SlShieldState previous;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    advance(s.wait);
    set_history(s.before);
    const trading_engine::DrawdownWave wave = expected_wave(1000, 350);
    // Taken before the pass, since the expiry is counted from the time the pass started at.
    const std::int64_t now = clock->now_ms();
    run_pass();
    const trading_engine::SlShieldState armed = shield();
    if (s.expect_rearm) {
      EXPECT_DOUBLE_EQ(armed.sl_shield_extra_margin, wave.extra_margin);
      EXPECT_EQ(armed.sl_shield_expires_at_ms, now + 180'000);
    } else {
      // Checks the step's own premise: if this wave were not weaker than the armed margin, an
      // unchanged margin would prove nothing.
      EXPECT_LT(wave.extra_margin, previous.sl_shield_extra_margin);
      EXPECT_EQ(armed.sl_shield_extra_margin, previous.sl_shield_extra_margin);
      EXPECT_EQ(armed.sl_shield_expires_at_ms, previous.sl_shield_expires_at_ms);
    }
    previous = armed;
  }
  EXPECT_TRUE(market_orders().empty());
}

TEST_F(StopLossShieldTest, LegsUnderSixUsdtAreNotExaminedAndTheGuardSkipsWithADebugLine) {
  make_shield_state(false);
  // Lowered from 3,500 so that 0.002 ETH comes to exactly 6 USDT, the limit itself.
  sim().set_price("ETHUSDT", 3000);
  // Both legs losing; the guard's last buy at the same price holds a SELL there.
  rt.block_on(trade_guard::record_realized_trade("ETHUSDT", "BUY", 3000, 1, clock->now_ms()));
  rt.block_on(trade_guard::record_realized_trade("XRPUSDT", "BUY", 0.6, 1, clock->now_ms()));
  // The BTC leg is in profit and so no candidate for a trim, but its 65 USDT lift the net position
  // to about 77, well above the small position that ends a pass early.
  set_live(1000, {long_leg("ETHUSDT", 0.002, 3600), long_leg("XRPUSDT", 9.98, 0.7), long_leg("BTCUSDT", 0.001, 60000)});
  set_history(1050);
  const log::Level before = log::max_level();
  // The guard's skip is logged at debug level, so the level is raised for the pass and put back
  // afterwards for the tests that follow.
  log::set_max_level(log::Level::debug);
  log::Capture capture;
  run_pass();
  log::set_max_level(before);
  // 0.002 x 3,000 = 6 USDT: examined; 9.98 x 0.6 = 5.988 USDT: not.
  EXPECT_TRUE(capture.contains("🛡️ [SL Shield B2] Skipping ETHUSDT SELL @ 3000.0000: 4-rule P_last proximity gate holds."));
  // The guard would hold XRP as well and log it, so the missing line shows that the leg was
  // dropped for its size before the guard was asked.
  EXPECT_FALSE(capture.contains("Skipping XRPUSDT"));
  EXPECT_TRUE(market_orders().empty());
}

TEST_F(StopLossShieldTest, EveryTrimFailingLeavesTheLastTrimTimeForTheNextTick) {
  // An answer that succeeds as a request but reports an order that ended with nothing executed.
  // The pass has to read the status and the filled quantity, not just the absence of an error.
  testing::SimFault expired;
  expired.path = "/fapi/v1/order";
  expired.method = "POST";
  testing::ScriptedResponse answer;
  answer.body = R"({"orderId":77,"symbol":"ETHUSDT","status":"EXPIRED","executedQty":"0","origQty":"0.018",)"
                R"("type":"MARKET","side":"SELL","clientOrderId":"A_SL_ETH_0"})";
  expired.response = answer;
  struct Case {
    const char* name;
    testing::SimFault fault;
    const char* error;
  };
  const Case cases[] = {
      {"refused", testing::SimFault::exchange_error(-2022).on("/fapi/v1/order", "POST"), "Market order failed:"},
      {"ended unfilled", expired, "Market order ended without a fill: EXPIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    make_shield_state(false);
    sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
    set_live(1000, {long_leg("ETHUSDT", 0.1, 3600)});
    set_history(1050);
    sim().script_fault(c.fault);
    auto rx = events->subscribe();
    ::testing::internal::CaptureStderr();
    run_pass();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("❌ [SL Shield Real] Trim error for ETHUSDT: ") + c.error), std::string::npos) << err;
    // Zero means no trim was ever recorded, so no cooldown runs and the next tick may try again.
    // The margin checked below stays armed regardless: it depends on the wave, not on the trims.
    EXPECT_EQ(engine_record->last_sl_shield_at.load(), 0);
    EXPECT_FALSE(shield_event(rx));
    EXPECT_GT(shield().sl_shield_extra_margin, 0);
    // A fault left over from this row would answer the order of the next one.
    sim().clear_faults();
  }
}

// The exchange filled the trim but its answer was lost, or was a 5xx / -1007: the order road
// reads it back, and the trim counts as done (no error line), sent once.
TEST_F(StopLossShieldTest, TrimWhoseAnswerIsLostOrUnknownIsReadBackAndNeverSentAgain) {
  struct Case {
    const char* name;
    testing::SimFault fault;
  };
  const Case cases[] = {
      {"lost", testing::SimFault::dropped()},
      {"503", testing::SimFault::error(503, -1007, "Timeout waiting for response from backend server. Send status "
                                                   "unknown; execution status unknown.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    // order_posts counts the recorded requests, so the POST of the row before would make the
    // expected 1 a 2.
    sim().rest_server().clear_requests();
    rt.block_on(reset_trade_guard());  // the case before left its trim as the guard's last price
    make_shield_state(false);
    sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
    set_live(1000, {long_leg("ETHUSDT", 0.1, 3600)});
    set_history(1050);
    // With processed() the simulator carries out the order and only then spoils the answer, so the
    // position has changed although the pass is told of a failure.
    sim().script_fault(c.fault.on("/fapi/v1/order", "POST").processed());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_pass();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One POST shows that the order was not sent again, and the FILLED order below that the first
    // one did go through.
    EXPECT_EQ(order_posts(), 1u);
    ASSERT_EQ(market_orders().size(), 1u);
    EXPECT_EQ(market_orders()[0].status, "FILLED");
    EXPECT_EQ(engine_record->last_sl_shield_at.load(), now_secs());
    EXPECT_EQ(err.find("Trim error"), std::string::npos) << err;
    EXPECT_NE(out.find("🛡️ [SL Shield Complete] Wave "), std::string::npos) << out;
    EXPECT_NE(out.find("| Trimmed 1 pos"), std::string::npos) << out;
  }
}

// A trim whose outcome the reads cannot settle is not counted, but it starts the cooldown:
// the next pass does not trim the leg again under another id.
TEST_F(StopLossShieldTest, TrimOfUnknownOutcomeStartsTheCooldownAndIsNotSentAgain) {
  make_shield_state(false);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
  set_live(1000, {long_leg("ETHUSDT", 0.1, 3600)});
  set_history(1050);
  sim().script_fault(testing::SimFault::error(503, -1007, "Timeout waiting for response from backend server.")
                         .on("/fapi/v1/order", "POST")
                         .processed());
  // Both attempts to read the order back fail too, so the pass can settle neither a fill nor a
  // refusal. With one failure only, the second read would find the filled order.
  sim().script_fault(testing::SimFault::error(503, -1001, "Internal error.").on("/fapi/v1/order", "GET").times(2));
  auto rx = events->subscribe();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  run_pass();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("⚠️ [SL Shield Real] Trim of ETHUSDT has an unknown outcome, it is not sent again: Market order "
                     "failed: 503 Service Unavailable"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Trim error"), std::string::npos) << err;
  EXPECT_EQ(out.find("[SL Shield Complete]"), std::string::npos) << out;
  EXPECT_FALSE(shield_event(rx));
  // Unlike a trim known to have failed, which leaves 0 here, an unknown one counts as the last
  // trim: it may have been filled, and another would reduce the leg twice.
  EXPECT_EQ(engine_record->last_sl_shield_at.load(), now_secs());

  advance(std::chrono::seconds(10));
  // Seeded again with points dated from the moved clock, so the second pass meets the same deep
  // fall and only the cooldown holds it back.
  set_history(1050);
  run_pass();
  // The count covers both passes, as the requests were not cleared between them.
  EXPECT_EQ(order_posts(), 1u);
}

TEST_F(StopLossShieldTest, SymbolClaimedByAnotherPassIsLeftAlone) {
  make_shield_state(false);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
  sim().set_futures_position("BNBUSDT", "BOTH", 1, 650);
  set_live(1000, {long_leg("ETHUSDT", 0.1, 3600), long_leg("BNBUSDT", 1, 650)});
  set_history(1050);
  {
    // The claim is held for the length of this block and given up when it closes. The pass must
    // skip ETH without waiting for it and go on to the BNB leg.
    std::optional<SymbolClaim> held = claim_symbol("ETHUSDT");
    ASSERT_TRUE(held);
    run_pass();
  }
  const auto orders = market_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].symbol, "BNBUSDT");
  EXPECT_TRUE(claim_symbol("ETHUSDT"));  // released with its holder
}

// ---- Trims, paper ---------------------------------------------------------------------------

TEST_F(StopLossShieldTest, PaperTrimReducesTheLegAndPutsItsFillFirstInTheCappedList) {
  make_shield_state(true);
  // A long opened at 3,600 now at 3,500; a short in profit stays.
  auto opened = rt.block_on(paper_trading::execute_paper_market_order(account, "ETHUSDT", "BUY", 0.1, 3600,
                                                                       std::string("LONG"), false, std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  auto shorted = rt.block_on(paper_trading::execute_paper_market_order(account, "BNBUSDT", "SELL", 0.05, 650,
                                                                       std::string("SHORT"), false, std::nullopt));
  ASSERT_TRUE(shorted) << shorted.error();
  rt.block_on(reset_trade_guard());  // the opening fills would hold a trim at a loss
  auto counter = rt.block_on(paper_trading::create_paper_order(account, "ETHUSDT", "BUY", 3300, 0.01,
                                                                std::nullopt, std::string("a_c_ETH_5")));
  ASSERT_TRUE(counter) << counter.error();
  auto manual = rt.block_on(paper_trading::create_paper_order(account, "ETHUSDT", "BUY", 3200, 0.01,
                                                               std::nullopt, std::string("quor_man_1")));
  ASSERT_TRUE(manual) << manual.error();
  std::map<std::string, std::vector<records::MergedTrade>> trades;
  // The list starts at its full 1,000 entries, so the new fill has to push one out: the size stays
  // the same while the front entry changes.
  trades["ETHUSDT"].resize(1000);
  put(state->trades_by_symbol, trades);

  // Fetches the market's prices to value the account as the pass will. The history is then set 5 %
  // above that balance, a fall of about 4.8 % whatever the opening trades cost.
  auto tickers = rt.block_on(binance::get_all_tickers(client));
  std::optional<paper_trading::PriceMap> prices = tickers;
  const double tb = total_balance_of(rt.block_on(paper_trading::get_paper_account_summary(account, prices)));
  set_history(tb * 1.05);
  // The long of 350 less the short of 0.05 BNB at 600, which is 30, leaves a net long of 320.
  const double tnp = 0.1 * 3500 - 0.05 * 600;
  const trading_engine::DrawdownWave wave = expected_wave(tb, tnp);
  const double q = *shield_trim_quantity(0.1, 3500, wave.trim_fraction, 0.001);
  const std::string expected_id = "A_SL_ETH_" + stamp();
  auto rx = events->subscribe();
  run_pass();

  auto positions = rt.block_on(paper_trading::get_paper_positions(account));
  for (const auto& p : positions) {
    // The quantities are results of floating-point subtraction, so they are compared within a tiny
    // margin and not for equality.
    if (p.symbol == "ETHUSDT") { EXPECT_NEAR(p.long_qty, 0.1 - q, 1e-12); }
    if (p.symbol == "BNBUSDT") { EXPECT_NEAR(p.short_qty, 0.05, 1e-12); }
  }
  const auto list = get(state->trades_by_symbol)["ETHUSDT"];
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.front().clientOrderId, expected_id);
  EXPECT_EQ(list.front().side, "SELL");
  EXPECT_GT(engine_record->last_sl_shield_at.load(), 0);
  auto event = shield_event(rx);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload["isPaperTrading"], true);
  EXPECT_TRUE(market_orders().empty());  // nothing reached the exchange
  // The paper BUY counter order went; the manual one stays.
  std::vector<std::uint64_t> open;
  for (const auto& o : rt.block_on(paper_trading::get_paper_open_orders(account, std::nullopt))) open.push_back(o.orderId);
  EXPECT_EQ(open, std::vector<std::uint64_t>{manual->orderId});
}

// The state comes in by value, so the coroutine's frame keeps it alive while it waits for the
// lock. The lock is held until the coroutine ends, after the mode is written.
runtime::Task<void> switch_mode(std::shared_ptr<CoreState> state, bool paper) {
  auto config = co_await state->config->lock();
  config->paper = paper;
}

// The user switches to paper trading while the pass waits on the exchange (a late answer): no cancel and no
// trim the pass decided in live mode reaches the exchange after the switch; the simulator keeps the orders and
// the positions the pass did not reach.
TEST_F(StopLossShieldTest, ASwitchToPaperDuringThePassSendsNothingToTheExchangeAfterIt) {
  // Each row switches the mode at a later point of the same pass: before anything was sent, after
  // the cancels, and after the first trim went out. The later the switch, the more has reached the
  // exchange by then.
  struct Case {
    const char* name;
    const char* late_path;  // the request the switch comes during
    const char* late_method;
    bool pruned;           // the counter order went before the switch
    // The -1 of the last row is not compared with anything: where a trim is expected, the test
    // only checks that the ETH position became smaller than 0.1.
    double eth_left;       // 0.1 untouched
    std::size_t trims;
  };
  const Case cases[] = {
      {"during the price read: no prune, no trim", "/fapi/v1/ticker/24hr", "GET", false, 0.1, 0},
      {"during the balance confirmation: the prune went, no trim", "/fapi/v2/account", "GET", true, 0.1, 0},
      {"during the first trim: the second leg is not trimmed", "/fapi/v1/order", "POST", true, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    sim().set_futures_balance("USDT", 1000);
    make_shield_state(false);
    // The last row trims a leg, and a trade price left in the guard by earlier activity could hold
    // that SELL back.
    rt.block_on(reset_trade_guard());
    sim().set_hedge_mode(false);
    sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3600);
    sim().set_futures_position("BNBUSDT", "BOTH", 1, 650);
    FuturesOrder counter_buy = resting("ETHUSDT", "BUY", 3300, "a_c_ETH_1");
    set_live(1000, {long_leg("ETHUSDT", 0.1, 3600), long_leg("BNBUSDT", 1, 650)}, {counter_buy});
    set_history(1050);
    // With prices in the cache the pass might not ask for them, and the first row waits for
    // exactly that request. Clearing it forces the read.
    client->ticker_cache.with([](auto& cache) { cache.clear(); });
    ::testing::internal::CaptureStdout();
    // Holds the answer to the named request back for 1.5 s, runs the pass, and switches the mode
    // while the pass is waiting. The result tells whether the request came at all.
    const bool arrived = testing::run_while_request_held(
        sim(), testing::SimFault::delayed(std::chrono::milliseconds(1500)).on(c.late_path, c.late_method),
        [&] { run_pass(); }, [&] { rt.block_on(switch_mode(state, true)); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // If the request never came, the switch did not fall inside the pass and the checks below
    // would say nothing.
    ASSERT_TRUE(arrived);

    EXPECT_NE(out.find("⚠️ [SL Shield] Trading mode changed during the shield pass. Aborting shield pass."),
              std::string::npos)
        << out;
    EXPECT_EQ(sim().order(testing::SimMarket::futures, counter_buy.orderId)->status, c.pruned ? "CANCELED" : "NEW");
    const auto orders = market_orders();
    EXPECT_EQ(orders.size(), c.trims);
    if (c.trims > 0 && !orders.empty()) {
      EXPECT_EQ(orders[0].symbol, "ETHUSDT");
      EXPECT_LT(sim().position("ETHUSDT", "BOTH")->amount, 0.1);
    } else {
      EXPECT_DOUBLE_EQ(sim().position("ETHUSDT", "BOTH")->amount, c.eth_left);
    }
    // BNB is the second leg and also losing, so it would be trimmed in an undisturbed pass. It
    // stays whole in all three rows, also where the ETH trim was already on its way.
    EXPECT_DOUBLE_EQ(sim().position("BNBUSDT", "BOTH")->amount, 1);
    // A trim sent before the switch starts the cooldown all the same; the pass reports nothing.
    EXPECT_EQ(engine_record->last_sl_shield_at.load() > 0, c.trims > 0);
    EXPECT_EQ(out.find("[SL Shield Complete]"), std::string::npos) << out;
  }
}

// The mirror: a paper pass overtaken by a switch to live trading neither prunes nor trims the paper account.
TEST_F(StopLossShieldTest, ASwitchToLiveDuringAPaperPassLeavesThePaperAccount) {
  make_shield_state(true);
  auto opened = rt.block_on(paper_trading::execute_paper_market_order(account, "ETHUSDT", "BUY", 0.1, 3600,
                                                                       std::string("LONG"), false, std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  rt.block_on(reset_trade_guard());
  auto counter = rt.block_on(paper_trading::create_paper_order(account, "ETHUSDT", "BUY", 3300, 0.01,
                                                                std::nullopt, std::string("a_c_ETH_5")));
  ASSERT_TRUE(counter) << counter.error();
  auto tickers = rt.block_on(binance::get_all_tickers(client));
  std::optional<paper_trading::PriceMap> prices = tickers;
  const double tb = total_balance_of(rt.block_on(paper_trading::get_paper_account_summary(account, prices)));
  // A fall of about 4.8 % on a losing long: without the switch this pass would have both a counter
  // order to prune and a leg to trim, so an untouched account is due to the switch.
  set_history(tb * 1.05);
  // Empties the cache so that the pass has to read the prices, which is the request held back
  // below.
  client->ticker_cache.with([](auto& cache) { cache.clear(); });
  ::testing::internal::CaptureStdout();
  const bool arrived = testing::run_while_request_held(
      sim(), testing::SimFault::delayed(std::chrono::milliseconds(1500)).on("/fapi/v1/ticker/24hr", "GET"),
      [&] { run_pass(); }, [&] { rt.block_on(switch_mode(state, false)); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);

  EXPECT_NE(out.find("⚠️ [SL Shield] Trading mode changed during the shield pass. Aborting shield pass."),
            std::string::npos)
      << out;
  for (const auto& p : rt.block_on(paper_trading::get_paper_positions(account)))
    if (p.symbol == "ETHUSDT") { EXPECT_NEAR(p.long_qty, 0.1, 1e-12); }
  std::vector<std::uint64_t> open;
  for (const auto& o : rt.block_on(paper_trading::get_paper_open_orders(account, std::nullopt))) open.push_back(o.orderId);
  EXPECT_EQ(open, std::vector<std::uint64_t>{counter->orderId});
  EXPECT_TRUE(market_orders().empty());
}

TEST_F(StopLossShieldTest, PaperPassValuesAPositionTheMarketStreamDoesNotFollow) {
  make_shield_state(true);
  // A long opened at 165 now at 150: a loss of 60 the balance must show.
  auto opened = rt.block_on(paper_trading::execute_paper_market_order(account, "SOLUSDT", "BUY", 4, 165,
                                                                       std::string("LONG"), false, std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  rt.block_on(reset_trade_guard());
  // Valued without prices, the account does not show the loss of (165 - 150) x 4 = 60. With the
  // history at this figure, the fall the pass sees is that loss and nothing else.
  const double unpriced = total_balance_of(rt.block_on(paper_trading::get_paper_account_summary(account, std::nullopt)));
  set_history(unpriced);
  // The stream keeps its own symbol current, so the cache passes for the whole market.
  records::TickerSnapshot btc;
  btc.symbol = "BTCUSDT";
  btc.price = 65000;
  btc.timestamp = binance::ticker_time_now(client);
  // Only BTC goes in, with a current time. A pass content with this cache would find no price for
  // SOL, miss the loss of 60 and see no wave.
  client->ticker_cache.with([&](auto& cache) { cache.insert_or_assign("BTCUSDT", btc); });
  // Called for its check alone: it confirms that a fall of 60 with a net position of 4 x 150 = 600
  // does make a wave, so the trim expected below has its cause.
  expected_wave(unpriced - 60, 4 * 150);
  run_pass();

  auto positions = rt.block_on(paper_trading::get_paper_positions(account));
  ASSERT_EQ(positions.size(), 1u);
  // Smaller but still open: a trim takes a share of the leg, at most 35 %, and does not close it.
  EXPECT_LT(positions[0].long_qty, 4.0);
  EXPECT_GT(positions[0].long_qty, 0.0);
  EXPECT_GT(engine_record->last_sl_shield_at.load(), 0);
  EXPECT_TRUE(market_orders().empty());  // nothing reached the exchange
}

// ---- After the start-up's balance point ------------------------------------------------------

class StopLossShieldAfterStartupTest : public StopLossShieldTest {
 protected:
  // Runs the start-up's read of the account, which leaves the first point in the engine's history.
  // The state and the simulator's positions have to be in place before it.
  void hydrate() {
    auto hydration = [](std::shared_ptr<CoreState> s, trading_engine::Engine e) -> runtime::Task<bool> {
      co_await hydrate_state(std::move(s), true, std::move(e));
      co_return true;
    };
    testing::run_on_sim_clock(rt, *clock, sim(), hydration(state, engine_record), "hydration");
  }
  trading_engine::BalanceHistory history() {
    return rt.block_on([](trading_engine::Engine e) -> runtime::Task<trading_engine::BalanceHistory> {
      auto held = co_await e->balance_history.lock();
      co_return held->points;
    }(engine_record));
  }
  // The engine's sweeps after the start-up: a point every 26 s, the balance falling evenly by
  // `fall` of the first point's, the net position `tnp` throughout.
  void sweeps_after_startup(double fall, double tnp) {
    // Reads the front of the history without a check, so hydrate() must have left a point there
    // first.
    const double start = history().front().balance;
    for (int i = 1; i <= 12; ++i) {
      advance(std::chrono::seconds(26));
      // With a fall of 0.022 the sixth point lies 1.1 % under the start and the twelfth the full
      // 2.2 %, 312 s after the start-up.
      const double balance = start * (1 - fall * i / 12);
      ASSERT_TRUE(rt.block_on(
          trading_engine::record_balance_point(engine_record, clock->now_ms(), balance, tnp, false)));
      // The pass takes its balance from the core's record, not from the history, so both have to
      // follow each sweep.
      put(state->last_balance, balance);
    }
  }
};

// The position is worth 0.2 x 3,500 = 700 from the first point to the last. If the start-up's
// point carried a net position of zero, the same 700 would look like a rise during the fall and
// could turn a harmless decline into a wave.
TEST_F(StopLossShieldAfterStartupTest, HeldPositionsAreNotANetPositionRiseFromTheStartupPoint) {
  // A long held from before the start: 0.2 ETH bought at 3,600, now at 3,500 (exposure 0.7).
  make_shield_state(false);
  sim().set_hedge_mode(false);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.2, 3600);
  hydrate();
  const trading_engine::BalanceHistory startup = history();
  ASSERT_EQ(startup.size(), 1u);
  // The point values the positions read at the market's price, as the sweeps' points do.
  EXPECT_DOUBLE_EQ(startup.front().total_net_position, 0.2 * 3500);

  // A fall of 2.2 % over five minutes with the position unchanged: only the window starting at
  // the start-up's point sees a fall deep enough, and not one deep enough on its own.
  sweeps_after_startup(0.022, 0.2 * 3500);
  run_pass();
  EXPECT_EQ(shield().sl_shield_extra_margin, 0);
  EXPECT_TRUE(market_orders().empty());
  // Stricter than the empty order list: not even a refused trim was sent.
  EXPECT_EQ(order_posts(), 0u);
  ASSERT_EQ(sim().positions().size(), 1u);
}

TEST_F(StopLossShieldAfterStartupTest, UnreadPositionsAddNoStartupPoint) {
  make_shield_state(false);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.2, 3600);
  // Fails two reads of the positions and leaves the balance request alone, so the start-up has a
  // balance but does not know the net position that belongs to it.
  sim().script_fault(
      testing::SimFault::error(400, -1102, "Mandatory parameter was not sent").on("/fapi/v2/positionRisk").times(2));
  hydrate();
  EXPECT_GT(get(state->last_balance), 0);  // the balance is still taken
  // A point with an unknown net position would make the first sweep after it look like a rise, so
  // none is stored.
  EXPECT_TRUE(history().empty());
}

// ---- The pieces -------------------------------------------------------------------------------

TEST(StopLossShieldQuantity, ShareRaisedToTheMinimumOrderWithinThirtyFivePercent) {
  // The first row traced: 5 % of 0.01 is 0.0005, worth 1.5 USDT. The smallest order of 5.1 USDT
  // needs 0.0017 at 3,000, which the step of 0.001 raises to 0.002, and that fits under 35 % of
  // 0.01. In the last row the cap itself is 0.035, worth 1.4 USDT, so there is no order.
  struct Case {
    double qty, price, ratio, step;
    std::optional<double> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0.01, 3000, 0.05, 0.001, 0.002},   // 0.001 is 3 USDT; 0.002 fits under 0.0035
      {0.004, 3000, 0.05, 0.001, std::nullopt},  // 0.002 over the cap of 0.0014
      {1, 100, 0.1, 0.001, 0.1},
      {1, 100, 0.5, 0.001, 0.35},         // the cap
      {1, 100, nan, 0.001, 0.35},         // no share: the cap
      {0.1, 40, 0.25, 0.001, std::nullopt},  // even the cap is under 5.1 USDT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.qty << " @ " << c.price << " x " << c.ratio);
    const auto q = shield_trim_quantity(c.qty, c.price, c.ratio, c.step);
    // Stops the test if only one side has a value, so the comparison below does not read an empty
    // expectation.
    ASSERT_EQ(q.has_value(), c.expected.has_value());
    if (q) { EXPECT_DOUBLE_EQ(*q, *c.expected); }
  }
}

// Counter ids are matched by prefix, whatever their case or surrounding spaces. The shield's own
// trims begin with a_sl_ and must not match, and an order without an id is not taken for a counter
// order.
TEST(StopLossShieldPieces, CounterOrderIdsAndWaveNames) {
  EXPECT_TRUE(is_counter_order_id(std::string(" A_C_BTC_1 ")));
  EXPECT_TRUE(is_counter_order_id(std::string("quor_cnt_9")));
  EXPECT_FALSE(is_counter_order_id(std::string("a_sl_btc_1")));
  EXPECT_FALSE(is_counter_order_id(std::nullopt));
  EXPECT_EQ(drawdown_wave_name(0), "ULTRA_SHARP");
  EXPECT_EQ(drawdown_wave_name(4), "SMOOTH");
}

}  // namespace
}  // namespace quorvel::core::local_api::test
