// quorvel-core as a real process on a live (simulated) exchange account: a panic queued at the
// cloud stand-in cancels every open order and closes every position on the exchange, and its
// acknowledgement, with the counts of what it did, arrives back at the stand-in together with
// the paused bot.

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
constexpr const char* kToken = "core-panic-token-0123456789";
constexpr const char* kDeviceSecret = "core-panic-device-secret-01";
constexpr const char* kApiKey = "panicApiKey0123456789";
constexpr const char* kSecretKey = "panicSecretKey0123456789";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CorePanicJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_.add_api_key(kApiKey, kSecretKey);
    exchange_.set_hedge_mode(true);
    cloud_.add_user(kUser, kToken);
    cloud_.add_device(kDevice, kDeviceSecret, kUser);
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

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<ChildProcess> core_;
};

TEST_F(CorePanicJobs, APanicQueuedAtTheCloudEmptiesTheLiveAccountAndCountsItInItsAcknowledgement) {
  ASSERT_EQ(exchange_.open_orders(SimMarket::futures).size(), 6u);
  ASSERT_EQ(exchange_.positions().size(), 6u);

  queue(json::array({{{"cmd", "panicAction"},
                      {"cmdId", "panic-e2e-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"actionType", "both"}}}}}));

  json ack;
  ASSERT_TRUE(eventually([&] {
    auto acks = cloud_.command_acks(kDevice);
    auto it = acks.find("panic-e2e-1");
    if (it == acks.end()) return false;
    ack = it->second;
    return true;
  }, 30s)) << core_->out_so_far();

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
