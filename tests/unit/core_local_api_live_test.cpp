// The routes in live mode against the exchange simulator: caches filled once, exchange
// failures as errors, single and bulk cancels with the numbers actually cancelled, panic
// closes in one-way and hedge mode, reconciliation, the uninstall pre-flight, market data,
// the status route's order refresh, new credentials and the executed-orders refresh.

#include <future>

#include "bin/core/account/account_sync.hpp"
#include "bin/core/local_api/handlers.hpp"
#include "binance/streams/account_stream.hpp"
#include "core_local_api_sim_support.hpp"
#include "records/engine_settings.hpp"
#include "safe_order/registry.hpp"
#include "support/eventually.hpp"
#include "support/net/raw_client.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core::local_api::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::SimFault;
using testing::SimMarket;
using testing::SimOrder;

class LocalApiLiveTest : public LocalApiSimTest {
 protected:
  void SetUp() override {
    LocalApiSimTest::SetUp();
    start();
  }

  std::int64_t rest_order(const std::string& symbol, const std::string& side, double price, double qty) {
    SimOrder o;
    o.symbol = symbol;
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = qty;
    o.status = "NEW";
    return sim().add_order(o);
  }
  std::vector<SimOrder> market_orders() const {
    std::vector<SimOrder> out;
    for (const auto& o : sim().orders(SimMarket::futures))
      if (o.type == "MARKET") out.push_back(o);
    return out;
  }
  void restrict_key(bool restricted) { sim().set_api_key_ip_restricted(kSimApiKey, restricted); }

  // A call whose route waits on the core's clock (the trade history walk pauses between
  // pages): the clock moves on to each wait until the answer is in.
  Reply call_moving_clock(const std::string& method, const std::string& path) {
    auto pending = std::async(std::launch::async, [&] { return call(method, path); });
    while (pending.wait_for(2ms) != std::future_status::ready) clock->advance_to_next_deadline();
    return pending.get();
  }
};

TEST_F(LocalApiLiveTest, ReadsFillEmptyCachesOnceAndFailAsErrors) {
  rest_order("BTCUSDT", "BUY", 60000, 0.01);
  rest_order("ETHUSDT", "SELL", 4000, 0.5);
  sim().set_futures_position("SOLUSDT", "BOTH", -3, 150);

  auto orders = call("GET", "/api/orders?panel=PWA").json();
  EXPECT_EQ(orders.size(), 2u);
  EXPECT_EQ(state->open_orders->try_lock()->size(), 2u);
  auto positions = call("GET", "/api/positions").json();
  json sol;
  for (const auto& p : positions)
    if (p["symbol"] == "SOLUSDT") sol = p;
  EXPECT_EQ(sol["short_qty"], 3.0);
  auto balance = call("GET", "/api/balance").json();
  EXPECT_GT(balance["total_margin_balance"].get<double>(), 0);
  const std::size_t requests = sim().request_count();
  // Answered from the caches now.
  EXPECT_EQ(call("GET", "/api/orders").json(), orders);
  EXPECT_EQ(call("GET", "/api/positions").json(), positions);
  EXPECT_EQ(call("GET", "/api/balance").json(), balance);
  EXPECT_EQ(sim().request_count(), requests);

  // With the caches empty and the exchange refusing: 500 with its error text. (Positions
  // come from the exchange client's own short-lived cache here.) An empty list the routes
  // read stands for a while: the clocks move past that first.
  clock->advance(kEmptyFillSpacing);
  sim().set_time(clock->now_ms());
  state->open_orders->try_lock()->clear();
  *state->balance_summary->try_lock() = records::FuturesAccountBalanceSummary{};
  restrict_key(true);
  for (const char* path : {"/api/orders", "/api/balance"}) {
    auto reply = call("GET", path);
    EXPECT_EQ(reply.status, 500) << path;
    EXPECT_NE(reply.json()["error"].get<std::string>().find("-2015"), std::string::npos) << reply.body;
  }
}

