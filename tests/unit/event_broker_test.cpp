// The event broker on a real event channel: what it reads from fill payloads, what it books
// in the engine, the replenishment half a second after a fill of a tracked symbol, and how it
// deals with cancellations, other events, lost events and the channel's end.

#include <gtest/gtest.h>

#include <map>

#include "base/log.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/transport/client.hpp"
#include "event_broker/event_broker.hpp"
#include "runtime/runtime.hpp"
#include "support/core_doubles.hpp"
#include "support/eventually.hpp"

namespace quorvel::event_broker {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using records::CoreEvent;
using testing::eventually;

// The time handed to read_fill as the current one. Rows that expect kNow are those whose own time
// is absent or unusable.
constexpr std::int64_t kNow = runtime::ManualClock::kDefaultWallMs;

// A key that is present decides even if its value is unusable. T of 1.5 gives the current time
// although transactionTime is there, and a price of true gives 0. 18446744073709551615 does not
// fit a signed 64-bit integer and falls back too, while -5 fits and is kept. Symbols are put in
// upper case and ETH gains its USDT ending; a side that is missing or not text becomes BUY.
TEST(ReadFill, KeysRulesAndFallbacks) {
  struct Case {
    const char* payload;
    const char* symbol;
    const char* side;
    double price, quantity;
    std::int64_t time;
  } cases[] = {
      {R"({"s":"btcusdt","S":"buy","L":"65000.5","lastFilledPrice":1,"l":"0.01","T":1700000000123})",
       "BTCUSDT", "BUY", 65000.5, 0.01, 1700000000123},
      // The first price key present decides, even when it cannot be read.
      {R"({"symbol":"ETH","L":"n/a","price":3000,"q":2})", "ETHUSDT", "BUY", 0, 2, kNow},
      {R"({"symbol":"ETHUSDT","side":"sell","avgPrice":3000,"z":"1.5","transactionTime":1700000000999})",
       "ETHUSDT", "SELL", 3000, 1.5, 1700000000999},
      {R"({"s":"SOLUSDT","S":7,"p":"150","cumulativeFilledQty":3,"T":1.5,"transactionTime":5})",
       "SOLUSDT", "BUY", 150, 3, kNow},
      {R"({"s":"SOLUSDT","price":true,"quantity":[1],"T":"1700000000000"})", "SOLUSDT", "BUY", 0, 0, kNow},
      {R"({"s":"XRPUSDT","L":1,"l":1,"T":18446744073709551615})", "XRPUSDT", "BUY", 1, 1, kNow},
      {R"({"s":"XRPUSDT","L":1,"l":1,"T":-5})", "XRPUSDT", "BUY", 1, 1, -5},
  };
  for (const auto& c : cases) {
    auto fill = read_fill(json::parse(c.payload), kNow);
    ASSERT_TRUE(fill) << c.payload;
    EXPECT_EQ(fill->symbol, c.symbol) << c.payload;
    EXPECT_EQ(fill->side, c.side) << c.payload;
    EXPECT_EQ(fill->price, c.price) << c.payload;
    EXPECT_EQ(fill->quantity, c.quantity) << c.payload;
    EXPECT_EQ(fill->time_ms, c.time) << c.payload;
  }
  // A numeric "s" is not replaced by the valid "symbol" beside it, and a payload that is no object
  // fails with the same message as one without a symbol.
  for (const char* bad : {R"({"S":"BUY"})", R"({"s":5,"symbol":"BTCUSDT"})", R"([1])"}) {
    auto fill = read_fill(json::parse(bad), kNow);
    ASSERT_FALSE(fill) << bad;
    EXPECT_EQ(fill.error(), "Missing symbol in filled order payload");
  }
  EXPECT_EQ(read_cancel_symbol(json::parse(R"({"symbol":"bnb"})")).value(), "BNBUSDT");
  EXPECT_EQ(read_cancel_symbol(json::parse(R"({"s":null})")).error(),
            "Missing symbol in canceled order payload");
}

// Runs the real broker task on a real channel, with a fake engine that records fills and checks
// and a manual clock for the delay. A test sends events and then polls the engine or the captured
// log, because the broker works on other threads.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // BTCUSDT is the only tracked symbol, so a fill of any other one is booked but starts no
    // check.
    engine_->track("BTCUSDT");
    broker_ = std::make_shared<EventBroker>(
        EventBroker{binance::create_binance_client(binance::make_exchange_shared()), engine_, clock_});
  }
  // Gives the receiver away, so it can be called once per test. The subscription exists from
  // construction on, and events sent before the start wait in the channel.
  void start() { init_event_broker(rt_.executor(), broker_, std::move(receiver_)); }
  // The payload has to be valid JSON, as the parser throws otherwise. The event's own timestamp is
  // always kNow; the fill times that tests look at come from the payload.
  void send(std::string_view type, const char* payload) {
    CoreEvent e;
    e.event_type = std::string(type);
    e.payload = json::parse(payload);
    e.timestamp = kNow;
    channel_->send(std::move(e));
  }
  bool logged(const std::string& text) {
    return eventually([&] { return capture_.contains(text); });
  }

  // Declared first, so it captures before the runtime and the broker exist and is destroyed after
  // them.
  log::Capture capture_;
  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<testing::FakeEngine> engine_ = std::make_shared<testing::FakeEngine>();
  // Held by pointer so that a test can swap in a smaller channel or drop the sender to end the
  // stream.
  std::unique_ptr<runtime::Broadcast<CoreEvent>> channel_ =
      std::make_unique<runtime::Broadcast<CoreEvent>>(2048);
  // Has to be declared after the channel, because members are initialised in order of declaration
  // and this one subscribes to it.
  runtime::BroadcastReceiver<CoreEvent> receiver_ = channel_->subscribe();
  std::shared_ptr<EventBroker> broker_;
};

