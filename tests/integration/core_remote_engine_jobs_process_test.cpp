// quorvel-core as a real process resuming its bot on a remote command: RESUME_BOT queued at
// the cloud stand-in is polled, the engine state is restored from the paper account, and the
// "engine_resumed" acknowledgement arrives back at the stand-in with the bot shown running.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_remote_engine_jobs_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500003";
constexpr const char* kDevice = "QV5003";
constexpr const char* kToken = "core-engine-token-0123456789";
constexpr const char* kDeviceSecret = "core-engine-device-secret-01";

class CoreRemoteEngineJobs : public CoreProcessTest {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    start_core(identity, {"--paper"});
  }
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

}  // namespace core_remote_engine_jobs_process_test
}  // namespace quorvel::testing
