// Limit orders against the exchange simulator: the plain limit order, the checked road with
// its duplicate guard, rounding and minimum value, the position side in hedge and one-way
// mode, exact query texts, the one retry after a clock refusal (and none after any other),
// the user's texts for known refusals, bans recorded from order answers (and none from an
// order refused for the account's order count), and orders refused when the symbol's filters
// cannot be read.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/order_errors.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance_orders_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance::test {
namespace {

// One path carries the POST that places a futures order and the GET that reads one back after an
// unclear answer. Tests therefore name the method when they script a fault or count sends. Spot
// orders go to /api/v3/order instead, so an empty list here says nothing about them.
constexpr const char* kOrder = "/fapi/v1/order";

// ---- the plain limit order --------------------------------------------------------------------

TEST_F(HedgeOrderSimTest, PlainLimitInHedgeModeSendsTheSortedQuery) {
  // The caller's side travels as given (this exchange wants upper case and refuses it).
  Result<FuturesOrder> lower = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "buy", 0.0123, 65000.12));
  // The sent query is read before the result is judged, because it is checked whichever way the
  // exchange answers. The quantity 0.0123 becomes 0.012 on the 0.001 step, and the price 65000.12
  // becomes 65000.1 on the tick.
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  // The expected text has N and T where the generated id and the timestamp change from run to run,
  // and it shows no signature. What is left can be compared letter by letter, names in
  // alphabetical order.
  EXPECT_EQ(shape(posts[0]),
            "newClientOrderId=quor_ord_N&positionSide=LONG&price=65000.1&quantity=0.012&recvWindow=5000&side=buy&symbol=BTCUSDT&"
            "timeInForce=GTC&timestamp=T&type=LIMIT");
  // Both outcomes are accepted for the lower-case side, but a refusal has to carry -1117. Any
  // other code would mean the order failed for a reason this test does not expect.
  if (!lower.ok()) {
      EXPECT_NE(lower.error().find("-1117"), std::string::npos) << lower.error();
    }

  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.0123, 60000.12));
  ASSERT_TRUE(order.ok()) << order.error();
  // 4294967296 is 2 to the power 32. An id cut down to 32 bits somewhere between the JSON and the
  // struct would fall below this bound and fail here.
  EXPECT_GT(order->orderId, 4294967296u);  // the simulator's ids lie above 32 bits
  EXPECT_EQ(order->symbol, "BTCUSDT");
  EXPECT_EQ(order->positionSide, "LONG");
  EXPECT_EQ(order->status, "NEW");
  EXPECT_EQ(order->reduceOnly, false);
}

// The same call as in hedge mode, on an account in one-way mode: the query goes out without
// positionSide. The trailing zeros are gone too, since 0.01 and 70000 are written in their
// shortest form.
TEST_F(OrderSimTest, PlainLimitInOneWayModeHasNoPositionSide) {
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "SELL", 0.01, 70000));
  ASSERT_TRUE(order.ok()) << order.error();
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(shape(posts[0]),
            "newClientOrderId=quor_ord_N&price=70000&quantity=0.01&recvWindow=5000&side=SELL&symbol=BTCUSDT&timeInForce=GTC&timestamp=T&"
            "type=LIMIT");
  EXPECT_EQ(order->status, "NEW");
  // The simulator's book is asked as well as the answer, so the order is shown to be resting there
  // and not merely reported as NEW.
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 1u);
}

// A spot sale is compared with free plus locked before anything is sent. With 1.5 and 0.4 the
// account holds 1.9, too little for 2; with 1.5 and 0.5 it holds exactly 2, which is enough. A
// missing row for the asset counts as 0.
TEST_F(OrderSimTest, PlainLimitOnSpotChecksTheBalanceOfASale) {
  set_market_type(client, "spot");
  struct Case {
    double free;
    double locked;
    const char* asset;
    // Holds the full refusal text, or nothing when the order must get past the balance check and
    // reach the exchange.
    std::optional<std::string> refusal;
  } cases[] = {
      {1.5, 0.4, "BTC", "Spot SELL reddedildi: BTC bakiyesi yetersiz (elde: 1.9, emir: 2)"},
      {0, 0, "XRP", "Spot SELL reddedildi: BTC bakiyesi yetersiz (elde: 0, emir: 2)"},  // no BTC row
      {1.5, 0.5, "BTC", std::nullopt},
  };
  for (const auto& c : cases) {
    sim.rest_server().clear_requests();
    // The BTC balance is cleared first because the second case sets only XRP. Otherwise it would
    // inherit the 1.5 and 0.4 BTC of the case before, and its message would report 1.9 instead of
    // 0.
    sim.set_spot_balance("BTC", 0, 0);
    sim.set_spot_balance(c.asset, c.free, c.locked);
    Result<FuturesOrder> order = rt.block_on(create_futures_limit_order(client, "btcusdt", "SELL", 2, 70000));
    if (c.refusal) {
      ASSERT_FALSE(order.ok());
      EXPECT_EQ(order.error(), *c.refusal);
      EXPECT_TRUE(requests_to("/api/v3/order").empty());
    } else {
      // The order goes on to the exchange (which may still refuse it for its own reasons).
      if (!order.ok()) {
        // A refusal by the exchange is tolerated here, but one that starts from the local balance
        // check is not: holding exactly the amount sold must be enough.
        EXPECT_EQ(order.error().find("Spot SELL"), std::string::npos) << order.error();
      }
      auto posts = requests_to("/api/v3/order", "POST");
      ASSERT_EQ(posts.size(), 1u);
      // The plain call passes the symbol on as given, so btcusdt stays in lower case; the checked
      // road turns the same input into BTCUSDT. The spot query also carries a recvWindow of 10000,
      // where the futures one has 5000.
      EXPECT_EQ(shape(posts[0]),
                "newClientOrderId=quor_ord_N&price=70000&quantity=2&recvWindow=10000&side=SELL&symbol=btcusdt&timeInForce=GTC&"
                "timestamp=T&type=LIMIT");
      // Position sides belong to futures accounts, so a spot order must not spend a request on
      // asking for the hedge mode.
      EXPECT_TRUE(requests_to("/fapi/v1/positionSide/dual").empty());
    }
  }
}

