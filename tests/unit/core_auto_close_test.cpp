// The automatic close by profit: its readings of the settings, the lists and a position as tables, then whole
// passes against the exchange simulator (one-way and hedge accounts) and a real paper account priced from the
// simulator's tickers, on the manual clock. What a pass did is read at the simulator, the paper account, the core's
// slots and the console.

#include "core_remote_arms_sim_support.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bin/core/autonomous/auto_close.hpp"
#include "bin/core/supervisor/supervisor_loop.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/held_request.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using testing::SimFault;
using testing::SimMarket;
using testing::SimOrder;

// Faults are matched by path and method, so on this one path a POST fault hits the sending of a
// close and a GET fault hits its reading back.
constexpr const char* kOrderPath = "/fapi/v1/order";
// The request count on this path tells whether a pass asked for prices at all.
constexpr const char* kTickerPath = "/fapi/v1/ticker/24hr";

// ---- Readings ------------------------------------------------------------------------------------

TEST(AutoCloseReadings, SwitchAndTargetFromTheSettings) {
  struct Case {
    const char* label;
    json settings;
    bool enabled;
    double target;
  };
  // The two settings are read apart from each other: the row with the switch off still gives its
  // target of 12. Text must match or parse as a whole, so a blank in front or a percent sign
  // behind drops the value to off or to 15. A negative target passes through this reading; the
  // pass itself refuses it.
  const Case cases[] = {
      {"boolean true, number 20", {{"positionAutoClose", true}, {"pnlPercentage", 20}}, true, 20.0},
      {"text TRUE enables; text 7.5", {{"positionAutoClose", "TRUE"}, {"pnlPercentage", "7.5"}}, true, 7.5},
      {"text yes is off; 7.5% is the default", {{"positionAutoClose", "yes"}, {"pnlPercentage", "7.5%"}}, false, 15.0},
      {"number 1 is off; abc is the default", {{"positionAutoClose", 1}, {"pnlPercentage", "abc"}}, false, 15.0},
      {"missing keys", json::object(), false, 15.0},
      {"boolean false; unsigned number", {{"positionAutoClose", false}, {"pnlPercentage", 12u}}, false, 12.0},
      {"text ' true' is not four letters; ' 7.5' is not trimmed", {{"positionAutoClose", " true"}, {"pnlPercentage", " 7.5"}},
       false, 15.0},
      {"a plus sign and an exponent", {{"positionAutoClose", "tRuE"}, {"pnlPercentage", "+1e1"}}, true, 10.0},
      {"negative text reads as given", {{"positionAutoClose", true}, {"pnlPercentage", "-5"}}, true, -5.0},
      {"settings that are not an object", json::array({true}), false, 15.0},
      {"null target", {{"positionAutoClose", true}, {"pnlPercentage", nullptr}}, true, 15.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(auto_close_enabled(c.settings), c.enabled);
    EXPECT_DOUBLE_EQ(auto_close_target(c.settings), c.target);
  }
}

TEST(AutoCloseReadings, ListsKeepTextEntriesUpperCasedAndTrimmed) {
  // The second argument is a JSON pointer into this document. The number and the null are dropped
  // without leaving a gap, and the order of the other entries is kept.
  const json assets = {{"nonchecked", {{"futures", {" ethusdt ", 5, "btcUSDT", nullptr, "\tsol\n"}}}},
                       {"checked", {{"futures", "BTCUSDT"}}}};
  EXPECT_EQ(auto_close_symbol_list(assets, "/nonchecked/futures"),
            (std::vector<std::string>{"ETHUSDT", "BTCUSDT", "SOL"}));
  EXPECT_TRUE(auto_close_symbol_list(assets, "/checked/futures").empty());  // not an array
  EXPECT_TRUE(auto_close_symbol_list(assets, "/traded/futures").empty());   // missing
  EXPECT_TRUE(auto_close_symbol_list(json("text"), "/nonchecked/futures").empty());
  // A level on the way that is text or an array must give an empty list too, not an exception.
  EXPECT_TRUE(auto_close_symbol_list(json{{"nonchecked", "text"}}, "/nonchecked/futures").empty());
  EXPECT_TRUE(auto_close_symbol_list(json{{"nonchecked", json::array({"BTCUSDT"})}}, "/nonchecked/futures").empty());
}

TEST(AutoCloseReadings, TriggerOfEachSide) {
  struct Case {
    const char* label;
    double long_qty, long_entry, short_qty, short_entry, last, target;
    bool close_long, close_short;
    double pnl;
  };
  // A long side earns (last - entry) / entry, a short side (entry - last) / entry. At 115 a short
  // entered at 200 is 85 / 200 = 42.5 % up. The target itself already triggers. With both sides
  // open the percentage follows the side that triggers: in the last row the short is 20 % down, so
  // the long side's 20 is given. A side without an entry price is left out, as the percentage
  // divides by it.
  const Case cases[] = {
      {"long +15.00% at 15 triggers", 1, 100, 0, 0, 115, 15, true, false, 15.0},
      {"long at 114.99 does not", 1, 100, 0, 0, 114.99, 15, false, false, 14.99},
      {"short +15.00% at 15 triggers", 0, 0, 2, 100, 85, 15, false, true, 15.0},
      {"both sides: the short side's percentage", 1, 100, 1, 200, 115, 15, true, true, 42.5},
      {"long 0.000001 is not above the minimum", 0.000001, 100, 0, 0, 200, 15, false, false, 0},
      {"no entry price", 1, 0, 0, 0, 200, 15, false, false, 0},
      {"long side only triggers: its percentage", 1, 100, 1, 100, 120, 15, true, false, 20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    records::FuturesSymbolPosition p;
    p.symbol = "BTCUSDT";
    p.long_qty = c.long_qty;
    p.long_entry_price = c.long_entry;
    p.short_qty = c.short_qty;
    p.short_entry_price = c.short_entry;
    const AutoCloseTrigger t = auto_close_trigger(p, c.last, c.target);
    EXPECT_EQ(t.close_long, c.close_long);
    EXPECT_EQ(t.close_short, c.close_short);
    // The percentage is also filled in when nothing triggers, as in the 14.99 row.
    EXPECT_NEAR(t.pnl_percent, c.pnl, 1e-9);
  }
}

TEST(AutoCloseReadings, ClientOrderIds) {
  // The number goes in modulo 1000000 and without leading zeros: 1700000583012 leaves 583012,
  // 1700000000007 leaves 7 and 1000000 leaves 0. The letter at the end keeps the two sides of one
  // close apart.
  EXPECT_EQ(auto_close_order_id("BTC", 1700000583012, true), "A_TP_BTC_583012_L");
  EXPECT_EQ(auto_close_order_id("ETH", 1700000000007, false), "A_TP_ETH_7_S");
  EXPECT_EQ(auto_close_order_id("SOL", 1000000, true), "A_TP_SOL_0_L");
}

// ---- Passes --------------------------------------------------------------------------------------

json lists(std::vector<std::string> checked, std::vector<std::string> nonchecked) {
  // Only the two futures lists are replaced; everything else stays as the empty document has it.
  json doc = empty_assets_document();
  doc["checked"]["futures"] = checked;
  doc["nonchecked"]["futures"] = nonchecked;
  return doc;
}

// Both pointers are taken by value, so the coroutine keeps the state and the counter alive even if
// the waiting test has given up.
runtime::Task<void> pass_then_flag(std::shared_ptr<CoreState> state, std::shared_ptr<std::atomic<int>> done) {
  co_await run_position_auto_close(state);
  // Reached only when the pass returns normally. A pass that throws is not counted, and
  // run_passes() then reports it as not ended.
  done->fetch_add(1);
}

// Counts like pass_then_flag(), so run_passes() can wait for both kinds of pass with one counter.
runtime::Task<void> supervisor_pass_then_flag(std::shared_ptr<CoreState> state, std::shared_ptr<std::atomic<int>> done) {
  SupervisorPass pass = co_await run_supervisor_pass(state, 1);
  (void)pass;
  done->fetch_add(1);
}

// A test first calls make_live() or make_paper(), because settings(), set_lists() and
// live_position() write into the state these set up. Then it places the position, sets the price,
// runs the passes and compares the simulator with the core's slots.
class AutoCloseTest : public RemoteArmsSimTest {
 protected:
  void make_live(bool hedge) {
    make_state([](CoreStateParts& p) { p.config.paper = false; });
    // The mode has to stand before live_position() is called, which asks the simulator for it to
    // choose the form of the position.
    sim().set_hedge_mode(hedge);
    settings(json{{"positionAutoClose", true}, {"pnlPercentage", 15}});
  }
  void make_paper() {
    make_paper_state(true);
    settings(json{{"positionAutoClose", true}, {"pnlPercentage", 15}});
  }

  void settings(json value) { write(state->trading_params, std::move(value)); }
  void set_lists(json doc) { write(state->assets, std::move(doc)); }

  // The exchange's price, with the client's ticker cache emptied so the pass reads it.
  void price(const std::string& symbol, double value) {
    sim().set_price(symbol, value);
    client->ticker_cache.with([](auto& cache) { cache.clear(); });
  }

  // A live position at the simulator and in the core's cached positions.
  void live_position(const std::string& symbol, double long_qty, double long_entry, double short_qty = 0,
                     double short_entry = 0) {
    // In hedge mode each side is a row of its own, with the short amount negative. In one-way mode
    // there is a single signed BOTH row, so only one side may be given: with both, the simulator
    // would get the long alone while the core's copy held the two.
    if (sim().hedge_mode()) {
      if (long_qty > 0) sim().set_futures_position(symbol, "LONG", long_qty, long_entry);
      if (short_qty > 0) sim().set_futures_position(symbol, "SHORT", -short_qty, short_entry);
    } else {
      sim().set_futures_position(symbol, "BOTH", long_qty > 0 ? long_qty : -short_qty,
                                 long_qty > 0 ? long_entry : short_entry);
    }
    // The core's copy holds the short quantity as a positive number, unlike the simulator's
    // amount.
    records::FuturesSymbolPosition p;
    p.symbol = symbol;
    p.long_qty = long_qty;
    p.long_entry_price = long_entry;
    p.short_qty = short_qty;
    p.short_entry_price = short_entry;
    // The entry is appended without looking for one of the same symbol, and slot_position()
    // returns the first match. The read and the write are separate steps, so this belongs before a
    // pass is started.
    auto held = read(state->positions);
    held.push_back(p);
    write(state->positions, held);
  }

  records::FuturesSymbolPosition slot_position(const std::string& symbol) {
    for (const auto& p : read(state->positions))
      if (p.symbol == symbol) return p;
    // A symbol that is not in the slot gives an empty record, so a check for quantity 0 accepts a
    // removed entry as well as a zeroed one.
    return {};
  }

  // Closes go out as market orders. The filter keeps the resting limit orders of a test out of the
  // count.
  std::vector<SimOrder> market_orders(const std::string& symbol) {
    std::vector<SimOrder> out;
    for (const SimOrder& o : sim().orders(SimMarket::futures, symbol))
      if (o.type == "MARKET") out.push_back(o);
    return out;
  }

  // Runs `n` passes at once (and, with `supervisor`, one supervisor pass beside them) and moves the manual clock
  // (and the simulator's) to each sleeper's deadline until all have ended.
  void run_passes(int n = 1, bool supervisor = false) {
    auto done = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < n; ++i) runtime::spawn(rt.executor(), pass_then_flag(state, done), "auto close pass");
    if (supervisor) {
      runtime::spawn(rt.executor(), supervisor_pass_then_flag(state, done), "supervisor pass");
      // The supervisor pass raises the same counter, so the wait below has to expect one more.
      // This comes after the spawn loop, which also runs to n.
      ++n;
    }
    // The limit is in real time, because the manual clock moves only when this loop moves it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done->load() < n && std::chrono::steady_clock::now() < until) {
      if (auto next = clock->next_deadline(); next && clock->sleepers() > 0) {
        // A deadline may already lie behind the clock; without the lower bound the step would be
        // negative and turn the time back.
        const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
        // The simulator's time is set first: advancing the clock wakes the sleepers, and a request
        // they send at once should meet the new time there.
        sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock->advance(step);
      }
      // A short real pause lets the executor's threads work between two looks at the clock.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A failed ASSERT leaves only this helper, not the test that called it. run_pass_captured()
    // therefore still ends its captures, and the checks after it still run.
    ASSERT_EQ(done->load(), n) << "the passes did not end";
  }

  struct Output {
    std::string out;
    std::string err;
  };
  // GoogleTest allows one capture per stream at a time, so this must not be called while a test
  // captures stdout or stderr itself.
  Output run_pass_captured(int n = 1) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_passes(n);
    Output o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  // The simulator's position amount (0: none).
  double sim_amount(const std::string& symbol, const std::string& side = "BOTH") {
    // The amount is signed, with shorts below zero. For hedge positions ask for LONG or SHORT,
    // since live_position() sets no BOTH row there.
    auto p = sim().position(symbol, side);
    return p ? p->amount : 0.0;
  }

  // The pass numbers its ids by whole seconds, not milliseconds, modulo 1000000. Take the value
  // before the pass runs, because run_passes() may move the clock.
  std::int64_t stamp() const { return (clock->now_ms() / 1000) % 1000000; }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(AutoCloseTest, OneWayLongReachingTheTargetIsClosedOnceWithAReduceOnlySell) {
  make_live(false);
  set_lists(lists({}, {"SOLUSDT"}));
  live_position("SOLUSDT", 3, 100);
  // Two orders are put in the core's slot, one of the closed symbol and one of another, to show
  // that only the closed symbol's entry is taken out. The resting order below exists at the
  // simulator and checks the real cancel.
  records::FuturesOrder sol_order;
  sol_order.orderId = 11;
  sol_order.symbol = "SOLUSDT";
  records::FuturesOrder btc_order;
  btc_order.orderId = 12;
  btc_order.symbol = "BTCUSDT";
  write(state->open_orders, std::vector<records::FuturesOrder>{sol_order, btc_order});
  const std::int64_t resting = rest_limit_order("SOLUSDT", "SELL", 200, 1);
  // From 100 to 115 is exactly 15 %, so the close happens on the boundary.
  price("SOLUSDT", 115);
  const std::string expected_id = "A_TP_SOL_" + std::to_string(stamp()) + "_L";

  const Output o = run_pass_captured();

  const auto orders = market_orders("SOLUSDT");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, "SELL");
  EXPECT_DOUBLE_EQ(orders[0].orig_qty, 3);
  EXPECT_EQ(orders[0].position_side, "BOTH");
  // In one-way mode the order names no side, so reduce-only is what stops a sell that is too large
  // from opening a short.
  EXPECT_TRUE(orders[0].reduce_only);
  EXPECT_EQ(orders[0].client_order_id, expected_id);
  EXPECT_EQ(sim().order(SimMarket::futures, resting)->status, "CANCELED");  // the pending orders went first
  EXPECT_EQ(sim_amount("SOLUSDT"), 0);
  EXPECT_EQ(slot_position("SOLUSDT").long_qty, 0);
  const auto open = read(state->open_orders);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].symbol, "BTCUSDT");
  EXPECT_TRUE(contains(o.out, "🎯 [Take Profit nonChecked] Triggered for SOLUSDT: PnL=15.00% (Target=15.00%). Closing "
                              "position and cancelling pending orders..."))
      << o.out;
  EXPECT_TRUE(contains(o.out, "✅ [Take Profit nonChecked] Successfully closed SOLUSDT (15.00% PnL) and moved to traded "
                              "in QuorAssets for U1"))
      << o.out;

  // The cached position is zero now: the next pass does not close it again.
  const Output again = run_pass_captured();
  EXPECT_EQ(market_orders("SOLUSDT").size(), 1u);
  EXPECT_FALSE(contains(again.out, "Triggered")) << again.out;
}

