// The order update cycle against the exchange simulator and the paper account: one BUY and
// one SELL bot order per tracked symbol, nothing new from a second cycle, racing triggers,
// the cycle's guards (overlap, watchdog and its owner token, hydration, switches, balance),
// and the purges of the per-symbol sweep.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "binance/market/tickers.hpp"
#include "binance/orders/limit_orders.hpp"
#include "paper_trading/margin.hpp"
#include "paper_trading/orders.hpp"
#include "support/net/held_request.hpp"
#include "support/net/exchange_sim.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/balance_history.hpp"
#include "trading_engine/missing_check.hpp"
#include "trading_engine/missing_order.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

using testing::eventually;
using testing::SimFault;

class CycleTest : public EngineSimTest {
 protected:
  void SetUp() override {
    EngineSimTest::SetUp();
    sim().set_price("BTCUSDT", 65000);
    sim().set_price("ETHUSDT", 3500);
  }

  // An order resting on the exchange as if placed earlier (by the engine, the user or the
  // position management, by its client order id).
  std::int64_t rest_order(const std::string& symbol, const std::string& side, double price, double qty,
                          const std::string& client_id = {}, std::int64_t time = 0) {
    testing::SimOrder o;
    o.market = SimMarket::futures;
    o.symbol = symbol;
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = qty;
    o.status = "NEW";
    o.client_order_id = client_id.empty() ? fmt::format("bot_{}", ++rested_) : client_id;
    o.time = time;
    return sim().add_order(o);
  }

  // One bot order of each side per symbol, BUY below the market and SELL above it.
  void expect_one_pair(const std::string& symbol, double market) {
    auto buys = open_orders(symbol, "BUY");
    auto sells = open_orders(symbol, "SELL");
    ASSERT_EQ(buys.size(), 1u) << symbol;
    ASSERT_EQ(sells.size(), 1u) << symbol;
    EXPECT_LT(buys[0].price, market) << symbol;
    EXPECT_GT(sells[0].price, market) << symbol;
    EXPECT_GT(buys[0].orig_qty, 0) << symbol;
    EXPECT_GT(sells[0].orig_qty, 0) << symbol;
  }

  static runtime::Task<void> cycle_task(Engine e, std::atomic<int>* done) {
    Result<OrderCycleStats> r = co_await run_order_update_cycle(e);
    (void)r;
    ++*done;
  }
  static runtime::Task<void> check_task(Engine e, std::string symbol, std::atomic<int>* done) {
    std::optional<double> no_fill;
    Result<std::uint64_t> r = co_await check_missing_orders(e, std::move(symbol), no_fill, CheckTrigger::automatic);
    (void)r;
    ++*done;
  }
  static runtime::Task<void> create_task(Engine e, MissingOrderRequest request, std::atomic<int>* done) {
    Result<records::FuturesOrder> r = co_await create_missing_order(e, std::move(request));
    (void)r;
    ++*done;
  }
  MissingOrderRequest btc_request(const std::string& side) {
    MissingOrderRequest r;
    r.symbol = "BTCUSDT";
    r.side = side;
    r.current_price = 65000;
    r.tick_size = 0.1;
    r.step_size = 0.001;
    r.total_balance = 10000;
    return r;
  }

  // Every trigger at once: two cycles, a fast check per symbol and direct creations of both
  // BTCUSDT sides (as a counter order or the scan would reach the creator).
  void race_triggers() {
    std::atomic<int> done{0};
    runtime::spawn(rt, check_task(engine, "BTCUSDT", &done), "check btc");
    runtime::spawn(rt, cycle_task(engine, &done), "cycle");
    runtime::spawn(rt, create_task(engine, btc_request("BUY"), &done), "create buy");
    runtime::spawn(rt, check_task(engine, "ETHUSDT", &done), "check eth");
    runtime::spawn(rt, create_task(engine, btc_request("SELL"), &done), "create sell");
    runtime::spawn(rt, cycle_task(engine, &done), "cycle again");
    ASSERT_TRUE(pump_until([&] { return done.load() == 6; }));
  }

  int rested_ = 0;
};

