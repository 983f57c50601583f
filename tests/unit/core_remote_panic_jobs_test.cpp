// The panic jobs, run by the core's own job starter behind the real dispatcher: live panics
// against the exchange simulator (hedge and one-way accounts with orders and positions on three
// symbols), close-everything and cancel-everything, and paper panics against a real paper
// account priced by the simulator. Acknowledgements are read where the panel reads them: at
// the cloud stand-in.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/remote/jobs/panic_jobs.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using testing::SimMarket;

// The array's order matters: seed_live_book pairs each index with a price and a size, and index 1
// (ETHUSDT) becomes the short position in one-way mode. It is not name order; sorted, BNBUSDT
// comes first, which the failure tests depend on.
constexpr const char* kSymbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT"};

// A symbol and one side of it. Orders and positions are both reduced to this key, so the state
// before and after a panic can be compared as plain sets.
struct Leg {
  std::string symbol;
  std::string leg;  // "LONG" or "SHORT"
  // Compares the symbol first and the leg second, which gives std::set a strict order. Two entries
  // that agree in both fields collapse into one.
  bool operator<(const Leg& o) const { return std::tie(symbol, leg) < std::tie(o.symbol, o.leg); }
  bool operator==(const Leg& o) const { return symbol == o.symbol && leg == o.leg; }
};

// Fixture for the panic tests. The helpers fall into three groups: those that build a book, those
// that read the simulator directly (open_order_legs, position_legs, market_orders) and those that
// read the core's own copies under their locks. A test needs live_state or make_paper_state first,
// because the slot and bot helpers use state and engine.
class PanicJobsTest : public RemoteArmsSimTest {
 protected:
  // The job choice and the account mode are set before make_state, so the state is built against
  // an exchange that is already in the wanted mode. Keep this order.
  void live_state(bool hedge) {
    use_core_jobs = true;
    sim().set_hedge_mode(hedge);
    make_state();
  }

  // Takes the position side before price and quantity and passes it on last. The returned order id
  // lets a test look up one particular order later.
  std::int64_t add_open_order(const std::string& symbol, const std::string& side, const std::string& position_side,
                              double price, double qty) {
    return rest_limit_order(symbol, side, price, qty, position_side);
  }

  // On each of the three symbols a BUY order below and a SELL order above the price; in hedge
  // mode a long and a short leg on each symbol, one-way a long BTC, a short ETH, a long BNB.
  void seed_live_book(bool hedge) {
    // Parallel to kSymbols. The limits stand 10 percent away from these prices, for BTC a BUY at
    // 58500 and a SELL at 71500. The book holds 6 orders in either mode, plus 6 legs in hedge mode
    // or 3 one-way, so a full panic handles 12 or 9 items.
    const double prices[] = {65000.0, 3500.0, 600.0};
    const double sizes[] = {0.01, 0.5, 2.0};
    for (int i = 0; i < 3; ++i) {
      add_open_order(kSymbols[i], "BUY", hedge ? "LONG" : "BOTH", prices[i] * 0.9, sizes[i]);
      add_open_order(kSymbols[i], "SELL", hedge ? "SHORT" : "BOTH", prices[i] * 1.1, sizes[i]);
      if (hedge) {
        sim().set_futures_position(kSymbols[i], "LONG", sizes[i], prices[i]);
        // A short leg has a negative amount in hedge mode too, although its position side already
        // says SHORT. position_legs tells the legs apart by this sign.
        sim().set_futures_position(kSymbols[i], "SHORT", -sizes[i], prices[i]);
      } else {
        sim().set_futures_position(kSymbols[i], "BOTH", i == 1 ? -sizes[i] : sizes[i], prices[i]);
      }
    }
  }

  // The open orders as (symbol, leg): BUY orders count as the long leg, SELL as the short.
  std::set<Leg> open_order_legs() {
    // The leg comes from the order's side alone and several orders with the same symbol and side
    // become one entry. That fits the seeded book, which has one of each. Where a SELL closes a
    // long leg, look the order up by id instead.
    std::set<Leg> out;
    for (const auto& o : sim().open_orders(SimMarket::futures)) out.insert({o.symbol, o.side == "BUY" ? "LONG" : "SHORT"});
    return out;
  }
  std::set<Leg> position_legs() {
    std::set<Leg> out;
    for (const auto& p : sim().positions()) {
      // A flat entry must be skipped: zero is not greater than zero, so it would otherwise be
      // entered as a SHORT leg.
      if (p.amount == 0) continue;
      out.insert({p.symbol, p.amount > 0 ? "LONG" : "SHORT"});
    }
    return out;
  }
  // Reads the full order list, not the open orders, because a close that has filled is no longer
  // open. The tests seed limit orders and set positions directly, so the MARKET orders found here
  // are the closes sent by the panic.
  std::vector<testing::SimOrder> market_orders() {
    std::vector<testing::SimOrder> out;
    for (const auto& o : sim().orders(SimMarket::futures)) {
      if (o.type == "MARKET") out.push_back(o);
    }
    return out;
  }