TEST_F(AutoCloseTest, HedgeModeClosesBothSidesWithTheirPositionSidesAndOneStamp) {
  make_live(true);
  set_lists(lists({}, {"ETHUSDT"}));
  // At 115 the long from 100 is 15 % up and the short from 200 is 42.5 % up, so both sides close
  // and the messages carry the short side's percentage.
  live_position("ETHUSDT", 0.5, 100, 0.3, 200);
  price("ETHUSDT", 115);
  const std::string stamp_text = std::to_string(stamp());

  const Output o = run_pass_captured();

  auto orders = market_orders("ETHUSDT");
  ASSERT_EQ(orders.size(), 2u);
  // SELL sorts after BUY, so the descending order puts the long side's close first whichever order
  // reached the simulator first.
  std::sort(orders.begin(), orders.end(), [](const SimOrder& a, const SimOrder& b) { return a.side > b.side; });
  EXPECT_EQ(orders[0].side, "SELL");
  EXPECT_EQ(orders[0].position_side, "LONG");
  // The futures exchange does not accept reduce-only in hedge mode. A SELL with position side LONG
  // can only reduce the long, so the position side does that work here.
  EXPECT_FALSE(orders[0].reduce_only);
  EXPECT_DOUBLE_EQ(orders[0].orig_qty, 0.5);
  EXPECT_EQ(orders[0].client_order_id, "A_TP_ETH_" + stamp_text + "_L");
  EXPECT_EQ(orders[1].side, "BUY");
  EXPECT_EQ(orders[1].position_side, "SHORT");
  EXPECT_FALSE(orders[1].reduce_only);
  EXPECT_DOUBLE_EQ(orders[1].orig_qty, 0.3);
  EXPECT_EQ(orders[1].client_order_id, "A_TP_ETH_" + stamp_text + "_S");
  EXPECT_TRUE(sim().positions().empty());
  EXPECT_EQ(slot_position("ETHUSDT").long_qty, 0);
  EXPECT_EQ(slot_position("ETHUSDT").short_qty, 0);
  EXPECT_TRUE(contains(o.out, "Triggered for ETHUSDT: PnL=42.50% (Target=15.00%)")) << o.out;
  EXPECT_TRUE(contains(o.out, "Successfully closed ETHUSDT (42.50% PnL)")) << o.out;
}

