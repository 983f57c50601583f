// Orders on warm connections, against the exchange simulator (real TLS on loopback): every
// request of the exchange client takes one kept-alive connection (more only when requests run
// at once); an order is never sent twice, and one whose answer was lost is read back from the
// exchange by the client order id it always carries and the finding reported (an order not
// found stays of unknown outcome, and an identical one is not sent meanwhile); the answers the
// exchange calls failed operations are not read back; connections the exchange closes while
// idle are replaced; time limits and certificate checks hold.
//
// The client and the simulator share a manual clock, so the reads over an order's window cost
// no real time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binance/transport/client.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/account/seen_orders.hpp"
#include "binance/orders/order_settle.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/signing.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/binance_doubles.hpp"
#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/net/tunnel_proxy.hpp"

namespace quorvel::binance::test {
namespace binance_orders_transport_test {

using namespace std::chrono_literals;
using testing::ExchangeHostsEnv;
using testing::ExchangeSim;
using testing::RecordedRequest;
using testing::ScriptServer;
using testing::SimFault;
using testing::SimMarket;

constexpr const char* kApiKey = "trnKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
constexpr const char* kSecret = "trnSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";
constexpr const char* kOrder = "/fapi/v1/order";

ExchangeSim::Options sim_options(std::chrono::milliseconds idle_timeout) {
  ExchangeSim::Options o;
  o.threads = 1;
  o.rest_idle_timeout = idle_timeout;
  return o;
}

// The timestamp a signed request carried.
std::int64_t timestamp_of(const RecordedRequest& r) {
  auto at = r.query.find("timestamp=");
  if (at == std::string::npos) return -1;
  at += 10;
  auto end = r.query.find_first_not_of("0123456789", at);
  return std::stoll(r.query.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

class TransportSimTest : public ::testing::Test {
 protected:
  explicit TransportSimTest(std::chrono::milliseconds idle_timeout = 30s,
                            std::chrono::milliseconds total_timeout = 10s)
      : sim(sim_options(idle_timeout)),
        clock(std::make_shared<runtime::ManualClock>(testing::local_now_ms())),
        shared(make_exchange_shared({clock, testing::trusting_http_options(sim.ca_file(), total_timeout)})),
        client(create_binance_client(shared)) {}

  void SetUp() override {
    sim.set_time(clock->now_ms());
    sim.add_api_key(kApiKey, kSecret);
    set_credentials(client, testing::test_credentials(kApiKey, kSecret));
  }

  std::vector<RecordedRequest> requests_to(const std::string& path, const std::string& method = {}) const {
    std::vector<RecordedRequest> out;
    for (auto& r : sim.requests())
      if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
    return out;
  }

  std::size_t connections() { return sim.rest_server().connections_accepted(); }

  // Runs the task to its end, moving the client's clock and the exchange's together.
  template <class T>
  T run(runtime::Task<T> task) {
    return testing::run_on_sim_clock(rt, *clock, sim, std::move(task), "transport-test");
  }

  ExchangeSim sim;
  ExchangeHostsEnv env = testing::hosts_env_for(sim);
  std::shared_ptr<runtime::ManualClock> clock;
  std::shared_ptr<ExchangeShared> shared;
  BinanceClient client;
  runtime::Runtime rt{2};
};

runtime::Task<Result<FuturesOrder>> limit_with_id(const BinanceClient& client, double price, std::string id) {
  std::optional<std::string> client_order_id = std::move(id);
  co_return co_await create_futures_limit_order_with_position_side(client, "BTCUSDT", "BUY", std::nullopt, 0.01,
                                                                   price, std::move(client_order_id));
}

runtime::Task<Result<nlohmann::json>> market_buy(const BinanceClient& client, double quantity = 0.05) {
  co_return co_await create_futures_market_order(client, "ETHUSDT", "BUY", quantity, std::nullopt, false, std::nullopt);
}

// The client order id a request was sent with.
std::string sent_client_order_id(const RecordedRequest& r) {
  for (const std::string& part : {r.query, r.body}) {
    const std::size_t at = part.find("newClientOrderId=");
    if (at == std::string::npos) continue;
    const std::size_t from = at + 17;
    return part.substr(from, part.find('&', from) - from);
  }
  return {};
}

TEST_F(TransportSimTest, EveryRequestTakesTheOneWarmConnection) {
  for (int i = 0; i < 8; ++i) {
    std::optional<std::string> side = std::string("LONG");
    Result<FuturesOrder> order =
        run(place_checked_limit_order(client, "BTCUSDT", "BUY", 0.01, 50000 + 100 * i, side, std::nullopt));
    ASSERT_TRUE(order.ok()) << order.error();
    Result<nlohmann::json> cancelled = run(cancel_futures_order(client, "BTCUSDT", order->orderId));
    ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  }
  Result<nlohmann::json> market = run(market_buy(client));
  ASSERT_TRUE(market.ok()) << market.error();
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 9u);
  EXPECT_EQ(requests_to(kOrder, "DELETE").size(), 8u);
  EXPECT_GE(requests_to("/fapi/v1/time").size(), 16u);  // the clock reads stay
  EXPECT_EQ(connections(), 1u);
  ExchangeTransport transport = get_exchange_transport(client);
  ASSERT_TRUE(transport.keepalive);
  EXPECT_EQ(transport.keepalive->connections_opened(), 1u);
}

TEST_F(TransportSimTest, OrdersAtOnceOpenConnectionsOnlyForTheConcurrency) {
  constexpr int kAtOnce = 6;
  std::vector<std::future<Result<FuturesOrder>>> running;
  for (int i = 0; i < kAtOnce; ++i) {
    running.push_back(std::async(std::launch::async, [this, i] {
      std::optional<std::string> side = std::string("LONG");
      return rt.block_on(place_checked_limit_order(client, "BTCUSDT", "BUY", 0.01, 40000 + 100 * i, side, std::nullopt));
    }));
  }
  for (auto& f : running) {
    Result<FuturesOrder> order = f.get();
    EXPECT_TRUE(order.ok()) << order.error();
  }
  const std::size_t opened = connections();
  EXPECT_LE(opened, static_cast<std::size_t>(2 * kAtOnce));  // at most the reads and posts running at once
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), static_cast<std::size_t>(kAtOnce));
  for (const auto& o : sim.open_orders(SimMarket::futures, "BTCUSDT")) {
    Result<nlohmann::json> cancelled = run(cancel_futures_order(client, "BTCUSDT", static_cast<std::uint64_t>(o.order_id)));
    ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  }
  EXPECT_EQ(connections(), opened);  // one at a time again: the warm ones serve
  EXPECT_EQ(requests_to(kOrder, "POST").size(), static_cast<std::size_t>(kAtOnce));
}

// The exchange reads the whole order, places it, and drops the connection without an answer.
TEST_F(TransportSimTest, LostAnswerIsSettledByReadingTheOrderBack) {
  // With a client order id: read by that id.
  sim.script_fault(SimFault::dropped().processed().on(kOrder, "POST"));
  Result<FuturesOrder> order = run(limit_with_id(client, 60000, "quor_lost_1"));
  ASSERT_TRUE(order.ok()) << order.error();
  ASSERT_EQ(requests_to(kOrder, "POST").size(), 1u);  // never sent again
  auto placed = sim.open_orders(SimMarket::futures, "BTCUSDT");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(order->orderId, static_cast<std::uint64_t>(placed[0].order_id));
  EXPECT_EQ(order->clientOrderId, "quor_lost_1");
  EXPECT_EQ(order->status, "NEW");
  auto reads = requests_to(kOrder, "GET");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_NE(reads[0].query.find("origClientOrderId=quor_lost_1"), std::string::npos) << reads[0].query;

  // Without one given (the plain limit order, the market order): by the id made for it.
  sim.script_fault(SimFault::dropped().processed().on(kOrder, "POST"));
  Result<FuturesOrder> plain = run(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.02, 59000));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_NE(plain->orderId, 0u);
  EXPECT_EQ(plain->clientOrderId.value_or("").rfind("quor_ord_", 0), 0u);
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 2u);

  sim.script_fault(SimFault::dropped().processed().on(kOrder, "POST"));
  Result<nlohmann::json> market = run(market_buy(client));
  ASSERT_TRUE(market.ok()) << market.error();
  EXPECT_EQ(market->value("status", ""), "FILLED");
  EXPECT_EQ(market->value("type", ""), "MARKET");
  const std::vector<RecordedRequest> posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(market->value("clientOrderId", ""), sent_client_order_id(posts[2]));
  reads = requests_to(kOrder, "GET");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_NE(reads[2].query.find("origClientOrderId=" + sent_client_order_id(posts[2])), std::string::npos);
  EXPECT_TRUE(requests_to("/fapi/v1/allOrders", "GET").empty());
  EXPECT_EQ(sim.counters().fills, 1u);  // the market order filled once
}

