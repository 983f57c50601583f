// Cancellation of one order, cancel-all and market orders against the exchange simulator:
// exact query texts, the clock synchronisation of a cancel, the one resend after a clock
// refusal (and none after any other failure), spot and futures paths.

#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance_orders_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance::test {
namespace {

constexpr const char* kOrder = "/fapi/v1/order";

class CancelTest : public OrderSimTest {
 protected:
  // A resting futures order placed straight through the exchange's own road.
  std::uint64_t resting_order(const std::string& symbol = "BTCUSDT", double price = 60000) {
    Result<FuturesOrder> order = rt.block_on(create_futures_limit_order(client, symbol, "BUY", 0.01, price));
    EXPECT_TRUE(order.ok()) << order.error();
    sim.rest_server().clear_requests();
    return order.ok() ? order->orderId : 0;
  }
};

// ---- one order -----------------------------------------------------------------------------

TEST_F(CancelTest, CancelSynchronisesTheClockAndSendsTheFixedQuery) {
  const std::uint64_t id = resting_order();
  Result<nlohmann::json> answer = rt.block_on(cancel_futures_order(client, "BTCUSDT", id));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->value("status", ""), "CANCELED");
  auto deletes = requests_to(kOrder, "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(shape(deletes[0]), "symbol=BTCUSDT&orderId=" + std::to_string(id) + "&timestamp=T&recvWindow=5000");
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 1u);
  EXPECT_TRUE(sim.open_orders(SimMarket::futures).empty());
}

TEST_F(CancelTest, CancelCorrectsTheClockOfLaterRequests) {
  sim.set_clock_skew(-30s);  // every local timestamp is ahead of the exchange
  const std::uint64_t id = [&] {
    Result<FuturesOrder> order = rt.block_on(create_futures_limit_order_with_position_side(
        client, "BTCUSDT", "BUY", std::nullopt, 0.01, 60000, std::nullopt));
    EXPECT_TRUE(order.ok()) << order.error();
    return order.ok() ? order->orderId : 0;
  }();
  set_time_offset(client, 0);
  ASSERT_TRUE(rt.block_on(cancel_futures_order(client, "BTCUSDT", id)).ok());
  EXPECT_GT(get_time_offset(client), 25'000);
  // The plain limit order signs with the corrected clock and is accepted the first time.
  sim.rest_server().clear_requests();
  ASSERT_TRUE(rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 60000)).ok());
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);
}

TEST_F(CancelTest, UnknownOrderIsRefusedWithoutRetry) {
  Result<nlohmann::json> answer = rt.block_on(cancel_futures_order(client, "BTCUSDT", 123456789));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Order cancellation failed: 400 Bad Request {\"code\":-2011", 0), 0u)
      << answer.error();
  EXPECT_EQ(requests_to(kOrder, "DELETE").size(), 1u);
}

TEST_F(CancelTest, TimestampRefusalSynchronisesAgainAndRetriesOnce) {
  const std::uint64_t id = resting_order();
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "DELETE"));
  log::Capture capture;
  Result<nlohmann::json> answer = rt.block_on(cancel_futures_order(client, "BTCUSDT", id));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(requests_to(kOrder, "DELETE").size(), 2u);
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 2u);
  EXPECT_TRUE(capture.contains("Cancel order timestamp hatası, sunucu zamanı ile yeniden deneniyor..."));

  // A second refusal is final.
  const std::uint64_t other = resting_order("ETHUSDT", 3000);
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "DELETE").times(2));
  answer = rt.block_on(cancel_futures_order(client, "ETHUSDT", other));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Order cancellation failed: 400 Bad Request {\"code\":-1021", 0), 0u)
      << answer.error();
  EXPECT_EQ(requests_to(kOrder, "DELETE").size(), 2u);
}

TEST_F(CancelTest, FailedSynchronisationUsesTheLocalClockThenEndsAFailedRetry) {
  const std::uint64_t id = resting_order();
  sim.script_fault(SimFault::error(500, -1000, "down").on("/fapi/v1/time"));
  log::Capture capture;
  Result<nlohmann::json> answer = rt.block_on(cancel_futures_order(client, "BTCUSDT", id));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(capture.contains("⚠️ Sunucu zamanı alınamadı, yerel zaman kullanılıyor"));
  auto deletes = requests_to(kOrder, "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NEAR(static_cast<double>(timestamp_of(deletes[0])), static_cast<double>(now_ms()), 5000.0);

  const std::uint64_t other = resting_order("ETHUSDT", 3000);
  sim.script_fault(SimFault::error(500, -1000, "down").on("/fapi/v1/time").times(2));
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "DELETE"));
  answer = rt.block_on(cancel_futures_order(client, "ETHUSDT", other));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Server time request failed: 500 Internal Server Error", 0), 0u) << answer.error();
  EXPECT_EQ(requests_to(kOrder, "DELETE").size(), 1u);
}

