// Account stream messages into events: a table of frames with the exact ordered events each
// one gives on the futures and on the spot message set (to the application and to the core's
// channel), the parse error, the log preview and its cut, the plain decimal texts of the spot
// totals, and the log lines the stream's operators read.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/streams/account_messages.hpp"
#include "binance/transport/client.hpp"
#include "runtime/clock.hpp"
#include "support/binance_doubles.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;
using testing::RecordingAppHandle;

constexpr std::int64_t kNow = runtime::ManualClock::kDefaultWallMs;

// Sets the log level for one test and puts the old one back.
class LogLevel {
 public:
  explicit LogLevel(log::Level level) : old_(log::max_level()) { log::set_max_level(level); }
  ~LogLevel() { log::set_max_level(old_); }
  LogLevel(const LogLevel&) = delete;
  LogLevel& operator=(const LogLevel&) = delete;

 private:
  log::Level old_;
};

class AccountMessages : public ::testing::Test {
 protected:
  AccountMessages() {
    emitters.app_handle = app;
    emitters.event_sender = sender;
    emitters.clock = clock;
  }

  Status handle(std::string_view frame, std::string_view market) {
    return handle_account_message(frame, emitters, market);
  }

  // [[name, payload], ...] as the application saw them.
  json app_events() const {
    json out = json::array();
    for (const auto& e : app->events()) out.push_back(json::array({e.name, e.payload}));
    return out;
  }
  // The same from the core's channel; every event stamped with the clock's time.
  json channel_events() {
    json out = json::array();
    for (;;) {
      auto received = receiver.try_recv();
      if (!received.ok()) break;
      EXPECT_EQ(received->timestamp, clock->now_ms());
      out.push_back(json::array({received->event_type, received->payload}));
    }
    return out;
  }

  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  EventSender sender{256};
  runtime::BroadcastReceiver<records::CoreEvent> receiver = sender.subscribe();
  EventEmitters emitters;
};

// Expected events name the frame's parts instead of repeating them: "$frame" stands for the
// whole parsed frame and "$frame.o" for its order object.
json expand(const json& expected, const json& frame) {
  if (expected.is_string()) {
    if (expected == "$frame") return frame;
    if (expected == "$frame.o") return frame.at("o");
    return expected;
  }
  if (expected.is_array() || expected.is_object()) {
    json out = expected;
    for (auto it = out.begin(); it != out.end(); ++it) *it = expand(*it, frame);
    return out;
  }
  return expected;
}

// A futures order as ORDER_TRADE_UPDATE carries it, with the given status.
std::string futures_order_frame(const char* status) {
  json order = json::parse(
      R"({"s":"BTCUSDT","c":"web_Ab12","S":"BUY","o":"LIMIT","f":"GTC","q":"0.010","p":"65000.10","ap":"0",)"
      R"("sp":"0","x":"TRADE","i":8886774,"l":"0.004","z":"0.006","L":"64999.90","T":1700000000500,"t":77,)"
      R"("b":"0","a":"0","m":false,"R":false,"ps":"LONG","rp":"0"})");
  order["X"] = status;
  return json{{"e", "ORDER_TRADE_UPDATE"}, {"E", 1700000000600}, {"T", 1700000000550}, {"o", order}}.dump();
}

std::string futures_order_update(const char* status) {
  json payload = json::parse(
      R"({"symbol":"BTCUSDT","orderId":8886774,"side":"BUY","orderType":"LIMIT","executionType":"TRADE",)"
      R"("originalQuantity":"0.010","price":"65000.10","cumulativeFilledQty":"0.006","lastFilledQty":"0.004",)"
      R"("lastFilledPrice":"64999.90","positionSide":"LONG","clientOrderId":"web_Ab12","reduceOnly":false,)"
      R"("transactionTime":1700000000500,"orderTradeTime":1700000000500,"marketType":"futures",)"
      R"("timestamp":1700000000000})");
  payload["orderStatus"] = status;
  return json::array({"order-update", payload}).dump();
}

// A spot executionReport with the given status.
std::string spot_report_frame(const char* status) {
  json report = json::parse(
      R"({"e":"executionReport","E":1700000000100,"s":"ETHUSDT","c":"mUvoqJxFIILMdfAW5iGSOW","S":"SELL",)"
      R"("o":"LIMIT","f":"GTC","q":"1.00000000","p":"3000.50000000","P":"0.00000000","F":"0.00000000",)"
      R"("g":-1,"C":"","x":"TRADE","r":"NONE","i":4293153,"l":"0.40000000","z":"1.00000000",)"
      R"("L":"3000.50000000","n":"0","N":null,"T":1700000000400,"t":12345,"I":8641984,"w":false,)"
      R"("m":true,"M":true,"O":1700000000000,"Z":"3000.5","Y":"1200.2","Q":"0"})");
  report["X"] = status;
  return report.dump();
}

