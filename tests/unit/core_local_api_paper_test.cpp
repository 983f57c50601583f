// The order, position and balance routes in paper mode, on a real paper account in the
// temporary data folder: no exchange request but the tickers that price the account.

#include "base/log.hpp"
#include "core_local_api_sim_support.hpp"
#include "paper_trading/orders.hpp"
#include "records/trade.hpp"
#include "support/eventually.hpp"
#include "support/net/raw_client.hpp"

namespace quorvel::core::local_api::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;

class LocalApiPaperTest : public LocalApiSimTest {
 protected:
  void SetUp() override {
    LocalApiSimTest::SetUp();
    account = open_paper_account();
    auto p = parts();
    p.config.paper = true;
    p.paper_account = make_paper_account_seam(account);
    start(make_core_state(std::move(p)));
    // As the core's mode switch leaves it: the trade guard on its paper store.
    rt.block_on(trade_guard::set_trade_guard_paper_mode(true));
  }

  records::FuturesOrder limit(const std::string& symbol, const std::string& side, double price, double qty) {
    auto placed = rt.block_on(
        paper_trading::create_paper_order(account, symbol, side, price, qty, std::nullopt, std::nullopt));
    EXPECT_TRUE(placed) << placed.error();
    return placed ? *placed : records::FuturesOrder{};
  }
  void market(const std::string& symbol, const std::string& side, double qty, double price) {
    auto done = rt.block_on(paper_trading::execute_paper_market_order(account, symbol, side, qty, price, std::nullopt,
                                                                       false, std::nullopt));
    ASSERT_TRUE(done) << done.error();
  }
  std::size_t exchange_requests_but_tickers() const {
    std::size_t n = 0;
    for (const auto& r : sim().requests())
      if (r.path != "/fapi/v1/ticker/24hr") ++n;
    return n;
  }

  static runtime::Task<records::PaperAccountState> copy_state(paper_trading::PaperAccount a) {
    auto book = co_await a->book.lock();
    co_return book->state;
  }

  paper_trading::PaperAccount account;
};

TEST_F(LocalApiPaperTest, ReadsComeFromThePaperAccount) {
  const auto order = limit("BTCUSDT", "BUY", 40000, 0.01);
  market("ETHUSDT", "BUY", 1, 3000);

  auto orders = call("GET", "/api/orders").json();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["orderId"], order.orderId);
  EXPECT_EQ(orders[0]["status"], "NEW");
  auto positions = call("GET", "/api/positions").json();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0]["symbol"], "ETHUSDT");
  EXPECT_EQ(positions[0]["long_qty"], 1.0);
  auto balance = call("GET", "/api/balance").json();
  EXPECT_TRUE(balance.contains("total_margin_balance"));
  EXPECT_EQ(balance["quote_balances"].size(), 1u);
  EXPECT_EQ(call("POST", "/api/reconcile").json(),
            json::parse(R"({"discrepancies":0,"open_orders":1,"status":"paper_reconciled"})"));
  auto preflight = call("GET", "/api/uninstall-preflight").json();
  EXPECT_EQ(preflight["verified"], true);
  EXPECT_EQ(preflight["isPaperTrading"], true);
  EXPECT_EQ(preflight["openOrders"].size(), 1u);
  EXPECT_EQ(preflight["positions"].size(), 1u);
  EXPECT_EQ(preflight["userCode"], "U1");
  // The status route counts the paper account's open orders, as the order route lists them.
  EXPECT_EQ(call("GET", "/api/status").json()["openOrdersCount"], 1);
  limit("SOLUSDT", "SELL", 500, 2);
  EXPECT_EQ(call("GET", "/api/status").json()["openOrdersCount"], 2);
  EXPECT_TRUE(rt.block_on(paper_trading::cancel_paper_order(account, "BTCUSDT", order.orderId)));
  EXPECT_EQ(call("GET", "/api/status").json()["openOrdersCount"], 1);

  EXPECT_EQ(exchange_requests_but_tickers(), 0u);
  EXPECT_TRUE(state->positions->try_lock()->empty());  // the live caches stay as they were
  EXPECT_TRUE(state->open_orders->try_lock()->empty());
}

TEST_F(LocalApiPaperTest, TheBalanceValuesAPositionTheMarketStreamDoesNotFollow) {
  market("SOLUSDT", "BUY", 2, 150);
  ASSERT_TRUE(sim().set_price("SOLUSDT", 100));
  // The stream keeps its own symbol current, so the cache passes for the whole market.
  records::TickerSnapshot btc;
  btc.symbol = "BTCUSDT";
  btc.price = 65000;
  btc.timestamp = binance::ticker_time_now(client);
  client->ticker_cache.with([&](auto& cache) { cache.insert_or_assign("BTCUSDT", btc); });

  const double wallet_before = rt.block_on(copy_state(account)).balance;
  auto balance = call("GET", "/api/balance").json();
  const double wallet = balance["total_wallet_balance"].get<double>();
  EXPECT_DOUBLE_EQ(wallet, wallet_before);
  EXPECT_GT(wallet, 100.0);
  EXPECT_DOUBLE_EQ(balance["total_margin_balance"].get<double>(), wallet - 100.0) << balance.dump();
  EXPECT_DOUBLE_EQ(balance["total_unrealized_profit"].get<double>(), -100.0) << balance.dump();
  EXPECT_EQ(requests_to("/fapi/v1/ticker/24hr"), 1u);
  EXPECT_EQ(exchange_requests_but_tickers(), 0u);
}

