// The harvest replenishment: the buy-back ratio and quantity as tables, and whole passes of
// run_harvest_replenishment on the manual clock against the exchange simulator (hedge and
// one-way accounts) and a real paper account priced from the simulator's tickers, after a
// harvest record written into the core's state; what a pass did is read at the simulator,
// the paper account, the core's state and its event channel.

#include "core_remote_arms_sim_support.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bin/core/autonomous/harvest_math.hpp"
#include "bin/core/account/account_followups.hpp"
#include "bin/core/autonomous/harvest_replenishment.hpp"
#include "bin/core/links/core_engine.hpp"
#include "paper_trading/orders.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/held_request.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using testing::SimFault;
using testing::SimMarket;
using testing::SimOrder;
namespace h = core::harvest;

// The bot's pause: the engine's algo switch off.
runtime::Task<void> set_algo_active(trading_engine::Engine engine, bool active) {
  // The guard lives until the coroutine ends, so the lock is released on return.
  auto config = co_await engine->config.lock();
  config->is_algo_active = active;
}

// The four values fit 0.35 at power 5, times 0.7 at 1 and times 1.3 at 9. Power 30 gives the same
// 0.455 as 9, so the scale is capped at the top.
TEST(ReplenishMath, RatioFollowsThePowerScale) {
  EXPECT_DOUBLE_EQ(h::replenish_ratio(5), 0.35);
  EXPECT_DOUBLE_EQ(h::replenish_ratio(9), 0.455);
  EXPECT_DOUBLE_EQ(h::replenish_ratio(1), 0.245);
  EXPECT_DOUBLE_EQ(h::replenish_ratio(30), 0.455);
}

TEST(ReplenishMath, Quantity) {
  struct Case {
    const char* name;
    // live is a price; the other four are quantities of the asset.
    double target, live, step, harvested, want;
  };
  for (const Case& c : std::vector<Case>{
           {"a share of a harvested sell of 0.1", 0.35 * 0.1, 59700, 0.001, 0.1, 0.035},
           {"rounded up to the step", 0.0035, 64000, 0.001, 0.01, 0.004},
           {"raised to the minimum order beyond the target", 0.00005, 64000, 0.001, 0.002, 0.001},
           {"raise capped at the harvested quantity", 0.00003, 64000, 0.001, 0.00008, 0},
           {"nothing to buy", 0, 64000, 0.001, 0.01, 0},
           {"no number", std::nan(""), 64000, 0.001, 0.01, 0},
       }) {
    EXPECT_DOUBLE_EQ(h::replenish_order_quantity(c.target, c.live, c.step, c.harvested), c.want) << c.name;
  }
}

// Many expected numbers rest on this price: 0.04 BTC is worth 2,560 USD, and it lies below 0.995 x
// 65,000 = 64,675, so the discount against the harvest price is met unless a test moves the price.
constexpr double kBtc = 64000;

// Turns the pass into a task with a value, true once the pass has run to its end, for run_pass to
// hand on. The state is taken by value, so the coroutine's frame keeps it alive.
runtime::Task<bool> pass_done(std::shared_ptr<CoreState> state) {
  co_await run_harvest_replenishment(std::move(state));
  co_return true;
}

records::FuturesSymbolPosition position(const std::string& symbol, double long_qty, double long_entry,
                                        double short_qty = 0, double short_entry = 0) {
  records::FuturesSymbolPosition p;
  p.symbol = symbol;
  p.long_qty = long_qty;
  p.long_entry_price = long_entry;
  p.short_qty = short_qty;
  p.short_entry_price = short_entry;
  return p;
}