std::string spot_order_update(const char* status) {
  json payload = json::parse(
      R"({"symbol":"ETHUSDT","orderId":4293153,"side":"SELL","orderType":"LIMIT","executionType":"TRADE",)"
      R"("originalQuantity":"1.00000000","price":"3000.50000000","cumulativeFilledQty":"1.00000000",)"
      R"("lastFilledQty":"0.40000000","lastFilledPrice":"3000.50000000","positionSide":"BOTH",)"
      R"("clientOrderId":"mUvoqJxFIILMdfAW5iGSOW","transactionTime":1700000000400,)"
      R"("orderTradeTime":1700000000400,"marketType":"spot","timestamp":1700000000000})");
  payload["orderStatus"] = status;
  return json::array({"order-update", payload}).dump();
}

struct Case {
  std::string name;
  std::string frame;
  std::string futures;  // expected events on the futures set: [[name, payload], ...]
  std::string spot;     // ... and on the spot set
};

std::vector<Case> cases() {
  const std::string order_defaults =
      R"({"symbol":"","orderId":0,"side":"","orderType":"","orderStatus":"","executionType":"",)"
      R"("originalQuantity":"0","price":"0","cumulativeFilledQty":"0","lastFilledQty":"0",)"
      R"("lastFilledPrice":"0","positionSide":"BOTH","clientOrderId":"","reduceOnly":false,"transactionTime":0,)"
      R"("orderTradeTime":0,"marketType":"futures","timestamp":1700000000000})";
  return {
      // ACCOUNT_UPDATE
      {"account update: margin balances only, then every position, then the whole message",
       R"({"e":"ACCOUNT_UPDATE","E":1700000000100,"T":1700000000099,"a":{"m":"ORDER","B":[)"
       R"({"a":"USDT","wb":"1000.50","cw":"990.25","bc":"0"},{"a":"BTC","wb":"0.1","cw":"0.1","bc":"0"},)"
       R"({"a":"BNFCR","wb":"12","cw":"11"}],"P":[)"
       R"({"s":"BTCUSDT","pa":"0.010","ep":"65000.0","cr":"0","up":"1.50","mt":"cross","iw":"0","ps":"LONG"},)"
       R"({"s":"ETHUSDT","pa":"0","ep":"0.0","up":"0"}]}})",
       R"([["balance-update",{"asset":"USDT","walletBalance":"1000.50","crossWalletBalance":"990.25",)"
       R"("marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"BNFCR","walletBalance":"12","crossWalletBalance":"11",)"
       R"("marketType":"futures","timestamp":1700000000000}],)"
       R"(["account-position-update",{"symbol":"BTCUSDT","positionAmount":"0.010","entryPrice":"65000.0",)"
       R"("positionSide":"LONG","unrealizedPnl":"1.50","marginType":"cross","timestamp":1700000000000}],)"
       R"(["account-position-update",{"symbol":"ETHUSDT","positionAmount":"0","entryPrice":"0.0",)"
       R"("positionSide":"BOTH","unrealizedPnl":"0","marginType":"cross","timestamp":1700000000000}],)"
       R"(["account-update","$frame"]])",
       "[]"},
      {"account update: every margin asset, exact names only, missing figures are 0",
       R"({"e":"ACCOUNT_UPDATE","a":{"B":[{"a":"U","wb":"1","cw":"1"},{"a":"usdt","wb":"9","cw":"9"},)"
       R"({"a":"USDT","wb":"2","cw":"2"},{"a":"USDC","wb":1.5,"cw":null},{"a":"USD1"},{"wb":"5","cw":"5"},7,)"
       R"({"a":"BFUSD","wb":"3","cw":"3"},{"a":"RWUSD","wb":"4","cw":"4"},{"a":"BNFCR","wb":"5","cw":"5"},)"
       R"({"a":"FDUSD","wb":"6","cw":"6"},{"a":"LDUSDT","wb":"7","cw":"7"},{"a":"USDT ","wb":"8","cw":"8"},)"
       R"({"a":"BNB","wb":"8","cw":"8"}]}})",
       R"([["balance-update",{"asset":"U","walletBalance":"1","crossWalletBalance":"1","marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"USDT","walletBalance":"2","crossWalletBalance":"2","marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"USDC","walletBalance":"0","crossWalletBalance":"0","marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"USD1","walletBalance":"0","crossWalletBalance":"0","marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"BFUSD","walletBalance":"3","crossWalletBalance":"3","marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"RWUSD","walletBalance":"4","crossWalletBalance":"4","marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"BNFCR","walletBalance":"5","crossWalletBalance":"5","marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"FDUSD","walletBalance":"6","crossWalletBalance":"6","marketType":"futures","timestamp":1700000000000}],)"
       R"(["balance-update",{"asset":"LDUSDT","walletBalance":"7","crossWalletBalance":"7","marketType":"futures","timestamp":1700000000000}],)"
       R"(["account-update","$frame"]])",
       "[]"},
      {"account update without its account object", R"({"e":"ACCOUNT_UPDATE","E":1700000000100})",
       R"([["account-update","$frame"]])", "[]"},
      {"account update whose account is not an object", R"({"e":"ACCOUNT_UPDATE","a":[{"B":[{"a":"USDT"}]}]})",
       R"([["account-update","$frame"]])", "[]"},
      {"account update with balances not a list and no positions",
       R"({"e":"ACCOUNT_UPDATE","a":{"B":{"a":"USDT","wb":"1"},"P":[]}})", R"([["account-update","$frame"]])", "[]"},
      {"account update with positions not a list", R"({"e":"ACCOUNT_UPDATE","a":{"B":[],"P":"none"}})",
       R"([["account-update","$frame"]])", "[]"},
      {"account update positions with odd fields are still emitted",
       R"({"e":"ACCOUNT_UPDATE","a":{"P":[{"s":"SOLUSDT","pa":-3,"ep":"150.5","ps":null,"up":"-0.75"},"x"]}})",
       R"([["account-position-update",{"symbol":"SOLUSDT","positionAmount":"0","entryPrice":"150.5",)"
       R"("positionSide":"BOTH","unrealizedPnl":"-0.75","marginType":"cross","timestamp":1700000000000}],)"
       R"(["account-position-update",{"symbol":"","positionAmount":"0","entryPrice":"0","positionSide":"BOTH",)"
       R"("unrealizedPnl":"0","marginType":"cross","timestamp":1700000000000}],)"
       R"(["account-update","$frame"]])",
       "[]"},

      // ORDER_TRADE_UPDATE
      {"futures order NEW", futures_order_frame("NEW"),
       "[" + futures_order_update("NEW") + R"(,["order-trade-update","$frame"]])", "[]"},
      {"futures order PARTIALLY_FILLED", futures_order_frame("PARTIALLY_FILLED"),
       "[" + futures_order_update("PARTIALLY_FILLED") + R"(,["order-trade-update","$frame"]])", "[]"},
      {"futures order FILLED", futures_order_frame("FILLED"),
       "[" + futures_order_update("FILLED") + R"(,["backend-order-filled","$frame.o"],["order-trade-update","$frame"]])",
       "[]"},
      {"futures order CANCELED", futures_order_frame("CANCELED"),
       "[" + futures_order_update("CANCELED") +
           R"(,["backend-order-canceled","$frame.o"],["order-trade-update","$frame"]])",
       "[]"},
      {"futures order EXPIRED", futures_order_frame("EXPIRED"),
       "[" + futures_order_update("EXPIRED") +
           R"(,["backend-order-canceled","$frame.o"],["order-trade-update","$frame"]])",
       "[]"},
      {"futures order status compared exactly", futures_order_frame("filled"),
       "[" + futures_order_update("filled") + R"(,["order-trade-update","$frame"]])", "[]"},
      {"futures order update without its order", R"({"e":"ORDER_TRADE_UPDATE","E":1700000000600,"T":1})",
       R"([["order-trade-update","$frame"]])", "[]"},
      {"futures order that is not an object", R"({"e":"ORDER_TRADE_UPDATE","o":5})",
       "[[\"order-update\"," + order_defaults + R"(],["order-trade-update","$frame"]])", "[]"},
      {"futures order with numbers where texts belong",
       R"({"e":"ORDER_TRADE_UPDATE","o":{"s":1,"S":null,"q":0.01,"p":65000,"X":["FILLED"],"ps":7,"c":5,"R":"true"}})",
       "[[\"order-update\"," + order_defaults + R"(],["order-trade-update","$frame"]])", "[]"},
      {"futures order placed by hand, reduce-only: its client order id and flag travel with it",
       R"({"e":"ORDER_TRADE_UPDATE","o":{"s":"ETHUSDT","c":"quor_man_1700000000000_1","S":"SELL","X":"NEW",)"
       R"("i":41,"z":"0","R":true,"T":9}})",
       R"([["order-update",{"symbol":"ETHUSDT","orderId":41,"side":"SELL","orderType":"","orderStatus":"NEW",)"
       R"("executionType":"","originalQuantity":"0","price":"0","cumulativeFilledQty":"0","lastFilledQty":"0",)"
       R"("lastFilledPrice":"0","positionSide":"BOTH","clientOrderId":"quor_man_1700000000000_1",)"
       R"("reduceOnly":true,"transactionTime":9,"orderTradeTime":9,"marketType":"futures",)"
       R"("timestamp":1700000000000}],["order-trade-update","$frame"]])",
       "[]"},
      {"futures order id as text is 0, its time fills both times",
       R"({"e":"ORDER_TRADE_UPDATE","o":{"s":"XRPUSDT","i":"8886774","T":1700000000500,"X":"NEW"}})",
       R"([["order-update",{"symbol":"XRPUSDT","orderId":0,"side":"","orderType":"","orderStatus":"NEW",)"
       R"("executionType":"","originalQuantity":"0","price":"0","cumulativeFilledQty":"0","lastFilledQty":"0",)"
       R"("lastFilledPrice":"0","positionSide":"BOTH","clientOrderId":"","reduceOnly":false,)"
       R"("transactionTime":1700000000500,"orderTradeTime":1700000000500,"marketType":"futures",)"
       R"("timestamp":1700000000000}],)"
       R"(["order-trade-update","$frame"]])",
       "[]"},

      // Other futures events
      {"listen key expired", R"({"e":"listenKeyExpired","E":1700000000100,"listenKey":"pqia91ma19a5s61cv6a81va65sdf19v8a65a1a5s61cv6a81va65sdf19v8a65a1"})",
       R"([["listen-key-expired",{}]])", "[]"},
      {"TRADE_LITE is ignored", R"({"e":"TRADE_LITE","E":1,"s":"BTCUSDT","X":"FILLED","o":{"X":"FILLED"}})", "[]",
       "[]"},
      {"unknown event type", R"({"e":"MARGIN_CALL","cw":"3.16812045","p":[]})", "[]", "[]"},
      {"event type in other letter case", R"({"e":"account_update","a":{"B":[{"a":"USDT","wb":"1"}]}})", "[]", "[]"},
      {"event type not text", R"({"e":5,"a":{}})", "[]", "[]"},
      {"empty object", "{}", "[]", "[]"},
      {"empty array", "[]", "[]", "[]"},
      {"a bare number", "42", "[]", "[]"},
      {"null", "null", "[]", "[]"},
      {"a bare text", R"("ACCOUNT_UPDATE")", "[]", "[]"},

      // Spot executionReport
      {"spot report FILLED", spot_report_frame("FILLED"), "[]",
       "[" + spot_order_update("FILLED") + R"(,["backend-order-filled","$frame"],["order-trade-update","$frame"]])"},
      {"spot report CANCELED", spot_report_frame("CANCELED"), "[]",
       "[" + spot_order_update("CANCELED") +
           R"(,["backend-order-canceled","$frame"],["order-trade-update","$frame"]])"},
      {"spot report EXPIRED", spot_report_frame("EXPIRED"), "[]",
       "[" + spot_order_update("EXPIRED") +
           R"(,["backend-order-canceled","$frame"],["order-trade-update","$frame"]])"},
      {"spot report NEW", spot_report_frame("NEW"), "[]",
       "[" + spot_order_update("NEW") + R"(,["order-trade-update","$frame"]])"},
      {"spot report without client order id, with a position side",
       R"({"e":"executionReport","s":"BNBUSDT","i":9,"X":"PARTIALLY_FILLED","ps":"SHORT","T":5})", "[]",
       R"([["order-update",{"symbol":"BNBUSDT","orderId":9,"side":"","orderType":"","orderStatus":"PARTIALLY_FILLED",)"
       R"("executionType":"","originalQuantity":"0","price":"0","cumulativeFilledQty":"0","lastFilledQty":"0",)"
       R"("lastFilledPrice":"0","positionSide":"BOTH","clientOrderId":"","transactionTime":5,"orderTradeTime":5,)"
       R"("marketType":"spot","timestamp":1700000000000}],)"
       R"(["order-trade-update","$frame"]])"},

      // Spot balances
      {"spot balances: every entry, totals as plain decimals, free and locked as received",
       R"({"e":"outboundAccountPosition","E":1700000000100,"u":1700000000099,"B":[)"
       R"({"a":"BTC","f":"1.5","l":"0.5"},{"a":"ETH","f":"abc","l":"2"},{"a":"USDT","f":"0.1","l":"0"},)"
       R"({"a":"BNB"},{"f":1.5,"l":"0.25"},{"a":"LTC","f":"0.1","l":"0.2"},{"a":"XRP","f":"-1.25","l":"0.25"},)"
       R"({"a":"DOGE","f":"1e-7","l":"0.00000000"},{"a":"SHIB","f":"12345678901234567890","l":"0"}]})",
       "[]",
       R"([["spot-balance-update",{"asset":"BTC","walletBalance":"2","crossWalletBalance":"2","free":"1.5","locked":"0.5","marketType":"spot","timestamp":1700000000000}],)"
       R"(["spot-balance-update",{"asset":"ETH","walletBalance":"2","crossWalletBalance":"2","free":"abc","locked":"2","marketType":"spot","timestamp":1700000000000}],)"
       R"(["spot-balance-update",{"asset":"USDT","walletBalance":"0.1","crossWalletBalance":"0.1","free":"0.1","locked":"0","marketType":"spot","timestamp":1700000000000}],)"
       R"(["spot-balance-update",{"asset":"BNB","walletBalance":"0","crossWalletBalance":"0","free":"0","locked":"0","marketType":"spot","timestamp":1700000000000}],)"
       R"(["spot-balance-update",{"asset":"","walletBalance":"0.25","crossWalletBalance":"0.25","free":"0","locked":"0.25","marketType":"spot","timestamp":1700000000000}],)"
       R"(["spot-balance-update",{"asset":"LTC","walletBalance":"0.30000000000000004","crossWalletBalance":"0.30000000000000004","free":"0.1","locked":"0.2","marketType":"spot","timestamp":1700000000000}],)"
       R"(["spot-balance-update",{"asset":"XRP","walletBalance":"-1","crossWalletBalance":"-1","free":"-1.25","locked":"0.25","marketType":"spot","timestamp":1700000000000}],)"
       R"(["spot-balance-update",{"asset":"DOGE","walletBalance":"0.0000001","crossWalletBalance":"0.0000001","free":"1e-7","locked":"0.00000000","marketType":"spot","timestamp":1700000000000}],)"
       R"(["spot-balance-update",{"asset":"SHIB","walletBalance":"12345678901234567000","crossWalletBalance":"12345678901234567000","free":"12345678901234567890","locked":"0","marketType":"spot","timestamp":1700000000000}]])"},
      {"spot balances without a list", R"({"e":"outboundAccountPosition","E":1})", "[]", "[]"},
      {"spot balances not a list", R"({"e":"outboundAccountPosition","B":{"a":"BTC","f":"1","l":"0"}})", "[]", "[]"},
      {"spot balance update event is not a spot event",
       R"({"e":"balanceUpdate","a":"BTC","d":"100.00000000","T":1})", "[]", "[]"},
  };
}

