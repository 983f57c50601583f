// An automatic order whose answer is lost, through the order gate as the engine calls it,
// against the exchange simulator: the gate's order is read back by its own client order id
// and never taken for another order; an order the exchange's gateway hands to its matching
// engine late is still found, one not found stays of unknown outcome, and the same order is
// not sent again meanwhile (once it landed, it is the answer). The notional cap on a step that
// is no power of ten stays under the cap, and its line names what is sent.
//
// The client, the gate and the simulator share a manual clock, so the waits cost no real time.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/client.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "safe_order/submit.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::safe_order {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::SimFault;
using testing::SimMarket;
using testing::SimOrder;

constexpr const char* kKey = "lostKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kSecret = "lostSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01234567";
constexpr const char* kOrderPath = "/fapi/v1/order";
constexpr const char* kAllOrdersPath = "/fapi/v1/allOrders";

testing::ExchangeSimOptions sim_options() {
  testing::ExchangeSimOptions o;
  o.threads = 1;
  // A quantity step of 0.25: no power of ten.
  o.futures_symbols.push_back({"QRTUSDT", "QRT", "USDT", "0.01", "0.25", "5", 40});
  return o;
}

std::int64_t timestamp_of(const RecordedRequest& r) {
  auto at = r.query.find("timestamp=");
  if (at == std::string::npos) return -1;
  at += 10;
  auto end = r.query.find_first_not_of("0123456789", at);
  return std::stoll(r.query.substr(at, end == std::string::npos ? std::string::npos : end - at));
}

class LostAnswerGateTest : public ::testing::Test {
 protected:
  LostAnswerGateTest()
      : sim(sim_options()),
        clock(std::make_shared<runtime::ManualClock>(testing::local_now_ms())),
        client(binance::create_binance_client(
            binance::make_exchange_shared({clock, testing::trusting_http_options(sim.ca_file())}))),
        registry(std::make_shared<OrderCooldownRegistry>(clock)) {}

  void SetUp() override {
    sim.set_time(clock->now_ms());
    sim.add_api_key(kKey, kSecret);
    binance::set_credentials(client, testing::test_credentials(kKey, kSecret));
    rt.block_on(clear_guard());
  }
  void TearDown() override { rt.block_on(clear_guard()); }

  static runtime::Task<void> clear_guard() {
    co_await trade_guard::set_trade_guard_paper_mode(false);
    auto records = co_await trade_guard::live_trade_guard_store().records.lock();
    records->clear();
  }

  // Runs the task to its end, moving the client's clock and the exchange's together.
  template <class T>
  T run(runtime::Task<T> task) {
    return testing::run_on_sim_clock(rt, *clock, sim, std::move(task), "lost-answer-test");
  }

  // The engine's missing bot order: BUY 0.01 BTCUSDT at 60000.
  SafeOrderRequest bot_order() const {
    SafeOrderRequest r;
    r.symbol = "BTCUSDT";
    r.side = "BUY";
    r.price = 60000;
    r.quantity = 0.01;
    r.step_size = 0.001;
    r.tick_size = 0.1;
    r.source = std::string(kMissingOrderSource);
    r.balance = 1000;
    return r;
  }
  Result<records::FuturesOrder> submit(SafeOrderRequest r) { return run(submit_safe_order(client, r, registry)); }

  std::vector<RecordedRequest> requests_to(const std::string& path, const std::string& method) const {
    std::vector<RecordedRequest> out;
    for (auto& r : sim.requests())
      if (r.path == path && r.method == method) out.push_back(r);
    return out;
  }

  // An order of the same symbol, side, type, quantity and price that this client never saw
  // (placed by another program on the account), at the exchange's current time.
  std::int64_t foreign_twin(const std::string& status) {
    SimOrder o;
    o.symbol = "BTCUSDT";
    o.side = "BUY";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = 60000;
    o.orig_qty = 0.01;
    o.status = status;
    return sim.add_order(o);
  }