// 0.0004 is less than one step of 0.001 and rounds to 0. The plain call refuses that instead of
// raising it to one step, which is what the checked road does. The message quotes the quantity
// before rounding, so the caller can recognise the input.
TEST_F(OrderSimTest, PlainLimitRefusesARoundedZeroQuantity) {
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.0004, 60000));
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error(), "Miktar precision yuvarlaması sonucu geçersiz (0): quantity=0.0004, step_size=0.001");
  EXPECT_TRUE(requests_to(kOrder).empty());
}

// The plain call sends one POST whatever comes back. Even the clock refusal -1021, which the call
// with a position side answers with a resync and a second send, ends the order here.
TEST_F(OrderSimTest, PlainLimitIsNeverRetried) {
  // An answer that leaves the outcome open is read back instead (the transport tests show
  // that); here the reads fail too, so the outcome stays open.
  const SimFault unreadable =
      SimFault::error(503, -1001, "Internal error.").on("/fapi/v1/allOrders", "GET").times(2);
  // The field starts is the beginning of the expected error, and then is a second fault for the
  // case where the order may exist although its answer was a failure.
  struct Case {
    SimFault fault;
    std::string starts;
    std::optional<SimFault> then = std::nullopt;
  } cases[] = {
      {SimFault::exchange_error(-1021).on(kOrder, "POST"), "Order creation failed: 400 Bad Request {\"code\":-1021"},
      {SimFault::exchange_error(-4164).on(kOrder, "POST"), "Order creation failed: 400 Bad Request {\"code\":-4164"},
      {SimFault::error(503, -1007, "Timeout waiting for response from backend server.").on(kOrder, "POST"),
       "Order creation failed: 503 Service Unavailable {\"code\":-1007", unreadable},
  };
  for (const auto& c : cases) {
    sim.rest_server().clear_requests();
    sim.script_fault(c.fault);
    if (c.then) sim.script_fault(*c.then);
    Result<FuturesOrder> order = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000));
    ASSERT_FALSE(order.ok());
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with the expected words. The same idiom is used for error texts throughout these
    // tests.
    EXPECT_EQ(order.error().rfind(c.starts, 0), 0u) << order.error();
    EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);
    // No request for the server time shows that -1021 did not set off a clock synchronisation on
    // this call.
    EXPECT_TRUE(requests_to("/fapi/v1/time").empty());
  }
}

// A 200 answer is taken as a success even when most fields are missing, while a body that is not
// JSON is an error. The first case matters to callers because the struct is then filled with
// defaults.
TEST_F(OrderSimTest, PlainLimitAnswerWithoutFields) {
  testing::ScriptedResponse answer;
  answer.status = 200;
  answer.body = R"({"symbol":"BTCUSDT","status":"NEW"})";
  SimFault fault;
  fault.response = answer;
  sim.script_fault(fault.on(kOrder, "POST"));
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000));
  ASSERT_TRUE(order.ok()) << order.error();
  // A missing id reads as 0, the same value that the duplicate guard puts into its local answer.
  // An orderId of 0 therefore says that no exchange id is known, not by itself that the order was
  // a repeat.
  EXPECT_EQ(order->orderId, 0u);
  EXPECT_EQ(order->reduceOnly, false);
  EXPECT_EQ(order->origQty, "0");
  EXPECT_EQ(order->time, 0u);

  // The status is still 200, so it is the parsing of the body that turns this answer into an
  // error.
  answer.body = "<html>not json</html>";
  fault.response = answer;
  sim.script_fault(fault.on(kOrder, "POST"));
  order = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000));
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().rfind("Failed to parse order response: ", 0), 0u) << order.error();
}

// ---- filters that cannot be read ----------------------------------------------------------

TEST_F(OrderSimTest, UnreadableFiltersRefuseEveryLimitOrder) {
  // One text serves all three calls below: the checked road is given foo and makes FOOUSDT of it,
  // so the symbol in its message matches the other two.
  const std::string expected =
      "Order not sent: symbol filters of FOOUSDT could not be read: Symbol FOOUSDT not found in exchange info";
  Result<FuturesOrder> plain = rt.block_on(create_futures_limit_order(client, "FOOUSDT", "BUY", 0.4, 1.5));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), expected);

  // The position side is given explicitly and the quantity and price are ordinary, which leaves
  // the unreadable filters as the reason for refusing.
  Result<FuturesOrder> with_side =
      rt.block_on(create_futures_limit_order_with_position_side(client, "FOOUSDT", "BUY", "LONG", 10.6, 1.5, {}));
  ASSERT_FALSE(with_side.ok());
  EXPECT_EQ(with_side.error(), expected);

  Result<FuturesOrder> checked =
      rt.block_on(place_checked_limit_order(client, "foo", "BUY", 10.6, 1.5, std::nullopt, std::nullopt));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), expected);

  EXPECT_TRUE(requests_to(kOrder).empty());
  // Positions are not read either: the checked road gives up at the filters, before it looks for a
  // position to choose the side from.
  EXPECT_TRUE(requests_to("/fapi/v2/positionRisk").empty());
}

// A listed symbol is refused in the same way when the exchange information itself cannot be
// fetched. The faults are cleared before the second attempt, so that one meets a working exchange.
TEST_F(OrderSimTest, UnreachableExchangeInfoRefusesTheOrder) {
  sim.script_fault(SimFault::html(403).on("/fapi/v1/exchangeInfo").times(3));
  Result<FuturesOrder> order =
      rt.block_on(place_checked_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000, std::nullopt, std::nullopt));
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().rfind("Order not sent: symbol filters of BTCUSDT could not be read: ", 0), 0u)
      << order.error();
  EXPECT_TRUE(requests_to(kOrder).empty());
  // Nothing was placed, so the caller's next attempt is sent, not answered as a duplicate.
  sim.clear_faults();
  // Symbol, side, quantity and price equal those of the failed attempt. If that attempt were still
  // remembered, this call would come back as a success with orderId 0 and no POST, which the
  // checks below rule out.
  Result<FuturesOrder> again =
      rt.block_on(place_checked_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000, std::nullopt, std::nullopt));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->orderId, 0u);
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);
}