TEST_F(AccountMessages, FramesGiveExactEventsOnBothMarkets) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const json frame = json::parse(c.frame);
    for (const char* market : {"futures", "spot"}) {
      SCOPED_TRACE(market);
      app->clear();
      const Status st = handle(c.frame, market);
      EXPECT_TRUE(st.ok()) << st.error();
      const json expected = expand(json::parse(std::string(market) == "spot" ? c.spot : c.futures), frame);
      EXPECT_EQ(app_events(), expected) << app_events().dump();
      EXPECT_EQ(channel_events(), expected);
    }
  }
}

TEST_F(AccountMessages, OnlyTheExactSpotTextSelectsTheSpotSet) {
  const std::string report = spot_report_frame("FILLED");
  const std::string expired = R"({"e":"listenKeyExpired"})";
  for (const char* market : {"futures", "SPOT", "Spot", " spot", "spot ", "", "margin"}) {
    SCOPED_TRACE(market);
    app->clear();
    ASSERT_TRUE(handle(report, market).ok());
    ASSERT_TRUE(handle(expired, market).ok());
    EXPECT_EQ(app->names(), std::vector<std::string>{"listen-key-expired"});
  }
  app->clear();
  ASSERT_TRUE(handle(report, "spot").ok());
  ASSERT_TRUE(handle(expired, "spot").ok());
  EXPECT_EQ(app->names(), (std::vector<std::string>{"order-update", "backend-order-filled", "order-trade-update"}));
}

