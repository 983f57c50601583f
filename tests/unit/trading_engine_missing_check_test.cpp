// The fast missing-order check of one symbol and the 30 s scan over the cached open orders:
// their guards, the count of both sides, the near-eviction renewal and its boundaries,
// failures that are not "both sides missing", the order gate's registry read before creating
// and its windows, the event broker's trigger, and the scan loop putting back an order
// cancelled behind the engine's back while all the engine's loops run.

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "paper_trading/orders.hpp"
#include "safe_order/registry.hpp"
#include "support/net/held_request.hpp"
#include "support/net/exchange_sim.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/orders/orders.hpp"
#include "trading_engine/fill_seam.hpp"
#include "trading_engine/missing_check.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

TEST(NearEviction, TheSideToPullCloser) {
  // The side is chosen only when the last fill made the position heavier: a short after a SELL
  // pulls the BUY closer, a long after a BUY pulls the SELL. The size limit is separate from the
  // ratio: 5 / 2 reaches 2.5 but 5 is not above 5, while 6 / 2 = 3 passes both. A zero balance or
  // a zero fill price ends in no renewal.
  struct Case {
    double tnp;
    double tb;
    std::optional<double> fill;
    const char* last;
    std::optional<std::string> side;
  } cases[] = {
      {-25000, 10000, 100, "SELL", "BUY"},       // exactly 2.5 × the balance renews
      {-24999, 10000, 100, "SELL", std::nullopt},
      {-25000, 10000, 100, "SATIŞ", "BUY"},
      {-25000, 10000, 100, "BUY", std::nullopt},
      {-25000, 10000, 100, "sell", std::nullopt},  // the stored side is compared exactly
      {25000, 10000, 100, "BUY", "SELL"},
      {25000, 10000, 100, "ALIŞ", "SELL"},
      {25000, 10000, 100, "SELL", std::nullopt},
      {-5, 2, 100, "SELL", std::nullopt},  // TNP of exactly ±5 renews nothing
      {5, 2, 100, "BUY", std::nullopt},
      {-6, 2, 100, "SELL", "BUY"},
      {-25000, 10000, std::nullopt, "SELL", std::nullopt},  // no fill price, no renewal
      {-25000, 10000, 0, "SELL", std::nullopt},
      {-25000, 0, 100, "SELL", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(near_eviction_side(c.tnp, c.tb, c.fill, c.last), c.side) << c.tnp << " " << c.tb << " " << c.last;
}

TEST(NearEviction, WhichOrdersAreCancelled) {
  // Distances are measured from the reference price of 1000 in both directions: 1012 and 988 are
  // exactly 1.2 % away and stay, 1012.1 and 987.9 are 1.21 % away and go. A price of 0 or one that
  // is no number must not count as a far order, although 0 would be 100 % away.
  struct Case {
    const char* side;
    const char* price;
    const char* client_id;
    bool evicted;
  } cases[] = {
      {"SELL", "1012.1", "bot_1", true},
      {"SELL", "1012", "bot_1", false},  // 1.2 % or less stays
      {"SELL", "988", "bot_1", false},
      {"SELL", "987.9", "bot_1", true},
      {"BUY", "900", "bot_1", false},  // the other side
      {"sell", "900", "bot_1", false},  // a side not written exactly
      {"SELL", "900", "quor_man_1", false},  // manual, close and autonomous orders stay
      {"SELL", "900", "c_1", false},
      {"SELL", "900", "quor_tp_1", false},
      {"SELL", "0", "bot_1", false},
      {"SELL", "n/a", "bot_1", false},
  };
  for (const auto& c : cases) {
    records::FuturesOrder o;
    o.side = c.side;
    o.price = c.price;
    o.clientOrderId = c.client_id;
    o.status = "NEW";
    // The arguments after the order are the side to renew and the fill price that the distance is
    // taken from.
    EXPECT_EQ(is_evicted_order(o, "SELL", 1000), c.evicted) << c.side << " " << c.price << " " << c.client_id;
  }
}

// Gives each test a tracked BTCUSDT at 65000 with no orders resting, so a check that nothing holds
// back creates two.
class MissingCheckTest : public EngineSimTest {
 protected:
  void SetUp() override {
    // The base has to run first: it sets up the engine and the simulator that the next two lines
    // use.
    EngineSimTest::SetUp();
    sim().set_price("BTCUSDT", 65000);
    track({"BTCUSDT"});
  }
  // The default symbol is in lower case, so nearly every test here also passes through the
  // symbol's normalization.
  Result<std::uint64_t> check(std::optional<double> fill = std::nullopt,
                              CheckTrigger trigger = CheckTrigger::automatic, const std::string& symbol = "btcusdt") {
    return drive(check_missing_orders(engine, symbol, fill, trigger));
  }
  // Puts the order straight into the simulator's book and returns its id. No request is made, so
  // tests can still expect zero order posts afterwards. The default client id is one that the
  // renewal may cancel.
  std::int64_t rest(const std::string& side, double price, const std::string& id = "bot_1") {
    testing::SimOrder o;
    o.symbol = "BTCUSDT";
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = 0.001;
    o.status = "NEW";
    o.client_order_id = id;
    return sim().add_order(o);
  }
};

TEST_F(MissingCheckTest, GuardsEndTheCheckWithZero) {
  // The first three guards are tried with an explicit request, to show that they bind even that
  // one. The last two use the automatic trigger, since an explicit request passes them, as the
  // next test shows.
  struct Case {
    const char* name;
    std::function<void()> setup;
    CheckTrigger trigger;
    const char* line;
  } cases[] = {
      {"untracked", [this] { track({"ETHUSDT"}); }, CheckTrigger::explicit_request,
       "ℹ️ [TradingEngine] Symbol BTCUSDT is not checked/tracked. Skipping missing order check."},
      {"cycle running", [this] { engine->cycle_owner = 5; }, CheckTrigger::explicit_request,
       "⏸️ [TradingEngine] Full cycle currently running, skipping fast missing check for BTCUSDT"},
      {"hydrating", [this] { engine->is_hydrated = false; }, CheckTrigger::explicit_request,
       "⏳ [TradingEngine] Missing order check skipped: Ground truth hydration in progress for BTCUSDT..."},
      {"paused", [this] { engine->running = false; }, CheckTrigger::automatic,
       "⏸️ [TradingEngine] Bot paused: missing order check skipped for BTCUSDT"},
      {"switched off",
       [this] {
         // The running flag stays up in this case, so it is the two switches that stop the check
         // and not the pause before it.
         records::TradingEngineConfig c = automatic_config();
         c.is_auto_order_enabled = false;
         c.is_algo_active = false;
         rt.block_on(set_trading_engine_config(engine, c));
       },
       CheckTrigger::automatic,
       "⏸️ [TradingEngine] Automatic orders and algorithm are off: missing order check skipped for BTCUSDT"},
  };
  for (const auto& c : cases) {
    // Each case breaks one condition, so all of them are restored first. Otherwise an earlier
    // guard left closed would answer in place of the one under test.
    track({"BTCUSDT"});
    engine->cycle_owner = 0;
    engine->is_hydrated = true;
    engine->running = true;
    rt.block_on(set_trading_engine_config(engine, automatic_config()));
    c.setup();
    log::Capture lines;
    // Cleared after the setup, so the empty log below proves that the guard ended the check before
    // it read anything from the exchange.
    sim().clear_request_log();
    auto created = check(std::nullopt, c.trigger);
    // A guard's refusal is a success with a count of 0, not an error. Callers can tell it from a
    // failed read.
    ASSERT_TRUE(created) << c.name;
    EXPECT_EQ(*created, 0u) << c.name;
    EXPECT_TRUE(lines.contains(c.line)) << c.name;
    EXPECT_TRUE(sim().request_log().empty()) << c.name;
  }
  engine->cycle_owner = 0;
}

TEST_F(MissingCheckTest, AnExplicitRequestRunsWhileTheBotIsPausedOrSwitchedOff) {
  engine->running = false;
  records::TradingEngineConfig c = automatic_config();
  c.is_auto_order_enabled = false;
  c.is_algo_active = false;
  rt.block_on(set_trading_engine_config(engine, c));
  // Both automatic-only guards are closed at once here, the pause and the two switches, and the
  // request still creates both sides.
  auto created = check(std::nullopt, CheckTrigger::explicit_request);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, 2u);
  EXPECT_EQ(open_orders("BTCUSDT").size(), 2u);
  EXPECT_TRUE(capture.contains("⚡ [Missing Order] Missing BUY order for BTCUSDT. Creating with live=65000.0000, "
                               "filled=None..."));
}

TEST_F(MissingCheckTest, BothSidesPresentAndAManualOrderHoldsItsSide) {
  // A manual order is never cancelled by the renewal, but it counts as the BUY side being present,
  // so no bot order is added beside it.
  rest("BUY", 60000, "quor_man_1");
  rest("SELL", 70000);
  auto created = check();
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, 0u);
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_TRUE(capture.contains(
      "✅ [TradingEngine] Symbol BTCUSDT has active orders on both sides (BUY: 1, SELL: 1). No missing order needed."));
}

