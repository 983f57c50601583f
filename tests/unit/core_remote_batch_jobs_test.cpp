// The batch jobs run for real through the dispatcher: batches of orders and batch cancels
// against the exchange simulator (hedge and one-way accounts) and against a real paper
// account, with their acknowledgements read at the cloud stand-in.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/remote/jobs/batch_jobs.hpp"
#include "order_badges/client_order_id.hpp"
#include "paper_trading/orders.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using testing::SimMarket;
using testing::SimOrder;

// Sends batchClosePositions and batchCancelOrders through the dispatcher and compares three views
// of the outcome: the acknowledgement, the console text, and the orders or positions held
// afterwards by the exchange simulator or the paper account. A test builds a live or paper state,
// arranges orders, positions and scripted faults, then calls run, which dispatches the command and
// returns its acknowledgement. Tables of cases share one simulator, so cases that leave orders
// behind reset its accounts or read a different account. The last test calls the parsing helpers
// directly, without a dispatcher.
class RemoteBatchJobsTest : public RemoteArmsSimTest {
 protected:
  void SetUp() override {
    RemoteArmsSimTest::SetUp();
    // Set after the base set-up, so nothing assigned there can overwrite it, and before a test
    // body builds its state or dispatches a command.
    use_core_jobs = true;
  }

  // Runs the command and returns the acknowledgement the cloud received for it.
  json run(const std::string& cmd, json payload, const std::string& id) {
    // The id is the only link between a command and its acknowledgement, so commands sent within
    // one test carry different ids.
    dispatch(cmd, std::move(payload), id);
    auto ack = cloud_ack(id);
    // This function returns a value, so a fatal ASSERT cannot be used here. A missing
    // acknowledgement comes back as a null json instead, and reading a key of a const null json
    // throws, so the calling test still fails rather than passing by accident.
    EXPECT_TRUE(ack) << "no acknowledgement for " << id;
    return ack.value_or(json());
  }

  // Without a symbol the list covers all symbols. The result is a snapshot taken from the
  // simulator itself, so faults scripted on the REST paths do not disturb it.
  std::vector<SimOrder> open_orders(const std::string& symbol = {}) { return sim().open_orders(SimMarket::futures, symbol); }

  // Places a resting limit order before the batch runs and returns the exchange's order id, which
  // tests later use to tell this order from those the batch placed. The default leg suits one-way
  // mode; a hedge account would need LONG or SHORT.
  std::int64_t rest_order(const std::string& symbol, const std::string& side, double price, double qty,
                          const std::string& position_side = "BOTH") {
    return rest_limit_order(symbol, side, price, qty, position_side);
  }

  // Returns the first match, or null. The pointer leads into the caller's vector, so the vector
  // must outlive it; never pass a temporary. Prices are compared exactly, which works because the
  // tests search for the same literals they sent.
  static const SimOrder* find_order(const std::vector<SimOrder>& orders, const std::string& symbol, double price) {
    auto it = std::find_if(orders.begin(), orders.end(),
                           [&](const SimOrder& o) { return o.symbol == symbol && o.price == price; });
    return it == orders.end() ? nullptr : &*it;
  }

  // One batch with every kind of item, in the account's position mode.
  void check_mixed_batch(bool hedge) {
    // Mode and positions are set before the batch is sent because the expected legs and id badges
    // depend on what the account holds at that moment.
    sim().set_hedge_mode(hedge);
    if (hedge) {
      // The legs the close orders reduce (the exchange refuses a close of a leg not held).
      sim().set_futures_position("BTCUSDT", "LONG", 0.01, 64000);
      // Short legs are negative amounts. Each leg is as large as the order that reduces it: 0.01
      // BTC for the SHORT-leg buy and 0.1 ETH for the market buy.
      sim().set_futures_position("BTCUSDT", "SHORT", -0.01, 66000);
      sim().set_futures_position("ETHUSDT", "SHORT", -0.1, 3600);
    } else {
      // The long the sale reduces; the buys open or add.
      sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 64000);
    }
    make_state([](CoreStateParts& p) { p.config.paper = false; });
    // The items mix the accepted spellings: side or orderSide, quantity or qty, price or
    // limitPrice, numbers as text or as numbers, and a lower-case symbol. Of the eight, the first
    // three are placed, the sixth and the last are refused, and the fourth, fifth and seventh are
    // skipped. The fifth shows that an unreadable quantity is not replaced by a readable qty
    // beside it.
    const json items = json::array({
        json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", "0.01"}, {"limitPrice", 70000}},
        json{{"symbol", "ETHUSDT"}, {"orderSide", "BUY"}, {"qty", 0.1}, {"type", "market"}},
        json{{"symbol", "btcusdt"}, {"side", "BUY"}, {"positionSide", "SHORT"}, {"quantity", 0.01}, {"price", "60000"}},
        json{{"side", "BUY"}, {"quantity", 1}, {"price", 10}},                          // no symbol: skipped
        json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", "none"}, {"qty", 1}},  // quantity unreadable
        json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", 1}},                  // limit without a price: refused
        "not an object",
        // Rounds to nothing on the 0.01 step: refused by the order road, counted as failed.
        json{{"symbol", "BNBUSDT"}, {"side", "BUY"}, {"quantity", 0.001}, {"price", 500}},
    });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const json ack = run("batchClosePositions", json{{"items", items}, {"isPaperTrading", false}}, "mix-1");
    // Both captures end before the first ASSERT can leave the function. The test library allows
    // one capture per stream at a time, so one left running would abort the next test that starts
    // its own.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Three placed and two refused: the batch failed, and its counts say what was done.
    EXPECT_EQ(ack["ok"], false);
    EXPECT_EQ(ack["success"], false);
    // The 5 counts the items attempted, 3 placed plus 2 refused; the 3 skipped ones are left out.
    // The text after the colon is that of the first failure, in item order.
    EXPECT_EQ(ack["error"], "2 of 5 failed: No limit price for ETHUSDT: a limit order needs a price above 0");
    EXPECT_EQ(ack["count"], 3);
    EXPECT_EQ(ack["affectedCount"], 3);
    EXPECT_EQ(ack["failedCount"], 2);
    EXPECT_EQ(ack["skippedCount"], 3);
    // The payload names no actionType, so this is the default. The one market item in the batch
    // does not change it.
    EXPECT_EQ(ack["actionType"], "batch_close_limit");
    ASSERT_EQ(ack["failures"].size(), 2u);
    EXPECT_EQ(ack["failures"][0]["symbol"], "ETHUSDT");
    EXPECT_EQ(ack["failures"][1]["symbol"], "BNBUSDT");
    EXPECT_NE(ack["failures"][1]["error"].get<std::string>().find("Miktar precision"), std::string::npos);
    ASSERT_EQ(ack["placedOrders"].size(), 3u);
    // The closing failure line goes to stderr, while the lines for the orders that were placed
    // still go to stdout, as checked further down.
    EXPECT_NE(err.find("❌ [Core] batchClosePositions failed: 2 of 5 failed: "), std::string::npos) << err;