// ---- the checked road ----------------------------------------------------------------------

TEST_F(OrderSimTest, CheckedRoadRefusesImpossibleNumbersWithoutARequest) {
  // A NaN slips through a plain test for zero or less, because comparisons such as NaN <= 0 are
  // false. It needs a check of its own, and so does positive infinity, which is greater than 0.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double quantity;
    double price;
    // The tail of the message, with both numbers as the caller gave them. It fixes the spelling
    // too: infinity is written inf, while a price that is not a number is written NaN.
    const char* text;
  } cases[] = {
      {0, 100, "quantity=0, price=100"},     {1, -5, "quantity=1, price=-5"},
      {inf, 100, "quantity=inf, price=100"}, {1, nan, "quantity=1, price=NaN"},
      {-inf, 0, "quantity=-inf, price=0"},
  };
  for (const auto& c : cases) {
    Result<FuturesOrder> order =
        rt.block_on(place_checked_limit_order(client, "BTCUSDT", "BUY", c.quantity, c.price, std::nullopt, std::nullopt));
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error(), std::string("Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): ") + c.text);
  }
  // A subnormal positive price passes the first check; rounded to the tick it becomes 0, which
  // the sending step refuses.
  Result<FuturesOrder> tiny = rt.block_on(place_checked_limit_order(
      client, "BTCUSDT", "BUY", 0.01, std::numeric_limits<double>::denorm_min(), std::nullopt, std::nullopt));
  // The message shows price=0 and not the tiny input, which tells this refusal apart from the
  // first check: it was made on the value after rounding.
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error(), "Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=0.01, price=0");
  // Requests are not cleared between the cases, so this covers each call of the test.
  EXPECT_TRUE(requests_to(kOrder).empty());
}

// The guard compares the new price with the one remembered for the same key. A near price within
// the time window is answered locally as a success; one half a percent away is sent. Quantity is
// not part of the key or of the comparison.
TEST_F(OrderSimTest, DuplicateGuardAnswersARepeatWithoutSendingIt) {
  int next_id = 0;
  auto place = [&](double price, std::optional<std::string> position_side = std::nullopt) {
    // Each call has its own id, so a repeat is recognised although its client order id differs
    // from the first one.
    std::string id = "quor_algo_" + std::to_string(++next_id);
    // The lower-case symbol and the Turkish word for buy are chosen so that the local answer can
    // show both in normal form, as ETHUSDT and BUY.
    return rt.block_on(place_checked_limit_order(client, "ethusdt", "ALIŞ", 0.01, price, position_side, id));
  };
  Result<FuturesOrder> first = place(2000.0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_NE(first->orderId, 0u);

  Result<FuturesOrder> repeat = place(2005.0);  // 0.25 % away, within 3 s
  ASSERT_TRUE(repeat.ok()) << repeat.error();
  // The guard's answer looks like a new order but has no exchange id. Callers that need a real
  // order must look at this 0, since the result is ok and the status reads NEW.
  EXPECT_EQ(repeat->orderId, 0u);
  EXPECT_EQ(repeat->symbol, "ETHUSDT");
  EXPECT_EQ(repeat->side, "BUY");
  EXPECT_EQ(repeat->status, "NEW");
  EXPECT_EQ(repeat->type, "LIMIT");
  EXPECT_EQ(repeat->origQty, "0.01");
  EXPECT_EQ(repeat->price, "2005");
  EXPECT_EQ(repeat->executedQty, "0");
  EXPECT_EQ(repeat->cumQuote, "0");
  EXPECT_EQ(repeat->avgPrice, std::nullopt);
  EXPECT_EQ(repeat->positionSide, std::nullopt);
  // The answer carries the id of the repeat, not quor_algo_1 of the order that was sent. No order
  // with this id reached the exchange.
  EXPECT_EQ(repeat->clientOrderId, "quor_algo_2");
  // The time is stamped when the answer is made up, so it is compared with the local clock and
  // given five seconds of slack.
  EXPECT_NEAR(static_cast<double>(repeat->time), static_cast<double>(now_ms()), 5000.0);
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);

  // The repeat at 2005 must not have replaced the remembered price. Measured from 2000, the
  // distance is 10/2000 = 0.5 % and the order is sent; measured from 2005 it would be 5/2005,
  // about 0.25 %, and the order would be held back.
  Result<FuturesOrder> third = place(2010.0);  // 0.5 % away from the remembered 2000
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_NE(third->orderId, 0u);
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 2u);

  // With an explicit position side there is no guard at all.
  sim.rest_server().clear_requests();
  // Both calls repeat the price of the order just sent. Without a position side they would have
  // been answered locally, so two POSTs show that the guard was passed by.
  ASSERT_TRUE(place(2010.0, "LONG").ok());
  ASSERT_TRUE(place(2010.0, "LONG").ok());
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 2u);
}

