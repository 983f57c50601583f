// quorvel-core as a real process taking a confirmed remote stop: the stop command, queued at
// the cloud stand-in and polled like any other, clears the running flag; the core's own
// orderly stop then reports it offline (a final state push and a STOPPED heartbeat) and ends
// the process with status 0, also while the stop's report job is not available.

#include <gtest/gtest.h>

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

constexpr const char* kUser = "USR500003";
constexpr const char* kDevice = "QV5003";
constexpr const char* kToken = "core-stop-token-0123456789";
constexpr const char* kDeviceSecret = "core-stop-device-secret-01";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(CoreRemoteStop, AConfirmedStopFromTheCloudEndsTheProcessAfterReportingItOffline) {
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

  runtime::Runtime rt(2);
  net::HttpClientOptions client_options;
  client_options.ca_file = cloud.ca_file().string();
  auto client = net::HttpClient::create(rt.executor(), client_options);
  ASSERT_TRUE(client) << client.error();
  // A generic stop stays unconfirmed; the one the user confirmed stops the core.
  const json queued = json::array({
      {{"cmd", "STOP_SERVICE"}, {"cmdId", "stop-generic"}, {"timestamp", wall_ms()}, {"payload", json::object()}},
      {{"cmd", "STOP_SERVICE"},
       {"cmdId", "stop-1"},
       {"timestamp", wall_ms()},
       {"payload", {{"reason", "explicit_stop"}, {"userCode", kUser}}}},
  });
  net::HttpRequest request;
  request.method = "POST";
  request.url = cloud.base_url() + "/control/commands?deviceId=" + kDevice + "&source=core";
  request.headers = {{"X-Control-Token", cloud.control_token()}, {"Content-Type", "application/json"}};
  request.body = queued.dump();
  auto answer = rt.block_on(client->send(std::move(request)));
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->status, 200);

  ProcessResult result = core.wait(60s);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string out = result.out;
  EXPECT_NE(out.find("🛡️ [Core 24/7 Autonomy Guard] Generic stop command received without explicit user "
                     "confirmation (reason='', platform='', host='LOCAL')"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("🛑 STOP_SERVICE / STOP_ENGINE / shutdown command confirmed. Terminating service..."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Graceful shutdown initiated by command..."), std::string::npos) << out;
  EXPECT_NE(out.find("✅ QUORVEL Core gracefully exited."), std::string::npos) << out;
  // The report job of this version only says it is missing; the core's own stop did the rest.
  EXPECT_NE(result.err.find("⚠️ [Core] report_core_stopped is not available in this version"), std::string::npos)
      << result.err;
  // The cloud heard of the stop: a STOPPED heartbeat and an offline state document.
  bool stopped_beat = false;
  for (const CloudHeartbeat& beat : cloud.heartbeats()) stopped_beat = stopped_beat || beat.status == "STOPPED";
  EXPECT_TRUE(stopped_beat);
  bool offline = false;
  for (const json& push : cloud.pushes(kDevice)) offline = offline || push.value("status", json()) == "offline";
  EXPECT_TRUE(offline);
  // The stop acknowledges nothing.
  EXPECT_EQ(cloud.command_acks(kDevice).count("stop-1"), 0u);
  EXPECT_EQ(cloud.command_acks(kDevice).count("stop-generic"), 0u);
}

}  // namespace
}  // namespace quorvel::testing