// Only a JSON integer that fits a signed 64-bit value counts as an id or a time.
TEST_F(AccountMessages, IntegerFieldsTakeOnlySigned64BitIntegers) {
  struct IntCase {
    const char* raw;  // the JSON text of "i" and "T"
    std::int64_t value;
  };
  const IntCase int_cases[] = {
      {"8886774", 8886774},
      {"0", 0},
      {"-5", -5},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 0},
      {"18446744073709551615", 0},
      {"1.0", 0},
      {"1e3", 0},
      {"1700000000500.5", 0},
      {"\"8886774\"", 0},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
  };
  for (const IntCase& c : int_cases) {
    SCOPED_TRACE(c.raw);
    const std::string futures =
        std::string(R"({"e":"ORDER_TRADE_UPDATE","o":{"i":)") + c.raw + R"(,"T":)" + c.raw + "}}";
    const std::string spot = std::string(R"({"e":"executionReport","i":)") + c.raw + R"(,"T":)" + c.raw + "}";
    for (const auto& [frame, market] : {std::pair{futures, "futures"}, std::pair{spot, "spot"}}) {
      app->clear();
      ASSERT_TRUE(handle(frame, market).ok());
      const auto updates = app->named("order-update");
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].payload.at("orderId"), json(c.value));
      EXPECT_EQ(updates[0].payload.at("transactionTime"), json(c.value));
      EXPECT_EQ(updates[0].payload.at("orderTradeTime"), json(c.value));
    }
  }
}