    // This takes the full order list, not the open orders: the market order is filled at once and
    // would be missing from the open ones.
    const auto orders = sim().orders(SimMarket::futures);
    ASSERT_EQ(orders.size(), 3u);
    const SimOrder* close_limit = find_order(orders, "BTCUSDT", 70000);
    const SimOrder* with_side = find_order(orders, "BTCUSDT", 60000);
    // Searched by type, because the market item carries no price to look for.
    auto market = std::find_if(orders.begin(), orders.end(), [](const SimOrder& o) { return o.type == "MARKET"; });
    ASSERT_TRUE(close_limit && with_side && market != orders.end());
    EXPECT_EQ(close_limit->side, "SELL");
    EXPECT_EQ(close_limit->orig_qty, 0.01);
    EXPECT_EQ(close_limit->position_side, hedge ? "LONG" : "BOTH");  // a sell closes the long leg
    EXPECT_EQ(with_side->position_side, hedge ? "SHORT" : "BOTH");   // the item's own, in hedge mode only
    EXPECT_EQ(market->symbol, "ETHUSDT");
    EXPECT_EQ(market->side, "BUY");
    // The item names no leg. A buy reduces a short, so in hedge mode SHORT is derived, just as the
    // sell above gets LONG.
    EXPECT_EQ(market->position_side, hedge ? "SHORT" : "BOTH");
    EXPECT_EQ(market->status, "FILLED");

    // Entries in placing order; every item's generated id goes to the exchange with it.
    const json& placed = ack["placedOrders"];
    EXPECT_EQ(placed[0]["symbol"], "BTCUSDT");
    EXPECT_EQ(placed[0]["orderId"], close_limit->order_id);
    EXPECT_EQ(placed[0]["clientOrderId"], close_limit->client_order_id);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means the
    // id begins with the badge. This one is C_ in both modes, since the sell reduces a held long
    // either way.
    EXPECT_EQ(close_limit->client_order_id.rfind("C_", 0), 0u) << close_limit->client_order_id;
    EXPECT_EQ(placed[1]["symbol"], "ETHUSDT");
    EXPECT_EQ(placed[1]["orderId"], market->order_id);
    EXPECT_EQ(placed[1]["clientOrderId"], market->client_order_id);
    EXPECT_EQ(placed[2]["symbol"], "BTCUSDT");
    EXPECT_EQ(placed[2]["orderId"], with_side->order_id);
    // The badge follows what each order does: in hedge mode the market buy and the SHORT-leg buy
    // reduce the shorts held; in one-way mode both buy into a long or nothing, and open.
    const char* reducing = hedge ? "C_" : "M_";
    EXPECT_EQ(market->client_order_id.rfind(reducing, 0), 0u) << market->client_order_id;
    EXPECT_EQ(with_side->client_order_id.rfind(reducing, 0), 0u) << with_side->client_order_id;

    // The item count includes those skipped later. cancelOpposite is true because the payload
    // leaves the flag out, and is_market describes the command as a whole, so it stays false
    // although one item is a market order.
    EXPECT_NE(out.find("📱 [Core] Processing batchClosePositions: 8 items, cancelOpposite=true, is_market=false\n"),
              std::string::npos)
        << out;
    // The console prints the price with four decimals, whatever form the item gave it in.
    EXPECT_NE(out.find(fmt::format("✅ [Core] Posted 'C' limit order for BTCUSDT: SELL 0.01 @ 70000.0000 (cid: {})\n",
                                   close_limit->client_order_id)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(fmt::format("✅ [Core] Posted Market order for ETHUSDT: BUY 0.1 (cid: {})\n",
                                   market->client_order_id)),
              std::string::npos)
        << out;
  }
};

TEST_F(RemoteBatchJobsTest, LiveBatchInHedgeModePlacesEachItemWithItsLeg) { check_mixed_batch(true); }

// Here the simulator must record BOTH for all three orders, even for the item that asked for
// SHORT.
TEST_F(RemoteBatchJobsTest, LiveBatchInOneWayModeSendsNoPositionSide) { check_mixed_batch(false); }

