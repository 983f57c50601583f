// The exchange simulator's REST front: keys, signatures, the timestamp window, request
// weight and the scripted faults, seen through a real HTTPS client.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"

namespace quorvel::testing {
namespace exchange_sim_rest_test {

using nlohmann::json;
using ojson = nlohmann::ordered_json;  // keeps the answer's key order

// The fixture registers this pair with the simulator and signs with it by default, so a test that
// wants a refusal has to depart from it on purpose.
constexpr const char* kKey = "SimKeyAlpha01";
constexpr const char* kSecret = "SimSecretAlpha01";

// gtest builds a new fixture for each test, so every test starts with its own simulator: weight,
// counters, scripted faults and clock changes don't leak from one test into the next.
class SimRest : public ::testing::Test {
 protected:
  SimRest() { sim.add_api_key(kKey, kSecret); }

  // Sends without key or signature. An HTTP error status is still a reply here; a failed transfer
  // is what trips the expectation. That failure is non-fatal and yields an empty SimReply, so a
  // test that expects a lost answer calls the client directly.
  SimReply get(const std::string& path_and_query) {
    auto r = client.request("GET", sim.rest_url() + path_and_query);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : SimReply{};
  }
  // Leaving ts at 0 lets the client choose the timestamp, which follows the local clock and not
  // the simulator's. Tests that move the simulator's time therefore pass an explicit ts or count
  // on being refused.
  SimReply signed_get(const std::string& path, const std::string& params = {}, std::int64_t ts = 0,
                      int recv_window = 5000, const std::string& secret = kSecret) {
    auto r = client.signed_request("GET", sim.rest_url() + path, params, kKey, secret, ts, recv_window);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : SimReply{};
  }
  // Parsing with exceptions off turns a body that isn't JSON into a discarded value and doesn't
  // throw, so is_object() is simply false for a truncated answer.
  static json body(const SimReply& r) { return json::parse(r.body, nullptr, false); }

  // Declared before the client so that it is destroyed after it: the client's connections go away
  // while the server still exists.
  ExchangeSim sim;
  SimClient client;
};

TEST_F(SimRest, ServerTimeAndExchangeInfoCarryTheFilters) {
  auto t = get("/fapi/v1/time");
  ASSERT_EQ(t.status, 200);
  // The simulator follows the real clock unless told otherwise. A minute of tolerance keeps a slow
  // machine from failing the test.
  EXPECT_NEAR(static_cast<double>(body(t)["serverTime"].get<std::int64_t>()), static_cast<double>(local_now_ms()),
              60000.0);

  auto info = body(get("/fapi/v1/exchangeInfo"));
  // Points into info, which has to stay alive and unchanged while btc is used.
  const json* btc = nullptr;
  for (const auto& s : info["symbols"]) {
    if (s["symbol"] == "BTCUSDT") btc = &s;
  }
  ASSERT_NE(btc, nullptr);
  std::map<std::string, json> filters;
  // Indexed by type because the order of the filters doesn't matter. A missing filter reads as
  // null below and fails its comparison.
  for (const auto& f : (*btc)["filters"]) filters[f["filterType"].get<std::string>()] = f;
  // These are compared as strings, so trailing zeros count: futures answer "0.10", while spot
  // below pads its tick size to eight decimals.
  EXPECT_EQ(filters["PRICE_FILTER"]["tickSize"], "0.10");
  EXPECT_EQ(filters["LOT_SIZE"]["stepSize"], "0.001");
  EXPECT_EQ(filters["MIN_NOTIONAL"]["notional"], "5");

  auto spot = body(get("/api/v3/exchangeInfo?symbol=BTCUSDT"));
  ASSERT_EQ(spot["symbols"].size(), 1u);
  // The loop alone would pass if the filter were absent, so its presence is recorded and checked
  // afterwards. Spot calls it NOTIONAL where futures say MIN_NOTIONAL.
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
    // 0 marks a success, whose answer has no error code to compare.
    int code;
  };
  // Signed by hand so that the header and the secret vary independently.
  auto send = [&](const Case& c) {
    // The signature covers exactly these bytes, so the same string is signed and sent, and the
    // signature is appended after it.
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
    // The body is indexed by "code" only for refusals; a successful answer need not be an object,
    // and indexing an array by name would throw.
    if (c.code != 0) {
      EXPECT_EQ(body(*r)["code"], c.code) << c.name;
    }
  }
  // Totals over the four cases: one wrong secret, and two key errors from the absent and the
  // unknown key. They are read before the restricted request below so that it can't add to them.
  EXPECT_EQ(sim.counters().bad_signatures, 1u);
  EXPECT_EQ(sim.counters().key_errors, 2u);

