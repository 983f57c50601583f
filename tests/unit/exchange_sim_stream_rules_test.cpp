// The exchange simulator's stream rules over real WSS: futures market data only under the
// /market route and user data only under /private, SUBSCRIBE and its companions on any
// connection with the exchange's answers and errors (request ids of the exchange's forms),
// the stream and message limits of a connection (pings and pongs count), the server's pings
// with the cut of a connection that leaves them unanswered (unsolicited pongs do not count),
// and the end of a connection's lifetime.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"
#include "support/net/raw_client.hpp"

namespace quorvel::testing {
namespace exchange_sim_stream_rules_test {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "SimKeyRules01";
constexpr const char* kSecret = "SimSecretRules01";
constexpr const char* kBadId =
    "Invalid request: request ID must be a 64-bit signed integer, an alphanumeric string of at most 36 characters, "
    "or null";

class SimStreamRules : public ::testing::Test {
 protected:
  explicit SimStreamRules(ExchangeSimOptions o = {}) : sim(std::move(o)) { sim.add_api_key(kKey, kSecret); }

  SimStream connect(const std::string& url) {
    auto s = client.connect(url);
    EXPECT_TRUE(s.ok()) << url << ": " << (s.ok() ? "" : s.error());
    return std::move(s).value();
  }
  // A raw TLS WebSocket that shows every frame, pings included, and answers nothing itself.
  RawClient raw(SimMarket market, const std::string& target) {
    RawClient c;
    RawClient::Options o;
    o.tls = true;
    o.ca_file = sim.ca_file();
    EXPECT_TRUE(c.connect(sim.stream_port(market), o)) << c.error();
    EXPECT_TRUE(c.ws_handshake(target)) << target;
    return c;
  }
  static json reply(SimStream& s, const std::string& needle) {
    auto m = s.next_containing(needle);
    EXPECT_TRUE(m.ok()) << needle << ": " << (m.ok() ? "" : m.error());
    return m.ok() ? json::parse(*m) : json();
  }
  // True when nothing containing `needle` arrives within a short while.
  static bool stays_silent(SimStream& s, const std::string& needle) {
    auto m = s.next_containing(needle, 300ms);
    return !m.ok() && m.error() == "timed out";
  }

  ExchangeSim sim;
  SimClient client;
};

TEST_F(SimStreamRules, FuturesMarketDataFlowsOnlyUnderTheMarketRoute) {
  struct Case {
    SimMarket market;
    const char* target;
    bool flows;
  };
  const Case cases[] = {
      {SimMarket::futures, "/market/stream?streams=btcusdt@ticker", true},
      {SimMarket::futures, "/market/ws/btcusdt@ticker", true},
      {SimMarket::futures, "/stream?streams=btcusdt@ticker", false},
      {SimMarket::futures, "/ws/btcusdt@ticker", false},
      {SimMarket::futures, "/public/stream?streams=btcusdt@ticker", false},
      {SimMarket::futures, "/private/ws/btcusdt@ticker", false},
      {SimMarket::spot, "/stream?streams=btcusdt@ticker", true},
      {SimMarket::spot, "/ws/btcusdt@ticker", true},
  };
  std::vector<SimStream> streams;
  for (const Case& c : cases) streams.push_back(connect(sim.stream_url(c.market) + c.target));
  sim.set_price("BTCUSDT", 64321.5);  // both markets list it
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].flows) continue;
    EXPECT_TRUE(streams[i].next_containing("64321.5").ok()) << cases[i].target;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].flows) continue;
    EXPECT_TRUE(stays_silent(streams[i], "24hrTicker")) << cases[i].target;
    EXPECT_TRUE(streams[i].is_open()) << cases[i].target << ": accepted, only silent";
  }
}