// No position is held, so both buys open and the generated id gets the M_ badge. An id supplied by
// the item goes out unchanged, with no badge added, and is echoed in the acknowledgement.
TEST_F(RemoteBatchJobsTest, LiveBatchBadgesAndClientOrderIds) {
  make_state([](CoreStateParts& p) { p.config.paper = false; });
  const json items = json::array({
      json{{"symbol", "XRPUSDT"}, {"side", "BUY"}, {"quantity", 20}, {"price", 0.5}},
      json{{"symbol", "XRPUSDT"}, {"side", "BUY"}, {"quantity", 20}, {"price", 0.4}, {"clientOrderId", "mine-1"}},
  });
  ::testing::internal::CaptureStdout();
  // The cancel step is off, so the batch needs no list of open orders and neither buy can affect
  // the other.
  const json ack = run("batchClosePositions",
                       json{{"items", items}, {"panicType", "BO"}, {"cancelOppositeOrders", false}}, "badge-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ack["count"], 2);
  const auto orders = sim().open_orders(SimMarket::futures, "XRPUSDT");
  ASSERT_EQ(orders.size(), 2u);
  const SimOrder* generated = find_order(orders, "XRPUSDT", 0.5);
  const SimOrder* given = find_order(orders, "XRPUSDT", 0.4);
  ASSERT_TRUE(generated && given);
  EXPECT_EQ(generated->client_order_id.rfind("M_", 0), 0u) << generated->client_order_id;
  EXPECT_EQ(given->client_order_id, "mine-1");
  EXPECT_EQ(ack["placedOrders"][1]["clientOrderId"], "mine-1");
  // The match stops after the badge because the rest of the id is generated and differs on each
  // run.
  EXPECT_NE(out.find("✅ [Core] Posted 'M' limit order for XRPUSDT: BUY 20 @ 0.5000 (cid: M_"), std::string::npos)
      << out;
  EXPECT_NE(out.find("✅ [Core] batchClosePositions: 2 placed, 0 skipped\n"), std::string::npos) << out;
}

// The cancel step removes orders on the item's own symbol and own side: SELL items clear resting
// BTCUSDT sells and leave the BTCUSDT buy and the ETHUSDT sell alone. It works from the orders
// listed before the first item is placed, so items of one batch do not cancel each other.
TEST_F(RemoteBatchJobsTest, LiveCancelOppositeCancelsTheOrdersOpenAtTheStartOnly) {
  struct Case {
    json flag;  // cancelOppositeOrders, or null for none
    bool cancels;
  };
  // A missing flag cancels, and so does the text "true". The match is exact: "TRUE" in capitals
  // counts as false.
  const Case cases[] = {{nullptr, true}, {"true", true}, {false, false}, {"TRUE", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.dump());
    // Each case rests the same three orders, so those of the previous case have to go first or the
    // counts would mix.
    sim().reset_accounts();
    make_state([](CoreStateParts& p) { p.config.paper = false; });
    const std::int64_t btc_sell = rest_order("BTCUSDT", "SELL", 80000, 0.01);
    const std::int64_t btc_buy = rest_order("BTCUSDT", "BUY", 50000, 0.01);
    const std::int64_t eth_sell = rest_order("ETHUSDT", "SELL", 4000, 0.1);
    // Both items have the same symbol and side, so a cancel step that listed the orders afresh for
    // each item would remove the first item's new order. The lower-case side shows that the
    // comparison uses the normalised word.
    json payload{{"items", json::array({
                               json{{"symbol", "BTCUSDT"}, {"side", "sell"}, {"quantity", 0.01}, {"price", 71000}},
                               json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.01}, {"price", 72000}},
                           })}};
    // A null in the table means the key is left out altogether, not sent as null.
    if (!c.flag.is_null()) payload["cancelOppositeOrders"] = c.flag;
    const json ack = run("batchClosePositions", payload, "opp-" + std::to_string(++n));
    EXPECT_EQ(ack["ok"], true);
    EXPECT_EQ(ack["count"], 2);

    const auto open = open_orders();
    auto is_open = [&](std::int64_t id) {
      return std::any_of(open.begin(), open.end(), [&](const SimOrder& o) { return o.order_id == id; });
    };
    // Only this order shares both symbol and side with the items, so it alone depends on the flag.
    EXPECT_EQ(is_open(btc_sell), !c.cancels);
    EXPECT_TRUE(is_open(btc_buy));
    EXPECT_TRUE(is_open(eth_sell));
    // The first item's new order survives the second item's cancel step.
    EXPECT_TRUE(find_order(open, "BTCUSDT", 71000));
    EXPECT_TRUE(find_order(open, "BTCUSDT", 72000));
    // The order open at the start is cancelled for both items (the second time in vain).
    std::size_t deletes = 0;
    // The condition adds 1 for each matching request. With one listed sell and two items, that
    // makes 2 when the flag cancels and 0 when it does not.
    for (const auto& entry : sim().request_log()) deletes += entry.method == "DELETE" && entry.path == "/fapi/v1/order";
    EXPECT_EQ(deletes, c.cancels ? 2u : 0u);
    // The next case counts its deletes from zero.
    sim().clear_request_log();
  }
}

// If the orders to cancel cannot be listed, the whole batch stops before anything is placed;
// otherwise new orders would stand beside old ones that were meant to go.
TEST_F(RemoteBatchJobsTest, LiveBatchWhoseOpenOrdersCannotBeReadPlacesNothingWhenItMustCancel) {
  make_state([](CoreStateParts& p) { p.config.paper = false; });
  // One complete item and one with a zero quantity, so the counts can tell an item stopped by the
  // failed listing from one that asked for nothing.
  const json items = json::array({json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.01}, {"price", 71000}},
                                  json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0}}});
  sim().script_fault(testing::SimFault::exchange_error(-1000).on("/fapi/v1/openOrders"));
  ::testing::internal::CaptureStderr();
  const json ack = run("batchClosePositions", json{{"items", items}}, "list-1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ack["ok"], false);
  EXPECT_EQ(ack["success"], false);
  EXPECT_EQ(ack["count"], 0);
  // The complete item counts as failed although it was never sent; the zero-quantity item still
  // counts as skipped.
  EXPECT_EQ(ack["failedCount"], 1);
  EXPECT_EQ(ack["skippedCount"], 1);
  EXPECT_EQ(ack["placedOrders"], json::array());
  // A failed listing has its own error text, without the "No order placed" or "of N failed"
  // wording used when individual items fail.
  EXPECT_EQ(ack["error"].get<std::string>().rfind("Open orders could not be read: ", 0), 0u) << ack.dump();
  EXPECT_NE(err.find("❌ [Core] batchClosePositions: Open orders could not be read: "), std::string::npos) << err;
  EXPECT_TRUE(sim().orders(SimMarket::futures).empty());

  // Without the cancel step the listing is not needed: the order goes out.
  sim().script_fault(testing::SimFault::exchange_error(-1000).on("/fapi/v1/openOrders"));
  // The fault is scripted again just before this run, so its success shows that the batch does not
  // depend on the listing.
  const json placed = run("batchClosePositions", json{{"items", items}, {"cancelOppositeOrders", false}}, "list-2");
  EXPECT_EQ(placed["ok"], true);
  EXPECT_EQ(placed["count"], 1);
  EXPECT_EQ(open_orders().size(), 1u);
}

