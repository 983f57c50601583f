// The exchange simulator's REST front: keys, signatures, the timestamp window, request
// weight and the scripted faults, seen through a real HTTPS client.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"

namespace quorvel::testing {
namespace {

using nlohmann::json;

constexpr const char* kKey = "SimKeyAlpha01";
constexpr const char* kSecret = "SimSecretAlpha01";

class SimRest : public ::testing::Test {
 protected:
  SimRest() { sim.add_api_key(kKey, kSecret); }

  SimReply get(const std::string& path_and_query) {
    auto r = client.request("GET", sim.rest_url() + path_and_query);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : SimReply{};
  }
  SimReply signed_get(const std::string& path, const std::string& params = {}, std::int64_t ts = 0,
                      int recv_window = 5000, const std::string& secret = kSecret) {
    auto r = client.signed_request("GET", sim.rest_url() + path, params, kKey, secret, ts, recv_window);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : SimReply{};
  }
  static json body(const SimReply& r) { return json::parse(r.body, nullptr, false); }

  ExchangeSim sim;
  SimClient client;
};

TEST_F(SimRest, ServerTimeAndExchangeInfoCarryTheFilters) {
  auto t = get("/fapi/v1/time");
  ASSERT_EQ(t.status, 200);
  EXPECT_NEAR(static_cast<double>(body(t)["serverTime"].get<std::int64_t>()), static_cast<double>(local_now_ms()),
              60000.0);

  auto info = body(get("/fapi/v1/exchangeInfo"));
  const json* btc = nullptr;
  for (const auto& s : info["symbols"]) {
    if (s["symbol"] == "BTCUSDT") btc = &s;
  }
  ASSERT_NE(btc, nullptr);
  std::map<std::string, json> filters;
  for (const auto& f : (*btc)["filters"]) filters[f["filterType"].get<std::string>()] = f;
  EXPECT_EQ(filters["PRICE_FILTER"]["tickSize"], "0.10");
  EXPECT_EQ(filters["LOT_SIZE"]["stepSize"], "0.001");
  EXPECT_EQ(filters["MIN_NOTIONAL"]["notional"], "5");

  auto spot = body(get("/api/v3/exchangeInfo?symbol=BTCUSDT"));
  ASSERT_EQ(spot["symbols"].size(), 1u);
  bool has_notional = false;
  for (const auto& f : spot["symbols"][0]["filters"]) {
    if (f["filterType"] == "PRICE_FILTER") {
      EXPECT_EQ(f["tickSize"], "0.01000000");
    }
    if (f["filterType"] == "NOTIONAL") has_notional = true;
  }
  EXPECT_TRUE(has_notional);
}

TEST_F(SimRest, SignedRequestsAreCheckedLikeTheExchange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool sign_with_wrong_secret;
    int status;
    int code;
  };
  // Signed by hand so that the header and the secret vary independently.
  auto send = [&](const Case& c) {
    std::string query = "timestamp=" + std::to_string(local_now_ms()) + "&recvWindow=5000";
    std::string sig = sim_hmac(c.sign_with_wrong_secret ? "not-the-secret" : kSecret, query);
    return client.request("GET", sim.rest_url() + "/fapi/v2/balance?" + query + "&signature=" + sig, c.headers);
  };
  const Case cases[] = {
      {"valid", {{"X-MBX-APIKEY", kKey}}, false, 200, 0},
      {"bad signature", {{"X-MBX-APIKEY", kKey}}, true, 400, -1022},
      {"no key header", {}, false, 401, -2014},
      {"unknown key", {{"X-MBX-APIKEY", "SomeOtherKey"}}, false, 401, -2015},
  };
  for (const auto& c : cases) {
    auto r = send(c);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    if (c.code != 0) {
      EXPECT_EQ(body(*r)["code"], c.code) << c.name;
    }
  }
  EXPECT_EQ(sim.counters().bad_signatures, 1u);
  EXPECT_EQ(sim.counters().key_errors, 2u);

  sim.set_api_key_ip_restricted(kKey, true);
  auto restricted = signed_get("/fapi/v1/openOrders");
  EXPECT_EQ(restricted.status, 401);
  EXPECT_EQ(body(restricted)["msg"], "Invalid API-key, IP, or permissions for action.");
}

TEST_F(SimRest, SignatureCoversQueryAndFormBodyTogether) {
  // The exchange signs the query string and the form body concatenated.
  std::string query = "symbol=BTCUSDT";
  std::string form = "timestamp=" + std::to_string(local_now_ms()) + "&recvWindow=5000";
  std::string sig = sim_hmac(kSecret, query + form);
  auto r = client.request("GET", sim.rest_url() + "/fapi/v1/openOrders?" + query,
                          {{"X-MBX-APIKEY", kKey}, {"Content-Type", "application/x-www-form-urlencoded"}},
                          form + "&signature=" + sig);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "[]");
}

