// quorvel-core as a real live process taking the panel's order commands: a createOrder queued
// at the cloud stand-in becomes the manual limit order on the exchange simulator, and its
// acknowledgement, with the order's id, arrives back at the stand-in; an editOrder of that
// order cancels it and places its replacement.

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
constexpr const char* kToken = "core-order-jobs-token-0123456789";
constexpr const char* kDeviceSecret = "core-order-jobs-device-secret-01";
constexpr const char* kApiKey = "orderJobsApiKey0123456789";
constexpr const char* kSecretKey = "orderJobsSecretKey0123456789";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CoreRemoteOrderJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    exchange_.add_api_key(kApiKey, kSecretKey);
    exchange_.set_price("XRPUSDT", 0.6);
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
    options.args = {"--mode", "vds", "--user-code", kUser, "--device-id", kDevice,
                    "--port", std::to_string(free_loopback_port())};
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

  std::optional<json> ack_of(const std::string& id) const {
    auto acks = cloud_.command_acks(kDevice);
    auto it = acks.find(id);
    if (it == acks.end()) return std::nullopt;
    return it->second;
  }

  // The manual orders the core placed on XRPUSDT (the engine's own carry other ids).
  std::vector<SimOrder> manual_orders() const {
    std::vector<SimOrder> out;
    for (const SimOrder& o : exchange_.orders(SimMarket::futures, "XRPUSDT"))
      if (o.client_order_id.rfind("quor_man_", 0) == 0) out.push_back(o);
    return out;
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::unique_ptr<net::HttpClient> client_;
  std::unique_ptr<ChildProcess> core_;
};

TEST_F(CoreRemoteOrderJobs, ACreateOrderQueuedAtTheCloudBecomesTheLimitOrderAndItsAcknowledgementComesBack) {
  queue(json::array({{{"cmd", "createOrder"},
                      {"cmdId", "order-1"},
                      {"timestamp", wall_ms()},
                      {"payload", {{"symbol", "xrp"}, {"side", "buy"}, {"quantity", "20"}, {"price", 0.5}}}}}));
  ASSERT_TRUE(eventually([&] { return ack_of("order-1").has_value(); }, 30s)) << core_->out_so_far()
                                                                              << core_->err_so_far();
  const json ack = *ack_of("order-1");
  ASSERT_EQ(ack["ok"], true) << ack.dump() << core_->err_so_far();
  EXPECT_EQ(ack["success"], true);

  std::vector<SimOrder> placed = manual_orders();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(ack["orderId"], placed[0].order_id);
  EXPECT_EQ(placed[0].type, "LIMIT");
  EXPECT_EQ(placed[0].side, "BUY");
  EXPECT_EQ(placed[0].price, 0.5);
  EXPECT_EQ(placed[0].orig_qty, 20);
  EXPECT_EQ(placed[0].status, "NEW");
  EXPECT_NE(core_->out_so_far().find("[Core] Remote createOrder successful: order_id=" +
                                     std::to_string(placed[0].order_id)),
            std::string::npos)
      << core_->out_so_far();

  // The replacement: the old order cancelled on the exchange, the new one in its place.
  queue(json::array({{{"cmd", "editOrder"},
                      {"cmdId", "edit-1"},
                      {"timestamp", wall_ms()},
                      {"payload",
                       {{"symbol", "XRPUSDT"},
                        {"orderId", std::to_string(placed[0].order_id)},
                        {"side", "buy"},
                        {"quantity", 30},
                        {"price", 0.45}}}}}));
  ASSERT_TRUE(eventually([&] { return ack_of("edit-1").has_value(); }, 30s)) << core_->out_so_far();
  const json edited = *ack_of("edit-1");
  ASSERT_EQ(edited["ok"], true) << edited.dump() << core_->err_so_far();
  std::optional<SimOrder> old = exchange_.order(SimMarket::futures, placed[0].order_id);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, "CANCELED");
  std::optional<SimOrder> fresh = exchange_.order(SimMarket::futures, edited["orderId"].get<std::int64_t>());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, "NEW");
  EXPECT_EQ(fresh->price, 0.45);
  EXPECT_EQ(fresh->orig_qty, 30);
}

}  // namespace
}  // namespace quorvel::testing