// Success depends on whether anything was asked for. An empty list, or a value that is no list, is
// acknowledged as ok with zero counts; a list that has items but leads to no order is a failure,
// even when each item was merely skipped.
TEST_F(RemoteBatchJobsTest, LiveBatchAcknowledgesTheTruthWhenNothingIsPlaced) {
  struct Case {
    const char* name;
    json items;
    bool ok;
    int failed;
    int skipped;
    const char* error;  // the beginning of the error text; null: none
  };
  // An item without a symbol or a positive quantity is skipped; one that has both but cannot be
  // placed has failed. Quantity is judged before side: the item with -1 and no side is skipped,
  // not refused for its side. "inf" reads as a positive number, so it passes that first test and
  // is then refused as a quantity.
  const Case cases[] = {
      {"empty", json::array(), true, 0, 0, nullptr},
      {"not a list", json{{"a", 1}}, true, 0, 0, nullptr},
      {"all incomplete", json::array({json{{"symbol", "BTCUSDT"}, {"quantity", -1}, {"price", 1}}, 5}), false, 0, 2,
       "No order placed: no item had a symbol"},
      {"bad symbol", json::array({json{{"symbol", "BTC/USDT"}, {"side", "BUY"}, {"quantity", 1}, {"price", 1}}}), false,
       1, 0, "No order placed: Invalid symbol: \"BTC/USDT\""},
      {"infinite quantity",
       json::array({json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", "inf"}, {"type", "MARKET"}}}), false, 1,
       0, "No order placed: Invalid quantity for BTCUSDT: inf"},
      {"exchange refuses",
       json::array({json{{"symbol", "BTCUSDT"}, {"side", "SIDEWAYS"}, {"quantity", 0.01}, {"price", 60000}}}), false, 1,
       0, "No order placed: "},
      // A limit item with all but its price asks for an order that cannot be placed: refused.
      {"limit without a price",
       json::array({json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.01}, {"price", 0}},
                    json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0}, {"price", 70000}}}),
       false, 1, 1, "No order placed: No limit price for BTCUSDT: a limit order needs a price above 0"},
  };
  // One state serves all cases because none of them places an order; the check after the loop
  // confirms it for the whole table.
  make_state([](CoreStateParts& p) { p.config.paper = false; });
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "none-" + std::to_string(++n);
    const json ack = run("batchClosePositions", json{{"items", c.items}}, id);
    EXPECT_EQ(ack["ok"], c.ok) << ack.dump();
    EXPECT_EQ(ack["success"], c.ok);
    EXPECT_EQ(ack["count"], 0);
    EXPECT_EQ(ack["failedCount"], c.failed);
    EXPECT_EQ(ack["skippedCount"], c.skipped);
    // The list is expected to be present and empty, not null, so a reader can loop over it without
    // a special case.
    EXPECT_EQ(ack["placedOrders"], json::array());
    if (c.error) {
      EXPECT_EQ(ack["error"].get<std::string>().rfind(c.error, 0), 0u) << ack.dump();
    } else {
      // On success the error key is expected to hold JSON null rather than an empty text.
      EXPECT_EQ(ack["error"], nullptr);
    }
  }
  EXPECT_TRUE(sim().orders(SimMarket::futures).empty());
}

// A batch where the exchange refuses some items and takes the others is a failed batch: the
// user learns that not everything was done, and the counts say what was. The exchange holds
// exactly what was done.
TEST_F(RemoteBatchJobsTest, APartlyRefusedBatchIsAFailureAndTheExchangeHoldsOnlyWhatWasDone) {
  // Selects the payload, the scripted refusals and the final checks. In each kind three requests
  // are made, the first two are refused and the third goes through.
  enum class Kind { limit_orders, market_closes, cancels };
  struct Case {
    const char* name;
    Kind kind;
  };
  const Case cases[] = {
      {"limit orders", Kind::limit_orders},
      {"market closes of three legs", Kind::market_closes},
      {"cancels", Kind::cancels},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().reset_accounts();
    // The market case sets its positions on the BOTH leg, so the account has to be in one-way
    // mode.
    sim().set_hedge_mode(false);
    make_state([](CoreStateParts& p) { p.config.paper = false; });
    // Filled by the cancel case alone; the ids are kept in placing order so the checks can say
    // which orders survived.
    std::vector<std::int64_t> resting;
    std::string cmd = "batchClosePositions";
    json payload;
    if (c.kind == Kind::limit_orders) {
      payload = json{{"items", json::array({
                                   json{{"symbol", "XRPUSDT"}, {"side", "BUY"}, {"quantity", 20}, {"price", 0.5}},
                                   json{{"symbol", "XRPUSDT"}, {"side", "BUY"}, {"quantity", 20}, {"price", 0.4}},
                                   json{{"symbol", "XRPUSDT"}, {"side", "BUY"}, {"quantity", 20}, {"price", 0.3}},
                               })},
                     {"panicType", "BO"},
                     {"cancelOppositeOrders", false}};
      // The fault is limited to POST and used up after two hits. Items are sent one after another
      // in list order, so the first two are refused and the third is taken.
      sim().script_fault(testing::SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST").times(2));
    } else if (c.kind == Kind::market_closes) {
      // Each long equals the quantity of its sale, so an accepted item closes its position
      // completely and a refused one leaves it untouched.
      sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 64000);
      sim().set_futures_position("ETHUSDT", "BOTH", 0.1, 3400);
      sim().set_futures_position("XRPUSDT", "BOTH", 20, 0.5);
      // The items have neither type nor price; the command's actionType alone makes them market
      // orders. In spite of its name, these sales reduce longs.
      payload = json{{"items", json::array({
                                   json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.01}},
                                   json{{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"quantity", 0.1}},
                                   json{{"symbol", "XRPUSDT"}, {"side", "SELL"}, {"quantity", 20}},
                               })},
                     {"actionType", "batch_open_market"},
                     {"cancelOppositeOrders", false}};
      sim().script_fault(testing::SimFault::exchange_error(-2019).on("/fapi/v1/order", "POST").times(2));
    } else {
      cmd = "batchCancelOrders";
      json orders = json::array();
      for (double price : {50000.0, 51000.0, 52000.0}) {
        resting.push_back(rest_order("BTCUSDT", "BUY", price, 0.01));
        orders.push_back(json{{"symbol", "BTCUSDT"}, {"orderId", resting.back()}});
      }
      payload = json{{"orders", orders}};
      // Only DELETE is affected, so the refusals fall on the cancels. The first two fail with
      // -2011 although their orders are still open.
      sim().script_fault(testing::SimFault::exchange_error(-2011).on("/fapi/v1/order", "DELETE").times(2));
    }

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const json ack = run(cmd, payload, "part-" + std::to_string(++n));
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(ack["ok"], false) << ack.dump();
    EXPECT_EQ(ack["success"], false);
    EXPECT_EQ(ack["count"], 1);
    EXPECT_EQ(ack["affectedCount"], 1);
    EXPECT_EQ(ack["failedCount"], 2);
    EXPECT_EQ(ack["skippedCount"], 0);
    // Stops the test before the entries are indexed, since the next lines read the first failure.
    ASSERT_EQ(ack["failures"].size(), 2u) << ack.dump();
    const std::string first = ack["failures"][0]["error"];
    EXPECT_NE(first.find(c.kind == Kind::cancels ? "-2011" : "-2019"), std::string::npos) << first;
    // All three items were attempted and none skipped, so the total is 3, and the first failure's
    // text is repeated in full.
    EXPECT_EQ(ack["error"], "2 of 3 failed: " + first);
    // The console's last line of the batch says it failed, never that it went through.
    const std::string name = c.kind == Kind::cancels ? "batchCancelOrders" : "batchClosePositions";
    EXPECT_NE(err.find("❌ [Core] " + name + " failed: 2 of 3 failed: "), std::string::npos) << err;
    // The success line starts with the same name followed directly by a colon, so its absence from
    // stdout is checked separately from the failure line.
    EXPECT_EQ(out.find("✅ [Core] " + name + ":"), std::string::npos) << out;

    if (c.kind == Kind::limit_orders) {
      ASSERT_EQ(ack["placedOrders"].size(), 1u);
      const auto open = open_orders();
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].price, 0.3);  // the third item's: the first two were refused
      EXPECT_EQ(ack["placedOrders"][0]["orderId"], open[0].order_id);
      // The full list holds one order as well, so the refused requests left no order of another
      // status behind.
      EXPECT_EQ(sim().orders(SimMarket::futures).size(), 1u);
    } else if (c.kind == Kind::market_closes) {
      ASSERT_EQ(ack["placedOrders"].size(), 1u);
      EXPECT_EQ(ack["placedOrders"][0]["symbol"], "XRPUSDT");
      // Two legs are still open; only the third was closed.
      EXPECT_NEAR(sim().position("BTCUSDT").value_or(testing::SimPosition{}).amount, 0.01, 1e-12);
      EXPECT_NEAR(sim().position("ETHUSDT").value_or(testing::SimPosition{}).amount, 0.1, 1e-12);
      // A closed position may be absent from the simulator; the default value then stands in for
      // it, and its amount is expected to be zero.
      EXPECT_NEAR(sim().position("XRPUSDT").value_or(testing::SimPosition{}).amount, 0, 1e-12);
      EXPECT_EQ(sim().positions().size(), 2u);
      EXPECT_EQ(sim().orders(SimMarket::futures).size(), 1u);
    } else {
      const auto open = open_orders();
      ASSERT_EQ(open.size(), 2u);
      // Relies on open orders being listed in the order they were placed, so the first two are
      // those whose cancels were refused.
      EXPECT_EQ(open[0].order_id, resting[0]);
      EXPECT_EQ(open[1].order_id, resting[1]);
      EXPECT_EQ(sim().order(SimMarket::futures, resting[2])->status, "CANCELED");
    }
  }
}