TEST_F(TransportSimTest, AnOrderNotFoundStaysUnknownAndAnIdenticalOneIsNotSentMeanwhile) {
  // Read by the connection, dropped before the exchange took it: not found at once, read again
  // every 2 s over its receive window and 10 s more, and then still of unknown outcome: the
  // exchange names no moment after which it could no longer execute it.
  sim.script_fault(SimFault::dropped().on(kOrder, "POST"));
  const std::int64_t started = clock->now_ms();
  Result<FuturesOrder> order = run(limit_with_id(client, 60000, "quor_gone"));
  ASSERT_FALSE(order.ok());
  const std::string& text = order.error();
  EXPECT_EQ(text.rfind("Failed to send order request: HTTP request failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("; order outcome unknown: checked order with client order id \"quor_gone\" of BTCUSDT: not "
                      "found on the exchange yet; the exchange may still execute it: check its open orders and "
                      "positions before placing it again"),
            std::string::npos)
      << text;
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 1u);
  auto reads = requests_to(kOrder, "GET");
  ASSERT_GE(reads.size(), 8u);  // every 2 s over 15 s
  EXPECT_GT(timestamp_of(reads.back()), timestamp_of(posts[0]) + 5000 + 10000);  // past timestamp + recvWindow + 10 s
  EXPECT_LE(timestamp_of(reads[reads.size() - 2]), timestamp_of(posts[0]) + 5000 + 10000);
  EXPECT_GE(clock->now_ms() - started, 15000);
  EXPECT_TRUE(sim.open_orders(SimMarket::futures).empty());

  // The same order again, under another id: the first is read, still not found, and the
  // second is not sent. Another price is another order, and goes out.
  Result<FuturesOrder> again = run(limit_with_id(client, 60000, "quor_again"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(),
            "Order not sent: an identical order (client order id \"quor_gone\") sent at " +
                std::to_string(timestamp_of(posts[0])) +
                " has an unknown outcome and the exchange may still execute it: check its open orders and positions "
                "before placing it again");
  EXPECT_NE(requests_to(kOrder, "GET").back().query.find("origClientOrderId=quor_gone"), std::string::npos);
  Result<FuturesOrder> other = run(limit_with_id(client, 60100, "quor_other"));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 2u);

  // The market order, not found by its id either.
  sim.script_fault(SimFault::dropped().on(kOrder, "POST"));
  Result<nlohmann::json> market = run(market_buy(client));
  ASSERT_FALSE(market.ok());
  EXPECT_EQ(market.error().rfind("Failed to send market order request: ", 0), 0u) << market.error();
  EXPECT_NE(market.error().find("; order outcome unknown: checked order with client order id \"quor_ord_"),
            std::string::npos)
      << market.error();
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 3u);
  EXPECT_EQ(unsettled_order_count(client), 2u);
}

