// quorvel-core as a real process taking remote commands: a command queued at the cloud
// stand-in's control route is polled with the device's token and secret, goes through the
// dispatcher's frame, and its acknowledgement arrives back at the stand-in; a stale one is
// dropped without an answer.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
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

constexpr const char* kUser = "USR500002";
constexpr const char* kDevice = "QV5002";
constexpr const char* kToken = "core-remote-token-0123456789";
constexpr const char* kDeviceSecret = "core-remote-device-secret-01";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(CoreRemoteCommands, ACommandQueuedAtTheCloudIsAcknowledgedBackToIt) {
  TempDir dir;
  ExchangeSim exchange;
  CloudSim cloud;
  cloud.add_user(kUser, kToken);
  cloud.add_device(kDevice, kDeviceSecret, kUser);
  for (const char* sub : {"home", "data", "work"}) fs::create_directories(dir / sub);

  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.env["HOME"] = (dir / "home").string();
  options.env["XDG_DATA_HOME"] = (dir / "data").string();
  options.env["QUORVEL_SECRET_SERVICE"] = "off";
  options.env["AUTH_TOKEN"] = kToken;
  options.env["DEVICE_SECRET"] = kDeviceSecret;
  for (const auto& [name, value] : exchange.client_environment()) options.env[name] = value;
  for (const auto& [name, value] : cloud.client_environment()) options.env[name] = value;
  options.cwd = (dir / "work").string();
  options.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(free_loopback_port()),
                  "--paper"};
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kReady, 60s)) << core.out_so_far();

  // Queued the way the panel's side does it: the stand-in's control route.
  runtime::Runtime rt(2);
  net::HttpClientOptions client_options;
  client_options.ca_file = cloud.ca_file().string();
  auto client = net::HttpClient::create(rt.executor(), client_options);
  ASSERT_TRUE(client) << client.error();
  const json queued = json::array({
      {{"cmd", "closePosition"}, {"cmdId", "stale-1"}, {"timestamp", wall_ms() - 120'000}},
      {{"cmd", "closePosition"}, {"cmdId", "e2e-1"}, {"timestamp", wall_ms()}, {"payload", {{"symbol", "BTCUSDT"}}}},
  });
  net::HttpRequest request;
  request.method = "POST";
  request.url = cloud.base_url() + "/control/commands?deviceId=" + kDevice + "&source=core";
  request.headers = {{"X-Control-Token", cloud.control_token()}, {"Content-Type", "application/json"}};
  request.body = queued.dump();
  auto answer = rt.block_on(client->send(std::move(request)));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 200);

  ASSERT_TRUE(eventually([&] { return cloud.command_acks(kDevice).count("e2e-1") == 1; }, 30s))
      << core.out_so_far();
  // The payload names no side: the command is refused, and the refusal travels back.
  const json ack = cloud.command_acks(kDevice).at("e2e-1");
  EXPECT_EQ(ack["ok"], false);
  EXPECT_EQ(ack["error"], "Geçersiz sembol veya pozisyon yönü");
  EXPECT_EQ(cloud.command_acks(kDevice).count("stale-1"), 0u);
  EXPECT_EQ(cloud.queued_commands(kDevice), 0u);
  const std::string out = core.out_so_far();
  EXPECT_NE(out.find("📥 [Command Received] cmd: closePosition (id: Some(\"e2e-1\"))"), std::string::npos) << out;
  EXPECT_NE(out.find("🛡️ [Core] Discarding stale polled command 'closePosition'"), std::string::npos) << out;
  // Every poll went with the device's token and secret and was served.
  for (const CloudRequest& r : cloud.requests(CloudOp::poll_commands)) {
    EXPECT_EQ(r.status, 200) << r.refusal;
    EXPECT_EQ(r.user_code, kUser);
  }

  core.send_signal(SIGTERM);
  ProcessResult result = core.wait(60s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace quorvel::testing