  // Key and signature stay correct from here on, so the 401 can come only from the restriction.
  sim.set_api_key_ip_restricted(kKey, true);
  auto restricted = signed_get("/fapi/v1/openOrders");
  EXPECT_EQ(restricted.status, 401);
  EXPECT_EQ(body(restricted)["msg"], "Invalid API-key, IP, or permissions for action.");
}

TEST_F(SimRest, SignatureCoversQueryAndFormBodyTogether) {
  // The exchange signs the query string and the form body concatenated.
  std::string query = "symbol=BTCUSDT";
  std::string form = "timestamp=" + std::to_string(local_now_ms()) + "&recvWindow=5000";
  // Joined with nothing in between, not even an ampersand: the signed text runs
  // "symbol=BTCUSDTtimestamp=...". The signature itself travels in the form and is not part of
  // what is signed.
  std::string sig = sim_hmac(kSecret, query + form);
  auto r = client.request("GET", sim.rest_url() + "/fapi/v1/openOrders?" + query,
                          {{"X-MBX-APIKEY", kKey}, {"Content-Type", "application/x-www-form-urlencoded"}},
                          form + "&signature=" + sig);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200) << r->body;
  // No order has been placed in this test, so the accepted request lists none.
  EXPECT_EQ(r->body, "[]");
}