  // Copies the slot while its lock is held and returns the copy, so a test can inspect it without
  // blocking the core. The state goes in as a parameter, which gives the coroutine its own
  // shared_ptr.
  std::vector<records::FuturesOrder> open_orders_slot() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::vector<records::FuturesOrder>> {
      auto slot = co_await s->open_orders->lock();
      co_return *slot;
    }(state));
  }
  std::vector<records::FuturesSymbolPosition> positions_slot() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::vector<records::FuturesSymbolPosition>> {
      auto slot = co_await s->positions->lock();
      co_return *slot;
    }(state));
  }
  // Puts an order and a position for a symbol that no test seeds into the core's slots. If a
  // refresh appended to a slot or left it alone, STALEUSDT would still be there afterwards.
  void fill_slots_with_stale_entries() {
    rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
      records::FuturesOrder stale;
      stale.orderId = 1;
      stale.symbol = "STALEUSDT";
      {
        // The inner scope ends the hold on the open-order slot before the position slot is locked,
        // so the two locks are not held together.
        auto slot = co_await s->open_orders->lock();
        slot->push_back(stale);
      }
      records::FuturesSymbolPosition old;
      old.symbol = "STALEUSDT";
      old.long_qty = 1;
      auto slot = co_await s->positions->lock();
      slot->push_back(old);
    }(state));
  }

  // The bot's automatic orders as the user left them: on.
  void switch_bot_on() {
    // The bot's state is kept twice, as flags in the state and as fields in the engine's config.
    // Both copies are set, so that a pause which clears just one of them is noticed.
    state->bot_active->store(true);
    state->auto_order_enabled->store(true);
    // The config is read, changed in two fields and written back whole, which leaves its other
    // settings as they were.
    records::TradingEngineConfig config = engine->config_now();
    config.is_algo_active = true;
    config.is_auto_order_enabled = true;
    engine->set_config(config);
  }
  // True only when all four switches are off. A false result therefore means that at least one is
  // still on, not that the bot is fully running.
  bool bot_paused() {
    const records::TradingEngineConfig config = engine->config_now();
    return !state->bot_active->load() && !state->auto_order_enabled->load() && !config.is_algo_active &&
           !config.is_auto_order_enabled;
  }
};

// Lets a case table write its expected legs as pairs of literals. The result has the same type as
// the sets read from the account, so the two compare directly.
std::set<Leg> all_legs_of(const std::vector<std::pair<const char*, const char*>>& pairs) {
  std::set<Leg> out;
  for (const auto& [s, l] : pairs) out.insert({s, l});
  return out;
}

// ---- Live panics ---------------------------------------------------------------------------

TEST_F(PanicJobsTest, LivePanicCancelsAndClosesWhatItsTypeAndSideSelectAndCountsIt) {
  // One panic command and its expected effect. The four flags say which orders and legs must
  // disappear, and count is the number of orders and legs together.
  struct Case {
    bool hedge;
    const char* cmd;
    json payload;
    const char* type;
    bool long_orders, short_orders, long_legs, short_legs;  // what the panic must take away
    std::size_t count;
  };
  // Each count follows from the seeded book. Hedge "both" with side LONG is 3 BUY orders plus 3
  // long legs, so 6. One-way it is 3 BUY orders plus the BTC and BNB longs, so 5, and closing the
  // one-way shorts finds just ETH, so 1. The action may be given under "actionType" or "type".
  const Case cases[] = {
      // The command's name gives the default type.
      {true, "panicAction", json::object(), "orders", true, true, false, false, 6},
      {true, "panicClosePositions", json::object(), "positions", false, false, true, true, 6},
      {true, "panicCloseOrders", json{{"actionType", "both"}}, "both", true, true, true, true, 12},
      // One side: that side's orders and legs only. BUY and LONG name the same side.
      {true, "panicAction", json{{"actionType", "both"}, {"side", "LONG"}}, "both", true, false, true, false, 6},
      {true, "panicAction", json{{"type", "both"}, {"side", "buy"}}, "both", true, false, true, false, 6},
      {true, "panicCloseOrders", json{{"actionType", "orders"}, {"side", "SHORT"}}, "orders", false, true, false, false,
       3},
      {true, "panicAction", json{{"actionType", "positions"}, {"side", "sell"}}, "positions", false, false, false, true,
       3},
      // One-way: long BTC and BNB, short ETH.
      {false, "panicAction", json{{"actionType", "both"}}, "both", true, true, true, true, 9},
      {false, "panicAction", json{{"actionType", "both"}, {"side", "Long"}}, "both", true, false, true, false, 5},
      {false, "panicClosePositions", json{{"side", "SHORT"}}, "positions", false, false, false, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.payload.dump() + (c.hedge ? " hedge" : " one-way"));
    // Every case starts from an empty account and a new state. Orders or closes left from the case
    // before would distort both the counts and the check of the market orders.
    sim().reset_accounts();
    jobs->clear();
    live_state(c.hedge);
    seed_live_book(c.hedge);
    switch_bot_on();
    // Taken before the dispatch, because the expected remainder is worked out from what was really
    // on the book.
    const std::set<Leg> orders_before = open_order_legs();
    const std::set<Leg> legs_before = position_legs();

    // A new id for each case keeps cloud_ack from finding the acknowledgement of an earlier one.
    const std::string id = "panic-" + std::to_string(++n);
    dispatch(c.cmd, c.payload, id);
    const std::optional<json> ack = cloud_ack(id);
    ASSERT_TRUE(ack);

    std::set<Leg> orders_left;
    // An order is expected to remain when the flag for its leg is false. With side LONG,
    // long_orders is true and short_orders false, so the three SELL entries are kept.
    for (const Leg& l : orders_before) {
      if (!(l.leg == "LONG" ? c.long_orders : c.short_orders)) orders_left.insert(l);
    }
    std::set<Leg> legs_left;
    for (const Leg& l : legs_before) {
      if (!(l.leg == "LONG" ? c.long_legs : c.short_legs)) legs_left.insert(l);
    }
    EXPECT_EQ(open_order_legs(), orders_left);
    EXPECT_EQ(position_legs(), legs_left);

    EXPECT_EQ((*ack)["ok"], true) << ack->dump();
    EXPECT_EQ((*ack)["success"], true);
    EXPECT_EQ((*ack)["count"], c.count);
    EXPECT_EQ((*ack)["affectedCount"], c.count);
    EXPECT_EQ((*ack)["failedCount"], 0);
    EXPECT_EQ((*ack)["actionType"], c.type);
    // The side comes back exactly as it was sent, so "buy" is not turned into "LONG", and a panic
    // without a side reports null. The contains check must come first, since operator[] on a const
    // json object may not be used with a missing key.
    EXPECT_EQ((*ack)["side"], c.payload.contains("side") ? c.payload["side"] : json(nullptr));
    EXPECT_TRUE((*ack)["error"].is_null());
    EXPECT_TRUE((*ack)["at"].is_number_integer());

    // Closes carry the leg in hedge mode, reduce-only one-way.
    for (const auto& o : market_orders()) {
      // In hedge mode the position side names the leg being closed, so a SELL must say LONG and a
      // BUY must say SHORT. One-way has no leg to name, and reduce-only is what keeps a close from
      // opening the opposite position.
      if (c.hedge) {
        EXPECT_EQ(o.position_side, o.side == "SELL" ? "LONG" : "SHORT");
        EXPECT_FALSE(o.reduce_only);
      } else {
        EXPECT_EQ(o.position_side, "BOTH");
        EXPECT_TRUE(o.reduce_only);
      }
    }
    // The bot's automatic orders stay off until the user resumes them.
    EXPECT_TRUE(bot_paused());
  }
}

