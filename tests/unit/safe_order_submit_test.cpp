// The order gate against the exchange simulator: sources against the cooldown, the in-flight
// lock and the cap guard, the firewall, the notional cap, rounding, refusals, and what a
// submission leaves behind.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/rate_gate.hpp"
#include "runtime/runtime.hpp"
#include "safe_order/submit.hpp"
#include "support/binance_doubles.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::safe_order {
namespace safe_order_submit_test {

using namespace std::chrono_literals;
using testing::eventually;
using testing::SimFault;
using testing::SimMarket;

constexpr const char* kKey = "gateKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kSecret = "gateSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01234567";
constexpr const char* kOrderPath = "/fapi/v1/order";

// The simulator serves the whole suite; clock, registry, client and runtime are new for each test.
// Cooldown and lock windows follow the manual clock, so they pass only when a test moves it. Lock
// releases run in the background on real threads, so tests poll for them.
class GateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_ = testing::start_sim_suite(kKey, kSecret); }
  static void TearDownTestSuite() { testing::stop_sim_suite(suite_); }

  // The simulator outlives each test and has to start again at the new clock's time. The trade
  // guard store is global: records or paper mode left by an earlier test would change prices and
  // refusals here.
  void SetUp() override {
    suite_->reset(clock->now_ms());
    sim().reset_accounts();
    binance::set_credentials(client, testing::test_credentials(kKey, kSecret));
    rt.block_on(clear_guard());
  }
  void TearDown() override { rt.block_on(clear_guard()); }

  static runtime::Task<void> clear_guard() {
    co_await trade_guard::set_trade_guard_paper_mode(false);
    auto records = co_await trade_guard::live_trade_guard_store().records.lock();
    records->clear();
  }

  static testing::ExchangeSim& sim() { return suite_->sim; }

  // The defaults pass unchanged: 0.01 is ten steps of 0.001, and a BUY at 60,000 rests below the
  // 65,000 market. The default source is one that cooldown, lock and cap guard all stop, so a test
  // has to name another to get past them.
  SafeOrderRequest request(const std::string& side = "BUY", double price = 60000, double qty = 0.01,
                           const std::string& source = std::string(kMissingOrderSource)) {
    SafeOrderRequest r;
    r.symbol = "BTCUSDT";
    r.side = side;
    r.price = price;
    r.quantity = qty;
    r.step_size = 0.001;
    r.tick_size = 0.1;
    r.source = source;
    r.balance = 1000;
    r.position = 0;
    return r;
  }
  // Reads reg at the time of the call, so a registry swapped in by a test is used from the next
  // submission on.
  Result<records::FuturesOrder> submit(SafeOrderRequest r) { return rt.block_on(submit_safe_order(client, r, reg)); }
  // Failed placements count too, as do those sent past the gate, so tests with a prepared order
  // compare counts before and after.
  std::size_t order_posts() {
    std::size_t n = 0;
    for (const auto& r : sim().requests())
      if (r.path == kOrderPath && r.method == "POST") ++n;
    return n;
  }
  // Pass a window longer than the clock has moved since the lock was taken, or a lock still held
  // reads as free.
  bool locked(const std::string& key, std::chrono::seconds window = 5s) {
    return rt.block_on(is_in_flight_locked(reg, key, window));
  }
  // A resting bot order of the account on the exchange.
  void open_exchange_order(const std::string& side, std::optional<std::string> client_order_id = std::nullopt) {
    // 50,000 is below and 80,000 above the 65,000 market, so the order stays open instead of
    // filling at once.
    const double price = side == "BUY" ? 50000 : 80000;
    // Placed past the gate, so reg gets no cooldown or lock from it; of the gate's guards only the
    // cap guard can notice it.
    auto placed = rt.block_on(binance::create_futures_limit_order_with_position_side(client, "BTCUSDT", side, std::nullopt,
                                                                                     0.01, price, client_order_id));
    ASSERT_TRUE(placed) << placed.error();
  }
  // The simulator keeps a time of its own, so both have to move together or client and exchange
  // disagree about the time.
  void move_time(std::chrono::milliseconds d) {
    clock->advance(d);
    sim().set_time(clock->now_ms());
  }

  inline static testing::ExchangeSimSuite* suite_ = nullptr;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<OrderCooldownRegistry> reg = std::make_shared<OrderCooldownRegistry>(clock);
  binance::BinanceClient client =
      binance::create_binance_client(binance::make_exchange_shared({clock, testing::trusting_http_options(sim().ca_file())}));
  runtime::Runtime rt{2};
  log::Capture capture;
};