TEST_F(SimStreamRules, FuturesUserDataFlowsOnlyUnderThePrivateRoute) {
  auto created = client.request("POST", sim.rest_url() + "/fapi/v1/listenKey", {{"X-MBX-APIKEY", kKey}});
  ASSERT_TRUE(created.ok());
  std::string key = json::parse(created->body)["listenKey"].get<std::string>();
  SimStream priv = connect(sim.stream_url() + "/private/ws/" + key);
  SimStream by_param = connect(sim.stream_url() + "/private/ws?listenKey=" + key);
  SimStream root = connect(sim.stream_url() + "/ws/" + key);
  SimStream market = connect(sim.stream_url() + "/market/ws/" + key);
  ASSERT_TRUE(eventually([&] { return sim.stream_connections() == 4; }));

  auto placed = client.signed_request("POST", sim.rest_url() + "/fapi/v1/order",
                                      "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000",
                                      kKey, kSecret);
  ASSERT_TRUE(placed.ok());
  ASSERT_EQ(placed->status, 200) << placed->body;
  EXPECT_TRUE(priv.next_containing("ORDER_TRADE_UPDATE").ok());
  EXPECT_TRUE(by_param.next_containing("ORDER_TRADE_UPDATE").ok());
  EXPECT_TRUE(stays_silent(root, "ORDER_TRADE_UPDATE"));
  EXPECT_TRUE(stays_silent(market, "ORDER_TRADE_UPDATE"));
}

TEST_F(SimStreamRules, AnyWsPathTakesSubscribeUnsubscribeListAndProperties) {
  SimStream s = connect(sim.stream_url() + "/market/ws/anything");
  ASSERT_TRUE(s.send(R"({"method":"SUBSCRIBE","params":["btcusdt@ticker","ethusdt@kline_1m"],"id":1})").ok());
  EXPECT_EQ(reply(s, "\"id\":1"), (json{{"result", nullptr}, {"id", 1}}));
  sim.set_price("BTCUSDT", 65100);
  json ticker = reply(s, "65100.00");
  EXPECT_EQ(ticker["e"], "24hrTicker");  // a raw connection: the bare payload

  ASSERT_TRUE(s.send(R"({"method":"LIST_SUBSCRIPTIONS","id":2})").ok());
  EXPECT_EQ(reply(s, "\"id\":2")["result"], json::array({"anything", "btcusdt@ticker", "ethusdt@kline_1m"}));

  ASSERT_TRUE(s.send(R"({"method":"SET_PROPERTY","params":["combined",true],"id":3})").ok());
  EXPECT_TRUE(reply(s, "\"id\":3")["result"].is_null());
  ASSERT_TRUE(s.send(R"({"method":"GET_PROPERTY","params":["combined"],"id":4})").ok());
  EXPECT_EQ(reply(s, "\"id\":4")["result"], true);
  sim.set_price("BTCUSDT", 65200);
  EXPECT_EQ(reply(s, "65200.00")["stream"], "btcusdt@ticker");

  ASSERT_TRUE(s.send(R"({"method":"UNSUBSCRIBE","params":["btcusdt@ticker"],"id":5})").ok());
  EXPECT_TRUE(reply(s, "\"id\":5")["result"].is_null());
  sim.set_price("BTCUSDT", 65300);
  EXPECT_TRUE(stays_silent(s, "24hrTicker"));
}

