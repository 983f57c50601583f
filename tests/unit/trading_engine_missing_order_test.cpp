// The missing order creator and its price and size plan: the mapping onto the order
// calculator, the base price, the P_last guard, the 'M' guard, refusals, P_last hydration
// from the trade history, the trigger bookkeeping, and the paper road.

#include "paper_trading/orders.hpp"
#include "support/net/exchange_sim.hpp"
#include "trading_engine/missing_order.hpp"
#include "trading_engine/order_plan.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

// Checks how a missing order is priced, sized and created. The first two tests call pure
// functions: the mapping of engine records onto calculator records, the base price and the
// reducing test. The fixture's tests then run the planner or the whole creation against a
// simulated exchange or a paper account, and read the outcome from the returned result, the
// captured log and the count of order requests. Planner tests hand in P_last themselves, while
// creation tests leave it to be found from a fill or the trade history.
TEST(OrderPlanMapping, EngineRecordsOntoTheCalculatorsRecords) {
  OrderPriceParams p;
  p.s1_hybrid_margin_per_mille = 22;
  p.s2_all_trades_weight_percent = 25;
  p.s3_min_profit_rate_per_mille = 28;
  p.s4_position_weight_scale = 3;
  p.s5_bull_bear_scale = 2.2;
  p.freshness = 1.5;
  p.sl_timing_scale = 7;
  p.sl_power_scale = 3;
  OrderPriceContext c;
  c.reference_buy_price = 99;
  c.reference_sell_price = 101;
  c.average_buy_price = 98;
  c.base_price = 100;
  c.price_change_percent_24h = -4;
  c.btc_rsi_1h = 70;
  c.symbol_net_qty = -0.5;
  c.total_net_position = -50;
  c.total_balance = 1000;
  c.freshness_factor = 2.0;
  c.qty_damping = 0.25;
  c.qty_damping_enabled = true;
  c.tick_size = 0.01;
  c.step_size = 0.1;
  c.sl_shield_extra_margin = 0.006;
  c.side_volume_limit = 80;

  const order_calculator::OrderPriceParams cp = to_calculator_params(p, c);
  EXPECT_EQ(cp.s1_hybrid_margin_per_mille, 22);
  EXPECT_EQ(cp.s2_all_trades_weight_percent, 25);
  EXPECT_EQ(cp.s3_min_profit_rate_per_mille, 28);
  EXPECT_EQ(cp.s4_position_weight_scale, 3);
  EXPECT_EQ(cp.s5_bull_bear_scale, 2.2);
  // No input above is assigned 4, so this pins a value that the mapping supplies itself or takes
  // from a default.
  EXPECT_EQ(cp.min_distance_per_mille, 4);
  // The field changes its name on the way: this is sl_timing_scale. No other input is 7, so a
  // crossed assignment would show here.
  EXPECT_EQ(cp.reduce_speed_scale, 7);
  EXPECT_EQ(cp.market_scale, 3);

  const order_calculator::OrderPriceContext cc = to_calculator_context(p, c);
  EXPECT_EQ(cc.buy_reference, 99);
  EXPECT_EQ(cc.sell_reference, 101);
  EXPECT_EQ(cc.buy_average, 98);
  // The sell average was left unset above and must stay absent; a 0 would read as a real price.
  EXPECT_EQ(cc.sell_average, std::nullopt);
  EXPECT_EQ(cc.market_price, 100);
  EXPECT_EQ(cc.change_percent_24h, -4);
  EXPECT_EQ(cc.net_quantity, -0.5);
  EXPECT_EQ(cc.net_notional, -50);
  EXPECT_EQ(cc.balance, 1000);
  // The two freshness inputs are multiplied: 1.5 from the params times 2.0 from the context. The
  // mapping therefore needs both records.
  EXPECT_EQ(cc.freshness, 3.0);
  EXPECT_EQ(cc.damping, 0.25);
  EXPECT_TRUE(cc.damping_enabled);
  EXPECT_EQ(cc.tick_size, 0.01);
  EXPECT_EQ(cc.step_size, 0.1);
  EXPECT_EQ(cc.extra_margin, 0.006);
  EXPECT_EQ(cc.side_volume_limit, 80);
}

