// quorvel-core as a real process on a live (simulated) exchange account: a panic queued at the
// cloud stand-in cancels every open order and closes every position on the exchange, and its
// acknowledgement, with the counts of what it did, arrives back at the stand-in together with
// the paused bot.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500021";
constexpr const char* kDevice = "QV5021";
constexpr const char* kToken = "core-panic-token-0123456789";
constexpr const char* kDeviceSecret = "core-panic-device-secret-01";
constexpr const char* kApiKey = "panicApiKey0123456789";
constexpr const char* kSecretKey = "panicSecretKey0123456789";

class CorePanicJobs : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
    register_core(identity, exchange_, cloud_);
    exchange_.set_hedge_mode(true);
    cloud_.set_settings(kUser, {{"botActive", true}});

    // Orders and both legs on three symbols.
    const char* symbols[] = {"BTCUSDT", "ETHUSDT", "BNBUSDT"};
    const double prices[] = {65000.0, 3500.0, 600.0};
    const double sizes[] = {0.01, 0.5, 2.0};
    for (int i = 0; i < 3; ++i) {
      for (const char* side : {"BUY", "SELL"}) {
        SimOrder order;
        order.symbol = symbols[i];
        order.side = side;
        order.position_side = std::string(side) == "BUY" ? "LONG" : "SHORT";
        order.type = "LIMIT";
        order.time_in_force = "GTC";
        order.price = prices[i] * (std::string(side) == "BUY" ? 0.9 : 1.1);
        order.orig_qty = sizes[i];
        order.status = "NEW";
        exchange_.add_order(order);
      }
      exchange_.set_futures_position(symbols[i], "LONG", sizes[i], prices[i]);
      exchange_.set_futures_position(symbols[i], "SHORT", -sizes[i], prices[i]);
    }

    start_core(identity);
  }
};

TEST_F(CorePanicJobs, APanicQueuedAtTheCloudEmptiesTheLiveAccountAndCountsItInItsAcknowledgement) {
  ASSERT_EQ(exchange_.open_orders(SimMarket::futures).size(), 6u);
  ASSERT_EQ(exchange_.positions().size(), 6u);

  queue(json::array({{{"cmd", "panicAction"},
                      {"cmdId", "panic-e2e-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"actionType", "both"}}}}}));

  const std::optional<json> found = wait_for_ack(cloud_, kDevice, "panic-e2e-1", 30s);
  ASSERT_TRUE(found) << core_->out_so_far();
  const json& ack = *found;

  EXPECT_TRUE(exchange_.open_orders(SimMarket::futures).empty());
  EXPECT_TRUE(exchange_.positions().empty());
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  EXPECT_EQ(ack["success"], true);
  EXPECT_EQ(ack["count"], 12);  // 6 orders and 6 legs
  EXPECT_EQ(ack["affectedCount"], 12);
  EXPECT_EQ(ack["failedCount"], 0);
  EXPECT_EQ(ack["actionType"], "both");
  EXPECT_TRUE(ack["side"].is_null());

  // The same push tells the panel the bot is paused.
  bool paused_pushed = false;
  for (const json& doc : cloud_.pushes(kDevice)) {
    if (doc.contains("commandAcks") && doc["commandAcks"].contains("panic-e2e-1")) {
      paused_pushed = doc.value("botActive", true) == false && doc.value("botStatus", "") == "PAUSED";
    }
  }
  EXPECT_TRUE(paused_pushed);

  const std::string out = core_->out_so_far();
  for (const char* line : {"🚨 [Core] Processing panic action: actionType=both, side=None",
                           "⏸️ [Core] Panic: automatic orders paused until the bot is resumed",
                           "🧹 [Core] Panic orders processed (affected=6)",
                           "🚨 [Core] Panic positions processed (affected=12)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
}  // namespace quorvel::testing