TEST_F(CancelTest, SpotCancelUsesFiveSecondsAndEmptyKeysAreRefused) {
  set_market_type(client, "spot");
  Result<nlohmann::json> answer = rt.block_on(cancel_futures_order(client, "BTCUSDT", 42));
  ASSERT_FALSE(answer.ok());
  auto deletes = requests_to("/api/v3/order", "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(shape(deletes[0]), "symbol=BTCUSDT&orderId=42&timestamp=T&recvWindow=5000");

  BinanceCredentials empty_secret;
  empty_secret.apiKey = kApiKey;
  set_credentials(client, empty_secret);
  answer = rt.block_on(cancel_futures_order(client, "BTCUSDT", 42));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "API credentials not set");
  EXPECT_EQ(requests_to("/api/v3/order", "DELETE").size(), 1u);
}

TEST_F(CancelTest, BanAnswerToACancelIsRecorded) {
  sim.script_fault(SimFault::banned(sim.now_ms() + 300'000).on(kOrder, "DELETE"));
  Result<nlohmann::json> answer = rt.block_on(cancel_futures_order(client, "BTCUSDT", 1));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Order cancellation failed: 418 ", 0), 0u) << answer.error();
  EXPECT_TRUE(client.shared().global_ban_active.load());
}

// ---- cancel-all ---------------------------------------------------------------------------

TEST_F(CancelTest, CancelAllOnFuturesAndSpot) {
  resting_order("BTCUSDT", 60000);
  resting_order("BTCUSDT", 59000);
  resting_order("ETHUSDT", 3000);
  Result<nlohmann::json> answer = rt.block_on(cancel_all_open_orders(client, "BTCUSDT"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto deletes = requests_to("/fapi/v1/allOpenOrders", "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(shape(deletes[0]), "symbol=BTCUSDT&timestamp=T&recvWindow=5000");
  EXPECT_TRUE(sim.open_orders(SimMarket::futures, "BTCUSDT").empty());
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "ETHUSDT").size(), 1u);

  set_market_type(client, "spot");
  ASSERT_TRUE(rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.001, 60000)).ok());
  sim.rest_server().clear_requests();
  answer = rt.block_on(cancel_all_open_orders(client, "BTCUSDT"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  deletes = requests_to("/api/v3/openOrders", "DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(shape(deletes[0]), "symbol=BTCUSDT&timestamp=T&recvWindow=10000");
  EXPECT_TRUE(answer->is_array());
  EXPECT_TRUE(sim.open_orders(SimMarket::spot, "BTCUSDT").empty());

  // Nothing left: the exchange's answer is returned as it is.
  sim.rest_server().clear_requests();
  answer = rt.block_on(cancel_all_open_orders(client, "BTCUSDT"));
  if (!answer.ok()) {
    EXPECT_EQ(answer.error().rfind("Cancel all open orders failed: 400 Bad Request ", 0), 0u) << answer.error();
  }
  EXPECT_EQ(requests_to("/api/v3/openOrders", "DELETE").size(), 1u);
}

TEST_F(CancelTest, CancelAllResendsOnceAfterAClockRefusalWithoutTouchingTheOffset) {
  resting_order();
  sim.script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/allOpenOrders"));
  Result<nlohmann::json> answer = rt.block_on(cancel_all_open_orders(client, "BTCUSDT"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto deletes = requests_to("/fapi/v1/allOpenOrders", "DELETE");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(shape(deletes[1]), "symbol=BTCUSDT&timestamp=T&recvWindow=5000");
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 1u);
  EXPECT_EQ(get_time_offset(client), 0);

  sim.rest_server().clear_requests();
  sim.script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/allOpenOrders").times(2));
  answer = rt.block_on(cancel_all_open_orders(client, "BTCUSDT"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Cancel all open orders failed: 400 Bad Request {\"code\":-1021", 0), 0u)
      << answer.error();
  EXPECT_EQ(requests_to("/fapi/v1/allOpenOrders").size(), 2u);

  sim.rest_server().clear_requests();
  sim.script_fault(SimFault::exchange_error(-1000).on("/fapi/v1/allOpenOrders"));
  answer = rt.block_on(cancel_all_open_orders(client, "BTCUSDT"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(requests_to("/fapi/v1/allOpenOrders").size(), 1u);
}

// ---- market orders ------------------------------------------------------------------------

TEST_F(OrderSimTest, MarketOrderQueryTexts) {
  sim.set_futures_position("BTCUSDT", "BOTH", 0.5, 60000);
  struct Case {
    const char* market;
    const char* symbol;
    const char* side;
    double quantity;
    std::optional<std::string> position_side;
    bool reduce_only;
    std::optional<std::string> client_order_id;
    const char* path;
    const char* shape;
  } cases[] = {
      {"futures", "BTCUSDT", "sell", 0.1234, std::nullopt, true, std::nullopt, kOrder,
       "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.123&newClientOrderId=quor_ord_N&reduceOnly=true&timestamp=T&"
       "recvWindow=5000"},
      // A given id is sent trimmed (the exchange takes no blanks in one).
      {"futures", "SOLUSDT", "BUY", 3.7, std::nullopt, false, std::string(" quor_close_1"), kOrder,
       "symbol=SOLUSDT&side=BUY&type=MARKET&quantity=4&newClientOrderId=quor_close_1&timestamp=T&recvWindow=5000"},
      {"futures", "ETHUSDT", "buy", 0.5, std::nullopt, false, std::nullopt, kOrder,
       "symbol=ETHUSDT&side=BUY&type=MARKET&quantity=0.500&newClientOrderId=quor_ord_N&timestamp=T&recvWindow=5000"},
      // A step of 0.25: a whole multiple of it, which the exchange takes.
      {"futures", "QRTUSDT", "BUY", 6.8, std::nullopt, false, std::nullopt, kOrder,
       "symbol=QRTUSDT&side=BUY&type=MARKET&quantity=6.75&newClientOrderId=quor_ord_N&timestamp=T&recvWindow=5000"},
      // Spot: neither a position side nor reduceOnly.
      {"spot", "BTCUSDT", "buy", 0.001, std::string("LONG"), true, std::nullopt, "/api/v3/order",
       "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.00100&newClientOrderId=quor_ord_N&timestamp=T&"
       "recvWindow=10000"},
  };
  for (const auto& c : cases) {
    set_market_type(client, c.market);
    sim.rest_server().clear_requests();
    Result<nlohmann::json> answer = rt.block_on(create_futures_market_order(
        client, c.symbol, c.side, c.quantity, c.position_side, c.reduce_only, c.client_order_id));
    auto posts = requests_to(c.path, "POST");
    ASSERT_EQ(posts.size(), 1u) << c.symbol;
    EXPECT_EQ(shape(posts[0]), c.shape);
    if (!c.client_order_id) {
      EXPECT_TRUE(answer.ok()) << c.symbol << ": " << answer.error();
    }
  }
}

// Without the step size the quantity would go out unrounded, and one that rounds to nothing
// is no order: both are refused before anything is sent, as on the limit roads.
TEST_F(OrderSimTest, MarketOrderIsNotSentWithoutFiltersOrWithAZeroQuantity) {
  struct Case {
    const char* market;
    const char* symbol;
    double quantity;
    std::optional<SimFault> fault;
    const char* error;
    bool whole_text;
  } cases[] = {
      // First, while no exchange information is stored yet.
      {"futures", "BTCUSDT", 0.01, SimFault::html(403).on("/fapi/v1/exchangeInfo").times(3),
       "Order not sent: symbol filters of BTCUSDT could not be read: ", false},
      {"futures", "FOOUSDT", 0.1 + 0.2, std::nullopt,
       "Order not sent: symbol filters of FOOUSDT could not be read: Symbol FOOUSDT not found in exchange info", true},
      {"futures", "ETHUSDT", 0.0004, std::nullopt,
       "Miktar precision yuvarlaması sonucu geçersiz (0): quantity=0.0004, step_size=0.001", true},
      {"futures", "ABCUSDT", 0.4, std::nullopt,
       "Miktar precision yuvarlaması sonucu geçersiz (0): quantity=0.4, step_size=1", true},
      {"futures", "ETHUSDT", -1, std::nullopt,
       "Miktar precision yuvarlaması sonucu geçersiz (0): quantity=-1, step_size=0.001", true},
      {"spot", "BTCUSDT", 0.000001, std::nullopt,
       "Miktar precision yuvarlaması sonucu geçersiz (0): quantity=0.000001, step_size=0.00001", true},
  };
  for (const auto& c : cases) {
    set_market_type(client, c.market);
    sim.clear_faults();
    if (c.fault) sim.script_fault(*c.fault);
    sim.rest_server().clear_requests();
    Result<nlohmann::json> answer =
        rt.block_on(create_futures_market_order(client, c.symbol, "BUY", c.quantity, std::nullopt, false, std::nullopt));
    ASSERT_FALSE(answer.ok()) << c.symbol;
    if (c.whole_text) {
      EXPECT_EQ(answer.error(), c.error);
    } else {
      EXPECT_EQ(answer.error().rfind(c.error, 0), 0u) << answer.error();
    }
    // The simulator's record: no order, and not even the clock was asked.
    EXPECT_TRUE(requests_to(kOrder).empty()) << c.symbol;
    EXPECT_TRUE(requests_to("/api/v3/order").empty()) << c.symbol;
    EXPECT_TRUE(requests_to("/api/v3/time").empty()) << c.symbol;
  }
  EXPECT_EQ(sim.counters().orders_placed, 0u);
}

TEST_F(HedgeOrderSimTest, MarketOrderWithPositionSideSendsNoReduceOnly) {
  sim.set_futures_position("BTCUSDT", "LONG", 0.5, 60000);
  Result<nlohmann::json> answer =
      rt.block_on(create_futures_market_order(client, "BTCUSDT", "SELL", 0.2, std::string("LONG"), true, std::nullopt));
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(shape(posts[0]),
            "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.200&newClientOrderId=quor_ord_N&positionSide=LONG&timestamp=T&"
            "recvWindow=5000");
  EXPECT_EQ(answer->value("positionSide", ""), "LONG");
  EXPECT_EQ(sim.position("BTCUSDT", "LONG")->amount, 0.3);

  // Without a client order id given, the road makes one: every order can be read back by it.
  sim.rest_server().clear_requests();
  answer = rt.block_on(create_futures_market_order(client, "BTCUSDT", "sell", 0.1, std::string("LONG"), false,
                                                   std::nullopt));
  ASSERT_TRUE(answer.ok()) << answer.error();
  posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(shape(posts[0]),
            "symbol=BTCUSDT&side=SELL&type=MARKET&quantity=0.100&newClientOrderId=quor_ord_N&positionSide=LONG&timestamp=T&"
            "recvWindow=5000");
}

TEST_F(OrderSimTest, MarketOrderResendsOnlyAfterAClockRefusal) {
  // One clock refusal: one resend with the futures server time; the offset stays.
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "POST"));
  Result<nlohmann::json> answer =
      rt.block_on(create_futures_market_order(client, "ETHUSDT", "BUY", 0.01, std::nullopt, false, std::nullopt));
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(shape(posts[0]), shape(posts[1]));
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 1u);
  EXPECT_EQ(get_time_offset(client), 0);
  EXPECT_EQ(sim.counters().fills, 1u);

  // Two: the second answer is final.
  sim.rest_server().clear_requests();
  sim.script_fault(SimFault::exchange_error(-1021).on(kOrder, "POST").times(2));
  answer = rt.block_on(create_futures_market_order(client, "ETHUSDT", "BUY", 0.01, std::nullopt, false, std::nullopt));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Market order failed: 400 Bad Request {\"code\":-1021", 0), 0u) << answer.error();
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 2u);

  // Any other failure: no resend. (A lost answer is read back from the exchange; here the
  // reads fail too, so the outcome stays open.)
  const SimFault unreadable = SimFault::error(503, -1001, "Internal error.").on(kOrder, "GET").times(2);
  struct Case {
    SimFault fault;
    const char* starts;
    std::optional<SimFault> then = std::nullopt;
  } cases[] = {
      {SimFault::exchange_error(-2019).on(kOrder, "POST"), "Market order failed: 400 Bad Request {\"code\":-2019"},
      {SimFault::error(503, -1007, "Timeout waiting for response from backend server.").on(kOrder, "POST"),
       "Market order failed: 503 Service Unavailable", unreadable},
      {SimFault::rate_limited(30).on(kOrder, "POST"), "Market order failed: 429 Too Many Requests"},
      {SimFault::dropped().processed().on(kOrder, "POST"), "Failed to send market order request: ", unreadable},
  };
  double quantity = 0.01;
  for (const auto& c : cases) {
    clear_global_ban(client);
    sim.rest_server().clear_requests();
    sim.script_fault(c.fault);
    if (c.then) sim.script_fault(*c.then);
    // Each its own order: one of unknown outcome holds back an identical one.
    quantity += 0.01;
    answer = rt.block_on(create_futures_market_order(client, "ETHUSDT", "BUY", quantity, std::nullopt, false, std::nullopt));
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().rfind(c.starts, 0), 0u) << answer.error();
    EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u) << c.starts;
  }
}

TEST_F(OrderSimTest, SpotMarketOrderWithoutServerTimeUsesTheLocalClockLessTwoSeconds) {
  set_market_type(client, "spot");
  sim.script_fault(SimFault::error(500, -1000, "down").on("/api/v3/time"));
  const std::int64_t before = now_ms();
  Result<nlohmann::json> answer =
      rt.block_on(create_futures_market_order(client, "BTCUSDT", "BUY", 0.001, std::nullopt, false, std::nullopt));
  const std::int64_t after = now_ms();
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto posts = requests_to("/api/v3/order", "POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_GE(timestamp_of(posts[0]), before - 2000);
  EXPECT_LE(timestamp_of(posts[0]), after - 2000);
  EXPECT_NE(signed_text(posts[0]).find("&recvWindow=10000"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::binance::test