TEST_F(GateTest, PostsALimitOrderAndRemembersIt) {
  auto order = submit(request("BUY", 60000, 0.01));
  ASSERT_TRUE(order) << order.error();
  auto open = sim().open_orders(SimMarket::futures, "BTCUSDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].side, "BUY");
  EXPECT_EQ(open[0].price, 60000);
  EXPECT_EQ(open[0].orig_qty, 0.01);
  EXPECT_EQ(static_cast<std::int64_t>(order->orderId), open[0].order_id);
  EXPECT_TRUE(capture.contains(fmt::format(
      "✅ [safe_order] Order posted successfully: BTCUSDT BUY 0.01 @ 60000.0000 (ID: {}, Source: missing_order_creator)",
      order->orderId)));
  EXPECT_TRUE(rt.block_on(is_recently_posted(reg, "BTCUSDT:BUY", 3s)));
  EXPECT_TRUE(eventually([&] { return !locked("BTCUSDT:BUY"); }));
}

// Cooldown and lock stop missing_order_creator but not the aging or counter sources. The cap guard
// also stops some_other_source, so getting past it takes a source it exempts, not just one that
// differs from the default.
TEST_F(GateTest, SourcesAgainstCooldownLockAndCapGuard) {
  enum class Setup { cooldown, lock_held, open_bot_order };
  struct Case {
    Setup setup;
    const char* source;
    const char* refusal;  // nullptr: posts
  } cases[] = {
      {Setup::cooldown, "missing_order_creator", "Cooldown active for BTCUSDT:BUY (duplicate submission prevented)"},
      {Setup::cooldown, "aging_order_updater", nullptr},
      {Setup::cooldown, "counter_order", nullptr},
      {Setup::cooldown, "fill_counter_engine", nullptr},
      {Setup::lock_held, "missing_order_creator", "In-flight lock active for BTCUSDT:BUY (duplicate submission prevented)"},
      {Setup::lock_held, "aging_order_updater", nullptr},
      {Setup::lock_held, "counter_order", nullptr},
      {Setup::open_bot_order, "missing_order_creator", "Cap Guard: Bot BUY order already exists on Binance for BTCUSDT"},
      {Setup::open_bot_order, "some_other_source", "Cap Guard: Bot BUY order already exists on Binance for BTCUSDT"},
      {Setup::open_bot_order, "aging_order_updater", nullptr},
      {Setup::open_bot_order, "counter_order", nullptr},
  };
  for (const auto& c : cases) {
    sim().reset_accounts();
    move_time(4s);  // past the exchange client's own 3 s repeat guard
    reg = std::make_shared<OrderCooldownRegistry>(clock);
    std::optional<InFlightToken> other_holder;
    switch (c.setup) {
      case Setup::cooldown: rt.block_on(mark_posted(reg, "BTCUSDT:BUY")); break;
      case Setup::lock_held: other_holder = rt.block_on(try_acquire_in_flight_lock(reg, "BTCUSDT:BUY", 10s)); break;
      case Setup::open_bot_order: open_exchange_order("BUY"); break;
    }
    // Taken after the setup, since open_bot_order has itself just sent a placement.
    const std::size_t posts = order_posts();
    auto r = submit(request("BUY", 60000, 0.01, c.source));
    if (c.refusal) {
      ASSERT_FALSE(r) << c.source;
      EXPECT_EQ(r.error(), c.refusal) << c.source;
      EXPECT_EQ(order_posts(), posts) << c.source;
    } else {
      EXPECT_TRUE(r) << c.source << ": " << r.error();
      EXPECT_EQ(order_posts(), posts + 1) << c.source;
    }
    // Another task's lock is never released by a submission.
    if (other_holder) {
      // A wrong release would come from a background task after submit returned. That nothing
      // happens cannot be polled for, so such a task gets 20 ms to run before the lock is checked.
      rt.block_on(runtime::yield_now());
      std::this_thread::sleep_for(20ms);
      EXPECT_TRUE(locked("BTCUSDT:BUY", 10s)) << c.source;
    }
  }
  EXPECT_TRUE(capture.contains(
      "🔄 [safe_order] Counter Order detected (source: counter_order). 1 Buy 1 Sell koruma kalkanı by-passed for BTCUSDT "
      "BUY to allow counter order accumulation."));
  EXPECT_TRUE(capture.contains(
      "🛑 [safe_order CAP GUARD] Bot BUY order already actively exists on Binance for BTCUSDT (posSide: BOTH, source: "
      "missing_order_creator)! Rejecting duplicate submission."));
  EXPECT_TRUE(capture.contains(
      "🛑 [safe_order Cooldown Guard] BTCUSDT:BUY recently posted (<3s ago). Duplicate prevented (source: "
      "missing_order_creator)"));
  EXPECT_TRUE(capture.contains(
      "🛑 [safe_order Lock Guard] In-flight lock busy for BTCUSDT:BUY (source: missing_order_creator). Duplicate "
      "prevented."));
}

// Status and side match in either case, and a manual client id (quor_man_ or M_ in front) does not
// block. Position sides keep orders apart only when they are LONG against SHORT: an open LONG
// blocks a request without a side, and BOTH blocks LONG.
TEST(CapGuard, WhichOpenOrdersBlockABotOrder) {
  auto order = [](const char* status, const char* side, std::optional<std::string> pside,
                  std::optional<std::string> cid) {
    records::FuturesOrder o;
    o.status = status;
    o.side = side;
    o.positionSide = std::move(pside);
    o.clientOrderId = std::move(cid);
    return o;
  };
  struct Case {
    records::FuturesOrder open;
    const char* side;
    std::optional<std::string> wanted;
    bool blocks;
  } cases[] = {
      {order("NEW", "BUY", std::nullopt, std::nullopt), "BUY", std::nullopt, true},
      {order("partially_filled", "buy", "BOTH", "h_1"), "BUY", "LONG", true},
      {order("NEW", "BUY", "LONG", std::nullopt), "BUY", "SHORT", false},
      {order("NEW", "BUY", "LONG", std::nullopt), "BUY", "LONG", true},
      {order("NEW", "BUY", "LONG", std::nullopt), "BUY", std::nullopt, true},
      {order("NEW", "SELL", std::nullopt, std::nullopt), "BUY", std::nullopt, false},
      {order("FILLED", "BUY", std::nullopt, std::nullopt), "BUY", std::nullopt, false},
      {order("NEW", "BUY", std::nullopt, "quor_man_17"), "BUY", std::nullopt, false},
      {order("NEW", "BUY", std::nullopt, " M_x"), "BUY", std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(blocks_bot_order(c.open, c.side, c.wanted), c.blocks)
        << c.open.status << " " << c.open.side << " " << c.open.positionSide.value_or("-") << " "
        << c.open.clientOrderId.value_or("-");
}

TEST_F(GateTest, AManualOrderOfTheSameSideDoesNotBlock) {
  open_exchange_order("BUY", std::string("quor_man_1"));
  EXPECT_TRUE(submit(request("BUY")));
}

// An automatic order needs the list to show that no bot order is open, so a failed read refuses
// it. With automatic set to false the order posts despite the same failure.
TEST_F(GateTest, AnUnreadableOpenOrderListRefusesAutomaticOrdersOnly) {
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/openOrders"));
  auto refused = submit(request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Cap Guard: open orders of BTCUSDT could not be read: ", 0), 0u) << refused.error();
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_TRUE(eventually([&] { return !locked("BTCUSDT:BUY"); }));

  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/openOrders"));
  SafeOrderRequest explicit_order = request();
  explicit_order.automatic = false;
  EXPECT_TRUE(submit(explicit_order));
  EXPECT_EQ(order_posts(), 1u);
}

// The guard knows a buy fill at 60,000 and keeps the next buy 0.8 % under it: 60,000 x 0.992 =
// 59,520, so 61,000 is lowered to that.
TEST_F(GateTest, TheFirewallClampsToTheTradeGuardsLimit) {
  rt.block_on(trade_guard::record_realized_trade("BTCUSDT", "BUY", 60000, 0.01, 1));
  auto order = submit(request("BUY", 61000, 0.01));
  ASSERT_TRUE(order) << order.error();
  EXPECT_TRUE(capture.contains("🛡️ [safe_order] Firewall Clamped: BTCUSDT BUY original=61000.0000 -> clamped=59520.0000"));
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "BTCUSDT").at(0).price, 59520);

  // A sell after the buy fill needs 0.4 % above it, and at least the inventory limit over
  // the market of 65,000.
  auto sell = submit(request("SELL", 60000, 0.01));
  ASSERT_TRUE(sell) << sell.error();
  // 0.4 % over the fill gives 60,240 and 0.4 % over the market gives 65,260; the higher limit
  // wins, and the 60,000 asked for is raised to it.
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "BTCUSDT").back().price, 65260);
}