TEST_F(SimStreamRules, MalformedControlMessagesGetTheExchangesErrors) {
  struct Case {
    const char* message;
    int code;
    json id;
    const char* msg_starts;
  };
  const Case cases[] = {
      {"not json", 3, nullptr, "Invalid JSON"},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"]})", 2, nullptr, kBadId},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":1.5})", 2, nullptr, kBadId},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":18446744073709551615})", 2, nullptr, kBadId},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":"a-b"})", 2, nullptr, kBadId},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":"0123456789012345678901234567890123456"})", 2,
       nullptr, kBadId},
      {R"({"method":"SUBSCRIBE","params":["btcusdt@ticker"],"id":[7]})", 2, nullptr, kBadId},
      {R"({"params":[],"id":8})", 2, 8, "Invalid request: missing field `method`"},
      {R"({"method":"SUBSCRIBE","params":[1],"id":9})", 2, 9, "Invalid request"},
      {R"({"method":"PING","id":10})", 2, 10, "Invalid request: unknown variant `PING`"},
      {R"({"method":"SET_PROPERTY","params":["colour",true],"id":11})", 0, 11, "Unknown property"},
  };
  SimStream s = connect(sim.stream_url() + "/market/ws");
  for (const Case& c : cases) {
    ASSERT_TRUE(s.send(c.message).ok()) << c.message;
    json r = reply(s, "\"error\"");
    EXPECT_EQ(r["error"]["code"], c.code) << c.message;
    EXPECT_EQ(r["error"]["msg"].get<std::string>().rfind(c.msg_starts, 0), 0u) << c.message << " -> " << r;
    EXPECT_EQ(r["id"], c.id) << c.message;
    std::this_thread::sleep_for(150ms);  // stay below the incoming message rate
  }
  ASSERT_TRUE(s.send(R"({"method":"LIST_SUBSCRIPTIONS","id":12})").ok());
  EXPECT_EQ(reply(s, "\"id\":12")["result"], json::array());
}

// The id forms the exchange takes: a 64-bit signed integer, an alphanumeric text of at most
// 36 characters, or null; each is echoed as sent.
TEST_F(SimStreamRules, RequestIdsTakeTheExchangesForms) {
  const json ids[] = {json(-9223372036854775807LL - 1), json(9223372036854775807LL), json(-1), json("abc123XYZ"),
                      json("012345678901234567890123456789012345"), json(nullptr)};
  SimStream s = connect(sim.stream_url(SimMarket::spot) + "/ws");
  for (const json& id : ids) {
    json request{{"method", "LIST_SUBSCRIPTIONS"}, {"id", id}};
    ASSERT_TRUE(s.send(request.dump()).ok()) << id;
    json r = reply(s, "\"result\"");
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["result"], json::array()) << id;
    std::this_thread::sleep_for(250ms);  // stay below spot's five messages a second
  }
}

class SimStreamLimits : public SimStreamRules {
 protected:
  static ExchangeSimOptions limits() {
    ExchangeSimOptions o;
    o.futures_max_streams = 3;
    o.spot_max_streams = 4;
    o.futures_stream_messages_per_second = 3;
    return o;
  }
  SimStreamLimits() : SimStreamRules(limits()) {}
};

TEST_F(SimStreamLimits, AConnectionCarriesAtMostItsMarketsNumberOfStreams) {
  struct Case {
    SimMarket market;
    std::string target;
    bool refused;
  };
  const std::string three = "btcusdt@ticker/ethusdt@ticker/bnbusdt@ticker";
  const Case cases[] = {
      {SimMarket::futures, "/market/stream?streams=" + three, false},
      {SimMarket::futures, "/market/stream?streams=" + three + "/solusdt@ticker", true},
      {SimMarket::futures, "/market/ws/" + three + "/solusdt@ticker", true},
      {SimMarket::spot, "/stream?streams=" + three + "/solusdt@ticker", false},
      {SimMarket::spot, "/stream?streams=" + three + "/solusdt@ticker/xrpusdt@ticker", true},
  };
  for (const Case& c : cases) {
    SimStream s = connect(sim.stream_url(c.market) + c.target);
    auto first = s.next();
    if (c.refused) {
      ASSERT_FALSE(first.ok()) << c.target;
      EXPECT_EQ(first.error(), "closed") << c.target;
    } else {
      EXPECT_TRUE(first.ok()) << c.target << ": " << (first.ok() ? "" : first.error());
    }
  }
  EXPECT_EQ(sim.counters().ws_refused, 3u);

  // SUBSCRIBE past the limit is refused and changes nothing.
  SimStream s = connect(sim.stream_url() + "/market/ws/btcusdt@ticker/ethusdt@ticker");
  ASSERT_TRUE(s.send(R"({"method":"SUBSCRIBE","params":["bnbusdt@ticker","solusdt@ticker"],"id":1})").ok());
  json refused = reply(s, "\"id\":1");
  EXPECT_EQ(refused["error"]["code"], 2);
  ASSERT_TRUE(s.send(R"({"method":"LIST_SUBSCRIPTIONS","id":2})").ok());
  EXPECT_EQ(reply(s, "\"id\":2")["result"], json::array({"btcusdt@ticker", "ethusdt@ticker"}));
}