TEST_F(MissingCheckTest, TheRegistryHoldsOffASideJustPostedOrBeingPosted) {
  // The two sides are held in different ways: BUY by a record of a finished post, SELL by a lock
  // for a post still under way. Both lead to the same skip and the same log line, and the check
  // itself still succeeds.
  rt.block_on(safe_order::mark_posted(engine->order_registry, "BTCUSDT:BUY"));
  auto token = rt.block_on(safe_order::try_acquire_in_flight_lock(engine->order_registry, "BTCUSDT:SELL", 10s));
  ASSERT_TRUE(token);
  auto created = check();
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, 0u);
  EXPECT_TRUE(capture.contains("🛑 [Missing Order] BUY order for BTCUSDT locked or recently posted. Skipped duplicate."));
  EXPECT_TRUE(capture.contains("🛑 [Missing Order] SELL order for BTCUSDT locked or recently posted. Skipped duplicate."));
  EXPECT_EQ(order_posts(), 0u);
}

TEST_F(MissingCheckTest, UnreadableOrdersOrBalanceAreFailuresNotMissingSides) {
  sim().script_fault(testing::SimFault::exchange_error(-1001).on("/fapi/v1/openOrders"));
  auto orders = check();
  ASSERT_FALSE(orders);
  // Only the start of the message is compared, as the cause from the exchange follows it.
  EXPECT_EQ(orders.error().rfind("open orders could not be read: ", 0), 0u) << orders.error();

  // The first fault has been used up, so this check gets past the open orders and fails at the
  // next read, the balance.
  sim().script_fault(testing::SimFault::exchange_error(-1001).on("/fapi/v2/account"));
  auto balance = check();
  ASSERT_FALSE(balance);
  EXPECT_EQ(balance.error().rfind("account balance could not be read: ", 0), 0u) << balance.error();

  use_paper();
  // Paper mode without an account must end in an error. Falling back to the live account would
  // place real orders for a paper user.
  rt.block_on(set_paper_engine(engine, nullptr));
  auto paper = check();
  ASSERT_FALSE(paper);
  EXPECT_EQ(paper.error(), "Paper account not loaded");
  EXPECT_EQ(order_posts(), 0u);
}