TEST_F(BrokerTest, AFillIsBookedWithItsQuantityAndReplenishedHalfASecondLater) {
  start();
  ASSERT_TRUE(logged("📡 EventBroker listening for real-time order fill & account events..."));
  send(kOrderFilled, R"({"s":"BTCUSDT","S":"SELL","L":"65000","l":"0.002","T":1700000000500})");

  ASSERT_TRUE(eventually([&] { return engine_->fills().size() == 1; }));
  const auto fill = engine_->fills()[0];
  EXPECT_EQ(fill.symbol, "BTCUSDT");
  EXPECT_EQ(fill.side, "SELL");
  EXPECT_EQ(fill.price, 65000);
  EXPECT_EQ(fill.quantity, 0.002);  // the real quantity, not 0
  EXPECT_EQ(fill.time_ms, 1700000000500);
  EXPECT_TRUE(logged("🔔 [EventBroker] Order FILLED: BTCUSDT SELL qty=0.0020 @ 65000.0000 (time: 1700000000500)"));
  EXPECT_TRUE(logged("ℹ️ [EventBroker] Filled event recorded for BTCUSDT. Counter order lifecycle is centrally "
                     "managed by TradingEngine::handle_filled_counter_order."));

  // The check's sleep must be registered before the clock moves, or its half second would start
  // from a later time. At 499 ms nothing may have run; the last millisecond completes the 500.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(499ms);
  EXPECT_TRUE(engine_->checks().empty());
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return engine_->checks().size() == 1; }));
  EXPECT_EQ(engine_->checks()[0].symbol, "BTCUSDT");
  EXPECT_EQ(engine_->checks()[0].filled_price, 65000.0);
  EXPECT_TRUE(logged("⚡ [EventBroker WS Trigger] Replenishing missing orders after fill for BTCUSDT "
                     "(filled price: Some(65000.0))..."));
}