TEST_F(SimStreamLimits, TooManyIncomingMessagesCloseTheConnection) {
  SimStream s = connect(sim.stream_url() + "/market/ws");
  // Ten at once: whatever second boundary falls among them, one second gets more than three.
  // The server may cut the connection before the last ones: a failed send is expected.
  for (int i = 1; i <= 10; ++i) (void)s.send(R"({"method":"LIST_SUBSCRIPTIONS","id":)" + std::to_string(i) + "}");
  auto end = s.next_containing("never sent");
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "closed");
  EXPECT_EQ(sim.counters().ws_cut_rate, 1u);
}

// Pings and pongs count like JSON messages: a burst of either closes the connection.
TEST_F(SimStreamLimits, PingsAndPongsCountTowardsTheMessageRate) {
  for (int opcode : {9, 10}) {
    RawClient c = raw(SimMarket::futures, "/market/ws/btcusdt@ticker");
    for (int i = 0; i < 10; ++i) (void)c.ws_send(opcode, "x");
    bool closed = false;
    while (auto frame = c.ws_read()) {
      if (frame->opcode == 8) {
        EXPECT_EQ(frame->close_code(), 1008) << opcode;
        closed = true;
        break;
      }
    }
    EXPECT_TRUE(closed || c.wait_closed()) << opcode;
  }
  EXPECT_EQ(sim.counters().ws_cut_rate, 2u);

  // Three a second stay within it: the connection is still served.
  RawClient calm = raw(SimMarket::futures, "/market/ws/btcusdt@ticker");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(calm.ws_send(9, "x"));
  ASSERT_TRUE(calm.ws_send_text(R"({"method":"LIST_SUBSCRIPTIONS","id":1})"));
  bool answered = false;
  while (auto frame = calm.ws_read()) {
    if (frame->opcode == 1 && frame->payload.find("\"id\":1") != std::string::npos) {
      answered = true;
      break;
    }
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(sim.counters().ws_cut_rate, 2u);
}

class SimStreamUpkeep : public SimStreamRules {
 protected:
  static ExchangeSimOptions quick() {
    ExchangeSimOptions o;
    // Pongs count towards the incoming message rate (futures 10, spot 5 a second): the
    // answers to these pings stay below it.
    o.futures_ping_interval = 200ms;
    o.futures_pong_timeout = 1000ms;
    o.spot_ping_interval = 250ms;
    o.spot_pong_timeout = 800ms;
    return o;
  }
  SimStreamUpkeep() : SimStreamRules(quick()) {}
};

TEST_F(SimStreamUpkeep, ServerPingsAndCutsAConnectionThatLeavesThemUnanswered) {
  for (SimMarket market : {SimMarket::futures, SimMarket::spot}) {
    const char* target = market == SimMarket::futures ? "/market/ws/btcusdt@ticker" : "/ws/btcusdt@ticker";
    RawClient silent = raw(market, target);
    RawClient answering = raw(market, target);

    // The answering client echoes every ping for longer than the pong timeout.
    int pings = 0;
    auto until = std::chrono::steady_clock::now() + 2000ms;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = answering.ws_read();
      ASSERT_TRUE(frame.has_value()) << "answering connection ended";
      if (frame->opcode == 9) {
        ++pings;
        EXPECT_FALSE(frame->payload.empty());
        ASSERT_TRUE(answering.ws_send(10, frame->payload));
      }
    }
    EXPECT_GE(pings, 3);

    // The silent one saw pings too, and has been cut.
    int silent_pings = 0;
    while (auto frame = silent.ws_read()) {
      if (frame->opcode == 9) ++silent_pings;
    }
    EXPECT_GE(silent_pings, 1);
    EXPECT_TRUE(silent.wait_closed());

    // The answering one is still served.
    ASSERT_TRUE(answering.ws_send_text(R"({"method":"LIST_SUBSCRIPTIONS","id":1})"));
    bool answered = false;
    while (auto frame = answering.ws_read()) {
      if (frame->opcode == 1 && frame->payload.find("\"id\":1") != std::string::npos) {
        answered = true;
        break;
      }
    }
    EXPECT_TRUE(answered);
  }
  EXPECT_EQ(sim.counters().ws_cut_unanswered, 2u);
}

