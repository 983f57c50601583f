// quorvel-core as a real process in live mode: a cancelOrder and a setLeverage queued at the
// cloud stand-in are polled, handed to their jobs, and become a cancelled order and a changed
// leverage on the exchange simulator; their acknowledgements arrive back at the stand-in.

#include <gtest/gtest.h>
#include <signal.h>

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
constexpr const char* kToken = "core-cancel-token-0123456789";
constexpr const char* kDeviceSecret = "core-cancel-device-secret-01";
constexpr const char* kApiKey = "apiKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
constexpr const char* kSecret = "apiSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CoreRemoteCancelJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_.add_api_key(kApiKey, kSecret);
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
    options.env["BINANCE_SECRET_KEY"] = kSecret;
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

  std::map<std::string, json> acks() const { return cloud_.command_acks(kDevice); }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<ChildProcess> core_;
};

TEST_F(CoreRemoteCancelJobs, CancelAndLeverageQueuedAtTheCloudChangeTheExchangeAndAreAcknowledged) {
  SimOrder resting;
  resting.symbol = "ETHUSDT";
  resting.side = "BUY";
  resting.position_side = "BOTH";
  resting.type = "LIMIT";
  resting.time_in_force = "GTC";
  resting.price = 1000;
  resting.orig_qty = 0.1;
  resting.status = "NEW";
  const std::int64_t order_id = exchange_.add_order(resting);

  queue(json::array({
      {{"cmd", "cancelOrder"},
       {"cmdId", "cancel-1"},
       {"timestamp", wall_ms()},
       {"payload", {{"symbol", "ethusdt"}, {"orderId", std::to_string(order_id)}}}},
      {{"cmd", "setLeverage"}, {"cmdId", "lev-1"}, {"timestamp", wall_ms()}, {"payload", {{"symbol", "BTCUSDT"}, {"leverage", 40}}}},
  }));
  ASSERT_TRUE(eventually([&] { return acks().count("cancel-1") == 1 && acks().count("lev-1") == 1; }, 30s))
      << core_->out_so_far();

  const json cancelled = acks().at("cancel-1");
  EXPECT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(cancelled["success"], true) << cancelled.dump();
  auto order = exchange_.order(SimMarket::futures, order_id);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->status, "CANCELED");

  const json leverage = acks().at("lev-1");
  EXPECT_EQ(leverage["ok"], true) << leverage.dump();
  EXPECT_EQ(leverage["leverage"], 40);
  EXPECT_EQ(leverage["symbol"], "BTCUSDT");
  EXPECT_EQ(leverage["result"]["leverage"], 40);  // the exchange's own answer
  EXPECT_EQ(exchange_.request_count("/fapi/v1/leverage"), 1u);

  const std::string out = core_->out_so_far();
  EXPECT_NE(out.find("Cancelled order " + std::to_string(order_id) + " on ETHUSDT from remote command"),
            std::string::npos) << out;
  EXPECT_NE(out.find("✅ [Core] Leverage changed successfully for BTCUSDT: "), std::string::npos) << out;
}

}  // namespace
}  // namespace quorvel::testing
