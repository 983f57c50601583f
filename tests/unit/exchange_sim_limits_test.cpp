// The exchange simulator's request limits through a real HTTPS client: 429s above the
// weight of a minute, the IP ban a client earns by not backing off (growing for repeat
// offenders), separate bans per market with each market's own texts, and the /sapi weight
// windows with their own headers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_client.hpp"

namespace quorvel::testing {
namespace {

using nlohmann::json;

constexpr const char* kKey = "SimKeyLimits01";
constexpr const char* kSecret = "SimSecretLimits01";

// A minute boundary well ahead of the real clock, so tests own their windows.
std::int64_t fresh_minute() { return (local_now_ms() / 60000 + 10) * 60000; }

class SimLimits : public ::testing::Test {
 protected:
  static ExchangeSimOptions small_limits() {
    ExchangeSimOptions o;
    o.futures_weight_limit = 3;  // /fapi/v1/time weighs 1
    o.spot_weight_limit = 3;
    o.sapi_weight_limit = 120;  // the wallet balance weighs 60
    o.refusals_before_ban = 2;
    return o;
  }
  SimLimits() : sim(small_limits()) {
    sim.add_api_key(kKey, kSecret);
    sim.set_time(fresh_minute() + 30000);
  }

  SimReply get(const std::string& path) {
    auto r = client.request("GET", sim.rest_url() + path);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : SimReply{};
  }
  SimReply signed_get(const std::string& path, const std::string& params = {}) {
    auto r = client.signed_request("GET", sim.rest_url() + path, params, kKey, kSecret, sim.now_ms());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : SimReply{};
  }
  static json body(const SimReply& r) { return json::parse(r.body, nullptr, false); }

  ExchangeSim sim;
  SimClient client;
};

TEST_F(SimLimits, RequestsAfterA429EscalateToABanThatGrowsForRepeatOffenders) {
  const std::int64_t t0 = sim.now_ms();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/fapi/v1/time").status, 200);

  // Over the weight: 429 with the time left in the minute; two of them are tolerated.
  for (int i = 0; i < 2; ++i) {
    SimReply r = get("/fapi/v1/time");
    ASSERT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(body(r)["code"], -1003);
    EXPECT_EQ(r.header("Retry-After"), "30");
  }
  EXPECT_EQ(sim.ip_ban_until(SimMarket::futures), 0);

  // The client kept going: banned for 2 minutes, with the end in the text and Retry-After.
  SimReply banned = get("/fapi/v1/time");
  ASSERT_EQ(banned.status, 418) << banned.body;
  EXPECT_EQ(body(banned)["msg"], "Way too many requests; IP(127.0.0.1) banned until " + std::to_string(t0 + 120000) +
                                     ". Please use the websocket for live updates to avoid bans.");
  EXPECT_EQ(banned.header("Retry-After"), "120");
  EXPECT_EQ(sim.ip_ban_until(SimMarket::futures), t0 + 120000);

  // Every request meets the ban until it ends, signed ones before their keys are looked at.
  sim.advance_time(std::chrono::seconds(60));
  SimReply still = signed_get("/fapi/v2/account");
  EXPECT_EQ(still.status, 418);
  EXPECT_EQ(still.header("Retry-After"), "60");
  sim.advance_time(std::chrono::seconds(60));
  EXPECT_EQ(get("/fapi/v1/time").status, 200);

  // The second offence doubles the ban.
  for (int i = 0; i < 2; ++i) get("/fapi/v1/time");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get("/fapi/v1/time").status, 429);
  const std::int64_t t1 = sim.now_ms();
  EXPECT_EQ(get("/fapi/v1/time").status, 418);
  EXPECT_EQ(sim.ip_ban_until(SimMarket::futures), t1 + 240000);
  EXPECT_EQ(sim.counters().bans, 2u);
}

TEST_F(SimLimits, AClientThatWaitsForTheNextMinuteIsNotBanned) {
  for (int i = 0; i < 3; ++i) get("/fapi/v1/time");
  SimReply limited = get("/fapi/v1/time");
  ASSERT_EQ(limited.status, 429);
  sim.advance_time(std::chrono::seconds(std::stoi(*limited.header("Retry-After"))));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/fapi/v1/time").status, 200);
  EXPECT_EQ(sim.counters().bans, 0u);
}

TEST_F(SimLimits, FuturesAndSpotHaveTheirOwnBansAndTexts) {
  struct Case {
    const char* name;
    SimMarket market;
    const char* path;
    std::string limit_text;
    std::string ban_text;  // before the end
  };
  const Case cases[] = {
      {"futures", SimMarket::futures, "/fapi/v1/time",
       "Too many requests; current limit of IP(127.0.0.1) is 3 requests per minute. Please use the websocket "
       "for live updates to avoid polling the API.",
       "Way too many requests; IP(127.0.0.1) banned until "},
      {"spot", SimMarket::spot, "/api/v3/time",
       "Too much request weight used; current limit is 3 request weight per 1 MINUTE. Please use WebSocket "
       "Streams for live updates to avoid polling the API.",
       "Way too much request weight used; IP banned until "},
  };
  for (const Case& c : cases) {
    sim.clear_ip_ban();
    sim.advance_time(std::chrono::minutes(1));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(c.path).status, 200) << c.name;
    SimReply limited = get(c.path);
    ASSERT_EQ(limited.status, 429) << c.name;
    EXPECT_EQ(body(limited)["msg"], c.limit_text) << c.name;
    get(c.path);
    SimReply banned = get(c.path);
    ASSERT_EQ(banned.status, 418) << c.name;
    const std::int64_t until = sim.ip_ban_until(c.market);
    EXPECT_EQ(body(banned)["msg"].get<std::string>(),
              c.ban_text + std::to_string(until) +
                  (c.market == SimMarket::futures
                       ? ". Please use the websocket for live updates to avoid bans."
                       : ". Please use WebSocket Streams for live updates to avoid bans."))
        << c.name;

    // The other market's host still answers.
    SimMarket other = c.market == SimMarket::futures ? SimMarket::spot : SimMarket::futures;
    EXPECT_EQ(sim.ip_ban_until(other), 0) << c.name;
    EXPECT_EQ(get(other == SimMarket::futures ? "/fapi/v1/ping" : "/api/v3/ping").status, 200) << c.name;
  }