// The local answer has to give the side as BUY or SELL whatever spelling the caller used, because
// it is built without an exchange answer to copy from.
TEST_F(OrderSimTest, DuplicateAnswerSideFollowsTheSideRule) {
  struct Case {
    const char* symbol;
    const char* side;
    const char* answered;
  } cases[] = {{"BTCUSDT", "BUY", "BUY"}, {"ETHUSDT", "buy", "BUY"}, {"BNBUSDT", "SATIŞ", "SELL"},
               {"XRPUSDT", "SELL", "SELL"}};
  for (const auto& c : cases) {
    // Recorded first under the same key, so the call below is a repeat.
    const std::string key = server_dedupe_key(c.symbol, c.side, std::nullopt);
    // The check both asks and records: false means that the key was new, and its price of 1.0 is
    // now remembered. The order below has the same key and price, a distance of 0 %, so it is a
    // repeat from its very first call.
    ASSERT_FALSE(check_server_dedupe(client, key, 1.0));
    Result<FuturesOrder> repeat =
        rt.block_on(place_checked_limit_order(client, c.symbol, c.side, 10, 1.0, std::nullopt, std::nullopt));
    ASSERT_TRUE(repeat.ok()) << repeat.error();
    EXPECT_EQ(repeat->orderId, 0u);
    EXPECT_EQ(repeat->side, c.answered);
  }
  EXPECT_TRUE(requests_to(kOrder).empty());
}

// What counts is whether an order can exist. A clear refusal leaves none, so the memory is given
// up and a new attempt goes out; an unknown outcome keeps it, since sending again could open a
// second order.
TEST_F(OrderSimTest, ARefusedOrderIsNotRememberedButOneThatMayExistIs) {
  // Refused by the exchange: the retry within 3 s is sent.
  sim.script_fault(SimFault::exchange_error(-2019).on(kOrder, "POST"));
  Result<FuturesOrder> refused =
      rt.block_on(place_checked_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000, std::nullopt, std::nullopt));
  ASSERT_FALSE(refused.ok());
  // The same order again at once. An exchange id and a second POST show that the refusal released
  // the guard.
  Result<FuturesOrder> retried =
      rt.block_on(place_checked_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000, std::nullopt, std::nullopt));
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_NE(retried->orderId, 0u);
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 2u);

  // Lost on the way, and the exchange cannot be read to settle it (it may hold the order):
  // the repeat is answered as a duplicate.
  sim.rest_server().clear_requests();
  sim.script_fault(SimFault::dropped().processed().on(kOrder, "POST"));
  // The exchange took the order but its answer was lost. Both attempts to read the order back fail
  // as well, so the outcome cannot be settled either way.
  sim.script_fault(SimFault::error(503, -1001, "Internal error.").on(kOrder, "GET").times(2));
  Result<FuturesOrder> lost =
      rt.block_on(place_checked_limit_order(client, "ETHUSDT", "SELL", 0.01, 4000, std::nullopt, std::nullopt));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().rfind("Failed to send order request: ", 0), 0u) << lost.error();
  // The error has two parts: how the send failed, and that the outcome is unknown. The second part
  // tells the caller not to treat this as a plain refusal.
  EXPECT_NE(lost.error().find("; order outcome unknown: "), std::string::npos) << lost.error();
  Result<FuturesOrder> repeat =
      rt.block_on(place_checked_limit_order(client, "ETHUSDT", "SELL", 0.01, 4000, std::nullopt, std::nullopt));
  ASSERT_TRUE(repeat.ok()) << repeat.error();
  EXPECT_EQ(repeat->orderId, 0u);
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);  // sent once, never again
}

// On this road a quantity that is too small is raised, not refused. For XRPUSDT at 0.5 one unit is
// worth 0.5 USDT, and 5/0.5 gives 10 units. For QRTUSDT at 0.75 the need is 5/0.75, about 6.67,
// and the next multiple of 0.25 is 6.75, worth 5.0625 USDT.
TEST_F(OrderSimTest, CheckedRoadRoundsAndRaisesToTheMinimumValue) {
  struct Case {
    const char* symbol;
    double quantity;
    double price;
    const char* shape;
  } cases[] = {
      // Rounded to 0 by the step, raised to one step (notional 30 USDT).
      {"BTCUSDT", 0.0001, 30000,
       "newClientOrderId=quor_ord_N&price=30000&quantity=0.001&recvWindow=5000&side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=T&"
       "type=LIMIT"},
      // Tick 0.001, whole-unit step: 2.123 and 10 (21.23 USDT, no raise).
      {"abc", 10.4, 2.123456,
       "newClientOrderId=quor_ord_N&price=2.123&quantity=10&recvWindow=5000&side=BUY&symbol=ABCUSDT&timeInForce=GTC&timestamp=T&type=LIMIT"},
      // Below 5 USDT: raised to the smallest multiple of the step that reaches it.
      {"XRPUSDT", 1, 0.5,
       "newClientOrderId=quor_ord_N&price=0.5&quantity=10&recvWindow=5000&side=BUY&symbol=XRPUSDT&timeInForce=GTC&timestamp=T&type=LIMIT"},
      // Tick and step of 0.25: the price stays on the tick, the raise lands on the step
      // (6.75, where 6.8 would be refused).
      {"qrt", 1, 0.75,
       "newClientOrderId=quor_ord_N&price=0.75&quantity=6.75&recvWindow=5000&side=BUY&symbol=QRTUSDT&timeInForce=GTC&timestamp=T&type=LIMIT"},
      {"QRTUSDT", 10, 1.25,
       "newClientOrderId=quor_ord_N&price=1.25&quantity=10&recvWindow=5000&side=BUY&symbol=QRTUSDT&timeInForce=GTC&timestamp=T&type=LIMIT"},
      {"QRTUSDT", 10.1, 1.62,
       "newClientOrderId=quor_ord_N&price=1.5&quantity=10&recvWindow=5000&side=BUY&symbol=QRTUSDT&timeInForce=GTC&timestamp=T&type=LIMIT"},
  };
  for (const auto& c : cases) {
    // Only the request log is emptied, not the guard's memory. The three QRTUSDT prices of 0.75,
    // 1.25 and 1.62 lie far more than half a percent apart, so each order is sent.
    sim.rest_server().clear_requests();
    Result<FuturesOrder> order = rt.block_on(
        place_checked_limit_order(client, c.symbol, "BUY", c.quantity, c.price, std::nullopt, std::nullopt));
    ASSERT_TRUE(order.ok()) << order.error();
    auto posts = requests_to(kOrder, "POST");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(shape(posts[0]), c.shape);
  }
}