TEST_F(LocalApiLiveTest, UninstallPreflightSaysWhetherTheListsAreFresh) {
  rest_order("BTCUSDT", "BUY", 60000, 0.01);
  auto fresh = call("GET", "/api/uninstall-preflight").json();
  EXPECT_EQ(fresh["verified"], true);
  EXPECT_EQ(fresh["mode"], "local");
  EXPECT_EQ(fresh["deviceId"], "AB12CD");
  EXPECT_EQ(fresh["openOrders"].size(), 1u);
  EXPECT_EQ(state->open_orders->try_lock()->size(), 1u);

  restrict_key(true);
  auto stale = call("GET", "/api/uninstall-preflight");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.json()["verified"], false);
  EXPECT_EQ(stale.json()["openOrders"], fresh["openOrders"]);  // the cached list
}

// The safe uninstall goes on when the lists are verified: a position the exchange holds now
// is in them, also when the pre-flight before it read the account a moment ago.
TEST_F(LocalApiLiveTest, UninstallPreflightListsThePositionsTheExchangeHoldsNow) {
  const auto btc_long = [](const json& preflight) {
    for (const json& p : preflight["positions"])
      if (p["symbol"] == "BTCUSDT") return p["long_qty"].get<double>();
    return -1.0;
  };
  auto before = call("GET", "/api/uninstall-preflight").json();
  ASSERT_EQ(before["verified"], true);
  ASSERT_EQ(btc_long(before), 0.0) << before.dump();

  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 60000);
  auto after = call("GET", "/api/uninstall-preflight").json();
  EXPECT_EQ(after["verified"], true);
  EXPECT_EQ(btc_long(after), 0.01) << after.dump();
}

TEST_F(LocalApiLiveTest, CancellingOneOrder) {
  const std::int64_t id = rest_order("BTCUSDT", "BUY", 60000, 0.01);
  state->open_orders->try_lock()->resize(1);
  auto reply = call("DELETE", "/api/orders?symbol=BTCUSDT&orderId=" + std::to_string(id));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["status"], "CANCELED");
  EXPECT_EQ(reply.json()["orderId"], id);
  EXPECT_TRUE(sim().open_orders(SimMarket::futures).empty());
  EXPECT_EQ(state->open_orders->try_lock()->size(), 1u);  // not touched

  reply = call("DELETE", "/api/orders?symbol=BTCUSDT&orderId=" + std::to_string(id));
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.json()["error"].get<std::string>().find("-2011"), std::string::npos) << reply.body;
}

TEST_F(LocalApiLiveTest, CancelAllCountsWhatWasActuallyCancelled) {
  // Nothing open: both counts 0 and the list emptied.
  state->open_orders->try_lock()->resize(2);
  EXPECT_EQ(call("POST", "/api/cancel-all-orders").json(),
            json::parse(R"({"canceledOrders":0,"canceledSymbols":0,"paper":false,"success":true})"));
  EXPECT_TRUE(state->open_orders->try_lock()->empty());

  rest_order("BTCUSDT", "BUY", 60000, 0.01);
  rest_order("BTCUSDT", "BUY", 59000, 0.01);
  rest_order("ETHUSDT", "SELL", 4000, 0.5);
  rest_order("SOLUSDT", "BUY", 100, 1);
  // The first symbol's cancel (BTCUSDT) fails.
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/allOpenOrders", "DELETE"));
  auto reply = call("POST", "/api/cancel-all-orders");
  // Not done: one symbol's orders still stand, and the answer says so.
  EXPECT_EQ(reply.json(), json::parse(R"({"canceledOrders":2,"canceledSymbols":2,"error":"Cancel of 1 of 3 symbols failed","paper":false,"success":false})"));
  ASSERT_EQ(state->open_orders->try_lock()->size(), 2u);
  EXPECT_EQ(state->open_orders->try_lock()->at(0).symbol, "BTCUSDT");

  restrict_key(true);
  reply = call("POST", "/api/cancel-all-orders");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json()["success"], false);
}