TEST_F(CycleTest, TwoSymbolsGetOneBuyAndOneSellEachAndASecondCycleAddsNothing) {
  track({"BTCUSDT", "ethusdt"});
  auto first = cycle();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->inspected, 2u);
  EXPECT_EQ(first->missing, 4u);
  EXPECT_EQ(first->sanitized + first->dups_purged + first->updated, 0u);
  expect_one_pair("BTCUSDT", 65000);
  expect_one_pair("ETHUSDT", 3500);
  EXPECT_TRUE(capture.contains("[Missing Order] Missing BUY order for BTCUSDT. Creating..."));
  EXPECT_TRUE(capture.contains(
      "ℹ️ [Missing Order] Symbol BTCUSDT has 0 trade history on Binance. Initial order will place around market "
      "price: 65000.0000"));

  // No order exceeds the side's volume limit (50 USDT) by more than one step (0.001 on both).
  for (const auto& o : sim().open_orders(SimMarket::futures))
    EXPECT_LE(o.price * (o.orig_qty - 0.001), 50.0 + 1e-9) << o.symbol << " " << o.side;

  const std::size_t posts = order_posts();
  move_time(30s);
  auto second = cycle();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->inspected, 2u);
  EXPECT_EQ(second->missing, 0u);
  // Aging may renew a leader (cancel, then post again): a renewal replaces, it never adds.
  EXPECT_EQ(order_posts(), posts + second->updated);
  expect_one_pair("BTCUSDT", 65000);
  expect_one_pair("ETHUSDT", 3500);
}

TEST_F(CycleTest, ABalancePointGoesOnlyIntoTheHistoryOfTheModeItWasMeasuredIn) {
  auto history_size = [&] {
    return rt.block_on([](Engine e) -> runtime::Task<std::size_t> {
      auto held = co_await e->balance_history.lock();
      co_return held->points.size();
    }(engine));
  };
  rt.block_on(set_paper_flag(engine, false));
  const std::int64_t now = engine_now_ms(*engine);
  // A cycle that began on paper, whose mode was switched to live (and the live history put
  // in) before its point: the paper balance joins no live history.
  EXPECT_FALSE(drive(record_balance_point(engine, now, 1234.5, 0.0, true)));
  EXPECT_EQ(history_size(), 0u);
  EXPECT_TRUE(drive(record_balance_point(engine, now, 1234.5, 0.0, false)));
  EXPECT_EQ(history_size(), 1u);
}

TEST_F(CycleTest, RacingTriggersNeverLeaveTwoBotOrdersOnOneSide) {
  track({"BTCUSDT", "ETHUSDT"});
  race_triggers();
  expect_one_pair("BTCUSDT", 65000);
  expect_one_pair("ETHUSDT", 3500);

  // The exchange drops the BTCUSDT BUY behind the engine's back; everything races again.
  move_time(5s);
  ASSERT_TRUE(sim().expire_order(SimMarket::futures, open_orders("BTCUSDT", "BUY").at(0).order_id));
  race_triggers();
  expect_one_pair("BTCUSDT", 65000);
  expect_one_pair("ETHUSDT", 3500);
}

TEST_F(CycleTest, PaperModeKeepsThePairsInThePaperAccountWithoutTouchingTheExchangesOrders) {
  paper_trading::PaperAccount account = use_paper();
  track({"BTCUSDT", "ETHUSDT"});
  auto first = cycle();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->missing, 4u);
  move_time(30s);
  auto second = cycle();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->missing, 0u);
  race_triggers();

  for (const char* symbol : {"BTCUSDT", "ETHUSDT"}) {
    std::optional<std::string> only(symbol);
    auto open = rt.block_on(paper_trading::get_paper_open_orders(account, only));
    int buys = 0;
    int sells = 0;
    for (const auto& o : open) {
      if (o.side == "BUY") ++buys;
      if (o.side == "SELL") ++sells;
      ASSERT_TRUE(o.clientOrderId.has_value());
      EXPECT_EQ(o.clientOrderId->rfind("quor_algo_", 0), 0u);
    }
    EXPECT_EQ(buys, 1) << symbol;
    EXPECT_EQ(sells, 1) << symbol;
  }
  const auto log = sim().request_log();
  for (const char* path : {"/fapi/v1/order", "/fapi/v1/openOrders", "/fapi/v1/allOpenOrders", "/fapi/v1/batchOrders"})
    EXPECT_EQ(testing::count_requests(log, path), 0u) << path;
  EXPECT_TRUE(sim().open_orders(SimMarket::futures).empty());
}