// Unsolicited pongs are allowed but keep nothing alive: a client that sends pongs of its own
// (empty, or with a payload no ping carried) and never echoes the server's pings is cut.
TEST_F(SimStreamUpkeep, UnsolicitedPongsDoNotKeepAConnectionAlive) {
  RawClient c = raw(SimMarket::spot, "/ws/btcusdt@ticker");
  int pings = 0;
  auto until = std::chrono::steady_clock::now() + 2000ms;
  bool cut = false;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = c.ws_read();
    if (!frame) {
      cut = true;
      break;
    }
    if (frame->opcode != 9) continue;
    // One pong per ping (within the message rate), never the ping's own payload.
    ++pings;
    (void)c.ws_send(10, pings % 2 == 0 ? std::string() : "not " + frame->payload);
  }
  EXPECT_GE(pings, 1);
  EXPECT_TRUE(cut || c.wait_closed());
  EXPECT_EQ(sim.counters().ws_cut_unanswered, 1u);
  EXPECT_GE(sim.counters().ws_unsolicited_pongs, 2u);
  EXPECT_EQ(sim.counters().ws_cut_rate, 0u);
}

// The WebSocket API host pings and cuts like the spot stream host.
TEST_F(SimStreamUpkeep, TheWebSocketApiCutsAConnectionThatLeavesItsPingsUnanswered) {
  RawClient silent;
  RawClient::Options o;
  o.tls = true;
  o.ca_file = sim.ca_file();
  ASSERT_TRUE(silent.connect(sim.ws_api_port(), o)) << silent.error();
  ASSERT_TRUE(silent.ws_handshake("/ws-api/v3"));
  int pings = 0;
  while (auto frame = silent.ws_read()) {
    if (frame->opcode == 9) ++pings;
  }
  EXPECT_GE(pings, 1);
  EXPECT_TRUE(silent.wait_closed());
  EXPECT_EQ(sim.counters().ws_cut_unanswered, 1u);
}

class SimStreamLifetime : public SimStreamRules {
 protected:
  static ExchangeSimOptions short_lived() {
    ExchangeSimOptions o;
    o.stream_lifetime = 400ms;
    return o;
  }
  SimStreamLifetime() : SimStreamRules(short_lived()) {}
};

TEST_F(SimStreamLifetime, ConnectionsEndWhenTheirLifetimeIsOver) {
  SimStream futures = connect(sim.stream_url() + "/market/stream?streams=btcusdt@ticker");
  SimStream spot = connect(sim.stream_url(SimMarket::spot) + "/stream?streams=btcusdt@ticker");
  for (SimStream* s : {&futures, &spot}) {
    auto end = s->next_containing("never sent");
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error(), "closed");
  }
  EXPECT_EQ(sim.counters().ws_cut_lifetime, 2u);
  // A new connection is served again.
  SimStream again = connect(sim.stream_url() + "/market/stream?streams=btcusdt@ticker");
  EXPECT_TRUE(again.next().ok());
}

}  // namespace exchange_sim_stream_rules_test
}  // namespace quorvel::testing