// The same on the paper account: one item booked, two refused.
TEST_F(RemoteBatchJobsTest, APartlyRefusedPaperBatchIsAFailureAndTheAccountHoldsOnlyWhatWasDone) {
  make_paper_state(true);
  // The first item is refused for the slash in its symbol, the second because the simulator has no
  // price for it; the third is the only one booked.
  const json items = json::array({
      json{{"symbol", "BTC/USDT"}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 60000}},
      json{{"symbol", "ZZZUSDT"}, {"side", "SELL"}, {"quantity", 1}, {"type", "market"}},
      json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 59000}},
  });
  ::testing::internal::CaptureStderr();
  const json ack = run("batchClosePositions", json{{"items", items}, {"panicType", "BO"}}, "paper-part");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ack["ok"], false) << ack.dump();
  EXPECT_EQ(ack["success"], false);
  EXPECT_EQ(ack["error"], "2 of 3 failed: Invalid symbol: \"BTC/USDT\"");
  EXPECT_EQ(ack["count"], 1);
  EXPECT_EQ(ack["failedCount"], 2);
  EXPECT_EQ(ack["failures"][1]["error"],
            "Paper market order for ZZZUSDT refused: the market's price is not known");
  // The paper road puts its own label in front, but the wording and counts match the live one.
  EXPECT_NE(err.find("❌ [Core Paper] batchClosePositions failed: 2 of 3 failed: "), std::string::npos) << err;
  const auto open = rt.block_on(paper_trading::get_paper_open_orders(account, std::nullopt));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_DOUBLE_EQ(std::stod(open[0].price), 59000.0);
  // The booked buy at 59000 is still waiting, so it must not have created a position.
  EXPECT_TRUE(rt.block_on(paper_trading::get_paper_positions(account)).empty());
  EXPECT_TRUE(sim().orders(SimMarket::futures).empty());
}