TEST_F(PanicJobsTest, LivePanicRefreshesTheOpenOrderAndPositionSlotsFromTheExchange) {
  live_state(true);
  seed_live_book(true);
  // With the slots filled beforehand, correct contents afterwards can only come from a refresh,
  // not from slots that were never written.
  fill_slots_with_stale_entries();
  dispatch("panicAction", json{{"actionType", "both"}, {"side", "SHORT"}}, "refresh-1");
  ASSERT_TRUE(cloud_ack("refresh-1"));

  const auto orders = open_orders_slot();
  // The short side's panic leaves the three BUY orders. A surviving stale entry would make this 4.
  ASSERT_EQ(orders.size(), 3u);
  for (const auto& o : orders) EXPECT_EQ(o.side, "BUY");
  std::vector<records::FuturesSymbolPosition> positions;
  for (const auto& p : positions_slot()) {
    // Entries with both quantities at zero are allowed in the slot and are passed over. The stale
    // entry has a long quantity of 1, so it would get through this filter and raise the size to 4.
    if (p.long_qty > 0 || p.short_qty > 0) positions.push_back(p);
  }
  ASSERT_EQ(positions.size(), 3u);
  for (const auto& p : positions) {
    EXPECT_GT(p.long_qty, 0) << p.symbol;
    EXPECT_EQ(p.short_qty, 0) << p.symbol;
  }
}

TEST_F(PanicJobsTest, InHedgeModeAnOrderBelongsToTheLegOfItsPositionSide) {
  live_state(true);
  // Closing orders: a SELL that takes profit on the long leg, a BUY that covers the short one.
  const std::int64_t close_long = add_open_order("BTCUSDT", "SELL", "LONG", 72000.0, 0.01);
  const std::int64_t close_short = add_open_order("BTCUSDT", "BUY", "SHORT", 58000.0, 0.01);
  const std::int64_t open_long = add_open_order("ETHUSDT", "BUY", "LONG", 3000.0, 0.1);
  // No action type is given, so the command's name selects orders. Side LONG must take the SELL
  // that closes the long leg as well as the BUY that opens one.
  dispatch("panicCloseOrders", json{{"side", "LONG"}}, "legs-1");
  const std::optional<json> ack = cloud_ack("legs-1");
  ASSERT_TRUE(ack);
  // The count alone would not catch a panic that went by BUY and SELL: it would cancel the two BUY
  // orders and also report 2. The checks by order id below make the difference.
  EXPECT_EQ((*ack)["count"], 2);
  EXPECT_FALSE(sim().order(SimMarket::futures, close_long)->is_open());
  EXPECT_FALSE(sim().order(SimMarket::futures, open_long)->is_open());
  EXPECT_TRUE(sim().order(SimMarket::futures, close_short)->is_open());
}