TEST_F(SimRest, ClockSkewGivesTheTimestampErrorBothWays) {
  struct Case {
    const char* name;
    // Positive values put the exchange's clock ahead of the local one, which makes requests look
    // old; negative ones make them look as if they came from the future.
    std::int64_t skew_ms;
    int recv_window;
    int status;
    const char* msg;
  };
  // A skew of 20000 ms exceeds a window of 5000 but fits into 30000. At -5000 the request is 5000
  // ms ahead, yet the message says 1000ms: it doesn't report the actual difference. The wider
  // window is no help in that direction, as the message names the lead and not recvWindow.
  const Case cases[] = {
      {"in step", 0, 5000, 200, nullptr},
      {"exchange ahead beyond the window", 20000, 5000, 400,
       "Timestamp for this request is outside of the recvWindow."},
      {"exchange ahead inside a wider window", 20000, 30000, 200, nullptr},
      {"request ahead of the exchange", -5000, 5000, 400,
       "Timestamp for this request was 1000ms ahead of the server's time."},
  };
  for (const auto& c : cases) {
    // Each case sets its own skew, replacing the one before it.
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
  // The answer already includes the 20000 ms skew, so signing with it puts the request back in
  // step with the exchange's clock.
  std::int64_t server = body(get("/fapi/v1/time"))["serverTime"].get<std::int64_t>();
  EXPECT_EQ(signed_get("/fapi/v2/positionRisk", {}, server).status, 200);
  // The two refused cases of the table; the resynchronised request adds none.
  EXPECT_EQ(sim.counters().timestamp_errors, 2u);
}

TEST_F(SimRest, WeightAccumulatesPerMinuteAndRolls) {
  // Rounds down to a whole minute and goes ten minutes on: 125000 gives (2 + 10) * 60000 = 720000.
  // Starting at a known place within a minute keeps the real clock from rolling the count halfway
  // through.
  std::int64_t minute_start = (local_now_ms() / 60000 + 10) * 60000;
  sim.set_time(minute_start + 1000);
  auto first = get("/fapi/v1/ticker/24hr?symbol=BTCUSDT");  // weight 1
  // The header already includes the request it answers. The running total is 1, then 1 + 40 = 41,
  // then 41 + 5 = 46. The lookups use both spellings because header names ignore case.
  EXPECT_EQ(first.header("X-MBX-USED-WEIGHT-1M"), "1");
  auto second = get("/fapi/v1/ticker/24hr");  // weight 40 without a symbol
  EXPECT_EQ(second.header("x-mbx-used-weight-1m"), "41");
  auto klines = get("/fapi/v1/klines?symbol=BTCUSDT&interval=1m&limit=600");  // 5
  EXPECT_EQ(klines.header("X-MBX-USED-WEIGHT-1M"), "46");
  // Reading the count directly costs no weight and agrees with the last futures header.
  EXPECT_EQ(sim.used_weight(), 46);

  // Spot counts on its own host, with both of its header names.
  auto spot = get("/api/v3/ticker/price?symbol=BTCUSDT");
  // Still 2 after 46 on futures, so the two markets don't share a count.
  EXPECT_EQ(spot.header("x-mbx-used-weight"), "2");
  EXPECT_EQ(spot.header("x-mbx-used-weight-1m"), "2");

  // From one second into the minute to one second into the next, which empties the count. The 1
  // that follows is the weight of the time request itself.
  sim.advance_time(std::chrono::seconds(60));
  EXPECT_EQ(sim.used_weight(), 0);
  EXPECT_EQ(get("/fapi/v1/time").header("X-MBX-USED-WEIGHT-1M"), "1");
}

TEST_F(SimRest, WeightAboveTheLimitAnswers429UntilTheMinuteEnds) {
  // The limit is given at construction, so this test needs a simulator of its own. Its requests
  // are unsigned and need no key registered there.
  ExchangeSimOptions o;
  o.futures_weight_limit = 80;
  ExchangeSim small(o);
  std::int64_t minute_start = (local_now_ms() / 60000 + 10) * 60000;
  // Starting 45 s into the minute leaves 15 s, the value Retry-After must give.
  small.set_time(minute_start + 45000);
  auto ok = client.request("GET", small.rest_url() + "/fapi/v1/ticker/24hr");  // 40
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  ASSERT_TRUE(client.request("GET", small.rest_url() + "/fapi/v1/ticker/24hr").ok());  // 80
  // The two tickers have used 40 + 40 = 80, exactly the limit; this request of weight 1 is the
  // first to go over it.
  auto refused = client.request("GET", small.rest_url() + "/fapi/v1/time");  // 81
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(body(*refused)["code"], -1003);
  EXPECT_EQ(refused->header("Retry-After"), "15");
  // 45 + 15 = 60, so this lands exactly on the start of the next minute, where requests are
  // answered again.
  small.advance_time(std::chrono::seconds(15));
  auto again = client.request("GET", small.rest_url() + "/fapi/v1/time");
  EXPECT_EQ(again->status, 200);
}

TEST_F(SimRest, ScriptedBanAndRateLimitAnswers) {
  // The end of the ban is in milliseconds and the retry time in seconds; 300000 ms ahead matches
  // the 300 given separately to the fault.
  std::int64_t until = local_now_ms() + 300000;
  // Without times() a fault serves one matching request, which is why the second read of
  // openOrders succeeds.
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

  // As many rounds as times(2) allows; the request after the loop must get the ordinary answer.
  for (int i = 0; i < 2; ++i) {
    auto limited = get("/fapi/v1/ticker/24hr");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("Retry-After"), "120");
  }
  EXPECT_EQ(get("/fapi/v1/ticker/24hr").status, 200);
  // One use of the ban and two of the rate limit leave nothing queued.
  EXPECT_EQ(sim.pending_faults(), 0u);
}

TEST_F(SimRest, IpBanRefusesEverythingUntilItEnds) {
  std::int64_t now = local_now_ms();
  sim.set_ip_ban(now + 120000);
  // A spot path, while most tests here use futures ones: the ban belongs to the address and not to
  // a path or a market.
  auto r = get("/api/v3/time");
  EXPECT_EQ(r.status, 418);
  EXPECT_NE(r.body.find("IP banned until " + std::to_string(now + 120000)), std::string::npos) << r.body;
  // Has to stop the test when the header is absent, since the next line dereferences the optional.
  ASSERT_TRUE(r.header("Retry-After").has_value());
  // The ban ends 120 s after now was read; the bound of 119 allows for the time that passes before
  // the answer is made.
  EXPECT_GE(std::stoi(*r.header("Retry-After")), 119);
  sim.clear_ip_ban();
  EXPECT_EQ(get("/api/v3/time").status, 200);
}