TEST_F(LocalApiLiveTest, PanicCloseInOneWayMode) {
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);
  sim().set_futures_position("ETHUSDT", "BOTH", -0.5, 3500);
  sim().set_futures_position("XRPUSDT", "BOTH", 0.000001, 0.6);  // at the threshold: left alone
  rest_order("BTCUSDT", "SELL", 70000, 0.01);
  rest_order("BTCUSDT", "SELL", 71000, 0.01);
  rest_order("BNBUSDT", "BUY", 500, 1);  // no position: cancelled as well
  sim().clear_request_log();
  state->bot_active->store(true);
  state->auto_order_enabled->store(true);

  ::testing::internal::CaptureStdout();
  auto reply = call("POST", "/api/panic-close", "");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(
                "🚨 [/api/panic-close] Received HTTP request to close all positions..."),
            std::string::npos);
  EXPECT_EQ(reply.json(),
            json::parse(R"({"canceledOrders":3,"closedPositions":2,"paper":false,"refusedCount":0,"remainingPositions":[],"success":true})"));
  auto sent = market_orders();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& o : sent) {
    EXPECT_TRUE(o.reduce_only) << o.symbol;
    EXPECT_EQ(o.position_side, "BOTH") << o.symbol;
  }
  EXPECT_EQ(sent[0].symbol, "BTCUSDT");
  EXPECT_EQ(sent[0].side, "SELL");
  EXPECT_EQ(sent[1].symbol, "ETHUSDT");
  EXPECT_EQ(sent[1].side, "BUY");
  EXPECT_EQ(sim().position("BTCUSDT").value_or(testing::SimPosition{}).amount, 0.0);
  EXPECT_EQ(sim().position("ETHUSDT").value_or(testing::SimPosition{}).amount, 0.0);
  EXPECT_TRUE(sim().open_orders(SimMarket::futures).empty());
  // The orders went before the first close: none of them could fill while the positions closed.
  const auto log = sim().request_log();
  std::size_t last_cancel = 0, first_close = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].path == "/fapi/v1/allOpenOrders") last_cancel = i;
    if (log[i].path == "/fapi/v1/order" && log[i].method == "POST") first_close = std::min(first_close, i);
  }
  EXPECT_GT(last_cancel, 0u);
  EXPECT_LT(last_cancel, first_close);
  // The bot is paused with it: no cycle posts a new order after the panic.
  EXPECT_FALSE(state->bot_active->load());
  EXPECT_FALSE(state->auto_order_enabled->load());
}

TEST_F(LocalApiLiveTest, PanicCloseInHedgeMode) {
  sim().set_hedge_mode(true);
  sim().set_futures_position("BTCUSDT", "LONG", 0.02, 65000);
  sim().set_futures_position("BTCUSDT", "SHORT", -0.01, 66000);
  rest_order("BTCUSDT", "BUY", 60000, 0.01);
  auto reply = call("POST", "/api/panic-close", R"({"cancel_orders":false})");
  EXPECT_EQ(reply.json(),
            json::parse(R"({"canceledOrders":0,"closedPositions":2,"paper":false,"refusedCount":0,"remainingPositions":[],"success":true})"));
  auto sent = market_orders();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].side, "SELL");
  EXPECT_EQ(sent[0].position_side, "LONG");
  EXPECT_EQ(sent[1].side, "BUY");
  EXPECT_EQ(sent[1].position_side, "SHORT");
  EXPECT_FALSE(sent[0].reduce_only);
  EXPECT_EQ(sim().open_orders(SimMarket::futures).size(), 1u);
}

TEST_F(LocalApiLiveTest, PanicCloseAsksTheExchangeForTheModeTheAccountHasNow) {
  // A first panic with nothing open reads the account's one-way mode.
  auto first = call("POST", "/api/panic-close", "{}");
  ASSERT_EQ(first.json()["success"], true) << first.body;
  // Moments later the empty account is switched to hedge mode and a position opens in it.
  sim().set_hedge_mode(true);
  sim().set_futures_position("BTCUSDT", "LONG", 0.02, 65000);
  sim().set_futures_position("ETHUSDT", "SHORT", -0.5, 3500);
  auto reply = call("POST", "/api/panic-close", "{}");
  EXPECT_EQ(reply.json(),
            json::parse(R"({"canceledOrders":0,"closedPositions":2,"paper":false,"refusedCount":0,"remainingPositions":[],"success":true})"))
      << reply.body;
  auto sent = market_orders();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].position_side, "LONG");
  EXPECT_EQ(sent[1].position_side, "SHORT");
  EXPECT_EQ(sim().position("BTCUSDT", "LONG").value_or(testing::SimPosition{}).amount, 0.0);
  EXPECT_EQ(sim().position("ETHUSDT", "SHORT").value_or(testing::SimPosition{}).amount, 0.0);
}