TEST_F(PanicJobsTest, AFailedListingIsAnErrorInTheAcknowledgementAndTheOtherStepStillRuns) {
  // Each case breaks one of the two listings. The step that needs it must leave its items
  // untouched, while the other step handles its six.
  struct Case {
    const char* path;
    const char* error_start;
    bool orders_untouched;
    bool positions_untouched;
    std::size_t count;
  };
  const Case cases[] = {
      {"/fapi/v1/openOrders", "Failed to get orders for panic cancel: ", true, false, 6},
      {"/fapi/v2/positionRisk", "Failed to get positions for panic close: ", false, true, 6},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    sim().reset_accounts();
    // Removes what the previous case scripted, so that one listing at a time is broken.
    sim().clear_faults();
    live_state(true);
    seed_live_book(true);
    const std::set<Leg> orders_before = open_order_legs();
    const std::set<Leg> legs_before = position_legs();
    // The fault is tied to a GET on the listing's path, so the cancels and closes of the other
    // step still reach the simulator.
    sim().script_fault(testing::SimFault::error(400, -1102, "Mandatory parameter was not sent").on(c.path, "GET"));

    const std::string id = "listing-" + std::to_string(++n);
    dispatch("panicAction", json{{"actionType", "both"}}, id);
    const std::optional<json> ack = cloud_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ok"], false) << ack->dump();
    EXPECT_EQ((*ack)["success"], false);
    ASSERT_TRUE((*ack)["error"].is_string());
    // rfind with position 0 can match only at the start, which makes it a prefix test. The
    // exchange's own message must follow somewhere after it.
    EXPECT_EQ((*ack)["error"].get<std::string>().rfind(c.error_start, 0), 0u) << ack->dump();
    EXPECT_NE((*ack)["error"].get<std::string>().find("Mandatory parameter was not sent"), std::string::npos);
    EXPECT_EQ((*ack)["count"], c.count);
    // With no list there are no items to count as failed. The acknowledgement is false because of
    // the error, so a reader may not take a failedCount of 0 for success.
    EXPECT_EQ((*ack)["failedCount"], 0);
    if (c.orders_untouched) {
      EXPECT_EQ(open_order_legs(), orders_before);
    } else {
      EXPECT_TRUE(open_order_legs().empty());
    }
    if (c.positions_untouched) {
      EXPECT_EQ(position_legs(), legs_before);
    } else {
      EXPECT_TRUE(position_legs().empty());
    }
  }
}

TEST_F(PanicJobsTest, SingleFailuresAreCountedAndMakeTheAcknowledgementFalse) {
  live_state(true);
  seed_live_book(true);
  // The first per-symbol cancel (BNBUSDT, the symbols go in name order) and the first close fail.
  sim().script_fault(testing::SimFault::error(400, -1102, "cancel refused").on("/fapi/v1/allOpenOrders", "DELETE"));
  // Tied to POST on the order path, so it hits a close and not a cancel. The test does not assume
  // which leg is closed first; it finds out below from the position that remains.
  sim().script_fault(testing::SimFault::error(400, -2022, "ReduceOnly Order is rejected.").on("/fapi/v1/order", "POST"));

  ::testing::internal::CaptureStderr();
  dispatch("panicAction", json{{"actionType", "both"}}, "partial-1");
  const std::optional<json> ack = cloud_ack("partial-1");
  // Capturing stops only after the acknowledgement has been read, so the lines the job prints
  // until then are included.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], false) << ack->dump();
  // 4 orders on two symbols and 5 of 6 legs done; the 2 orders of one symbol and one leg not.
  EXPECT_EQ((*ack)["count"], 9);
  // Failures are counted in items, not in requests: the one refused cancel stands for the 2
  // BNBUSDT orders, and the refused close adds 1. With the 9 finished items that makes the 12 in
  // the error text.
  EXPECT_EQ((*ack)["failedCount"], 3);
  EXPECT_EQ((*ack)["error"].get<std::string>().rfind("Panic could not finish 3 of 12 items: ", 0), 0u)
      << ack->dump();
  EXPECT_NE(err.find("❌ [Core] Panic cancel all orders failed for BNBUSDT: "), std::string::npos) << err;
  EXPECT_EQ(sim().open_orders(SimMarket::futures, "BNBUSDT").size(), 2u);
  const std::set<Leg> left = position_legs();
  ASSERT_EQ(left.size(), 1u);
  // The assertion above guarantees exactly one element, so dereferencing begin is valid. This leg
  // must be the one named in the error line.
  const Leg& kept = *left.begin();
  EXPECT_NE(err.find("❌ [Core] Panic close " + kept.leg + " failed for " + kept.symbol + ": "), std::string::npos)
      << err;
}

TEST_F(PanicJobsTest, AcceptedClosesThatLeaveTheLegOpenAreFailuresNotClosedPositions) {
  // One-way with a single long position and no orders, so the whole panic consists of one item.
  live_state(false);
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);
  // The exchange takes each close (answered NEW) and none fills: the positions stay.
  testing::SimFault taken;
  // The response is given a value first, because the lines below write to its fields through the
  // pointer operator.
  taken.response = testing::ScriptedResponse{};
  taken.response->status = 200;
  taken.response->headers.emplace_back("Content-Type", "application/json");
  taken.response->body =
      R"({"orderId":992,"symbol":"BTCUSDT","status":"NEW","clientOrderId":"held","side":"SELL","type":"MARKET",)"
      R"("origQty":"0.01","executedQty":"0","avgPrice":"0","reduceOnly":true,"positionSide":"BOTH"})";
  sim().script_fault(taken.on("/fapi/v1/order", "POST"));

  dispatch("panicAction", json{{"actionType", "positions"}}, "left-open-1");
  const std::optional<json> ack = cloud_ack("left-open-1");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], false) << ack->dump();
  // An accepted request is not proof of a close. The position is still 0.01 afterwards, so the
  // item moves from count to failedCount and the error states the amount left.
  EXPECT_EQ((*ack)["count"], 0) << ack->dump();
  EXPECT_EQ((*ack)["failedCount"], 1) << ack->dump();
  EXPECT_EQ((*ack)["error"], "Panic could not finish 1 of 1 items: close LONG BTCUSDT: still open after the close (0.01 left)")
      << ack->dump();
  EXPECT_EQ(position_legs(), (std::set<Leg>{{"BTCUSDT", "LONG"}}));
}