// Only a buy or a sell is placed: an item with any other side (or none) is refused and
// counted, never sent as whatever side an order road falls back to; a side written with
// spaces or in small letters is placed as the exchange's word.
TEST_F(RemoteBatchJobsTest, AnItemWhoseSideIsNeitherBuyNorSellIsRefusedInBothModes) {
  // The first four items are refused and the last two placed. In the fourth, orderSide is present
  // but unreadable, and the valid side next to it is not used instead: the first spelling found
  // decides, as with quantity and qty.
  const json items = json::array({
      json{{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"quantity", 0.01}, {"price", 60000}},
      json{{"symbol", "BTCUSDT"}, {"side", "hold"}, {"quantity", 0.01}, {"price", 60000}},
      json{{"symbol", "BTCUSDT"}, {"quantity", 0.01}, {"price", 60000}},
      json{{"symbol", "BTCUSDT"}, {"orderSide", 1}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 60000}},
      json{{"symbol", "BTCUSDT"}, {"side", " buy "}, {"quantity", 0.01}, {"price", 59000}},
      json{{"symbol", "BTCUSDT"}, {"side", "sell"}, {"quantity", 0.01}, {"price", 71000}},
  });
  int n = 0;
  // No reset is needed between the passes: the live pass leaves its orders at the exchange, and
  // the paper pass reads the paper account.
  for (const bool paper : {false, true}) {
    SCOPED_TRACE(paper ? "paper" : "live");
    if (paper) make_paper_state(true);
    else make_state([](CoreStateParts& p) { p.config.paper = false; });
    const json ack = run("batchClosePositions", json{{"items", items}, {"cancelOppositeOrders", false}},
                         "side-" + std::to_string(++n));
    EXPECT_EQ(ack["count"], 2) << ack.dump();
    EXPECT_EQ(ack["failedCount"], 4);
    EXPECT_EQ(ack["failures"][0]["error"], "Invalid side for BTCUSDT: \"LONG\" (expected BUY or SELL)");
    EXPECT_EQ(ack["failures"][1]["error"], "Invalid side for BTCUSDT: \"hold\" (expected BUY or SELL)");
    EXPECT_EQ(ack["failures"][2]["error"], "Invalid side for BTCUSDT: \"\" (expected BUY or SELL)");
    // Reduced to side and price so that one expectation serves both modes, whose order types
    // differ.
    std::vector<std::pair<std::string, double>> placed;
    if (paper) {
      const std::optional<std::string> all;
      for (const auto& o : rt.block_on(paper_trading::get_paper_open_orders(account, all)))
        placed.emplace_back(o.side, std::stod(o.price));
    } else {
      for (const SimOrder& o : open_orders("BTCUSDT")) placed.emplace_back(o.side, o.price);
    }
    // Sorting removes any dependence on listing order; BUY sorts before SELL.
    std::sort(placed.begin(), placed.end());
    EXPECT_EQ(placed, (std::vector<std::pair<std::string, double>>{{"BUY", 59000}, {"SELL", 71000}}));
  }
}

TEST_F(RemoteBatchJobsTest, LiveBatchWithoutCommandIdPlacesAndAcknowledgesNothing) {
  make_state([](CoreStateParts& p) { p.config.paper = false; });
  dispatch("batchClosePositions",
           json{{"actionType", "batch_open_market"},
                {"items", json::array({json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"type", "LIMIT"}}})}});
  // Without a command id there is no acknowledgement to wait for, so the test polls the simulator
  // until the order appears. The item says LIMIT and has no price, yet it is not refused, because
  // the command makes it a market order.
  ASSERT_TRUE(testing::eventually([&] { return sim().orders(SimMarket::futures).size() == 1; }));
  EXPECT_EQ(sim().orders(SimMarket::futures)[0].type, "MARKET");  // the command's market wins over the item's type
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);
}

// A paper batch books its limit items at their prices and executes its market items at once
// at the market's price (the simulator's ticker); a market item without a known price is
// refused.
TEST_F(RemoteBatchJobsTest, PaperBatchBooksLimitItemsAtTheirPriceAndMarketItemsAtTheMarkets) {
  make_paper_state(true);
  // The two buys share symbol and side so that the second one's cancel step meets the first one's
  // order. Neither ETHUSDT item takes part in that, and the one with zero quantity is skipped
  // although its price is valid.
  const json items = json::array({
      json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.01}, {"price", 60000}, {"positionSide", "LONG"}},
      json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.02}, {"price", 59000}},
      json{{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"quantity", 0.5}, {"type", "market"}},  // no price: the market's
      json{{"symbol", "ETHUSDT"}, {"side", "SELL"}, {"quantity", 0}, {"price", 4000}},        // skipped
  });
  ::testing::internal::CaptureStdout();
  const json ack = run("batchClosePositions", json{{"items", items}, {"panicType", "SO"}}, "paper-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ack["ok"], true);
  EXPECT_EQ(ack["count"], 3);
  EXPECT_EQ(ack["failedCount"], 0);
  EXPECT_EQ(ack["skippedCount"], 1);
  ASSERT_EQ(ack["placedOrders"].size(), 3u);
  // The generated id carries the M_ badge on the paper account too.
  EXPECT_EQ(ack["placedOrders"][0]["clientOrderId"].get<std::string>().rfind("M_", 0), 0u);
  EXPECT_NE(out.find("📱 [Core Paper] Processing batchClosePositions: 4 items, cancelOpposite=true, is_manual=true, "
                     "is_market=false\n"),
            std::string::npos)
      << out;

  // The second item's cancel step cancelled the first item's order; both are counted.
  const auto open = rt.block_on(paper_trading::get_paper_open_orders(account, std::nullopt));
  // The paper road looks at the open orders anew for each item, unlike the live road, which uses
  // the list taken at the start. The count of 3 therefore says what was done, not what is still
  // open.
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].orderId, ack["placedOrders"][1]["orderId"].get<std::uint64_t>());
  EXPECT_DOUBLE_EQ(std::stod(open[0].price), 59000.0);
  // The market item was executed at the simulator's price: a short of 0.5 at 3,500.
  const auto positions = rt.block_on(paper_trading::get_paper_positions(account));
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].symbol, "ETHUSDT");
  // A sale without a held long opens a short, which is stored as a positive quantity in its own
  // field.
  EXPECT_EQ(positions[0].short_qty, 0.5);
  EXPECT_EQ(positions[0].short_entry_price, 3500);
  const auto trades = rt.block_on(paper_trading::get_paper_trades(account, std::nullopt));
  // One trade only: the limit buys were booked but not executed, and the market item's trade
  // carries the id reported for the third placed order.
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].order_id, ack["placedOrders"][2]["orderId"].get<std::uint64_t>());
  // Nothing reached the exchange.
  EXPECT_TRUE(sim().orders(SimMarket::futures).empty());

  // A market item whose price cannot be read is not booked at an invented one.
  const json refused = run("batchClosePositions",
                           json{{"items", json::array({json{{"symbol", "ZZZUSDT"}, {"side", "SELL"}, {"quantity", 1}}})},
                                {"actionType", "batch_open_market"}},
                           "paper-2");
  EXPECT_EQ(refused["ok"], false);
  // An actionType given in the payload is echoed, where the batches without one report the
  // default.
  EXPECT_EQ(refused["actionType"], "batch_open_market");
  EXPECT_EQ(refused["error"],
            "No order placed: Paper market order for ZZZUSDT refused: the market's price is not known");
}