TEST_F(CycleTest, APaperBalancePointValuesAPositionTheMarketStreamDoesNotFollow) {
  paper_trading::PaperAccount account = use_paper();
  track({"BTCUSDT"});
  ASSERT_TRUE(rt.block_on(paper_trading::execute_paper_market_order(account, "SOLUSDT", "BUY", 2, 150, std::nullopt,
                                                                     false, std::nullopt)));
  const double wallet = rt.block_on(paper_trading::get_paper_account_summary(account, std::nullopt)).total_wallet_balance;
  ASSERT_TRUE(sim().set_price("SOLUSDT", 100));
  // The stream keeps its own symbol current, so the cache passes for the whole market.
  records::TickerSnapshot btc;
  btc.symbol = "BTCUSDT";
  btc.price = 65000;
  btc.timestamp = binance::ticker_time_now(client);
  client->ticker_cache.with([&](auto& cache) { cache.insert_or_assign("BTCUSDT", btc); });

  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  const BalanceHistory history = rt.block_on([](Engine e) -> runtime::Task<BalanceHistory> {
    auto h = co_await e->balance_history.lock();
    co_return h->points;
  }(engine));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_NEAR(history[0].balance, wallet - 100, 1e-9);
  EXPECT_NEAR(history[0].total_net_position, 200, 1e-9);
}

TEST_F(CycleTest, PaperModeWithoutAPaperAccountNeverFallsThroughToTheExchange) {
  rt.block_on(trade_guard::set_trade_guard_paper_mode(true));
  rt.block_on(set_paper_flag(engine, true));
  track({"BTCUSDT"});
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, OrderCycleStats{});
  EXPECT_TRUE(capture.contains("⚠️ [TradingEngine] Paper account not loaded: order update cycle skipped"));

  auto created = drive(create_missing_order(engine, btc_request("BUY")));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Paper account not loaded");
  EXPECT_EQ(testing::count_requests(sim().request_log(), kOrderPath), 0u);
}

TEST_F(CycleTest, CycleGuardsReturnZeroCountsWithoutTouchingTheAccount) {
  struct Case {
    const char* name;
    bool hydrated;
    bool running;
    bool auto_orders;
    bool algo;
    bool tracked;
    const char* line;  // nullptr: no line
  } cases[] = {
      {"hydration", false, true, true, true, true,
       "⏳ [TradingEngine] Order update cycle skipped: Ground truth hydration in progress..."},
      {"stopped", true, false, true, true, true, nullptr},
      {"switches off", true, true, false, false, true, nullptr},
      {"no symbols", true, true, true, true, false,
       "ℹ️ [TradingEngine] Tracked symbols list is empty. Skipping order update cycle."},
  };
  for (const auto& c : cases) {
    log::Capture lines;
    sim().clear_request_log();
    engine->is_hydrated = c.hydrated;
    engine->running = c.running;
    records::TradingEngineConfig config = automatic_config();
    config.is_auto_order_enabled = c.auto_orders;
    config.is_algo_active = c.algo;
    rt.block_on(set_trading_engine_config(engine, config));
    track(c.tracked ? std::vector<std::string>{"BTCUSDT"} : std::vector<std::string>{});
    auto stats = cycle();
    ASSERT_TRUE(stats) << c.name << ": " << stats.error();
    EXPECT_EQ(*stats, OrderCycleStats{}) << c.name;
    EXPECT_FALSE(is_cycle_in_progress(*engine)) << c.name;
    if (c.line) {
      EXPECT_TRUE(lines.contains(c.line)) << c.name;
    }
    if (!c.tracked) continue;  // the snapshot is taken before the symbols are looked at
    EXPECT_TRUE(sim().request_log().empty()) << c.name;
    if (!c.line) {
      EXPECT_TRUE(lines.records().empty()) << c.name;
    }
  }
}