  testing::ExchangeSim sim;
  testing::ExchangeHostsEnv env = testing::hosts_env_for(sim);
  std::shared_ptr<runtime::ManualClock> clock;
  binance::BinanceClient client;
  std::shared_ptr<OrderCooldownRegistry> registry;
  runtime::Runtime rt{2};
  log::Capture capture;
};

TEST_F(LostAnswerGateTest, ALostOrderStaysUnknownAndTheSameOrderIsNotSentAgain) {
  // The same order, placed by this client and cancelled at the same moment the gate sends.
  Result<records::FuturesOrder> twin = run(binance::create_futures_limit_order_with_position_side(
      client, "BTCUSDT", "BUY", std::nullopt, 0.01, 60000, std::nullopt));
  ASSERT_TRUE(twin.ok()) << twin.error();
  ASSERT_TRUE(run(binance::cancel_futures_order(client, "BTCUSDT", twin->orderId)).ok());

  // The gate's order never reaches the exchange; its answer is lost. It is read by the bot
  // order's own id, never taken for the twin, and stays unknown: the exchange names no moment
  // after which it could not execute it.
  sim.script_fault(SimFault::dropped().on(kOrderPath, "POST"));
  Result<records::FuturesOrder> lost = submit(bot_order());
  ASSERT_FALSE(lost.ok()) << "taken for order " << lost->orderId << " (the twin is " << twin->orderId << ")";
  EXPECT_NE(lost.error().find("; order outcome unknown: checked order with client order id \"quor_algo_"),
            std::string::npos)
      << lost.error();
  EXPECT_NE(lost.error().find(": not found on the exchange yet; the exchange may still execute it"), std::string::npos)
      << lost.error();
  auto posts = requests_to(kOrderPath, "POST");
  ASSERT_EQ(posts.size(), 2u);
  // Read over the receive window and 10 s more, by its id alone.
  auto reads = requests_to(kOrderPath, "GET");
  ASSERT_GE(reads.size(), 2u);
  EXPECT_GT(timestamp_of(reads.back()), timestamp_of(posts[1]) + 5000 + 10000);
  EXPECT_TRUE(requests_to(kAllOrdersPath, "GET").empty());

  // The engine's same order a moment later is not sent while the first may still execute.
  clock->advance(4s);
  sim.set_time(clock->now_ms());
  SafeOrderRequest again = bot_order();
  again.source = std::string(kAgingOrderSource);  // the aging road: no open-order read before it
  Result<records::FuturesOrder> held_back = submit(again);
  ASSERT_FALSE(held_back.ok());
  EXPECT_EQ(held_back.error().rfind("Order not sent: an identical order (client order id \"quor_algo_", 0), 0u)
      << held_back.error();
  EXPECT_EQ(requests_to(kOrderPath, "POST").size(), 2u);

  // Another price is another order: taken by the exchange, found by its id.
  sim.script_fault(SimFault::dropped().processed().on(kOrderPath, "POST"));
  SafeOrderRequest other = bot_order();
  other.price = 59900;
  Result<records::FuturesOrder> found = submit(other);
  ASSERT_TRUE(found.ok()) << found.error();
  auto open = sim.open_orders(SimMarket::futures, "BTCUSDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(static_cast<std::int64_t>(found->orderId), open[0].order_id);
  EXPECT_EQ(found->status, "NEW");
}

TEST_F(LostAnswerGateTest, AForeignTwinIsNeverTakenForTheLostOrder) {
  const std::int64_t twin = foreign_twin("NEW");
  sim.script_fault(SimFault::dropped().processed().on(kOrderPath, "POST"));
  SafeOrderRequest repriced = bot_order();  // the aging road: no open-order read before it
  repriced.source = std::string(kAgingOrderSource);
  Result<records::FuturesOrder> found = submit(repriced);
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_NE(static_cast<std::int64_t>(found->orderId), twin);
  EXPECT_EQ(found->clientOrderId.value_or("").rfind("quor_algo_", 0), 0u);
  EXPECT_EQ(requests_to(kOrderPath, "POST").size(), 1u);
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 2u);

  // The duplicate guard: the same order right after is answered, not sent.
  Result<records::FuturesOrder> repeat =
      run(binance::place_checked_limit_order(client, "BTCUSDT", "ALIŞ", 0.01, 60000, std::nullopt, std::nullopt));
  ASSERT_TRUE(repeat.ok()) << repeat.error();
  EXPECT_EQ(repeat->orderId, 0u);
  EXPECT_EQ(requests_to(kOrderPath, "POST").size(), 1u);
}