TEST_F(PanicJobsTest, APanicItCannotReadDoesNothingAndSaysSo) {
  struct Case {
    json payload;
    const char* error;
  };
  // The action type must match in letter case, so "ORDERS" is refused, while sides such as "buy"
  // and "Long" are accepted elsewhere. "BOTH" is no side for a panic, and an empty side is refused
  // instead of being read as no side, which leaves two spaces in its message.
  const Case cases[] = {
      {json{{"actionType", "all"}}, "Unknown panic action type: all (expected orders, positions or both)"},
      {json{{"actionType", "ORDERS"}}, "Unknown panic action type: ORDERS (expected orders, positions or both)"},
      {json{{"actionType", "both"}, {"side", "BOTH"}}, "Unknown panic side: BOTH (expected BUY/LONG or SELL/SHORT)"},
      {json{{"actionType", "both"}, {"side", ""}}, "Unknown panic side:  (expected BUY/LONG or SELL/SHORT)"},
  };
  // The book is built once for all cases, because a refused command must change nothing. The
  // comparison after the loop therefore covers them together.
  live_state(true);
  seed_live_book(true);
  switch_bot_on();
  const std::set<Leg> orders_before = open_order_legs();
  const std::set<Leg> legs_before = position_legs();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    const std::string id = "refused-" + std::to_string(++n);
    dispatch("panicAction", c.payload, id);
    const std::optional<json> ack = cloud_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ok"], false);
    EXPECT_EQ((*ack)["success"], false);
    EXPECT_EQ((*ack)["error"], c.error);
    EXPECT_EQ((*ack)["count"], 0);
  }
  EXPECT_EQ(open_order_legs(), orders_before);
  EXPECT_EQ(position_legs(), legs_before);
  // The command is checked before the bot is paused, so a refused panic must not switch the bot
  // off.
  EXPECT_FALSE(bot_paused());
}

TEST_F(PanicJobsTest, APanicPausesTheBotUntilTheUserResumesIt) {
  live_state(true);
  switch_bot_on();
  dispatch("panicAction", json{{"actionType", "orders"}}, "pause-1");
  const std::optional<json> ack = cloud_ack("pause-1");
  ASSERT_TRUE(ack);
  EXPECT_TRUE(bot_paused());
  EXPECT_EQ(engine->config_now().manual_algo_override, false);
  // The push tells the panel at once.
  bool told = false;
  // Looks for the push that carries the acknowledgement, since that same document must already
  // show the pause in all three places. If several pushes carry it, the last one decides.
  for (const json& doc : cloud.pushes(kArmsDevice)) {
    if (doc.contains("commandAcks") && doc["commandAcks"].contains("pause-1")) {
      told = doc["botActive"] == false && doc["miniState"]["botActive"] == false && doc["botStatus"] == "PAUSED";
    }
  }
  EXPECT_TRUE(told);

  // An empty account: still ok, nothing counted.
  EXPECT_EQ((*ack)["ok"], true);
  EXPECT_EQ((*ack)["count"], 0);

  // The two switches come back through separate commands: RESUME_BOT for the algorithm and
  // toggleAutoOrder for the automatic orders. The results are read right after each dispatch,
  // without waiting.
  dispatch("RESUME_BOT", std::nullopt);
  EXPECT_TRUE(state->bot_active->load());
  EXPECT_TRUE(engine->config_now().is_algo_active);
  dispatch("toggleAutoOrder", json{{"enabled", true}});
  EXPECT_TRUE(state->auto_order_enabled->load());
  EXPECT_TRUE(engine->config_now().is_auto_order_enabled);
}

TEST_F(PanicJobsTest, APanicWithoutCommandIdActsAndAcknowledgesNothing) {
  live_state(false);
  seed_live_book(false);
  dispatch("panicAction", json{{"actionType", "both"}});
  // Without an id there is no acknowledgement to wait for, so the test polls the exchange until
  // orders and positions are gone.
  ASSERT_TRUE(testing::eventually([&] { return open_order_legs().empty() && position_legs().empty(); }));
  EXPECT_TRUE(testing::eventually([&] { return open_orders_slot().empty(); }));
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);
  // The list of acknowledgements is checked as well as the pushes, since an entry stored there
  // without a push would not show in the request count.
  rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
    auto acks = co_await s->command_acks->lock();
    EXPECT_TRUE(acks->acks.empty());
  }(state));
}

// ---- Close-everything and cancel-everything (live) -------------------------------------------