TEST_F(CycleTest, OverlapGuardAndWatchdogByTheAgeOfTheRunningCycle) {
  track({"BTCUSDT"});
  struct Case {
    std::int64_t age_ms;
    bool takes_over;
  } cases[] = {{0, false}, {20'000, false}, {20'001, true}};
  for (const auto& c : cases) {
    log::Capture lines;
    const std::uint64_t hung = 999'000 + static_cast<std::uint64_t>(c.age_ms);
    engine->cycle_owner = hung;
    engine->cycle_started_at_ms = clock->now_ms() - c.age_ms;
    auto stats = cycle();
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(lines.contains("🛡️ [TradingEngine Watchdog] Previous order cycle timed out (>20s). Force-resetting "
                             "is_cycle_in_progress to resume bot operations!"),
              c.takes_over)
        << c.age_ms;
    EXPECT_EQ(lines.contains("⏸️ [TradingEngine] Order update cycle already running, skipping overlapping trigger"),
              !c.takes_over)
        << c.age_ms;
    if (c.takes_over) {
      EXPECT_EQ(stats->inspected, 1u);
      EXPECT_FALSE(is_cycle_in_progress(*engine));
    } else {
      EXPECT_EQ(*stats, OrderCycleStats{});
      EXPECT_EQ(engine->cycle_owner.load(), hung) << "the running cycle's flag stays as it was";
    }
  }
}

TEST_F(CycleTest, ACycleTakenOverByTheWatchdogLeavesItsSuccessorsFlagAlone) {
  track({"BTCUSDT"});
  // The first cycle's open-order read hangs for a while; the second one's longer still.
  sim().script_fault(SimFault::delayed(1500ms).on("/fapi/v1/openOrders", "GET"));
  sim().script_fault(SimFault::delayed(4000ms).on("/fapi/v1/openOrders", "GET"));
  std::atomic<int> done{0};
  runtime::spawn(rt, cycle_task(engine, &done), "hung cycle");
  ASSERT_TRUE(eventually([&] { return is_cycle_in_progress(*engine); }));
  const std::uint64_t first_owner = engine->cycle_owner.load();
  std::this_thread::sleep_for(200ms);  // the first cycle is waiting for its answer
  move_time(20'001ms);
  runtime::spawn(rt, cycle_task(engine, &done), "successor");
  ASSERT_TRUE(pump_until([&] {
    const std::uint64_t owner = engine->cycle_owner.load();
    return owner != 0 && owner != first_owner;
  }));
  ASSERT_TRUE(pump_until([&] { return done.load() == 1; }, 20s));  // the first one ended
  EXPECT_TRUE(is_cycle_in_progress(*engine)) << "the successor still runs and keeps its flag";
  auto third = cycle();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, OrderCycleStats{});
  ASSERT_TRUE(pump_until([&] { return done.load() == 2; }, 20s));
  EXPECT_FALSE(is_cycle_in_progress(*engine));
}

TEST_F(CycleTest, AnUnreadableOrEmptyBalanceSkipsTheSweep) {
  track({"BTCUSDT"});
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v2/account"));
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, OrderCycleStats{});
  EXPECT_TRUE(capture.contains("⚠️ [TradingEngine] Account balance could not be read, order sweep skipped this cycle"));
  EXPECT_EQ(order_posts(), 0u);

  sim().set_futures_balance("USDT", 0);
  move_time(30s);
  stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, OrderCycleStats{});
  EXPECT_TRUE(capture.contains("⚠️ [TradingEngine] Account balance is 0, order sweep skipped this cycle"));
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_TRUE(rt.block_on([](Engine e) -> runtime::Task<bool> {
    auto h = co_await e->balance_history.lock();
    co_return h->points.empty();
  }(engine)));
}

TEST_F(CycleTest, UnreadablePositionsSkipTheSweepInsteadOfSizingOnAFlatAccount) {
  track({"BTCUSDT"});
  sim().set_futures_position("BTCUSDT", "BOTH", 0.5, 64000);  // about 32,500 USDT long
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v2/positionRisk"));
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(*stats, OrderCycleStats{});
  EXPECT_TRUE(capture.contains("⚠️ [TradingEngine] Positions could not be read, order sweep skipped this cycle"));
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_TRUE(rt.block_on([](Engine e) -> runtime::Task<bool> {
    auto h = co_await e->balance_history.lock();
    co_return h->points.empty();
  }(engine)));

  // Read again, the account is swept with its position (and its net position in the point).
  move_time(30s);
  stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_GT(order_posts(), 0u);
  EXPECT_TRUE(rt.block_on([](Engine e) -> runtime::Task<bool> {
    auto h = co_await e->balance_history.lock();
    co_return h->points.size() == 1 && h->points.back().total_net_position > 30000;
  }(engine)));
}