TEST_F(TransportSimTest, OutcomeThatCannotBeReadIsUnknownAndSaysWhatWasChecked) {
  sim.script_fault(SimFault::dropped().processed().on(kOrder, "POST"));
  sim.script_fault(SimFault::error(503, -1001, "Internal error; unable to process your request.").on(kOrder, "GET").times(2));
  Result<FuturesOrder> order = run(limit_with_id(client, 60000, "quor_dark"));
  ASSERT_FALSE(order.ok());
  EXPECT_EQ(order.error().rfind("Failed to send order request: HTTP request failed: ", 0), 0u) << order.error();
  EXPECT_NE(order.error().find("; order outcome unknown: checked order with client order id \"quor_dark\" of BTCUSDT: "
                               "503 Service Unavailable"),
            std::string::npos)
      << order.error();
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);
  EXPECT_EQ(requests_to(kOrder, "GET").size(), 2u);

  // A read that fails once is tried again at once, and the reads go on.
  sim.script_fault(SimFault::dropped().held(3s).on(kOrder, "POST"));
  sim.script_fault(SimFault::error(503, -1001, "Internal error; unable to process your request.").on(kOrder, "GET"));
  Result<FuturesOrder> later = run(limit_with_id(client, 60100, "quor_later"));
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->clientOrderId, "quor_later");

  // The checked road keeps an order of unknown outcome in its duplicate guard: a repeat right
  // after is not sent.
  sim.script_fault(SimFault::dropped().processed().on(kOrder, "POST"));
  sim.script_fault(SimFault::error(503, -1001, "Internal error; unable to process your request.")
                       .on(kOrder, "GET")
                       .times(2));
  Result<FuturesOrder> lost =
      run(place_checked_limit_order(client, "ETHUSDT", "SELL", 0.01, 4000, std::nullopt, std::nullopt));
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().find("; order outcome unknown: checked order with client order id \"quor_ord_"),
            std::string::npos)
      << lost.error();
  Result<FuturesOrder> repeat =
      run(place_checked_limit_order(client, "ETHUSDT", "SELL", 0.01, 4000, std::nullopt, std::nullopt));
  ASSERT_TRUE(repeat.ok()) << repeat.error();
  EXPECT_EQ(repeat->orderId, 0u);
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 3u);
}