TEST_F(AccountMessages, TimestampsReadTheEmittersClockForEveryPayload) {
  const std::string balances =
      R"({"e":"ACCOUNT_UPDATE","a":{"B":[{"a":"USDT","wb":"1","cw":"1"}],"P":[{"s":"BTCUSDT","pa":"1"}]}})";
  ASSERT_TRUE(handle(balances, "futures").ok());
  clock->advance(std::chrono::seconds(90));
  ASSERT_TRUE(handle(futures_order_frame("NEW"), "futures").ok());
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(handle(R"({"e":"outboundAccountPosition","B":[{"a":"BTC","f":"1","l":"0"}]})", "spot").ok());
  ASSERT_TRUE(handle(spot_report_frame("NEW"), "spot").ok());

  EXPECT_EQ(app->named("balance-update").at(0).payload.at("timestamp"), kNow);
  EXPECT_EQ(app->named("account-position-update").at(0).payload.at("timestamp"), kNow);
  EXPECT_EQ(app->named("order-update").at(0).payload.at("timestamp"), kNow + 90000);
  EXPECT_EQ(app->named("spot-balance-update").at(0).payload.at("timestamp"), kNow + 90001);
  EXPECT_EQ(app->named("order-update").at(1).payload.at("timestamp"), kNow + 90001);
}