// On a spot client the checked road ends in a spot order. The position side LONG has no effect and
// no positions are read, but symbol and side are still brought to normal form and the caller's id
// is kept.
TEST_F(OrderSimTest, SpotClientTakesThePlainOrder) {
  set_market_type(client, "spot");
  Result<FuturesOrder> order = rt.block_on(place_checked_limit_order(client, "btcusdt", "ALIŞ", 0.001, 60000,
                                                                     std::string("LONG"), std::string("quor_man_1")));
  ASSERT_TRUE(order.ok()) << order.error();
  auto posts = requests_to("/api/v3/order", "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(shape(posts[0]),
            "newClientOrderId=quor_man_1&price=60000&quantity=0.001&recvWindow=10000&side=BUY&symbol=BTCUSDT&timeInForce=GTC&timestamp=T&"
            "type=LIMIT");
  EXPECT_TRUE(requests_to("/fapi/v2/positionRisk").empty());
}

// ---- the position side --------------------------------------------------------------------

TEST_F(HedgeOrderSimTest, PositionSideFromDirectionExplicitSideAndPositionsHeld) {
  // ETHUSDT is held short and BNBUSDT long, while BTCUSDT has no position. These are the three
  // situations the cases below choose between.
  sim.set_futures_position("ETHUSDT", "SHORT", -0.5, 3500);
  sim.set_futures_position("BNBUSDT", "LONG", 2, 600);
  // An explicit LONG or SHORT wins, in any letter case. Without one, a held position decides for
  // both directions: with a short in ETHUSDT a buy and a sell both travel as SHORT. With nothing
  // held, a buy is LONG and a sell is SHORT.
  struct Case {
    const char* symbol;
    const char* side;
    std::optional<std::string> position_side;
    const char* expected;
  } cases[] = {
      {"BTCUSDT", "BUY", std::nullopt, "LONG"},           // nothing held
      {"BTCUSDT", "SELL", std::nullopt, "SHORT"},
      {"ETHUSDT", "BUY", std::nullopt, "SHORT"},          // a buy reduces the short
      {"ETHUSDT", "SELL", std::nullopt, "SHORT"},
      {"BNBUSDT", "SATIŞ", std::nullopt, "LONG"},         // a sell reduces the long
      {"BNBUSDT", "ALIŞ", std::nullopt, "LONG"},
      {"BTCUSDT", "BUY", std::string("short"), "SHORT"},  // explicit wins
      {"ETHUSDT", "SELL", std::string("Long"), "LONG"},
      {"ETHUSDT", "BUY", std::string("BOTH"), "SHORT"},   // not a position side: the table decides
  };
  for (const auto& c : cases) {
    sim.rest_server().clear_requests();
    const double price = c.symbol == std::string("BTCUSDT") ? 60000 : c.symbol == std::string("ETHUSDT") ? 3000 : 500;
    // Sells are priced half as high again: 4500 for ETHUSDT, where a buy has 3000. With a quantity
    // of 0.1 the smallest order is worth 50 USDT (0.1 at 500), well above the 5 USDT below which
    // quantities are raised.
    const double limit = (std::string(c.side) == "BUY" || std::string(c.side) == "ALIŞ") ? price : price * 1.5;
    Result<FuturesOrder> order = rt.block_on(place_checked_limit_order(client, c.symbol, c.side, 0.01 * 10, limit,
                                                                       c.position_side, std::nullopt));
    // A closing order larger than the position held may be refused; the side sent is the point.
    if (!order.ok()) {
      // -2022 is the one refusal accepted here; a different code would point to a fault in the
      // query itself.
      EXPECT_NE(order.error().find("-2022"), std::string::npos) << order.error();
    }
    auto posts = requests_to(kOrder, "POST");
    ASSERT_EQ(posts.size(), 1u);
    // In name order positionSide comes directly after the client order id, so the start of the
    // query is enough to judge it. The closing & makes sure that the whole value was compared.
    EXPECT_EQ(shape(posts[0]).rfind(std::string("newClientOrderId=quor_ord_N&positionSide=") + c.expected + "&", 0), 0u)
        << c.symbol << " " << c.side << ": " << posts[0].query;
    // The guard's memory is emptied after each case because cases share symbols, sides and prices.
    // A case answered as a repeat would send no POST, and there would be no query to look at.
    client->server_dedupe_map->set({});
  }
}

// When the positions cannot be read, the order still goes out with the side its direction
// suggests, and a warning is logged. The side may then differ from the one a successful read would
// give.
TEST_F(HedgeOrderSimTest, FailedPositionReadFallsBackToTheDirection) {
  // The short is what makes the fallback visible: with a working read this buy would travel as
  // SHORT, so LONG in the query can only come from the direction.
  sim.set_futures_position("ETHUSDT", "SHORT", -0.5, 3500);
  sim.script_fault(SimFault::exchange_error(-1000).on("/fapi/v2/positionRisk").times(5));
  log::Capture capture;
  Result<FuturesOrder> order = rt.block_on(
      place_checked_limit_order(client, "ETHUSDT", "BUY", 0.1, 3000, std::nullopt, std::nullopt));
  ASSERT_TRUE(order.ok()) << order.error();
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(shape(posts[0]).rfind("newClientOrderId=quor_ord_N&positionSide=LONG&", 0), 0u);
  bool warned = false;
  // Only the start of the message is compared, since the text of the failed read follows inside
  // the brackets.
  for (const auto& r : capture.records())
    if (r.message.rfind("⚠️ Pozisyon sorgusu başarısız (Hata: ", 0) == 0) warned = true;
  EXPECT_TRUE(warned);
}

