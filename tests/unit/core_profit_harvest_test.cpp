// The profit harvest: its arithmetic (thresholds, cooldowns, the slice, winners, allocation,
// quantities, bias) as tables, and whole passes of run_profit_harvest on the manual clock
// against the exchange simulator (hedge and one-way accounts) and real paper accounts priced
// from the simulator's tickers; what a pass did is read at the simulator, the paper account,
// the core's state, its event channel and the cloud stand-in.

#include "core_remote_arms_sim_support.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bin/core/autonomous/position_math.hpp"
#include "bin/core/autonomous/harvest_math.hpp"
#include "bin/core/autonomous/harvest_orders.hpp"
#include "bin/core/autonomous/harvest_replenishment.hpp"
#include "bin/core/autonomous/profit_harvest.hpp"
#include "bin/core/links/core_engine.hpp"
#include "bin/core/supervisor/supervisor_loop.hpp"
#include "paper_trading/orders.hpp"
#include "trade_guard/store.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/held_request.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::local_api::test {
namespace core_profit_harvest_test {

using json = nlohmann::json;
using testing::SimFault;
using testing::SimMarket;
using testing::SimOrder;
namespace h = core::harvest;

// The bot's pause: the engine's algo switch off.
runtime::Task<void> set_algo_active(trading_engine::Engine engine, bool active) {
  auto config = co_await engine->config.lock();
  config->is_algo_active = active;
}

records::TickerSnapshot ticker(const std::string& symbol, double price) {
  records::TickerSnapshot t;
  t.symbol = symbol;
  t.price = price;
  return t;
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

// ---- Arithmetic ---------------------------------------------------------------------------

TEST(HarvestMath, CeilToStep) {
  struct Case {
    double value, step, want;
  };
  for (const Case& c : std::vector<Case>{{0.0123, 0.001, 0.013},
                                         {0.1 + 0.2, 0.1, 0.3},
                                         {12.3, 1, 13},
                                         {-1, 0.001, -1},
                                         {5, 0, 5},
                                         {0.002, 0.001, 0.002},
                                         {5.5 / 3000, 0.001, 0.002}}) {
    EXPECT_DOUBLE_EQ(ceil_to_step(c.value, c.step), c.want) << c.value << " on " << c.step;
  }
  EXPECT_TRUE(std::isnan(ceil_to_step(std::nan(""), 0.001)));
}

TEST(HarvestMath, ThresholdFollowsTheTimingScale) {
  EXPECT_DOUBLE_EQ(h::harvest_threshold(5, 2), 0.0068);
  EXPECT_DOUBLE_EQ(h::harvest_threshold(9, 0), 0.55 * 0.0045);
  EXPECT_DOUBLE_EQ(h::harvest_threshold(12, 0), 0.55 * 0.0045);
  EXPECT_DOUBLE_EQ(h::harvest_threshold(1, 4), 1.45 * 0.0095);
}

TEST(HarvestMath, CooldownFollowsTheTimingScaleAndKeepsItsFloor) {
  struct Case {
    double scale;
    std::size_t wave;
    std::int64_t want;
  };
  for (const Case& c : std::vector<Case>{{5, 2, 210}, {9, 2, 105}, {9, 0, 75}, {1, 4, 495}, {20, 0, 75}}) {
    EXPECT_EQ(h::harvest_cooldown_secs(c.scale, c.wave), c.want) << c.scale << " wave " << c.wave;
  }
  // No value goes below 45 s, whatever the wave.
  for (std::size_t w = 0; w < 5; ++w) EXPECT_GE(h::harvest_cooldown_secs(100, w), 45);
  EXPECT_EQ(h::wave_kind(2).type_name, "SHARP");
  EXPECT_EQ(h::wave_kind(4).label, "Yumuşak Dalga (9dk)");
}

TEST(HarvestMath, SliceFollowsTheDaysRangeAndThePowerScale) {
  const std::int64_t now = 1'712'345'678'000;
  trading_engine::BalanceHistory history{{now - 90'000'000, 500, 0},  // older than a day: ignored
                                         {now - 3'600'000, 900, 0},
                                         {now - 60'000, 5, 0},  // 10 or less: ignored
                                         {now - 30'000, 1100, 0}};
  // 1000 in 900..1100: half way; SHARP (1/12, 1/24) at power 5.
  h::HarvestSlice s = h::compute_harvest_slice(1000, history, 2, now, 5);
  EXPECT_DOUBLE_EQ(s.min_24h, 900);
  EXPECT_DOUBLE_EQ(s.max_24h, 1100);
  EXPECT_DOUBLE_EQ(s.position_ratio, 0.5);
  EXPECT_DOUBLE_EQ(s.harvest_ratio, 1.0 / 24 + (1.0 / 12 - 1.0 / 24) * 0.5);
  // At the day's high, ULTRA_SHARP at power 9: 1.45 x 1/10.
  s = h::compute_harvest_slice(1100, history, 0, now, 9);
  EXPECT_DOUBLE_EQ(s.position_ratio, 1);
  EXPECT_DOUBLE_EQ(s.harvest_ratio, 0.145);
  // No range: the middle; power 1 at the low end keeps the floor of 1.5 %.
  s = h::compute_harvest_slice(1000, {}, 4, now, 1);
  EXPECT_DOUBLE_EQ(s.position_ratio, 0.5);
  EXPECT_DOUBLE_EQ(s.harvest_ratio, std::max(0.55 * (1.0 / 32 + (1.0 / 16 - 1.0 / 32) * 0.5), 0.015));
}

TEST(HarvestMath, WinnersNeedTwentyPercentWorthAnOrder) {
  const std::vector<h::HarvestCandidate> candidates{
      {"AUSDT", 1, 27.24, 27.24}, {"BUSDT", 1, 27.25, 27.25}, {"CUSDT", 1e6, 1e-6, 1}, {"DUSDT", 100, 1, 100}};
  const auto winners = h::select_harvest_winners(candidates);
  ASSERT_EQ(winners.size(), 2u);
  EXPECT_EQ(winners[0].symbol, "BUSDT");
  EXPECT_EQ(winners[1].symbol, "DUSDT");
}

TEST(HarvestMath, AllocationSharesCapsAndRaisesToTheMinimumOrder) {
  const std::vector<h::HarvestCandidate> winners{{"AUSDT", 1, 100, 100}, {"BUSDT", 1, 300, 300}};
  struct Case {
    double slice, first, second;
  };
  for (const Case& c : std::vector<Case>{{40, 10, 30}, {8, 5.5, 6}, {1000, 20, 60}}) {
    const auto a = h::allocate_harvest(winners, c.slice);
    ASSERT_EQ(a.size(), 2u) << c.slice;
    EXPECT_DOUBLE_EQ(a[0].allocated, c.first) << c.slice;
    EXPECT_DOUBLE_EQ(a[1].allocated, c.second) << c.slice;
  }
  // A cap below 5.45 drops the winner.
  const auto dropped = h::allocate_harvest({{"AUSDT", 1, 27, 27}}, 1);
  EXPECT_TRUE(dropped.empty());
}

TEST(HarvestMath, HarvestQuantity) {
  struct Case {
    const char* name;
    double position_qty, allocated, price, step, want;
  };
  for (const Case& c : std::vector<Case>{
           {"allocation within the 20 % cap", 0.05, 6, 3000, 0.001, 0.002},
           {"capped at 20 % of the position", 0.05, 100, 3000, 0.001, 0.01},
           {"raised to the minimum order", 0.05, 3, 3000, 0.001, 0.002},
           {"20 % too small for the minimum", 0.009, 6, 3000, 0.001, 0},
           {"a step larger than the cap keeps the cap", 0.05, 6, 3000, 0.1, 0.01},
           {"worth less than the minimum", 0.05, 6, 100, 0.001, 0},
       }) {
    EXPECT_DOUBLE_EQ(h::harvest_order_quantity(c.position_qty, c.allocated, c.price, c.step), c.want) << c.name;
  }
}

TEST(HarvestMath, ChecksSymbolsNormalisedOnceAtMostSix) {
  const json assets = {{"checked",
                        {{"futures", {"btcusdt", "BTCUSDT ", 7, "", "eth", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "BNBUSDT",
                                      "ADAUSDT", "LTCUSDT"}}}}};
  EXPECT_EQ(h::checked_futures_symbols(assets),
            (std::vector<std::string>{"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT", "BNBUSDT"}));
  EXPECT_TRUE(h::checked_futures_symbols(json::array()).empty());
  EXPECT_TRUE(h::checked_futures_symbols(json{{"checked", {{"futures", "BTCUSDT"}}}}).empty());
}

TEST(HarvestMath, Bias) {
  const h::Tickers tickers{{"BTCUSDT", ticker("BTCUSDT", 100)}, {"ETHUSDT", ticker("ETHUSDT", 10)}};
  const std::vector<std::string> checked{"BTCUSDT", "ETHUSDT"};
  // The wave's start decides when it is at least 1 USD either way.
  EXPECT_EQ(h::harvest_bias(-0.5, -20, checked, {}, tickers), "SHORT");
  EXPECT_EQ(h::harvest_bias(3, -20, checked, {}, tickers), "LONG");
  EXPECT_EQ(h::harvest_bias(0.5, 20, checked, {}, tickers), "LONG");
  // No net position and no positions: SHORT.
  EXPECT_EQ(h::harvest_bias(0, 0, checked, {}, tickers), "SHORT");
  // Else the larger notional of the checked symbols (symbols matched ignoring case).
  EXPECT_EQ(h::harvest_bias(0, 0.5, checked, {position("btcusdt", 0.01, 90, 0, 0), position("ETHUSDT", 0, 0, 0.05, 9)},
                            tickers),
            "LONG");
  EXPECT_EQ(h::harvest_bias(0, 0.5, checked, {position("BTCUSDT", 0.01, 90), position("ETHUSDT", 0, 0, 0.2, 9)},
                            tickers),
            "SHORT");
}

TEST(HarvestMath, CandidatesNeedThirtyBasisPointsOverEntry) {
  const std::vector<std::string> checked{"BTCUSDT"};
  struct Case {
    double price;
    bool candidate;
  };
  for (const Case& c : std::vector<Case>{{100.2, false}, {100.4, true}}) {
    const h::Tickers tickers{{"BTCUSDT", ticker("BTCUSDT", c.price)}};
    EXPECT_EQ(h::harvest_candidates(checked, {position("BTCUSDT", 0.5, 100)}, tickers, "LONG").size(),
              c.candidate ? 1u : 0u)
        << c.price;
  }
  const h::Tickers tickers{{"BTCUSDT", ticker("BTCUSDT", 99)}};
  // A short in profit; an unknown entry skips the profit test; no ticker, no candidate.
  EXPECT_EQ(h::harvest_candidates(checked, {position("BTCUSDT", 0, 0, 0.5, 100)}, tickers, "SHORT").size(), 1u);
  EXPECT_EQ(h::harvest_candidates(checked, {position("BTCUSDT", 0.5, 0)}, tickers, "LONG").size(), 1u);
  EXPECT_TRUE(h::harvest_candidates({"ETHUSDT"}, {position("ETHUSDT", 0.5, 0)}, tickers, "LONG").empty());
}

TEST(HarvestMath, SlippageGuard) {
  struct Case {
    double live, reference;
    bool slipped;
  };
  for (const Case& c : std::vector<Case>{{101.6, 100, true},
                                         {98.4, 100, true},
                                         {101.5, 100, false},
                                         {98.5, 100, false},
                                         {0, 100, true},
                                         {std::nan(""), 100, true}}) {
    EXPECT_EQ(h::price_slipped(c.live, c.reference), c.slipped) << c.live;
  }
}

TEST(HarvestMath, OrderIdCarriesTheBaseAssetAndTheSecondsTag) {
  EXPECT_EQ(h::autonomous_order_id("A_H_", "BTCUSDT", 1'712'345'678), "A_H_BTC_345678");
  EXPECT_EQ(h::autonomous_order_id("A_R_", "ethusdt", 1'700'000'042), "A_R_ETH_42");
}

// ---- Whole passes -------------------------------------------------------------------------

constexpr double kBtc = 65000;

runtime::Task<bool> supervisor_pass_done(std::shared_ptr<CoreState> state, std::uint64_t tick) {
  co_await run_supervisor_pass(std::move(state), tick);
  co_return true;
}

runtime::Task<bool> pass_done(std::shared_ptr<CoreState> state) {
  co_await run_profit_harvest(std::move(state));
  co_return true;
}

class ProfitHarvestTest : public RemoteArmsSimTest {
 protected:
  void SetUp() override {
    RemoteArmsSimTest::SetUp();
    sim().set_price("BTCUSDT", kBtc);
    sim().set_price("ETHUSDT", 3500);
    sim().set_hedge_mode(false);
    rx = events->subscribe();
  }
  void TearDown() override {
    sim().set_hedge_mode(false);
    RemoteArmsSimTest::TearDown();
  }

  // A core past its warm-up with the bot running, a real engine record (its configuration's
  // paper flag as the core's), BTCUSDT checked and the harvest switched on (`switch_value`;
  // none: no such key).
  void make_harvest_state(bool paper, std::optional<json> switch_value = json(true)) {
    records::TradingEngineConfig config;
    config.is_algo_active = true;
    config.is_paper_trading = paper;
    trading = trading_engine::new_trading_engine(client, config);
    rt.block_on(reset_trade_guard());  // a case's own orders leave no last price for the next
    if (paper) paper_account = paper_trading::load_paper_account("H" + std::to_string(++opened_), clock);
    make_state([&](CoreStateParts& p) {
      p.engine = make_core_engine(trading);
      p.config.paper = paper;
      if (paper) p.paper_account = make_paper_account_seam(paper_account);
      p.trading_params = json::object();
      if (switch_value) p.trading_params["profitHarvestEnabled"] = *switch_value;
      p.assets = json{{"checked", {{"futures", {"BTCUSDT"}}, {"spot", json::array()}}},
                      {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
                      {"traded", {{"futures", json::array()}, {"spot", json::array()}}}};
      p.started_at_ms = clock->now_ms() - 400'000;
    });
  }

  // The engine's balance history: the balances 30 s apart, the last one now.
  void seed_history(const std::vector<double>& balances, double net_position = 0) {
    trading_engine::BalanceHistory history;
    const std::int64_t now = clock->now_ms();
    for (std::size_t i = 0; i < balances.size(); ++i)
      history.push_back({now - static_cast<std::int64_t>((balances.size() - 1 - i) * 30'000), balances[i],
                         net_position});
    rt.block_on([](trading_engine::Engine e, trading_engine::BalanceHistory h) -> runtime::Task<void> {
      auto held = co_await e->balance_history.lock();
      held->points = std::move(h);
    }(trading, std::move(history)));
  }

  // A live long of `qty` BTC at `entry` on the simulator and in the core's positions.
  void live_long(bool hedge, double qty, double entry) {
    sim().set_hedge_mode(hedge);
    sim().set_futures_position("BTCUSDT", hedge ? "LONG" : "BOTH", qty, entry);
    write(state->positions, std::vector<records::FuturesSymbolPosition>{position("BTCUSDT", qty, entry)});
  }

  // A paper long of `qty` BTC bought at `entry`.
  void paper_long(double qty, double entry) {
    auto opened = rt.block_on(paper_trading::execute_paper_market_order(paper_account, "BTCUSDT", "BUY", qty, entry,
                                                                       std::string("LONG"), false, std::nullopt));
    ASSERT_TRUE(opened) << opened.error();
  }

  double paper_balance() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<double> {
      std::map<std::string, records::TickerSnapshot> prices;
      prices["BTCUSDT"] = ticker("BTCUSDT", kBtc);
      auto summary = co_await s->paper_account->get_paper_account_summary(std::move(prices));
      co_return summary.total_margin_balance > 0 ? summary.total_margin_balance : summary.total_wallet_balance;
    }(state));
  }

  // A paper core whose long of 0.01 BTC (bought at 64,000) carries the balance 10 USDT over
  // its level a minute ago, with an unrealized profit: a wave the next pass harvests.
  void paper_wave() {
    make_harvest_state(true);
    paper_long(0.01, 64000);
    const double balance = paper_balance();
    records::FuturesAccountBalanceSummary figures;
    figures.total_unrealized_profit = 9;
    write(state->balance_summary, figures);
    seed_history({balance - 10, balance - 5, balance - 1});
  }

  void run_pass() {
    testing::run_on_sim_clock(rt, *clock, sim(), pass_done(state), "harvest pass");
  }

  // Runs a live pass and, once it sleeps in its five-second confirmation (its first wait),
  // sets the accepted balance to `confirmed`.
  void run_pass_with_balance_at_confirmation(double confirmed) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    runtime::spawn(rt,
                   [](std::shared_ptr<CoreState> s, std::shared_ptr<std::atomic<bool>> f) -> runtime::Task<void> {
                     co_await run_profit_harvest(s);
                     f->store(true);
                   }(state, finished),
                   "harvest pass");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    write(state->last_balance, confirmed);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished->load()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pass did not finish";
      if (auto next = clock->next_deadline(); next && clock->sleepers() > 0) {
        const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
        sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock->advance(step);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::vector<records::CoreEvent> harvest_events() {
    std::vector<records::CoreEvent> out;
    for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv())
      if (got->event_type == "autonomous-profit-harvest") out.push_back(*got);
    return out;
  }

  std::vector<SimOrder> market_orders() {
    std::vector<SimOrder> out;
    for (const SimOrder& o : sim().orders(SimMarket::futures, "BTCUSDT"))
      if (o.type == "MARKET") out.push_back(o);
    return out;
  }

  std::optional<double> baseline() { return read(state->harvest_baseline_balance); }
  std::optional<HarvestRecord> record() { return read(state->last_harvest); }

  trading_engine::Engine trading;
  paper_trading::PaperAccount paper_account;
  runtime::BroadcastReceiver<records::CoreEvent> rx;
  int opened_ = 0;
};

// Live: a long of 0.01 BTC bought at 64,000, BTC at 65,000: 1,010 USDT on the exchange
// against a reference of 1,000 an ULTRA_SHARP minute ago.
class LiveHarvestTest : public ProfitHarvestTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LiveHarvestTest, ConfirmedWaveSellsASliceOfTheWinner) {
  const bool hedge = GetParam();
  make_harvest_state(false);
  live_long(hedge, 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);
  write(state->last_balance, 1010.0);
  // Unrealized profit in the account figures: no deposit.
  records::FuturesAccountBalanceSummary figures;
  figures.total_unrealized_profit = 10;
  write(state->balance_summary, figures);
  seed_history({1000, 1004, 1009});
  const std::int64_t now_secs = clock->now_ms() / 1000;

  run_pass();

  const auto orders = market_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, "SELL");
  EXPECT_EQ(orders[0].client_order_id, "A_H_BTC_" + std::to_string(now_secs % 1'000'000));
  // Slice 10 % of 1,010 at the day's high: capped at 20 % of the position, 0.002 BTC.
  EXPECT_DOUBLE_EQ(orders[0].orig_qty, 0.002);
  EXPECT_EQ(orders[0].position_side, hedge ? "LONG" : "BOTH");
  EXPECT_EQ(orders[0].reduce_only, !hedge);

  const auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bias, "LONG");
  ASSERT_EQ(r->orders.size(), 1u);
  EXPECT_EQ(r->orders[0].position_side, hedge ? "LONG" : "BOTH");
  EXPECT_DOUBLE_EQ(r->orders[0].quantity, 0.002);
  EXPECT_DOUBLE_EQ(r->orders[0].price, kBtc);
  EXPECT_DOUBLE_EQ(r->balance, 1010);
  EXPECT_DOUBLE_EQ(r->reference_balance, 1000);
  EXPECT_EQ(r->cooldown_secs, 150);
  EXPECT_FALSE(r->replenished);
  EXPECT_EQ(state->last_harvest_time->load(), now_secs);
  EXPECT_EQ(baseline(), std::optional<double>(1010));
  EXPECT_DOUBLE_EQ(read(state->last_balance), 1010);

  const auto events = harvest_events();
  ASSERT_EQ(events.size(), 1u);
  const json& p = events[0].payload;
  EXPECT_EQ(p["waveType"], "ULTRA_SHARP");
  EXPECT_EQ(p["orderSide"], "SELL");
  EXPECT_EQ(p["affectedAssets"], 1);
  EXPECT_EQ(p["cooldownSecs"], 150);
  EXPECT_DOUBLE_EQ(p["executedUsd"].get<double>(), 0.002 * kBtc);
  EXPECT_DOUBLE_EQ(p["baselineBalance"].get<double>(), 1010);
  // The snapshot that followed carries the harvest time.
  testing::eventually([&] {
    for (const json& doc : cloud.pushes(kArmsDevice))
      if (doc.dump().find("\"lastHarvestTime\":" + std::to_string(now_secs)) != std::string::npos) return true;
    return false;
  });

  // The cooldown holds the next pass back: no second order.
  run_pass();
  EXPECT_EQ(market_orders().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(HedgeAndOneWay, LiveHarvestTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "hedge" : "one_way"; });

TEST_F(ProfitHarvestTest, PaperWaveSellsFromThePaperAccountAndKeepsItsFills) {
  paper_wave();

  run_pass();

  const auto positions = rt.block_on(paper_trading::get_paper_positions(paper_account));
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_NEAR(positions[0].long_qty, 0.008, 1e-12);
  const auto trades = read(state->trades_by_symbol);
  ASSERT_TRUE(trades.count("BTCUSDT"));
  ASSERT_FALSE(trades.at("BTCUSDT").empty());
  EXPECT_EQ(trades.at("BTCUSDT").front().side, "SELL");
  const auto r = record();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->orders.size(), 1u);
  EXPECT_EQ(r->orders[0].position_side, "LONG");
  EXPECT_DOUBLE_EQ(r->orders[0].notional, 0.002 * kBtc);
  EXPECT_EQ(harvest_events().size(), 1u);
  EXPECT_TRUE(market_orders().empty());  // nothing went to the exchange
}

// A paper wave whose five-second confirmation is under way when the user switches to live
// trading: the exchange's balance happens to stand as far above the paper wave's reference as
// the paper balance does. The pass measured the paper account; it sells nothing on the
// exchange's account.
TEST_F(ProfitHarvestTest, ASwitchToLiveDuringTheConfirmationSellsNothingOnTheExchange) {
  paper_wave();
  // The live account: the same long, 1,010 USDT with its unrealized profit.
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);

  auto finished = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(rt,
                 [](std::shared_ptr<CoreState> s, std::shared_ptr<std::atomic<bool>> f) -> runtime::Task<void> {
                   co_await run_profit_harvest(s);
                   f->store(true);
                 }(state, finished),
                 "harvest pass");
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the confirmation's wait
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", false}});
  // The read after the switch has put the exchange's figures in (an unrealized profit: no deposit).
  ASSERT_TRUE(testing::eventually([&] { return read(state->balance_summary).total_unrealized_profit > 1; }));

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!finished->load()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the pass did not finish";
    if (auto next = clock->next_deadline(); next && clock->sleepers() > 0) {
      const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
      sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
      clock->advance(step);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  EXPECT_TRUE(market_orders().empty());
  EXPECT_FALSE(record());
  EXPECT_EQ(state->last_harvest_time->load(), 0);
  const auto positions = sim().positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_DOUBLE_EQ(positions[0].amount, 0.01);
}

runtime::Task<void> harvest_switch_to_paper(std::shared_ptr<CoreState> state) {
  auto config = co_await state->config->lock();
  config->paper = true;
}

// A live wave the exchange is confirming when the user switches to paper trading, the switch
// coming while the pass waits on one of its reads (a late answer): the balance verification or
// the order's step. No reduce-only order goes out after it: the exchange still
// holds the whole long, and the pass ends with nothing recorded, no cooldown and the exchange's
// balance kept out of the baseline.
TEST_F(ProfitHarvestTest, ASwitchToPaperDuringTheLivePassSellsNothingOnTheExchange) {
  struct Case {
    const char* name;
    const char* late_path;  // the GET the switch comes during
    int late_skip;          // earlier requests of that path answered on time
  };
  const Case cases[] = {
      {"during the balance verification", "/fapi/v2/account", 0},
      {"during the order's step read", "/fapi/v1/exchangeInfo", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    renew_client();
    make_harvest_state(false);
    live_long(false, 0.01, 64000);
    sim().set_futures_balance("USDT", 1000);
    write(state->last_balance, 1010.0);
    records::FuturesAccountBalanceSummary figures;
    figures.total_unrealized_profit = 10;
    write(state->balance_summary, figures);
    seed_history({1000, 1004, 1009});
    ::testing::internal::CaptureStdout();
    const bool arrived = testing::run_while_request_held(
        sim(), SimFault::delayed(std::chrono::milliseconds(1500)).on(c.late_path, "GET").after(c.late_skip),
        [&] { run_pass(); }, [&] { rt.block_on(harvest_switch_to_paper(state)); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(arrived);

    EXPECT_NE(out.find("⚠️ [Autonomous Harvest Shield] Trading mode changed during the harvest. Aborting harvest."),
              std::string::npos)
        << out;
    EXPECT_TRUE(market_orders().empty());
    const auto positions = sim().positions();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_DOUBLE_EQ(positions[0].amount, 0.01);
    EXPECT_FALSE(record());
    EXPECT_EQ(state->last_harvest_time->load(), 0);
    EXPECT_EQ(baseline(), std::nullopt);
    EXPECT_TRUE(harvest_events().empty());
  }
}

// Two winners, BTC and ETH, and the switch to paper trading comes while the first sale waits on
// the exchange's answer: that sale stands (and its record, for the buy-back), the second is not
// sent, and the exchange's balance does not become the baseline of the paper account.
TEST_F(ProfitHarvestTest, ASwitchToPaperBetweenTwoSalesSendsNoMore) {
  make_harvest_state(false);
  write(state->assets, json{{"checked", {{"futures", {"BTCUSDT", "ETHUSDT"}}, {"spot", json::array()}}},
                            {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
                            {"traded", {{"futures", json::array()}, {"spot", json::array()}}}});
  // 990 USDT and two longs 10 USDT up each: 1,010.
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 64000);
  sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3400);
  sim().set_futures_balance("USDT", 990);
  write(state->positions,
        std::vector<records::FuturesSymbolPosition>{position("BTCUSDT", 0.01, 64000), position("ETHUSDT", 0.1, 3400)});
  write(state->last_balance, 1010.0);
  records::FuturesAccountBalanceSummary figures;
  figures.total_unrealized_profit = 20;
  write(state->balance_summary, figures);
  seed_history({1000, 1004, 1009});
  const std::size_t earlier = sim().requests().size();
  auto sent = [&] {
    const auto requests = sim().requests();
    std::size_t n = 0;
    for (std::size_t i = earlier; i < requests.size(); ++i)
      if (requests[i].method == "POST" && requests[i].path == "/fapi/v1/order") ++n;
    return n;
  };

  ::testing::internal::CaptureStdout();
  const bool arrived = testing::run_while_request_held(
      sim(), SimFault::delayed(std::chrono::milliseconds(1500)).on("/fapi/v1/order", "POST"), [&] { run_pass(); },
      [&] { rt.block_on(harvest_switch_to_paper(state)); });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);

  EXPECT_NE(out.find("⚠️ [Autonomous Harvest Shield] Trading mode changed during the harvest. Aborting harvest."),
            std::string::npos)
      << out;
  EXPECT_EQ(sent(), 1u);
  const auto btc = sim().orders(SimMarket::futures, "BTCUSDT");
  const auto eth = sim().orders(SimMarket::futures, "ETHUSDT");
  ASSERT_EQ(btc.size() + eth.size(), 1u);
  const std::string sold = btc.size() == 1 ? "BTCUSDT" : "ETHUSDT";
  const std::string kept = btc.size() == 1 ? "ETHUSDT" : "BTCUSDT";
  const std::map<std::string, double> before{{"BTCUSDT", 0.01}, {"ETHUSDT", 0.1}};
  std::map<std::string, double> held;
  for (const auto& p : sim().positions()) held[p.symbol] = p.amount;
  // The one sale took its share of its long; the other long is whole.
  EXPECT_LT(held[sold], before.at(sold));
  EXPECT_GT(held[sold], 0);
  EXPECT_DOUBLE_EQ(held[kept], before.at(kept));
  const auto r = record();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->orders.size(), 1u);
  EXPECT_EQ(r->orders[0].symbol, sold);
  EXPECT_NE(state->last_harvest_time->load(), 0);
  EXPECT_EQ(baseline(), std::nullopt);
}

// What keeps a pass from selling, each with a position and a wave that would harvest.
struct HoldCase {
  const char* name;
  std::optional<json> switch_value;
  bool paused;
  std::int64_t since_start_ms;
  std::int64_t warmup_ms = kAutonomousWarmupMs;
};

class HarvestHoldTest : public ProfitHarvestTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(HarvestHoldTest, NothingIsSold) {
  const HoldCase& c = GetParam();
  make_harvest_state(false, c.switch_value);
  state->started_at_ms = clock->now_ms() - c.since_start_ms;
  state->autonomous_warmup_ms = c.warmup_ms;
  rt.block_on(set_algo_active(trading, !c.paused));
  live_long(false, 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);
  write(state->last_balance, 1010.0);
  seed_history({1000, 1004, 1009});
  run_pass();
  EXPECT_TRUE(market_orders().empty());
  EXPECT_FALSE(record());
  EXPECT_EQ(state->last_harvest_time->load(), 0);
  EXPECT_TRUE(harvest_events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HarvestHoldTest,
    ::testing::Values(HoldCase{"switch_missing", std::nullopt, false, 400'000},
                      HoldCase{"switch_false", json(false), false, 400'000},
                      HoldCase{"switch_other_text", json("yes"), false, 400'000},
                      HoldCase{"switch_number", json(1), false, 400'000},
                      HoldCase{"algo_paused", json(true), true, 400'000},
                      HoldCase{"warmup_last_millisecond", json(true), false, 299'999},
                      HoldCase{"set_warmup_last_millisecond", json(true), false, 19'999, 20'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfitHarvestTest, SwitchAsTextTrueHarvestsAndWarmupEndsAtFiveMinutes) {
  make_harvest_state(false, json("TRUE"));
  state->started_at_ms = clock->now_ms() - 300'000;
  live_long(false, 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);
  write(state->last_balance, 1010.0);
  records::FuturesAccountBalanceSummary figures;
  figures.total_unrealized_profit = 10;
  write(state->balance_summary, figures);
  seed_history({1000, 1004, 1009});
  run_pass();
  EXPECT_EQ(market_orders().size(), 1u);
}

TEST_F(ProfitHarvestTest, BaselineRelaxation) {
  struct Case {
    const char* name;
    double baseline, memory;
    std::int64_t since_harvest;  // 0: never harvested
    double want;
  };
  for (const Case& c : std::vector<Case>{{"sinks 0.2 %", 1000, 990, 0, 998},
                                         {"meets the balance", 1000, 999, 0, 999},
                                         {"balance of 10 keeps it", 1000, 10, 0, 1000},
                                         {"539 s after a harvest keeps it", 1000, 990, 539, 1000},
                                         {"540 s after a harvest sinks", 1000, 990, 540, 998}}) {
    make_harvest_state(false);
    write(state->harvest_baseline_balance, std::optional<double>(c.baseline));
    write(state->last_balance, c.memory);
    state->last_harvest_time->store(c.since_harvest ? clock->now_ms() / 1000 - c.since_harvest : 0);
    run_pass();
    EXPECT_DOUBLE_EQ(baseline().value_or(-1), c.want) << c.name;
  }
}

TEST_F(ProfitHarvestTest, CooldownWithoutRecordIsThreeMinutes) {
  make_harvest_state(false);
  live_long(false, 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);
  write(state->last_balance, 1010.0);
  records::FuturesAccountBalanceSummary figures;
  figures.total_unrealized_profit = 10;
  write(state->balance_summary, figures);
  seed_history({1000, 1004, 1009});
  state->last_harvest_time->store(clock->now_ms() / 1000 - 179);
  run_pass();
  EXPECT_TRUE(market_orders().empty());
  state->last_harvest_time->store(clock->now_ms() / 1000 - 180);
  seed_history({1000, 1004, 1009});
  run_pass();
  EXPECT_EQ(market_orders().size(), 1u);
}

TEST_F(ProfitHarvestTest, GainAboveFourPercentAdaptsTheBaselineInstead) {
  make_harvest_state(false);
  live_long(false, 0.01, 64000);
  write(state->last_balance, 1040.1);
  seed_history({1000, 1020, 1040});
  run_pass();
  EXPECT_NEAR(baseline().value_or(0), 1040.1, 1e-9);
  EXPECT_TRUE(market_orders().empty());
}

TEST_F(ProfitHarvestTest, GainWithoutTradesOrProfitIsADeposit) {
  struct Case {
    const char* name;
    double unrealized;
    std::int64_t trade_age_ms;  // 0: no trade
    bool deposit;
  };
  for (const Case& c : std::vector<Case>{{"quiet account", 1.0, 0, true},
                                         {"unrealized profit 1.01", 1.01, 0, false},
                                         {"a trade 200 s old", 1.0, 200'000, false},
                                         {"a trade 211 s old", 1.0, 211'000, true}}) {
    sim().reset_accounts();
    make_harvest_state(false);
    live_long(false, 0.01, 64000);
    sim().set_futures_balance("USDT", 1000);
    write(state->last_balance, 1005.0);
    records::FuturesAccountBalanceSummary figures;
    figures.total_unrealized_profit = c.unrealized;
    write(state->balance_summary, figures);
    if (c.trade_age_ms) {
      records::MergedTrade t;
      t.symbol = "ETHUSDT";
      t.time = static_cast<std::uint64_t>(clock->now_ms() - c.trade_age_ms);
      write(state->trades_by_symbol, std::map<std::string, std::vector<records::MergedTrade>>{{"ETHUSDT", {t}}});
    }
    seed_history({1000, 1002, 1004});
    run_pass();
    if (c.deposit) {
      EXPECT_DOUBLE_EQ(baseline().value_or(0), 1005) << c.name;
      EXPECT_TRUE(market_orders().empty()) << c.name;
    } else {
      // Harvested: the baseline is the exchange's balance.
      EXPECT_DOUBLE_EQ(baseline().value_or(0), 1010) << c.name;
      EXPECT_EQ(market_orders().size(), 1u) << c.name;
    }
  }
}

TEST_F(ProfitHarvestTest, ExchangeBalanceMustConfirmTheGain) {
  struct Case {
    const char* name;
    double wallet;  // the exchange's, with 10 USDT unrealized on top
    std::optional<SimFault> fault;
  };
  for (const Case& c : std::vector<Case>{{"exchange balance below the threshold", 992, std::nullopt},
                                         {"exchange gain of 4.5 %", 1035, std::nullopt},
                                         {"balance request fails", 1000, SimFault::exchange_error(-1001)}}) {
    sim().reset_accounts();
    sim().clear_faults();
    make_harvest_state(false);
    live_long(false, 0.01, 64000);
    sim().set_futures_balance("USDT", c.wallet);
    write(state->last_balance, 1010.0);
    records::FuturesAccountBalanceSummary figures;
    figures.total_unrealized_profit = 10;
    write(state->balance_summary, figures);
    seed_history({1000, 1004, 1009});
    if (c.fault) sim().script_fault(c.fault->on("/fapi/v2/account").times(10));
    run_pass();
    EXPECT_TRUE(market_orders().empty()) << c.name;
    EXPECT_FALSE(baseline()) << c.name;
    EXPECT_DOUBLE_EQ(read(state->last_balance), 1010) << c.name;
  }
}

// The five seconds of confirmation on a live core: the accepted balance the pass measures again.
TEST_F(ProfitHarvestTest, ConfirmationAfterFiveSeconds) {
  struct Case {
    const char* name;
    double memory, confirmed;  // against a reference of 1,000 (threshold 0.45 %)
    const char* line;          // what the pass printed, or nullptr
    bool sold;
  };
  for (const Case& c : std::vector<Case>{
           {"flash wick", 1010, 1004.4, "Flash wick filtered on Ultra Keskin Dalga (1dk)!", false},
           {"gain at the threshold passes the wick, not the velocity", 1010, 1004.5, "Downward velocity detected",
            false},
           {"erosion 0.36", 1010, 1006.4, "Surge gain eroded by 36.0% in 5s (from +1.0000% to +0.6400%)", false},
           {"erosion 0.34", 1010, 1006.6, nullptr, true},
           {"gain at the threshold skips the velocity test", 1004.5, 1004.5, nullptr, true}}) {
    sim().reset_accounts();
    make_harvest_state(false);
    live_long(false, 0.01, 64000);
    sim().set_futures_balance("USDT", 1000);
    write(state->last_balance, c.memory);
    records::FuturesAccountBalanceSummary figures;
    figures.total_unrealized_profit = 10;
    write(state->balance_summary, figures);
    seed_history({1000, 1001, 1002});
    ::testing::internal::CaptureStdout();
    run_pass_with_balance_at_confirmation(c.confirmed);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.line) { EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out; }
    if (c.line) {
      EXPECT_EQ(out.find("Flash wick") != std::string::npos, std::string(c.name) == "flash wick") << c.name;
    }
    EXPECT_EQ(market_orders().size(), c.sold ? 1u : 0u) << c.name << "\n" << out;
  }
}

// A pass whose only order the exchange refused still ends as a pass: the cooldown is armed
// and the baseline moved, but no harvest is recorded (nothing to buy back); the passes in the
// cooldown send nothing and read nothing from the exchange.
TEST_F(ProfitHarvestTest, RefusedOrdersArmTheCooldownButRecordNothing) {
  make_harvest_state(false);
  live_long(true, 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);
  write(state->last_balance, 1010.0);
  records::FuturesAccountBalanceSummary figures;
  figures.total_unrealized_profit = 10;
  write(state->balance_summary, figures);
  seed_history({1000, 1004, 1009});
  sim().script_fault(SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST"));
  const std::int64_t pass_secs = clock->now_ms() / 1000;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  run_pass();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("❌ [Autonomous Harvest] Error closing LONG on BTCUSDT: "), std::string::npos) << err;
  EXPECT_NE(out.find("✅ [Autonomous Harvest Complete] Affected 0 orders, total ~0.00 USDT."), std::string::npos) << out;
  EXPECT_TRUE(market_orders().empty());
  EXPECT_FALSE(record());
  EXPECT_EQ(state->last_harvest_time->load(), pass_secs);
  ASSERT_TRUE(baseline());
  EXPECT_DOUBLE_EQ(*baseline(), 1010);  // the exchange's balance: 1,000 and the long's 10
  const auto events = harvest_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["affectedAssets"], 0);

  sim().clear_request_log();
  seed_history({1000, 1004, 1009});
  run_pass();
  EXPECT_TRUE(market_orders().empty());
  EXPECT_EQ(sim().request_log().size(), 0u);
  EXPECT_TRUE(harvest_events().empty());
}

// Every allocation refused by the trade guard (a sell just now at the same price): the pass
// waits its cooldown like any other instead of confirming the wave again at every tick.
TEST_F(ProfitHarvestTest, AllocationsTheTradeGuardRefusesWaitTheCooldown) {
  make_harvest_state(false);
  live_long(false, 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);
  write(state->last_balance, 1010.0);
  records::FuturesAccountBalanceSummary figures;
  figures.total_unrealized_profit = 10;
  write(state->balance_summary, figures);
  seed_history({1000, 1004, 1009});
  rt.block_on(trade_guard::record_realized_trade("BTCUSDT", "SELL", kBtc, 0.001, clock->now_ms()));
  const std::int64_t pass_secs = clock->now_ms() / 1000;
  ::testing::internal::CaptureStdout();
  run_pass();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🛡️ [Autonomous Harvest - 4-Rule Shield] BTCUSDT SELL @ 65000.0000 violates P_last 0.4%/0.8% "
                     "proximity rule! Skipping."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("✅ [Autonomous Harvest Complete] Affected 0 orders"), std::string::npos) << out;
  EXPECT_TRUE(market_orders().empty());
  EXPECT_FALSE(record());
  EXPECT_EQ(state->last_harvest_time->load(), pass_secs);
  EXPECT_TRUE(baseline());
  ASSERT_EQ(harvest_events().size(), 1u);

  // The next ticks of the cooldown (180 s without a record): no confirmation, no account read.
  for (int tick = 0; tick < 3; ++tick) {
    clock->advance(std::chrono::seconds(4));
    sim().set_time(clock->now_ms());
    seed_history({1000, 1004, 1009});
    sim().clear_request_log();
    ::testing::internal::CaptureStdout();
    run_pass();
    const std::string again = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.find("Awaiting 5s sustained confirmation"), std::string::npos) << again;
    EXPECT_EQ(testing::count_requests(sim().request_log(), "/fapi/v2/account"), 0u);
  }
  EXPECT_TRUE(harvest_events().empty());
}

// The answer of an order that reached the exchange is lost, or is an error that leaves the
// outcome open (503 / -1007): the order is read back by its client order id, counted once and
// never sent again.
TEST_F(ProfitHarvestTest, OrderWithLostOrUnknownAnswerIsReadBackNotResent) {
  struct Case {
    const char* name;
    SimFault fault;
  };
  const Case cases[] = {
      {"lost", SimFault::dropped()},
      {"503", SimFault::error(503, -1007, "Timeout waiting for response from backend server. Send status unknown; "
                                          "execution status unknown.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    make_harvest_state(false);
    live_long(false, 0.01, 64000);
    sim().set_futures_balance("USDT", 1000);
    write(state->last_balance, 1010.0);
    records::FuturesAccountBalanceSummary figures;
    figures.total_unrealized_profit = 10;
    write(state->balance_summary, figures);
    seed_history({1000, 1004, 1009});
    sim().script_fault(c.fault.on("/fapi/v1/order", "POST").processed());
    ::testing::internal::CaptureStderr();
    run_pass();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("❌ [Autonomous Harvest]"), std::string::npos) << err;
    const auto orders = market_orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].status, "FILLED");
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->orders.size(), 1u);
    const auto events = harvest_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["affectedAssets"], 1);
  }
}

// A second close of the symbol while one is on its way is skipped.
TEST_F(ProfitHarvestTest, SymbolWithACloseOnItsWayIsSkipped) {
  make_harvest_state(false);
  live_long(false, 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);
  write(state->last_balance, 1010.0);
  records::FuturesAccountBalanceSummary figures;
  figures.total_unrealized_profit = 10;
  write(state->balance_summary, figures);
  seed_history({1000, 1004, 1009});
  {
    auto held = claim_symbol("BTCUSDT");  // as another manager would
    ASSERT_TRUE(held);
    EXPECT_FALSE(claim_symbol("BTCUSDT"));
    run_pass();
    EXPECT_TRUE(market_orders().empty());
  }
  EXPECT_TRUE(claim_symbol("BTCUSDT"));
}

// Through the supervisor's own passes (each one that reads the account from the exchange) on
// a live hedge account: the pass reads the exchange,
// adds its history point, and the harvest sells a slice; a later pass, after the price gave
// part of the gain back, buys a share of it back.
TEST_F(ProfitHarvestTest, SupervisorPassesHarvestThenReplenish) {
  make_harvest_state(false);
  sim().set_hedge_mode(true);
  sim().set_futures_position("BTCUSDT", "LONG", 0.01, 64000);
  sim().set_futures_balance("USDT", 1000);
  records::FuturesAccountBalanceSummary figures;
  figures.total_unrealized_profit = 10;
  write(state->balance_summary, figures);
  // The long was bought an hour ago: BTCUSDT is a traded symbol the lists keep.
  records::MergedTrade bought;
  bought.symbol = "BTCUSDT";
  bought.side = "BUY";
  bought.price = 64000;
  bought.quantity = 0.01;
  bought.time = static_cast<std::uint64_t>(clock->now_ms() - 3'600'000);
  write(state->trades_by_symbol, std::map<std::string, std::vector<records::MergedTrade>>{{"BTCUSDT", {bought}}});
  // Two points before this pass's own: 1,000 a minute ago.
  {
    trading_engine::BalanceHistory history{{clock->now_ms() - 60'000, 1000, 640}, {clock->now_ms() - 30'000, 1004, 645}};
    rt.block_on([](trading_engine::Engine e, trading_engine::BalanceHistory h) -> runtime::Task<void> {
      auto held = co_await e->balance_history.lock();
      held->points = std::move(h);
    }(trading, std::move(history)));
  }

  testing::run_on_sim_clock(rt, *clock, sim(), supervisor_pass_done(state, 7), "supervisor pass");
  auto orders = market_orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, "SELL");
  EXPECT_EQ(orders[0].position_side, "LONG");
  EXPECT_EQ(orders[0].client_order_id.rfind("A_H_BTC_", 0), 0u);
  ASSERT_TRUE(record());
  EXPECT_EQ(harvest_events().size(), 1u);

  // BTC gives back: 0.008 BTC at 64,300 is 5.6 USDT under the harvest's 1,010 (more than half of
  // its 10 USDT gain) and 1.1 % under the harvest's price.
  sim().set_price("BTCUSDT", 64300);
  clock->advance(std::chrono::seconds(31));  // the cached tickers age out
  sim().set_time(clock->now_ms());
  testing::run_on_sim_clock(rt, *clock, sim(), supervisor_pass_done(state, 14), "supervisor pass");

  orders = market_orders();
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[1].side, "BUY");
  EXPECT_EQ(orders[1].position_side, "LONG");
  EXPECT_DOUBLE_EQ(orders[1].orig_qty, 0.001);
  EXPECT_EQ(orders[1].client_order_id.rfind("A_R_BTC_", 0), 0u);
  EXPECT_TRUE(record()->replenished);
}

runtime::Task<bool> replenishment_done(std::shared_ptr<CoreState> state) {
  co_await run_harvest_replenishment(std::move(state));
  co_return true;
}

// A paper harvest leaves its record; the user then switches to live trading, and the exchange's
// balance happens to sit under the paper harvest's peak by the retracement the replenishment
// waits for, with the price under the harvest's. The harvest was the paper account's: within its
// window nothing is bought back on the exchange.
TEST_F(ProfitHarvestTest, APaperHarvestIsNotBoughtBackOnTheExchangeAfterASwitchToLive) {
  paper_wave();
  run_pass();
  const auto harvest = record();
  ASSERT_TRUE(harvest);
  ASSERT_EQ(harvest->orders.size(), 1u);
  EXPECT_TRUE(market_orders().empty());

  // The exchange's account: a long at a price 1.5 % under the harvest's, its balance 60 % of the
  // harvest's gain under its peak.
  const double price = kBtc * 0.985;
  const double gain = std::max(harvest->balance - harvest->reference_balance, 1.0);
  const double live = harvest->balance - 0.6 * gain;
  sim().set_price("BTCUSDT", price);
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, price);
  sim().set_futures_balance("USDT", live);
  dispatch("SET_PAPER_TRADING", json{{"isPaperTrading", false}});
  ASSERT_FALSE(read(state->config).paper);
  ASSERT_TRUE(testing::eventually([&] { return std::fabs(read(state->balance_summary).total_wallet_balance - live) < 1e-6; }));
  write(state->last_balance, live);
  clock->advance(std::chrono::seconds(31));  // the cached tickers age out
  sim().set_time(clock->now_ms());

  testing::run_on_sim_clock(rt, *clock, sim(), replenishment_done(state), "replenishment pass");
  EXPECT_TRUE(market_orders().empty());
  EXPECT_FALSE(record()->replenished);
  const auto positions = sim().positions();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_DOUBLE_EQ(positions[0].amount, 0.01);
}

}  // namespace core_profit_harvest_test
}  // namespace quorvel::core::local_api::test