TEST_F(AccountMessages, WithoutAClockTimestampsReadTheSystemClock) {
  emitters.clock = nullptr;
  const std::int64_t before = runtime::system_clock()->now_ms();
  ASSERT_TRUE(handle(futures_order_frame("NEW"), "futures").ok());
  const std::int64_t after = runtime::system_clock()->now_ms();
  const std::int64_t stamped = app->named("order-update").at(0).payload.at("timestamp").get<std::int64_t>();
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(AccountMessages, EventsGoToWhicheverAudienceIsThere) {
  EventEmitters app_only;
  app_only.app_handle = app;
  app_only.clock = clock;
  ASSERT_TRUE(handle_account_message(R"({"e":"listenKeyExpired"})", app_only, "futures").ok());
  EXPECT_EQ(app->names(), std::vector<std::string>{"listen-key-expired"});
  EXPECT_EQ(channel_events(), json::array());

  EventEmitters channel_only;
  channel_only.event_sender = sender;
  channel_only.clock = clock;
  ASSERT_TRUE(handle_account_message(R"({"e":"listenKeyExpired"})", channel_only, "futures").ok());
  EXPECT_EQ(channel_events(), json::parse(R"([["listen-key-expired",{}]])"));

  // No audience at all, and an application that refuses the name: still success.
  ASSERT_TRUE(handle_account_message(futures_order_frame("FILLED"), EventEmitters{}, "futures").ok());
  app->refuse("order-update");
  app->clear();
  ASSERT_TRUE(handle(futures_order_frame("FILLED"), "futures").ok());
  EXPECT_EQ(app->names(), (std::vector<std::string>{"order-update", "backend-order-filled", "order-trade-update"}));
}

TEST_F(AccountMessages, TextThatIsNotJsonIsAnErrorAndEmitsNothing) {
  const std::string frames[] = {
      "not json",
      "",
      R"({"e":"ACCOUNT_UPDATE","a":{"B":[)",
      R"({"e":"listenKeyExpired"} {})",
      R"({"e":"listenKeyExpired",})",
      std::string("{\"e\":\"listenKeyExpired\",\"x\":\"\xff\"}"),
  };
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    for (const char* market : {"futures", "spot"}) {
      const Status st = handle(frame, market);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().rfind("Failed to parse account WebSocket message: [json.exception.parse_error.", 0), 0u)
          << st.error();
    }
  }
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(channel_events(), json::array());
}

// Frames whose value would be unsafe to hold: nesting past 128 levels (the whole message is
// copied into the account events, and a million levels would exhaust the stack) and a
// number past a double's range (once an exception that escaped the handler).
TEST_F(AccountMessages, UnsafeFramesFailCleanlyAndEmitNothing) {
  const std::string nested_128 = std::string(127, '[') + std::string(127, ']');
  const std::string nested_129 = std::string(128, '[') + std::string(128, ']');
  struct FrameCase {
    std::string frame;
    const char* error;  // nullptr: handled
  };
  const FrameCase cases[] = {
      {R"({"e":"ACCOUNT_UPDATE","x":)" + nested_128 + "}", nullptr},
      {R"({"e":"ACCOUNT_UPDATE","x":)" + nested_129 + "}",
       "Failed to parse account WebSocket message: recursion limit exceeded at line 1 column 154"},
      {R"({"e":"ACCOUNT_UPDATE","x":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
       "Failed to parse account WebSocket message: recursion limit exceeded at line 1 column 154"},
      {R"({"e":"ORDER_TRADE_UPDATE","o":{"X":"FILLED","q":1e400}})",
       "Failed to parse account WebSocket message: [json.exception.out_of_range.406] number overflow "
       "parsing '1e400'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 60));
    for (const char* market : {"futures", "spot"}) {
      app->clear();
      const Status st = handle(c.frame, market);
      if (c.error == nullptr) {
        EXPECT_TRUE(st.ok()) << st.error();
        continue;
      }
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.error);
      EXPECT_TRUE(app->events().empty());
    }
  }
}