// This call normalises more than the plain one: buy is sent as BUY, and the blanks around the id
// are trimmed. With no side given and nothing held, the buy becomes LONG.
TEST_F(HedgeOrderSimTest, WithPositionSideQueryTextInNameOrder) {
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
      client, "BTCUSDT", "buy", std::nullopt, 0.0123, 60000.12, std::string("  quor_man_42 ")));
  ASSERT_TRUE(order.ok()) << order.error();
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(shape(posts[0]),
            "newClientOrderId=quor_man_42&positionSide=LONG&price=60000.1&quantity=0.012&recvWindow=5000&side=BUY&"
            "symbol=BTCUSDT&timeInForce=GTC&timestamp=T&type=LIMIT");
  EXPECT_EQ(order->clientOrderId, "quor_man_42");
  // The clock was synchronised first, and the order carries the exchange's time.
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 1u);
}

// The mode of the account outranks the argument: LONG is given but left out, as a one-way account
// has no separate sides. An id of blanks counts as no id, so a generated one takes its place.
TEST_F(OrderSimTest, OneWayModeSendsNoPositionSideAndABlankIdIsReplacedByOneOfTheRoads) {
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
      client, "BTCUSDT", "sell", std::string("LONG"), 0.01, 70000, std::string("   ")));
  ASSERT_TRUE(order.ok()) << order.error();
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(shape(posts[0]),
            "newClientOrderId=quor_ord_N&price=70000&quantity=0.01&recvWindow=5000&side=SELL&symbol=BTCUSDT&timeInForce=GTC&timestamp=T&"
            "type=LIMIT");
}

TEST_F(OrderSimTest, QueryValuesArePercentEncodedBeforeSigning) {
  // A client order id that tries to add parameters travels encoded, and the signature covers
  // exactly the encoded text (the exchange then refuses the id's characters).
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
      client, "BTCUSDT", "BUY", std::nullopt, 0.01, 60000, std::string("a b&side=SELL")));
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  // The blank becomes %20, & becomes %26 and = becomes %3D, so the whole id stays inside one
  // value. The query keeps a single side parameter, BUY, instead of gaining a second one.
  EXPECT_EQ(shape(posts[0]),
            "newClientOrderId=a%20b%26side%3DSELL&price=60000&quantity=0.01&recvWindow=5000&side=BUY&"
            "symbol=BTCUSDT&timeInForce=GTC&timestamp=T&type=LIMIT");
  ASSERT_FALSE(order.ok());
  EXPECT_NE(order.error().find("-1100"), std::string::npos) << order.error();

  // A symbol that tries the same is no symbol the exchange lists: nothing is sent.
  sim.rest_server().clear_requests();
  Result<FuturesOrder> bent = rt.block_on(
      place_checked_limit_order(client, "BTCUSDT&side=SELL", "BUY", 0.01, 60000, std::nullopt, std::nullopt));
  ASSERT_FALSE(bent.ok());
  // The text shows how the symbol was treated: it was put in upper case and, as it does not end in
  // USDT, that ending was added. The result is looked up in the filters like any other name and is
  // not found there.
  EXPECT_EQ(bent.error().rfind("Order not sent: symbol filters of BTCUSDT&SIDE=SELLUSDT could not be read: ", 0),
            0u)
      << bent.error();
  EXPECT_TRUE(requests_to(kOrder).empty());
}

// ---- the clock retry and the error texts ----------------------------------------------------

TEST_F(OrderSimTest, ClockRefusalIsSentExactlyOnceMore) {
  // The refusal is scripted for one POST, so the second send reaches the simulator's normal
  // handling and is accepted.
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "POST"));
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
      client, "BTCUSDT", "BUY", std::nullopt, 0.01, 60000, std::nullopt));
  ASSERT_TRUE(order.ok()) << order.error();
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(shape(posts[0]), shape(posts[1]));  // the same order, a new timestamp and signature
  EXPECT_NE(posts[0].query, posts[1].query);
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 2u);  // before the first send, and the resync
  // One open order after two sends: the refused one left nothing behind, which is why this refusal
  // can be answered by sending again.
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 1u);
}

// Both sends meet -1021. There is no third, and the exchange's own text is returned because this
// code has no special message.
TEST_F(OrderSimTest, SecondClockRefusalIsFinal) {
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "POST").times(2));
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
      client, "BTCUSDT", "BUY", std::nullopt, 0.01, 60000, std::nullopt));
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().rfind("Order creation failed: 400 Bad Request {\"code\":-1021", 0), 0u) << order.error();
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 2u);
}

// Only a clock refusal earns a second send. Clear refusals would fail again, and after a lost or
// unclear answer the first order may exist, so another POST could double it.
TEST_F(OrderSimTest, NoResendAfterAnyOtherFailure) {
  // A lost answer is read back from the exchange instead (the transport tests show that); here
  // the reads fail too, so the outcome stays open.
  const SimFault unreadable = SimFault::error(503, -1001, "Internal error.").on(kOrder, "GET").times(2);
  struct Case {
    SimFault fault;
    const char* starts;
    std::optional<SimFault> then = std::nullopt;
  } cases[] = {
      // A known refusal of the first request keeps the exchange's own text.
      {SimFault::exchange_error(-4164).on(kOrder, "POST"), "Order creation failed: 400 Bad Request {\"code\":-4164"},
      {SimFault::exchange_error(-2019).on(kOrder, "POST"), "Order creation failed: 400 Bad Request {\"code\":-2019"},
      {SimFault::error(503, -1007, "Timeout waiting for response from backend server.").on(kOrder, "POST"),
       "Order creation failed: 503 Service Unavailable", unreadable},
      {SimFault::dropped().on(kOrder, "POST"), "Failed to send order request: ", unreadable},
      {SimFault::dropped().processed().on(kOrder, "POST"), "Failed to send order request: ", unreadable},
  };
  double price = 60000;
  for (const auto& c : cases) {
    sim.rest_server().clear_requests();
    // Faults left unused by the case before, such as a scripted read failure that was not needed,
    // would otherwise strike in the next case.
    sim.clear_faults();
    sim.script_fault(c.fault);
    if (c.then) sim.script_fault(*c.then);
    price += 100;  // each its own order: one of unknown outcome holds back an identical one
    Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
        client, "BTCUSDT", "BUY", std::nullopt, 0.01, price, std::nullopt));
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error().rfind(c.starts, 0), 0u) << order.error();
    EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u) << c.starts;
  }
}