// 0.01 at 30,000 is 300 USDT against a limit of 100: 100 / 30,000 = 0.00333, rounded down to the
// step, gives 0.003, worth 90 USDT.
TEST_F(GateTest, QuantityRoundedAndCappedAtTheNotionalLimit) {
  SafeOrderRequest capped = request("BUY", 30000, 0.01);
  capped.upper_volume_limit = 100;
  ASSERT_TRUE(submit(capped));
  // The line names the quantity sent.
  EXPECT_TRUE(capture.contains(
      "⚠️ [safe_order] Notional 300.00 USDT exceeds upper volume limit 100.00 USDT, capping to 0.003 units."));
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "BTCUSDT").at(0).orig_qty, 0.003);

  // 0.0004 is under one step and is raised to 0.001 instead of becoming zero. SELL has its own
  // key, so the BUY's cooldown does not apply.
  SafeOrderRequest tiny = request("SELL", 70000, 0.0004);
  ASSERT_TRUE(submit(tiny));
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "BTCUSDT").back().orig_qty, 0.001);

  // A cap below one step: one step goes out, and the line says so.
  move_time(4s);
  // 27 / 30,000 = 0.0009 would round down to nothing, so the one-step minimum applies: 0.001,
  // worth 30 USDT and thus slightly over the limit.
  SafeOrderRequest below_a_step = request("BUY", 30000, 0.01);
  below_a_step.upper_volume_limit = 27;
  below_a_step.source = std::string(kCounterOrderSource);  // past the open BUY order
  ASSERT_TRUE(submit(below_a_step));
  EXPECT_TRUE(capture.contains(
      "⚠️ [safe_order] Notional 300.00 USDT exceeds upper volume limit 27.00 USDT, capping to 0.001 units."));
  EXPECT_FALSE(capture.contains("capping to 0.0009"));
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "BTCUSDT").back().orig_qty, 0.001);
}

