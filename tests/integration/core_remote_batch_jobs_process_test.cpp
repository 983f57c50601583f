// quorvel-core as a real process in live mode: a batch of orders queued at the cloud stand-in
// becomes orders on the exchange simulator, and a batch cancel takes them off again; each
// truthful acknowledgement (placed, failed and skipped counts) arrives back at the stand-in.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500021";
constexpr const char* kDevice = "QV5021";
constexpr const char* kToken = "core-batch-token-0123456789";
constexpr const char* kDeviceSecret = "core-batch-device-secret-01";
constexpr const char* kApiKey = "batchJobsApiKey0123456789";
constexpr const char* kSecretKey = "batchJobsSecretKey0123456789";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CoreRemoteBatchJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_.add_api_key(kApiKey, kSecretKey);
    cloud_.add_user(kUser, kToken);
    cloud_.add_device(kDevice, kDeviceSecret, kUser);
    for (const char* sub : {"home", "data", "work"}) fs::create_directories(dir_ / sub);
    ProcessOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.env["HOME"] = (dir_ / "home").string();
    options.env["XDG_DATA_HOME"] = (dir_ / "data").string();
    options.env["QUORVEL_SECRET_SERVICE"] = "off";
    options.env["AUTH_TOKEN"] = kToken;
    options.env["DEVICE_SECRET"] = kDeviceSecret;
    options.env["BINANCE_API_KEY"] = kApiKey;
    options.env["BINANCE_SECRET_KEY"] = kSecretKey;
    for (const auto& [name, value] : exchange_.client_environment()) options.env[name] = value;
    for (const auto& [name, value] : cloud_.client_environment()) options.env[name] = value;
    options.cwd = (dir_ / "work").string();
    options.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(free_loopback_port())};
    core_ = std::make_unique<ChildProcess>(built_program("src/bin/core/quorvel-core"), options);
    ASSERT_TRUE(core_->wait_for_output(kReady, 60s)) << core_->out_so_far();

    net::HttpClientOptions client_options;
    client_options.ca_file = cloud_.ca_file().string();
    auto client = net::HttpClient::create(rt_.executor(), client_options);
    ASSERT_TRUE(client) << client.error();
    client_ = std::make_unique<net::HttpClient>(std::move(*client));
  }

  void TearDown() override {
    if (!core_) return;
    core_->send_signal(SIGTERM);
    ProcessResult result = core_->wait(60s);
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }

  void queue(const json& commands) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = cloud_.base_url() + "/control/commands?deviceId=" + kDevice + "&source=core";
    request.headers = {{"X-Control-Token", cloud_.control_token()}, {"Content-Type", "application/json"}};
    request.body = commands.dump();
    auto answer = rt_.block_on(client_->send(std::move(request)));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

  json ack_of(const std::string& id) {
    json found;
    EXPECT_TRUE(eventually([&] {
      auto acks = cloud_.command_acks(kDevice);
      auto it = acks.find(id);
      if (it == acks.end()) return false;
      found = it->second;
      return true;
    }, 30s)) << core_->out_so_far();
    return found;
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<ChildProcess> core_;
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