runtime::Task<MarketOrderOutcome> market_sell_with_id(const BinanceClient& client, std::string id,
                                                      double quantity = 0.05) {
  std::optional<std::string> client_order_id = std::move(id);
  std::optional<std::string> no_position_side;
  co_return co_await create_futures_market_order_outcome(client, "ETHUSDT", "SELL", quantity, no_position_side, false,
                                                         std::move(client_order_id));
}

constexpr const char* kSendStatusUnknown =
    "Timeout waiting for response from backend server. Send status unknown; execution status unknown.";

// The exchange executed the order and answered with an error that leaves the outcome open (a
// 5xx, -1007): the order is read back by its client order id, never sent again.
TEST_F(TransportSimTest, AnswerThatLeavesTheOutcomeOpenIsSettledByReadingTheOrderBack) {
  struct Case {
    const char* name;
    SimFault fault;
  };
  const Case cases[] = {
      {"503 -1007", SimFault::error(503, -1007, kSendStatusUnknown)},
      {"503 unknown error", SimFault::error(503, -1000, "Unknown error, please check your request or try again later.")},
      {"408 -1007", SimFault::error(408, -1007, kSendStatusUnknown)},
      {"500 -1000", SimFault::error(500, -1000, "An unknown error occured while processing the request.")},
      {"502 page", SimFault::html(502)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.rest_server().clear_requests();
    const std::uint64_t fills_before = sim.counters().fills;
    sim.script_fault(c.fault.on(kOrder, "POST").processed());
    const std::string id = "A_TP_ETH_" + std::to_string(++n) + "_L";
    MarketOrderOutcome market = run(market_sell_with_id(client, id));
    ASSERT_TRUE(market.answer.ok()) << market.answer.error();
    EXPECT_FALSE(market.outcome_unknown);
    EXPECT_EQ(market.answer->value("status", ""), "FILLED");
    EXPECT_EQ(market.answer->value("clientOrderId", ""), id);
    EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);  // never sent again
    auto reads = requests_to(kOrder, "GET");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_NE(reads[0].query.find("origClientOrderId=" + id), std::string::npos) << reads[0].query;
    EXPECT_EQ(sim.counters().fills, fills_before + 1);
  }

  // The limit orders' road too: the order the exchange holds comes back as the placed order.
  sim.script_fault(SimFault::error(503, -1007, kSendStatusUnknown).on(kOrder, "POST").processed());
  Result<FuturesOrder> limit = run(limit_with_id(client, 60000, "quor_5xx"));
  ASSERT_TRUE(limit.ok()) << limit.error();
  EXPECT_EQ(limit->clientOrderId, "quor_5xx");
  EXPECT_EQ(limit->status, "NEW");
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 1u);
}