TEST_F(BrokerTest, UntrackedInvalidCanceledAndOtherEvents) {
  // Makes the engine refuse its checks, so that the one check that does start ends in a warning.
  engine_->fail_checks("engine busy");
  start();
  send(kOrderFilled, R"({"symbol":"ethusdt","side":"buy","price":"3000","quantity":1})");
  // A price of 0 parses but is no usable price, so the fill is reported as invalid and not booked.
  send(kOrderFilled, R"({"s":"BTCUSDT","L":"0","l":"1"})");
  send(kOrderFilled, R"({"S":"BUY","L":"1","l":"1"})");
  send(kOrderCanceled, R"({"s":"BTCUSDT"})");
  send(kOrderCanceled, R"({"orderId":1})");
  send("order-update", R"({"s":"BTCUSDT","L":"1","l":"1"})");
  // Sent last on purpose: once its booking is seen, the events before it have been read as well.
  send(kOrderFilled, R"({"s":"BTCUSDT","L":"2","l":"3"})");

  ASSERT_TRUE(logged("ℹ️ [EventBroker] Symbol ETHUSDT filled but is not a close-watch asset. Skipping missing "
                     "order check."));
  EXPECT_TRUE(logged("⚠️ [EventBroker] Invalid filled parameters for BTCUSDT: price=0.0000, qty=1.0000"));
  EXPECT_TRUE(logged("❌ [EventBroker] Failed to handle order filled: Missing symbol in filled order payload"));
  EXPECT_TRUE(logged("🔔 [EventBroker] Order CANCELED event acknowledged for BTCUSDT (no missing order spawned "
                     "to prevent duplicate recursion)"));
  EXPECT_TRUE(logged("❌ [EventBroker] Failed to handle order canceled: Missing symbol in canceled order payload"));

  // The untracked fill is still booked; the invalid one is not.
  ASSERT_TRUE(eventually([&] { return engine_->fills().size() == 2; }));
  EXPECT_EQ(engine_->fills()[0].symbol, "ETHUSDT");
  // The second booking is the last fill with price 2, which shows that the one with price 0
  // between them was left out.
  EXPECT_EQ(engine_->fills()[1].price, 2);

  // Only the last (tracked) fill starts a check; a failed check is a warning.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(500ms);
  EXPECT_TRUE(logged("⚠️ [EventBroker] Fast missing order check error for BTCUSDT: engine busy"));
  EXPECT_EQ(engine_->checks().size(), 1u);
  // Event types that the broker does not handle pass without a word in the log.
  for (const auto& r : capture_.records()) EXPECT_EQ(r.message.find("order-update"), std::string::npos);
}

// A price or quantity text that names no finite number is one that does not parse: the fill
// ends with the invalid-parameters warning, nothing is booked and no check starts.
TEST_F(BrokerTest, NonFiniteNumberTextsAreNoPriceOrQuantity) {
  // Each row spoils one of the two numbers, and the warning shows it as 0. "1e400" is written like
  // a number but is beyond the range of a double, so it counts as unreadable too. The "nan(1)" row
  // needs its own raw string delimiter, since its text holds a bracket followed by a quote, which
  // would end a plain one.
  struct Case {
    const char* payload;
    const char* warning;
  } cases[] = {
      {R"({"s":"BTCUSDT","L":"inf","l":"1"})", "price=0.0000, qty=1.0000"},
      {R"({"s":"BTCUSDT","L":"+Infinity","l":"1"})", "price=0.0000, qty=1.0000"},
      {R"({"s":"BTCUSDT","L":"INF","l":"1"})", "price=0.0000, qty=1.0000"},
      {R"({"s":"BTCUSDT","L":"65000","l":"infinity"})", "price=65000.0000, qty=0.0000"},
      {R"({"s":"BTCUSDT","L":"nan","l":"1"})", "price=0.0000, qty=1.0000"},
      {R"j({"s":"BTCUSDT","L":"65000","l":"nan(1)"})j", "price=65000.0000, qty=0.0000"},
      {R"({"s":"BTCUSDT","L":"1e400","l":"1"})", "price=0.0000, qty=1.0000"},
  };
  // Counts the captured messages with these values, because several rows lead to the same warning
  // text.
  auto warnings = [&](const std::string& values) {
    const std::string line = "⚠️ [EventBroker] Invalid filled parameters for BTCUSDT: " + values;
    std::size_t n = 0;
    for (const auto& r : capture_.records()) n += r.message.find(line) != std::string::npos;
    return n;
  };
  start();
  // Collects how often each warning is due: five rows spoil the price and two the quantity.
  std::map<std::string, std::size_t> expected;
  for (const Case& c : cases) {
    send(kOrderFilled, c.payload);
    ++expected[c.warning];
  }
  for (const auto& [values, count] : expected) {
    EXPECT_TRUE(eventually([&] { return warnings(values) == count; })) << values << ": " << warnings(values);
  }
  // A good fill after them is the only one booked and checked.
  send(kOrderFilled, R"({"s":"BTCUSDT","L":"2","l":"3"})");
  ASSERT_TRUE(eventually([&] { return engine_->fills().size() == 1; }));
  EXPECT_EQ(engine_->fills()[0].price, 2);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(500ms);
  ASSERT_TRUE(eventually([&] { return engine_->checks().size() == 1; }));
  EXPECT_EQ(engine_->checks()[0].filled_price, 2.0);
}

