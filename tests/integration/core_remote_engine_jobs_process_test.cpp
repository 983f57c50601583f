// quorvel-core as a real process resuming its bot on a remote command: RESUME_BOT queued at
// the cloud stand-in is polled, the engine state is restored from the paper account, and the
// "engine_resumed" acknowledgement arrives back at the stand-in with the bot shown running.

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

constexpr const char* kUser = "USR500003";
constexpr const char* kDevice = "QV5003";
constexpr const char* kToken = "core-engine-token-0123456789";
constexpr const char* kDeviceSecret = "core-engine-device-secret-01";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class CoreRemoteEngineJobs : public ::testing::Test {
 protected:
  void SetUp() override {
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
    for (const auto& [name, value] : exchange_.client_environment()) options.env[name] = value;
    for (const auto& [name, value] : cloud_.client_environment()) options.env[name] = value;
    options.cwd = (dir_ / "work").string();
    options.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(free_loopback_port()),
                    "--paper"};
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

  // Queued the way the panel's side does it: the stand-in's control route.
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

TEST_F(CoreRemoteEngineJobs, AResumeQueuedAtTheCloudRestoresTheEngineAndIsAcknowledgedBackToIt) {
  queue(json::array({{{"cmd", "RESUME_BOT"}, {"cmdId", "resume-1"}, {"timestamp", wall_ms()}}}));

  ASSERT_TRUE(eventually([&] { return cloud_.command_acks(kDevice).count("resume-1") == 1; }, 30s))
      << core_->out_so_far();
  const json ack = cloud_.command_acks(kDevice).at("resume-1");
  EXPECT_EQ(ack["action"], "engine_resumed") << ack.dump();
  EXPECT_EQ(ack["ok"], true) << ack.dump();
  EXPECT_EQ(ack["success"], true) << ack.dump();
  EXPECT_TRUE(ack["at"].is_number_integer()) << ack.dump();

  // The acknowledgement's own document tells the panel the bot runs.
  bool shown_running = false;
  for (const json& doc : cloud_.pushes(kDevice)) {
    if (!doc.contains("commandAcks") || !doc["commandAcks"].contains("resume-1") || !doc.contains("miniState")) continue;
    const json& mini = doc["miniState"];
    if (mini.value("botActive", false) && mini.value("botStatus", "") == "RUNNING") shown_running = true;
  }
  EXPECT_TRUE(shown_running);

  // The restore read the paper account's 1,000 USDT into the core's account slots.
  EXPECT_TRUE(eventually(
      [&] { return core_->out_so_far().find("✅ [Core Recovery] Fresh paper balance hydrated: $1000.00") !=
                   std::string::npos; },
      30s))
      << core_->out_so_far();
  EXPECT_NE(core_->out_so_far().find("🚀 [Core] FORCE_RESUME_AND_REFRESH command received!"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