TEST_F(SimRest, ClockSkewGivesTheTimestampErrorBothWays) {
  struct Case {
    const char* name;
    std::int64_t skew_ms;
    int recv_window;
    int status;
    const char* msg;
  };
  const Case cases[] = {
      {"in step", 0, 5000, 200, nullptr},
      {"exchange ahead beyond the window", 20000, 5000, 400,
       "Timestamp for this request is outside of the recvWindow."},
      {"exchange ahead inside a wider window", 20000, 30000, 200, nullptr},
      {"request ahead of the exchange", -5000, 5000, 400,
       "Timestamp for this request was 1000ms ahead of the server's time."},
  };
  for (const auto& c : cases) {
    sim.set_clock_skew(std::chrono::milliseconds(c.skew_ms));
    auto r = signed_get("/fapi/v2/positionRisk", {}, 0, c.recv_window);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.msg) {
      EXPECT_EQ(body(r)["code"], -1021) << c.name;
      EXPECT_EQ(body(r)["msg"], c.msg) << c.name;
    }
  }
  // A client that asks the exchange's time and signs with it gets through again.
  sim.set_clock_skew(std::chrono::milliseconds(20000));
  std::int64_t server = body(get("/fapi/v1/time"))["serverTime"].get<std::int64_t>();
  EXPECT_EQ(signed_get("/fapi/v2/positionRisk", {}, server).status, 200);
  EXPECT_EQ(sim.counters().timestamp_errors, 2u);
}

TEST_F(SimRest, WeightAccumulatesPerMinuteAndRolls) {
  std::int64_t minute_start = (local_now_ms() / 60000 + 10) * 60000;
  sim.set_time(minute_start + 1000);
  auto first = get("/fapi/v1/ticker/24hr?symbol=BTCUSDT");  // weight 1
  EXPECT_EQ(first.header("X-MBX-USED-WEIGHT-1M"), "1");
  auto second = get("/fapi/v1/ticker/24hr");  // weight 40 without a symbol
  EXPECT_EQ(second.header("x-mbx-used-weight-1m"), "41");
  auto klines = get("/fapi/v1/klines?symbol=BTCUSDT&interval=1m&limit=600");  // 5
  EXPECT_EQ(klines.header("X-MBX-USED-WEIGHT-1M"), "46");
  EXPECT_EQ(sim.used_weight(), 46);

  // Spot counts on its own host, with both of its header names.
  auto spot = get("/api/v3/ticker/price?symbol=BTCUSDT");
  EXPECT_EQ(spot.header("x-mbx-used-weight"), "2");
  EXPECT_EQ(spot.header("x-mbx-used-weight-1m"), "2");

  sim.advance_time(std::chrono::seconds(60));
  EXPECT_EQ(sim.used_weight(), 0);
  EXPECT_EQ(get("/fapi/v1/time").header("X-MBX-USED-WEIGHT-1M"), "1");
}

TEST_F(SimRest, WeightAboveTheLimitAnswers429UntilTheMinuteEnds) {
  ExchangeSimOptions o;
  o.futures_weight_limit = 80;
  ExchangeSim small(o);
  std::int64_t minute_start = (local_now_ms() / 60000 + 10) * 60000;
  small.set_time(minute_start + 45000);
  auto ok = client.request("GET", small.rest_url() + "/fapi/v1/ticker/24hr");  // 40
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  ASSERT_TRUE(client.request("GET", small.rest_url() + "/fapi/v1/ticker/24hr").ok());  // 80
  auto refused = client.request("GET", small.rest_url() + "/fapi/v1/time");  // 81
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(body(*refused)["code"], -1003);
  EXPECT_EQ(refused->header("Retry-After"), "15");
  small.advance_time(std::chrono::seconds(15));
  auto again = client.request("GET", small.rest_url() + "/fapi/v1/time");
  EXPECT_EQ(again->status, 200);
}

TEST_F(SimRest, ScriptedBanAndRateLimitAnswers) {
  std::int64_t until = local_now_ms() + 300000;
  sim.script_fault(SimFault::banned(until, 300).on("/fapi/v1/openOrders"));
  sim.script_fault(SimFault::rate_limited(120).on("/fapi/v1/ticker/24hr").times(2));

  // The fault waits for its path; other paths are unaffected.
  EXPECT_EQ(get("/fapi/v1/time").status, 200);

  auto banned = signed_get("/fapi/v1/openOrders");
  EXPECT_EQ(banned.status, 418);
  EXPECT_EQ(body(banned)["code"], -1003);
  EXPECT_NE(banned.body.find("banned until " + std::to_string(until)), std::string::npos) << banned.body;
  EXPECT_EQ(banned.header("Retry-After"), "300");
  EXPECT_EQ(signed_get("/fapi/v1/openOrders").status, 200);  // used up

  for (int i = 0; i < 2; ++i) {
    auto limited = get("/fapi/v1/ticker/24hr");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("Retry-After"), "120");
  }
  EXPECT_EQ(get("/fapi/v1/ticker/24hr").status, 200);
  EXPECT_EQ(sim.pending_faults(), 0u);
}