TEST_F(BrokerTest, EveryFillOfTheAccountStreamMovesTheClientsEmptyHistoryMarkBack) {
  const binance::BinanceClient& client = broker_->client;
  // Sets the mark of both symbols directly in the client's map, whose keys are "futures:" followed
  // by the symbol.
  auto mark = [&](std::uint64_t until) {
    client->quiet_trade_history.with([&](auto& map) {
      map["futures:BTCUSDT"].until_ms = until;
      map["futures:ETHUSDT"].until_ms = until;
    });
  };
  // Later than the fills sent below, so each of them has to pull its mark back.
  mark(1'700'000'900'000);
  start();
  ASSERT_TRUE(logged("📡 EventBroker listening for real-time order fill & account events..."));
  // An order update that is no fill leaves the mark; a partial fill (execution type TRADE)
  // moves it back to 30 s before the fill; so does a whole fill's own event.
  send("order-update", R"({"symbol":"BTCUSDT","executionType":"NEW","orderTradeTime":1700000100000})");
  // The fill at 1700000500000 less 30000 ms is 1700000470000, and the mark ends one millisecond
  // before that, at 1700000469999. The symbol in small letters still reaches the upper-case key.
  send("order-update", R"({"symbol":"btcusdt","executionType":"TRADE","orderTradeTime":1700000500000})");
  send(kOrderFilled, R"({"s":"ETHUSDT","S":"BUY","L":"3000","l":"0.1","T":1700000700000})");
  // Waits for the event sent last, so the BTCUSDT mark can then be read without polling.
  ASSERT_TRUE(eventually([&] { return binance::quiet_trade_history_until(client, "ETHUSDT") == 1'700'000'669'999u; }));
  EXPECT_EQ(binance::quiet_trade_history_until(client, "BTCUSDT"), 1'700'000'469'999u);
}

TEST_F(BrokerTest, TwoFillsStartTwoChecksEachHalfASecondAfterItsOwnFill) {
  start();
  send(kOrderFilled, R"({"s":"BTCUSDT","L":"100","l":"1"})");
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(200ms);
  send(kOrderFilled, R"({"s":"BTCUSDT","L":"101","l":"1"})");
  // Both sleeps must be pending before time goes on. The first is due at 500 ms, the second, begun
  // at 200 ms, at 700 ms.
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  clock_->advance(300ms);
  ASSERT_TRUE(eventually([&] { return engine_->checks().size() == 1; }));
  EXPECT_EQ(engine_->checks()[0].filled_price, 100.0);
  // Brings the clock to 699 ms, one short of the second deadline, which shows that the two delays
  // do not merge.
  clock_->advance(199ms);
  EXPECT_EQ(engine_->checks().size(), 1u);
  clock_->advance(1ms);
  ASSERT_TRUE(eventually([&] { return engine_->checks().size() == 2; }));
  EXPECT_EQ(engine_->checks()[1].filled_price, 101.0);
}

TEST_F(BrokerTest, LostEventsAreCountedAndTheChannelsEndEndsTheTask) {
  // Room for 4 events. Ten are sent before the broker starts, so the first 6 are pushed out and
  // those with prices 7 to 10 remain.
  auto small = std::make_unique<runtime::Broadcast<CoreEvent>>(4);
  // The receiver is replaced as well, since start hands over receiver_ and it must belong to the
  // new channel.
  receiver_ = small->subscribe();
  channel_ = std::move(small);
  for (int i = 1; i <= 10; ++i) {
    // ETHUSDT is untracked, so these fills are booked without starting checks that would wait on
    // the clock.
    const std::string payload = R"({"s":"ETHUSDT","L":")" + std::to_string(i) + R"(","l":"1"})";
    send(kOrderFilled, payload.c_str());
  }
  start();
  ASSERT_TRUE(logged("⚠️ [EventBroker] Fell behind the event channel: 6 events skipped without handling"));
  // It goes on with the oldest event still held.
  ASSERT_TRUE(eventually([&] { return engine_->fills().size() == 4; }));
  EXPECT_EQ(engine_->fills()[0].price, 7);
  EXPECT_EQ(engine_->fills()[3].price, 10);

  channel_.reset();  // the last sender is gone
  EXPECT_TRUE(logged("⚠️ [EventBroker] Event broadcast channel closed"));
}

}  // namespace
}  // namespace quorvel::event_broker