// Tests build a pass from hand-written state. make_core comes first, because live_account and
// harvested write into the state it makes and harvested also reads its config; then come the
// balances, the harvest record and run_pass. The helpers at the end read back the events, the
// orders and the record.
class ReplenishmentTest : public RemoteArmsSimTest {
 protected:
  void SetUp() override {
    // The base goes first, as the simulator and the event channel used below come from it.
    RemoteArmsSimTest::SetUp();
    sim().set_price("BTCUSDT", kBtc);
    sim().set_price("ETHUSDT", 1000);
    sim().set_hedge_mode(false);
    // Subscribed before any pass runs, so that replenish_events can drain what a pass sends.
    rx = events->subscribe();
  }
  void TearDown() override {
    // live_account may have switched hedge mode on, so it is switched off again before the base
    // tears down.
    sim().set_hedge_mode(false);
    RemoteArmsSimTest::TearDown();
  }

  // A core past its warm-up with the bot running and a real engine record.
  void make_core(bool paper) {
    records::TradingEngineConfig config;
    config.is_algo_active = true;
    config.is_paper_trading = paper;
    trading = trading_engine::new_trading_engine(client, config);
    // The guard is reached without naming a core, so fills from an earlier core in the same
    // process could count against this one if they were not cleared.
    rt.block_on(reset_trade_guard());
    // The counter gives each account its own name, R1, R2 and so on, so a second core in one test
    // does not load the first one's account.
    if (paper) paper_account = paper_trading::load_paper_account("R" + std::to_string(++opened_), clock);
    make_state([&](CoreStateParts& p) {
      // The core's engine is built over trading, so a switch changed there through set_algo_active
      // is what the pass sees.
      p.engine = make_core_engine(trading);
      p.config.paper = paper;
      if (paper) p.paper_account = make_paper_account_seam(paper_account);
      // Dating the start 400 seconds back is what puts the core past its warm-up.
      p.started_at_ms = clock->now_ms() - 400'000;
    });
  }

  // The harvest `ago` seconds back on the core's account: a long of BTC reduced by 0.01 at 65,000
  // (position side `position_side`), with its peak and reference balances and cooldown.
  void harvested(double peak, double reference, std::int64_t ago, std::int64_t cooldown = 150,
                 const std::string& position_side = "LONG", bool replenished = false, bool with_orders = true) {
    HarvestRecord r;
    r.bias = "LONG";
    // A sell of 0.01 at 65,000 is 650 USD. It reduced a long, so buying back means a BUY.
    if (with_orders) r.orders.push_back(HarvestedOrder{"BTCUSDT", "SELL", position_side, 0.01, 65000, 650});
    // Harvest times are in whole seconds, while the clock counts milliseconds.
    r.time = clock->now_ms() / 1000 - ago;
    r.balance = peak;
    r.reference_balance = reference;
    r.cooldown_secs = cooldown;
    r.replenished = replenished;
    r.paper = read(state->config).paper;  // a harvest on the core's account
    write(state->last_harvest, std::optional<HarvestRecord>(r));
    // The time is held both in the record and here. The no_harvest_yet case clears this copy
    // alone, and that is enough to stop a pass.
    state->last_harvest_time->store(r.time);
  }

  // A live account: the long that stayed after the harvest, the wallet balance, the core's
  // accepted balance.
  void live_account(bool hedge, double wallet, double memory) {
    sim().set_hedge_mode(hedge);
    // The position side has to match the account mode: LONG on a hedge account, BOTH on a one-way
    // one. The entry equals the market price, so nothing is unrealized and the account's balance
    // is just the wallet.
    sim().set_futures_position("BTCUSDT", hedge ? "LONG" : "BOTH", 0.04, kBtc);
    sim().set_futures_balance("USDT", wallet);
    write(state->positions, std::vector<records::FuturesSymbolPosition>{position("BTCUSDT", 0.04, kBtc)});
    // memory is the balance the core believes and wallet the one the exchange reports. They are
    // separate so that a test can let them disagree, since a pass checks both.
    write(state->last_balance, memory);
  }

  void run_pass() { testing::run_on_sim_clock(rt, *clock, sim(), pass_done(state), "replenishment pass"); }

  std::string run_pass_capturing_stdout() {
    ::testing::internal::CaptureStdout();
    run_pass();
    return ::testing::internal::GetCapturedStdout();
  }