TEST(AccountMessagePreview, WholeUpTo200BytesElseCutAtACharacterStart) {
  const std::string a199(199, 'a');
  const std::string a200(200, 'a');
  struct PreviewCase {
    const char* name;
    std::string message;
    std::string preview;
  };
  const PreviewCase preview_cases[] = {
      {"empty", "", ""},
      {"200 bytes whole", a200, a200},
      {"201 bytes", a200 + "b", a200 + "..."},
      {"long", a200 + std::string(5000, 'c'), a200 + "..."},
      {"200 bytes ending in a 2-byte character", std::string(198, 'a') + "é", std::string(198, 'a') + "é"},
      {"2-byte character over the cut", a199 + "é" + "z", a199 + "..."},
      {"3-byte character over the cut", std::string(198, 'a') + "€" + "z", std::string(198, 'a') + "..."},
      {"3-byte character ending at the cut", std::string(197, 'a') + "€" + "z", std::string(197, 'a') + "€..."},
      {"4-byte character over the cut", std::string(197, 'a') + "🎯" + "z", std::string(197, 'a') + "..."},
      {"4-byte character starting at the cut", a200 + "🎯", a200 + "..."},
      {"stray continuation bytes", std::string(196, 'a') + std::string(10, '\x80'), std::string(196, 'a') + std::string(4, '\x80') + "..."},
      {"listen key masked", R"({"e":"listenKeyExpired","E":1,"listenKey":"pqia91ma19a5s61cv6a81va65sd"})",
       R"({"e":"listenKeyExpired","E":1,"listenKey":"***"})"},
      {"listen key with blanks and escapes", R"({"listenKey" : "ab\"cd", "x":1})", R"({"listenKey" : "***", "x":1})"},
      {"listen key cut by the preview", a199.substr(0, 180) + R"({"listenKey":"0123456789abcdefghijklmnop"})",
       a199.substr(0, 180) + R"({"listenKey":"***...)"},
      {"listen key not a text", R"({"listenKey":5})", R"({"listenKey":5})"},
  };
  for (const PreviewCase& c : preview_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_message_preview(c.message), c.preview);
  }
}

