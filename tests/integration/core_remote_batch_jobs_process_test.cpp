// quorvel-core as a real process in live mode: a batch of orders queued at the cloud stand-in
// becomes orders on the exchange simulator, and a batch cancel takes them off again; each
// truthful acknowledgement (placed, failed and skipped counts) arrives back at the stand-in.
// The badge of each order follows what it does, live and on the paper account: a close for an
// order that reduces a position held, the manual one for an order that opens one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "paper_trading/account.hpp"
#include "paper_trading/orders.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_remote_batch_jobs_process_test {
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
  // The positions the close orders reduce: a long BTC, a short ETH.
  exchange_.set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);
  exchange_.set_futures_position("ETHUSDT", "BOTH", -0.1, 3500);
  const json items = json::array({
      json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.01}, {"limitPrice", 80000}},
      json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", "0.1"}, {"price", 3000}},
      json{{"symbol", "ETH/USDT"}, {"side", "BUY"}, {"quantity", 0.1}, {"price", 3000}},  // refused
      json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", 0.1}},                   // no price: refused
      json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", 0}, {"price", 3000}},    // nothing to do: skipped
  });
  queue(json::array({{{"cmd", "batchClosePositions"},
                      {"cmdId", "batch-e2e-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"items", items}, {"isPaperTrading", false}}}}}));
  const json ack = ack_of("batch-e2e-1");
  // Two placed and two refused: not a success, however much was done.
  EXPECT_EQ(ack["ok"], false) << ack.dump();
  EXPECT_EQ(ack["success"], false);
  EXPECT_EQ(ack["error"], "2 of 4 failed: Invalid symbol: \"ETH/USDT\"");
  EXPECT_EQ(ack["count"], 2) << ack.dump();
  EXPECT_EQ(ack["affectedCount"], 2);
  EXPECT_EQ(ack["failedCount"], 2);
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
  EXPECT_EQ(cancelled["ok"], false) << cancelled.dump();
  EXPECT_EQ(cancelled["error"].get<std::string>().rfind("1 of 3 failed: ", 0), 0u) << cancelled.dump();
  EXPECT_EQ(cancelled["count"], 2);
  EXPECT_EQ(cancelled["failedCount"], 1);
  EXPECT_EQ(cancelled["actionType"], "batch_cancel_orders");
  for (const SimOrder& o : ours) EXPECT_FALSE(exchange_.order(SimMarket::futures, o.order_id)->is_open());
}

TEST_F(CoreRemoteBatchJobs, MarketItemsCarryTheBadgeOfWhatTheyDoOnTheExchange) {
  exchange_.set_price("BTCUSDT", 65000);
  exchange_.set_price("ETHUSDT", 3500);
  exchange_.set_futures_position("BTCUSDT", "BOTH", 0.01, 64000);
  const json items = json::array({
      json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.004}},  // reduces the long
      json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", 0.1}},     // opens a long
  });
  queue(json::array({{{"cmd", "batchClosePositions"},
                      {"cmdId", "batch-market-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"items", items}, {"actionType", "batch_open_market"}, {"isPaperTrading", false}}}}}));
  const json ack = ack_of("batch-market-1");
  EXPECT_EQ(ack["count"], 2) << ack.dump();
  ASSERT_EQ(ack["placedOrders"].size(), 2u) << ack.dump();
  EXPECT_EQ(ack["placedOrders"][0]["clientOrderId"].get<std::string>().rfind("C_", 0), 0u) << ack.dump();
  EXPECT_EQ(ack["placedOrders"][1]["clientOrderId"].get<std::string>().rfind("M_", 0), 0u) << ack.dump();
  // The exchange took each with the id it was sent with, and holds what they did.
  for (const json& entry : ack["placedOrders"]) {
    std::optional<SimOrder> order = exchange_.order(SimMarket::futures, entry["orderId"].get<std::int64_t>());
    ASSERT_TRUE(order) << entry.dump();
    EXPECT_EQ(order->client_order_id, entry["clientOrderId"]);
    EXPECT_EQ(order->status, "FILLED");
  }
  EXPECT_NEAR(exchange_.position("BTCUSDT", "BOTH").value_or(SimPosition{}).amount, 0.006, 1e-12);
  EXPECT_NEAR(exchange_.position("ETHUSDT", "BOTH").value_or(SimPosition{}).amount, 0.1, 1e-12);
}

// The same on the paper account: a market item that opens a position is a manual order, one
// that reduces the position held a close order, in the acknowledgement and in the account.
class CorePaperBatchJobs : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    exchange_.set_price("BTCUSDT", 70000.0);
    exchange_.set_price("ETHUSDT", 3000.0);
    state_file_ = paper_state_file(kUser);
    paper_trading::PaperAccount account = paper_trading::open_paper_account(kUser, state_file_);
    const std::optional<std::string> none;
    ASSERT_TRUE(rt_.block_on(
        paper_trading::execute_paper_market_order(account, "BTCUSDT", "BUY", 0.01, 69000.0, none, false, none)));
    rt_.block_on(paper_trading::flush_paper_saves(account));
    start_core(identity, {"--paper"});
  }

  std::filesystem::path state_file_;
};

TEST_F(CorePaperBatchJobs, AMarketItemThatOpensAPositionGetsTheManualBadgeAndOneThatClosesTheCloseBadge) {
  const json items = json::array({
      json{{"symbol", "ETHUSDT"}, {"side", "BUY"}, {"quantity", 0.5}},     // opens
      json{{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"quantity", 0.004}},  // reduces the long
      json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"quantity", 0.002}},   // adds to the long
  });
  queue(json::array({{{"cmd", "batchClosePositions"},
                      {"cmdId", "paper-batch-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"items", items}, {"actionType", "batch_open_market"}}}}}));
  const std::optional<json> found = wait_for_ack(cloud_, kDevice, "paper-batch-1", 30s);
  ASSERT_TRUE(found) << core_->out_so_far() << core_->err_so_far();
  const json& ack = *found;
  EXPECT_EQ(ack["count"], 3) << ack.dump();
  ASSERT_EQ(ack["placedOrders"].size(), 3u) << ack.dump();
  const char* badges[] = {"M_", "C_", "M_"};
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(ack["placedOrders"][i]["clientOrderId"].get<std::string>().rfind(badges[i], 0), 0u) << i << ack.dump();

  // The account's file: each fill booked under its id, and the positions they made.
  EXPECT_TRUE(eventually([&] {
    const records::PaperAccountState state = paper_trading::read_paper_account_state(state_file_);
    std::size_t seen = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string id = ack["placedOrders"][i]["clientOrderId"];
      for (const records::MergedTrade& t : state.trades) seen += t.clientOrderId == id;
    }
    const auto btc = state.positions.find("BTCUSDT");
    const auto eth = state.positions.find("ETHUSDT");
    return seen == 3 && btc != state.positions.end() && std::fabs(btc->second.long_qty - 0.008) < 1e-9 &&
           eth != state.positions.end() && std::fabs(eth->second.long_qty - 0.5) < 1e-9;
  }, 30s)) << ack.dump();
}

}  // namespace core_remote_batch_jobs_process_test
}  // namespace quorvel::testing