TEST_F(AutoCloseTest, LiveQuantityIsRoundedToTheStep) {
  make_live(false);
  set_lists(lists({}, {"BTCUSDT"}));
  // The 0.0004 below the quantity step is left out of the order: 0.0124 goes out as 0.012.
  live_position("BTCUSDT", 0.0124, 100);
  price("BTCUSDT", 130);
  run_passes();
  const auto orders = market_orders("BTCUSDT");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_DOUBLE_EQ(orders[0].orig_qty, 0.012);
}

TEST_F(AutoCloseTest, ARefusedCloseLeavesThePositionAndSaysSo) {
  make_live(false);
  set_lists(lists({}, {"XRPUSDT"}));
  live_position("XRPUSDT", 100, 0.5);
  records::FuturesOrder xrp_order;
  xrp_order.orderId = 21;
  xrp_order.symbol = "XRPUSDT";
  write(state->open_orders, std::vector<records::FuturesOrder>{xrp_order});
  price("XRPUSDT", 0.6);
  // An error answer is a definite refusal, unlike a lost answer: no order exists, so the pass has
  // nothing to read back later. The fault is used up by this one POST.
  sim().script_fault(SimFault::exchange_error(-2019).on(kOrderPath, "POST"));

  const Output o = run_pass_captured();

  EXPECT_TRUE(market_orders("XRPUSDT").empty());
  EXPECT_EQ(sim_amount("XRPUSDT"), 100);
  EXPECT_EQ(slot_position("XRPUSDT").long_qty, 100);
  // The cached orders of the symbol are dropped only with a confirmed close, so this entry
  // survives the refusal.
  EXPECT_EQ(read(state->open_orders).size(), 1u);
  EXPECT_TRUE(contains(o.out, "Triggered for XRPUSDT: PnL=20.00%")) << o.out;
  EXPECT_FALSE(contains(o.out, "Successfully closed")) << o.out;
  EXPECT_TRUE(contains(o.err, "❌ [Take Profit nonChecked] Close of XRPUSDT LONG failed, the position stays open: "))
      << o.err;

  // Nothing remembers the refusal: the next pass tries again.
  run_passes();
  EXPECT_EQ(market_orders("XRPUSDT").size(), 1u);
}