TEST_F(SimRest, HtmlDroppedSlowAndErrorCodeFaults) {
  sim.script_fault(SimFault::html(403).on("/fapi/v1/time"));
  auto html = get("/fapi/v1/time");
  EXPECT_EQ(html.status, 403);
  // Searched as text, because the page is not JSON and would parse to a discarded value.
  EXPECT_NE(html.body.find("<!DOCTYPE html>"), std::string::npos);
  EXPECT_EQ(html.header("Content-Type"), "text/html");

  // On a fresh connection: curl silently resends over a new one when a reused connection
  // dies before answering.
  sim.script_fault(SimFault::dropped().on("/fapi/v1/time"));
  // With the shared client the fault would be spent on the dying connection, the resend would get
  // a normal answer, and the check below would fail.
  SimClient fresh;
  auto dropped = fresh.request("GET", sim.rest_url() + "/fapi/v1/time");
  EXPECT_FALSE(dropped.ok());

  // A slow body still arrives whole.
  sim.script_fault(SimFault::slow_body(64, std::chrono::milliseconds(5)).on("/fapi/v1/exchangeInfo"));
  auto slow = get("/fapi/v1/exchangeInfo");
  EXPECT_EQ(slow.status, 200);
  // A body cut short would not parse and so would not be an object.
  EXPECT_TRUE(body(slow).is_object());

  struct Case {
    int code;
    int status;
  };
  // Only the code is scripted; the status has to follow from it, 401 for -2015 and 400 for the
  // others.
  for (const Case c : {Case{-1021, 400}, Case{-2015, 401}, Case{-1111, 400}, Case{-4164, 400}}) {
    sim.script_fault(SimFault::exchange_error(c.code).on("/fapi/v2/account"));
    auto r = signed_get("/fapi/v2/account");
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(body(r)["code"], c.code);
  }
  EXPECT_EQ(signed_get("/fapi/v2/account").status, 200);
}