TEST_F(CycleTest, InAHedgeAccountAnUnreadablePositionModePostsNoOrderWithoutItsSide) {
  sim().set_hedge_mode(true);
  track({"ETHUSDT"});
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/positionSide/dual", "GET").times(20));
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->missing, 0u);
  EXPECT_TRUE(capture.contains(
      "[Missing Order Failed] Failed to create BUY order for ETHUSDT: Position mode could not be read for ETHUSDT BUY: "));
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_TRUE(sim().open_orders(SimMarket::futures).empty());

  // Read again: the pair is posted with its position sides.
  sim().clear_faults();
  move_time(30s);
  stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->missing, 2u);
  const auto orders = sim().open_orders(SimMarket::futures, "ETHUSDT");
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& o : orders) EXPECT_EQ(o.position_side, o.side == "BUY" ? "LONG" : "SHORT");
}

TEST_F(CycleTest, TheWeightGateRefusingIsTheCyclesError) {
  track({"BTCUSDT"});
  sim().set_ip_ban(sim().now_ms() + 600'000);
  // The client learns of the ban from its first refused request.
  auto first = cycle();
  move_time(1s);
  auto second = cycle();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("SYSTEM BANNED"), std::string::npos) << second.error();
  EXPECT_FALSE(is_cycle_in_progress(*engine));
  (void)first;
}

TEST_F(CycleTest, DriftPurgeCancelsBotOrdersOnlyAndTheSideIsRefilledInTheSameSweep) {
  track({"BTCUSDT"});
  const std::int64_t drifted = rest_order("BTCUSDT", "BUY", 45500, 0.001);            // 30 % below
  const std::int64_t manual = rest_order("BTCUSDT", "SELL", 91000, 0.001, "quor_man_1");  // 40 % above
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->sanitized, 1u);
  EXPECT_EQ(stats->missing, 1u);  // the BUY; the manual SELL holds its side
  EXPECT_EQ(sim().order(SimMarket::futures, drifted)->status, "CANCELED");
  EXPECT_EQ(sim().order(SimMarket::futures, manual)->status, "NEW");
  EXPECT_EQ(open_orders("BTCUSDT", "BUY").size(), 1u);
  EXPECT_EQ(open_orders("BTCUSDT", "SELL").size(), 1u);
  EXPECT_TRUE(capture.contains("🗑️ [30% Drift Purge] Cancelling order #" + std::to_string(drifted) +
                               " (BUY) @ 45500.0000 on BTCUSDT because distance 30.00% >= 30% from market 65000.0000"));
  // The trade guard now anchors on the market price.
  auto realized = rt.block_on(trade_guard::get_realized_trade_price("BTCUSDT"));
  ASSERT_TRUE(realized.price);
  EXPECT_EQ(*realized.price, 65000);
}

TEST_F(CycleTest, AFailedCancelKeepsTheOrderCountedSoNothingIsPostedBesideIt) {
  // Aging off: it would renew the order left standing through a cancel of its own.
  records::TradingEngineConfig config = automatic_config();
  config.is_aging_enabled = false;
  rt.block_on(set_trading_engine_config(engine, config));
  track({"BTCUSDT"});
  const std::int64_t drifted = rest_order("BTCUSDT", "BUY", 40000, 0.001);
  rest_order("BTCUSDT", "SELL", 70000, 0.001);
  sim().script_fault(SimFault::exchange_error(-1001).on(kOrderPath, "DELETE"));
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->sanitized, 0u);
  EXPECT_EQ(stats->missing, 0u);
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_EQ(sim().order(SimMarket::futures, drifted)->status, "NEW");

  // The next cycle's cancel goes through and the side is refilled.
  move_time(30s);
  stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->sanitized, 1u);
  EXPECT_EQ(stats->missing, 1u);
  EXPECT_EQ(open_orders("BTCUSDT", "BUY").size(), 1u);
}

