// The fast missing-order check of one symbol and the 30 s scan over the cached open orders:
// their guards, the count of both sides, the near-eviction renewal, failures that are not
// "both sides missing", and the order gate's registry read before creating.

#include <functional>

#include "paper_trading/orders.hpp"
#include "safe_order/registry.hpp"
#include "support/net/exchange_sim.hpp"
#include "trading_engine/missing_check.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

class MissingCheckTest : public EngineSimTest {
 protected:
  void SetUp() override {
    EngineSimTest::SetUp();
    sim().set_price("BTCUSDT", 65000);
    track({"BTCUSDT"});
  }
  Result<std::uint64_t> check(std::optional<double> fill = std::nullopt,
                              CheckTrigger trigger = CheckTrigger::automatic, const std::string& symbol = "btcusdt") {
    return drive(check_missing_orders(engine, symbol, fill, trigger));
  }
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
         records::TradingEngineConfig c = automatic_config();
         c.is_auto_order_enabled = false;
         c.is_algo_active = false;
         rt.block_on(set_trading_engine_config(engine, c));
       },
       CheckTrigger::automatic,
       "⏸️ [TradingEngine] Automatic orders and algorithm are off: missing order check skipped for BTCUSDT"},
  };
  for (const auto& c : cases) {
    track({"BTCUSDT"});
    engine->cycle_owner = 0;
    engine->is_hydrated = true;
    engine->running = true;
    rt.block_on(set_trading_engine_config(engine, automatic_config()));
    c.setup();
    log::Capture lines;
    sim().clear_request_log();
    auto created = check(std::nullopt, c.trigger);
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
  auto created = check(std::nullopt, CheckTrigger::explicit_request);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, 2u);
  EXPECT_EQ(open_orders("BTCUSDT").size(), 2u);
  EXPECT_TRUE(capture.contains("⚡ [Missing Order] Missing BUY order for BTCUSDT. Creating with live=65000.0000, "
                               "filled=None..."));
}

TEST_F(MissingCheckTest, BothSidesPresentAndAManualOrderHoldsItsSide) {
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
  EXPECT_EQ(orders.error().rfind("open orders could not be read: ", 0), 0u) << orders.error();

  sim().script_fault(testing::SimFault::exchange_error(-1001).on("/fapi/v2/account"));
  auto balance = check();
  ASSERT_FALSE(balance);
  EXPECT_EQ(balance.error().rfind("account balance could not be read: ", 0), 0u) << balance.error();

  use_paper();
  rt.block_on(set_paper_engine(engine, nullptr));
  auto paper = check();
  ASSERT_FALSE(paper);
  EXPECT_EQ(paper.error(), "Paper account not loaded");
  EXPECT_EQ(order_posts(), 0u);
}

TEST_F(MissingCheckTest, NearEvictionRenewalPullsAFarOrderCloser) {
  // A heavy long (TNP 6.5 x the balance) after a buy fill: the SELL far from the fill is
  // cancelled and put back where the creator prices it.
  sim().set_futures_position("BTCUSDT", "BOTH", 1, 65000);
  sim().set_futures_balance("USDT", 10000);
  rt.block_on(trade_guard::record_realized_trade("BTCUSDT", "BUY", 65000, 0.01, clock->now_ms()));
  struct Case {
    double sell_price;
    bool renewed;
  } cases[] = {{65700, false}, {65900, true}};  // 1.08 % and 1.38 % from the fill
  for (const auto& c : cases) {
    sim().reset_accounts();
    sim().set_futures_position("BTCUSDT", "BOTH", 1, 65000);
    sim().set_futures_balance("USDT", 10000);
    move_time(5s);
    rest("BUY", 60000);
    const std::int64_t far = rest("SELL", c.sell_price);
    auto created = check(65000.0);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, c.renewed ? 1u : 0u) << c.sell_price;
    EXPECT_EQ(sim().order(SimMarket::futures, far)->status, c.renewed ? "CANCELED" : "NEW") << c.sell_price;
    EXPECT_EQ(open_orders("BTCUSDT", "SELL").size(), 1u) << c.sell_price;
  }
  bool logged = false;
  for (const auto& r : capture.records())
    logged = logged || r.message.rfind("⚡ [TNP/TB>=2.5 Yakın Tahliye Yenilemesi] BTCUSDT SELL eski uzak emri (@ ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(MissingCheckTest, TheScanChecksOnlySymbolsWhoseCacheLacksASide) {
  track({"BTCUSDT", "ETHUSDT"});
  auto cache = std::make_shared<core_seams::LastKnownOrders>();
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
  EXPECT_TRUE(open_orders("ETHUSDT").empty());
}

}  // namespace
}  // namespace quorvel::trading_engine::test