// English and Turkish words in any of these spellings have to reach the exchange as BUY or SELL.
TEST_F(GateTest, SideWords) {
  struct Case {
    const char* side;
    const char* placed;
  } cases[] = {{"buy", "BUY"}, {"ALIŞ", "BUY"}, {"Sell", "SELL"}, {"satış", "SELL"}};
  for (const auto& c : cases) {
    // The reset makes at(0) this row's order and leaves the cap guard nothing to find; later time
    // and a new registry end the repeat guard and cooldown of the row before.
    sim().reset_accounts();
    move_time(4s);
    reg = std::make_shared<OrderCooldownRegistry>(clock);
    const bool buy = std::string(c.placed) == "BUY";
    auto r = submit(request(c.side, buy ? 60000 : 70000, 0.01));
    ASSERT_TRUE(r) << c.side << ": " << r.error();
    EXPECT_EQ(sim().open_orders(SimMarket::futures, "BTCUSDT").at(0).side, c.placed) << c.side;
  }
}

// NaN has a row of its own because a comparison such as price <= 0 is false for it, so that test
// alone would let it through.
TEST_F(GateTest, BadInputIsRefusedBeforeAnyGuard) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* symbol;
    const char* side;
    double price, qty;
    const char* error;
  } cases[] = {
      {"BTCUSDT", "BUY", 60000, 0, "Invalid order parameters: qty=0.0000, price=60000.0000"},
      {"BTCUSDT", "BUY", -1, 0.01, "Invalid order parameters: qty=0.0100, price=-1.0000"},
      {"BTCUSDT", "BUY", kNaN, 0.01, "Invalid order parameters: qty=0.0100, price=NaN"},
      {"BTCUSDT", "LONG", 60000, 0.01, "Invalid order side: \"LONG\" (expected BUY or SELL)"},
      {" ", "BUY", 60000, 0.01, "Unknown symbol: \" \""},
  };
  for (const auto& c : cases) {
    SafeOrderRequest r = request(c.side, c.price, c.qty);
    r.symbol = c.symbol;
    auto out = submit(r);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error(), c.error);
  }
  // Not even the open orders were read, and no lock or cooldown is left to block a corrected
  // retry.
  EXPECT_EQ(sim().request_count(), 0u);
  EXPECT_FALSE(locked("BTCUSDT:BUY"));
  EXPECT_FALSE(rt.block_on(is_recently_posted(reg, "BTCUSDT:BUY", 3s)));
}