// The same answers for an order the exchange never took: not found over its window, and still
// unknown then, with what was checked; with reads that fail, unknown too.
TEST_F(TransportSimTest, AnswerThatLeavesTheOutcomeOpenOfAnOrderNeverTakenStaysUnknown) {
  sim.script_fault(SimFault::error(503, -1007, kSendStatusUnknown).on(kOrder, "POST"));
  const std::int64_t started = clock->now_ms();
  MarketOrderOutcome gone = run(market_sell_with_id(client, "A_SL_ETH_1"));
  ASSERT_FALSE(gone.answer.ok());
  EXPECT_TRUE(gone.outcome_unknown);
  EXPECT_EQ(gone.answer.error().rfind("Market order failed: 503 Service Unavailable {\"code\":-1007", 0), 0u)
      << gone.answer.error();
  EXPECT_NE(gone.answer.error().find("; order outcome unknown: checked order with client order id \"A_SL_ETH_1\" of "
                                     "ETHUSDT: not found on the exchange yet"),
            std::string::npos)
      << gone.answer.error();
  EXPECT_GE(clock->now_ms() - started, 15000);
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);

  // Another quantity: another order, not held back by the first.
  sim.rest_server().clear_requests();
  sim.script_fault(SimFault::error(503, -1007, kSendStatusUnknown).on(kOrder, "POST").processed());
  sim.script_fault(SimFault::error(503, -1001, "Internal error; unable to process your request.").on(kOrder, "GET").times(2));
  MarketOrderOutcome dark = run(market_sell_with_id(client, "A_SL_ETH_2", 0.06));
  ASSERT_FALSE(dark.answer.ok());
  EXPECT_TRUE(dark.outcome_unknown);
  EXPECT_NE(dark.answer.error().find("; order outcome unknown: checked order with client order id \"A_SL_ETH_2\""),
            std::string::npos)
      << dark.answer.error();
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);

  // A plain refusal is no unknown outcome: nothing is read.
  sim.rest_server().clear_requests();
  sim.script_fault(SimFault::exchange_error(-2019).on(kOrder, "POST"));
  MarketOrderOutcome refused = run(market_sell_with_id(client, "A_SL_ETH_3", 0.07));
  ASSERT_FALSE(refused.answer.ok());
  EXPECT_FALSE(refused.outcome_unknown);
  EXPECT_TRUE(requests_to(kOrder, "GET").empty());
}

// As the exchange documents its answers: the execution status codes, a time-out waiting for the
// backend and the 5xx it does not call failed operations leave the order open.
TEST(AnswerOutcome, FiveHundredsAndTheExecutionStatusCodesLeaveTheOrderOpen) {
  struct Case {
    int status;
    const char* body;
    bool unknown;
  };
  const Case cases[] = {
      {500, R"({"code":-1000,"msg":"An unknown error occured while processing the request."})", true},
      {503, R"({"code":-1000,"msg":"Unknown error, please check your request or try again later."})", true},
      {503, R"({"code":-1001,"msg":"Internal error; unable to process your request. Please try again."})", false},
      {503, R"({"code":-1000,"msg":"Service Unavailable."})", false},
      {500, R"({"code":-1000,"msg":"Request occur unknown error."})", false},
      {503, R"({"code":-1008,"msg":"Request throttled by system-level protection. Reduce-only/close-position orders are exempt. Please try again."})", false},
      {503, "<html>Service Temporarily Unavailable</html>", true},
      {504, "<html>Gateway Time-out</html>", true},
      {408, R"({"code":-1007,"msg":"Timeout waiting for response from backend server."})", true},
      {400, R"({"code":-1006,"msg":"An unexpected response was received from the message bus."})", true},
      {400, R"({"code":-2019,"msg":"Margin is insufficient."})", false},
      {400, R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})", false},
      {429, R"({"code":-1003,"msg":"Too many requests."})", false},
      {418, R"({"code":-1003,"msg":"Way too many requests; IP banned."})", false},
      {408, "request timeout", true},
      {400, R"({"msg":"-1007 in a text"})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer_outcome_unknown(c.status, c.body), c.unknown) << c.status << " " << c.body;
}

class ImpatientTransportTest : public TransportSimTest {
 protected:
  ImpatientTransportTest() : TransportSimTest(30s, 400ms) {}
};

TEST_F(ImpatientTransportTest, TimedOutOrderIsReadBackNotResent) {
  sim.script_fault(SimFault::delayed(1500ms).on(kOrder, "POST"));  // placed, answered late
  const auto start = std::chrono::steady_clock::now();
  Result<FuturesOrder> order = run(limit_with_id(client, 61000, "quor_slow"));
  ASSERT_TRUE(order.ok()) << order.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);  // did not wait for the answer
  EXPECT_EQ(order->clientOrderId, "quor_slow");
  EXPECT_EQ(requests_to(kOrder, "POST").size(), 1u);
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 1u);
}

class IdleDropTransportTest : public TransportSimTest {
 protected:
  IdleDropTransportTest() : TransportSimTest(1000ms) {}
};