// The reads an ordinary client makes by default: what each answers, the weight it is
// charged (by limit for the books) and what it refuses, as the exchange does.
TEST_F(SimRest, DefaultReadsOfOrdinaryClients) {
  using Shape = std::function<void(const ojson&)>;
  struct Case {
    const char* name;
    bool signed_;
    std::string path;
    std::string query;
    int status;
    int code;                 // 0 on success
    // Futures, spot and sapi report their weight under different headers, so each case names the
    // one to read.
    const char* weight_header;
    int weight;
    // Null for refused requests, which are checked by code and not by shape.
    Shape shape;
  };
  // Returns the keys in the order of the answer. This works only on ojson, since plain json would
  // hand them back sorted.
  auto keys = [](const ojson& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  };
  auto levels = [](std::size_t n, const char* best_bid, const char* best_ask) {
    // Captures by copy because the returned check outlives this call's parameters.
    return [=](const ojson& j) {
      // The size is asserted before any level is indexed: reading past the end of a const array is
      // undefined. A fatal failure leaves only this lambda.
      ASSERT_EQ(j["bids"].size(), n);
      ASSERT_EQ(j["asks"].size(), n);
      // Puts the level's own quantity back into the expected array, so this fixes the price and
      // the two-element form while leaving the quantity open.
      EXPECT_EQ(j["bids"][0], ojson::array({best_bid, j["bids"][0][1]}));
      EXPECT_EQ(j["asks"][0][0], best_ask);
      EXPECT_TRUE(j["lastUpdateId"].is_number_integer());
      // Makes sure the id doesn't fit in 32 bits, so a client that stores it too narrowly is found
      // out.
      EXPECT_GT(j["lastUpdateId"].get<std::int64_t>(), std::int64_t{1} << 32);
    };
  };
  const char* fw = "X-MBX-USED-WEIGHT-1M";
  const char* sw = "x-mbx-used-weight-1m";
  const char* sapi = "x-sapi-used-ip-weight-1m";
  // Weight follows the limit asked for, and refusals are charged as well: a futures limit of 7
  // costs 2, and a missing symbol costs the 10 of the default 500 levels. Spot's 6000 is answered
  // and charged as 5000.
  const Case cases[] = {
      {"futures book, default 500 levels", false, "/fapi/v1/depth", "symbol=BTCUSDT", 200, 0, fw, 10,
       [&](const ojson& j) {
         EXPECT_EQ(keys(j), (std::vector<std::string>{"lastUpdateId", "E", "T", "bids", "asks"}));
         levels(500, "64999.90", "65000.10")(j);
         EXPECT_EQ(j["bids"][0][1], "1.000");
         // Levels lie one tick of 0.10 apart: the 500th bid is 64999.90 - 499 * 0.10 = 64950.00.
         EXPECT_EQ(j["bids"][499][0], "64950.00");
       }},
      {"futures book of 5", false, "/fapi/v1/depth", "symbol=BTCUSDT&limit=5", 200, 0, fw, 2,
       levels(5, "64999.90", "65000.10")},
      {"futures book of 100", false, "/fapi/v1/depth", "symbol=ETHUSDT&limit=100", 200, 0, fw, 5,
       levels(100, "3499.99", "3500.01")},
      {"futures book of 1000", false, "/fapi/v1/depth", "symbol=BTCUSDT&limit=1000", 200, 0, fw, 20,
       levels(1000, "64999.90", "65000.10")},
      {"futures book, limit not one of the exchange's", false, "/fapi/v1/depth", "symbol=BTCUSDT&limit=7", 400,
       -4021, fw, 2, nullptr},
      {"futures book without a symbol", false, "/fapi/v1/depth", "", 400, -1102, fw, 10, nullptr},
      {"futures book of an unknown symbol", false, "/fapi/v1/depth", "symbol=NOPEUSDT", 400, -1121, fw, 10, nullptr},
      {"spot book, default 100 levels", false, "/api/v3/depth", "symbol=BTCUSDT", 200, 0, sw, 5,
       [&](const ojson& j) {
         EXPECT_EQ(keys(j), (std::vector<std::string>{"lastUpdateId", "bids", "asks"}));
         levels(100, "64999.99000000", "65000.01000000")(j);
         EXPECT_EQ(j["asks"][0][1], "1.00000000");
       }},
      {"spot book of 300", false, "/api/v3/depth", "symbol=ETHUSDT&limit=300", 200, 0, sw, 25,
       levels(300, "3499.99000000", "3500.01000000")},
      {"spot book above 5000 is cut to 5000", false, "/api/v3/depth", "symbol=BTCUSDT&limit=6000", 200, 0, sw, 250,
       levels(5000, "64999.99000000", "65000.01000000")},
      {"spot book of 0", false, "/api/v3/depth", "symbol=BTCUSDT&limit=0", 400, -1130, sw, 5, nullptr},
      {"coins and their networks", true, "/sapi/v1/capital/config/getall", "", 200, 0, sapi, 10,
       [&](const ojson& j) {
         ASSERT_TRUE(j.is_array());
         const ojson* usdt = nullptr;
         for (const auto& c : j) {
           if (c["coin"] == "USDT") usdt = &c;
         }
         // usdt is dereferenced from here on, so a missing coin has to end the check.
         ASSERT_NE(usdt, nullptr);
         EXPECT_EQ(keys(*usdt), (std::vector<std::string>{"coin", "depositAllEnable", "withdrawAllEnable", "name",
                                                          "free", "locked", "freeze", "withdrawing", "ipoing",
                                                          "ipoable", "storage", "isLegalMoney", "trading",
                                                          "networkList"}));
         EXPECT_EQ((*usdt)["free"], "10000");
         EXPECT_EQ((*usdt)["isLegalMoney"], false);
         const ojson& net = (*usdt)["networkList"][0];
         EXPECT_EQ(net["network"], "TRX");
         EXPECT_EQ(net["isDefault"], true);
         // Amounts come as strings and counts as numbers; the types are checked because a client's
         // parser depends on them.
         EXPECT_TRUE(net["withdrawFee"].is_string());
         EXPECT_TRUE(net["minConfirm"].is_number_integer());
       }},
      {"coins without a signature", false, "/sapi/v1/capital/config/getall", "", 401, -2014, sapi, 10, nullptr},
      {"margin pairs", false, "/sapi/v1/margin/allPairs", "", 200, 0, sapi, 1,
       [&](const ojson& j) {
         ASSERT_EQ(j.size(), 5u);  // the USDT pairs; USDTTRY is not on margin
         EXPECT_EQ(keys(j[0]), (std::vector<std::string>{"base", "id", "isBuyAllowed", "isMarginTrade",
                                                         "isSellAllowed", "quote", "symbol"}));
         EXPECT_TRUE(j[0]["id"].is_number_integer());
       }},
      {"one margin pair", false, "/sapi/v1/margin/allPairs", "symbol=ETHUSDT", 200, 0, sapi, 1,
       [&](const ojson& j) {
         ASSERT_EQ(j.size(), 1u);
         EXPECT_EQ(j[0]["base"], "ETH");
         EXPECT_EQ(j[0]["quote"], "USDT");
       }},
      {"leverage brackets", true, "/fapi/v1/leverageBracket", "symbol=BTCUSDT", 200, 0, fw, 1,
       [&](const ojson& j) {
         ASSERT_EQ(j.size(), 1u);
         EXPECT_EQ(keys(j[0]), (std::vector<std::string>{"symbol", "notionalCoef", "brackets"}));
         EXPECT_TRUE(j[0]["notionalCoef"].is_number());
         EXPECT_EQ(j[0]["notionalCoef"], 1.0);
       }},
  };
  for (const Case& c : cases) {
    // Lets each case compare the header with its own weight alone. Without it the second futures
    // case would read 10 + 2 = 12 and not 2.
    sim.reset_weight();
    SimReply r;
    if (c.signed_) {
      r = signed_get(c.path, c.query);
    } else if (std::string(c.path).rfind("/sapi/v1/margin", 0) == 0) {
      // These paths need the key header but no signature, which neither get nor signed_get sends.
      auto sent = client.request("GET", sim.rest_url() + c.path + (c.query.empty() ? "" : "?" + c.query),
                                 {{"X-MBX-APIKEY", kKey}});
      ASSERT_TRUE(sent.ok());
      r = *sent;
    } else {
      r = get(c.path + (c.query.empty() ? "" : "?" + c.query));
    }
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.header(c.weight_header), std::to_string(c.weight)) << c.name;
    // Parsed afresh as ojson, since body() returns plain json and would lose the key order that
    // the shapes compare.
    ojson j = ojson::parse(r.body, nullptr, false);
    if (c.code != 0) {
      EXPECT_EQ(j["code"], c.code) << c.name << ": " << r.body;
    } else if (c.shape) {
      // The shapes don't know which case they serve; the trace adds its name to any failure inside
      // them.
      SCOPED_TRACE(c.name);
      c.shape(j);
    }
  }
  // The margin pairs want the API key; the exchange's own spot information agrees on them.
  auto anonymous = get("/sapi/v1/margin/allPairs");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(body(anonymous)["code"], -2014);
  const json info = body(get("/api/v3/exchangeInfo"));
  for (const auto& s : info["symbols"]) {
    // Checked in both directions: pairs quoted in USDT must allow margin, and all others must not.
    EXPECT_EQ(s["isMarginTradingAllowed"], s["quoteAsset"] == "USDT") << s["symbol"];
  }
}