  // Empties the channel, dropping events of other types, so a second call returns only what was
  // sent since the first.
  std::vector<records::CoreEvent> replenish_events() {
    std::vector<records::CoreEvent> out;
    for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv())
      if (got->event_type == "autonomous-harvest-replenishment") out.push_back(*got);
    return out;
  }

  // Lists the simulator's BTCUSDT market orders from all passes so far, not from the last one
  // alone; a repeated pass that buys nothing leaves the count as it was.
  std::vector<SimOrder> market_orders() {
    std::vector<SimOrder> out;
    for (const SimOrder& o : sim().orders(SimMarket::futures, "BTCUSDT"))
      if (o.type == "MARKET") out.push_back(o);
    return out;
  }

  // Throws when there is no record, so harvested has to run before it.
  HarvestRecord record() { return read(state->last_harvest).value(); }

  trading_engine::Engine trading;
  paper_trading::PaperAccount paper_account;
  runtime::BroadcastReceiver<records::CoreEvent> rx;
  int opened_ = 0;
};

// The parameter is true for a hedge account and false for a one-way account.
class LiveReplenishmentTest : public ReplenishmentTest, public ::testing::WithParamInterface<bool> {};

// The balance rose from 990 to a peak of 1010 and fell back to 1000, so 10 of the 20 gained are
// lost, a retracement of 50%. The core's balance and the exchange's agree, the price is below the
// harvest's, and the pass buys.
TEST_P(LiveReplenishmentTest, ConfirmedPullbackBuysAShareBack) {
  const bool hedge = GetParam();
  make_core(false);
  live_account(hedge, 1000, 1000);
  harvested(1010, 990, 10, 150, hedge ? "LONG" : "BOTH");
  // Taken before the pass; the order id and the new harvest time are both expected to fall in this
  // same second.
  const std::int64_t now_secs = clock->now_ms() / 1000;

  const std::string out = run_pass_capturing_stdout();

  EXPECT_NE(out.find("🌿 [Harvest Replenishment] AUTHORITATIVELY CONFIRMED! Ref: 990.00 USDT, Peak: 1010.00 USDT, "
                     "Server Current: 1000.00 USDT (Bias: LONG, TNP: 2560.00 USD, Surge Gain: +20.00 USDT, "
                     "Retracement: -10.00 USDT / 50.0% of gain)"),
            std::string::npos)
      << out;
  const auto orders = market_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, "BUY");
  EXPECT_DOUBLE_EQ(orders[0].orig_qty, 0.004);  // 0.35 x 0.01 rounded up to the step
  EXPECT_EQ(orders[0].position_side, hedge ? "LONG" : "BOTH");
  // The buy adds to the long, so it must not be marked as reducing.
  EXPECT_FALSE(orders[0].reduce_only);
  // The id ends in the seconds modulo 1,000,000 without leading zeros: 1,700,000,123 would give
  // A_R_BTC_123.
  EXPECT_EQ(orders[0].client_order_id, "A_R_BTC_" + std::to_string(now_secs % 1'000'000));

  // A completed pass rewrites the harvest state: the record is marked and its cooldown goes from
  // 150 to 180, the harvest time restarts at now, and the confirmed balance becomes the baseline.
  const HarvestRecord r = record();
  EXPECT_TRUE(r.replenished);
  EXPECT_EQ(r.cooldown_secs, 180);
  EXPECT_EQ(state->last_harvest_time->load(), now_secs);
  EXPECT_EQ(read(state->harvest_baseline_balance), std::optional<double>(1000));
  EXPECT_DOUBLE_EQ(read(state->last_balance), 1000);
  const auto events = replenish_events();
  ASSERT_EQ(events.size(), 1u);
  const json& p = events[0].payload;
  EXPECT_EQ(p["affectedAssets"], 1);
  EXPECT_EQ(p["cooldownSecs"], 180);
  // 0.004 x 64,000 = 256 USD.
  EXPECT_DOUBLE_EQ(p["replenishedUsd"].get<double>(), 0.004 * kBtc);
  EXPECT_DOUBLE_EQ(p["retracementRatio"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(p["newBaselineBalance"].get<double>(), 1000);

  // Once per harvest.
  run_pass();
  EXPECT_EQ(market_orders().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HedgeAndOneWay, LiveReplenishmentTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "hedge" : "one_way"; });

TEST_F(ReplenishmentTest, PaperPullbackBuysBackOnThePaperAccount) {
  make_core(true);
  auto opened = rt.block_on(paper_trading::execute_paper_market_order(paper_account, "BTCUSDT", "BUY", 0.04, kBtc,
                                                                     std::string("LONG"), false, std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  rt.block_on(reset_trade_guard());  // the opening buy is no recent fill for the guard
  // The balance is read from the account, not written as a fixed number, so any cost of the
  // opening buy is already in it. It is priced at the opening price, which leaves no unrealized
  // result.
  const double balance = rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<double> {
    std::map<std::string, records::TickerSnapshot> prices;
    prices["BTCUSDT"].price = kBtc;
    auto summary = co_await s->paper_account->get_paper_account_summary(std::move(prices));
    co_return summary.total_margin_balance;
  }(state));
  write(state->last_balance, balance);
  // Ten above and ten below the current balance make a retracement of exactly 50%. The default
  // side LONG matches the position opened above.
  harvested(balance + 10, balance - 10, 10);

  run_pass();

  const auto positions = rt.block_on(paper_trading::get_paper_positions(paper_account));
  ASSERT_EQ(positions.size(), 1u);
  // 0.04 held plus the 0.004 bought back.
  EXPECT_NEAR(positions[0].long_qty, 0.044, 1e-12);
  // The fill is also filed among the core's own trades, newest first or alone, under its symbol.
  const auto trades = read(state->trades_by_symbol);
  ASSERT_TRUE(trades.count("BTCUSDT"));
  EXPECT_EQ(trades.at("BTCUSDT").front().side, "BUY");
  EXPECT_TRUE(record().replenished);
  EXPECT_EQ(replenish_events().size(), 1u);
  // The simulator gives prices to a paper pass, but no order may reach it.
  EXPECT_TRUE(market_orders().empty());
}

// Passes that end before any order: nothing marked, no order, no event.
struct HoldCase {
  const char* name;
  // peak and reference go into the harvest record, memory is the core's accepted balance and
  // wallet the exchange's.
  double peak, reference, memory, wallet;
  // Seconds since the harvest and its cooldown, also in seconds; the window is open while ago is
  // below cooldown.
  std::int64_t ago, cooldown;
  // never clears the stored harvest time while the record stays in place; paused turns the algo
  // switch off.
  bool replenished, with_orders, paused, never;
  const char* line;  // printed, or nullptr
};

class ReplenishmentHoldTest : public ReplenishmentTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(ReplenishmentHoldTest, NothingIsBought) {
  const HoldCase& c = GetParam();
  make_core(false);
  live_account(false, c.wallet, c.memory);
  harvested(c.peak, c.reference, c.ago, c.cooldown, "BOTH", c.replenished, c.with_orders);
  // Has to follow harvested, which stores a real time.
  if (c.never) state->last_harvest_time->store(0);
  rt.block_on(set_algo_active(trading, !c.paused));
  // Read after the row's own changes, so it is 0 in the no_harvest_yet case.
  const std::int64_t before = state->last_harvest_time->load();
  const std::string out = run_pass_capturing_stdout();
  if (c.line) { EXPECT_NE(out.find(c.line), std::string::npos) << out; }
  EXPECT_TRUE(market_orders().empty());
  // Compared with the row's starting value, because already_replenished begins as true.
  EXPECT_EQ(record().replenished, c.replenished);
  EXPECT_EQ(state->last_harvest_time->load(), before);
  EXPECT_FALSE(read(state->harvest_baseline_balance));
  EXPECT_TRUE(replenish_events().empty());
}

// The first five rows each spoil one condition of a pass that would otherwise buy. The others turn
// on the numbers: 1000 falling to 990.5 after a gain of 20 is 9.5 / 20 = 47.5%, short of half; 940
// against a peak of 1000 is a drop of 6%, past the 5% limit; and an exchange balance of 1005 is a
// retracement of 5 / 20 = 25%, although the core's own 1000 shows 50%.
INSTANTIATE_TEST_SUITE_P(
    Holds, ReplenishmentHoldTest,
    ::testing::Values(
        HoldCase{"no_harvest_yet", 1010, 990, 1000, 1000, 10, 150, false, true, false, true, nullptr},
        HoldCase{"already_replenished", 1010, 990, 1000, 1000, 10, 150, true, true, false, false, nullptr},
        HoldCase{"no_orders", 1010, 990, 1000, 1000, 10, 150, false, false, false, false, nullptr},
        HoldCase{"window_over", 1010, 990, 1000, 1000, 210, 210, false, true, false, false, nullptr},
        HoldCase{"algo_paused", 1010, 990, 1000, 1000, 10, 150, false, true, true, false, nullptr},
        HoldCase{"retracement_47_5_percent", 1000, 980, 990.5, 990.5, 10, 150, false, true, false, false, nullptr},
        HoldCase{"circuit_breaker", 1000, 980, 940, 940, 10, 150, false, true, false, false,
                 "🚨 [Harvest Replenishment Circuit Breaker] Total pullback -6.00% exceeds safe limit (-5.00%)."},
        HoldCase{"exchange_does_not_confirm", 1010, 990, 1000, 1005, 10, 150, false, true, false, false,
                 "⚠️ [Harvest Replenishment Shield] REST balance (1005.00 USDT) does not confirm memory pullback "
                 "(Server retracement: 25.0% < 50.0%, Pullback: 5.00 USD). Aborting!"}),
    [](const auto& info) { return std::string(info.param.name); });

// The window is open strictly below the cooldown: with 210 seconds, a harvest 209 seconds old is
// bought back and one 210 seconds old is not.
TEST_F(ReplenishmentTest, WindowIsTheHarvestsCooldown) {
  for (std::int64_t ago : {209, 210}) {
    sim().reset_accounts();
    make_core(false);
    live_account(false, 990, 990);
    harvested(1000, 980, ago, 210, "BOTH");
    run_pass();
    EXPECT_EQ(market_orders().size(), ago < 210 ? 1u : 0u) << ago;
  }
}

// The limit of half includes the half itself: 1000 falling to 990 after a gain of 20 is exactly
// 50%, and the pass buys.
TEST_F(ReplenishmentTest, RetracementOfHalfTheGainGoesOnToTheExchange) {
  make_core(false);
  live_account(false, 990, 990);
  harvested(1000, 980, 10, 150, "BOTH");
  run_pass();
  EXPECT_EQ(market_orders().size(), 1u);
  EXPECT_TRUE(record().replenished);
}

// Under a long bias a net position of -5 USD still passes and -6 stops the pass. The stress limit
// includes its bound: 0.078125 x 64,000 = 5,000 USD on a balance of 1,000 is 5.0x and aborts.
TEST_F(ReplenishmentTest, FlipAndStressGuards) {
  struct Case {
    const char* name;
    std::vector<records::FuturesSymbolPosition> positions;
    const char* line;  // the abort line, or nullptr when the pass goes on
  };
  for (const Case& c : std::vector<Case>{
           {"long bias, TNP -6", {position("ETHUSDT", 0, 0, 0.006, 1000)},
            "🛡️ [Harvest Replenishment Shield 6] Portfolio flipped against LONG (Current TNP: -6.00 USD). Aborting "
            "replenishment."},
           {"long bias, TNP -5", {position("ETHUSDT", 0, 0, 0.005, 1000)}, nullptr},
           {"TNP 5,000 on 1,000", {position("BTCUSDT", 0.078125, kBtc)},
            "🛡️ [Harvest Replenishment Stress Guard] TNP/TB (5.00x >= 5.0x) too high for re-accumulation. Aborting "
            "replenishment."}}) {
    sim().reset_accounts();
    make_core(false);
    live_account(false, 1000, 1000);
    // Replaces the positions live_account put into the core's state. The guards judge by these,
    // while the simulator still holds its BTC long.
    write(state->positions, c.positions);
    harvested(1010, 990, 10, 150, "BOTH");
    const std::string out = run_pass_capturing_stdout();
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
      EXPECT_TRUE(market_orders().empty()) << c.name;
    } else {
      // The confirmation is printed after the guards, so finding it shows that the pass got beyond
      // them; what it bought is not checked here.
      EXPECT_NE(out.find("AUTHORITATIVELY CONFIRMED"), std::string::npos) << c.name << "\n" << out;
    }
  }
}

TEST_F(ReplenishmentTest, PriceWithoutDiscountSkipsAndMarksNothing) {
  make_core(false);
  // 0.04 x (64,700 - 64,000) = 28, which brings the exchange's balance to 1000 and keeps the
  // retracement at 50%, so the price alone stops the purchase.
  live_account(false, 972, 1000);  // 28 USDT unrealized at 64,700
  harvested(1010, 990, 10, 150, "BOTH");
  sim().set_price("BTCUSDT", 64700);  // above 0.995 x 65,000
  const std::string out = run_pass_capturing_stdout();
  EXPECT_NE(out.find("🛡️ [Harvest Replenishment Asset Guard] BTCUSDT live price (64700.0000) lacks >= -0.50% "
                     "discount below long harvest (65000.0000). Skipping."),
            std::string::npos)
      << out;
  EXPECT_TRUE(market_orders().empty());
  EXPECT_FALSE(record().replenished);
  EXPECT_FALSE(read(state->harvest_baseline_balance));
  EXPECT_TRUE(replenish_events().empty());

  // A later pass in the window, once the price offers the discount, buys back.
  sim().set_price("BTCUSDT", 64675);
  // At 64,675 the long has gained 0.04 x 675 = 27, so 973 makes 1000 again. The price is now
  // exactly 0.995 x 65,000, which is enough of a discount.
  sim().set_futures_balance("USDT", 973);
  clock->advance(std::chrono::seconds(31));  // the cached tickers age out
  // The simulator keeps a time of its own, which is moved along with the clock. The harvest is now
  // 41 seconds old, well inside its 150.
  sim().set_time(clock->now_ms());
  run_pass();
  EXPECT_EQ(market_orders().size(), 1u);
  EXPECT_TRUE(record().replenished);
}

TEST_F(ReplenishmentTest, FailedBalanceReadMarksNothing) {
  make_core(false);
  live_account(false, 1000, 1000);
  harvested(1010, 990, 10, 150, "BOTH");
  // Scripted ten times, so that a repeated read within the pass fails too.
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v2/account").times(10));
  ::testing::internal::CaptureStderr();
  run_pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("❌ [Harvest Replenishment Shield] Pre-execution REST balance verification failed: "),
            std::string::npos)
      << err;
  EXPECT_TRUE(market_orders().empty());
  EXPECT_FALSE(record().replenished);
}