TEST_F(IdleDropTransportTest, ConnectionTheExchangeClosesWhileIdleIsReplacedOnce) {
  Result<FuturesOrder> first = run(limit_with_id(client, 60000, "quor_a"));
  ASSERT_TRUE(first.ok()) << first.error();
  ExchangeTransport transport = get_exchange_transport(client);
  ASSERT_TRUE(transport.keepalive);
  ASSERT_TRUE(testing::eventually([&] { return transport.keepalive->idle_connections() == 0; }));

  Result<FuturesOrder> second = run(limit_with_id(client, 60100, "quor_b"));
  ASSERT_TRUE(second.ok()) << second.error();
  auto posts = requests_to(kOrder, "POST");
  ASSERT_EQ(posts.size(), 2u);  // each order once
  EXPECT_NE(posts[0].connection_id, posts[1].connection_id);
  EXPECT_EQ(connections(), 2u);
  EXPECT_TRUE(requests_to(kOrder, "GET").empty());  // nothing to settle
}

// Which of the symbol's recent orders is the one whose answer was lost.
TEST(UnansweredOrderMatch, OnlyTheOrderAsSentInItsWindow) {
  UnansweredOrder sent;
  sent.symbol = "BTCUSDT";
  sent.side = "BUY";
  sent.type = "LIMIT";
  sent.quantity = "0.010";
  sent.price = "60000.1";
  sent.timestamp = 1'700'000'010'000;
  sent.recv_window = 5000;
  sent.clock_error_ms = 400;
  const nlohmann::json base = {{"symbol", "BTCUSDT"}, {"side", "BUY"},     {"type", "LIMIT"},
                               {"origQty", "0.01"},  {"price", "60000.10"}, {"positionSide", "BOTH"},
                               {"time", 1'700'000'010'050}};
  struct Case {
    const char* name;
    const char* key;
    nlohmann::json value;
    bool matches;
  } cases[] = {
      {"as sent", "symbol", "BTCUSDT", true},
      {"other symbol", "symbol", "ETHUSDT", false},
      {"other side", "side", "SELL", false},
      {"other type", "type", "MARKET", false},
      {"other quantity", "origQty", "0.011", false},
      {"quantity as a number", "origQty", 0.01, true},
      {"other price", "price", "60000.2", false},
      {"earliest the exchange takes it (the clock's error before the timestamp)", "time", 1'700'000'009'600, true},
      {"before the send", "time", 1'700'000'009'599, false},
      {"latest the matching engine takes it (timestamp + recvWindow + 10 s)", "time", 1'700'000'025'000, true},
      {"after its window", "time", 1'700'000'025'001, false},
      {"no time", "time", nullptr, false},
  };
  for (const auto& c : cases) {
    nlohmann::json order = base;
    order[c.key] = c.value;
    EXPECT_EQ(matches_unanswered_order(order, sent), c.matches) << c.name;
  }
  // A position side sent must match; a market order matches at any price.
  sent.position_side = "LONG";
  EXPECT_FALSE(matches_unanswered_order(base, sent));
  nlohmann::json long_order = base;
  long_order["positionSide"] = "LONG";
  EXPECT_TRUE(matches_unanswered_order(long_order, sent));
  sent.type = "MARKET";
  sent.price.reset();
  long_order["type"] = "MARKET";
  long_order["price"] = "0";
  EXPECT_TRUE(matches_unanswered_order(long_order, sent));
}

