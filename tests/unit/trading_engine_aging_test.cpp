// The aging order updater and its renewal: the rules as tables (freshness shield, P_last
// dominance, never away from the market, closing orders, the renewal decision with its
// triggers and the 0.4 % rule), the updater against the exchange simulator (its gates, the
// 'M' guard, P_last hydration, the risk guard's refusal), the cancel and repost under the
// in-flight lock (a cancel answered FILLED, a busy lock, refusals, the paper account), and an
// aged pair renewed by the order cycle.

#include <functional>

#include "binance/account/trade_history.hpp"
#include "paper_trading/orders.hpp"
#include "safe_order/registry.hpp"
#include "support/net/exchange_sim.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/aging.hpp"
#include "trading_engine/aging_repost.hpp"
#include "trading_engine/missing_check.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

using testing::eventually;
using testing::SimFault;

// ---- The rules --------------------------------------------------------------------------

TEST(AgingRules, TheFreshnessShield) {
  // The exposure is the net position in multiples of the balance, as in the simulator test below,
  // where 15000 over 10000 makes 1.5. A reducing order at freshness 1.3 is still shielded at 1.5
  // but no longer at 2.0, so the heavy-exposure exemption includes 2.0 itself. An order that does
  // not reduce stays shielded even at 2.5.
  struct Case {
    double freshness;
    bool reducing;
    double exposure;
    bool holds;
  } cases[] = {
      {1.3, true, 2.5, false},  // reduces a heavy exposure: re-priced all the same
      {1.3, true, 2.0, false},
      {1.3, true, 1.5, true},
      {1.3, false, 2.5, true},
      {1.000001, false, 0, false},  // at 1.000001 or below nothing is shielded
      {1.0000011, false, 0, true},
      {1.0, false, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aging_shield_holds(c.freshness, c.reducing, c.exposure), c.holds)
        << c.freshness << " " << c.reducing << " " << c.exposure;
}

// The gap to P_last depends on which side filled last: 0.4 % when the last fill was on the
// opposite side, 0.8 % when it was on the same side. For a BUY at P_last 100 that gives 100 ×
// 0.996 = 99.6 or 100 × 0.992 = 99.2; for a SELL it gives 100.4 or 100.8. An unknown last side
// takes the wider gap, and a P_last that is absent or 0 gives no rule at all.
TEST(AgingRules, PLastDominance) {
  struct Case {
    const char* side;
    double target;
    std::optional<double> p_last;
    std::optional<std::string> last_side;
    // The limit is the exact product and the price is that limit moved to the tick on the side
    // away from P_last. From 100.03 a BUY gets 100.03 × 0.992 = 99.22976 and then 99.22, a SELL
    // gets 100.83024 and then 100.84. Rounding to the nearest tick would put the BUY at 99.23,
    // inside the gap.
    std::optional<double> limit;
    std::optional<double> price;
  } cases[] = {
      {"BUY", 99.8, 100, "SELL", 99.6, 99.6},     // after a sell fill a BUY needs 0.4 %
      {"BUY", 99.8, 100, "BUY", 99.2, 99.2},      // after a buy fill 0.8 %
      {"BUY", 99.8, 100, " satış ", 99.6, 99.6},  // trimmed and upper-cased
      {"BUY", 99.8, 100, std::nullopt, 99.2, 99.2},
      {"BUY", 99.1, 100, "BUY", std::nullopt, std::nullopt},  // already below the limit
      {"SELL", 100.2, 100, "BUY", 100.4, 100.4},
      {"SELL", 100.2, 100, "ALIŞ", 100.4, 100.4},
      {"SELL", 100.2, 100, "SELL", 100.8, 100.8},
      {"SELL", 100.9, 100, "SELL", std::nullopt, std::nullopt},
      {"BUY", 99.8, std::nullopt, "SELL", std::nullopt, std::nullopt},
      {"BUY", 99.8, 0, "SELL", std::nullopt, std::nullopt},
      {"BUY", 99.99, 100.03, "BUY", 99.22976, 99.22},  // floored to the tick
      {"SELL", 100.0, 100.03, "SELL", 100.83024, 100.84},  // ceiled to the tick
  };
  for (const auto& c : cases) {
    // The last argument sets the decimals the price is rounded to; with 2 the prices come out in
    // hundredths.
    const auto rule = p_last_dominance(c.side, c.target, c.p_last, c.last_side, 2);
    ASSERT_EQ(rule.has_value(), c.limit.has_value()) << c.side << " " << c.target;
    // An absent rule means the target already keeps its distance, so there is no limit or price to
    // compare. The assertion above has made sure that the table expects none either.
    if (!rule) continue;
    EXPECT_NEAR(rule->limit, *c.limit, 1e-9) << c.side << " " << c.target;
    EXPECT_NEAR(rule->price, *c.price, 1e-9) << c.side << " " << c.target;
  }
}

// Moving away means down for a BUY and up for a SELL. A target equal to the order's price is not a
// retreat, so an unchanged price passes this rule and is left to the renewal decision.
TEST(AgingRules, ABotOrderNeverMovesAwayFromTheMarket) {
  struct Case {
    const char* side;
    double order;
    double target;
    bool retreats;
  } cases[] = {
      {"BUY", 100, 99.9, true}, {"BUY", 100, 100, false}, {"BUY", 100, 100.5, false},
      {"SELL", 100, 100.1, true}, {"SELL", 100, 100, false}, {"SELL", 100, 99.5, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(retreats_from_market(c.side, c.order, c.target), c.retreats) << c.side << " " << c.target;
}

// In hedge mode the position side alone decides: a BUY closes SHORT, a SELL closes LONG, and a
// missing side closes nothing, whatever the quantities say. In one-way mode the symbol's own net
// quantity comes first, so a BUY against -0.5 closes even though the account is long by 100.
TEST(AgingRules, ClosingOrders) {
  struct Case {
    const char* side;
    bool hedge;
    std::optional<std::string> position_side;
    // A tiny quantity counts as no position: with 0.00005 the account's net position decides, and
    // 6 makes the SELL a closing order. That fallback has a threshold too, as -6 makes a BUY
    // closing and -5 does not.
    double net_qty;
    double tnp;
    bool closing;
  } cases[] = {
      {"BUY", true, "SHORT", 0, 0, true},   {"BUY", true, "LONG", -1, -100, false},
      {"SELL", true, "LONG", 0, 0, true},   {"SELL", true, std::nullopt, 1, 100, false},
      {"BUY", false, std::nullopt, -0.5, 100, true},  // the symbol's own short decides
      {"SELL", false, std::nullopt, 0.5, -100, true},
      {"SELL", false, std::nullopt, -0.5, 100, false},
      {"BUY", false, std::nullopt, 0, -6, true},  // no position of its own: the account's
      {"BUY", false, std::nullopt, 0, -5, false},
      {"SELL", false, std::nullopt, 0.00005, 6, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_closing_order(c.side, c.hedge, c.position_side, c.net_qty, c.tnp), c.closing)
        << c.side << " hedge=" << c.hedge << " net=" << c.net_qty << " tnp=" << c.tnp;
}

// Neutral starting inputs for the table below. With order and target both at 100 the notional is
// 0.5 × 100 = 50, under the limit of 60, and the quantity is unchanged, so no trigger fires until
// a case changes something.
AgingDecisionInputs decision_inputs(const char* side, double order_price, double target) {
  AgingDecisionInputs in;
  in.side = side;
  in.order_price = order_price;
  in.order_qty = 0.5;
  in.target_price = target;
  in.new_qty = 0.5;
  in.dynamic_volume_limit = 60;
  in.tick_size = 0.01;
  in.step_size = 0.001;
  return in;
}

TEST(AgingRules, TheRenewalDecision) {
  struct Case {
    const char* name;
    // Applied to a fresh set of inputs in every pass of the loop, so a case lists just what
    // differs from the neutral order and leaves nothing behind for the next one.
    std::function<void(AgingDecisionInputs&)> change;
    AgingOutcome outcome;
    bool volume;
    bool damping;
    bool transition;
    double quantity;  // of a renewal
  } cases[] = {
      {"under a tick's worth", [](auto& in) { in.target_price = 100.009; }, AgingOutcome::identical, false, false, false, 0},
      {"0.3 % up", [](auto& in) { in.target_price = 100.30; }, AgingOutcome::small_move, false, false, false, 0},
      {"0.5 % up", [](auto& in) { in.target_price = 100.50; }, AgingOutcome::renew, false, false, false, 0.5},
      {"0.4 % exactly", [](auto& in) { in.target_price = 100.40; }, AgingOutcome::renew, false, false, false, 0.5},
      // Above the volume limit where the order adds to the exposure: renewed at its price,
      // cut to limit / price.
      {"over the limit, flat book",
       [](auto& in) {
         // The order's notional of 50 is now above 40, and 40 / 100 = 0.4 is what the limit still
         // buys. The price has not moved, so the volume trigger alone causes this renewal.
         in.dynamic_volume_limit = 40;
         in.new_qty = 0.4;
       },
       AgingOutcome::renew, true, false, false, 0.4},
      // Within the limit by notional, but the limit buys 5 % less at the new price.
      {"5 % smaller at the new price",
       [](auto& in) {
         // The notional of 50 equals the limit and so does not exceed it. At the new price the
         // limit buys 50 / 106 = 0.4717, which is 0.471 in steps of 0.001 and 5.8 % less than 0.5.
         // The 6 % price move would renew the order anyway; the volume flag is what this case is
         // about.
         in.dynamic_volume_limit = 50;
         in.target_price = 106;
         in.new_qty = 0.471;
       },
       AgingOutcome::renew, true, false, false, 0.471},
      {"4 % smaller at the new price",
       [](auto& in) {
         // Here the limit buys 50 / 104 = 0.4808, so 0.480 in whole steps, which is 4 % less than
         // 0.5. The volume trigger stays off and the renewal comes from the 4 % price move alone.
         in.dynamic_volume_limit = 50;
         in.target_price = 104;
         in.new_qty = 0.48;
       },
       AgingOutcome::renew, false, false, false, 0.48},
      {"a smaller quantity wanted that the limit does not cut", [](auto& in) { in.new_qty = 0.47; },
       AgingOutcome::identical, false, false, false, 0},
      {"over the limit while reducing in a flat book",
       [](auto& in) {
         // The notional of 50 is over 40 as in the flat-book case above, but the order is marked
         // as reducing. The volume trigger must not fire for it, or an order that lowers the
         // exposure would be cut.
         in.dynamic_volume_limit = 40;
         in.is_reducing = true;
       },
       AgingOutcome::identical, false, false, false, 0},
      {"over the limit, BUY adding to a long",
       [](auto& in) {
         // new_qty stays at 0.5 here, unlike in the flat-book case, and the renewal is still
         // expected with 0.4. The decision therefore makes the cut itself, from 40 / 100, and does
         // not rely on the caller having sized the order within the limit.
         in.dynamic_volume_limit = 40;
         in.total_net_position = 300;
         in.is_reducing = false;
       },
       AgingOutcome::renew, true, false, false, 0.4},
      {"over the limit, SELL reducing a long",
       [](auto& in) {
         // The same limit and the same long as in the case before, but a SELL takes the position
         // down, so being over the limit does not matter.
         in.side = "SELL";
         in.dynamic_volume_limit = 40;
         in.total_net_position = 300;
         in.is_reducing = true;
       },
       AgingOutcome::identical, false, false, false, 0},
      // One step is worth more than the limit: the limit cannot cut it, so nothing to renew.
      {"one step above the limit",
       [](auto& in) {
         // One step is worth 65000 × 0.001 = 65. The limit of 50 buys 0.00077, which is zero whole
         // steps, so a renewal here would repeat the same order in every cycle.
         in.order_price = 65000;
         in.target_price = 65000;
         in.order_qty = 0.001;
         in.new_qty = 0.001;
         in.dynamic_volume_limit = 50;
       },
       AgingOutcome::identical, false, false, false, 0},
      {"closing order damped by 15 %",
       [](auto& in) {
         // 0.425 is 0.5 × 0.85, exactly 15 % less, and it already triggers: the threshold is
         // inclusive. The price is unchanged, so the renewal rests on the damping alone.
         in.is_closing = true;
         in.is_reducing = true;
         in.new_qty = 0.425;
       },
       AgingOutcome::renew, false, true, false, 0.425},
      {"closing order damped by 14 %",
       [](auto& in) {
         // 0.43 is 14 % less than 0.5, just short of the threshold, so the closing order keeps its
         // place in the book.
         in.is_closing = true;
         in.is_reducing = true;
         in.new_qty = 0.43;
       },
       AgingOutcome::identical, false, false, false, 0},
      {"hedge: the order lacks its position side",
       [](auto& in) {
         // The order's own side is left empty while LONG is wanted. An absent side counts as a
         // difference in hedge mode, so the order is renewed although its price and quantity are
         // right.
         in.hedge_mode = true;
         in.new_position_side = "LONG";
       },
       AgingOutcome::renew, false, false, true, 0.5},
      {"hedge: LONG to SHORT",
       [](auto& in) {
         in.hedge_mode = true;
         in.order_position_side = "LONG";
         in.new_position_side = "SHORT";
       },
       AgingOutcome::renew, false, false, true, 0.5},
      {"hedge: the same position side",
       [](auto& in) {
         in.hedge_mode = true;
         in.order_position_side = "LONG";
         in.new_position_side = "LONG";
       },
       AgingOutcome::identical, false, false, false, 0},
      {"one-way: position sides are not compared",
       [](auto& in) {
         // BOTH against no side would look like a transition, but hedge_mode is off here.
         // Comparing them all the same would renew one-way orders without any need.
         in.order_position_side = "BOTH";
         in.new_position_side = std::nullopt;
       },
       AgingOutcome::identical, false, false, false, 0},
      {"a renewal without quantity",
       [](auto& in) {
         // The 1 % move asks for a renewal, but there is nothing to post. The separate outcome
         // no_quantity keeps the caller from cancelling an order that it could not replace.
         in.target_price = 101;
         in.new_qty = 0;
       },
       AgingOutcome::no_quantity, false, true, false, 0},
  };
  for (const auto& c : cases) {
    AgingDecisionInputs in = decision_inputs("BUY", 100, 100);
    c.change(in);
    // This case needs is_closing as well: going from 0.5 to 0 is a 100 % cut, which sets the
    // damping flag its row expects. The name is what selects it, so renaming the row means
    // changing this line too.
    if (std::string(c.name) == "a renewal without quantity") in.is_closing = true;
    const AgingDecision d = decide_aging_renewal(in);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.volume_trigger, c.volume) << c.name;
    EXPECT_EQ(d.damping_trigger, c.damping) << c.name;
    EXPECT_EQ(d.side_transition, c.transition) << c.name;
    // Quantity and price are compared for renewals alone; in the other rows the quantity is a
    // placeholder 0. The price must be the target exactly, not merely close to it.
    if (d.outcome == AgingOutcome::renew) {
      EXPECT_NEAR(d.quantity, c.quantity, 1e-9) << c.name;
      EXPECT_EQ(d.price, in.target_price) << c.name;
    }
  }
}

// ---- The updater and its renewal against the simulator ------------------------------------

class AgingTest : public EngineSimTest {
 protected:
  // The 3500 here equals current_price in request(), so tests that call the updater directly and
  // tests that run a whole cycle start from the same market.
  void SetUp() override {
    EngineSimTest::SetUp();
    sim().set_price("ETHUSDT", 3500);
    sim().set_price("BTCUSDT", 65000);
    track({"ETHUSDT"});
  }

  // An order resting on the exchange, and its record as the sweep hands it over. Placed a
  // millisecond ago unless said otherwise: the strategy values are still at their peaks.
  records::FuturesOrder rest(const std::string& side, double price, double qty = 0.014,
                             const std::string& client_id = "bot_1", std::int64_t placed_ms = 0) {
    testing::SimOrder o;
    o.symbol = "ETHUSDT";
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = qty;
    o.status = "NEW";
    o.client_order_id = client_id;
    // A placed_ms of 0 stands for "a millisecond ago". Tests that want relaxed strategy values
    // pass a time ten minutes back instead.
    o.time = placed_ms != 0 ? placed_ms : clock->now_ms() - 1;
    records::FuturesOrder r;
    // The record takes the id the simulator assigned, which is what later lets a cancel and
    // status_of() find the same order.
    r.orderId = static_cast<std::uint64_t>(sim().add_order(o));
    r.symbol = "ETHUSDT";
    r.side = side;
    // Price and quantity are strings in the record, written with the decimals of the tick 0.01 and
    // the step 0.001, so 3300 becomes "3300.00".
    r.price = fmt::format("{:.2f}", price);
    r.origQty = fmt::format("{:.3f}", qty);
    r.time = static_cast<std::uint64_t>(o.time);
    r.status = "NEW";
    r.type = "LIMIT";
    r.positionSide = "BOTH";
    r.clientOrderId = client_id;
    return r;
  }
  // The defaults describe a flat account with a balance of 10000. A test sets an exposure through
  // total_net_position: 25000 gives 2.5 × the balance.
  AgingRequest request(records::FuturesOrder order) {
    AgingRequest r;
    // The side must be read before the next line moves the order away.
    r.side = order.side;
    r.leader = std::move(order);
    r.current_price = 3500;
    r.tick_size = 0.01;
    r.step_size = 0.001;
    r.total_balance = 10000;
    r.total_net_position = 0;
    return r;
  }

  struct Aged {
    Result<bool> result;
    std::string printed;
  };
  // Runs the updater to its end and returns what it printed along with its result. GoogleTest
  // allows one stdout capture at a time, so this must not be called inside another capture.
  // by_symbol is a copy owned by this call and stays alive until drive() has returned the result.
  Aged age(AgingRequest r, PositionsBySymbol by_symbol = {}) {
    ::testing::internal::CaptureStdout();
    Result<bool> result = drive(update_aging_order(engine, std::move(r), by_symbol));
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }
  struct Renewed {
    bool result;
    std::string printed;
  };
  // Goes straight to the cancel and repost, past the pricing and the decision, so a test picks the
  // new price itself and the strategy values play no part. The limit of one stdout capture at a
  // time holds here too.
  Renewed renew(AgingRenewal r) {
    ::testing::internal::CaptureStdout();
    const bool result = drive(renew_aged_order(engine, std::move(r)));
    return {result, ::testing::internal::GetCapturedStdout()};
  }
  // With the prices used below the replacement stays under the volume limit: 3350 × 0.014 = 46.9
  // against 50. A larger quantity or price would bring the limit into these tests. paper_mode
  // keeps its default and is set by the paper test.
  AgingRenewal renewal_of(const records::FuturesOrder& order, double price, double qty = 0.014) {
    AgingRenewal r;
    r.order = order;
    r.side = order.side;
    r.price = price;
    r.quantity = qty;
    r.dynamic_volume_limit = 50;
    r.tick_size = 0.01;
    r.step_size = 0.001;
    r.total_balance = 10000;
    return r;
  }
  // Engine and symbol are taken by value because the coroutine can be suspended while it waits for
  // the lock; its frame then holds its own copies.
  static runtime::Task<void> set_freshness(Engine e, std::string symbol, double value) {
    auto map = co_await e->symbol_freshness.lock();
    (*map)[symbol] = value;
  }
  // The id must belong to an order the simulator knows, since the lookup is dereferenced directly.
  // Cancelled orders can be asked for as well.
  std::string status_of(std::uint64_t id) { return sim().order(SimMarket::futures, static_cast<std::int64_t>(id))->status; }
  // Counts everything in the request log since it was last cleared, so a test that compares with 0
  // has to start from an empty log.
  std::size_t deletes() { return testing::count_requests(sim().request_log(), kOrderPath, "DELETE"); }
  // Keys have the form SYMBOL:SIDE, so BUY and SELL of one symbol are locked separately.
  bool locked(const std::string& key) {
    return rt.block_on(safe_order::is_in_flight_locked(engine->order_registry, key, kAgingLockWindow));
  }
};

TEST_F(AgingTest, GatesAndTheChaseTowardsTheMarket) {
  struct Case {
    const char* name;
    // A function and not a finished request, because the order has to be placed after the loop has
    // reset the accounts; one placed while the table is built would be wiped before its case ran.
    std::function<AgingRequest()> setup;
    bool renewed;
    const char* printed;  // a line the call prints, or empty
  } cases[] = {
      {"not hydrated",
       [this] {
         engine->is_hydrated = false;
         return request(rest("BUY", 3000));
       },
       false, ""},
      {"no price", [this] {
         auto r = request(rest("BUY", 3000));
         // The unreadable price is put into the record alone. The order on the simulator keeps
         // 3000, so the checks after the call can still find it untouched.
         r.leader.price = "n/a";
         return r;
       },
       false, ""},
      {"freshly filled",
       [this] {
         // The BUY at 3000 is the same one that the last row expects to be renewed, so the
         // freshness is what holds it here.
         rt.block_on(set_freshness(engine, "ETHUSDT", 1.3));
         return request(rest("BUY", 3000));
       },
       false,
       "🛡️ [Timer 1 Kalkanı] ETHUSDT Freshness (1.3 > 1.0) koruma sürecindedir. Eskiyen emir yenilemesi donduruldu."},
      {"freshly filled, reducing a light exposure",
       [this] {
         rt.block_on(set_freshness(engine, "ETHUSDT", 1.3));
         auto r = request(rest("SELL", 3900));
         r.total_net_position = 15000;  // 1.5 × the balance, long
         return r;
       },
       false, "🛡️ [Timer 1 Kalkanı] ETHUSDT Freshness (1.3 > 1.0)"},
      {"freshly filled, reducing a heavy exposure",
       [this] {
         rt.block_on(set_freshness(engine, "ETHUSDT", 1.3));
         // Same freshness, side and price as in the row before; the exposure alone turns the
         // refusal into a renewal.
         auto r = request(rest("SELL", 3900));
         r.total_net_position = 25000;  // 2.5 × the balance, long
         return r;
       },
       true, "🎯 [Aging Decision] ETHUSDT SELL downward chase triggered: 3900.0000 -> "},
      {"manual badge",
       [this] { return request(rest("BUY", 3000, 0.014, "quor_man_7")); },
       false,
       "🛡️ [Aging Decision] ETHUSDT BUY @ 3000.0000 özel rozet taşımaktadır ('M', 'C' veya 'A_H_'). Eskiyen emir "
       "mekanizması dışında tutuldu."},
      {"autonomous badge", [this] { return request(rest("SELL", 3900, 0.014, "A_TP_ETHUSDT")); }, false,
       "özel rozet taşımaktadır"},
      {"a BUY above its new price", [this] { return request(rest("BUY", 3450)); }, false,
       "🛡️ [Aging Decision KATI KURAL 4] ETHUSDT BUY @ 3450.0000 piyasa yaklaşırken aşağı kaçamaz! (Hedef: "},
      {"a SELL below its new price", [this] { return request(rest("SELL", 3550)); }, false,
       "🛡️ [Aging Decision KATI KURAL 4] ETHUSDT SELL @ 3550.0000 piyasa yaklaşırken yukarı kaçamaz! (Hedef: "},
      {"a BUY far below", [this] { return request(rest("BUY", 3000)); }, true,
       "🎯 [Aging Decision] ETHUSDT BUY upward chase triggered: 3000.0000 -> "},
  };
  for (const auto& c : cases) {
    sim().reset_accounts();
    // Earlier rows leave the freshness at 1.3 and is_hydrated at false. Without putting both back,
    // the following rows would be stopped by the wrong gate.
    rt.block_on(set_freshness(engine, "ETHUSDT", 1.0));
    engine->is_hydrated = true;
    sim().clear_request_log();
    move_time(30s);
    AgingRequest r = c.setup();
    // The id and the side are copied now, as the request is moved into age() two lines further
    // down.
    const std::uint64_t old_id = r.leader.orderId;
    const std::string side = r.side;
    Aged aged = age(std::move(r));
    ASSERT_TRUE(aged.result) << c.name << ": " << aged.result.error();
    EXPECT_EQ(*aged.result, c.renewed) << c.name << "\n" << aged.printed;
    if (*c.printed) {
      EXPECT_NE(aged.printed.find(c.printed), std::string::npos) << c.name << "\n" << aged.printed;
    }
    EXPECT_EQ(status_of(old_id), c.renewed ? "CANCELED" : "NEW") << c.name;
    // One order on the side is right in both outcomes: the old one if it was kept, its replacement
    // if it was renewed. Two would mean a repost without a cancel, none a cancel without a repost.
    EXPECT_EQ(open_orders("ETHUSDT", side).size(), 1u) << c.name;
    if (!c.renewed) {
      EXPECT_EQ(deletes(), 0u) << c.name;
      EXPECT_EQ(order_posts(), 0u) << c.name;
    } else {
      EXPECT_NE(aged.printed.find("✅ [Aging Update] Successfully reposted ETHUSDT " + side + " @ "), std::string::npos)
          << c.name;
      EXPECT_FALSE(locked("ETHUSDT:" + side)) << c.name;
    }
  }
}

TEST_F(AgingTest, AManualSellHoldsTheAgedBotSellOnePercentAbove) {
  // Placed ten minutes ago: the strategy values are at their floors, so the new SELL would
  // come down close to the market, were it not for the manual SELL at 3550.
  const std::int64_t ten_minutes_ago = clock->now_ms() - 600'000;
  rest("SELL", 3550, 0.01, "quor_man_1");
  // The line set by the manual order is 3550 × 1.01 = 3585.5. From 3800 that is a move down
  // towards the market, so the renewal is allowed and lands exactly there.
  const records::FuturesOrder bot = rest("SELL", 3800, 0.014, "bot_1", ten_minutes_ago);
  Aged aged = age(request(bot));
  ASSERT_TRUE(aged.result) << aged.result.error();
  EXPECT_TRUE(*aged.result) << aged.printed;
  EXPECT_TRUE(capture.contains(
      "(en az %1 manuel emir @ 3550.0000 üstünde)"));
  EXPECT_NE(aged.printed.find("✅ [Aging Update] Successfully reposted ETHUSDT SELL @ 3585.5000"), std::string::npos)
      << aged.printed;

  // A bot SELL already below that line would have to move up: strict rule 4 keeps it.
  sim().reset_accounts();
  rest("SELL", 3550, 0.01, "quor_man_1");
  // From 3570 the same line at 3585.5 lies above the order, so following it would be a retreat.
  const records::FuturesOrder low = rest("SELL", 3570, 0.014, "bot_2", ten_minutes_ago);
  aged = age(request(low));
  ASSERT_TRUE(aged.result) << aged.result.error();
  EXPECT_FALSE(*aged.result);
  EXPECT_NE(aged.printed.find("🛡️ [Aging Decision KATI KURAL 4] ETHUSDT SELL @ 3570.0000 piyasa yaklaşırken yukarı "
                              "kaçamaz! (Hedef: 3585.5000). Yenileme KESİNLİKLE engellendi."),
            std::string::npos)
      << aged.printed;
  EXPECT_EQ(status_of(low.orderId), "NEW");
}

TEST_F(AgingTest, PLastIsHydratedFromTheTradeHistoryOrTheMarketStandsIn) {
  // No history: the market price stands in.
  Aged aged = age(request(rest("BUY", 3000)));
  ASSERT_TRUE(aged.result) << aged.result.error();
  EXPECT_TRUE(capture.contains("ℹ️ [Aging Order] No prior trade history for ETHUSDT. Using current market price "
                               "3500.0000 as reference without P_last constraints."));

  // A buy at 3400 in the history: hydrated, and the BUY then stays 0.8 % under it.
  sim().reset_accounts();
  // The first half ran with an empty history. The guard and empty_history_at are cleared so that
  // nothing remembered from it decides whether the history is read this time.
  rt.block_on(reset_guard());
  engine->empty_history_at.clear();
  testing::SimTrade t;
  t.symbol = "ETHUSDT";
  t.side = "BUY";
  t.price = 3400;
  t.qty = 0.5;
  t.order_id = 42;
  t.time = clock->now_ms() - 60'000;
  sim().add_trade(t);
  // The account stream reports the fill: the client no longer takes the history for empty.
  binance::note_account_fill(client, "ETHUSDT", static_cast<std::uint64_t>(t.time));
  aged = age(request(rest("BUY", 3000)));
  ASSERT_TRUE(aged.result) << aged.result.error();
  EXPECT_NE(aged.printed.find("🎯 [Aging Order] Hydrated missing P_last on-the-fly for ETHUSDT: 3400.0000 (BUY)"),
            std::string::npos)
      << aged.printed;
  // The hydrated price must also be stored in the trade guard, where later calls find it, and not
  // just be used for this one order.
  auto realized = rt.block_on(trade_guard::get_realized_trade_price("ETHUSDT"));
  ASSERT_TRUE(realized.price);
  EXPECT_EQ(*realized.price, 3400);
  // The bound is 3400 × 0.992 = 3372.8, the wider gap, because the last fill was a BUY too.
  for (const auto& o : open_orders("ETHUSDT", "BUY")) EXPECT_LE(o.price, 3400 * 0.992) << o.price;
}

TEST_F(AgingTest, AnUnreadableTradeHistoryKeepsTheAgedOrdersInsteadOfPricingThemWithoutPLast) {
  // Long 0.5 bought at 3600, the market at 3500, and no P_last in the trade guard (a fresh
  // start): only the trade history tells where the SELL must stay.
  testing::SimTrade t;
  t.symbol = "ETHUSDT";
  t.side = "BUY";
  t.price = 3600;
  t.qty = 0.5;
  t.order_id = 42;
  t.time = clock->now_ms() - 900'000;
  sim().add_trade(t);
  binance::note_account_fill(client, "ETHUSDT", static_cast<std::uint64_t>(t.time));
  sim().set_futures_position("ETHUSDT", "BOTH", 0.5, 3600);
  const std::int64_t ten_minutes_ago = clock->now_ms() - 600'000;
  const records::FuturesOrder buy = rest("BUY", 3000, 0.014, "bot_1", ten_minutes_ago);
  const records::FuturesOrder sell = rest("SELL", 3900, 0.014, "bot_2", ten_minutes_ago);

  // The fault is repeated 20 times so that retries of the request within the cycle fail as well.
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/userTrades").times(20));
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  // Both orders must stay. Priced from the market at 3500 alone, the SELL could come down below
  // the 3600 that was paid for the position.
  EXPECT_EQ(stats->updated, 0u);
  EXPECT_TRUE(capture.contains("⚠️ [Aging Order] ETHUSDT SELL order not re-priced: P_last is not yet hydrated and the "
                               "trade history could not be read ("));
  EXPECT_EQ(status_of(buy.orderId), "NEW");
  EXPECT_EQ(status_of(sell.orderId), "NEW");
  EXPECT_EQ(deletes(), 0u);

  // Read again: P_last is hydrated and the SELL comes down, but not below the buy.
  sim().clear_faults();
  move_time(30s);
  stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(status_of(sell.orderId), "CANCELED");
  const auto sells = open_orders("ETHUSDT", "SELL");
  ASSERT_EQ(sells.size(), 1u);
  // The last fill was a BUY, so the SELL needs the 0.4 % gap: 3600 × 1.004 = 3614.4. The check
  // below it shows that the order did come down from 3900.
  EXPECT_GE(sells[0].price, 3600 * 1.004);
  EXPECT_LT(sells[0].price, 3900);
}

TEST_F(AgingTest, TheRiskGuardsRefusalKeepsTheOldOrder) {
  // Two tracked symbols, the account long 2.5 × its balance, ETH already 98 % of it: a BUY
  // that would add to ETH breaks the 50 % weight cap.
  track({"ETHUSDT", "BTCUSDT"});
  records::FuturesSymbolPosition eth;
  eth.symbol = "ETHUSDT";
  eth.long_qty = 1;
  eth.long_entry_price = 3500;
  records::FuturesSymbolPosition btc;
  btc.symbol = "BTCUSDT";
  // ETH is worth 1 × 3500 and BTC 0.001 × 65000 = 65, which puts ETH at 3500 / 3565, about 98 %.
  // The small BTC position is there so that there is a second symbol to weigh against.
  btc.long_qty = 0.001;
  btc.long_entry_price = 65000;
  PositionsBySymbol by_symbol{{"ETHUSDT", eth}, {"BTCUSDT", btc}};
  // Placed ten minutes ago: at the strategy values' floors the BUY comes up to about 3280.
  const records::FuturesOrder bot = rest("BUY", 2800, 0.014, "bot_1", clock->now_ms() - 600'000);
  AgingRequest r = request(bot);
  r.position = eth;
  r.total_balance = 1000;
  r.total_net_position = 2500;
  Aged aged = age(std::move(r), by_symbol);
  ASSERT_TRUE(aged.result) << aged.result.error();
  EXPECT_FALSE(*aged.result);
  EXPECT_NE(aged.printed.find("🛑 [Aging Update Risk Guard] ETHUSDT BUY order aging repost blocked: Risk Guard Rule1: "
                              "ETHUSDT asset weight"),
            std::string::npos)
      << aged.printed;
  EXPECT_EQ(status_of(bot.orderId), "NEW");
  // The guard has to answer before the cancel is sent. Were it asked afterwards, a refusal would
  // leave the side without any order.
  EXPECT_EQ(deletes(), 0u);
}

TEST_F(AgingTest, ACancelAnsweredFilledPostsNothingAndFreesTheLock) {
  const records::FuturesOrder bot = rest("BUY", 3300);
  // The order fills while the cancel is on its way; the exchange answers with the filled order.
  sim().fill_order(SimMarket::futures, static_cast<std::int64_t>(bot.orderId));
  // The cancel itself succeeds with HTTP 200; just the status in the body says FILLED. The renewal
  // must therefore read the body and not take a successful answer for a cancelled order.
  SimFault filled;
  testing::ScriptedResponse answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = fmt::format(R"({{"orderId":{},"symbol":"ETHUSDT","status":"FILLED","side":"BUY","price":"3300.00"}})",
                            bot.orderId);
  filled.response = answer;
  sim().script_fault(filled.on(kOrderPath, "DELETE"));
  Renewed r = renew(renewal_of(bot, 3350));
  EXPECT_FALSE(r.result);
  EXPECT_NE(r.printed.find(fmt::format(
                "❌ [Aging Update] Order {} cancellation not confirmed (status: FILLED). Aborting repost!", bot.orderId)),
            std::string::npos)
      << r.printed;
  // The old BUY of 0.014 has been bought already. A repost would add another 0.014 on top of it
  // and double the intended size.
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_FALSE(locked("ETHUSDT:BUY"));
}

TEST_F(AgingTest, ABusyLockLeavesTheOrderAndIsNotReleasedByTheRenewal) {
  const records::FuturesOrder bot = rest("BUY", 3300);
  // The test plays another task that holds the side, under the same key the renewal uses.
  auto token = rt.block_on(safe_order::try_acquire_in_flight_lock(engine->order_registry, "ETHUSDT:BUY", 5s));
  ASSERT_TRUE(token);
  Renewed r = renew(renewal_of(bot, 3350));
  EXPECT_FALSE(r.result);
  EXPECT_NE(r.printed.find("🛑 [Aging Update] Lock busy for ETHUSDT:BUY, skipped"), std::string::npos) << r.printed;
  EXPECT_EQ(status_of(bot.orderId), "NEW");
  EXPECT_EQ(deletes(), 0u);
  // Releasing with the test's own token still works, which shows that the renewal, having failed
  // to get the lock, did not free it on its way out.
  EXPECT_TRUE(rt.block_on(safe_order::release_in_flight_lock(engine->order_registry, "ETHUSDT:BUY", *token)));
}

TEST_F(AgingTest, FailedCancelsAndRefusedRepostsReleaseTheLock) {
  struct Case {
    const char* name;
    // The two faults hit either side of the cancel. If the DELETE fails the old order is still
    // resting; if the POST is refused the old order is already gone and the BUY side stays empty.
    SimFault fault;
    const char* printed;
    const char* old_status;
  } cases[] = {
      {"cancel fails", SimFault::exchange_error(-1001).on(kOrderPath, "DELETE"), "❌ [Aging Update] Failed to cancel order ",
       "NEW"},
      {"repost refused", SimFault::exchange_error(-2019).on(kOrderPath, "POST"),
       "❌ [Aging Update] Failed to repost order for ETHUSDT: ", "CANCELED"},
  };
  for (const auto& c : cases) {
    sim().reset_accounts();
    sim().clear_faults();
    const records::FuturesOrder bot = rest("BUY", 3300);
    sim().script_fault(c.fault);
    Renewed r = renew(renewal_of(bot, 3350));
    EXPECT_FALSE(r.result) << c.name;
    EXPECT_NE(r.printed.find(c.printed), std::string::npos) << c.name << "\n" << r.printed;
    EXPECT_EQ(status_of(bot.orderId), c.old_status) << c.name;
    // The side must be empty exactly when the old order was cancelled, so one comparison covers
    // both rows.
    EXPECT_TRUE(open_orders("ETHUSDT", "BUY").empty() == (std::string(c.old_status) == "CANCELED")) << c.name;
    // A lock left behind after a failure would keep other work off this side until its window had
    // passed.
    EXPECT_FALSE(locked("ETHUSDT:BUY")) << c.name;
  }
}

TEST_F(AgingTest, BetweenCancelAndRepostTheSideIsHeldAgainstTheMissingOrderCheck) {
  const records::FuturesOrder bot = rest("BUY", 3300);
  // With a SELL in place, the BUY is the one side the missing-order check can find empty.
  rest("SELL", 3700);
  std::atomic<bool> done{false};
  std::atomic<bool> renewed{false};
  // The lambda captures nothing and gets all it needs as parameters. The closure is gone at the
  // end of this statement while the coroutine runs on, so a capture would dangle; parameters live
  // in the coroutine's frame. The result is written before the finished flag, so once done is
  // seen, renewed holds its final value.
  runtime::spawn(
      rt,
      [](Engine e, AgingRenewal r, std::atomic<bool>* out, std::atomic<bool>* finished) -> runtime::Task<void> {
        *out = co_await renew_aged_order(e, std::move(r));
        *finished = true;
      }(engine, renewal_of(bot, 3350), &renewed, &done),
      "renewal");
  // The renewal waits 250 ms after its cancel: the check finds the BUY side empty but locked.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0 && status_of(bot.orderId) == "CANCELED"; }));
  // Runs while the renewal is still asleep between its cancel and its repost. Without the lock the
  // check would post a BUY of its own, and the renewal would then add a second one.
  auto created = rt.block_on(check_missing_orders(engine, "ETHUSDT", std::nullopt, CheckTrigger::automatic));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, 0u);
  EXPECT_TRUE(capture.contains("🛑 [Missing Order] BUY order for ETHUSDT locked or recently posted. Skipped duplicate."));
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  EXPECT_TRUE(renewed.load());
  const auto buys = open_orders("ETHUSDT", "BUY");
  ASSERT_EQ(buys.size(), 1u);
  // The remaining BUY has the renewal's price, so it is the repost and not an order from the
  // check.
  EXPECT_EQ(buys[0].price, 3350);
}

TEST_F(AgingTest, PaperRenewals) {
  paper_trading::PaperAccount account = use_paper();
  auto placed = rt.block_on(paper_trading::create_paper_order(account, "ETHUSDT", "BUY", 3300, 0.014, std::nullopt,
                                                              std::optional<std::string>("quor_algo_1")));
  ASSERT_TRUE(placed) << placed.error();
  AgingRenewal r = renewal_of(*placed, 3350);
  // This flag, along with the paper account set above, keeps the renewal off the exchange; the
  // empty request log further down confirms it.
  r.paper_mode = true;
  r.position_side = "LONG";
  const std::int64_t before = clock->now_ms();
  Renewed renewed = renew(r);
  EXPECT_TRUE(renewed.result);
  EXPECT_NE(renewed.printed.find(fmt::format("🔄 [Paper Trading Aging Update] Cancelling aged order {} on ETHUSDT and "
                                             "reposting @ 3350.0000 (Qty: 0.0140, PosSide: Some(\"LONG\"))",
                                             placed->orderId)),
            std::string::npos)
      << renewed.printed;
  auto open = rt.block_on(paper_trading::get_paper_open_orders(account, std::optional<std::string>("ETHUSDT")));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].price, "3350");
  EXPECT_EQ(open[0].clientOrderId, fmt::format("quor_algo_{}", before + 100));  // after its 100 ms pause
  EXPECT_TRUE(sim().request_log().empty());

  // The same order again: no longer open.
  renewed = renew(r);
  // renew() took a copy of r, so this call names the original order id, which the first renewal
  // has already cancelled. The abort keeps a second replacement from being posted for one order.
  EXPECT_FALSE(renewed.result);
  EXPECT_NE(renewed.printed.find(fmt::format("❌ [Paper Trading Aging Update] Order {} on ETHUSDT was already cancelled "
                                             "or filled. Aborting repost!",
                                             placed->orderId)),
            std::string::npos);

  // Paper mode without a paper account never reaches the exchange.
  rt.block_on(set_paper_engine(engine, nullptr));
  // rest() puts the order into the simulator directly and sends no request, so the log is still
  // empty unless the renewal itself calls the exchange.
  const records::FuturesOrder live = rest("BUY", 3300);
  AgingRenewal on_exchange = renewal_of(live, 3350);
  on_exchange.paper_mode = true;
  renewed = renew(on_exchange);
  EXPECT_FALSE(renewed.result);
  EXPECT_EQ(status_of(live.orderId), "NEW");
  EXPECT_TRUE(sim().request_log().empty());
}

TEST_F(AgingTest, WithoutTheSymbolsStepsTheCycleLeavesAgedOrdersAsTheyAre) {
  const records::FuturesOrder buy = rest("BUY", 3000);
  const records::FuturesOrder sell = rest("SELL", 3900);
  // Without tick and step a new price and quantity cannot be rounded to values the exchange
  // accepts, so the cycle has to leave the orders alone rather than fall back on guessed steps.
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/exchangeInfo").times(10));
  auto stats = cycle();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->updated, 0u);
  EXPECT_TRUE(capture.contains("⚠️ [Aging Order] ETHUSDT BUY order not re-priced: symbol steps unknown ("));
  EXPECT_EQ(status_of(buy.orderId), "NEW");
  EXPECT_EQ(status_of(sell.orderId), "NEW");
  EXPECT_EQ(deletes(), 0u);
}

