// quorvel-core as a real process in live mode: a batch of orders queued at the cloud stand-in
// becomes orders on the exchange simulator, and a batch cancel takes them off again; each
// truthful acknowledgement (placed, failed and skipped counts) arrives back at the stand-in.

#include <gtest/gtest.h>

#include <algorithm>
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
constexpr const char* kToken = "core-batch-token-0123456789";
constexpr const char* kDeviceSecret = "core-batch-device-secret-01";
constexpr const char* kApiKey = "batchJobsApiKey0123456789";
constexpr const char* kSecretKey = "batchJobsSecretKey0123456789";

class CoreRemoteBatchJobs : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
    register_core(identity, exchange_, cloud_);
    start_core(identity);
  }

  json ack_of(const std::string& id) {
    std::optional<json> found = wait_for_ack(cloud_, kDevice, id, 30s);
    EXPECT_TRUE(found) << core_->out_so_far();
    return found.value_or(json{});
  }
};

TEST_F(CoreRemoteBatchJobs, ABatchQueuedAtTheCloudBecomesOrdersOnTheExchangeAndIsAcknowledgedWithItsCounts) {
  const json items = json::array({
      json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.01}, {"limitPrice", 80000}},
      json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", "0.1"}, {"price", 3000}},
      json{{"symbol", "ETH/USDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"price", 3000}},  // refused
      json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", 0.1}},                   // skipped
  });
  queue(json::array({{{"cmd", "batchClosePositions"},
                      {"cmdId", "batch-e2e-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"items", items}, {"isPaperTrading", false}}}}}));
  const json ack = ack_of("batch-e2e-1");
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  EXPECT_EQ(ack["count"], 2) << ack.dump();
  EXPECT_EQ(ack["affectedCount"], 2);
  EXPECT_EQ(ack["failedCount"], 1);
  EXPECT_EQ(ack["skippedCount"], 1);
  EXPECT_EQ(ack["actionType"], "batch_close_limit");
  ASSERT_EQ(ack["placedOrders"].size(), 2u);

  std::vector<SimOrder> ours;
  for (const SimOrder& o : exchange_.open_orders(SimMarket::futures)) {
    if (o.client_order_id.rfind("C_", 0) == 0) ours.push_back(o);
  }
  ASSERT_EQ(ours.size(), 2u);
  for (const json& entry : ack["placedOrders"]) {
    auto it = std::find_if(ours.begin(), ours.end(),
                           [&](const SimOrder& o) { return o.order_id == entry["orderId"].get<std::int64_t>(); });
    ASSERT_NE(it, ours.end()) << entry.dump();
    EXPECT_EQ(entry["clientOrderId"], it->client_order_id);
    EXPECT_EQ(entry["symbol"], it->symbol);
  }

  // The same orders cancelled by a batch cancel, one unknown id among them.
  json orders = json::array();
  for (const json& entry : ack["placedOrders"]) orders.push_back({{"symbol", entry["symbol"]}, {"orderId", entry["orderId"]}});
  orders.push_back({{"symbol", "BTCUSDT"}, {"orderId", 42}});
  queue(json::array({{{"cmd", "batchCancelOrders"},
                      {"cmdId", "cancel-e2e-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"orders", orders}, {"isPaperTrading", false}}}}}));
  const json cancelled = ack_of("cancel-e2e-1");
  EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["count"], 2);
  EXPECT_EQ(cancelled["failedCount"], 1);
  EXPECT_EQ(cancelled["actionType"], "batch_cancel_orders");
  for (const SimOrder& o : ours) EXPECT_FALSE(exchange_.order(SimMarket::futures, o.order_id)->is_open());
}

}  // namespace
}  // namespace quorvel::testing