// A plain refusal means that nothing was bought, so the harvest stays open for a later pass,
// unlike an order whose outcome is unknown.
TEST_F(ReplenishmentTest, RefusedOrderMarksNothing) {
  make_core(false);
  live_account(true, 1000, 1000);
  harvested(1010, 990, 10, 150, "LONG");
  sim().script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  ::testing::internal::CaptureStderr();
  run_pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("❌ [Harvest Replenishment] Error for BTCUSDT on posSide LONG: "), std::string::npos) << err;
  EXPECT_FALSE(record().replenished);
  EXPECT_TRUE(replenish_events().empty());
}

// An order the exchange filled but answered with a 503 (-1007) is read back and counts as
// bought back; one whose outcome the reads cannot settle is not counted, yet it closes the
// harvest's replenishment all the same, so no later pass buys it again under another id.
TEST_F(ReplenishmentTest, OrderOfUnknownOutcomeIsReadBackAndNeverBoughtTwice) {
  // processed() makes the simulator carry out the order before it answers with the error, so the
  // position grows although the client sees a failure.
  const SimFault answered_503 = SimFault::error(503, -1007, "Timeout waiting for response from backend server. Send "
                                                            "status unknown; execution status unknown.")
                                    .on("/fapi/v1/order", "POST")
                                    .processed();
  struct Case {
    const char* name;
    bool reads_fail;
    // Expected count of assets in the event; an order whose outcome stays unknown is reported as
    // 0.
    int affected;
  };
  const Case cases[] = {{"filled, read back", false, 1}, {"reads fail", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    make_core(false);
    live_account(true, 1000, 1000);
    harvested(1010, 990, 10, 150, "LONG");
    sim().script_fault(answered_503);
    if (c.reads_fail)
      sim().script_fault(SimFault::error(503, -1001, "Internal error.").on("/fapi/v1/order", "GET").times(2));
    ::testing::internal::CaptureStderr();
    run_pass();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Neither row may be reported as a failed order. Only the row whose reads fail prints that the
    // outcome is unknown.
    EXPECT_EQ(err.find("❌ [Harvest Replenishment]"), std::string::npos) << err;
    EXPECT_EQ(err.find("has an unknown outcome") != std::string::npos, c.reads_fail) << err;
    // The simulator filled the order in both rows, whatever the core could learn about it.
    ASSERT_EQ(market_orders().size(), 1u);
    EXPECT_TRUE(record().replenished);
    const auto events = replenish_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["affectedAssets"], c.affected);

    // The record is marked as replenished in both rows, which is what stops this second pass from
    // buying again.
    run_pass();
    EXPECT_EQ(market_orders().size(), 1u);
  }
}