TEST_F(AutoCloseTest, TwoPassesAtOnceCloseASymbolOnce) {
  make_live(false);
  set_lists(lists({}, {"BNBUSDT"}));
  live_position("BNBUSDT", 2, 500);
  price("BNBUSDT", 600);
  // A slow order answer keeps the first pass inside its close while the second arrives.
  sim().script_fault(SimFault::delayed(std::chrono::milliseconds(300)).on(kOrderPath, "POST"));
  // Both passes can start from the same cached 2 BNB at 20 % profit. The number of orders, not
  // just the final amount, shows that the second one sent nothing.
  run_passes(2);
  EXPECT_EQ(market_orders("BNBUSDT").size(), 1u);
  EXPECT_EQ(sim_amount("BNBUSDT"), 0);
}

TEST_F(AutoCloseTest, TheSupervisorsPassAndTheOwnTaskOverlappingCloseOnce) {
  make_live(false);
  set_lists(lists({}, {"BNBUSDT"}));
  live_position("BNBUSDT", 2, 500);
  price("BNBUSDT", 600);
  sim().script_fault(SimFault::delayed(std::chrono::milliseconds(300)).on(kOrderPath, "POST"));
  // Here the two closes come from different callers, so whatever keeps them apart has to be shared
  // by both and cannot live in the task alone.
  run_passes(1, true);
  EXPECT_EQ(market_orders("BNBUSDT").size(), 1u);
  EXPECT_EQ(sim_amount("BNBUSDT"), 0);
  // The next passes of both find nothing left to close.
  price("BNBUSDT", 600);
  run_passes(1, true);
  EXPECT_EQ(market_orders("BNBUSDT").size(), 1u);
}

