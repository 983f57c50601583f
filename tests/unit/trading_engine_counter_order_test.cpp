// The counter order after a fill: its side, the silent ends, the account picture it sizes on
// (balance history, account summary, paper account) and its refusals without a balance or
// the symbol's steps, the trigger bookkeeping, the creator guard shared with the other
// triggers, and a fill of a bot BUY on the simulator answered end to end: the exchange's
// account stream message, the account message parser, the event broker's replenishment and
// the counter order task.

#include <nlohmann/json.hpp>

#include <functional>

#include "binance/streams/account_messages.hpp"
#include "binance/streams/listen_keys.hpp"
#include "event_broker/event_broker.hpp"
#include "paper_trading/orders.hpp"
#include "records/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/raw_client.hpp"
#include "trading_engine/counter_order.hpp"
#include "trading_engine/fill_seam.hpp"
#include "trading_engine/missing_check.hpp"
#include "order_badges/order_badges.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

using testing::SimFault;

TEST(CounterOrder, TheOtherSide) {
  struct Case {
    const char* filled;
    const char* counter;
  } cases[] = {
      {"BUY", "SELL"}, {"buy", "SELL"}, {"Buy", "SELL"}, {"SELL", "BUY"}, {"sell", "BUY"}, {"ALIŞ", "BUY"}, {"", "BUY"},
  };
  for (const auto& c : cases) EXPECT_EQ(counter_side_of(c.filled), c.counter) << c.filled;
}