TEST_F(CycleTest, ANeverTradedSymbolsHistoryIsNotWalkedAgainOnTheNextPass) {
  track({"BTCUSDT", "ETHUSDT"});
  const std::string trades = "/fapi/v1/userTrades";
  // The trade history pages a cycle reads, for each of the two symbols.
  auto pages_of_a_cycle = [&] {
    sim().rest_server().clear_requests();
    auto stats = cycle();
    EXPECT_TRUE(stats) << stats.error();
    std::map<std::string, std::size_t> pages;
    for (const auto& r : sim().rest_server().requests())
      if (r.path == trades) ++pages[r.query.substr(0, r.query.find('&'))];
    return pages;
  };
  // The first pass walks each empty history once: the latest page and 28 days back.
  using Pages = std::map<std::string, std::size_t>;
  EXPECT_EQ(pages_of_a_cycle(), (Pages{{"symbol=BTCUSDT", 6}, {"symbol=ETHUSDT", 6}}));
  // Each later pass (the engine remembers an empty history for a minute) reads one page
  // forward from the last empty read, never the 28 days again.
  for (int pass = 0; pass < 3; ++pass) {
    move_time(61s);
    EXPECT_EQ(pages_of_a_cycle(), (Pages{{"symbol=BTCUSDT", 1}, {"symbol=ETHUSDT", 1}})) << pass;
  }
  expect_one_pair("BTCUSDT", 65000);
  expect_one_pair("ETHUSDT", 3500);
}

TEST_F(CycleTest, TheBotsCloseOrdersExpireButAUsersManualOrderIsNeverPurged) {
  track({"BTCUSDT"});
  const std::int64_t now = clock->now_ms();
  const std::int64_t old_manual = rest_order("BTCUSDT", "BUY", 64000, 0.001, "quor_man_1", now - 23'400'000);  // 6.5 h
  const std::int64_t ancient_manual =
      rest_order("BTCUSDT", "BUY", 30000, 0.001, "m_2", now - 30 * 86'400'000LL);  // 30 days, 54 % away
  const std::int64_t old_close = rest_order("BTCUSDT", "SELL", 66000, 0.001, "c_1", now - 10'800'000);  // 3 h
  rt.block_on(register_manual_order(engine, "BTCUSDT", "BUY", static_cast<std::uint64_t>(old_manual), 64000, 0.001,
                                    65000));
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->sanitized, 1u);
  EXPECT_EQ(sim().order(SimMarket::futures, old_close)->status, "CANCELED");
  EXPECT_EQ(sim().order(SimMarket::futures, old_manual)->status, "NEW");
  EXPECT_EQ(sim().order(SimMarket::futures, ancient_manual)->status, "NEW");
  EXPECT_TRUE(capture.contains("⏰ [Order TTL Purge] Cancelling Kapatma ('C' Rozeti - 3h TTL) order #" +
                               std::to_string(old_close) +
                               " (SELL) @ 66000.0000 on BTCUSDT because age 3.00h exceeded TTL limit"));
  EXPECT_FALSE(capture.contains("Manuel ('M' Rozeti"));
  // The manual BUYs hold the BUY side; the SELL side was refilled by a bot order.
  EXPECT_EQ(open_orders("BTCUSDT", "BUY").size(), 2u);
  EXPECT_EQ(open_orders("BTCUSDT", "SELL").size(), 1u);
  auto tracker = rt.block_on([](Engine e) -> runtime::Task<std::size_t> {
    auto t = co_await e->manual_order_tracker.lock();
    co_return t->size();
  }(engine));
  EXPECT_EQ(tracker, 1u);  // the user's order is still followed
}

TEST_F(CycleTest, BotOrdersTooCloseToAManualOrderAndDuplicatesAreCancelled) {
  // Duplicates are only purged while automatic orders and aging are not both on.
  records::TradingEngineConfig config = automatic_config();
  config.is_aging_enabled = false;
  rt.block_on(set_trading_engine_config(engine, config));
  track({"BTCUSDT"});
  rest_order("BTCUSDT", "BUY", 60000, 0.001, "quor_man_7");
  const std::int64_t too_close = rest_order("BTCUSDT", "BUY", 59800, 0.001);  // above 59400
  const std::int64_t kept_buy = rest_order("BTCUSDT", "BUY", 59000, 0.001);
  const std::int64_t best_sell = rest_order("BTCUSDT", "SELL", 70000, 0.001);
  const std::int64_t dup_sell = rest_order("BTCUSDT", "SELL", 71000, 0.001);
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->sanitized, 1u);
  EXPECT_EQ(stats->dups_purged, 1u);
  EXPECT_EQ(stats->missing, 0u);
  EXPECT_EQ(sim().order(SimMarket::futures, too_close)->status, "CANCELED");
  EXPECT_EQ(sim().order(SimMarket::futures, kept_buy)->status, "NEW");
  EXPECT_EQ(sim().order(SimMarket::futures, best_sell)->status, "NEW");
  EXPECT_EQ(sim().order(SimMarket::futures, dup_sell)->status, "CANCELED");
  EXPECT_TRUE(capture.contains("🗑️ [Duplicate Purge] Cancelling duplicate SELL order " + std::to_string(dup_sell) +
                               " @ 71000.0000 on BTCUSDT"));
}