TEST_F(LocalApiLiveTest, PanicCloseWhoseCloseTheExchangeTookButLeftOpenIsNoSuccess) {
  // The exchange takes the close (an order answered NEW) but it never fills: the position is
  // still there when the panic reads the account again, and the panic says so.
  sim().clear_faults();
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);
  SimFault taken;
  taken.response = testing::ScriptedResponse{};
  taken.response->status = 200;
  taken.response->headers.emplace_back("Content-Type", "application/json");
  taken.response->body =
      R"({"orderId":991,"symbol":"BTCUSDT","status":"NEW","clientOrderId":"held","side":"SELL","type":"MARKET",)"
      R"("origQty":"0.01","executedQty":"0","avgPrice":"0","reduceOnly":true,"positionSide":"BOTH"})";
  sim().script_fault(taken.on("/fapi/v1/order", "POST"));
  auto reply = call("POST", "/api/panic-close", "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  EXPECT_EQ(body["success"], false) << reply.body;
  EXPECT_EQ(body["closedPositions"], 0) << reply.body;
  EXPECT_EQ(body["refusedCount"], 1) << reply.body;
  EXPECT_NE(body.value("error", "").find("close LONG BTCUSDT: still open after the close (0.01 left)"),
            std::string::npos)
      << reply.body;
  EXPECT_EQ(body["remainingPositions"],
            json::parse(R"([{"positionSide":"LONG","quantity":0.01,"symbol":"BTCUSDT"}])"))
      << reply.body;
  EXPECT_EQ(sim().position("BTCUSDT").value_or(testing::SimPosition{}).amount, 0.01);
}

TEST_F(LocalApiLiveTest, PanicCloseWithTheModeUnreadableAssumesHedgeAndStillCancels) {
  sim().clear_faults();
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/positionSide/dual").times(5));
  // A hedge account: the assumed form is the right one, and everything goes.
  sim().set_hedge_mode(true);
  sim().set_futures_position("BTCUSDT", "LONG", 0.02, 65000);
  rest_order("BTCUSDT", "SELL", 70000, 0.01);
  ::testing::internal::CaptureStderr();
  auto reply = call("POST", "/api/panic-close", "{}");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "⚠️ [/api/panic-close] Position mode could not be read ("),
            std::string::npos);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(),
            json::parse(R"({"canceledOrders":1,"closedPositions":1,"paper":false,"refusedCount":0,"remainingPositions":[],"success":true})"));
  EXPECT_EQ(sim().position("BTCUSDT", "LONG").value_or(testing::SimPosition{}).amount, 0.0);
  EXPECT_TRUE(sim().open_orders(SimMarket::futures).empty());
}

TEST_F(LocalApiLiveTest, PanicCloseWithTheModeUnreadableOnAOneWayAccountCancelsAndReportsTheRefusedClose) {
  sim().clear_faults();
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v1/positionSide/dual").times(5));
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);
  rest_order("BTCUSDT", "SELL", 70000, 0.01);
  auto reply = call("POST", "/api/panic-close", "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  EXPECT_EQ(body["success"], false) << reply.body;
  EXPECT_EQ(body["canceledOrders"], 1) << reply.body;
  EXPECT_EQ(body["closedPositions"], 0) << reply.body;
  ASSERT_TRUE(body.contains("error")) << reply.body;
  // The resting order is gone; the position, whose close the exchange refused, is still there
  // and the answer says so.
  EXPECT_TRUE(sim().open_orders(SimMarket::futures).empty());
  EXPECT_EQ(sim().position("BTCUSDT").value_or(testing::SimPosition{}).amount, 0.01);
}

TEST_F(LocalApiLiveTest, PanicCloseWithThePositionsUnreadableSaysWhatItDid) {
  sim().set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);
  rest_order("ETHUSDT", "BUY", 3000, 0.1);
  sim().clear_faults();
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v2/positionRisk").times(5));
  auto reply = call("POST", "/api/panic-close", "{}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json()["success"], false);
  EXPECT_EQ(reply.json()["error"].get<std::string>().rfind("Failed to read positions: ", 0), 0u) << reply.body;
  // The cancels ran first and are counted; no close was sent without the positions.
  EXPECT_EQ(reply.json()["canceledOrders"], 1) << reply.body;
  EXPECT_EQ(reply.json()["closedPositions"], 0) << reply.body;
  EXPECT_TRUE(market_orders().empty());
  EXPECT_TRUE(sim().open_orders(SimMarket::futures).empty());
  EXPECT_TRUE(sim().position("BTCUSDT"));
}