// Every open order goes first, on every symbol the listing names (a position or not), then
// every leg closes; the acknowledgement counts both.
TEST_F(PanicJobsTest, CloseAllCancelsEveryOpenOrderFirstThenClosesEveryLegAndAcknowledges) {
  // A missing payload differs from one that turns cancelling off: nullopt means the default, which
  // is to cancel.
  struct Case {
    bool hedge;
    std::optional<json> payload;
    bool cancels;
  };
  // The string "false" is not a boolean, so the default holds and the orders are cancelled. Both
  // spellings of the key, cancelOrders and cancel_orders, are accepted.
  const Case cases[] = {
      {true, std::nullopt, true},
      {false, json{{"cancelOrders", "false"}}, true},  // only a JSON boolean counts
      {true, json{{"cancelOrders", false}}, false},
      {false, json{{"cancel_orders", false}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE((c.payload ? c.payload->dump() : "(none)") + (c.hedge ? " hedge" : " one-way"));
    sim().reset_accounts();
    jobs->clear();
    live_state(c.hedge);
    seed_live_book(c.hedge);
    // An order on a symbol without a position: it could open one once the others are closed.
    add_open_order("SOLUSDT", "BUY", c.hedge ? "LONG" : "BOTH", 100.0, 1.0);
    switch_bot_on();
    fill_slots_with_stale_entries();
    // Drops the requests made during setup, so the positions in the log below concern the panic
    // alone.
    sim().clear_request_log();

    const std::string id = "close-all-" + std::to_string(++n);
    dispatch("PANIC_CLOSE_ALL", c.payload, id);
    const std::optional<json> ack = cloud_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(position_legs().empty());
    // The seeded book has 6 orders and the SOLUSDT order makes 7. With cancelling turned off all
    // of them must survive.
    EXPECT_EQ(sim().open_orders(SimMarket::futures).size(), c.cancels ? 0u : 7u);
    for (const auto& o : market_orders()) {
      if (c.hedge) {
        EXPECT_NE(o.position_side, "BOTH");
      } else {
        EXPECT_TRUE(o.reduce_only);
      }
    }
    const std::size_t legs = c.hedge ? 6u : 3u;
    // Exactly one market order per leg. More would mean that a leg was closed twice.
    EXPECT_EQ(market_orders().size(), legs);
    EXPECT_TRUE(bot_paused());

    // Every cancel was sent before the first close.
    const std::vector<testing::SimRequestLogEntry> log = sim().request_log();
    // last_cancel is overwritten by each later cancel and so ends on the latest. first_close
    // starts one past the end of the log, meaning none seen, and std::min keeps the earliest.
    std::size_t last_cancel = 0, first_close = log.size(), cancels = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].path == "/fapi/v1/allOpenOrders" && log[i].method == "DELETE") {
        last_cancel = i;
        ++cancels;
      }
      if (log[i].path == "/fapi/v1/order" && log[i].method == "POST") first_close = std::min(first_close, i);
    }
    EXPECT_EQ(cancels, c.cancels ? 4u : 0u);  // one per symbol of the listing
    // Without cancels last_cancel keeps its starting value of 0, which is no real position, so the
    // order is compared only when cancels were sent.
    if (c.cancels) {
      EXPECT_LT(last_cancel, first_close);
    }

    const std::size_t canceled = c.cancels ? 7u : 0u;
    // The whole document is compared, so an extra or a missing field fails too. Hedge gives 7 + 6
    // = 13 items with cancelling and 6 without, one-way 7 + 3 = 10 and 3. The time must equal the
    // test clock, which may not move between the panic and this line.
    EXPECT_EQ(*ack, (json{{"actionType", "close_all_positions"},
                          {"affectedCount", canceled + legs},
                          {"at", clock->now_ms()},
                          {"cancelOrders", c.cancels},
                          {"canceledCount", canceled},
                          {"closedCount", legs},
                          {"count", canceled + legs},
                          {"error", nullptr},
                          {"failedCount", 0},
                          {"ok", true},
                          {"paper", false},
                          {"refusedCount", 0},
                          {"remainingPositions", json::array()},
                          {"success", true}}));
    // Pushed with the paused bot, and the slots read afresh.
    const std::optional<json> doc = push_acknowledging(id);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["botActive"], false);
    EXPECT_EQ((*doc)["botStatus"], "PAUSED");
    for (const auto& p : positions_slot()) {
      EXPECT_NE(p.symbol, "STALEUSDT");
      EXPECT_EQ(p.long_qty, 0) << p.symbol;
      EXPECT_EQ(p.short_qty, 0) << p.symbol;
    }
    // When cancelling is off the seven orders are still open, so an empty slot would be wrong
    // there.
    if (c.cancels) {
      EXPECT_TRUE(open_orders_slot().empty());
    }
  }
}