TEST(PlainDecimal, ShortestRoundTripWithoutExponent) {
  struct DecimalCase {
    double value;
    const char* text;
  };
  const DecimalCase decimal_cases[] = {
      {2.0, "2"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {0.0, "0"},
      {-0.0, "0"},
      {1.5 + 0.5, "2"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-7, "0.0000001"},
      {-1e-7, "-0.0000001"},
      {1e21, "1000000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {65000.1, "65000.1"},
      {100.0, "100"},
      {1234.5678, "1234.5678"},
      {-2.5e-5, "-0.000025"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "0"},
      {std::numeric_limits<double>::quiet_NaN(), "0"},
  };
  for (const DecimalCase& c : decimal_cases) {
    SCOPED_TRACE(c.text);
    const std::string text = format_plain_decimal(c.value);
    EXPECT_EQ(text, c.text);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value == 0.0 ? 0.0 : c.value);
    }
  }
  // The extremes: the digits, then zeros up to the point or after it.
  EXPECT_EQ(format_plain_decimal(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(format_plain_decimal(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(format_plain_decimal(-5e-324), "-0." + std::string(323, '0') + "5");
}

// --- log lines ---------------------------------------------------------------------------------

struct Line {
  log::Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Line& line) {
  return os << log::level_name(line.level) << " " << line.message;
}

std::vector<Line> binance_lines(const log::Capture& capture) {
  std::vector<Line> out;
  for (const auto& r : capture.records())
    if (r.target == kLogTarget) out.push_back(Line{r.level, r.message});
  return out;
}

std::string received_line(std::string_view frame) {
  return "📨 Account WebSocket mesajı alındı (" + std::to_string(frame.size()) + " bytes): " +
         account_message_preview(frame);
}

TEST_F(AccountMessages, LogsAccountUpdateLines) {
  LogLevel level(log::Level::info);
  const std::string frame =
      R"({"e":"ACCOUNT_UPDATE","a":{"B":[{"a":"USDT","wb":"1000.50","cw":"990"},{"a":"BTC","wb":"1"}],)"
      R"("P":[{"s":"BTCUSDT","pa":"0.010","up":"-1.5"}]}})";
  log::Capture capture;
  ASSERT_TRUE(handle(frame, "futures").ok());
  EXPECT_EQ(binance_lines(capture),
            (std::vector<Line>{
                {log::Level::warn, received_line(frame)},
                {log::Level::warn, "🔍 Event type tespit edildi: ACCOUNT_UPDATE"},
                {log::Level::info, "📤 Emitting balance-update event: USDT balance=1000.50"},
                {log::Level::info, "📤 Emitting account-position-update event: BTCUSDT amount=0.010 pnl=-1.5"},
            }));
}

TEST_F(AccountMessages, LogsOrderAndListenKeyLines) {
  LogLevel level(log::Level::debug);
  const std::string order = R"({"e":"ORDER_TRADE_UPDATE","o":{"X":"NEW"}})";
  const std::string expired = R"({"e":"listenKeyExpired"})";
  const std::string lite = R"({"e":"TRADE_LITE"})";
  log::Capture capture;
  ASSERT_TRUE(handle(order, "futures").ok());
  ASSERT_TRUE(handle(expired, "futures").ok());
  ASSERT_TRUE(handle(lite, "futures").ok());
  EXPECT_EQ(binance_lines(capture), (std::vector<Line>{
                                        {log::Level::warn, received_line(order)},
                                        {log::Level::warn, "🔍 Event type tespit edildi: ORDER_TRADE_UPDATE"},
                                        {log::Level::info, "🎯 ORDER_TRADE_UPDATE event işleniyor..."},
                                        {log::Level::warn, received_line(expired)},
                                        {log::Level::warn, "🔍 Event type tespit edildi: listenKeyExpired"},
                                        {log::Level::warn, "Listen key expired"},
                                        {log::Level::warn, received_line(lite)},
                                        {log::Level::warn, "🔍 Event type tespit edildi: TRADE_LITE"},
                                        {log::Level::debug, "ℹ️ TRADE_LITE event received (ignored)"},
                                    }));
}

TEST_F(AccountMessages, LogsMissingAndUnknownEventTypes) {
  LogLevel level(log::Level::info);
  const std::string missing = R"({"E":1700000000100,"a":{}})";
  const std::string unknown = R"({"e":"executionReport"})";
  const std::string spot_unknown = R"({"e":"ACCOUNT_UPDATE"})";
  log::Capture capture;
  ASSERT_TRUE(handle(missing, "futures").ok());
  ASSERT_TRUE(handle(unknown, "futures").ok());
  ASSERT_TRUE(handle(missing, "spot").ok());
  ASSERT_TRUE(handle(spot_unknown, "spot").ok());
  EXPECT_EQ(binance_lines(capture),
            (std::vector<Line>{
                {log::Level::warn, received_line(missing)},
                {log::Level::warn,
                 R"(⚠️ Account WebSocket mesajında 'e' (event type) field bulunamadı. Mesaj: {"E":1700000000100,"a":{}})"},
                {log::Level::warn, received_line(unknown)},
                {log::Level::warn, "🔍 Event type tespit edildi: executionReport"},
                {log::Level::warn, "⚠️ Unknown account event type: executionReport"},
                {log::Level::warn, received_line(missing)},
                {log::Level::warn,
                 R"(⚠️ Spot Account WebSocket mesajında 'e' (event type) field bulunamadı. Mesaj: {"E":1700000000100,"a":{}})"},
                {log::Level::warn, received_line(spot_unknown)},
                {log::Level::warn, "⚠️ Unknown spot account event type: ACCOUNT_UPDATE"},
            }));
}

TEST_F(AccountMessages, LogsSpotLinesWithoutAnEventTypeLine) {
  LogLevel level(log::Level::info);
  const std::string report = R"({"e":"executionReport","X":"NEW"})";
  const std::string balances =
      R"({"e":"outboundAccountPosition","B":[{"a":"BTC","f":"1.5","l":"0.5"},{"a":"ETH","f":"x","l":"2"}]})";
  log::Capture capture;
  ASSERT_TRUE(handle(report, "spot").ok());
  ASSERT_TRUE(handle(balances, "spot").ok());
  EXPECT_EQ(binance_lines(capture),
            (std::vector<Line>{
                {log::Level::warn, received_line(report)},
                {log::Level::warn, "🎯 Spot executionReport event işleniyor..."},
                {log::Level::warn, received_line(balances)},
                {log::Level::info, "🔍 Spot account position event tespit edildi"},
                {log::Level::info, "📤 Emitting spot balance-update event: BTC free=1.5 locked=0.5 total=2"},
                {log::Level::info, "📤 Emitting spot balance-update event: ETH free=x locked=2 total=2"},
            }));
}

// The received line shows long messages cut, with their full length.
TEST_F(AccountMessages, LogsLongMessagesByPreview) {
  LogLevel level(log::Level::warn);
  std::string exact(R"({"e":"TRADE_LITE","pad":")");
  exact += std::string(200 - exact.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 200u);
  std::string longer(R"({"e":"TRADE_LITE","pad":")");
  longer += std::string(201 - longer.size() - 2, 'p') + "\"}";
  ASSERT_EQ(longer.size(), 201u);

  log::Capture capture;
  ASSERT_TRUE(handle(exact, "futures").ok());
  ASSERT_TRUE(handle(longer, "spot").ok());
  ASSERT_FALSE(handle(std::string(300, '{'), "futures").ok());
  const auto lines = binance_lines(capture);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "📨 Account WebSocket mesajı alındı (200 bytes): " + exact);
  EXPECT_TRUE(capture.contains("📨 Account WebSocket mesajı alındı (201 bytes): " + longer.substr(0, 200) + "..."));
  EXPECT_TRUE(
      capture.contains("📨 Account WebSocket mesajı alındı (300 bytes): " + std::string(200, '{') + "..."));
}

}  // namespace
}  // namespace quorvel::binance