// Flips the flag while holding the config lock, which is released when the coroutine ends.
runtime::Task<void> switch_to_paper(std::shared_ptr<CoreState> state) {
  auto config = co_await state->config->lock();
  config->paper = true;
}

// The user switches to paper trading while the pass waits on the exchange (a late answer): no
// real order goes out after the switch, whichever request the switch comes during (the
// balance, an order's step, an earlier order), and the exchange's balance is stored neither as
// the last valid balance nor as the baseline once the core trades on paper. A pass that bought
// nothing leaves the harvest open.
TEST_F(ReplenishmentTest, ASwitchToPaperDuringThePassSendsNoRealOrderAfterIt) {
  struct Case {
    const char* name;
    const char* late_path;  // the request the switch comes during
    const char* late_method;
    int late_skip;  // earlier requests of that path answered on time
    std::size_t real_orders;
    bool replenished;
    double btc_held;  // the exchange's BTC long afterwards
    double last_balance;
  };
  // The core's accepted balance 1,000, the exchange's 995: what the last valid balance holds
  // tells whether the pass stored the exchange's.
  const Case cases[] = {
      {"during the balance verification", "/fapi/v2/account", "GET", 0, 0, false, 0.04, 1000},
      {"during the first order's step read", "/fapi/v1/exchangeInfo", "GET", 0, 0, false, 0.04, 995},
      {"during the first of two orders", "/fapi/v1/order", "POST", 0, 1, true, 0.044, 995},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    // A new client for each row, so nothing kept by the former one can answer in place of the
    // request the row waits for.
    renew_client();
    make_core(false);
    live_account(false, 995, 1000);
    harvested(1010, 990, 10, 150, "BOTH");
    HarvestRecord r = record();
    // A second asset that would be bought as well without the switch: its price of 1,000 is below
    // 0.995 x 1,010 = 1,004.95. That no ETHUSDT order appears is therefore due to the switch.
    r.orders.push_back(HarvestedOrder{"ETHUSDT", "SELL", "BOTH", 1, 1010, 1010});
    write(state->last_harvest, std::optional<HarvestRecord>(r));
    // Requests are counted from this index on, which leaves out those of earlier rows.
    const std::size_t earlier = sim().requests().size();
    // Counts requests sent, so an order the simulator turned away would show up too.
    auto count = [&](const std::string& method, const std::string& path) {
      const auto requests = sim().requests();
      std::size_t n = 0;
      for (std::size_t i = earlier; i < requests.size(); ++i)
        if (requests[i].method == method && requests[i].path == path) ++n;
      return n;
    };

    ::testing::internal::CaptureStdout();
    const bool arrived = testing::run_while_request_held(
        sim(), SimFault::delayed(std::chrono::milliseconds(1500)).on(c.late_path, c.late_method).after(c.late_skip),
        [&] { run_pass(); }, [&] { rt.block_on(switch_to_paper(state)); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // If the request never came, the switch did not fall inside the pass and the checks below
    // would say nothing about it.
    ASSERT_TRUE(arrived);

    EXPECT_NE(out.find("⚠️ [Harvest Replenishment Shield] Trading mode changed during the replenishment. Aborting "
                       "replenishment."),
              std::string::npos)
        << out;
    EXPECT_EQ(count("POST", "/fapi/v1/order"), c.real_orders);
    EXPECT_EQ(market_orders().size(), c.real_orders);
    EXPECT_TRUE(sim().orders(SimMarket::futures, "ETHUSDT").empty());
    const auto positions = sim().positions();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].symbol, "BTCUSDT");
    EXPECT_NEAR(positions[0].amount, c.btc_held, 1e-12);
    EXPECT_EQ(record().replenished, c.replenished);
    EXPECT_DOUBLE_EQ(read(state->last_balance), c.last_balance);
    EXPECT_EQ(read(state->harvest_baseline_balance), std::nullopt);
  }
}