class CounterOrderTest : public EngineSimTest {
 protected:
  void SetUp() override {
    EngineSimTest::SetUp();
    sim().set_price("ETHUSDT", 3500);
    track({"ETHUSDT"});
  }
  void counter(const std::string& symbol, const std::string& side, double fill_price) {
    drive(handle_filled_counter_order(engine, symbol, side, fill_price));
  }
  std::int64_t rest(const std::string& side, double price) {
    testing::SimOrder o;
    o.symbol = "ETHUSDT";
    o.side = side;
    o.position_side = "BOTH";
    o.type = "LIMIT";
    o.time_in_force = "GTC";
    o.price = price;
    o.orig_qty = 0.014;
    o.status = "NEW";
    o.client_order_id = "bot_" + side;
    return sim().add_order(o);
  }
  static runtime::Task<void> set_history(Engine e, double balance, std::int64_t at) {
    auto history = co_await e->balance_history.lock();
    history->points.clear();
    BalancePoint p;
    p.time_ms = at;
    p.balance = balance;
    history->points.push_back(p);
  }
  static runtime::Task<void> clear_history(Engine e) {
    auto history = co_await e->balance_history.lock();
    history->points.clear();
  }
  static runtime::Task<std::optional<std::int64_t>> fill_time_of(Engine e, std::string key) {
    auto times = co_await e->last_fill_times.lock();
    auto it = times->find(key);
    if (it == times->end()) co_return std::nullopt;
    co_return it->second;
  }
  // A record of `lines` that begins with `prefix`.
  static bool logged_prefix(const log::Capture& lines, const std::string& prefix) {
    for (const auto& r : lines.records())
      if (r.message.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::size_t account_reads() { return testing::count_requests(sim().request_log(), "/fapi/v2/account"); }
};

TEST_F(CounterOrderTest, SwitchesTheRunningFlagAndTrackingEndItSilently) {
  struct Case {
    const char* name;
    std::function<void(records::TradingEngineConfig&)> config;
    bool running;
    const char* symbol;
  } cases[] = {
      {"aging off", [](auto& c) { c.is_aging_enabled = false; }, true, "ETHUSDT"},
      {"automatic orders off", [](auto& c) { c.is_auto_order_enabled = false; }, true, "ETHUSDT"},
      {"bot stopped", [](auto&) {}, false, "ETHUSDT"},
      {"not tracked", [](auto&) {}, true, "BTCUSDT"},
  };
  for (const auto& c : cases) {
    records::TradingEngineConfig config = automatic_config();
    c.config(config);
    rt.block_on(set_trading_engine_config(engine, config));
    engine->running = c.running;
    log::Capture lines;
    sim().clear_request_log();
    counter(c.symbol, "BUY", 3500);
    for (const auto& r : lines.records()) EXPECT_EQ(r.message.find("[Counter Order"), std::string::npos) << c.name;
    EXPECT_TRUE(sim().request_log().empty()) << c.name;
  }
}

TEST_F(CounterOrderTest, AFilledBuyIsAnsweredByOneMoreSellSizedOnTheNewestBalancePoint) {
  rest("BUY", 3300);
  rest("SELL", 3700);
  rt.block_on(set_history(engine, 9000, clock->now_ms() - 30'000));
  rt.block_on(trade_guard::record_realized_trade("ETHUSDT", "BUY", 3480, 0.014, clock->now_ms()));
  sim().clear_request_log();
  counter("ethusdt", "Buy", 3480);
  EXPECT_TRUE(capture.contains("🔄 [Counter Order Trigger] ETHUSDT filled as Buy. Counter order generating for SELL..."));
  EXPECT_TRUE(capture.contains("✅ [Counter Order Posted] ETHUSDT counter SELL order placed on Binance server!"));
  const auto sells = open_orders("ETHUSDT", "SELL");
  ASSERT_EQ(sells.size(), 2u);  // a counter order passes the one-per-side cap
  for (const auto& o : sells) EXPECT_GE(o.price, 3480 * 1.004);
  EXPECT_EQ(open_orders("ETHUSDT", "BUY").size(), 1u);
  EXPECT_EQ(account_reads(), 0u);  // the balance came from the history
  // A FILLED trigger: the symbol's counters start again.
  EXPECT_EQ(rt.block_on(fill_time_of(engine, "ETHUSDT")), clock->now_ms());
  EXPECT_TRUE(capture.contains("(FILLED TRIGGER)"));
}

TEST_F(CounterOrderTest, WithoutAFillPriceTheCountersKeepRunning) {
  rest("SELL", 3700);
  counter("ETHUSDT", "SELL", 0);
  EXPECT_TRUE(capture.contains("✅ [Counter Order Posted] ETHUSDT counter BUY order placed on Binance server!"));
  EXPECT_FALSE(rt.block_on(fill_time_of(engine, "ETHUSDT")));
  EXPECT_TRUE(capture.contains("(CANCEL/EXPIRE TRIGGER)"));
}

TEST_F(CounterOrderTest, TheBalanceItSizesOnOrWhyItSkips) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool posted;
    std::size_t account_reads;
    const char* skipped;  // the reason in the warning
  } cases[] = {
      {"newest history point 0: the account summary decides",
       [this] { rt.block_on(set_history(engine, 0, clock->now_ms())); }, true, 1, ""},
      // (a scripted refusal never reaches the exchange's weight count)
      {"no history and the summary fails",
       [this] { sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v2/account")); }, false, 0,
       "🛑 [Counter Order Skipped/Blocked] ETHUSDT counter SELL order not placed: account balance could not be read: "},
      {"an empty account", [this] { sim().set_futures_balance("USDT", 0); }, false, 1,
       "🛑 [Counter Order Skipped/Blocked] ETHUSDT counter SELL order not placed: account balance is 0"},
  };
  for (const auto& c : cases) {
    sim().reset_accounts();
    sim().clear_faults();
    rt.block_on(clear_history(engine));
    c.setup();
    sim().clear_request_log();
    log::Capture lines;
    counter("ETHUSDT", "BUY", 3500);
    EXPECT_EQ(open_orders("ETHUSDT", "SELL").size(), c.posted ? 1u : 0u) << c.name;
    EXPECT_EQ(account_reads(), c.account_reads) << c.name;
    if (*c.skipped) {
      EXPECT_TRUE(logged_prefix(lines, c.skipped)) << c.name;
      EXPECT_EQ(order_posts(), 0u) << c.name;
    }
  }
}

TEST_F(CounterOrderTest, UnreadablePositionsSkipInsteadOfSizingOnAFlatAccount) {
  sim().set_futures_position("ETHUSDT", "BOTH", 20, 3400);  // 70,000 USDT long on a 10,000 USDT account
  rt.block_on(set_history(engine, 10000, clock->now_ms()));
  sim().script_fault(SimFault::exchange_error(-1001).on("/fapi/v2/positionRisk"));
  counter("ETHUSDT", "SELL", 3500);
  EXPECT_TRUE(logged_prefix(
      capture, "🛑 [Counter Order Skipped/Blocked] ETHUSDT counter BUY order not placed: positions could not be read: "));
  EXPECT_EQ(order_posts(), 0u);
  EXPECT_TRUE(open_orders("ETHUSDT", "BUY").empty());
}

TEST_F(CounterOrderTest, UnknownSymbolStepsSkipInsteadOfGuessing) {
  track({"ETHUSDT", "FOOUSDT"});
  counter("FOOUSDT", "BUY", 2.5);
  EXPECT_TRUE(logged_prefix(
      capture, "🛑 [Counter Order Skipped/Blocked] FOOUSDT counter SELL order not placed: symbol steps unknown ("));
  EXPECT_EQ(order_posts(), 0u);
}

TEST_F(CounterOrderTest, PaperFillsAreAnsweredInThePaperAccountAndNeverWithoutOne) {
  paper_trading::PaperAccount account = use_paper();
  counter("ETHUSDT", "BUY", 3500);
  auto open = rt.block_on(paper_trading::get_paper_open_orders(account, std::optional<std::string>("ETHUSDT")));
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].side, "SELL");
  EXPECT_EQ(open[0].clientOrderId.value_or("").rfind("quor_algo_", 0), 0u);
  EXPECT_EQ(order_posts(), 0u);

  rt.block_on(set_paper_engine(engine, nullptr));
  log::Capture lines;
  counter("ETHUSDT", "BUY", 3500);
  EXPECT_TRUE(lines.contains(
      "🛑 [Counter Order Skipped/Blocked] ETHUSDT counter SELL order not placed: Paper account not loaded"));
  EXPECT_EQ(order_posts(), 0u);
}

TEST_F(CounterOrderTest, ASideBeingCreatedByAnotherTriggerIsSkippedByEveryTrigger) {
  rest("BUY", 3300);
  {
    std::lock_guard<std::mutex> lock(engine->creating_mutex);
    engine->creating.insert("ETHUSDT:SELL");
  }
  counter("ETHUSDT", "BUY", 3480);
  EXPECT_TRUE(capture.contains("🛑 [Counter Order Skipped/Blocked] ETHUSDT counter SELL order not placed: Missing order "
                               "creation already running for ETHUSDT:SELL"));
  auto created = drive(check_missing_orders(engine, "ETHUSDT", std::nullopt, CheckTrigger::automatic));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, 0u);
  EXPECT_TRUE(capture.contains("🛑 [Missing Order Skipped/Blocked] SELL order for ETHUSDT not placed: Missing order "
                               "creation already running for ETHUSDT:SELL"));
  EXPECT_EQ(order_posts(), 0u);
  {
    std::lock_guard<std::mutex> lock(engine->creating_mutex);
    engine->creating.clear();
  }
}