// With a usable P_last, a BUY starts from the lower of P_last and market and a SELL from the
// higher, so the base never moves to the worse side of the last fill. For P_last 100, a BUY at
// market 105 stays at 100 and one at 95 follows down to 95. A missing or zero P_last leaves the
// market price.
TEST(OrderPlan, BasePriceAndReducingOrders) {
  struct Base {
    std::optional<double> p_last;
    const char* side;
    double market;
    double base;
  } bases[] = {
      {100, "BUY", 105, 100}, {100, "BUY", 95, 95},   {100, "SELL", 95, 100}, {100, "SELL", 105, 105},
      {std::nullopt, "BUY", 95, 95}, {0, "SELL", 95, 95}, {100, "buy", 95, 95},  // only the exact words fold
  };
  for (const auto& b : bases)
    EXPECT_EQ(missing_order_base_price(b.p_last, b.side, b.market), b.base) << b.side << " " << b.market;
  // A NaN market must not displace a valid P_last, or it would spread into every price computed
  // from the base.
  EXPECT_EQ(missing_order_base_price(100, "BUY", std::nan("")), 100);

  // Beyond 5 in either direction the sign of the total net position decides: at -6 a BUY reduces
  // and a SELL does not. Up to 5 the symbol's own net quantity decides, and 0.00005 is small
  // enough to count as flat. The Turkish side words are accepted too, also in lower case.
  struct Reducing {
    const char* side;
    double tnp;
    double net_qty;
    bool reducing;
  } cases[] = {
      {"BUY", -6, 0, true},     {"SELL", -6, 0, false},   {"SELL", 6, 0, true},    {"ALIŞ", -6, 0, true},
      {"SELL", 5, 0.5, true},   // exactly 5: the symbol decides
      {"BUY", 5, 0.5, false},   {"BUY", -5, -0.5, true},  {"satış", 0, 0.5, true}, {"SELL", 0, 0.00005, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_reducing_order(c.side, c.tnp, c.net_qty), c.reducing) << c.side << " " << c.tnp << " " << c.net_qty;
}

class MissingOrderTest : public EngineSimTest {
 protected:
  // Leaves position, net exposure, fill price and source at their defaults; a test that depends on
  // one sets it on the returned request.
  MissingOrderRequest request(const std::string& symbol, const std::string& side, double price, double tick, double step) {
    MissingOrderRequest r;
    r.symbol = symbol;
    r.side = side;
    r.current_price = price;
    r.tick_size = tick;
    r.step_size = step;
    r.total_balance = 1000;
    return r;
  }
  // Runs the planner alone, so P_last is exactly what the test passes and no history is read for
  // it.
  Result<MissingOrderPlan> plan(const MissingOrderRequest& r, std::optional<double> p_last = std::nullopt,
                                std::optional<std::string> last_side = std::nullopt, double limit = 50) {
    PlanInputs inputs;
    // Only the address is stored. The request must outlive the planning, which holds because drive
    // returns the finished result before this method ends.
    inputs.request = &r;
    inputs.p_last = p_last;
    inputs.last_realized_side = std::move(last_side);
    inputs.side_volume_limit = limit;
    return drive(plan_missing_order(engine, inputs));
  }
  // Adds one trade to the simulated exchange's history. Age counts back from the test clock, so a
  // smaller age_ms means a newer trade.
  void seed_fill(const std::string& symbol, std::int64_t order_id, double qty, double price, std::int64_t age_ms,
                 const std::string& side = "BUY") {
    testing::SimTrade t;
    t.symbol = symbol;
    t.order_id = order_id;
    t.side = side;
    t.position_side = "BOTH";
    t.qty = qty;
    t.price = price;
    t.quote_qty = qty * price;
    t.commission_asset = "USDT";
    t.time = clock->now_ms() - age_ms;
    sim().add_trade(t);
  }
};

TEST_F(MissingOrderTest, PLastGuardHoldsAReducingBuyUnderTheFill) {
  // A short of 3 against a balance of 1000 makes the BUY a deep reduction priced close to the
  // market; the fill at 100 (the trade guard knows none) holds it at 0.8 % under that fill.
  MissingOrderRequest r = request("BTCUSDT", "BUY", 100, 0.01, 0.001);
  // The exposure matches the position below: 30 short at 100 is -3000, three times the balance of
  // 1000.
  r.total_net_position = -3000;
  records::FuturesSymbolPosition short_position;
  short_position.symbol = "BTCUSDT";
  short_position.short_qty = 30;
  r.position = short_position;
  auto p = plan(r, 100.0);
  ASSERT_TRUE(p) << p.error();
  // With no last side known the ceiling lies two margins of 0.400 % under the fill: 100 * (1 - 2 *
  // 0.004) = 99.2.
  EXPECT_EQ(p->target_price, 99.2);
  EXPECT_FALSE(p->paper_mode);
  bool logged = false;
  // The message is matched in two pieces because the unclamped target price stands between them
  // and is not fixed by this test.
  for (const auto& rec : capture.records())
    logged = logged || (rec.message.rfind("🛡️ [Missing Order P_last Guard] BTCUSDT BUY target price ", 0) == 0 &&
                        rec.message.find("clamped to ceiling 99.2000 (P_last: 100.0000, side: None, margin: 0.400%)") !=
                            std::string::npos);
  EXPECT_TRUE(logged);
  // After a sell the ceiling is 0.4 % under the fill, above this target: nothing to clamp.
  auto after_sell = plan(r, 100.0, std::string("SELL"));
  ASSERT_TRUE(after_sell) << after_sell.error();
  // Both bounds are strict: a result of exactly 99.6 or 99.2 would mean that a ceiling had set the
  // price instead of the calculation.
  EXPECT_LT(after_sell->target_price, 99.6);
  EXPECT_GT(after_sell->target_price, 99.2);
}

TEST_F(MissingOrderTest, ManualOrdersHoldBotOrdersOnePercentAway) {
  // The paper account has to be in place before planning, since the manual orders that the planner
  // must respect are stored there.
  paper_trading::PaperAccount account = use_paper();
  // The quor_man_ prefix of the client id marks an order as manual; bot orders carry quor_algo_
  // instead.
  ASSERT_TRUE(rt.block_on(paper_trading::create_paper_order(account, "XRPUSDT", "SELL", 50, 10, std::nullopt,
                                                            std::string("quor_man_1"))));
  ASSERT_TRUE(rt.block_on(paper_trading::create_paper_order(account, "XRPUSDT", "BUY", 50, 10, std::nullopt,
                                                            std::string("quor_man_2"))));
  auto sell = plan(request("XRPUSDT", "SELL", 45, 0.01, 0.1));
  ASSERT_TRUE(sell) << sell.error();
  // The market at 45 would put the SELL below the manual one at 50, so it is lifted to 50 * 1.01 =
  // 50.5. The BUY further down mirrors this: from a market of 60 it is pushed down to 50 * 0.99 =
  // 49.5.
  EXPECT_EQ(sell->target_price, 50.5);
  EXPECT_TRUE(sell->paper_mode);
  auto buy = plan(request("XRPUSDT", "BUY", 60, 0.01, 0.1));
  ASSERT_TRUE(buy) << buy.error();
  EXPECT_EQ(buy->target_price, 49.5);
  bool sell_line = false;
  bool buy_line = false;
  for (const auto& rec : capture.records()) {
    // The Turkish text says "at least 1 % above the manual order"; the BUY line says "below".
    sell_line = sell_line || rec.message.find("to 50.5000 (en az %1 manuel emir @ 50.0000 üstünde)") != std::string::npos;
    buy_line = buy_line || rec.message.find("to 49.5000 (en az %1 manuel emir @ 50.0000 altında)") != std::string::npos;
  }
  EXPECT_TRUE(sell_line);
  EXPECT_TRUE(buy_line);
}

TEST_F(MissingOrderTest, PlansThatCannotBeAnOrder) {
  auto no_price = plan(request("BTCUSDT", "BUY", 0, 0.1, 0.001));
  ASSERT_FALSE(no_price);
  EXPECT_EQ(no_price.error(), "Invalid target price calculated for missing order");
  // The price is valid here; the volume limit of 0 in the last argument is what brings the
  // quantity to 0.
  auto no_size = plan(request("BTCUSDT", "BUY", 65000, 0.1, 0.001), std::nullopt, std::nullopt, 0);
  ASSERT_FALSE(no_size);
  EXPECT_EQ(no_size.error().rfind("Calculated missing order quantity is 0 for BTCUSDT @ ", 0), 0u) << no_size.error();
  EXPECT_EQ(order_posts(), 0u);
}

TEST_F(MissingOrderTest, HydratesPLastFromTheNewestTradeAndRestartsCountersAfterAFill) {
  // The older trade differs in both side and price, so picking the wrong one would show in the
  // hydration line and in the stored price.
  seed_fill("BTCUSDT", 1, 0.01, 64000, 60'000, "SELL");
  seed_fill("BTCUSDT", 2, 0.02, 64100, 30'000, "BUY");
  records::TradingEngineConfig config = automatic_config();
  // After a fill the symbol's freshness restarts from this setting, which is read back below.
  config.initial_freshness = 2.0;
  rt.block_on(set_trading_engine_config(engine, config));

  ::testing::internal::CaptureStdout();
  MissingOrderRequest r = request("BTCUSDT", "SELL", 65000, 0.1, 0.001);
  // A fill price makes this the FILLED trigger and serves as the anchor itself.
  r.filled_price = 64100;
  auto first = drive(create_missing_order(engine, r));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first) << first.error();
  // The trade guard had no P_last: the fill's price is used and nothing is walked.
  EXPECT_EQ(printed.find("Hydrated"), std::string::npos);
  // The engine is passed as an argument because parameters are copied into the coroutine frame,
  // while captures stay in the lambda object. Returning a copy of the map lets the checks run
  // without the lock.
  auto freshness = rt.block_on([](Engine e) -> runtime::Task<std::map<std::string, double>> {
    auto f = co_await e->symbol_freshness.lock();
    co_return *f;
  }(engine));
  EXPECT_EQ(freshness.at("BTCUSDT"), 2.0);
  EXPECT_TRUE(capture.contains(
      "🎯 [TradingEngine] Missing order posted for BTCUSDT SELL (FILLED TRIGGER): Varlık zaman sayacı başlatıldı "
      "(Statik tepe değerleriyle üretildi)"));

  // Without a fill the newest trade of the history is the anchor.
  ::testing::internal::CaptureStdout();
  // This request has no fill price, so it counts as a cancel or expiry and keeps the counters.
  // Hydration can only happen if the first call left P_last unset in the trade guard.
  auto second = drive(create_missing_order(engine, request("BTCUSDT", "BUY", 65000, 0.1, 0.001)));
  const std::string hydrated = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(hydrated.find("🎯 [Missing Order] Hydrated missing P_last on-the-fly for BTCUSDT: 64100.0000 (BUY)\n"),
            std::string::npos)
      << hydrated;
  // The last fill was also a BUY, so the full 0.8 % applies: 64100 * 0.992 = 63587.2. The small
  // term absorbs rounding.
  EXPECT_LT(std::stod(second->price), 64100 * 0.992 + 1e-6);  // below the anchor
  EXPECT_TRUE(capture.contains(
      "🎯 [TradingEngine] Missing order posted for BTCUSDT BUY (CANCEL/EXPIRE TRIGGER): Mevcut süzülme süreci ve "
      "sayaçlar korundu."));
  // Hydration also stores price and side in the trade guard, where later lookups of the symbol
  // find them.
  auto realized = rt.block_on(trade_guard::get_realized_trade_price("BTCUSDT"));
  EXPECT_EQ(realized.price, 64100);
  EXPECT_EQ(realized.side, "BUY");
}

TEST_F(MissingOrderTest, AFailedHistoryReadIsAnErrorNotAnOrderAroundTheMarket) {
  struct Case {
    const char* name;
    int code;
  } cases[] = {{"every page failed", -1001}, {"the key was refused", -2015}};
  for (const auto& c : cases) {
    // Drops what remains of the previous case's 50 scripted faults, so each case meets only its
    // own error code.
    sim().clear_faults();
    // Fifty repeats are meant to outlast paging and retries, so that no read of the history
    // succeeds.
    sim().script_fault(testing::SimFault::exchange_error(c.code).on("/fapi/v1/userTrades").times(50));
    auto created = drive(create_missing_order(engine, request("ETHUSDT", "BUY", 3500, 0.01, 0.001)));
    ASSERT_FALSE(created) << c.name;
    // Only the start and the end of the message are fixed; the text between the brackets depends
    // on the failure.
    EXPECT_EQ(created.error().rfind("Cannot place missing order for ETHUSDT: P_last is not yet hydrated and network "
                                    "check failed (",
                                    0),
              0u)
        << created.error();
    EXPECT_NE(created.error().find("). Waiting for next cycle."), std::string::npos) << c.name;
  }
  EXPECT_EQ(order_posts(), 0u);
  sim().clear_faults();
}

TEST_F(MissingOrderTest, PaperOrdersCarryTheAlgoIdAndNeverStackOnASide) {
  paper_trading::PaperAccount account = use_paper();
  auto first = drive(create_missing_order(engine, request("ETHUSDT", "BUY", 3500, 0.01, 0.001)));
  ASSERT_TRUE(first) << first.error();
  // The id ends in the clock's milliseconds. The expected value is read after the call, so the
  // match relies on the test clock standing still meanwhile.
  EXPECT_EQ(first->clientOrderId, "quor_algo_" + std::to_string(clock->now_ms()));
  // An empty paper history is a known state and not a failed read, so the order is placed around
  // the market instead of being refused.
  EXPECT_TRUE(capture.contains("ℹ️ [Missing Order] (Paper) Symbol ETHUSDT has 0 trade history in paper state. Initial "
                               "order will place around market price: 3500.0000"));
  auto second = drive(create_missing_order(engine, request("ETHUSDT", "BUY", 3500, 0.01, 0.001)));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Cap Guard: Bot BUY order already exists in the paper account for ETHUSDT");
  MissingOrderRequest counter = request("ETHUSDT", "BUY", 3500, 0.01, 0.001);
  // The source alone lifts the one-order-per-side cap: the request otherwise equals the one just
  // refused.
  counter.source = std::string(kCounterOrderSource);
  EXPECT_TRUE(drive(create_missing_order(engine, counter)));  // counter orders may accumulate
  // Three creation attempts, two of them successful, must leave the exchange's order endpoint
  // untouched.
  EXPECT_EQ(testing::count_requests(sim().request_log(), kOrderPath), 0u);
}

}  // namespace
}  // namespace quorvel::trading_engine::test