TEST_F(AutoCloseTest, AStalePositionStoredAfterACloseIsCheckedAtTheExchangeBeforeClosingAgain) {
  make_live(true);
  set_lists(lists({}, {"BNBUSDT"}));
  live_position("BNBUSDT", 2, 500);
  price("BNBUSDT", 600);
  // This copy is the slot as it was before the close: 2 BNB from 500, which at 600 is 20 % up and
  // would trigger again if the pass relied on the slot alone.
  const auto before = read(state->positions);
  run_passes();
  ASSERT_EQ(market_orders("BNBUSDT").size(), 1u);

  // A positions refresh that read the exchange before the close stores its answer after it.
  write(state->positions, before);
  const Output o = run_pass_captured();
  EXPECT_EQ(market_orders("BNBUSDT").size(), 1u);
  // The check at the exchange comes before the message, so a stale position does not even announce
  // a close.
  EXPECT_FALSE(contains(o.out, "Triggered")) << o.out;
  EXPECT_EQ(sim_amount("BNBUSDT", "LONG"), 0);
}

TEST_F(AutoCloseTest, ALostAnswerIsReadBackByItsClientOrderIdNotSentAgain) {
  make_live(false);
  set_lists(lists({}, {"DOGEUSDT"}));
  live_position("DOGEUSDT", 1000, 0.1);
  price("DOGEUSDT", 0.15);
  // The exchange takes the order but the answer is lost, and the first two reads fail too: the outcome stays
  // unknown in this pass.
  sim().script_fault(SimFault::dropped().processed().on(kOrderPath, "POST"));
  // With these two reads failing, the pass cannot learn what became of the order. The faults are
  // then used up, and the reads of the next pass get through.
  sim().script_fault(SimFault::dropped().on(kOrderPath, "GET").times(2));

  const Output first = run_pass_captured();
  // The order already stands at the exchange while the core's slot still shows the full quantity.
  // Sending again on the strength of the slot would make a second order.
  EXPECT_EQ(market_orders("DOGEUSDT").size(), 1u);
  EXPECT_EQ(slot_position("DOGEUSDT").long_qty, 1000);  // not confirmed yet
  EXPECT_TRUE(contains(first.err, "Close of DOGEUSDT LONG has an unknown outcome")) << first.err;
  EXPECT_FALSE(contains(first.out, "Successfully closed")) << first.out;

  // The next pass reads it back and finds it: confirmed, and still one order at the exchange.
  const Output second = run_pass_captured();
  EXPECT_EQ(market_orders("DOGEUSDT").size(), 1u);
  EXPECT_EQ(slot_position("DOGEUSDT").long_qty, 0);
  EXPECT_TRUE(contains(second.out, "✅ [Take Profit nonChecked] Successfully closed DOGEUSDT")) << second.out;
}

TEST_F(AutoCloseTest, AnUnknownCloseTheExchangeNeverTookIsSentAgainOnlyOnceTheReadsSaySo) {
  make_live(false);
  set_lists(lists({}, {"DOGEUSDT"}));
  live_position("DOGEUSDT", 1000, 0.1);
  price("DOGEUSDT", 0.15);
  // The order never reaches the exchange and the road's first reads fail: unknown.
  sim().script_fault(SimFault::dropped().on(kOrderPath, "POST"));
  // For the pass this looks just like a lost answer of an order that was taken. Only a later read
  // can tell the two apart, so it must treat both as unknown.
  sim().script_fault(SimFault::dropped().on(kOrderPath, "GET").times(2));
  run_passes();
  EXPECT_TRUE(market_orders("DOGEUSDT").empty());

  // The next pass only reads: the exchange does not hold it, and a reduce-only close is not
  // waited for once the reads' window has passed (one sent again can only reduce what is left).
  const Output second = run_pass_captured();
  // Settling the unknown close takes this whole pass: it reads and reports, and sending waits for
  // the next one. Three passes are needed here, one to send, one to settle and one to send again.
  EXPECT_TRUE(market_orders("DOGEUSDT").empty());
  EXPECT_FALSE(contains(second.out, "Triggered")) << second.out;
  EXPECT_TRUE(contains(second.err, "Close of DOGEUSDT LONG failed, the position stays open: not found on the exchange"))
      << second.err;
  EXPECT_EQ(slot_position("DOGEUSDT").long_qty, 1000);

  // Only then is a close sent again.
  price("DOGEUSDT", 0.15);
  run_passes();
  EXPECT_EQ(market_orders("DOGEUSDT").size(), 1u);
  EXPECT_EQ(slot_position("DOGEUSDT").long_qty, 0);
}