TEST_F(LostAnswerGateTest, AnEndedOrderIsTakenOnlyWhenNothingElseCanBeIt) {
  // An unknown CANCELED twin beside the gate's open order: the open one is it.
  foreign_twin("CANCELED");
  sim.script_fault(SimFault::dropped().processed().on(kOrderPath, "POST"));
  Result<records::FuturesOrder> found = submit(bot_order());
  ASSERT_TRUE(found.ok()) << found.error();
  auto open = sim.open_orders(SimMarket::futures, "BTCUSDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(static_cast<std::int64_t>(found->orderId), open[0].order_id);
}

TEST_F(LostAnswerGateTest, AnOrderTheGatewayHoldsBackIsFound) {
  // Handed to the matching engine 5 s after the gateway took it, and 9 s after: past the
  // timestamp + recvWindow + 1 s, while the exchange may still take it.
  for (auto hold : {5s, 9s}) {
    sim.script_fault(SimFault::dropped().held(hold).on(kOrderPath, "POST"));
    const std::int64_t started = clock->now_ms();
    SafeOrderRequest repriced = bot_order();  // the aging road: the first order rests on the book
    repriced.source = std::string(kAgingOrderSource);
    Result<records::FuturesOrder> found = submit(repriced);
    ASSERT_TRUE(found.ok()) << hold.count() << " s: " << found.error();
    auto order = sim.order(SimMarket::futures, static_cast<std::int64_t>(found->orderId));
    ASSERT_TRUE(order.has_value());
    EXPECT_EQ(order->status, "NEW");
    auto posts = requests_to(kOrderPath, "POST");
    EXPECT_GE(order->time, timestamp_of(posts.back()) + 1000 * hold.count());  // reached its book late
    EXPECT_GE(clock->now_ms() - started, 1000 * hold.count());
    EXPECT_LT(clock->now_ms() - started, 15000);  // found as it appeared, not at the end
    clock->advance(4s);
    sim.set_time(clock->now_ms());
  }
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 2u);
  EXPECT_EQ(requests_to(kOrderPath, "POST").size(), 2u);
}

TEST_F(LostAnswerGateTest, AnOrderHeldPastTheReadsIsNeverSentTwiceAndIsTheAnswerOnceItLands) {
  // Handed to the matching engine 30 s after the gateway took it: after the reads stopped.
  sim.script_fault(SimFault::dropped().held(30s).on(kOrderPath, "POST"));
  SafeOrderRequest repriced = bot_order();  // the aging road: no open-order read before it
  repriced.source = std::string(kAgingOrderSource);
  Result<records::FuturesOrder> lost = submit(repriced);
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().find("; order outcome unknown: "), std::string::npos) << lost.error();
  EXPECT_TRUE(sim.open_orders(SimMarket::futures, "BTCUSDT").empty());

  // Asked again before it lands: not sent.
  clock->advance(4s);
  sim.set_time(clock->now_ms());
  EXPECT_FALSE(submit(repriced).ok());
  // Once it landed, asked again: the landed order is the answer, and nothing more is sent.
  clock->advance(15s);
  sim.set_time(clock->now_ms());
  ASSERT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 1u);
  Result<records::FuturesOrder> landed = submit(repriced);
  ASSERT_TRUE(landed.ok()) << landed.error();
  EXPECT_EQ(static_cast<std::int64_t>(landed->orderId), sim.open_orders(SimMarket::futures, "BTCUSDT")[0].order_id);
  EXPECT_EQ(requests_to(kOrderPath, "POST").size(), 1u);
  EXPECT_EQ(sim.open_orders(SimMarket::futures, "BTCUSDT").size(), 1u);
}