// Of the orders read, only one new to the client can be the order sent; an ended one only
// when nothing else can be; two that can be leave it open.
TEST(UnansweredOrderPick, NewOrdersOnlyEndedOnesLastTwoAreUnknown) {
  BinanceClient client = create_binance_client(make_exchange_shared());
  UnansweredOrder sent;
  sent.symbol = "BTCUSDT";
  sent.side = "BUY";
  sent.type = "LIMIT";
  sent.quantity = "0.01";
  sent.price = "60000";
  sent.timestamp = 1'700'000'010'000;
  sent.clock_error_ms = 0;
  auto order = [](std::uint64_t id, const char* status) {
    return nlohmann::json{{"orderId", id},       {"symbol", "BTCUSDT"}, {"side", "BUY"},   {"type", "LIMIT"},
                          {"origQty", "0.010"},  {"price", "60000.0"},  {"status", status}, {"time", 1'700'000'010'000}};
  };
  record_seen_order(client, "btcusdt", 1);  // known before the send, whatever its case
  sent.seen_mark = seen_orders_mark(client);
  record_seen_order(client, "BTCUSDT", 2);  // first seen after the send: may be it

  using Kind = UnansweredOrderPick::Kind;
  struct Case {
    const char* name;
    nlohmann::json orders;
    Kind kind;
    std::uint64_t id;  // of the order taken
  } cases[] = {
      {"nothing", nlohmann::json::array(), Kind::none, 0},
      {"a known twin, even open", nlohmann::json::array({order(1, "NEW")}), Kind::none, 0},
      {"a known CANCELED twin", nlohmann::json::array({order(1, "CANCELED")}), Kind::none, 0},
      {"one new order", nlohmann::json::array({order(1, "CANCELED"), order(2, "NEW")}), Kind::one, 2},
      {"one read on its own", order(3, "FILLED"), Kind::one, 3},
      {"an open one before an ended one", nlohmann::json::array({order(3, "EXPIRED"), order(4, "PARTIALLY_FILLED")}),
       Kind::one, 4},
      {"an ended one alone", nlohmann::json::array({order(1, "NEW"), order(3, "REJECTED")}), Kind::ended, 3},
      {"two open", nlohmann::json::array({order(3, "NEW"), order(4, "FILLED")}), Kind::several, 0},
      {"two ended", nlohmann::json::array({order(3, "CANCELED"), order(4, "EXPIRED")}), Kind::several, 0},
  };
  for (const auto& c : cases) {
    UnansweredOrderPick pick = pick_unanswered_order(client, c.orders, sent);
    EXPECT_EQ(pick.kind, c.kind) << c.name;
    if (c.id != 0) {
      EXPECT_EQ(pick.order.value("orderId", std::uint64_t{0}), c.id) << c.name;
    }
  }
  EXPECT_EQ(pick_unanswered_order(client, cases[7].orders, sent).count, 2u);
}

// The proxy setting carries the warm connections too (HTTP CONNECT here).
TEST(TransportProxy, OrdersGoThroughTheProxyOnItsTunnel) {
  ExchangeSim sim(sim_options(30s));
  ExchangeHostsEnv env = testing::hosts_env_for(sim);
  sim.add_api_key(kApiKey, kSecret);
  testing::TunnelProxy proxy(testing::TunnelProxy::Options{testing::TunnelProxy::Kind::http_connect,
                                                           std::make_pair(std::string("u"), std::string("p"))});
  net::HttpClientOptions options = testing::trusting_http_options(sim.ca_file());
  options.proxy = proxy.url();
  auto shared = make_exchange_shared({runtime::system_clock(), options});
  BinanceClient client = create_binance_client(shared);
  set_credentials(client, testing::test_credentials(kApiKey, kSecret));
  runtime::Runtime rt(2);
  for (int i = 0; i < 3; ++i) {
    Result<FuturesOrder> order = rt.block_on(create_futures_limit_order(client, "BTCUSDT", "BUY", 0.01, 50000 + 100 * i));
    ASSERT_TRUE(order.ok()) << order.error();
  }
  EXPECT_EQ(proxy.tunnels_opened(), 1u);
  ASSERT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(proxy.targets()[0], testing::ExchangeHostsEnv::host_of(sim.rest_url()));
  EXPECT_EQ(sim.rest_server().connections_accepted(), 1u);
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 3u);
}

// A server whose certificate does not name the host: nothing is sent, and a request that never
// left is not read back either.
TEST(TransportHostCheck, CertificateMustNameTheHost) {
  ScriptServer::Options only_localhost;
  only_localhost.names = {"localhost"};
  ScriptServer server(only_localhost);
  ExchangeHostsEnv env("127.0.0.1:" + std::to_string(server.port()), "127.0.0.1:1", "127.0.0.1:1");
  auto shared = make_exchange_shared(
      {runtime::system_clock(), testing::trusting_http_options(testing::TestCa::shared().ca_file())});
  BinanceClient client = create_binance_client(shared);
  set_credentials(client, testing::test_credentials(kApiKey, kSecret));
  runtime::Runtime rt(1);
  Result<nlohmann::json> cancelled = rt.block_on(cancel_futures_order(client, "BTCUSDT", 42));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().rfind("Failed to send cancel order request: HTTP request failed: TLS handshake with "
                                    "127.0.0.1 failed",
                                    0),
            0u)
      << cancelled.error();
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace binance_orders_transport_test
}  // namespace quorvel::binance::test