TEST_F(LocalApiLiveTest, ReconcileAndMarketData) {
  rest_order("BTCUSDT", "BUY", 60000, 0.01);
  rest_order("ETHUSDT", "BUY", 3000, 0.1);
  auto report = call("POST", "/api/reconcile").json();
  EXPECT_EQ(report["live_open_orders_count"], 2);
  EXPECT_EQ(report["timestamp"], 1700000000000);
  EXPECT_EQ(state->open_orders->try_lock()->size(), 2u);
  EXPECT_TRUE(eventually([&] { return engine->seam->cycles() == 1; }));
  restrict_key(true);
  EXPECT_EQ(call("POST", "/api/reconcile").status, 500);
  restrict_key(false);

  auto tickers = call("GET", "/api/market-data").json();
  ASSERT_TRUE(tickers.contains("BTCUSDT"));
  EXPECT_EQ(tickers["BTCUSDT"]["symbol"], "BTCUSDT");
  EXPECT_GT(tickers["BTCUSDT"]["price"].get<double>(), 0);
  EXPECT_EQ(tickers["BTCUSDT"].size(), 10u);
}

TEST_F(LocalApiLiveTest, StatusRefreshesAnEmptyOrderList) {
  rest_order("BTCUSDT", "BUY", 60000, 0.01);
  rest_order("ETHUSDT", "BUY", 3000, 0.1);
  EXPECT_EQ(call("GET", "/api/status").json()["openOrdersCount"], 0);
  ASSERT_TRUE(eventually([&] {
    auto orders = state->open_orders->try_lock();  // the refresh may be holding it
    return orders && orders->size() == 2;
  }));
  EXPECT_EQ(call("GET", "/api/status").json()["openOrdersCount"], 2);
  EXPECT_EQ(requests_to("/fapi/v1/openOrders"), 1u);
}

// An account with nothing open, polled as the desktop polls it (the launcher asks for the
// status about once a second, the desk for the orders and the balance): an empty list or
// wallet the exchange answered stands for kEmptyFillSpacing, and while the account stream
// keeps the slots nothing is read for them at all. A failed fill is tried again at once.
TEST_F(LocalApiLiveTest, AnAccountWithNothingOpenIsNotReadAgainAtEveryPoll) {
  sim().set_futures_balance("USDT", 0);
  struct Route {
    const char* path;
    const char* exchange_path;
  };
  // (The positions read lists every symbol, with zero amounts where nothing is held, so that
  // list is never empty once read.)
  const Route routes[] = {{"/api/orders", "/fapi/v1/openOrders"}, {"/api/balance", "/fapi/v2/account"}};
  auto poll_all = [&](int times) {
    for (int i = 0; i < times; ++i) {
      for (const Route& r : routes) EXPECT_EQ(call("GET", r.path).status, 200) << r.path;
      EXPECT_EQ(call("GET", "/api/status").json()["openOrdersCount"], 0);
    }
  };
  auto reads_of = [&](const Route& r) { return requests_to(r.exchange_path); };
  auto pass = [&](std::chrono::milliseconds d) {  // the exchange's clock moves with the core's
    clock->advance(d);
    sim().set_time(clock->now_ms());
  };

  poll_all(5);
  for (const Route& r : routes) EXPECT_EQ(reads_of(r), 1u) << r.path;
  EXPECT_EQ(call("GET", "/api/orders").json(), json::array());
  EXPECT_EQ(call("GET", "/api/balance").json()["total_margin_balance"], 0.0);

  // After the spacing each is read once more, however often it is asked for.
  pass(kEmptyFillSpacing);
  poll_all(5);
  for (const Route& r : routes) EXPECT_EQ(reads_of(r), 2u) << r.path;

  // A fill the exchange refused is not an answer: the next request asks again.
  pass(kEmptyFillSpacing);
  restrict_key(true);
  EXPECT_EQ(call("GET", "/api/orders").status, 500);
  EXPECT_EQ(call("GET", "/api/orders").status, 500);
  EXPECT_EQ(requests_to("/fapi/v1/openOrders"), 4u);
  restrict_key(false);

  // Kept by the account stream (read whole in its present connection): empty is the
  // exchange's own answer and stays so past the spacing.
  binance::AccountStreamLink link;
  link.live = true;
  link.epoch = 7;
  client->account_stream_link.set(link);
  end_account_read(*state, begin_account_read(*state, clock->now_ms()), true);
  ASSERT_TRUE(account_kept_by_stream(*state));
  pass(kEmptyFillSpacing * 3);
  const std::size_t before[] = {reads_of(routes[0]), reads_of(routes[1])};
  poll_all(5);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(reads_of(routes[i]), before[i]) << routes[i].path;

  // The stream gone, the routes fill an empty list again (spaced as above).
  link.live = false;
  client->account_stream_link.set(link);
  EXPECT_EQ(call("GET", "/api/orders").status, 200);
  EXPECT_EQ(reads_of(routes[0]), before[0] + 1);
}