TEST_F(SimRest, TheBookFollowsThePriceAndAgreesWithTheTicker) {
  // Fetches a new book at each call, so the calls below compare successive states.
  auto depth = [&] { return body(get("/fapi/v1/depth?symbol=BTCUSDT&limit=5")); };
  json before = depth();
  json ticker = body(get("/fapi/v1/ticker/bookTicker?symbol=BTCUSDT"));
  EXPECT_EQ(before["bids"][0], json::array({ticker["bidPrice"], ticker["bidQty"]}));
  EXPECT_EQ(before["asks"][0], json::array({ticker["askPrice"], ticker["askQty"]}));
  EXPECT_EQ(depth()["lastUpdateId"], before["lastUpdateId"]);  // no change, no update

  sim.set_price("BTCUSDT", 64000);
  json after = depth();
  // One price change moves the id by exactly one, although the book was read several times in
  // between.
  EXPECT_EQ(after["lastUpdateId"].get<std::int64_t>(), before["lastUpdateId"].get<std::int64_t>() + 1);
  // Futures quote one tick of 0.10 either side of 64000. The spot check below uses a tick of 0.01,
  // and the same set_price moves both books.
  EXPECT_EQ(after["bids"][0][0], "63999.90");
  EXPECT_EQ(after["asks"][0][0], "64000.10");
  EXPECT_EQ(body(get("/api/v3/depth?symbol=BTCUSDT&limit=1"))["bids"][0][0], "63999.99000000");
}

