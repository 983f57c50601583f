// The spot account document and the futures position mode against the exchange simulator.

#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/account/spot_account.hpp"
#include "binance_account_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using testing::AccountSimTest;
using testing::SimFault;

class SpotAccountTest : public AccountSimTest {};

TEST_F(SpotAccountTest, IsTimedWithTheSpotExchangesClock) {
  sim().set_spot_balance("USDT", 321.5, 0);
  const std::int64_t local = clock().now_ms();
  sim().set_time(local + 3000);  // the exchange runs 3 s ahead
  Result<nlohmann::json> account = run(get_spot_account(client()));
  ASSERT_TRUE(account.ok()) << account.error();
  ASSERT_TRUE(account->contains("balances"));
  bool found = false;
  for (const auto& b : (*account)["balances"])
    if (b["asset"] == "USDT") found = b["free"].get<std::string>().rfind("321.5", 0) == 0;
  EXPECT_TRUE(found) << account->dump();

  auto sent = requests_to("/api/v3/account");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(signed_text(sent[0].query), "timestamp=" + std::to_string(local + 3000) + "&recvWindow=10000");
  EXPECT_EQ(requests_to("/api/v3/time").size(), 1u);
  EXPECT_GT(get_current_weight(client()), 0u);  // the answer's weight is recorded
}

TEST_F(SpotAccountTest, WithoutTheSpotServerTimeTheLocalClockTwoSecondsEarlyIsUsed) {
  sim().script_fault(SimFault::exchange_error(-1000).on("/api/v3/time"));
  const std::int64_t local = clock().now_ms();
  Result<nlohmann::json> account = run(get_spot_account(client()));
  ASSERT_TRUE(account.ok()) << account.error();
  auto sent = requests_to("/api/v3/account");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(int_param(sent[0].query, "timestamp"), local - 2000);
}

TEST_F(SpotAccountTest, PassesNoWeightGate) {
  // At a critical weight a gated read would sleep on the (manual) clock; this one is sent.
  record_used_weight(client(), 1900);
  Result<nlohmann::json> account = run(get_spot_account(client()));
  ASSERT_TRUE(account.ok()) << account.error();
  EXPECT_EQ(clock().sleepers(), 0u);
}

TEST_F(SpotAccountTest, Failures) {
  {
    BinanceClient bare = create_binance_client(shared_);
    Result<nlohmann::json> r = run(get_spot_account(bare));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "API credentials not set");
    EXPECT_EQ(sim().requests().size(), 0u);  // not even the server time
  }
  struct Case {
    const char* what;
    SimFault fault;
    std::string prefix;
  } cases[] = {
      {"refused", SimFault::exchange_error(-2015),
       R"(Spot account API request failed: 401 Unauthorized {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})"},
      {"not json", answer(200, "<html>"), "Failed to parse spot account response: "},
  };
  for (const auto& c : cases) {
    sim().script_fault(c.fault.on("/api/v3/account"));
    Result<nlohmann::json> r = run(get_spot_account(client()));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.what << ": " << r.error();
  }
}

TEST_F(SpotAccountTest, ABanAnswerIsRecorded) {
  const std::int64_t until = clock().now_ms() + 60'000;
  sim().script_fault(SimFault::banned(until).on("/api/v3/account"));
  Result<nlohmann::json> r = run(get_spot_account(client()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Spot account API request failed: 418 ", 0), 0u) << r.error();
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), until);
}

class PositionModeTest : public AccountSimTest {
 protected:
  void TearDown() override { sim().set_hedge_mode(false); }
  static std::size_t mode_requests() { return requests_to("/fapi/v1/positionSide/dual").size(); }
};

TEST_F(PositionModeTest, ASpotClientIsOneWayWithoutARequest) {
  set_market_type(client(), "spot");
  Result<bool> hedge = run(get_futures_position_mode(client()));
  ASSERT_TRUE(hedge.ok()) << hedge.error();
  EXPECT_FALSE(*hedge);
  EXPECT_EQ(sim().requests().size(), 0u);
  EXPECT_FALSE(client()->position_mode_cache.get().has_value());
}