// The exchange filled the close but its answer was lost, or said the outcome is unknown (a
// 5xx, -1007): the order road reads it back, and the close counts as done, once.
TEST_F(AutoCloseTest, ALostOrUnknownAnswerSettledByTheOrderRoadCountsAsClosed) {
  struct Case {
    const char* name;
    SimFault fault;
  };
  const Case cases[] = {
      {"lost", SimFault::dropped()},
      {"503", SimFault::error(503, -1007, "Timeout waiting for response from backend server. Send status unknown; "
                                          "execution status unknown.")},
      {"500", SimFault::error(500, -1000, "An unknown error occured while processing the request.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left at the simulator, as each case expects exactly one market
    // order.
    sim().reset_accounts();
    make_live(false);
    set_lists(lists({}, {"SOLUSDT"}));
    live_position("SOLUSDT", 4, 100);
    price("SOLUSDT", 120);
    // The order is carried out before the fault answers it, and reads are left working. So the
    // close is settled within the same pass, unlike the DOGEUSDT tests, where the reads fail as
    // well.
    sim().script_fault(c.fault.processed().on(kOrderPath, "POST"));
    const Output o = run_pass_captured();
    EXPECT_EQ(market_orders("SOLUSDT").size(), 1u);
    EXPECT_EQ(slot_position("SOLUSDT").long_qty, 0);
    EXPECT_TRUE(contains(o.out, "Successfully closed SOLUSDT (20.00% PnL)")) << o.out;
    EXPECT_FALSE(contains(o.err, "failed, the position stays open")) << o.err;
    EXPECT_DOUBLE_EQ(sim_amount("SOLUSDT"), 0);

    // The next passes find nothing left to close.
    price("SOLUSDT", 120);
    // Two passes at once also show that the settled close left nothing behind that either of them
    // would send again.
    run_passes(2);
    EXPECT_EQ(market_orders("SOLUSDT").size(), 1u);
  }
}

TEST_F(AutoCloseTest, CheckedSymbolsAreSkippedAndEntriesAreTrimmed) {
  make_live(false);
  // BTCUSDT stands in both lists, in lower case in the nonchecked one. The lists must be compared
  // after trimming and upper-casing, or the checked symbol would slip through and be closed, being
  // far above the target.
  set_lists(lists({"BTCUSDT"}, {"btcusdt", " solusdt "}));
  live_position("BTCUSDT", 0.01, 100);
  live_position("SOLUSDT", 2, 100);
  price("BTCUSDT", 200);
  price("SOLUSDT", 200);
  run_passes();
  EXPECT_TRUE(market_orders("BTCUSDT").empty());
  EXPECT_EQ(market_orders("SOLUSDT").size(), 1u);
}

TEST_F(AutoCloseTest, OffOrWithoutNoncheckedSymbolsNoTickerIsAskedAndNothingPrinted) {
  make_live(false);
  live_position("SOLUSDT", 2, 100);
  // The position is 100 % up, so each case below would close it if the switch or the lists did not
  // stop the pass.
  price("SOLUSDT", 200);
  struct Case {
    const char* label;
    json settings;
    json assets;
  };
  const Case cases[] = {
      {"switch off", {{"positionAutoClose", false}}, lists({}, {"SOLUSDT"})},
      {"switch missing", json::object(), lists({}, {"SOLUSDT"})},
      {"empty nonchecked list", {{"positionAutoClose", true}}, lists({}, {})},
      {"no lists document", {{"positionAutoClose", true}}, json()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    settings(c.settings);
    set_lists(c.assets);
    // The count runs on over all cases, so only the difference across one pass counts. price()
    // emptied the ticker cache, so a price read would have to show up as a request.
    const std::size_t before = sim().request_count(kTickerPath);
    const Output o = run_pass_captured();
    EXPECT_EQ(sim().request_count(kTickerPath), before);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
  }
  EXPECT_TRUE(market_orders("SOLUSDT").empty());
}

TEST_F(AutoCloseTest, ATargetThatIsNotPositiveIsRefused) {
  make_live(false);
  set_lists(lists({}, {"SOLUSDT"}));
  live_position("SOLUSDT", 2, 100);
  // With a target of -5 the loss of 3 % would count as reached, since -3 is above -5, and the
  // position would be closed at a loss.
  price("SOLUSDT", 97);  // 3 % down
  for (const char* target : {"0", "-5"}) {
    SCOPED_TRACE(target);
    settings(json{{"positionAutoClose", true}, {"pnlPercentage", target}});
    const Output o = run_pass_captured();
    EXPECT_TRUE(contains(o.err, "is not positive: automatic close by profit refused")) << o.err;
    EXPECT_FALSE(contains(o.out, "Triggered")) << o.out;
  }
  EXPECT_TRUE(market_orders("SOLUSDT").empty());
}

// ---- Paper ---------------------------------------------------------------------------------------

TEST_F(AutoCloseTest, PaperCloseFillsTheWholeQuantityAndKeepsTheNewestThousandTrades) {
  make_paper();
  set_lists(lists({}, {"SOLUSDT"}));
  // This position exists only in the paper account; the simulator supplies no more than the price.
  auto opened = rt.block_on(paper_trading::execute_paper_market_order(account, "SOLUSDT", "BUY", 2.5, 100,
                                                                      std::string("LONG"), false, std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  // The buy at 90 lies below the price, so it rests until the close cancels it.
  auto resting = rt.block_on(
      paper_trading::create_paper_order(account, "SOLUSDT", "BUY", 90, 1, std::string("LONG"), std::nullopt));
  ASSERT_TRUE(resting) << resting.error();
  std::map<std::string, std::vector<records::MergedTrade>> trades;
  // The list is filled to its limit with ids 1 to 1000, newest first. The close goes in at the
  // front and pushes out id 1000, which leaves 999 at the back.
  for (int i = 0; i < 1000; ++i) {
    records::MergedTrade t;
    t.symbol = "SOLUSDT";
    t.order_id = static_cast<std::uint64_t>(i + 1);
    trades["SOLUSDT"].push_back(t);
  }
  write(state->trades_by_symbol, trades);
  price("SOLUSDT", 115);
  const std::string expected_id = "A_TP_SOL_" + std::to_string(stamp()) + "_L";

  const Output o = run_pass_captured();

  // A closed position may be gone from the list or stand there with quantity 0; both pass.
  for (const auto& p : rt.block_on(paper_trading::get_paper_positions(account)))
    if (p.symbol == "SOLUSDT") { EXPECT_EQ(p.long_qty, 0); }
  EXPECT_TRUE(rt.block_on(paper_trading::get_paper_open_orders(account, std::string("SOLUSDT"))).empty());
  const auto kept = read(state->trades_by_symbol)["SOLUSDT"];
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front().clientOrderId.value_or(""), expected_id);
  EXPECT_DOUBLE_EQ(kept.front().quantity, 2.5);  // the position's quantity, not rounded to SOL's step of 1
  EXPECT_DOUBLE_EQ(kept.front().price, 115);
  EXPECT_EQ(kept.back().order_id, 999u);
  EXPECT_TRUE(contains(o.out, "Successfully closed SOLUSDT (15.00% PnL)")) << o.out;
  EXPECT_TRUE(market_orders("SOLUSDT").empty());  // nothing reached the exchange
}

TEST_F(AutoCloseTest, PaperPassesAtOnceCloseOnceAndAShortSideCloses) {
  make_paper();
  set_lists(lists({}, {"ETHUSDT"}));
  auto opened = rt.block_on(paper_trading::execute_paper_market_order(account, "ETHUSDT", "SELL", 0.4, 100,
                                                                      std::string("SHORT"), false, std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  // A short from 100 gains as the price falls: (100 - 85) / 100 is 15 %, right at the target.
  price("ETHUSDT", 85);

  const Output o = run_pass_captured(2);

  for (const auto& p : rt.block_on(paper_trading::get_paper_positions(account)))
    if (p.symbol == "ETHUSDT") { EXPECT_EQ(p.short_qty, 0); }
  int closes = 0;
  // The opening trade is in this list too, so only ids that begin with the close prefix are
  // counted.
  for (const auto& t : rt.block_on(paper_trading::get_paper_trades(account, std::string("ETHUSDT"))))
    if (t.clientOrderId && t.clientOrderId->rfind("A_TP_ETH_", 0) == 0) ++closes;
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(contains(o.out, "Triggered for ETHUSDT: PnL=15.00%")) << o.out;
}

// Only the flag changes, under the config lock. The slots keep what they held, so a test that
// needs the other mode's positions has to write them itself.
runtime::Task<void> switch_mode(std::shared_ptr<CoreState> state, bool paper) {
  auto config = co_await state->config->lock();
  config->paper = paper;
}

// The user switches to paper trading while the pass waits on the exchange (a late answer): nothing the pass
// decided in live mode reaches the exchange after the switch, and the simulator keeps what was not sent.
TEST_F(AutoCloseTest, ASwitchToPaperDuringThePassSendsNothingToTheExchangeAfterIt) {
  struct Case {
    const char* name;
    const char* late_path;  // the request the switch comes during
    const char* late_method;
    bool hedge;
    bool resting_cancelled;  // the pending order went before the switch
    double long_left, short_left;
  };
  // The cases follow the order of steps in a pass: price, cancel, position mode, long close, short
  // close. In the third one the long order is already at the simulator when the mode changes, so
  // it still fills, and only the short one is held back.
  const Case cases[] = {
      {"during the price read: no cancel, no close", kTickerPath, "GET", false, false, 3, 0},
      {"during the position mode read: the cancel went, no close", "/fapi/v1/positionSide/dual", "GET", false, true,
       3, 0},
      {"during the long side's close: the short side is not closed", kOrderPath, "POST", true, true, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    make_live(c.hedge);
    // With a cached mode the pass would not ask the exchange for it, and the request that the
    // second case waits for would not come.
    client->position_mode_cache.set(std::nullopt);
    set_lists(lists({}, {"SOLUSDT"}));
    if (c.hedge) {
      live_position("SOLUSDT", 3, 100, 1, 200);  // both sides reach the target at 115
    } else {
      live_position("SOLUSDT", 3, 100);
    }
    // A sell at 200 is far above the price of 115, so it stays open unless the pass cancels it.
    const std::int64_t resting = rest_limit_order("SOLUSDT", "SELL", 200, 1, c.hedge ? "LONG" : "BOTH");
    price("SOLUSDT", 115);
    ::testing::internal::CaptureStdout();
    // The passes run in the first callback, and the second one switches the mode while the chosen
    // request is held. The result tells whether that request came at all; without it the case
    // would prove nothing.
    const bool arrived = testing::run_while_request_held(
        sim(), SimFault::delayed(std::chrono::milliseconds(1500)).on(c.late_path, c.late_method),
        [&] { run_passes(); }, [&] { rt.block_on(switch_mode(state, true)); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Checked only after the capture has ended, so that a failure here does not leave stdout
    // captured.
    ASSERT_TRUE(arrived);

    EXPECT_TRUE(contains(out, "⚠️ [Take Profit nonChecked] Trading mode changed during the close. Aborting close."))
        << out;
    EXPECT_EQ(sim().order(SimMarket::futures, resting)->status, c.resting_cancelled ? "CANCELED" : "NEW");
    if (c.hedge) {
      EXPECT_EQ(sim_amount("SOLUSDT", "LONG"), c.long_left);
      // The table gives the short as a positive number, the simulator holds it as a negative one.
      EXPECT_EQ(sim_amount("SOLUSDT", "SHORT"), -c.short_left);
      EXPECT_EQ(market_orders("SOLUSDT").size(), 1u);
    } else {
      EXPECT_EQ(sim_amount("SOLUSDT"), c.long_left);
      EXPECT_TRUE(market_orders("SOLUSDT").empty());
    }
    // This holds for the third case as well: a long side that was filled alone does not count as a
    // closed symbol.
    EXPECT_FALSE(contains(out, "Successfully closed")) << out;
  }
}

// The mirror: a paper pass overtaken by a switch to live trading closes nothing in the paper account and leaves
// the live positions and orders the core holds now as they are.
TEST_F(AutoCloseTest, ASwitchToLiveDuringAPaperPassLeavesBothAccounts) {
  make_paper();
  set_lists(lists({}, {"SOLUSDT"}));
  auto opened = rt.block_on(paper_trading::execute_paper_market_order(account, "SOLUSDT", "BUY", 2.5, 100,
                                                                      std::string("LONG"), false, std::nullopt));
  ASSERT_TRUE(opened) << opened.error();
  price("SOLUSDT", 115);
  // The live account as the refresh after the switch stores it.
  records::FuturesSymbolPosition live;
  live.symbol = "SOLUSDT";
  // 7 from 100 would also be 15 % up at 115. A pass that went on after the switch could thus
  // wrongly close or zero this position.
  live.long_qty = 7;
  live.long_entry_price = 100;
  records::FuturesOrder order;
  order.orderId = 31;
  order.symbol = "SOLUSDT";

  ::testing::internal::CaptureStdout();
  const bool arrived = testing::run_while_request_held(
      sim(), SimFault::delayed(std::chrono::milliseconds(1500)).on(kTickerPath, "GET"), [&] { run_passes(); },
      [&] {
        // The mode changes first and the live data follows, all while the price answer is held, so
        // the pass finds both in place when it goes on.
        rt.block_on(switch_mode(state, false));
        write(state->positions, std::vector<records::FuturesSymbolPosition>{live});
        write(state->open_orders, std::vector<records::FuturesOrder>{order});
      });
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(arrived);

  EXPECT_TRUE(contains(out, "⚠️ [Take Profit nonChecked] Trading mode changed during the close. Aborting close."))
      << out;
  // Starts at 0, so a position missing from the paper account fails the check below.
  double paper_long = 0;
  for (const auto& p : rt.block_on(paper_trading::get_paper_positions(account)))
    if (p.symbol == "SOLUSDT") paper_long = p.long_qty;
  EXPECT_DOUBLE_EQ(paper_long, 2.5);
  EXPECT_DOUBLE_EQ(slot_position("SOLUSDT").long_qty, 7);
  ASSERT_EQ(read(state->open_orders).size(), 1u);
  EXPECT_EQ(read(state->open_orders)[0].orderId, 31u);
  // No order of any type, so neither a close nor a resting order was sent to the live side.
  EXPECT_TRUE(sim().orders(SimMarket::futures, "SOLUSDT").empty());
}

TEST_F(AutoCloseTest, TheTaskRunsAPassAtOnceAndEveryTwoSecondsUntilStopped) {
  make_live(false);
  set_lists(lists({}, {"SOLUSDT"}));
  live_position("SOLUSDT", 2, 100);
  price("SOLUSDT", 97);  // below the target: each pass asks the tickers once
  // The task shares this flag, and clearing it is how the test ends the loop.
  auto running = std::make_shared<std::atomic<bool>>(true);
  const std::size_t before = sim().request_count(kTickerPath);
  runtime::spawn(rt.executor(), run_auto_close_tick(running, state), "auto close tick");
  // Waits until the task has ended its pass `n` and sleeps until its next tick.
  auto passes_reach = [&](std::size_t n) {
    // The comma expression only makes the pause usable inside the condition. It gives the task
    // real time to finish the pass after its ticker request was counted.
    return testing::eventually([&] { return sim().request_count(kTickerPath) == before + n; }) &&
           clock->wait_for_sleepers(1) && (std::this_thread::sleep_for(std::chrono::milliseconds(100)), true);
  };
  ASSERT_TRUE(passes_reach(1));  // the first pass at once
  for (std::size_t n = 2; n <= 3; ++n) {
    // A cached ticker would answer the next pass without a request, and the pass would go unseen.
    client->ticker_cache.with([](auto& cache) { cache.clear(); });
    sim().set_time(clock->now_ms() + 1999);
    // The wait is split into 1999 ms and 1 ms, so the tick is pinned from both sides: no request
    // one millisecond early, one request at 2000 ms.
    clock->advance(std::chrono::milliseconds(1999));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sim().request_count(kTickerPath), before + n - 1);  // not before 2 s
    sim().set_time(clock->now_ms() + 1);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(passes_reach(n));
  }
  // The task is asleep at this point. It still has to be woken by the clock below to see the flag
  // and end.
  running->store(false);
  client->ticker_cache.with([](auto& cache) { cache.clear(); });
  clock->advance(std::chrono::seconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Three requests remain the total. As the cache was emptied again, a fourth pass would have
  // raised the count.
  EXPECT_EQ(sim().request_count(kTickerPath), before + 3);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