TEST_F(AgingTest, TheOrderCycleRenewsAnAgedPairAndTheOldOrdersAreGone) {
  // The fill gives the cycle its P_last, a BUY at 3500, from which both distances checked at the
  // end are measured.
  rt.block_on(record_fill(engine, "ETHUSDT", "BUY", 3500, 0.01, clock->now_ms()));
  move_time(1s);
  auto first = cycle();
  ASSERT_TRUE(first) << first.error();
  // The cycle places the pair itself as missing orders, so the orders that age here carry the
  // engine's own prices and client ids.
  ASSERT_EQ(first->missing, 2u);
  const auto buy = open_orders("ETHUSDT", "BUY").at(0);
  const auto sell = open_orders("ETHUSDT", "SELL").at(0);

  // Four minutes without a fill: the values relax and both orders come closer to the market.
  move_time(240s);
  ::testing::internal::CaptureStdout();
  auto second = cycle();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(second) << second.error();
  // Two updates and no missing orders mean that the pair was replaced by the renewal, and not
  // cancelled in one place and filled in again by the missing-order check.
  EXPECT_EQ(second->updated, 2u) << printed;
  EXPECT_EQ(second->missing, 0u);
  EXPECT_EQ(status_of(static_cast<std::uint64_t>(buy.order_id)), "CANCELED");
  EXPECT_EQ(status_of(static_cast<std::uint64_t>(sell.order_id)), "CANCELED");
  const auto buys = open_orders("ETHUSDT", "BUY");
  const auto sells = open_orders("ETHUSDT", "SELL");
  ASSERT_EQ(buys.size(), 1u);
  ASSERT_EQ(sells.size(), 1u);
  EXPECT_GT(buys[0].price, buy.price);
  EXPECT_LT(sells[0].price, sell.price);
  // After a BUY fill the new BUY stays at or below 3500 × 0.992 = 3472, and the SELL at or above
  // 3500 × 1.004 = 3514.
  EXPECT_LE(buys[0].price, 3500 * 0.992);  // still under the fill by the P_last rule
  EXPECT_GE(sells[0].price, 3500 * 1.004);
  EXPECT_NE(printed.find("🎯 [Aging Decision] ETHUSDT BUY upward chase triggered: "), std::string::npos) << printed;

  // A cycle right after: the fresh orders stay as they are.
  move_time(30s);
  auto third = cycle();
  ASSERT_TRUE(third) << third.error();
  // A renewed pair has to come to rest. If it were replaced again in the next cycle, the orders
  // would keep losing their place in the queue.
  EXPECT_EQ(third->updated, 0u);
  EXPECT_EQ(open_orders("ETHUSDT").size(), 2u);
}