// The user's texts apply to the answer to the second send. A -4164 on the first send keeps the
// exchange's words, as the test above shows, while the same code after a clock retry becomes the
// notional message.
TEST_F(OrderSimTest, RetriedRefusalsAreMappedToTheUsersTexts) {
  // The wording can decide as well as the code. A general -2010 keeps the raw text, but one that
  // speaks of Quantitative Rules gets its own message. A -2027 whose message speaks of the
  // position side gets the position side text instead of the leverage one.
  struct Case {
    SimFault second;
    std::string expected_start;
  } cases[] = {
      {SimFault::exchange_error(-2027), "TR: Kaldıraç / Maks Pozisyon Hatası (-2027): "},
      {SimFault::exchange_error(-1111), "Precision hatası: Fiyat veya miktar değeri, ETHUSDT asset'i için"},
      {SimFault::exchange_error(-4164), "Notional hatası: Emir nominal değeri çok küçük."},
      {SimFault::exchange_error(-2010), "Order creation failed: 400 Bad Request"},
      {SimFault::error(400, -2010, "Quantitative Rules violated, only reduceOnly order is allowed"),
       "TR: Binance Kantitatif Kural İhlali (-2010): "},
      {SimFault::error(400, -2027, "Position side -2027 mismatch"), "Position side hatası: {\"code\":-2027"},
  };
  for (const auto& c : cases) {
    sim.rest_server().clear_requests();
    sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "POST"));
    // Faults for the same request are used in the order they were scripted: the first POST gets
    // -1021, and the resend gets the answer under test.
    sim.script_fault(c.second.on(kOrder, "POST"));
    Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
        client, "ETHUSDT", "SELL", std::nullopt, 0.01, 4000, std::nullopt));
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error().rfind(c.expected_start, 0), 0u) << order.error();
    EXPECT_EQ(requests_to(kOrder, "POST").size(), 2u);
  }
  // The leverage text names the symbol in all four languages.
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "POST"));
  sim.script_fault(SimFault::exchange_error(-2027).on(kOrder, "POST"));
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
      client, "ETHUSDT", "SELL", std::nullopt, 0.01, 4000, std::nullopt));
  ASSERT_FALSE(order.ok());
  // The expected text comes from calling the mapping directly. This shows that the order road
  // hands over the symbol and the exchange's answer; it does not check the wording itself.
  EXPECT_EQ(order.error(), map_order_error("ETHUSDT", "400 Bad Request", R"({"code":-2027})"));
}

// The two synchronisations are treated differently. Before the first send a failure is tolerated,
// because the local clock may be good enough; after -1021 the exchange has just rejected the time,
// so without a fresh one the order is given up.
TEST_F(OrderSimTest, FailedClockSynchronisationUsesTheLocalClockAndAFailedResyncEndsTheOrder) {
  sim.script_fault(SimFault::error(500, -1000, "down").on("/fapi/v1/time"));
  log::Capture capture;
  Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
      client, "BTCUSDT", "BUY", std::nullopt, 0.01, 60000, std::nullopt));
  ASSERT_TRUE(order.ok()) << order.error();
  bool warned = false;
  for (const auto& r : capture.records())
    if (r.message == "⚠️ Sunucu zamanı alınamadı, yerel zaman kullanılıyor") warned = true;
  EXPECT_TRUE(warned);

  sim.rest_server().clear_requests();
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "POST"));
  // Two failures are needed: one for the synchronisation before the first send, which falls back
  // to the local clock, and one for the resync after the refusal, which ends the order.
  sim.script_fault(SimFault::error(500, -1000, "down").on("/fapi/v1/time").times(2));
  // The price differs from the 60000 of the order already resting from the first half of the test.
  order = rt.block_on(create_futures_limit_order_with_position_side(client, "BTCUSDT", "BUY", std::nullopt, 0.01,
                                                                    59000, std::nullopt));
  ASSERT_FALSE(order.ok());
  // The caller sees the error of the failed time request, not the -1021 that led to it.
  EXPECT_EQ(order.error().rfind("Server time request failed: 500 Internal Server Error", 0), 0u) << order.error();
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);
}

// ---- bans ------------------------------------------------------------------------------

TEST_F(OrderSimTest, OrderAnswersRecordABan) {
  for (bool plain : {true, false}) {
    // The ban recorded in the first pass would stop the second one before its order was sent.
    clear_global_ban(client);
    sim.rest_server().clear_requests();
    const std::int64_t until = sim.now_ms() + 600'000;
    // 418 with "banned until" for the plain order, 429 with Retry-After for the other.
    sim.script_fault((plain ? SimFault::banned(until) : SimFault::rate_limited(90)).on(kOrder, "POST"));
    Result<FuturesOrder> order =
        plain ? rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000))
              : rt.block_on(create_futures_limit_order_with_position_side(client, "BTCUSDT", "BUY", std::nullopt,
                                                                          0.01, 60000, std::nullopt));
    ASSERT_FALSE(order.ok());
    EXPECT_EQ(order.error().rfind(plain ? "Order creation failed: 418 " : "Order creation failed: 429 ", 0), 0u)
        << order.error();
    EXPECT_TRUE(client.shared().global_ban_active.load());
    const std::int64_t ban_end = client.shared().global_ban_until_ms.load();
    if (plain) {
      // The 418 answer names the moment the ban ends, so it must be stored exactly, to the
      // millisecond.
      EXPECT_EQ(ban_end, until);
    } else {
      // Retry-After gives a length and not a moment: 90 seconds are added to the clock when the
      // answer arrives. The exact reading is unknown to the test, hence the margin of five
      // seconds.
      EXPECT_NEAR(static_cast<double>(ban_end), static_cast<double>(now_ms() + 90'000), 5'000.0);
    }
    // Every later request meets the ban before anything is sent.
    Result<FuturesOrder> next = rt.block_on(
        place_checked_limit_order(client, "ETHUSDT", "BUY", 0.01, 3000, std::nullopt, std::nullopt));
    // The order that is stopped has another symbol and may take another road than the one that
    // brought the ban, since the ban belongs to the client's shared state.
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().rfind("🚫 SYSTEM BANNED! Remaining time: ", 0), 0u) << next.error();
    EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);
  }
}