// ---- A fill on the exchange, end to end ----------------------------------------------------

// The core's account event loop as far as fills go: every fill of a bot order (not one of the
// autonomous position management) gets its counter order task.
runtime::Task<void> answer_fills(Engine engine, runtime::BroadcastReceiver<records::CoreEvent> events,
                                 std::atomic<int>* spawned) {
  for (;;) {
    auto received = co_await events.recv();
    if (received.closed()) co_return;
    if (received.lagged()) continue;
    const records::CoreEvent& event = *received;
    if (event.event_type != "backend-order-filled") continue;
    const nlohmann::json& order = event.payload;
    const std::string client_order_id = order.value("c", std::string());
    if (order_badges::is_bot_order_id(std::string_view(client_order_id))) continue;
    const double price = std::stod(order.value("L", std::string("0")));
    ++*spawned;
    const bool live_fill = false;  // a fill on the exchange
    co_await counter_order_after_fill(engine, order.value("s", std::string()), order.value("S", std::string()), price,
                                      live_fill);
  }
}

TEST_F(CounterOrderTest, AFillOnTheExchangeIsAnsweredByExactlyOneCounterOrderWithinItsDelays) {
  auto first = cycle();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->missing, 2u);
  const testing::SimOrder buy = open_orders("ETHUSDT", "BUY").at(0);
  const testing::SimOrder sell = open_orders("ETHUSDT", "SELL").at(0);

  // The account stream, as the core listens to it.
  auto listen_key = drive(binance::create_listen_key(client));
  ASSERT_TRUE(listen_key) << listen_key.error();
  const std::size_t streams_before = sim().stream_connections();
  testing::RawClient stream;
  testing::RawClient::Options options;
  options.tls = true;
  options.ca_file = sim().ca_file();
  ASSERT_TRUE(stream.connect(sim().stream_port(SimMarket::futures), options)) << stream.error();
  ASSERT_TRUE(stream.ws_handshake("/private/ws/" + *listen_key));
  // The simulator takes the connection in just after its handshake answer: a fill before that
  // would be announced to no one.
  ASSERT_TRUE(testing::eventually([&] { return sim().stream_connections() == streams_before + 1; }));

  // The core's event channel, its event broker with the engine, and the fill answerer.
  runtime::Broadcast<records::CoreEvent> channel(2048);
  auto broker = std::make_shared<event_broker::EventBroker>(
      event_broker::EventBroker{client, make_fill_engine(engine), clock});
  event_broker::init_event_broker(rt.executor(), broker, channel.subscribe());
  std::atomic<int> spawned{0};
  runtime::spawn(rt, answer_fills(engine, channel.subscribe(), &spawned), "fill answerer");
  binance::EventEmitters emitters;
  emitters.event_sender = channel;
  emitters.clock = clock;
  ASSERT_TRUE(testing::eventually([&] { return capture.contains("📡 EventBroker listening"); }));

  // The BUY fills; every message of the stream goes through the parser.
  move_time(10s);
  const std::int64_t filled_at = clock->now_ms();
  ASSERT_TRUE(sim().fill_order(SimMarket::futures, buy.order_id));
  bool fill_seen = false;
  while (!fill_seen) {
    std::optional<testing::WsFrame> frame = stream.ws_read();
    ASSERT_TRUE(frame) << "the account stream sent no fill";
    if (frame->opcode != 1) continue;
    ASSERT_TRUE(binance::handle_account_message(frame->payload, emitters, "futures"));
    const nlohmann::json message = nlohmann::json::parse(frame->payload);
    fill_seen = message.value("e", "") == "ORDER_TRADE_UPDATE" && message["o"].value("X", "") == "FILLED";
  }

  // Half a second later the broker's check puts a BUY back; 800 ms after the fill the counter
  // SELL goes out beside the resting SELL, and not a moment before.
  const auto count = [&](const char* side) { return open_orders("ETHUSDT", side).size(); };
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 2; }));  // both waits under way
  move_time(499ms);
  EXPECT_EQ(count("BUY"), 0u);
  move_time(1ms);
  ASSERT_TRUE(testing::eventually([&] { return count("BUY") == 1 && clock->sleepers() == 1; }));
  EXPECT_EQ(count("SELL"), 1u);
  move_time(299ms);
  EXPECT_EQ(count("SELL"), 1u);
  move_time(1ms);
  ASSERT_TRUE(testing::eventually([&] { return count("SELL") == 2 && spawned.load() == 1; }));
  ASSERT_TRUE(testing::eventually(
      [&] { return capture.contains("✅ [Counter Order Posted] ETHUSDT counter SELL order placed on Binance server!"); }));
  const auto sells = open_orders("ETHUSDT", "SELL");
  const testing::SimOrder& counter_sell = sells.at(0).order_id == sell.order_id ? sells.at(1) : sells.at(0);
  EXPECT_EQ(open_orders("ETHUSDT", "BUY").at(0).time - filled_at, 500);
  EXPECT_EQ(counter_sell.time - filled_at, 800);
  EXPECT_GE(counter_sell.price, buy.price * 1.004);  // above the fill by the P_last rule

  // Nothing follows: the next seconds and a scan pass add no order.
  const std::size_t posts = order_posts();
  move_time(5s);
  drive(run_missing_order_scan_pass(engine));
  EXPECT_EQ(order_posts(), posts);
  EXPECT_EQ(open_orders("ETHUSDT").size(), 3u);
  channel.close();
}

}  // namespace
}  // namespace quorvel::trading_engine::test