TEST_F(SimRest, FaultAfterProcessingKeepsTheEffect) {
  // The order is placed, but the answer is lost: the client must read to find it.
  sim.script_fault(SimFault::dropped().on("/fapi/v1/order", "POST").processed());
  auto r = client.signed_request("POST", sim.rest_url() + "/fapi/v1/order",
                                 "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000",
                                 kKey, kSecret);
  EXPECT_FALSE(r.ok());
  // A buy at 60000 lies below the starting book near 65000, so the order rests and can be found
  // among the open ones.
  EXPECT_EQ(sim.open_orders(SimMarket::futures).size(), 1u);
}

TEST_F(SimRest, TheGatewayCanHoldAnOrderBackFromItsBook) {
  const std::string limit = "symbol=BTCUSDT&side=BUY&type=LIMIT&timeInForce=GTC&quantity=0.010&price=60000";
  // A fixed clock makes the exact times below possible. The local clock no longer matches it, so
  // each request here is signed with a time taken from the simulator.
  sim.set_time(1'800'000'000'000);
  const std::int64_t sent_at = sim.now_ms();

  // Taken now, answer lost, on the book 5 s later with that time.
  sim.script_fault(SimFault::dropped().held(std::chrono::seconds(5)).on("/fapi/v1/order", "POST"));
  EXPECT_FALSE(client.signed_request("POST", sim.rest_url() + "/fapi/v1/order", limit, kKey, kSecret, sent_at).ok());
  // Asks for all orders and not just the open ones: while held, the order must not exist in any
  // state.
  EXPECT_TRUE(sim.orders(SimMarket::futures).empty());
  // Stops one millisecond short of the 5 s hold, so the next step shows that the order appears
  // exactly when it is due.
  sim.advance_time(std::chrono::milliseconds(4999));
  EXPECT_TRUE(sim.orders(SimMarket::futures).empty());
  sim.advance_time(std::chrono::milliseconds(1));
  auto placed = sim.open_orders(SimMarket::futures);
  ASSERT_EQ(placed.size(), 1u);
  // The order carries the time it reached the book, not the time it was sent.
  EXPECT_EQ(placed[0].time, sent_at + 5000);

  // Without an answer of its own: the gateway's time-out; the order follows when a request
  // finds its time come.
  const SimFault timeout_only = SimFault{}.held(std::chrono::seconds(2)).on("/fapi/v1/order", "POST");
  sim.script_fault(timeout_only);
  auto r = client.signed_request("POST", sim.rest_url() + "/fapi/v1/order", limit, kKey, kSecret, sim.now_ms());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(body(*r)["code"], -1000);
  sim.advance_time(std::chrono::seconds(2));
  // The order from the first part is still open, so the delayed one makes two.
  EXPECT_EQ(sim.open_orders(SimMarket::futures).size(), 2u);

  // The gateway's own checks come first: a stale timestamp is refused and never held.
  sim.script_fault(SimFault::dropped().held(std::chrono::seconds(1)).on("/fapi/v1/order", "POST"));
  auto stale = client.signed_request("POST", sim.rest_url() + "/fapi/v1/order", limit, kKey, kSecret,
                                     sim.now_ms() - 6000);
  // Getting an answer at all shows that the scripted drop didn't apply to the refused request.
  ASSERT_TRUE(stale.ok()) << stale.error();
  EXPECT_EQ(body(*stale)["code"], -1021);
  // Waits out the full hold of 1 s; had the stale order been held, it would appear now and make
  // the count three.
  sim.advance_time(std::chrono::seconds(1));
  EXPECT_EQ(sim.orders(SimMarket::futures).size(), 2u);
}

}  // namespace exchange_sim_rest_test
}  // namespace quorvel::testing