TEST_F(AgingTest, InAHedgeAccountAnUnreadablePositionModeKeepsTheAgedOrders) {
  sim().set_hedge_mode(true);
  rt.block_on(record_fill(engine, "ETHUSDT", "BUY", 3500, 0.01, clock->now_ms()));
  move_time(1s);
  auto first = cycle();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->missing, 2u);
  const auto buy = open_orders("ETHUSDT", "BUY").at(0);
  const auto sell = open_orders("ETHUSDT", "SELL").at(0);
  // In this hedge account the BUY works the LONG side and the SELL the SHORT side. Both have to
  // survive the renewal, as Binance requires a position side on hedge-mode orders.
  ASSERT_EQ(buy.position_side, "LONG");
  ASSERT_EQ(sell.position_side, "SHORT");

  // Aged enough to be renewed, but the position mode cannot be read (the mode the first cycle
  // learned is no longer held).
  move_time(240s);
  // The cache has to be emptied as well, or the cycle would use the remembered mode and the
  // scripted fault would not be met.
  client->position_mode_cache.set(std::nullopt);
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/positionSide/dual", "GET").times(20));
  auto second = cycle();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->updated, 0u);
  EXPECT_TRUE(capture.contains(
      "⚠️ [Aging Order] ETHUSDT BUY order not re-priced: the position mode could not be read ("));
  EXPECT_EQ(status_of(static_cast<std::uint64_t>(buy.order_id)), "NEW");
  EXPECT_EQ(status_of(static_cast<std::uint64_t>(sell.order_id)), "NEW");
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(open_orders("ETHUSDT").size(), 2u);

  // Read again: both are renewed with their position sides.
  sim().clear_faults();
  // The clock has not moved since the failed cycle, so it is the readable position mode, and not
  // further ageing, that lets both renewals through.
  auto third = cycle();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->updated, 2u);
  const auto buys = open_orders("ETHUSDT", "BUY");
  const auto sells = open_orders("ETHUSDT", "SELL");
  ASSERT_EQ(buys.size(), 1u);
  ASSERT_EQ(sells.size(), 1u);
  // A different order id shows that this is a new order carrying the old side over, and not the
  // untouched original.
  EXPECT_NE(buys[0].order_id, buy.order_id);
  EXPECT_EQ(buys[0].position_side, "LONG");
  EXPECT_EQ(sells[0].position_side, "SHORT");
}

}  // namespace
}  // namespace quorvel::trading_engine::test