TEST_F(LocalApiPaperTest, PanicCloseFindsThePriceOfAPositionTheMarketStreamDoesNotFollow) {
  market("SOLUSDT", "SELL", 3, 100);
  ASSERT_TRUE(sim().set_price("SOLUSDT", 90));
  records::TickerSnapshot btc;
  btc.symbol = "BTCUSDT";
  btc.price = 65000;
  btc.timestamp = binance::ticker_time_now(client);
  client->ticker_cache.with([&](auto& cache) { cache.insert_or_assign("BTCUSDT", btc); });
  const double before = rt.block_on(copy_state(account)).balance;

  auto reply = call("POST", "/api/panic-close", R"({"cancelOrders":false})").json();
  EXPECT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["closedPositions"], 1) << reply.dump();
  EXPECT_TRUE(call("GET", "/api/positions").json().empty());
  // Closed at the market's price: the short made 3 x 10 before fees.
  const double after = rt.block_on(copy_state(account)).balance;
  EXPECT_GT(after - before, 29.0);
  EXPECT_LE(after - before, 30.0);
  EXPECT_EQ(exchange_requests_but_tickers(), 0u);
}

TEST_F(LocalApiPaperTest, CancellingOneOrderTellsTheEventFeed) {
  const auto order = limit("BTCUSDT", "BUY", 40000, 0.01);
  auto receiver = events->subscribe();
  clock->advance(1s);

  const std::string path = "/api/orders?symbol=BTCUSDT&orderId=" + std::to_string(order.orderId);
  auto reply = call("DELETE", path);
  EXPECT_EQ(reply.json(), json({{"orderId", order.orderId}, {"status", "CANCELED"}, {"symbol", "BTCUSDT"}}));
  auto sent = receiver.try_recv();
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->event_type, "backend-order-canceled");
  EXPECT_EQ(sent->payload, json({{"s", "BTCUSDT"}, {"symbol", "BTCUSDT"}, {"i", order.orderId},
                                 {"orderId", order.orderId}, {"X", "CANCELED"}, {"orderStatus", "CANCELED"},
                                 {"T", 1700000001000}, {"paperCancel", true}}));

  reply = call("DELETE", path);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"Order not found"})");
  EXPECT_TRUE(receiver.try_recv().empty());
  for (const char* bad : {"/api/orders?symbol=BTCUSDT", "/api/orders?symbol=BTCUSDT&orderId=0",
                          "/api/orders?orderId=5", "/api/orders?symbol=BTCUSDT&orderId=x1"}) {
    reply = call("DELETE", bad);
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.body, R"({"error":"Missing symbol or orderId"})") << bad;
  }
}

TEST_F(LocalApiPaperTest, ASymbolThatBreaksTheLineIsLoggedEscaped) {
  // Bytes the request line lets through: a Unicode line separator, a C1 line break, a
  // terminal escape. None of them may start a line of its own or reach the console raw.
  const auto order = limit("BTCUSDT", "BUY", 40000, 0.01);
  const std::string symbol = "BTC\xe2\x80\xa8USDT\xc2\x85" "INFO:forged\x1b[2J";
  log::Capture capture;

  auto reply = call("DELETE", "/api/orders?symbol=" + symbol + "&orderId=" + std::to_string(order.orderId));

  EXPECT_EQ(reply.status, 200) << reply.body;
  const std::string expected = "🗑️ [PaperTrading] Simulated order #" + std::to_string(order.orderId) +
                               " canceled on BTC\\u2028USDT\\u0085INFO:forged\\x1b[2J";
  EXPECT_TRUE(capture.contains(expected));
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("\xe2\x80\xa8"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find('\x1b'), std::string::npos) << record.message;
  }
}