// A lost order that lands late and fills: the engine's retry, asked for while the order was
// held back, is answered with the fill and not sent again; the same order asked for long
// after the loss (a grid's next entry at that level) is an order of its own and goes out.
TEST_F(LostAnswerGateTest, AFilledLostOrderAnswersARetryAndNotALaterOrder) {
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "a retry" : "a later order");
    const std::size_t posts_before = requests_to(kOrderPath, "POST").size();
    sim.script_fault(SimFault::dropped().held(30s).on(kOrderPath, "POST"));
    SafeOrderRequest repriced = bot_order();  // the aging road: no open-order read before it
    repriced.source = std::string(kAgingOrderSource);
    ASSERT_FALSE(submit(repriced).ok());
    if (retry) {
      clock->advance(4s);
      sim.set_time(clock->now_ms());
      ASSERT_FALSE(submit(repriced).ok());  // held back while its outcome is unknown
    }
    // It lands on the book and fills there.
    clock->advance(15s);
    sim.set_time(clock->now_ms());
    auto landed = sim.open_orders(SimMarket::futures, "BTCUSDT");
    ASSERT_EQ(landed.size(), 1u);
    const std::int64_t first = landed[0].order_id;
    ASSERT_TRUE(sim.fill_order(SimMarket::futures, first));

    clock->advance(retry ? 4s : 60s);
    sim.set_time(clock->now_ms());
    Result<records::FuturesOrder> asked = submit(repriced);
    ASSERT_TRUE(asked.ok()) << asked.error();
    if (retry) {
      EXPECT_EQ(static_cast<std::int64_t>(asked->orderId), first);
      EXPECT_EQ(asked->status, "FILLED");
      EXPECT_EQ(requests_to(kOrderPath, "POST").size(), posts_before + 1);
      EXPECT_TRUE(sim.open_orders(SimMarket::futures, "BTCUSDT").empty());
    } else {
      EXPECT_NE(static_cast<std::int64_t>(asked->orderId), first);
      EXPECT_EQ(asked->status, "NEW");
      EXPECT_EQ(requests_to(kOrderPath, "POST").size(), posts_before + 2);
      auto open = sim.open_orders(SimMarket::futures, "BTCUSDT");
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].order_id, static_cast<std::int64_t>(asked->orderId));
    }
    clock->advance(4s);
    sim.set_time(clock->now_ms());
  }
}

TEST_F(LostAnswerGateTest, TheNotionalCapHoldsOnAStepThatIsNoPowerOfTen) {
  // 53.64 USDT at 36: 1.49 units, 1.25 in whole steps of 0.25 (1.5 would be 54 USDT).
  SafeOrderRequest r = bot_order();
  r.symbol = "QRTUSDT";
  r.price = 36;
  r.quantity = 10;
  r.step_size = 0.25;
  r.tick_size = 0.01;
  r.upper_volume_limit = 53.64;
  Result<records::FuturesOrder> placed = submit(r);
  ASSERT_TRUE(placed.ok()) << placed.error();
  auto open = sim.open_orders(SimMarket::futures, "QRTUSDT");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].orig_qty, 1.25);
  EXPECT_LE(open[0].orig_qty * open[0].price, 53.64);
  EXPECT_TRUE(capture.contains(
      "⚠️ [safe_order] Notional 360.00 USDT exceeds upper volume limit 53.64 USDT, capping to 1.25 units."));
}

}  // namespace
}  // namespace quorvel::safe_order