// ---- batch cancels ---------------------------------------------------------------------------

TEST_F(RemoteBatchJobsTest, LiveBatchCancelOfListedOrdersCountsWhatTheExchangeCancelled) {
  make_state([](CoreStateParts& p) { p.config.paper = false; });
  const std::int64_t a = rest_order("BTCUSDT", "BUY", 50000, 0.01);
  const std::int64_t b = rest_order("ETHUSDT", "SELL", 4000, 0.1);
  // This buy is never listed for cancelling. It would disappear if the batch acted on the
  // payload's side or cancelled everything on ETHUSDT.
  const std::int64_t untouched = rest_order("ETHUSDT", "BUY", 3000, 0.1);
  // An order id may be a positive whole number or text made of digits. Anything else counts as
  // naming no order, so the item is skipped without a request; a well-formed id the exchange does
  // not know is sent and fails.
  const json orders = json::array({
      json{{"symbol", "btcusdt"}, {"orderId", a}},                  // normalised before it is sent
      json{{"symbol", "ETHUSDT"}, {"orderId", std::to_string(b)}},  // the id as digits
      json{{"symbol", "ETHUSDT"}, {"orderId", 0}},                  // skipped
      json{{"symbol", "ETHUSDT"}, {"orderId", -5}},                 // skipped, never a cancel-all
      json{{"symbol", "ETHUSDT"}, {"orderId", "12ab"}},             // skipped
      json{{"symbol", "ETHUSDT"}, {"orderId", 1.5}},                // skipped
      json{{"symbol", "ETHUSDT"}, {"orderId", 123456}},             // unknown at the exchange: failed
  });
  // The side is passed on purpose along with the list, to show that the list takes precedence.
  const json ack = run("batchCancelOrders", json{{"orders", orders}, {"side", "BUY"}}, "bc-1");
  // One cancel refused among the three sent: the batch failed; the skipped items named no order.
  EXPECT_EQ(ack["ok"], false);
  EXPECT_EQ(ack["success"], false);
  ASSERT_TRUE(ack["error"].is_string()) << ack.dump();
  // The total is 3, two cancelled plus one refused; the four skipped items are not part of it.
  EXPECT_EQ(ack["error"], "1 of 3 failed: " + ack["failures"][0]["error"].get<std::string>());
  EXPECT_EQ(ack["count"], 2);
  EXPECT_EQ(ack["affectedCount"], 2);
  EXPECT_EQ(ack["failedCount"], 1);
  EXPECT_EQ(ack["skippedCount"], 4);
  EXPECT_EQ(ack["actionType"], "batch_cancel_orders");
  ASSERT_EQ(ack["failures"].size(), 1u);
  // The failure entry carries the order id as a number, so a caller can match it to its request.
  EXPECT_EQ(ack["failures"][0]["orderId"], 123456);
  // The side is ignored when items are given; nothing is widened to a cancel-all.
  const auto open = open_orders();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].order_id, untouched);
  EXPECT_EQ(sim().request_count("/fapi/v1/allOpenOrders"), 0u);
}

TEST_F(RemoteBatchJobsTest, LiveBatchCancelBySide) {
  struct Case {
    json side;
    int count;
    std::size_t left;
  };
  // "sell" is accepted in small letters and reaches both symbols, cancelling two of the three
  // orders. "SHORT" is not an order side, and a missing side asks for nothing; both leave all
  // three orders open.
  const Case cases[] = {{"sell", 2, 1}, {"SHORT", 0, 3}, {nullptr, 0, 3}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side.dump());
    sim().reset_accounts();
    make_state([](CoreStateParts& p) { p.config.paper = false; });
    rest_order("BTCUSDT", "SELL", 80000, 0.01);
    rest_order("ETHUSDT", "SELL", 4000, 0.1);
    rest_order("ETHUSDT", "BUY", 3000, 0.1);
    json payload = json::object();
    if (!c.side.is_null()) payload["side"] = c.side;
    const json ack = run("batchCancelOrders", payload, "side-" + std::to_string(++n));
    // A cancel by side that finds nothing to do is still a success, unlike a list whose items were
    // all skipped.
    EXPECT_EQ(ack["ok"], true) << ack.dump();
    EXPECT_EQ(ack["count"], c.count);
    EXPECT_EQ(ack["failedCount"], 0);
    EXPECT_EQ(open_orders().size(), c.left);
  }
}

// Covers the ways a cancel batch can end with nothing cancelled: the listing fails, each cancel
// fails, each item is skipped, or nothing was asked. Only the last of these is acknowledged as ok.
TEST_F(RemoteBatchJobsTest, LiveBatchCancelReportsAFailedListingAndAllFailedCancels) {
  make_state([](CoreStateParts& p) { p.config.paper = false; });
  rest_order("BTCUSDT", "SELL", 80000, 0.01);
  sim().script_fault(testing::SimFault::exchange_error(-1000).on("/fapi/v1/openOrders"));
  const json listing = run("batchCancelOrders", json{{"side", "SELL"}}, "fail-1");
  EXPECT_EQ(listing["ok"], false);
  EXPECT_EQ(listing["count"], 0);
  EXPECT_EQ(listing["error"].get<std::string>().rfind("Open orders could not be read: ", 0), 0u) << listing.dump();
  // The failed listing left the resting sell alone; no cancel was attempted by guesswork.
  EXPECT_EQ(open_orders().size(), 1u);

  // The first item fails because no order has that id, the second because its symbol is malformed.
  // Both count as failed, not skipped, since each names a symbol and a usable id.
  const json refused = run("batchCancelOrders",
                           json{{"orders", json::array({json{{"symbol", "BTCUSDT"}, {"orderId", 99}},
                                                        json{{"symbol", "BTC USDT!"}, {"orderId", 98}}})}},
                           "fail-2");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["failedCount"], 2);
  EXPECT_EQ(refused["error"].get<std::string>().rfind("No order cancelled: ", 0), 0u) << refused.dump();
  EXPECT_EQ(refused["failures"][1]["error"], "Invalid symbol: \"BTC USDT!\"");

  // The id is valid but the symbol is missing, which is enough to skip the item; as it was the
  // only one, the batch fails.
  const json skipped = run("batchCancelOrders", json{{"orders", json::array({json{{"orderId", 5}}})}}, "fail-3");
  EXPECT_EQ(skipped["ok"], false);
  EXPECT_EQ(skipped["skippedCount"], 1);
  EXPECT_EQ(skipped["error"], "No order cancelled: no item had a symbol and an order id that is a positive integer");

  // No payload: nothing asked, nothing failed.
  dispatch("batchCancelOrders", std::nullopt, "fail-4");
  // The command was dispatched directly, since run always passes a payload, so the acknowledgement
  // is fetched by hand here.
  const json empty = cloud_ack("fail-4").value_or(json());
  EXPECT_EQ(empty["ok"], true);
  EXPECT_EQ(empty["count"], 0);
}