TEST_F(LocalApiPaperTest, CancelAllAndPanicCloseReportWhatTheyDid) {
  limit("BTCUSDT", "BUY", 40000, 0.01);
  limit("ETHUSDT", "SELL", 5000, 1);
  ::testing::internal::CaptureStdout();
  auto reply = call("POST", "/api/cancel-all-orders");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("🧹 [/api/cancel-all-orders] Canceling all open orders..."),
            std::string::npos);
  EXPECT_EQ(reply.json(), json::parse(R"({"canceledOrders":2,"canceledSymbols":0,"paper":true,"success":true})"));

  // Positions on a symbol the tickers price and on one they do not.
  market("BTCUSDT", "BUY", 0.02, 45000);
  market("SOLUSDT", "SELL", 3, 100);
  market("ADAUSDT", "BUY", 100, 0.5);
  limit("BTCUSDT", "SELL", 90000, 0.01);
  // ADAUSDT has no price: it stays open, and the answer says so. The bot is paused with it.
  state->bot_active->store(true);
  state->auto_order_enabled->store(true);
  reply = call("POST", "/api/panic-close", R"({"cancelOrders":false})");
  EXPECT_FALSE(state->bot_active->load());
  EXPECT_FALSE(state->auto_order_enabled->load());
  EXPECT_EQ(reply.json(), json::parse(R"({"canceledOrders":0,"closedPositions":2,
      "error":"Panic could not finish 1 of 3 items: no market price for ADAUSDT, paper position left open",
      "paper":true,"refusedCount":1,
      "remainingPositions":[{"positionSide":"LONG","quantity":100.0,"symbol":"ADAUSDT"}],"success":false})"));
  auto left = call("GET", "/api/positions").json();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["symbol"], "ADAUSDT");
  EXPECT_EQ(call("GET", "/api/orders").json().size(), 1u);

  reply = call("POST", "/api/close-all-positions", "not json");  // no usable body: cancel too
  EXPECT_EQ(reply.json(), json::parse(R"({"canceledOrders":1,"closedPositions":0,
      "error":"Panic could not finish 1 of 2 items: no market price for ADAUSDT, paper position left open",
      "paper":true,"refusedCount":1,
      "remainingPositions":[{"positionSide":"LONG","quantity":100.0,"symbol":"ADAUSDT"}],"success":false})"));
  EXPECT_EQ(exchange_requests_but_tickers(), 0u);
}

// A close whose profit would take the balance past the largest number is refused through the
// route: the account and its file keep numbers the next start reads.
TEST_F(LocalApiPaperTest, PanicCloseRefusesACloseOutOfRange) {
  market("BTCUSDT", "BUY", 1e305, 1);  // priced by the tickers, the profit is out of range
  market("ETHUSDT", "BUY", 1, 3000);
  const records::PaperAccountState before = rt.block_on(copy_state(account));
  auto reply = call("POST", "/api/panic-close", R"({"cancelOrders":false})");
  EXPECT_EQ(reply.json()["closedPositions"], 1) << reply.body;
  EXPECT_EQ(reply.json()["refusedCount"], 1);
  EXPECT_EQ(reply.json()["success"], false);
  EXPECT_EQ(reply.json()["error"].get<std::string>().rfind("Panic could not finish 1 of 2 items: close BTCUSDT: ", 0), 0u)
      << reply.body;
  const records::PaperAccountState after = rt.block_on(copy_state(account));
  EXPECT_EQ(after.positions.at("BTCUSDT"), before.positions.at("BTCUSDT"));
  EXPECT_EQ(after.positions.at("ETHUSDT").long_qty, 0);
  EXPECT_TRUE(std::isfinite(after.balance));
  rt.block_on(paper_trading::flush_paper_saves(account));
  auto reread = paper_trading::open_paper_account("U1", account->state_path, clock);
  EXPECT_EQ(rt.block_on(copy_state(reread)), after);
}

TEST_F(LocalApiPaperTest, RefreshingExecutedOrdersReadsThePaperTrades) {
  market("BTCUSDT", "BUY", 0.01, 45000);
  market("ETHUSDT", "SELL", 1, 3000);

  // Nothing to refresh: the cache as it is, no refresh.
  ::testing::internal::CaptureStdout();
  auto reply = call("GET", "/api/refresh-executed-orders");
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Refreshing executed orders"), std::string::npos);
  EXPECT_EQ(reply.json(), json::parse(R"({"executedOrders":{},"success":true,"symbols":[],"totalTrades":0})"));

  ::testing::internal::CaptureStdout();
  reply = call("GET", "/api/refresh-executed-orders?symbols=btcusdt,,ETHUSDT");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(R"(🔄 [HTTP] Refreshing executed orders for 2 symbols: ["BTCUSDT", "ETHUSDT"])"), std::string::npos)
      << out;
  // The seed already gave the guard the latest prices: nothing left to correct, no line.
  EXPECT_EQ(out.find("Updated P_last"), std::string::npos) << out;
  auto body = reply.json();
  EXPECT_EQ(body["symbols"], json::parse(R"(["BTCUSDT","ETHUSDT"])"));
  EXPECT_EQ(body["totalTrades"], 2);
  EXPECT_EQ(body["executedOrders"]["BTCUSDT"][0]["price"], 45000.0);
  EXPECT_EQ(exchange_requests_but_tickers(), 0u);
  // The paper store of the trade guard took the prices.
  auto guard = call("GET", "/api/trade-guard").json();
  EXPECT_TRUE(guard.empty());  // the live store is what the route shows
  EXPECT_EQ(rt.block_on(trade_guard::get_reference_price("BTCUSDT", std::nullopt)), 45000.0);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
