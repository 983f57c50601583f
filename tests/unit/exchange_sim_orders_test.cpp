// The exchange simulator's order book and accounts: resting orders filling on price moves,
// filters with the exchange's error codes, one-way and hedge positions, reduce-only,
// margin, trade history paging and spot balances, through a real HTTPS client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"

namespace quorvel::testing {
namespace exchange_sim_orders_test {

using nlohmann::json;

// Drives a simulated exchange in two ways at once: orders and queries go in as signed HTTPS
// requests, while prices, balances, history and fault-like events such as expiry are set directly
// on the simulator object. A typical test sets a price, posts an order, moves the price, then
// checks the result both in the JSON replies and in the simulator's own state, so the two views
// must agree. A new fixture object is built per test, so orders, balances and leverage start
// afresh. The sequence inside a test matters, because later margin, position mode and count checks
// depend on what earlier orders left behind.
constexpr const char* kKey = "SimKeyOrders01";
// Must be the same secret in the constructor's add_api_key and in call, since the simulator checks
// signatures made with it.
constexpr const char* kSecret = "SimSecretOrders01";

// Fixture that owns one simulator and one client. Helpers stack up: order uses jcall, which uses
// call, so signing and transport checks live in one place.
class SimOrders : public ::testing::Test {
 protected:
  // The key is registered here because the tests send signed requests from their first lines. The
  // default argument lets TEST_F build the fixture without options.
  explicit SimOrders(ExchangeSimOptions o = {}) : sim(std::move(o)) { sim.add_api_key(kKey, kSecret); }

  // Signs and sends one request. A transport failure is recorded as a test failure and yields an
  // empty reply, so the test goes on to its own checks. A refusal by the exchange is not a
  // transport failure: it comes back as a normal reply with status 400 and a JSON body, which the
  // tests inspect.
  SimReply call(const std::string& method, const std::string& path, const std::string& params = {}) {
    auto r = client.signed_request(method, sim.rest_url() + path, params, kKey, kSecret);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : SimReply{};
  }
  // Parses without exceptions: a body that is not JSON gives a discarded value instead of throwing
  // here. Looking up a string key in such a value does throw, which ends the test at that point.
  // For a refusal the result is the error object, so callers read "code" from it just as they read
  // "status" from an accepted order.
  json jcall(const std::string& method, const std::string& path, const std::string& params = {}) {
    return json::parse(call(method, path, params).body, nullptr, false);
  }
  json order(const std::string& params) { return jcall("POST", "/fapi/v1/order", params); }