// The flag is changed in a scope of its own, so the config lock is released before
// leave_paper_account_slots runs.
runtime::Task<void> replenishment_switch_to_live(std::shared_ptr<CoreState> state) {
  {
    auto config = co_await state->config->lock();
    config->paper = false;
  }
  co_await leave_paper_account_slots(state);
}

// The mirror: a paper pass overtaken by a switch to live trading while it reads the order's
// step at the exchange buys nothing on the paper account, and none of its fills land among the
// live account's executed orders; nothing goes to the exchange either.
TEST_F(ReplenishmentTest, ASwitchToLiveDuringAPaperPassBuysNothingAfterIt) {
  make_core(true);
  auto opened = rt.block_on(paper_trading::execute_paper_market_order(paper_account, "BTCUSDT", "BUY", 0.04, kBtc,
                                                                     std::string("LONG"), false, std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  rt.block_on(reset_trade_guard());
  const double balance = rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<double> {
    std::map<std::string, records::TickerSnapshot> prices;
    prices["BTCUSDT"].price = kBtc;
    auto summary = co_await s->paper_account->get_paper_account_summary(std::move(prices));
    co_return summary.total_margin_balance;
  }(state));
  write(state->last_balance, balance);
  // A retracement of exactly 50%, as in the paper test that does buy; the switch is what makes
  // this pass end differently.
  harvested(balance + 10, balance - 10, 10);
  ::testing::internal::CaptureStdout();
  const bool arrived = testing::run_while_request_held(
      sim(), SimFault::delayed(std::chrono::milliseconds(1500)).on("/fapi/v1/exchangeInfo", "GET"),
      [&] { run_pass(); }, [&] { rt.block_on(replenishment_switch_to_live(state)); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);

  EXPECT_NE(out.find("⚠️ [Harvest Replenishment Shield] Trading mode changed during the replenishment. Aborting "
                     "replenishment."),
            std::string::npos)
      << out;
  const auto positions = rt.block_on(paper_trading::get_paper_positions(paper_account));
  ASSERT_EQ(positions.size(), 1u);
  // The opening quantity, not the 0.044 a finished buy-back would leave.
  EXPECT_NEAR(positions[0].long_qty, 0.04, 1e-12);
  // The opening buy went straight to the paper account and not through the core, so an entry here
  // would have come from the pass.
  EXPECT_FALSE(read(state->trades_by_symbol).count("BTCUSDT"));
  // Nothing was bought, so the harvest is left open.
  EXPECT_FALSE(record().replenished);
  EXPECT_TRUE(market_orders().empty());
  EXPECT_TRUE(sim().positions().empty());
}

}  // namespace
}  // namespace quorvel::core::local_api::test