// Only a successful placement starts the cooldown. The exchange answers this POST with an error,
// so the same request has to go through again without the clock moving.
TEST_F(GateTest, AFailedPlacementLeavesNoCooldown) {
  sim().script_fault(SimFault::exchange_error(-2019).on(kOrderPath, "POST"));
  SafeOrderRequest r = request();
  r.position_side = "LONG";  // an explicit position side: the client's own repeat guard stays out of it
  auto failed = submit(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(order_posts(), 1u);
  EXPECT_FALSE(rt.block_on(is_recently_posted(reg, "BTCUSDT:BUY", 3s)));
  // Without this wait the retry could meet the first submission's lock and be refused.
  ASSERT_TRUE(eventually([&] { return !locked("BTCUSDT:BUY"); }));
  EXPECT_TRUE(submit(r));
  EXPECT_EQ(order_posts(), 2u);
}

TEST_F(GateTest, ADuplicateOfARecentOrderIsNeverAPlacedOrder) {
  // Another order of the same key went out through the checked road a moment ago (a manual
  // one, so the cap guard lets this one through): the road answers with its duplicate answer
  // and sends nothing.
  std::optional<std::string> manual_id("quor_man_1");
  // The side is given as ALIŞ here and as BUY below, so the match is found only if the repeat
  // guard compares normalised sides.
  auto earlier = rt.block_on(
      binance::place_checked_limit_order(client, "BTCUSDT", "ALIŞ", 0.01, 60000, std::nullopt, manual_id));
  ASSERT_TRUE(earlier) << earlier.error();
  const std::size_t posts = order_posts();
  auto r = submit(request("BUY", 60000, 0.01));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Duplicate order not sent: BTCUSDT BUY matches an order sent less than 3 s ago");
  EXPECT_EQ(r.error().rfind(kDuplicateNotSent, 0), 0u);
  EXPECT_EQ(order_posts(), posts);
  // No cooldown starts from an order that was never sent.
  EXPECT_FALSE(rt.block_on(is_recently_posted(reg, "BTCUSDT:BUY", 3s)));
  EXPECT_FALSE(capture.contains("Order posted successfully: BTCUSDT BUY"));
}

// The counter_order source is exempt from cooldown, lock refusal and cap guard, so the ban set
// here, 120 s ahead, decides. Only the start of the text is compared, as a varying remaining time
// follows.
TEST_F(GateTest, TheWeightGatesRefusalComesBackUnchanged) {
  client.shared().global_ban_until_ms = clock->now_ms() + 120'000;
  client.shared().global_ban_active = true;
  auto r = submit(request("BUY", 60000, 0.01, "counter_order"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("🚫 SYSTEM BANNED! Remaining time: ", 0), 0u) << r.error();
  EXPECT_TRUE(eventually([&] { return !locked("BTCUSDT:BUY"); }));
  binance::clear_global_ban(client);
}

// The delayed POST keeps the first submission in flight long enough for the second to meet its
// lock. The second asks for another price and is refused all the same: the key holds only symbol
// and side.
TEST_F(GateTest, TwoSubmissionsOfOneKeyAtOnce) {
  sim().script_fault(SimFault::delayed(400ms).on(kOrderPath, "POST"));
  std::optional<Result<records::FuturesOrder>> first;
  std::thread slow([&] { first.emplace(submit(request())); });
  ASSERT_TRUE(eventually([&] { return locked("BTCUSDT:BUY"); }));
  auto second = submit(request("BUY", 59000));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "In-flight lock active for BTCUSDT:BUY (duplicate submission prevented)");
  slow.join();
  ASSERT_TRUE(*first) << first->error();
  // The first lock may still be held here, as its release runs in the background; the expected
  // text relies on the cooldown being checked before the lock.
  auto third = submit(request("BUY", 58000));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "Cooldown active for BTCUSDT:BUY (duplicate submission prevented)");
  // Exactly 3 s end the cooldown, as an entry is recent only while younger than the window. The 5
  // s window of locked() has not passed, so the wait below sees a real release.
  move_time(3s);
  ASSERT_TRUE(eventually([&] { return !locked("BTCUSDT:BUY"); }));
  // Past the cooldown the cap guard holds: the first order is still open on the exchange.
  EXPECT_EQ(submit(request("BUY", 58000)).error(), "Cap Guard: Bot BUY order already exists on Binance for BTCUSDT");
}

// Paper mode turns the order off the exchange path before the open-order read. With no paper
// account loaded it ends in an error, not in a live order.
TEST_F(GateTest, PaperModeNeverReachesTheExchange) {
  rt.block_on(trade_guard::set_trade_guard_paper_mode(true));
  auto r = submit(request());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Paper account not loaded");
  EXPECT_EQ(sim().request_count(), 0u);
}

}  // namespace safe_order_submit_test
}  // namespace quorvel::safe_order