TEST_F(RemoteBatchJobsTest, PaperBatchCancelByIdAndBySide) {
  make_paper_state(true);
  // Books an order straight into the paper account, past the dispatcher, and returns its id. On
  // failure it records the error and returns 0, which the cancel job treats as no order id.
  auto book = [&](const char* symbol, const char* side, double price) {
    auto order = rt.block_on(paper_trading::create_paper_order(account, symbol, side, price, 0.01, std::nullopt,
                                                               std::nullopt));
    EXPECT_TRUE(order);
    return order ? order->orderId : 0;
  };
  // Only this id is kept; the other three orders are reached by side, or have to survive.
  const std::uint64_t a = book("BTCUSDT", "BUY", 50000);
  book("BTCUSDT", "SELL", 80000);
  book("ETHUSDT", "SELL", 4000);
  book("ETHUSDT", "BUY", 3000);

  // The paper account finds an order by its id: the symbol's case does not matter.
  const json by_id = run("batchCancelOrders",
                         json{{"orders", json::array({json{{"symbol", "btcusdt"}, {"orderId", a}},
                                                      json{{"symbol", "BTCUSDT"}, {"orderId", a}}})}},
                         "pc-1");
  // The second cancel finds it gone: one of the two asked for failed.
  EXPECT_EQ(by_id["ok"], false);
  EXPECT_EQ(by_id["success"], false);
  // The same id is listed twice and duplicates are not merged: the first cancel succeeds, the
  // second counts as a failure of its own.
  EXPECT_EQ(by_id["error"], fmt::format("1 of 2 failed: Order {} is not an open paper order", a));
  EXPECT_EQ(by_id["count"], 1);
  EXPECT_EQ(by_id["failedCount"], 1);

  const json by_side = run("batchCancelOrders", json{{"side", "sell"}}, "pc-2");
  EXPECT_EQ(by_side["ok"], true);
  // Both sells go, one on each symbol. Of the four booked orders, one went by id and two by side,
  // which leaves the ETHUSDT buy.
  EXPECT_EQ(by_side["count"], 2);
  const auto open = rt.block_on(paper_trading::get_paper_open_orders(account, std::nullopt));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].side, "BUY");
  EXPECT_TRUE(sim().orders(SimMarket::futures).empty());
}

TEST(BatchJobHelpers, SymbolsAndOrderIds) {
  // Surrounding blanks are removed and letters raised to capitals before the check. Names of 1 and
  // 21 characters are refused, as are a hyphen and a line break in the middle.
  EXPECT_EQ(remote::batch::checked_symbol(" btcusdt "), "BTCUSDT");
  EXPECT_EQ(remote::batch::checked_symbol("1000PEPEUSDT"), "1000PEPEUSDT");
  EXPECT_FALSE(remote::batch::checked_symbol("B"));
  EXPECT_FALSE(remote::batch::checked_symbol("BTC-USDT"));
  EXPECT_FALSE(remote::batch::checked_symbol("ABCDEFGHIJKLMNOPQRSTU"));  // 21
  EXPECT_FALSE(remote::batch::checked_symbol("BTC\nUSDT"));
  EXPECT_EQ(remote::batch::item_order_id(json(7)), 7u);
  // The largest 64-bit value is accepted, with a leading plus sign. One more yields 0 instead of
  // wrapping around, and 0 is the answer for any value that names no order.
  EXPECT_EQ(remote::batch::item_order_id(json("+18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(remote::batch::item_order_id(json("18446744073709551616")), 0u);
  // A negative number must not turn into a huge unsigned id.
  EXPECT_EQ(remote::batch::item_order_id(json(-1)), 0u);
  // A floating-point number is accepted when it is whole; 1.5 is skipped in the batch cancel test
  // above.
  EXPECT_EQ(remote::batch::item_order_id(json(2.0)), 2u);
  EXPECT_EQ(remote::batch::item_order_id(json(nullptr)), 0u);
  // Two ids of one millisecond differ in their sequence number.
  const std::string id = remote::batch::generated_client_order_id('C', 1700000000123);
  // Same badge and same millisecond as the id before it, so the two can differ only in the part
  // after the timestamp.
  const std::string next = remote::batch::generated_client_order_id('C', 1700000000123);
  EXPECT_EQ(id.rfind("C_1700000000123_", 0), 0u);
  EXPECT_EQ(next.rfind("C_1700000000123_", 0), 0u);
  EXPECT_NE(id, next);
  // The badge, the 13-digit timestamp and the sequence number together must still form an id that
  // the validity check accepts.
  EXPECT_TRUE(order_badges::is_valid_client_order_id(id)) << id;
  EXPECT_EQ(remote::batch::item_order_side(" buy "), "BUY");
  EXPECT_EQ(remote::batch::item_order_side("Sell"), "SELL");
  // Turkish words for buy and sell are accepted as well. Changing the case of ASCII letters alone
  // would not make "alış" and "ALIŞ" equal, because ı and ş lie outside ASCII, so both forms are
  // tested.
  EXPECT_EQ(remote::batch::item_order_side("alış"), "BUY");
  EXPECT_EQ(remote::batch::item_order_side("ALIŞ"), "BUY");
  EXPECT_EQ(remote::batch::item_order_side("SATIŞ"), "SELL");
  // A position side is not an order side. The empty result lets the caller refuse the item instead
  // of falling back to a default.
  EXPECT_EQ(remote::batch::item_order_side("LONG"), std::nullopt);
  EXPECT_EQ(remote::batch::item_order_side(""), std::nullopt);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