TEST_F(SimRest, IpBanRefusesEverythingUntilItEnds) {
  std::int64_t now = local_now_ms();
  sim.set_ip_ban(now + 120000);
  auto r = get("/api/v3/time");
  EXPECT_EQ(r.status, 418);
  EXPECT_NE(r.body.find("IP banned until " + std::to_string(now + 120000)), std::string::npos) << r.body;
  ASSERT_TRUE(r.header("Retry-After").has_value());
  EXPECT_GE(std::stoi(*r.header("Retry-After")), 119);
  sim.clear_ip_ban();
  EXPECT_EQ(get("/api/v3/time").status, 200);
}

TEST_F(SimRest, HtmlDroppedSlowAndErrorCodeFaults) {
  sim.script_fault(SimFault::html(403).on("/fapi/v1/time"));
  auto html = get("/fapi/v1/time");
  EXPECT_EQ(html.status, 403);
  EXPECT_NE(html.body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_EQ(html.header("Content-Type"), "text/html");

  // On a fresh connection: curl silently resends over a new one when a reused connection
  // dies before answering.
  sim.script_fault(SimFault::dropped().on("/fapi/v1/time"));
  SimClient fresh;
  auto dropped = fresh.request("GET", sim.rest_url() + "/fapi/v1/time");
  EXPECT_FALSE(dropped.ok());

  // A slow body still arrives whole.
  sim.script_fault(SimFault::slow_body(64, std::chrono::milliseconds(5)).on("/fapi/v1/exchangeInfo"));
  auto slow = get("/fapi/v1/exchangeInfo");
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(body(slow).is_object());

  struct Case {
    int code;
    int status;
  };
  for (const Case c : {Case{-1021, 400}, Case{-2015, 401}, Case{-1111, 400}, Case{-4164, 400}}) {
    sim.script_fault(SimFault::exchange_error(c.code).on("/fapi/v2/account"));
    auto r = signed_get("/fapi/v2/account");
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(body(r)["code"], c.code);
  }
  EXPECT_EQ(signed_get("/fapi/v2/account").status, 200);
}

TEST_F(SimRest, FaultAfterProcessingKeepsTheEffect) {
  // The order is placed, but the answer is lost: the client must read to find it.
  sim.script_fault(SimFault::dropped().on("/fapi/v1/order", "POST").processed());
  auto r = client.signed_request("POST", sim.rest_url() + "/fapi/v1/order",
                                 "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000",
                                 kKey, kSecret);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(sim.open_orders(SimMarket::futures).size(), 1u);
}

TEST_F(SimRest, TheGatewayCanHoldAnOrderBackFromItsBook) {
  const std::string limit = "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000";
  sim.set_time(1'800'000'000'000);
  const std::int64_t sent_at = sim.now_ms();

  // Taken now, answer lost, on the book 5 s later with that time.
  sim.script_fault(SimFault::dropped().held(std::chrono::seconds(5)).on("/fapi/v1/order", "POST"));
  EXPECT_FALSE(client.signed_request("POST", sim.rest_url() + "/fapi/v1/order", limit, kKey, kSecret, sent_at).ok());
  EXPECT_TRUE(sim.orders(SimMarket::futures).empty());
  sim.advance_time(std::chrono::milliseconds(4999));
  EXPECT_TRUE(sim.orders(SimMarket::futures).empty());
  sim.advance_time(std::chrono::milliseconds(1));
  auto placed = sim.open_orders(SimMarket::futures);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].time, sent_at + 5000);

  // Without an answer of its own: the gateway's time-out; the order follows when a request
  // finds its time come.
  const SimFault timeout_only = SimFault{}.held(std::chrono::seconds(2)).on("/fapi/v1/order", "POST");
  sim.script_fault(timeout_only);
  auto r = client.signed_request("POST", sim.rest_url() + "/fapi/v1/order", limit, kKey, kSecret, sim.now_ms());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(body(*r)["code"], -1007);
  sim.advance_time(std::chrono::seconds(2));
  EXPECT_EQ(sim.open_orders(SimMarket::futures).size(), 2u);

  // The gateway's own checks come first: a stale timestamp is refused and never held.
  sim.script_fault(SimFault::dropped().held(std::chrono::seconds(1)).on("/fapi/v1/order", "POST"));
  auto stale = client.signed_request("POST", sim.rest_url() + "/fapi/v1/order", limit, kKey, kSecret,
                                     sim.now_ms() - 6000);
  ASSERT_TRUE(stale.ok()) << stale.error();
  EXPECT_EQ(body(*stale)["code"], -1021);
  sim.advance_time(std::chrono::seconds(1));
  EXPECT_EQ(sim.orders(SimMarket::futures).size(), 2u);
}

}  // namespace
}  // namespace quorvel::testing