TEST_F(MissingCheckTest, UnreadablePositionsAreAFailureNotAFlatAccount) {
  // The orders and the balance can be read here, so the failure comes from the positions alone. An
  // empty list in their place would look like an account without a position and let the check go
  // on to post.
  sim().script_fault(testing::SimFault::exchange_error(-1001).on("/fapi/v2/positionRisk"));
  auto positions = check();
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error().rfind("positions could not be read: ", 0), 0u) << positions.error();
  EXPECT_EQ(order_posts(), 0u);
  // Read again, both missing sides are posted.
  auto posted = check();
  // The fault held for one request only, so the same check now runs through.
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_GT(order_posts(), 0u);
}

TEST_F(MissingCheckTest, NearEvictionRenewalPullsAFarOrderCloser) {
  // A heavy long (TNP 6.5 x the balance) after a buy fill: the SELL far from the fill is
  // cancelled and put back where the creator prices it.
  sim().set_futures_position("BTCUSDT", "BOTH", 1, 65000);
  sim().set_futures_balance("USDT", 10000);
  // The renewal asks for the side of the last fill. A BUY on top of the long makes SELL the side
  // to pull closer.
  rt.block_on(trade_guard::record_realized_trade("BTCUSDT", "BUY", 65000, 0.01, clock->now_ms()));
  struct Case {
    double sell_price;
    bool renewed;
  } cases[] = {{65700, false}, {65900, true}};  // 1.08 % and 1.38 % from the fill
  // The limit of 1.2 % from 65000 is 65780: the order at 65700 lies inside it and stays, the one
  // at 65900 lies outside and is replaced.
  for (const auto& c : cases) {
    sim().reset_accounts();
    // The reset wiped the position and the balance along with the orders, and without them the
    // ratio would not reach 2.5.
    sim().set_futures_position("BTCUSDT", "BOTH", 1, 65000);
    sim().set_futures_balance("USDT", 10000);
    // Outlasts the registry's hold of 3 s after a post, so a case cannot be blocked by the one
    // before it.
    move_time(5s);
    rest("BUY", 60000);
    const std::int64_t far = rest("SELL", c.sell_price);
    auto created = check(65000.0);
    ASSERT_TRUE(created) << created.error();
    // The replacement counts as one created order: the cancelled SELL leaves its side missing, and
    // the creation fills it. The near order leaves both sides present, hence 0.
    EXPECT_EQ(*created, c.renewed ? 1u : 0u) << c.sell_price;
    EXPECT_EQ(sim().order(SimMarket::futures, far)->status, c.renewed ? "CANCELED" : "NEW") << c.sell_price;
    // One SELL is open in both cases, either the old one or its replacement, so the renewal leaves
    // neither a gap nor a duplicate.
    EXPECT_EQ(open_orders("BTCUSDT", "SELL").size(), 1u) << c.sell_price;
  }
  bool logged = false;
  // Matched by its beginning, because the line goes on with the price of the old order.
  for (const auto& r : capture.records())
    logged = logged || r.message.rfind("⚡ [TNP/TB>=2.5 Yakın Tahliye Yenilemesi] BTCUSDT SELL eski uzak emri (@ ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(MissingCheckTest, TheScanChecksOnlySymbolsWhoseCacheLacksASide) {
  track({"BTCUSDT", "ETHUSDT"});
  auto cache = std::make_shared<core_seams::LastKnownOrders>();
  // The scan picks its symbols from this cache and not from the exchange, so the two can be made
  // to disagree.
  rt.block_on(set_last_known_orders(engine, cache));
  rt.block_on([](std::shared_ptr<core_seams::LastKnownOrders> c) -> runtime::Task<void> {
    auto orders = co_await c->lock();
    auto add = [&](const char* symbol, const char* side, const char* status) {
      records::FuturesOrder o;
      o.symbol = symbol;
      o.side = side;
      o.status = status;
      o.price = "1";
      orders->push_back(o);
    };
    // ETHUSDT gets both sides from two differently written entries, and a partly filled order
    // still counts as open. The filled BUY does not, so BTCUSDT lacks both sides.
    add("ethusdt", "buy", "NEW");            // letter case ignored
    add("ETH", "SELL", "PARTIALLY_FILLED");  // the same base asset
    add("BTCUSDT", "BUY", "FILLED");         // not open
  }(cache));
  drive(run_missing_order_scan_pass(engine));
  EXPECT_TRUE(capture.contains("🔍 [30s Missing Order Scan] Potential missing order in cache for BTCUSDT (buy=false, "
                               "sell=false). Calling Binance check..."));
  EXPECT_FALSE(capture.contains("Potential missing order in cache for ETHUSDT"));
  EXPECT_TRUE(capture.contains("🎯 [30s Missing Order Scan] Successfully created 2 missing order(s) for BTCUSDT"));
  EXPECT_EQ(open_orders("BTCUSDT").size(), 2u);
  // ETHUSDT has no order on the exchange at all, yet nothing was created: the cache shows both
  // sides, so the scan did not ask the exchange about it.
  EXPECT_TRUE(open_orders("ETHUSDT").empty());
}

TEST_F(MissingCheckTest, TheRegistrysWindowsEndExactlyAtThreeAndFiveSeconds) {
  // Each window is tried one millisecond before its end and exactly at it: at 2999 ms a posted
  // side is still held and at 3000 ms it is free, and the same goes for 4999 ms and 5000 ms in
  // flight.
  struct Case {
    const char* name;
    bool posted;  // else taken in flight
    std::chrono::milliseconds age;
    bool created;
  } cases[] = {
      {"posted 2.999 s ago", true, 2999ms, false},
      {"posted 3 s ago", true, 3000ms, true},
      {"in flight for 4.999 s", false, 4999ms, false},
      {"in flight for 5 s", false, 5000ms, true},
  };
  for (const auto& c : cases) {
    sim().reset_accounts();
    // A new registry drops the holds of the case before. It runs on the test's clock, so the ages
    // are exact and not subject to real time.
    engine->order_registry = std::make_shared<safe_order::OrderCooldownRegistry>(clock);
    if (c.posted) {
      rt.block_on(safe_order::mark_posted(engine->order_registry, "BTCUSDT:BUY"));
    } else {
      // Nothing releases this lock, so only its age can free the side.
      ASSERT_TRUE(rt.block_on(safe_order::try_acquire_in_flight_lock(engine->order_registry, "BTCUSDT:BUY", 5s)));
    }
    move_time(c.age);
    log::Capture lines;
    auto created = check();
    ASSERT_TRUE(created) << c.name << ": " << created.error();
    // SELL is never held, so it is created in each case. The count is 1 while BUY is blocked and 2
    // once it is free.
    EXPECT_EQ(*created, c.created ? 2u : 1u) << c.name;
    EXPECT_EQ(open_orders("BTCUSDT", "BUY").size(), c.created ? 1u : 0u) << c.name;
    EXPECT_EQ(lines.contains("🛑 [Missing Order] BUY order for BTCUSDT locked or recently posted. Skipped duplicate."),
              !c.created)
        << c.name;
  }
}

TEST_F(MissingCheckTest, TheEventBrokersReplenishmentIsAnAutomaticTrigger) {
  // The broker knows the engine only through this adapter, so the test calls the adapter as the
  // broker would.
  std::shared_ptr<event_broker::FillEngine> fills = make_fill_engine(engine);
  EXPECT_TRUE(rt.block_on(fills->is_symbol_tracked("btcusdt")));
  EXPECT_FALSE(rt.block_on(fills->is_symbol_tracked("ETHUSDT")));

  // A paused bot places nothing on the broker's word.
  engine->running = false;
  // The adapter returns a status without the count. Success means that the check ran without an
  // error, not that an order was placed, which is why the posts are counted separately.
  Status paused = drive(fills->check_missing_orders("BTCUSDT", 65000.0));
  EXPECT_TRUE(paused);
  EXPECT_TRUE(capture.contains("⏸️ [TradingEngine] Bot paused: missing order check skipped for BTCUSDT"));
  EXPECT_EQ(order_posts(), 0u);

  engine->running = true;
  Status replenished = drive(fills->check_missing_orders("BTCUSDT", 65000.0));
  EXPECT_TRUE(replenished);
  EXPECT_EQ(open_orders("BTCUSDT").size(), 2u);
  // The Some(65000) shows that the fill price handed in by the broker reached the creation, where
  // a check without one logs None.
  EXPECT_TRUE(capture.contains("⚡ [Missing Order] Missing SELL order for BTCUSDT. Creating with live=65000.0000, "
                               "filled=Some(65000)..."));

  // An unreadable order list reaches the broker as an error to log.
  sim().script_fault(testing::SimFault::exchange_error(-1001).on("/fapi/v1/openOrders"));
  Status failed = drive(fills->check_missing_orders("BTCUSDT", std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("open orders could not be read: ", 0), 0u) << failed.error();
}

TEST_F(MissingCheckTest, WithAllLoopsRunningTheScanPutsBackAnOrderCancelledBehindTheEnginesBack) {
  // The cycle runs 10 s after the start and then not for an hour: what comes back in between
  // is the scan's doing.
  records::TradingEngineConfig config = automatic_config();
  config.order_update_interval_secs = 3600;
  rt.block_on(set_trading_engine_config(engine, config));
  auto cache = std::make_shared<core_seams::LastKnownOrders>();
  rt.block_on(set_last_known_orders(engine, cache));
  // The core keeps the cache from the exchange's own list (reconciliation, account events).
  auto refresh_cache = [&] {
    // The list is read for all symbols and replaces the cache as a whole, so an order gone from
    // the exchange also goes from the cache. A failed assertion returns from this lambda only, not
    // from the test.
    auto orders = rt.block_on(binance::get_futures_orders(client, std::nullopt));
    ASSERT_TRUE(orders) << orders.error();
    rt.block_on([](std::shared_ptr<core_seams::LastKnownOrders> c,
                   std::vector<records::FuturesOrder> fresh) -> runtime::Task<void> {
      auto held = co_await c->lock();
      *held = std::move(fresh);
    }(cache, std::move(*orders)));
  };

  auto cycled = [&] {
    // Any value other than 0 means that a full cycle has completed since the engine was built.
    return rt.block_on([](Engine e) -> runtime::Task<bool> {
      auto completed = co_await e->last_cycle_completed_at_ms.lock();
      co_return *completed != 0;
    }(engine));
  };

  // Must be down before the start, which otherwise refuses and leaves no loop running.
  engine->running = false;
  start_trading_engine(engine, rt.executor());
  // Two open orders alone would not do: the scan's first pass comes at 5 s, before the cycle at 10
  // s, and may have created them. Waiting for the completed cycle as well keeps it from being the
  // one that puts the BUY back later.
  ASSERT_TRUE(run_loops_until([&] { return cycled() && open_orders("BTCUSDT").size() == 2; }));
  refresh_cache();

  // The user cancels the BUY on the exchange.
  const testing::SimOrder buy = open_orders("BTCUSDT", "BUY").at(0);
  // Goes directly through the client, so the engine is not told of the cancellation.
  auto cancelled = rt.block_on(binance::cancel_futures_order(client, "BTCUSDT", static_cast<std::uint64_t>(buy.order_id)));
  ASSERT_TRUE(cancelled) << cancelled.error();
  // The scan looks at the cache first. Without this refresh the BUY would still appear to be there
  // and the symbol would be passed over.
  refresh_cache();
  const std::int64_t cancelled_at = clock->now_ms();

  ASSERT_TRUE(run_loops_until([&] { return open_orders("BTCUSDT", "BUY").size() == 1; }));
  // The scan runs every 30 s, so the order must be back within one period wherever in it the
  // cancellation fell.
  EXPECT_LE(clock->now_ms() - cancelled_at, 30'000);
  EXPECT_TRUE(capture.contains("🔍 [30s Missing Order Scan] Potential missing order in cache for BTCUSDT (buy=false, "
                               "sell=true). Calling Binance check..."));
  EXPECT_TRUE(capture.contains("🎯 [30s Missing Order Scan] Successfully created 1 missing order(s) for BTCUSDT"));
  EXPECT_EQ(open_orders("BTCUSDT", "SELL").size(), 1u);

  stop_trading_engine(*engine);
  // The order loop sleeps a whole hour, so the steps must be that long to wake it and let it see
  // the stop.
  for (int i = 0; i < 4 && clock->sleepers() > 0; ++i) move_time(3600s);
  EXPECT_TRUE(testing::eventually([&] { return clock->sleepers() == 0; }));
}

// The user switches the trading mode while the check waits on the market data it prices with,
// after it read the account it sizes on: the order sized on one account goes to neither.
TEST_F(MissingCheckTest, ASwitchOfTheModeDuringTheMarketDataReadsPlacesNoOrderOnEitherAccount) {
  // Each case names the mode it begins in and the request during which the mode flips to the other
  // one. Both directions are needed, since an order sized on paper must not go live, nor the
  // reverse.
  struct Case {
    const char* name;
    bool paper_first;
    const char* late_path;
  };
  const Case cases[] = {
      {"paper to live during the symbol steps read", true, "/fapi/v1/exchangeInfo"},
      {"paper to live during the ticker read", true, "/fapi/v1/ticker/24hr"},
      {"live to paper during the ticker read", false, "/fapi/v1/ticker/24hr"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    move_time(60s);  // past the previous case's duplicate windows
    sim().reset_accounts();
    sim().set_price("BTCUSDT", 65000);
    // A cached ticker would be used without a request, and the held request that two of the cases
    // wait for would never arrive.
    client->ticker_cache.with([](auto& cache) { cache.clear(); });
    rt.block_on(reset_guard());
    engine->order_registry = std::make_shared<safe_order::OrderCooldownRegistry>(clock);
    // The name changes with each case (P1, P2, P3), so no case loads what an earlier account may
    // have left behind.
    paper_trading::PaperAccount account = paper_trading::load_paper_account("P" + std::to_string(++n), clock);
    rt.block_on(set_paper_engine(engine, account));
    switch_mode(c.paper_first);
    sim().clear_request_log();
    log::Capture lines;

    // Filled inside the callback below. Staying empty would mean that the check never returned a
    // result.
    std::optional<Result<std::uint64_t>> created;
    // The check runs while the simulator holds back its answer on the late path, and the switch is
    // made in that gap. The return value tells whether the request came at all.
    const bool arrived = testing::run_while_request_held(
        sim(), testing::SimFault::delayed(1500ms).on(c.late_path, "GET"), [&] { created.emplace(check()); },
        [&] { switch_mode(!c.paper_first); });
    // Done before the assertion, so a delay that was not used cannot slow a request of the next
    // case.
    sim().clear_faults();
    // Without the held request the switch would have come at some other moment, and the zeros
    // below would prove nothing about this one.
    ASSERT_TRUE(arrived);

    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(*created) << created->error();
    // The first star opens the optional, the second the result. An abort is a success with 0
    // created, like the guards' refusals.
    EXPECT_EQ(**created, 0u);
    EXPECT_TRUE(lines.contains("⚠️ [Missing Order Shield] Trading mode changed during the missing order creation. "
                               "Aborting missing order creation."));
    EXPECT_EQ(order_posts(), 0u);
    EXPECT_TRUE(open_orders("BTCUSDT").empty());
    EXPECT_TRUE(sim().positions().empty());
    // The paper account is checked as well as the exchange: an order redirected to the other
    // account would be as wrong as one sent to the first.
    EXPECT_TRUE(rt.block_on(paper_trading::get_paper_open_orders(account, std::optional<std::string>("BTCUSDT"))).empty());
  }
}

// The switch to paper trading comes while the order gate itself waits on the exchange (its
// cap guard's read of the open orders), after the creation's own check: no real order.
TEST_F(MissingCheckTest, ASwitchToPaperWhileTheOrderGateReadsSendsNoRealOrder) {
  // The account is loaded before the switch, so paper mode is complete when it comes. The abort is
  // then due to the change of mode and not to an account that is not there.
  paper_trading::PaperAccount account = paper_trading::load_paper_account("G1", clock);
  rt.block_on(set_paper_engine(engine, account));
  // The check's snapshot and the creation's guard read the open orders first; the third read
  // is the gate's.
  std::optional<Result<std::uint64_t>> created;
  const bool arrived = testing::run_while_request_held(
      sim(), testing::SimFault::delayed(1500ms).on("/fapi/v1/openOrders", "GET").after(2),
      [&] { created.emplace(check()); }, [&] { switch_mode(true); });
  ASSERT_TRUE(arrived);

  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(*created) << created->error();
  EXPECT_EQ(**created, 0u);
  // This line comes from the order gate and not from the check, which shows that the switch came
  // late enough to pass the creation's own test of the mode.
  EXPECT_TRUE(capture.contains(
      "⚠️ [safe_order Shield] Trading mode changed during the order submission. Aborting order submission."));
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_TRUE(open_orders("BTCUSDT").empty());
  EXPECT_TRUE(sim().positions().empty());
  EXPECT_TRUE(rt.block_on(paper_trading::get_paper_open_orders(account, std::optional<std::string>("BTCUSDT"))).empty());
}

// The switch to paper trading comes while the check reads the live account's balance: the far
// order the renewal would cancel is the live account's, and it stays.
TEST_F(MissingCheckTest, ASwitchToPaperDuringTheSnapshotCancelsNothingOnTheExchange) {
  paper_trading::PaperAccount account = paper_trading::load_paper_account("R1", clock);
  rt.block_on(set_paper_engine(engine, account));
  sim().set_futures_position("BTCUSDT", "BOTH", 1, 65000);
  sim().set_futures_balance("USDT", 10000);
  // Paper comes first and live last, so the trade guard is left in live mode, the mode in which
  // the check begins.
  for (bool paper : {true, false}) {  // the fill's P_last stands in the stores of both modes
    rt.block_on(trade_guard::set_trade_guard_paper_mode(paper));
    rt.block_on(trade_guard::record_realized_trade("BTCUSDT", "BUY", 65000, 0.01, clock->now_ms()));
  }
  rest("BUY", 60000);
  // At 1.38 % from the fill and with 6.5 times the balance behind it, this order would be
  // cancelled if the mode stayed live, so its survival is due to the switch.
  const std::int64_t far = rest("SELL", 65900);
  sim().clear_request_log();
  std::optional<Result<std::uint64_t>> created;
  // The account request is held because the balance is part of the snapshot, which is read before
  // the renewal decides what to cancel.
  const bool arrived = testing::run_while_request_held(
      sim(), testing::SimFault::delayed(1500ms).on("/fapi/v2/account", "GET"),
      [&] { created.emplace(check(65000.0)); }, [&] { switch_mode(true); });
  ASSERT_TRUE(arrived);

  ASSERT_TRUE(created.has_value());
  ASSERT_TRUE(*created) << created->error();
  EXPECT_EQ(**created, 0u);
  EXPECT_TRUE(capture.contains(
      "⚠️ [Missing Order Shield] Trading mode changed during the missing order check. Aborting missing order check."));
  // Posting and cancelling share this path, so one count of 0 rules out both.
  EXPECT_EQ(testing::count_requests(sim().request_log(), kOrderPath), 0u);  // no cancel, no order
  EXPECT_EQ(sim().order(SimMarket::futures, far)->status, "NEW");
  // These are the two orders put in by hand above: neither was removed, and none was added.
  EXPECT_EQ(open_orders("BTCUSDT").size(), 2u);
  EXPECT_TRUE(rt.block_on(paper_trading::get_paper_open_orders(account, std::optional<std::string>("BTCUSDT"))).empty());
}

}  // namespace
}  // namespace quorvel::trading_engine::test