TEST_F(LocalApiLiveTest, NewCredentialsKeepTheModeUnlessToldToTradeForReal) {
  api.reset();
  auto p = parts();
  p.config.paper = true;
  start(make_core_state(std::move(p)));
  binance::set_credentials(client, testing::test_credentials("old-key", "old-secret"));

  struct Invalid {
    const char* body;
    const char* error;
  } invalid[] = {
      {"{not json", "Invalid JSON body"},
      {R"({"apiKey":"k"})", "Invalid API credentials"},
      {R"({"apiKey":"k\nx","secretKey":"s"})", "Invalid API credentials"},
      {R"({"api_key":"  ","secret_key":"s"})", "Invalid API credentials"},
  };
  for (const auto& c : invalid) {
    auto reply = call("POST", "/api/credentials", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.json(), json({{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(binance::get_credentials(client)->apiKey, "old-key");

  // Without switchToReal, or with anything but true, the paper core stays paper.
  const std::string keys = std::string(R"("apiKey":" )") + kSimApiKey + R"( ","secretKey":")" + kSimSecret + "\"";
  for (const std::string extra : {"", R"(,"switchToReal":"true")", R"(,"switchToReal":false)"}) {
    auto reply = call("POST", "/api/credentials", "{" + keys + extra + "}");
    EXPECT_EQ(reply.json(), json::parse(R"({"mode":"PAPER","success":true})")) << extra;
    EXPECT_TRUE(state->config->try_lock()->paper);
  }
  auto creds = binance::get_credentials(client);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->apiKey, kSimApiKey);
  EXPECT_EQ(creds->apiSecret, kSimSecret);
  EXPECT_TRUE(sim().listen_keys(SimMarket::futures).empty());
  EXPECT_TRUE(engine->mode_switches().empty());

  auto reply = call("POST", "/api/credentials", "{" + keys + R"(,"switchToReal":true})");
  EXPECT_EQ(reply.json(), json::parse(R"({"mode":"REAL","success":true})"));
  EXPECT_FALSE(state->config->try_lock()->paper);
  EXPECT_FALSE(engine->config_now().is_paper_trading);
  ASSERT_EQ(engine->mode_switches().size(), 1u);
  EXPECT_FALSE(engine->mode_switches()[0].paper);
  EXPECT_EQ(engine->mode_switches()[0].user_code, "U1");
  // The account stream reconnects with the new keys; the engine runs a cycle.
  EXPECT_TRUE(eventually([&] { return !sim().listen_keys(SimMarket::futures).empty(); }));
  EXPECT_TRUE(eventually([&] { return engine->seam->cycles() == 1; }));

  // A core trading for real is never answered PAPER.
  reply = call("POST", "/api/credentials", "{" + keys + R"(,"switchToReal":false})");
  EXPECT_EQ(reply.json(), json::parse(R"({"mode":"REAL","success":true})"));
  EXPECT_TRUE(eventually([&] { return engine->seam->cycles() == 2; }));
  Status stopped = rt.block_on(binance::stop_account_stream(client));
  EXPECT_TRUE(stopped);
}

TEST_F(LocalApiLiveTest, AnExplicitMissingOrderRunPlacesTheGridWhileTheBotIsPaused) {
  sim().set_price("BTCUSDT", 65000);
  sim().set_price("ETHUSDT", 3000);
  // The real engine behind the route: paused, automatic orders and the algorithm off (the
  // core's start-up settings), so nothing of the engine's own would place an order.
  trading_engine::Engine real =
      trading_engine::new_trading_engine(client, records::startup_trading_engine_config(false));
  real->order_registry = std::make_shared<safe_order::OrderCooldownRegistry>(clock);
  real->is_hydrated = true;
  real->running = false;
  rt.block_on(trading_engine::set_tracked_symbols(real, {"BTCUSDT", "ETHUSDT"}));
  engine->real_seam = trading_engine::make_trading_engine_seam(real);
  engine->set_tracked({"BTCUSDT", "ETHUSDT"});

  struct Case {
    const char* path;
    const char* symbol;
  } cases[] = {{"/api/missing-orders/run", "BTCUSDT"}, {"/api/check-missing-orders", "ETHUSDT"}};
  for (const auto& c : cases) {
    auto reply = call("POST", c.path, json({{"symbol", c.symbol}}).dump());
    EXPECT_EQ(reply.json()["checked"], json::array({c.symbol})) << c.path;
    const bool placed = eventually(
        [&] {
          clock->advance_to_next_deadline();  // the trade history walk pauses between pages
          return sim().open_orders(SimMarket::futures, c.symbol).size() == 2;
        },
        30s);
    EXPECT_TRUE(placed) << c.path;
  }
}

TEST_F(LocalApiLiveTest, RefreshingExecutedOrdersReadsTheTradeHistory) {
  testing::SimTrade t;
  t.symbol = "BTCUSDT";
  t.order_id = 77;
  t.side = "SELL";
  t.position_side = "BOTH";
  t.price = 66000;
  t.qty = 0.01;
  t.quote_qty = 660;
  t.commission = 0.1;
  t.commission_asset = "USDT";
  t.time = 1699999990000;
  sim().add_trade(t);
  *state->tracked_symbols->try_lock() = {"BTCUSDT"};

  ::testing::internal::CaptureStdout();
  auto reply = call_moving_clock("GET", "/api/refresh-executed-orders");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(R"(🔄 [HTTP] Refreshing executed orders for 1 symbols: ["BTCUSDT"])"), std::string::npos) << out;
  auto body = reply.json();
  EXPECT_EQ(body["totalTrades"], 1);
  EXPECT_EQ(body["executedOrders"]["BTCUSDT"][0]["order_id"], 77);
  EXPECT_EQ(body["executedOrders"]["BTCUSDT"][0]["side"], "SELL");
  // The live trade guard took the price.
  EXPECT_EQ(call("GET", "/api/trade-guard").json()["BTC"]["last_sell_price"], 66000.0);

  // A symbol that cannot be read keeps its entry and is reported.
  restrict_key(true);
  ::testing::internal::CaptureStderr();
  reply = call_moving_clock("GET", "/api/refresh-executed-orders?symbol=btc");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("⚠️ [Core] Failed to fetch user trades for BTCUSDT: "),
            std::string::npos);
  EXPECT_EQ(reply.json()["totalTrades"], 1);
}

// A list of symbols is read all at once: past twenty distinct symbols the refresh is refused
// before any of them costs the account request weight. Spellings of one symbol count once.
TEST_F(LocalApiLiveTest, ARefreshNamingTooManySymbolsSpendsNoWeight) {
  const std::vector<std::string> bases = {"BTC", "ETH", "SOL",  "BNB",  "XRP", "ADA", "DOGE",
                                          "DOT", "LTC", "LINK", "AVAX", "TRX", "ATOM", "UNI",
                                          "XLM", "ETC", "FIL",  "APT",  "ARB", "OP",  "NEAR"};
  std::string many;
  for (const std::string& base : bases) many += (many.empty() ? "" : ",") + base + "USDT";
  sim().clear_request_log();
  auto refused = call("GET", "/api/refresh-executed-orders?symbols=" + many);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "Too many symbols: at most 20 per refresh") << refused.body;
  // The same count split between the two keys is the same list.
  const auto comma = many.rfind(',');
  auto split = call("GET", "/api/refresh-executed-orders?symbols=" + many.substr(0, comma) +
                               "&symbol=" + many.substr(comma + 1));
  EXPECT_EQ(split.status, 400);
  EXPECT_EQ(testing::count_requests(sim().request_log(), "/fapi/v1/userTrades"), 0u);  // no history was read

  // Twenty-one spellings of one symbol are one symbol.
  std::string one = "btc";
  for (int i = 0; i < 20; ++i) one += i % 2 ? ",BTCUSDT" : ",btcusdt";
  auto reply = call_moving_clock("GET", "/api/refresh-executed-orders?symbols=" + one);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["success"], true);
  EXPECT_GT(testing::count_requests(sim().request_log(), "/fapi/v1/userTrades"), 0u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