  // Declared before the client, so it is destroyed after it and the server outlives the
  // connections the client may hold.
  ExchangeSim sim;
  SimClient client;
};

// Follows one resting buy from placement to fill, then checks the traces it leaves in the order
// query, open orders, trades, wallet and position.
TEST_F(SimOrders, LimitOrderRestsUntilThePriceCrossesIt) {
  ASSERT_TRUE(sim.set_price("BTCUSDT", 65000));
  json placed = order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=64000.0");
  ASSERT_EQ(placed["status"], "NEW") << placed.dump();
  std::int64_t id = placed["orderId"].get<std::int64_t>();
  // Ids lie above 2^32 = 4294967296, so code that squeezes an order id into 32 bits shows up.
  EXPECT_GT(id, std::int64_t{1} << 32);
  EXPECT_EQ(placed["price"], "64000.00");
  EXPECT_EQ(placed["origQty"], "0.010");

  json open = jcall("GET", "/fapi/v1/openOrders", "symbol=BTCUSDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["orderId"], id);
  EXPECT_TRUE(open[0].contains("time"));

  // 64500 is lower than before but still above the 64000 limit, so the buy keeps resting. 63900
  // crosses it, and the fill happens at the order's own price of 64000, not at 63900, because a
  // resting order is the maker.
  sim.set_price("BTCUSDT", 64500);
  EXPECT_EQ(sim.order(SimMarket::futures, id)->status, "NEW");
  sim.set_price("BTCUSDT", 63900);
  auto filled = sim.order(SimMarket::futures, id);
  EXPECT_EQ(filled->status, "FILLED");
  EXPECT_DOUBLE_EQ(filled->avg_price(), 64000);

  json queried = jcall("GET", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(id));
  EXPECT_EQ(queried["status"], "FILLED");
  EXPECT_EQ(queried["executedQty"], "0.010");
  // Asked without a symbol, which covers the whole account.
  EXPECT_EQ(jcall("GET", "/fapi/v1/openOrders").size(), 0u);

  json trades = jcall("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT");
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["orderId"], id);
  EXPECT_EQ(trades[0]["maker"], true);
  EXPECT_EQ(trades[0]["buyer"], true);
  EXPECT_EQ(trades[0]["price"], "64000.00");
  EXPECT_EQ(trades[0]["commission"], "0.12800000");  // 640 USDT at the 0.02 % maker fee
  EXPECT_EQ(trades[0]["commissionAsset"], "USDT");
  // The wallet starts at 10000 and loses only the fee; opening a futures position does not spend
  // its 640 USDT of notional.
  EXPECT_DOUBLE_EQ(sim.futures_wallet_balance(), 10000 - 0.128);

  json risk = jcall("GET", "/fapi/v2/positionRisk", "symbol=BTCUSDT");
  ASSERT_EQ(risk.size(), 1u);
  EXPECT_EQ(risk[0]["positionSide"], "BOTH");
  EXPECT_EQ(risk[0]["positionAmt"], "0.010");
  EXPECT_EQ(risk[0]["entryPrice"], "64000.00000");
  EXPECT_EQ(risk[0]["unRealizedProfit"], "-1.00000000");  // 0.01 x (63900 - 64000)
}

// Fills and expires an order by direct command, with no price move. The limit of 64000 stays below
// the market at 65000, so nothing but these calls can change the order.
TEST_F(SimOrders, TestDrivenPartialFillAndExpiry) {
  sim.set_price("BTCUSDT", 65000);
  std::int64_t id = order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=64000")["orderId"];
  ASSERT_TRUE(sim.fill_order(SimMarket::futures, id, 0.004));
  json partial = jcall("GET", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(id));
  EXPECT_EQ(partial["status"], "PARTIALLY_FILLED");
  EXPECT_EQ(partial["executedQty"], "0.004");
  EXPECT_DOUBLE_EQ(sim.position("BTCUSDT")->amount, 0.004);
  ASSERT_TRUE(sim.expire_order(SimMarket::futures, id));
  EXPECT_EQ(sim.order(SimMarket::futures, id)->status, "EXPIRED");
  // An expired order is final: both calls report false instead of changing it, even though 0.006
  // of it was never filled.
  EXPECT_FALSE(sim.fill_order(SimMarket::futures, id));
  EXPECT_FALSE(sim.expire_order(SimMarket::futures, id));

  // Resetting drops orders, positions and the trade history, and puts the wallet back to its
  // starting 10000, including the fee paid on the partial fill.
  sim.reset_accounts();
  EXPECT_TRUE(sim.orders(SimMarket::futures).empty());
  EXPECT_TRUE(sim.positions().empty());
  EXPECT_DOUBLE_EQ(sim.futures_wallet_balance(), 10000);
  EXPECT_EQ(jcall("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT").size(), 0u);
}

TEST_F(SimOrders, MarketOrdersOpenAndCloseWithRealizedProfit) {
  sim.set_price("ETHUSDT", 3000);
  // RESULT makes the reply carry the outcome of the fill. Without it the reply is the
  // acknowledgement, whose status is NEW even when the order has already filled, so the sell below
  // is verified through the position and not through its reply.
  json buy = order("symbol=ETHUSDT&side=BUY&type=MARKET&quantity=1.000&newOrderRespType=RESULT");
  EXPECT_EQ(buy["status"], "FILLED") << buy.dump();
  EXPECT_EQ(buy["avgPrice"], "3000.00000");
  sim.set_price("ETHUSDT", 3100);
  json ack = order("symbol=ETHUSDT&side=SELL&type=MARKET&quantity=1.000");
  EXPECT_EQ(ack["status"], "NEW");  // ACK form, as the exchange answers by default
  // A flat position may be absent or present with amount 0; both count as closed.
  EXPECT_FALSE(sim.position("ETHUSDT").has_value() && sim.position("ETHUSDT")->amount != 0);

  json trades = jcall("GET", "/fapi/v1/userTrades", "symbol=ETHUSDT");
  ASSERT_EQ(trades.size(), 2u);
  // Trades come oldest first, so index 1 is the closing sell: 1 x (3100 - 3000) = 100. The fee is
  // not part of this figure.
  EXPECT_EQ(trades[1]["realizedPnl"], "100.00000000");
  EXPECT_EQ(trades[1]["maker"], false);
  // 100 profit less the 0.05 % taker fee on 3000 and on 3100.
  EXPECT_NEAR(sim.futures_wallet_balance(), 10000 + 100 - 1.5 - 1.55, 1e-9);

  // Two trades but one income row: the opening buy realizes nothing and so adds no REALIZED_PNL
  // entry.
  json income = jcall("GET", "/fapi/v1/income", "incomeType=REALIZED_PNL");
  ASSERT_EQ(income.size(), 1u);
  EXPECT_EQ(income[0]["income"], "100.00000000");
}

// Runs a table of bad orders, each built to break one rule, and then checks that refused orders
// leave no record on either market.
TEST_F(SimOrders, OrderFiltersAnswerTheExchangesErrorCodes) {
  sim.set_price("BTCUSDT", 65000);
  struct Case {
    const char* name;
    const char* path;
    std::string params;
    int code;
  };
  const std::string limit = "&type=LIMIT&timeInForce=GTC";
  // Each row differs from a valid order in one respect, so the code tells which check answered.
  // 64000.15 has an allowed number of decimals but is off the tick, while 64000.123 already fails
  // on precision. The small futures notional is 0.001 x 4000 = 4, under the minimum of 5; the
  // small spot one is 0.00001 x 64000 = 0.64. The spot balance row asks for 64000 USDT, more than
  // the account holds.
  const Case cases[] = {
      {"price off the tick", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.010&price=64000.15", -4014},
      {"price precision", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.010&price=64000.123", -1111},
      {"quantity precision", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.0105&price=64000", -1111},
      {"zero quantity", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0&price=64000", -4003},
      {"small notional", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.001&price=4000", -4164},
      {"lower-case side", "/fapi/v1/order", "symbol=BTCUSDT&side=buy" + limit + "&quantity=0.010&price=64000", -1117},
      {"unknown symbol", "/fapi/v1/order", "symbol=NOPEUSDT&side=BUY" + limit + "&quantity=1&price=1", -1121},
      {"missing price", "/fapi/v1/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.010", -1102},
      {"spot tick", "/api/v3/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.001&price=64000.001", -1013},
      {"spot step", "/api/v3/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.000001&price=64000", -1013},
      {"spot notional", "/api/v3/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.00001&price=64000", -1013},
      {"spot precision", "/api/v3/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=0.000000001&price=64000", -1111},
      {"spot balance", "/api/v3/order", "symbol=BTCUSDT&side=BUY" + limit + "&quantity=1&price=64000", -2010},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.params);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false)["code"], c.code) << c.name << ": " << r.body;
  }
  // Index 4 is the small notional row; adding or moving rows above it means changing this index
  // too.
  auto notional = json::parse(call("POST", "/fapi/v1/order", cases[4].params).body);
  EXPECT_EQ(notional["msg"], "Order's notional must be no smaller than 5 (unless you choose reduce only).");
  EXPECT_TRUE(sim.orders(SimMarket::futures).empty());
  EXPECT_TRUE(sim.orders(SimMarket::spot).empty());
  // The loop alone gives 13 refusals and the repeated notional order one more, so the check is a
  // lower bound.
  EXPECT_GE(sim.counters().orders_rejected, 13u);
}

// Walks the account through both position modes. The one-way part has to end flat, because the
// switch to hedge mode is refused while a position is open.
TEST_F(SimOrders, OneWayAndHedgePositions) {
  sim.set_price("BTCUSDT", 60000);
  // One-way: a position side is refused, BOTH rows net long and short.
  EXPECT_EQ(order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010&positionSide=LONG")["code"], -4061);
  // Buying 0.010 and then selling 0.030 closes the long and opens a short with the remaining
  // 0.020.
  order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010");
  order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.030");
  EXPECT_DOUBLE_EQ(sim.position("BTCUSDT")->amount, -0.02);
  EXPECT_DOUBLE_EQ(sim.position("BTCUSDT")->entry_price, 60000);  // the flip opens at the fill
  // Changing the mode is refused while a position is open.
  EXPECT_EQ(jcall("POST", "/fapi/v1/positionSide/dual", "dualSidePosition=true")["code"], -4068);
  // Buys back exactly the 0.020 that is short, which leaves the account flat for the mode change
  // below.
  order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.020&reduceOnly=true");
  EXPECT_DOUBLE_EQ(sim.position("BTCUSDT")->amount, 0);

  json changed = jcall("POST", "/fapi/v1/positionSide/dual", "dualSidePosition=true");
  EXPECT_EQ(changed["code"], 200);
  EXPECT_EQ(jcall("GET", "/fapi/v1/positionSide/dual")["dualSidePosition"], true);
  // In hedge mode the rule turns round: an order now has to name its side, and leaving it out
  // gives the same -4061 that naming it gave in one-way mode. The reduceOnly flag is refused as
  // well, since side and positionSide together already say whether an order opens or closes.
  EXPECT_EQ(order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010")["code"], -4061);
  EXPECT_EQ(order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010&positionSide=LONG&reduceOnly=true")["code"],
            -1106);
  order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010&positionSide=LONG");
  order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.020&positionSide=SHORT");
  // Closing more than the side holds is refused.
  EXPECT_EQ(order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.050&positionSide=LONG")["code"], -2022);

  json risk = jcall("GET", "/fapi/v2/positionRisk", "symbol=BTCUSDT");
  std::map<std::string, std::string> amounts;
  // Keyed by side, so the checks do not depend on the order of the rows. The later count call for
  // BOTH adds no entry, which a lookup with brackets would do.
  for (const auto& row : risk) amounts[row["positionSide"].get<std::string>()] = row["positionAmt"].get<std::string>();
  EXPECT_EQ(amounts["LONG"], "0.010");
  EXPECT_EQ(amounts["SHORT"], "-0.020");
  EXPECT_EQ(amounts.count("BOTH"), 0u);  // hedge mode lists the two sides only

  sim.set_price("BTCUSDT", 61000);
  // The price rose by 1000: the long gains 0.010 x 1000 = 10 and the short loses 0.020 x 1000 =
  // 20. The account total of -10 is their sum.
  EXPECT_NEAR(sim.position("BTCUSDT", "LONG")->unrealized_pnl, 10, 1e-9);
  EXPECT_NEAR(sim.position("BTCUSDT", "SHORT")->unrealized_pnl, -20, 1e-9);
  json account = jcall("GET", "/fapi/v2/account");
  EXPECT_EQ(account["totalUnrealizedProfit"], "-10.00000000");
}

// Turns the restriction on and off around orders that open and orders that reduce, first in
// one-way mode and then in hedge mode.
TEST_F(SimOrders, QuantitativeRulesLeaveOnlyOrdersThatReduce) {
  sim.set_price("BTCUSDT", 65000);
  // Bought before the rules are switched on, as this opening order would otherwise be refused. Its
  // 0.020 is sold in two reduce-only halves, which leaves the account flat so that the mode can
  // change.
  order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.020");
  sim.set_quantitative_rules(true);
  const json refused = order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000");
  EXPECT_EQ(refused["code"], -2010);
  EXPECT_NE(refused["msg"].get<std::string>().find("Quantitative Rules"), std::string::npos) << refused.dump();
  // A reduce-only order, and in hedge mode the close of a held leg, still go through.
  EXPECT_EQ(order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.010&reduceOnly=true")["status"], "NEW");
  order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.010&reduceOnly=true");
  sim.set_quantitative_rules(false);
  ASSERT_TRUE(jcall("POST", "/fapi/v1/positionSide/dual", "dualSidePosition=true").contains("code"));
  order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010&positionSide=LONG");
  sim.set_quantitative_rules(true);
  // Both orders are sells of 0.010, and only the side decides: on SHORT it would open a new leg
  // and is refused, on LONG it closes the leg held and passes.
  EXPECT_EQ(order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.010&positionSide=SHORT")["code"], -2010);
  EXPECT_EQ(order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.010&positionSide=LONG")["status"], "NEW");
  // reset_accounts lifts the restriction.
  sim.reset_accounts();
  // The order names no position side, so its success also shows that the reset returned the
  // account to one-way mode; in hedge mode it would get -4061.
  EXPECT_EQ(order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010")["status"], "NEW");
}

// Checks what limits an order's size: the position for reduce-only orders, and the free margin for
// those that open.
TEST_F(SimOrders, ReduceOnlyAndMarginChecks) {
  sim.set_price("BTCUSDT", 65000);
  // With no position there is nothing to reduce, so the order is refused outright.
  EXPECT_EQ(order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.010&reduceOnly=true")["code"], -2022);
  order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010");
  // With 0.010 held, an order for 0.050 is accepted and cut to what it can close. This differs
  // from hedge mode, where closing more than the side holds is refused with -2022.
  json closing = order("symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.050&reduceOnly=true&newOrderRespType=RESULT");
  EXPECT_EQ(closing["executedQty"], "0.010") << closing.dump();
  EXPECT_EQ(closing["status"], "EXPIRED");  // the rest had nothing left to close
  EXPECT_DOUBLE_EQ(sim.position("BTCUSDT")->amount, 0);

  sim.set_futures_balance("USDT", 100);
  // 0.05 BTC at 65000 needs 162.5 USDT of margin at 20x.
  EXPECT_EQ(order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.050")["code"], -2019);
  // A resting order reserves margin too.
  order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.020&price=60000");
  // The resting order holds 0.020 x 60000 / 20 = 60 USDT, leaving 40 of the 100. This identical
  // one needs another 60 and is refused.
  EXPECT_EQ(order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.020&price=60000")["code"], -2019);
}

// The buy at 60000 and the sell at 70000 lie on either side of the market at 65000, so both rest
// and can be canceled.
TEST_F(SimOrders, CancelAndCancelAll) {
  sim.set_price("BTCUSDT", 65000);
  std::int64_t a = order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000")["orderId"];
  order("symbol=BTCUSDT&side=SELL&type=LIMIT&timeInForce=GTC&quantity=0.010&price=70000&newClientOrderId=my-order_1");
  EXPECT_EQ(order("symbol=BTCUSDT&side=SELL&type=LIMIT&timeInForce=GTC&quantity=0.010&price=71000&"
                  "newClientOrderId=my-order_1")["code"],
            -4116);
  json canceled = jcall("DELETE", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(a));
  EXPECT_EQ(canceled["status"], "CANCELED");
  // The codes tell two cases apart: canceling an order that is no longer open gives -2011, while
  // querying an id that never existed gives -2013.
  EXPECT_EQ(jcall("DELETE", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(a))["code"], -2011);
  EXPECT_EQ(jcall("GET", "/fapi/v1/order", "symbol=BTCUSDT&orderId=42")["code"], -2013);
  json by_client = jcall("GET", "/fapi/v1/order", "symbol=BTCUSDT&origClientOrderId=my-order_1");
  EXPECT_EQ(by_client["status"], "NEW");
  json all = jcall("DELETE", "/fapi/v1/allOpenOrders", "symbol=BTCUSDT");
  EXPECT_EQ(all["code"], 200);
  EXPECT_EQ(all["msg"], "The operation of cancel all open order is done.");
  EXPECT_TRUE(sim.open_orders(SimMarket::futures).empty());
  // History keeps both canceled orders. The one refused for its duplicate client id was never
  // recorded, so the count is 2 and not 3.
  EXPECT_EQ(jcall("GET", "/fapi/v1/allOrders", "symbol=BTCUSDT").size(), 2u);
}

// Loads a long list of closed orders and checks that they can still be found by id, yet take no
// part in open orders, margin or client id conflicts.
TEST_F(SimOrders, PastOrdersStayQueryableWhileOnlyOpenOnesCount) {
  sim.set_price("BTCUSDT", 65000);
  // A long history: filled and canceled orders, one of them with a client id reused later.
  for (int i = 0; i < 300; ++i) {
    SimOrder past;
    past.symbol = "BTCUSDT";
    past.side = "BUY";
    past.type = "LIMIT";
    past.time_in_force = "GTC";
    past.price = 60000;
    past.orig_qty = past.executed_qty = 0.01;
    past.cum_quote = 600;
    // Even indexes are CANCELED and odd ones FILLED, so the first order is canceled and number 7,
    // which carries the client id, is filled. The queries below rely on both.
    past.status = i % 2 ? "FILLED" : "CANCELED";
    past.client_order_id = i == 7 ? "grid-7" : "";
    sim.add_order(past);
  }
  // The simulator assigns the ids, so the first one is read back here instead of being assumed.
  std::int64_t past_id = sim.orders(SimMarket::futures).front().order_id;
  EXPECT_TRUE(sim.open_orders(SimMarket::futures).empty());
  EXPECT_EQ(jcall("GET", "/fapi/v1/openOrders", "symbol=BTCUSDT"), json::array());
  EXPECT_EQ(jcall("GET", "/fapi/v1/order", "symbol=BTCUSDT&orderId=" + std::to_string(past_id))["status"], "CANCELED");
  EXPECT_EQ(jcall("GET", "/fapi/v1/order", "symbol=BTCUSDT&origClientOrderId=grid-7")["status"], "FILLED");

  // A closed order's client id may be used again; the id then names the new, open order, and a
  // second open order with it is refused.
  sim.set_futures_balance("USDT", 100);  // past orders reserve no margin: 0.02 at 60000 needs 60
  json again = order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.020&price=60000&"
                     "newClientOrderId=grid-7");
  ASSERT_EQ(again["status"], "NEW") << again.dump();
  // This order would need 0.010 x 59000 / 20 = 29.5 USDT, which fits in the 40 still free, so the
  // refusal can only come from the client id.
  EXPECT_EQ(order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=59000&"
                  "newClientOrderId=grid-7")["code"],
            -4116);
  // Two orders now share grid-7, one filled and one open; the lookup has to prefer the open one.
  EXPECT_EQ(jcall("GET", "/fapi/v1/order", "symbol=BTCUSDT&origClientOrderId=grid-7")["orderId"], again["orderId"]);
  EXPECT_EQ(jcall("GET", "/fapi/v1/openOrders")[0]["orderId"], again["orderId"]);
  // Its margin is reserved: the next order no longer fits.
  EXPECT_EQ(order("symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.020&price=60000")["code"], -2019);

  // Canceled by client id, it leaves the open orders; it fills no more on a crossing price.
  json canceled = jcall("DELETE", "/fapi/v1/order", "symbol=BTCUSDT&origClientOrderId=grid-7");
  EXPECT_EQ(canceled["status"], "CANCELED");
  // 59000 is below the canceled buy's limit of 60000, so it would fill here if it were still
  // matched.
  sim.set_price("BTCUSDT", 59000);
  EXPECT_EQ(sim.order(SimMarket::futures, again["orderId"].get<std::int64_t>())->status, "CANCELED");
  EXPECT_EQ(jcall("GET", "/fapi/v1/openOrders"), json::array());
  // The order-count headers count every order placed in their window, the history handed in
  // with the current time included; refused orders do not count.
  SimReply placed = call("POST", "/fapi/v1/order",
                         "symbol=BTCUSDT&side=SELL&type=LIMIT&timeInForce=GTC&quantity=0.010&price=70000");
  // 300 orders from history, the reused grid-7 order and this one make 302; the two refused orders
  // add nothing.
  EXPECT_EQ(placed.header("X-MBX-ORDER-COUNT-1M"), "302");
  // The listing starts at the given id and includes it: the last two of the 300 past orders, the
  // grid-7 order and the final sell.
  EXPECT_EQ(jcall("GET", "/fapi/v1/allOrders", "symbol=BTCUSDT&orderId=" + std::to_string(past_id + 298)).size(), 4u);
}

// Puts a position on one symbol and only a resting order on another, since either is enough for a
// symbol to be listed.
TEST_F(SimOrders, V3ReadsListOnlySymbolsWithPositionsOrOpenOrders) {
  sim.set_price("BTCUSDT", 60000);
  sim.set_price("ETHUSDT", 3000);
  // Setting a price does not make a symbol appear; the list is empty until an order touches it.
  EXPECT_EQ(jcall("GET", "/fapi/v3/positionRisk"), json::array());
  order("symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.010");
  order("symbol=ETHUSDT&side=SELL&type=LIMIT&timeInForce=GTC&quantity=0.100&price=3100.00");
  sim.set_price("BTCUSDT", 61000);

  json risk = jcall("GET", "/fapi/v3/positionRisk");
  ASSERT_EQ(risk.size(), 2u) << risk.dump();
  const json& btc = risk[0];
  EXPECT_EQ(btc["symbol"], "BTCUSDT");
  EXPECT_EQ(btc["positionSide"], "BOTH");
  EXPECT_EQ(btc["positionAmt"], "0.010");
  EXPECT_EQ(btc["entryPrice"], "60000.00000");
  EXPECT_EQ(btc["markPrice"], "61000.00000000");
  EXPECT_EQ(btc["unRealizedProfit"], "10.00000000");
  // Notional and margin come as plain numbers without trailing zeros, 0.010 x 61000 = 610, while
  // amounts and prices keep fixed decimals. Comparisons are on text, so the form matters as much
  // as the value.
  EXPECT_EQ(btc["notional"], "610");
  EXPECT_EQ(btc["marginAsset"], "USDT");
  EXPECT_EQ(btc["positionInitialMargin"], "30.5");  // 610 at 20x
  EXPECT_EQ(btc["openOrderInitialMargin"], "0");
  for (const char* gone : {"leverage", "marginType", "maxNotionalValue", "isAutoAddMargin"}) {
    EXPECT_FALSE(btc.contains(gone)) << gone;
  }
  const json& eth = risk[1];
  EXPECT_EQ(eth["symbol"], "ETHUSDT");
  EXPECT_EQ(eth["positionAmt"], "0.000");
  // The resting sell is 0.100 x 3100 = 310 on the ask side, and at 20x it reserves 15.5, though
  // the position itself is still zero.
  EXPECT_EQ(eth["askNotional"], "310");
  EXPECT_EQ(eth["openOrderInitialMargin"], "15.5");
  EXPECT_EQ(jcall("GET", "/fapi/v3/positionRisk", "symbol=ETHUSDT").size(), 1u);
  // A symbol with neither position nor order gives an empty list, not an error.
  EXPECT_EQ(jcall("GET", "/fapi/v3/positionRisk", "symbol=SOLUSDT"), json::array());

  json account = jcall("GET", "/fapi/v3/account");
  EXPECT_EQ(account["totalUnrealizedProfit"], "10.00000000");
  EXPECT_EQ(account["totalOpenOrderInitialMargin"], "15.50000000");
  ASSERT_EQ(account["assets"].size(), 1u);
  EXPECT_EQ(account["assets"][0]["asset"], "USDT");
  EXPECT_FALSE(account.contains("feeTier"));  // v2 fields the v3 answer dropped
  ASSERT_EQ(account["positions"].size(), 2u);
  EXPECT_EQ(account["positions"][0]["symbol"], "BTCUSDT");
  EXPECT_EQ(account["positions"][0]["positionAmt"], "0.010");
  EXPECT_EQ(account["positions"][1]["symbol"], "ETHUSDT");
  EXPECT_TRUE(call("GET", "/fapi/v3/account").header("X-MBX-USED-WEIGHT-1M").has_value());
}

// Checks the shape of the bracket list and the arithmetic that ties neighboring brackets together.
TEST_F(SimOrders, LeverageBracketsAsTheExchangeGivesThem) {
  json all = jcall("GET", "/fapi/v1/leverageBracket");
  ASSERT_TRUE(all.is_array());
  EXPECT_EQ(all.size(), 6u);  // every futures symbol
  json one = jcall("GET", "/fapi/v1/leverageBracket", "symbol=BTCUSDT");
  ASSERT_TRUE(one.is_array()) << one.dump();  // one symbol: still a list, as the live exchange answers
  ASSERT_EQ(one.size(), 1u);
  const json& btc = one[0];
  EXPECT_EQ(btc["symbol"], "BTCUSDT");
  EXPECT_EQ(btc["notionalCoef"], 1.0);
  const json& brackets = btc["brackets"];
  ASSERT_GE(brackets.size(), 2u);
  EXPECT_EQ(brackets[0], (json{{"bracket", 1},
                               {"initialLeverage", 125},
                               {"notionalCap", 50000},
                               {"notionalFloor", 0},
                               {"maintMarginRatio", 0.004},
                               {"cum", 0.0}}));
  // Each bracket starts where the one before ends; "cum" keeps the maintenance margin
  // continuous at the boundary.
  for (std::size_t i = 1; i < brackets.size(); ++i) {
    const json& lo = brackets[i - 1];
    const json& hi = brackets[i];
    EXPECT_EQ(hi["notionalFloor"], lo["notionalCap"]);
    EXPECT_LT(hi["initialLeverage"].get<int>(), lo["initialLeverage"].get<int>());
    double at = hi["notionalFloor"].get<double>();
    // Maintenance margin is notional x ratio - cum. At the first boundary the lower bracket gives
    // 50000 x 0.004 - 0 = 200, so the next one has to give 200 there too, within 0.01.
    EXPECT_NEAR(at * lo["maintMarginRatio"].get<double>() - lo["cum"].get<double>(),
                at * hi["maintMarginRatio"].get<double>() - hi["cum"].get<double>(), 0.01);
  }
  EXPECT_EQ(jcall("GET", "/fapi/v1/leverageBracket", "symbol=NOPEUSDT")["code"], -1121);
}

// A leverage above the symbol's highest is refused as the exchange refuses it, and the
// account keeps the one it had; one within it is taken.
TEST_F(SimOrders, LeverageAboveTheSymbolsHighestIsRefusedAndLeavesTheLeverage) {
  // The cap is lowered because BTCUSDT's first bracket allows 125, which would let the 100
  // requested below through.
  sim.set_max_leverage("BTCUSDT", 50);
  sim.set_leverage("BTCUSDT", 10);
  const SimReply refused = call("POST", "/fapi/v1/leverage", "symbol=BTCUSDT&leverage=100");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body, nullptr, false), (json{{"code", -4028}, {"msg", "Leverage 100 is not valid"}}));
  EXPECT_EQ(sim.leverage("BTCUSDT"), 10);
  // The highest leverage itself is allowed; only values above it are refused.
  const SimReply at_max = call("POST", "/fapi/v1/leverage", "symbol=BTCUSDT&leverage=50");
  EXPECT_EQ(at_max.status, 200) << at_max.body;
  EXPECT_EQ(sim.leverage("BTCUSDT"), 50);
  // An unknown symbol reads as 0, so 0 cannot be taken for a real setting.
  EXPECT_EQ(sim.leverage("NOPEUSDT"), 0);
}

// Loads six hourly fills and reads them back by id, by limit and by time window, then checks the
// refusals for bad windows.
TEST_F(SimOrders, UserTradesPageByIdAndByWindow) {
  // Read once, so that fill times and window bounds are measured from the same instant.
  std::int64_t now = local_now_ms();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 6; ++i) {
    SimTrade t;
    t.symbol = "BTCUSDT";
    t.side = i % 2 ? "SELL" : "BUY";
    t.price = 60000 + i;
    t.qty = 0.001;
    t.order_id = 100 + i;
    t.time = now - (6 - i) * 3600000;  // one an hour, oldest first
    ids.push_back(sim.add_trade(t));
  }
  auto ids_of = [](const json& page) {
    std::vector<std::int64_t> out;
    for (const auto& t : page) out.push_back(t["id"].get<std::int64_t>());
    return out;
  };
  // With fromId the page runs forward and includes that id. Without it, the next call gives the
  // newest fills, still listed oldest first.
  EXPECT_EQ(ids_of(jcall("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT&fromId=" + std::to_string(ids[2]) + "&limit=2")),
            (std::vector<std::int64_t>{ids[2], ids[3]}));
  EXPECT_EQ(ids_of(jcall("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT&limit=2")),
            (std::vector<std::int64_t>{ids[4], ids[5]}));
  // A window holding more fills than the limit gives its newest ones.
  std::string window = "&startTime=" + std::to_string(now - 7 * 3600000) + "&endTime=" + std::to_string(now - 2 * 3600000 - 1);
  // The window ends 1 ms before the fill of two hours ago, so it holds the fills of 6, 5, 4 and 3
  // hours ago; a limit of 2 keeps the last two.
  EXPECT_EQ(ids_of(jcall("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT&limit=2" + window)),
            (std::vector<std::int64_t>{ids[2], ids[3]}));
  EXPECT_EQ(ids_of(jcall("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT&startTime=" + std::to_string(now - 4 * 3600000 - 1))),
            (std::vector<std::int64_t>{ids[2], ids[3], ids[4], ids[5]}));
  // A page is chosen either by id or by time; giving both is refused.
  EXPECT_EQ(jcall("GET", "/fapi/v1/userTrades", "symbol=BTCUSDT&fromId=1&startTime=1")["code"], -1128);
  EXPECT_EQ(jcall("GET", "/fapi/v1/userTrades",
                  "symbol=BTCUSDT&startTime=" + std::to_string(now - 8 * 86400000LL) + "&endTime=" + std::to_string(now))["code"],
            -1127);
  // Spot allows at most 24 hours between startTime and endTime, with the exchange's text.
  EXPECT_EQ(jcall("GET", "/api/v3/myTrades",
                  "symbol=BTCUSDT&startTime=" + std::to_string(now - 2 * 86400000LL) + "&endTime=" + std::to_string(now))["code"],
            -1127);
  // 86400001 ms is one millisecond more than 24 hours and is refused, while the request after it
  // spans exactly 86400000 ms and passes.
  SimReply over = call("GET", "/api/v3/myTrades",
                       "symbol=BTCUSDT&startTime=" + std::to_string(now - 86400001LL) + "&endTime=" + std::to_string(now));
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(json::parse(over.body, nullptr, false),
            (json{{"code", -1127}, {"msg", "More than 24 hours between startTime and endTime."}}));
  EXPECT_TRUE(jcall("GET", "/api/v3/myTrades",
                    "symbol=BTCUSDT&startTime=" + std::to_string(now - 86400000LL) + "&endTime=" + std::to_string(now))
                  .is_array());
}

// Unlike a futures order, a spot buy sets aside its full cost: 0.01 x 60000 = 600 USDT move from
// free to locked until it fills.
TEST_F(SimOrders, SpotLimitOrderLocksFundsAndFills) {
  // This overload names the market, since spot and futures have separate price setters here.
  sim.set_price(SimMarket::spot, "BTCUSDT", 61000);
  json placed = jcall("POST", "/api/v3/order", "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.01&price=60000");
  ASSERT_EQ(placed["status"], "NEW") << placed.dump();
  EXPECT_EQ(placed["price"], "60000.00000000");
  EXPECT_TRUE(placed["fills"].empty());
  EXPECT_DOUBLE_EQ(sim.spot_balance("USDT").locked, 600);
  EXPECT_DOUBLE_EQ(sim.spot_balance("USDT").free, 9400);

  sim.set_price(SimMarket::spot, "BTCUSDT", 59900);
  // The fill at 60000 uses exactly the locked 600, so free stays at 9400 although the market is at
  // 59900.
  EXPECT_DOUBLE_EQ(sim.spot_balance("USDT").locked, 0);
  EXPECT_DOUBLE_EQ(sim.spot_balance("USDT").free, 9400);
  EXPECT_NEAR(sim.spot_balance("BTC").free, 0.01 - 0.00001, 1e-12);  // fee in the asset bought

  json account = jcall("GET", "/api/v3/account", "omitZeroBalances=true");
  std::map<std::string, std::string> free;
  for (const auto& b : account["balances"]) free[b["asset"].get<std::string>()] = b["free"].get<std::string>();
  EXPECT_EQ(free["BTC"], "0.00999000");
  EXPECT_EQ(free["USDT"], "9400.00000000");

  json trades = jcall("GET", "/api/v3/myTrades", "symbol=BTCUSDT");
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0]["isBuyer"], true);
  EXPECT_EQ(trades[0]["isMaker"], true);
  EXPECT_EQ(trades[0]["commissionAsset"], "BTC");

  // A market sell fills at once with FULL fills.
  json sold = jcall("POST", "/api/v3/order", "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.005");
  EXPECT_EQ(sold["status"], "FILLED");
  ASSERT_EQ(sold["fills"].size(), 1u);
  EXPECT_EQ(sold["fills"][0]["price"], "59900.00000000");
  // Nothing is left open after the two fills, and canceling all spot orders then answers with an
  // error instead of an empty success.
  EXPECT_EQ(jcall("DELETE", "/api/v3/openOrders", "symbol=BTCUSDT")["code"], -2011);
}

// Market data needs no key, so these requests go through the client unsigned.
TEST_F(SimOrders, KlinesAndTickersUseTheExchangeForms) {
  sim.set_price("BTCUSDT", 66000);
  auto r = client.request("GET", sim.rest_url() + "/fapi/v1/klines?symbol=BTCUSDT&interval=15m&limit=3");
  ASSERT_TRUE(r.ok());
  json k = json::parse(r->body);
  ASSERT_EQ(k.size(), 3u);
  for (const auto& row : k) {
    ASSERT_EQ(row.size(), 12u);
    EXPECT_TRUE(row[0].is_number_integer());
    EXPECT_TRUE(row[1].is_string());
    // A candle ends one millisecond before the next begins: a 15 minute one closes 899999 ms after
    // it opens.
    EXPECT_EQ(row[6].get<std::int64_t>(), row[0].get<std::int64_t>() + 15 * 60000 - 1);
  }
  // Rows run oldest first, so the last is the current candle and its close, at index 4, is the
  // price just set.
  EXPECT_EQ(k[2][4], "66000.00");
  EXPECT_LE(k[2][0].get<std::int64_t>(), local_now_ms());

  auto t = client.request("GET", sim.rest_url() + "/fapi/v1/ticker/24hr?symbol=BTCUSDT");
  json ticker = json::parse(t->body);
  EXPECT_EQ(ticker["lastPrice"], "66000.00");
  // The test never sets 65000; it is the simulator's own starting price for the symbol. The change
  // is 1000 / 65000 = 1.538 percent, cut to three decimals.
  EXPECT_EQ(ticker["openPrice"], "65000.00");
  EXPECT_EQ(ticker["priceChange"], "1000.00");
  EXPECT_EQ(ticker["priceChangePercent"], "1.538");
  EXPECT_EQ(ticker["highPrice"], "66000.00");

  auto bad = client.request("GET", sim.rest_url() + "/fapi/v1/klines?symbol=BTCUSDT&interval=7m");
  EXPECT_EQ(json::parse(bad->body)["code"], -1120);
}

}  // namespace exchange_sim_orders_test
}  // namespace quorvel::testing