  // A ban set by the test on one market leaves the other alone too.
  sim.clear_ip_ban();
  sim.advance_time(std::chrono::minutes(1));
  sim.set_ip_ban(SimMarket::spot, sim.now_ms() + 60000);
  EXPECT_EQ(get("/api/v3/ping").status, 418);
  EXPECT_EQ(get("/fapi/v1/ping").status, 200);
}

TEST_F(SimLimits, SapiWeightHasItsOwnHeaderAndWindowAndNeverBans) {
  SimReply first = signed_get("/sapi/v1/asset/wallet/balance");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("x-sapi-used-ip-weight-1m"), "60");
  EXPECT_FALSE(first.header("x-mbx-used-weight-1m").has_value());
  EXPECT_FALSE(first.header("x-mbx-used-weight").has_value());
  // /sapi weight does not count on the spot host's window, and each endpoint has its own.
  EXPECT_EQ(sim.used_weight(SimMarket::spot), 0);
  SimReply address = signed_get("/sapi/v1/capital/deposit/address", "coin=USDT");
  EXPECT_EQ(address.header("x-sapi-used-ip-weight-1m"), "10");

  EXPECT_EQ(signed_get("/sapi/v1/asset/wallet/balance").header("x-sapi-used-ip-weight-1m"), "120");
  for (int i = 0; i < 6; ++i) {
    SimReply r = signed_get("/sapi/v1/asset/wallet/balance");
    ASSERT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(body(r)["code"], -1003);
    EXPECT_TRUE(r.header("Retry-After").has_value());
  }
  EXPECT_EQ(sim.counters().bans, 0u);
  EXPECT_EQ(sim.ip_ban_until(SimMarket::spot), 0);
  EXPECT_EQ(get("/api/v3/ping").status, 200);

  // The spot host's ban covers /sapi as well.
  sim.set_ip_ban(SimMarket::spot, sim.now_ms() + 60000);
  EXPECT_EQ(signed_get("/sapi/v1/capital/deposit/address", "coin=USDT").status, 418);
}

TEST_F(SimLimits, ScriptedRefusalsSpeakTheMarketsTexts) {
  const std::int64_t until = sim.now_ms() + 300000;
  sim.script_fault(SimFault::banned(until, std::nullopt, SimMarket::spot).on("/api/v3/time"));
  sim.script_fault(SimFault::rate_limited(30, SimMarket::spot).on("/api/v3/time"));
  sim.script_fault(SimFault::rate_limited(30).on("/fapi/v1/time"));
  EXPECT_EQ(body(get("/api/v3/time"))["msg"], "Way too much request weight used; IP banned until " +
                                                  std::to_string(until) +
                                                  ". Please use WebSocket Streams for live updates to avoid bans.");
  EXPECT_EQ(body(get("/api/v3/time"))["msg"],
            "Too much request weight used; current limit is 6000 request weight per 1 MINUTE. Please use WebSocket "
            "Streams for live updates to avoid polling the API.");
  EXPECT_EQ(body(get("/fapi/v1/time"))["msg"],
            "Too many requests; current limit of IP(127.0.0.1) is 2400 requests per minute. Please use the "
            "websocket for live updates to avoid polling the API.");
}

}  // namespace
}  // namespace quorvel::testing