// A 429 does not always mean a ban. With -1015 the account has placed too many orders, and
// recording a ban for it would block the client's later requests, including the one that closes a
// position.
TEST_F(OrderSimTest, OrderCountRefusalRefusesTheOrderAloneAndACloseStillGoesOut) {
  // The exchange counts new orders per account: the one above the count is refused (429,
  // -1015, no Retry-After) and the address is not banned, so the position can still be closed.
  constexpr const char* kRefusal =
      R"({"code":-1015,"msg":"Too many new orders; current limit is 300 orders per TEN_SECONDS."})";
  struct Case {
    const char* name;
    // The limit calls return an order struct and the market call returns JSON. Each lambda reduces
    // its result to the status or the error, so that one loop can check all of them.
    std::function<Result<std::string>()> place;
    std::string error;
  } cases[] = {
      {"plain limit",
       [&]() -> Result<std::string> {
         Result<FuturesOrder> o = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000));
         if (!o) return o.take_error();
         return o->status;
       },
       std::string("Order creation failed: 429 Too Many Requests ") + kRefusal},
      {"limit with the clock retry",
       [&]() -> Result<std::string> {
         Result<FuturesOrder> o = rt.block_on(create_futures_limit_order_with_position_side(
             client, "BTCUSDT", "BUY", std::nullopt, 0.01, 60000, std::nullopt));
         if (!o) return o.take_error();
         return o->status;
       },
       std::string("Order creation failed: 429 Too Many Requests ") + kRefusal},
      {"market",
       [&]() -> Result<std::string> {
         Result<nlohmann::json> o = rt.block_on(
             create_futures_market_order(client, "BTCUSDT", "BUY", 0.01, std::nullopt, false, std::nullopt));
         if (!o) return o.take_error();
         // value falls back to an empty text when the answer has no status, so a short
         // acknowledgement does not throw here.
         return o->value("status", "");
       },
       std::string("Market order failed: 429 Too Many Requests ") + kRefusal},
  };
  for (const auto& c : cases) {
    sim.reset_accounts();
    sim.rest_server().clear_requests();
    // A long of 0.02 in one-way mode, where the side is BOTH. Selling 0.02 afterwards closes it
    // exactly.
    sim.set_futures_position("BTCUSDT", "BOTH", 0.02, 60000);
    // One refusal is scripted, and the order under test uses it up. The close that follows is the
    // second POST and is handled normally.
    sim.script_fault(SimFault::too_many_orders().on(kOrder, "POST"));
    log::Capture capture;
    Result<std::string> refused = c.place();
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
    // A ban would show in three places: the active flag, the remaining time and the log. All three
    // are checked, since code elsewhere may go by any one of them.
    EXPECT_FALSE(client.shared().global_ban_active.load()) << c.name;
    EXPECT_FALSE(ban_remaining_seconds(client).has_value()) << c.name;
    EXPECT_FALSE(capture.contains("BAN DETECTED")) << c.name;
    EXPECT_TRUE(sim.open_orders(SimMarket::futures).empty()) << c.name;

    // The reduce-only close that follows is sent and fills: the position is gone.
    Result<nlohmann::json> close = rt.block_on(
        create_futures_market_order(client, "BTCUSDT", "SELL", 0.02, std::nullopt, true, std::nullopt));
    ASSERT_TRUE(close.ok()) << c.name << ": " << close.error();
    // The answer is the exchange's acknowledgement; the book has the order filled.
    ASSERT_TRUE(close->contains("orderId")) << close->dump();
    // The id is read as a 64-bit number, because the simulator's ids do not fit into 32 bits.
    std::optional<testing::SimOrder> filled = sim.order(SimMarket::futures, (*close)["orderId"].get<std::int64_t>());
    ASSERT_TRUE(filled.has_value()) << c.name;
    EXPECT_EQ(filled->status, "FILLED") << c.name;
    EXPECT_TRUE(filled->reduce_only) << c.name;
    std::optional<testing::SimPosition> left = sim.position("BTCUSDT");
    // A position that is absent and one with amount 0 both count as closed. The text after the
    // check is built only on failure, and failure requires a position to be present, so the amount
    // is not read from an empty optional.
    EXPECT_TRUE(!left || left->amount == 0) << c.name << ": " << left->amount;
    EXPECT_TRUE(sim.positions().empty()) << c.name;
    auto posts = requests_to(kOrder, "POST");
    ASSERT_EQ(posts.size(), 2u) << c.name;
    // The first POST is the refused order and the second is the close. Its reduceOnly flag is what
    // keeps the sale from opening a short if it were larger than the position.
    EXPECT_NE(posts[1].query.find("reduceOnly=true"), std::string::npos) << posts[1].query;
  }
}

TEST_F(OrderSimTest, MissingCredentials) {
  set_credentials(client, BinanceCredentials{});
  // The stored value is removed altogether, so the calls below meet a client with no credentials,
  // not one whose credentials are blank.
  client->credentials.set(std::nullopt);
  Result<FuturesOrder> plain = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "API credentials not set");
  // The checked road reports the missing credentials in the same words as the plain call, so they
  // are not disguised as unreadable filters.
  Result<FuturesOrder> checked = rt.block_on(
      place_checked_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000, std::nullopt, std::nullopt));
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "API credentials not set");
  EXPECT_TRUE(requests_to(kOrder).empty());
}

}  // namespace
}  // namespace quorvel::binance::test