// A refused cancel and a refused close are counted, named and make the acknowledgement false;
// the rest of the work is still done.
TEST_F(PanicJobsTest, CloseAllCountsWhatTheExchangeRefused) {
  // 7 orders and 6 legs give 13 items. The refused cancel keeps 2 orders and the refused close 1
  // leg, so 5 orders and 5 legs are done and 3 items are not.
  live_state(true);
  seed_live_book(true);
  add_open_order("SOLUSDT", "BUY", "LONG", 100.0, 1.0);
  // The first symbol's cancel (BNBUSDT, 2 orders) and the first close are refused.
  sim().script_fault(testing::SimFault::error(400, -1102, "cancel refused").on("/fapi/v1/allOpenOrders", "DELETE").times(1));
  sim().script_fault(
      testing::SimFault::error(400, -2022, "ReduceOnly Order is rejected.").on("/fapi/v1/order", "POST").times(1));

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  dispatch("PANIC_CLOSE_ALL", std::nullopt, "refused-1");
  const std::optional<json> ack = cloud_ack("refused-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], false) << ack->dump();
  EXPECT_EQ((*ack)["success"], false);
  EXPECT_EQ((*ack)["canceledCount"], 5);
  EXPECT_EQ((*ack)["closedCount"], 5);
  EXPECT_EQ((*ack)["refusedCount"], 3);
  EXPECT_EQ((*ack)["failedCount"], 3);
  EXPECT_EQ((*ack)["count"], 10);
  // The error begins with the cancel, because the cancels run before the closes.
  EXPECT_EQ((*ack)["error"].get<std::string>().rfind("Panic could not finish 3 of 13 items: cancel all orders for BNBUSDT: ", 0),
            0u)
      << ack->dump();
  EXPECT_EQ(sim().open_orders(SimMarket::futures).size(), 2u);
  EXPECT_EQ(position_legs().size(), 1u);
  EXPECT_NE(err.find("❌ [Real Panic] Cancel orders failed for BNBUSDT: "), std::string::npos) << err;
  EXPECT_NE(err.find("❌ [Real Panic] Close-all incomplete (cancelOrders=true): Panic could not finish 3 of 13 items"),
            std::string::npos)
      << err;
  EXPECT_NE(out.find("🚨 [Real Panic] Cancelled 5 open orders, closed 5 position legs, 3 refused\n"), std::string::npos)
      << out;
  // This line is reserved for a complete run. After a partial one the counts and the error line
  // are printed, but not the line that reports closes for all positions.
  EXPECT_EQ(out.find("Sent market close orders"), std::string::npos) << out;
}

TEST_F(PanicJobsTest, CancelAllCancelsEveryOrderAndRefreshesTheOpenOrderSlot) {
  live_state(true);
  seed_live_book(true);
  // The stale order makes the slot non-empty, so waiting for it to become empty really waits for
  // the refresh.
  fill_slots_with_stale_entries();
  switch_bot_on();
  dispatch("CANCEL_ALL_ORDERS", std::nullopt, "cancel-all");
  ASSERT_TRUE(testing::eventually([&] { return sim().open_orders(SimMarket::futures).empty(); }));
  ASSERT_TRUE(testing::eventually([&] { return open_orders_slot().empty(); }));
  // Positions and the bot are left alone, and nothing is acknowledged.
  EXPECT_EQ(position_legs().size(), 6u);
  EXPECT_FALSE(bot_paused());
  // The command was sent with an id, yet no acknowledgement may be stored for it.
  EXPECT_FALSE(cached_ack("cancel-all"));
}

// The summary lines, run as the starter runs them: a failed listing never reads as done.
TEST_F(PanicJobsTest, CloseAllAndCancelAllReportTheirOutcomeTruthfully) {
  live_state(true);
  seed_live_book(true);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The coroutine runs to its end inside block_on, so its output is complete when capturing stops
  // and nothing has to be polled.
  rt.block_on(remote::cancel_all_orders_real(state));
  remote::CloseAllPositionsJob job;
  // The orders are already gone at this point, hence 0 cancelled orders beside 6 closed legs in
  // the summary. The default job cancels orders, as the cancelOrders=true in its output shows.
  rt.block_on(remote::close_all_positions_real(state, job));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("🧹 [Real] Canceled all futures open orders\n"), std::string::npos) << out;
  EXPECT_NE(out.find("🚨 [Real Panic] Sent market close orders for all futures positions (cancelOrders=true)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("🚨 [Real Panic] Cancelled 0 open orders, closed 6 position legs, 0 refused\n"), std::string::npos)
      << out;
  EXPECT_EQ(err.find("❌"), std::string::npos) << err;

  // An account without orders: no cancel call, the slot emptied.
  sim().rest_server().clear_requests();
  sim().clear_request_log();
  ::testing::internal::CaptureStdout();
  rt.block_on(remote::cancel_all_orders_real(state));
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🧹 [Real] Canceled all futures open orders\n"), std::string::npos) << out;
  // Cancels are sent per symbol found in the listing. An empty listing names none, so no request
  // may go out, yet the summary line still appears.
  EXPECT_EQ(sim().request_count("/fapi/v1/allOpenOrders"), 0u);

  // Listings refused: an error line and no summary.
  sim().script_fault(testing::SimFault::error(400, -1102, "no").on("/fapi/v1/openOrders", "GET").times(2));
  // The order listing is refused twice, once for cancel-all and once for the cancel step of
  // close-all. The position listing is needed by close-all alone.
  sim().script_fault(testing::SimFault::error(400, -1102, "no").on("/fapi/v2/positionRisk", "GET"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  rt.block_on(remote::cancel_all_orders_real(state));
  rt.block_on(remote::close_all_positions_real(state, job));
  out = ::testing::internal::GetCapturedStdout();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("Canceled all futures open orders"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sent market close orders"), std::string::npos) << out;
  EXPECT_NE(err.find("❌ [Real] Cancel-all failed: open orders could not be listed: "), std::string::npos) << err;
  EXPECT_NE(err.find("❌ [Real Panic] Close-all failed: positions could not be listed: "), std::string::npos) << err;
  EXPECT_NE(err.find("❌ [Real Panic] Open orders could not be listed: "), std::string::npos) << err;
  EXPECT_NE(err.find("❌ [Real Panic] Close-all incomplete (cancelOrders=true): Failed to get orders for panic cancel: "),
            std::string::npos)
      << err;
}

// ---- Paper panics ----------------------------------------------------------------------------

TEST_F(PanicJobsTest, PaperPanicClosesAtTheExchangesPricesAndRefusesWithoutOne) {
  // BTC and ETH get a price and LINK gets none, so a panic can close the first two and must refuse
  // the third.
  sim().set_price("BTCUSDT", 70000.0);
  sim().set_price("ETHUSDT", 3000.0);
  // One paper panic with the legs and orders that must remain. failed counts the legs that could
  // not be priced.
  struct Case {
    json payload;
    std::set<Leg> legs_left;
    std::size_t buy_orders_left, sell_orders_left;
    std::size_t count, failed;
  };
  // BTC long and short, ETH long, LINK long (no price on the exchange); one BUY and one SELL
  // order on BTC.
  const Case cases[] = {
      {json{{"actionType", "both"}}, all_legs_of({{"LINKUSDT", "LONG"}}), 0, 0, 4, 1},
      {json{{"actionType", "positions"}, {"side", "SHORT"}},
       all_legs_of({{"BTCUSDT", "LONG"}, {"ETHUSDT", "LONG"}, {"LINKUSDT", "LONG"}}), 1, 1, 1, 0},
      {json{{"actionType", "both"}, {"side", "BUY"}}, all_legs_of({{"BTCUSDT", "SHORT"}, {"LINKUSDT", "LONG"}}), 0, 1, 3,
       1},
      {json{{"actionType", "orders"}, {"side", "sell"}},
       all_legs_of({{"BTCUSDT", "LONG"}, {"BTCUSDT", "SHORT"}, {"ETHUSDT", "LONG"}, {"LINKUSDT", "LONG"}}), 1, 0, 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    // The paper state is built again for each case, so the positions opened by one case are not
    // carried into the next.
    use_core_jobs = true;
    make_paper_state(true);
    switch_bot_on();
    // Runs any paper-trading task to its end and returns its result. The task is moved in, since
    // the calls below pass temporaries of different types.
    auto run = [&](auto task) { return rt.block_on(std::move(task)); };
    const std::optional<std::string> none;
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "BTCUSDT", "BUY", 0.01, 60000.0,
                                                              std::string("LONG"), false, none)));
    // Naming the position side lets BTC hold a long and a short leg together. Without it this SELL
    // would have no stated leg of its own beside the long.
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "BTCUSDT", "SELL", 0.02, 61000.0,
                                                              std::string("SHORT"), false, none)));
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "ETHUSDT", "BUY", 0.5, 3500.0, none, false,
                                                              none)));
    ASSERT_TRUE(run(paper_trading::execute_paper_market_order(account, "LINKUSDT", "BUY", 2.0, 15.0, none, false,
                                                              none)));
    ASSERT_TRUE(run(paper_trading::create_paper_order(account, "BTCUSDT", "BUY", 50000.0, 0.01, none, none)));
    ASSERT_TRUE(run(paper_trading::create_paper_order(account, "BTCUSDT", "SELL", 90000.0, 0.01, none, none)));

    const std::string id = "paper-" + std::to_string(++n);
    dispatch("panicAction", c.payload, id);
    const std::optional<json> ack = cloud_ack(id);
    ASSERT_TRUE(ack);

    std::set<Leg> left;
    for (const auto& p : run(paper_trading::get_paper_positions(account))) {
      // One record carries both quantities of a symbol, so it can yield two legs. These are two
      // separate checks, not an either-or.
      if (p.long_qty > 0) left.insert({p.symbol, "LONG"});
      if (p.short_qty > 0) left.insert({p.symbol, "SHORT"});
    }
    EXPECT_EQ(left, c.legs_left);
    std::size_t buys = 0, sells = 0;
    // The condition picks the counter and the increment applies to whichever was picked.
    for (const auto& o : run(paper_trading::get_paper_open_orders(account, none))) (o.side == "BUY" ? buys : sells)++;
    EXPECT_EQ(buys, c.buy_orders_left);
    EXPECT_EQ(sells, c.sell_orders_left);

    EXPECT_EQ((*ack)["count"], c.count) << ack->dump();
    EXPECT_EQ((*ack)["failedCount"], c.failed);
    EXPECT_EQ((*ack)["ok"], c.failed == 0);
    if (c.failed > 0) {
      // A leg without a price must be named in the error and stay open, as the expected sets show
      // for LINKUSDT.
      EXPECT_NE((*ack)["error"].get<std::string>().find("no market price for LINKUSDT"), std::string::npos);
    }
    // Closed at the exchange's last price, never at a made-up one.
    for (const auto& t : run(paper_trading::get_paper_trades(account, std::string("BTCUSDT")))) {
      // 60000 and 61000 are the opening trades made above. A close may add only 70000, the
      // simulator's price, so a close at the entry price of the other leg would not be noticed
      // here.
      EXPECT_TRUE(t.price == 60000.0 || t.price == 61000.0 || t.price == 70000.0) << t.price;
    }
    EXPECT_TRUE(bot_paused());
  }
}

TEST_F(PanicJobsTest, PaperCloseAllInTheArmPausesTheBotToo) {
  use_core_jobs = true;
  make_paper_state(true);
  switch_bot_on();
  dispatch("PANIC_CLOSE_ALL", std::nullopt, "paper-all");
  // Checked straight after the dispatch, without waiting for the acknowledgement: the pause must
  // already be in force when the dispatch returns.
  EXPECT_TRUE(bot_paused());
  ASSERT_TRUE(cloud_ack("paper-all"));  // pushed by a task of its own
  const std::optional<json> doc = push_acknowledging("paper-all");
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["botStatus"], "PAUSED");
  EXPECT_EQ((*doc)["commandAcks"]["paper-all"]["paper"], true);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