TEST_F(CycleTest, BalanceHistoryPointIsRecordedAndWrittenForTheCacheUser) {
  trade_guard::set_cache_user_id("U7");
  track({"BTCUSDT"});
  const std::int64_t started = clock->now_ms();
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  const BalanceHistory history = rt.block_on([](Engine e) -> runtime::Task<BalanceHistory> {
    auto h = co_await e->balance_history.lock();
    co_return h->points;
  }(engine));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].balance, 10000);
  EXPECT_EQ(history[0].time_ms, started);
  const auto file = dir_.path() / "share" / "QUORVEL" / "balance_history_U7.json";
  const BalanceHistory loaded = load_balance_history_file(file, false, clock->now_ms());
  EXPECT_EQ(loaded, history);
  trade_guard::set_cache_user_id("");
}

// The user switches the trading mode while the sweep waits on the symbol's ticker, after the
// cycle read the account: the far order the sweep would purge was read on the other account,
// and the missing side would be sized on it, so the cycle ends without writing to either.
TEST_F(CycleTest, ASwitchOfTheModeDuringTheSweepCancelsAndPlacesNothingOnEitherAccount) {
  struct Case {
    const char* name;
    bool paper_first;
  };
  const Case cases[] = {
      {"paper to live", true},
      {"live to paper", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    move_time(60s);  // past the previous case's duplicate windows
    sim().reset_accounts();
    sim().set_price("BTCUSDT", 65000);
    client->ticker_cache.with([](auto& cache) { cache.clear(); });
    rt.block_on(reset_guard());
    engine->order_registry = std::make_shared<safe_order::OrderCooldownRegistry>(clock);
    paper_trading::PaperAccount account = paper_trading::load_paper_account("P" + std::to_string(++n), clock);
    rt.block_on(set_paper_engine(engine, account));
    switch_mode(c.paper_first);
    track({"BTCUSDT"});
    // A BUY more than 30 % below the market, on the account the cycle reads.
    std::uint64_t far_buy = 0;
    if (c.paper_first) {
      auto placed = rt.block_on(
          paper_trading::create_paper_order(account, "BTCUSDT", "BUY", 40000, 0.001, std::nullopt, std::nullopt));
      ASSERT_TRUE(placed) << placed.error();
      far_buy = placed->orderId;
    } else {
      far_buy = static_cast<std::uint64_t>(rest_order("BTCUSDT", "BUY", 40000, 0.001));
    }
    sim().clear_request_log();
    log::Capture lines;

    std::optional<Result<OrderCycleStats>> stats;
    const bool arrived = testing::run_while_request_held(
        sim(), SimFault::delayed(1500ms).on("/fapi/v1/ticker/24hr", "GET"), [&] { stats.emplace(cycle()); },
        [&] { switch_mode(!c.paper_first); });
    sim().clear_faults();
    ASSERT_TRUE(arrived);

    ASSERT_TRUE(stats.has_value());
    EXPECT_FALSE(*stats);
    if (!*stats) {
      EXPECT_EQ(stats->error(), "Trading mode changed during the order cycle");
    }
    EXPECT_TRUE(lines.contains(
        "⚠️ [Order Cycle Shield] Trading mode changed during the order cycle. Aborting order cycle."));
    EXPECT_EQ(testing::count_requests(sim().request_log(), kOrderPath), 0u);  // no cancel, no order
    const auto paper_open =
        rt.block_on(paper_trading::get_paper_open_orders(account, std::optional<std::string>("BTCUSDT")));
    const auto live_open = open_orders("BTCUSDT");
    if (c.paper_first) {
      ASSERT_EQ(paper_open.size(), 1u);
      EXPECT_EQ(paper_open[0].orderId, far_buy);
      EXPECT_TRUE(live_open.empty());
    } else {
      EXPECT_TRUE(paper_open.empty());
      ASSERT_EQ(live_open.size(), 1u);
      EXPECT_EQ(static_cast<std::uint64_t>(live_open[0].order_id), far_buy);
    }
    EXPECT_TRUE(sim().positions().empty());
  }
}

}  // namespace
}  // namespace quorvel::trading_engine::test