TEST_F(PositionModeTest, HedgeModeIsKeptForThreeHundredSecondsPerApiKey) {
  sim().set_hedge_mode(true);
  log::Capture capture;
  Result<bool> hedge = run(get_futures_position_mode(client()));
  ASSERT_TRUE(hedge.ok()) << hedge.error();
  EXPECT_TRUE(*hedge);
  EXPECT_TRUE(capture.contains(R"(Position mode API response: {"dualSidePosition":true})"));
  EXPECT_TRUE(capture.contains("Position mode detected: Hedge (Dual)"));
  auto sent = requests_to("/fapi/v1/positionSide/dual");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(signed_text(sent[0].query), "timestamp=" + std::to_string(clock().now_ms()) + "&recvWindow=5000");
  EXPECT_EQ(get_current_weight(client()), 0u);  // no weight read from this answer

  sim().set_hedge_mode(false);
  advance(std::chrono::seconds(299));
  Result<bool> cached = run(get_futures_position_mode(client()));
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(*cached);
  EXPECT_EQ(mode_requests(), 1u);

  advance(std::chrono::seconds(1));
  Result<bool> fresh = run(get_futures_position_mode(client()));
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(*fresh);
  EXPECT_EQ(mode_requests(), 2u);
  EXPECT_TRUE(capture.contains("Position mode detected: One-way"));

  sim().add_api_key("modeKey", "modeSecret");
  set_credentials(client(), credentials("modeKey", "modeSecret"));
  ASSERT_TRUE(run(get_futures_position_mode(client())).ok());
  EXPECT_EQ(mode_requests(), 3u);
}

TEST_F(PositionModeTest, AnAnswerWithoutABooleanIsOneWay) {
  const char* bodies[] = {R"({})", R"({"dualSidePosition":"true"})", R"({"dualSidePosition":1})", R"([true])"};
  for (const char* body : bodies) {
    client()->position_mode_cache.set(std::nullopt);
    sim().script_fault(answer(200, body).on("/fapi/v1/positionSide/dual"));
    Result<bool> hedge = run(get_futures_position_mode(client()));
    ASSERT_TRUE(hedge.ok()) << body << ": " << hedge.error();
    EXPECT_FALSE(*hedge) << body;
  }
  sim().script_fault(answer(200, "not json").on("/fapi/v1/positionSide/dual"));
  client()->position_mode_cache.set(std::nullopt);
  Result<bool> unreadable = run(get_futures_position_mode(client()));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().rfind("Failed to parse positionSide response: ", 0), 0u) << unreadable.error();
}

TEST_F(PositionModeTest, ATimestampRefusalIsRetriedOnceWithTheFuturesServerTime) {
  sim().set_hedge_mode(true);
  const std::int64_t local = clock().now_ms();
  sim().set_time(local + 7000);
  log::Capture capture;
  Result<bool> hedge = run(get_futures_position_mode(client()));
  ASSERT_TRUE(hedge.ok()) << hedge.error();
  EXPECT_TRUE(*hedge);
  auto sent = requests_to("/fapi/v1/positionSide/dual");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(int_param(sent[1].query, "timestamp"), local + 7000);
  EXPECT_EQ(get_time_offset(client()), 0);  // the offset is left alone
  EXPECT_TRUE(capture.contains("Position mode API hatası: {\"code\":-1021"));
}

TEST_F(PositionModeTest, RefusalsAreErrorsAndNotCached) {
  sim().script_fault(SimFault::exchange_error(-1021).on("/fapi/v1/positionSide/dual").times(2));
  Result<bool> twice = run(get_futures_position_mode(client()));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(),
            R"(Position mode API request failed: {"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})");
  EXPECT_EQ(mode_requests(), 2u);

  sim().script_fault(SimFault::exchange_error(-2015).on("/fapi/v1/positionSide/dual"));
  Result<bool> refused = run(get_futures_position_mode(client()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            R"(Position mode API request failed: {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})");
  EXPECT_EQ(mode_requests(), 3u);  // no retry

  ASSERT_TRUE(run(get_futures_position_mode(client())).ok());
  EXPECT_EQ(mode_requests(), 4u);  // nothing was cached

  BinanceClient bare = create_binance_client(shared_);
  Result<bool> none = run(get_futures_position_mode(bare));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "API credentials not set");
}

TEST_F(PositionModeTest, TheGateRefusesWhileBanned) {
  const std::int64_t until = clock().now_ms() + 30'000;
  sim().script_fault(SimFault::banned(until).on("/fapi/v1/positionSide/dual"));
  ASSERT_FALSE(run(get_futures_position_mode(client())).ok());
  EXPECT_TRUE(shared_->global_ban_active.load());
  Result<bool> r = run(get_futures_position_mode(client()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "🚫 SYSTEM BANNED! Remaining time: 30 seconds. Request cancelled.");
  EXPECT_EQ(mode_requests(), 1u);
}

}  // namespace
}  // namespace quorvel::binance
