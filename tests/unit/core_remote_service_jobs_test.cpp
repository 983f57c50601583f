// The update and stop jobs, run through the dispatcher's frame with the core's own jobs: the
// update's acknowledgement at the cloud stand-in (or none without a command id), and the
// confirmed stop as one orderly stop: the stopped-state document, the STOPPED heartbeat and
// the status report at the stand-in, in that order, within the stop's limit, then the end.

#include "core_remote_arms_support.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/jobs/service_jobs.hpp"
#include "bin/core/startup/shutdown.hpp"
#include "hardware.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::CloudOp;
using testing::eventually;

// An updater whose answer the test sets.
class ScriptedUpdater final : public CoreUpdater {
 public:
  explicit ScriptedUpdater(Status outcome) : outcome_(std::move(outcome)) {}
  runtime::Task<Status> perform_update(std::string version, UpdateAsker asker) override {
    std::lock_guard lock(mutex_);
    versions_.push_back(std::move(version));
    askers_.push_back(asker);
    co_return outcome_;
  }
  runtime::Task<std::optional<json>> read_update_result() override { co_return std::nullopt; }
  void close_webapp_windows() override {}
  std::vector<std::string> versions() const {
    std::lock_guard lock(mutex_);
    return versions_;
  }
  std::vector<UpdateAsker> askers() const {
    std::lock_guard lock(mutex_);
    return askers_;
  }

 private:
  Status outcome_;
  mutable std::mutex mutex_;
  std::vector<std::string> versions_;
  std::vector<UpdateAsker> askers_;
};

// The end of the process as the stop asks for it, recorded.
class RecordingProcessEnd final : public ProcessEnd {
 public:
  void begin(std::chrono::milliseconds limit) override {
    std::lock_guard lock(mutex_);
    limits.push_back(limit);
  }
  void finish_writes(std::chrono::milliseconds left) override {
    std::lock_guard lock(mutex_);
    writes_waited.push_back(left);
  }
  void end(int status) override {
    std::lock_guard lock(mutex_);
    statuses.push_back(status);
    ended_at = std::chrono::steady_clock::now();
  }
  std::size_t ends() const {
    std::lock_guard lock(mutex_);
    return statuses.size();
  }

  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> limits;
  std::vector<std::chrono::milliseconds> writes_waited;
  std::vector<int> statuses;
  std::chrono::steady_clock::time_point ended_at;
};

class RemoteServiceJobsTest : public RemoteArmsTest {
 protected:
  RemoteServiceJobsTest() { use_core_jobs = true; }

  void make_stop_state(std::string mode, std::string api_url_suffix = "") {
    make_state([&](CoreStateParts& p) {
      p.config.mode = mode;
      p.config.api_url = cloud.base_url() + api_url_suffix;
    });
    state->process_end = end;
  }

  // A stop the user confirmed, issued now.
  void dispatch_confirmed_stop(std::string cmd = "STOP_ENGINE", std::string id = "stop-1") {
    records::RemoteCommand c = command(std::move(cmd), std::move(id),
                                       json{{"reason", "explicit_stop"}, {"userCode", "U1"}});
    c.timestamp = clock->now_ms();
    dispatch(std::move(c));
  }

  // Waits for the end; once the status report has reached the stand-in, the clock moves on
  // in small steps (the desktop's pause before the end runs on it).
  bool wait_for_end() {
    return eventually([&] {
      if (end->ends() > 0) return true;
      if (cloud.request_count(CloudOp::update_status) > 0) clock->advance(10ms);
      return false;
    }, 20s);
  }

  std::vector<testing::CloudRequest> offline_pushes() {
    std::vector<testing::CloudRequest> out;
    for (const testing::CloudRequest& r : cloud.requests(CloudOp::push))
      if (r.json_body().value("status", json()) == "offline") out.push_back(r);
    return out;
  }

  std::shared_ptr<RecordingProcessEnd> end = std::make_shared<RecordingProcessEnd>();
};

// ---- run_remote_update -------------------------------------------------------------------------

TEST_F(RemoteServiceJobsTest, AnUpdateRunsTheUpdaterAndAcknowledgesItsOutcome) {
  struct Case {
    const char* name;
    json payload;
    std::optional<Status> outcome;  // none: no updater in this core
    std::string version;            // what the updater is handed
    json ack;                       // without "at"
  };
  const std::string missing = "The updater is not available in this version";
  const std::vector<Case> cases = {
      {"started", json{{"version", "12.2.0"}, {"latestVersion", "9.9.9"}}, Status(), "12.2.0",
       json{{"ok", true}, {"success", true}, {"action", "update_started"}}},
      {"refused", json{{"latestVersion", "12.3.0"}}, Status(fail("Update already in progress")), "12.3.0",
       json{{"ok", false}, {"success", false}, {"error", "Update already in progress"},
            {"reason", "Update already in progress"}}},
      {"a number is no version", json{{"version", 5}}, Status(), "",
       json{{"ok", true}, {"success", true}, {"action", "update_started"}}},
      {"no updater", json{{"version", "12.2.0"}}, std::nullopt, "",
       json{{"ok", false}, {"success", false}, {"error", missing}, {"reason", missing}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.reset();
    cloud.add_user("U1", kToken);
    cloud.add_device(kArmsDevice, kDeviceSecret, "U1");
    make_state();
    auto scripted = std::make_shared<ScriptedUpdater>(c.outcome.value_or(Status()));
    state->updater = c.outcome ? std::shared_ptr<CoreUpdater>(scripted) : nullptr;
    const std::string id = std::string("upd-") + c.name;
    dispatch("triggerUpdate", c.payload, id);

    std::optional<json> ack = cloud_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_TRUE((*ack)["at"].is_number_integer());
    json without_at = *ack;
    without_at.erase("at");
    EXPECT_EQ(without_at, c.ack);
    if (c.outcome) {
      EXPECT_EQ(scripted->versions(), std::vector<std::string>{c.version});
      // A queued command is never the local user: the updater refuses it an older version.
      EXPECT_EQ(scripted->askers(), std::vector<UpdateAsker>{UpdateAsker::remote_command});
    }
    EXPECT_EQ(cached_ack(id), ack);
    // The push: the acknowledgement at the top and in miniState, a timestamp, no user code.
    bool pushed = false;
    for (const json& doc : cloud.pushes(kArmsDevice)) {
      if (!doc.contains("commandAcks") || !doc["commandAcks"].contains(id)) continue;
      pushed = true;
      EXPECT_EQ(doc["miniState"]["commandAcks"][id], *ack);
      EXPECT_TRUE(doc["timestamp"].is_number_integer());
      EXPECT_FALSE(doc.contains("userCode"));
    }
    EXPECT_TRUE(pushed);
  }
}

TEST_F(RemoteServiceJobsTest, AnUpdateWithoutACommandIdRunsTheUpdaterAndPushesNothing) {
  make_state();
  auto scripted = std::make_shared<ScriptedUpdater>(Status(fail("Update file not available on server: x.exe.")));
  state->updater = scripted;
  dispatch("MANDATORY_UPDATE", json{{"latestVersion", "12.5.0"}});
  ASSERT_TRUE(eventually([&] { return scripted->versions().size() == 1; }));
  EXPECT_EQ(scripted->versions()[0], "12.5.0");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(cloud.pushes(kArmsDevice).empty());
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
}

TEST_F(RemoteServiceJobsTest, AnUpdateAcknowledgementDropsTheOldestCachedOneAtCapacity) {
  make_state();
  state->updater = std::make_shared<ScriptedUpdater>(Status());
  rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
    auto acks = co_await s->command_acks->lock();
    for (int i = 0; i < 31; ++i) remote::record_ack(*acks, "old-" + std::to_string(i), json{{"ok", true}});
  }(state));
  dispatch("trigger_app_update", json{{"version", "12.2.0"}}, "upd-31");
  ASSERT_TRUE(cloud_ack("upd-31"));
  const remote::CommandAckCache cache = rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<remote::CommandAckCache> {
    auto acks = co_await s->command_acks->lock();
    co_return *acks;
  }(state));
  EXPECT_EQ(cache.acks.size(), 31u);
  EXPECT_FALSE(cache.acks.count("old-0"));
  EXPECT_TRUE(cache.acks.count("old-1"));
  EXPECT_TRUE(cache.acks.count("upd-31"));
}

// ---- report_core_stopped -----------------------------------------------------------------------

TEST_F(RemoteServiceJobsTest, AConfirmedStopReportsItselfStoppedThreeWaysAndEndsOnce) {
  struct Case {
    const char* mode;
    const char* api_url_suffix;
    const char* cmd;
    const char* host_type;
    int windows_closed;
  };
  const Case cases[] = {
      {"local", "", "STOP_ENGINE", "LOCAL", 1},
      {"VDS", "/", "TERMINATE_SERVICE", "VDS", 0},
      {"vds", "//", "shutdown", "VDS", 0},
  };
  Result<std::string> machine = hardware::get_machine_id();
  const std::string machine_id = machine ? *machine : std::string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    cloud.reset();
    cloud.add_user("U1", kToken);
    cloud.add_device(kArmsDevice, kDeviceSecret, "U1");
    end = std::make_shared<RecordingProcessEnd>();
    updater->windows_closed = 0;
    make_stop_state(c.mode, c.api_url_suffix);
    ::testing::internal::CaptureStdout();
    dispatch_confirmed_stop(c.cmd);
    ASSERT_TRUE(wait_for_end());
    // A second confirmed stop finds the first one under way: no second report, no second end.
    dispatch_confirmed_stop(c.cmd, "stop-2");
    std::this_thread::sleep_for(200ms);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Graceful shutdown initiated by command..."), std::string::npos) << out;
    EXPECT_NE(out.find("✅ QUORVEL Core gracefully exited."), std::string::npos) << out;
    EXPECT_NE(out.find("ℹ️ [Core] A stop is already under way; it reports the core stopped and ends the process."),
              std::string::npos)
        << out;
    EXPECT_EQ(end->ends(), 1u);
    EXPECT_EQ(end->statuses, std::vector<int>{0});
    EXPECT_EQ(end->limits, std::vector<std::chrono::milliseconds>{kShutdownLimit});
    EXPECT_EQ(end->writes_waited.size(), 1u);  // the writes under way, before the end
    EXPECT_FALSE(state->running->load());
    EXPECT_EQ(updater->windows_closed.load(), c.windows_closed);

    // 1. The stopped-state document, under the user's code (the one offline document).
    const auto pushes = offline_pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].param("userCode"), "U1");
    json document = pushes[0].json_body();
    EXPECT_TRUE(document["lastSeen"].is_number_integer());
    document.erase("lastSeen");
    EXPECT_EQ(document, (json{{"userCode", "U1"},
                              {"status", "offline"},
                              {"coreLive", false},
                              {"serviceStopped", true},
                              {"active", false},
                              {"botActive", false},
                              {"botStatus", "PAUSED"},
                              {"autoAlgoMode", false},
                              {"autoOrderEnabled", false}}));
    // 2. The STOPPED heartbeat with the host type.
    const auto beats = cloud.heartbeats();
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].status, "STOPPED");
    EXPECT_EQ(beats[0].host_type, c.host_type);
    EXPECT_EQ(beats[0].user_code, "U1");
    EXPECT_EQ(beats[0].device_id, kArmsDevice);
    EXPECT_EQ(beats[0].version, "12.1.4");
    // 3. The status report with the core's cloud headers, at an address without "//".
    const auto reports = cloud.requests(CloudOp::update_status);
    ASSERT_EQ(reports.size(), 1u);
    const testing::CloudRequest& report = reports[0];
    EXPECT_EQ(report.method, "POST");
    EXPECT_EQ(report.path, "/api/user");
    EXPECT_EQ(report.query, "op=update-status");
    EXPECT_EQ(report.status, 200) << report.refusal;
    EXPECT_EQ(report.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(report.header("X-Device-Secret"), kDeviceSecret);
    EXPECT_EQ(report.header("x-device-id"), kArmsDevice);
    EXPECT_EQ(report.header("Content-Type"), "application/json");
    EXPECT_EQ(report.json_body(), (json{{"userCode", "U1"},
                                         {"UserCode", "U1"},
                                         {"isActive", false},
                                         {"isUser", false},
                                         {"force", true},
                                         {"machineId", machine_id},
                                         {"deviceId", kArmsDevice}}));
    // The last snapshot went out first; nothing follows the offline document.
    const auto all_pushes = cloud.requests(CloudOp::push);
    ASSERT_GE(all_pushes.size(), 2u);
    EXPECT_EQ(all_pushes.back().json_body().value("status", json()), "offline");
    EXPECT_TRUE(all_pushes.front().json_body().contains("miniState")) << all_pushes.front().body;
    // Strictly in this order.
    EXPECT_LT(pushes[0].received_at_us, cloud.requests(CloudOp::heartbeat)[0].received_at_us);
    EXPECT_LT(cloud.requests(CloudOp::heartbeat)[0].received_at_us, report.received_at_us);
    // The stop acknowledges nothing.
    EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
  }
}

TEST_F(RemoteServiceJobsTest, AConfirmedStopWithTheMainLoopRacingItEndsThroughTheRemoteReport) {
  // The main loop begins the core's own stop the moment the arm clears the running flag. The
  // arm has claimed the stop before that, so the main loop waits and the remote report is the
  // one the cloud gets: the stopped-state document (never the generic offline document with
  // its host type), one STOPPED heartbeat, the status report, one end.
  make_stop_state("local");
  MainLoopStopStandIn main_loop(state, rt);
  ::testing::internal::CaptureStdout();
  dispatch_confirmed_stop("STOP_SERVICE");
  ASSERT_TRUE(eventually([&] { return main_loop.began.load(); }));
  EXPECT_TRUE(main_loop.claimed_when_seen.load());
  ASSERT_TRUE(wait_for_end());
  std::this_thread::sleep_for(200ms);  // a second report or end would come now
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(end->statuses, std::vector<int>{0});
  EXPECT_EQ(end->limits, std::vector<std::chrono::milliseconds>{kShutdownLimit});
  const auto pushes = offline_pushes();
  ASSERT_EQ(pushes.size(), 1u);
  const json document = pushes[0].json_body();
  EXPECT_EQ(document.value("coreLive", true), false);
  EXPECT_EQ(document.value("botStatus", ""), "PAUSED");
  EXPECT_FALSE(document.contains("hostType")) << document.dump();
  EXPECT_EQ(cloud.heartbeats().size(), 1u);
  EXPECT_EQ(cloud.request_count(CloudOp::update_status), 1u);
  const auto at = out.find("Graceful shutdown initiated by command...");
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find("Graceful shutdown initiated by command...", at + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("A stop is already under way"), std::string::npos) << out;
}

TEST_F(RemoteServiceJobsTest, AStatusReportThatGetsNoAnswerIsGivenUpAfterThreeSeconds) {
  make_stop_state("vds");
  cloud.hold_requests(CloudOp::update_status);
  dispatch_confirmed_stop();
  ASSERT_TRUE(eventually([&] { return cloud.requests_held() == 1; }));
  const auto held_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return end->ends() == 1; }, 10s));
  const auto waited = end->ended_at - held_at;
  cloud.release_requests();
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 6000ms);
  EXPECT_EQ(end->statuses, std::vector<int>{0});
  EXPECT_EQ(offline_pushes().size(), 1u);
  EXPECT_EQ(cloud.heartbeats().size(), 1u);
}

TEST_F(RemoteServiceJobsTest, ACloudThatHoldsTheStopReportCannotKeepTheStopPastItsLimit) {
  make_stop_state("local");
  cloud.hold_requests(CloudOp::push);
  dispatch_confirmed_stop("STOP_SERVICE");
  ASSERT_TRUE(eventually([&] { return cloud.requests_held() == 1; }));
  EXPECT_EQ(end->ends(), 0u);
  // The cloud holds the pushes (the last snapshot's first). The stop's one limit passes on the
  // core's clock: what is left of the stop is cut off, the writes under way get what is left
  // (nothing), the process ends with 0.
  clock->advance(kShutdownLimit);
  ASSERT_TRUE(eventually([&] { return end->ends() == 1; }));
  cloud.release_requests();
  EXPECT_EQ(end->statuses, std::vector<int>{0});
  ASSERT_EQ(end->writes_waited.size(), 1u);
  EXPECT_EQ(end->writes_waited[0], 0ms);
  EXPECT_TRUE(cloud.heartbeats().empty());
  EXPECT_EQ(cloud.request_count(CloudOp::update_status), 0u);
}

TEST(RemoteServiceJobPieces, TheStatusReportAddressHasNoDoubleSlash) {
  EXPECT_EQ(remote::update_status_address("https://c.example"), "https://c.example/api/user?op=update-status");
  EXPECT_EQ(remote::update_status_address("https://c.example///"), "https://c.example/api/user?op=update-status");
}

}  // namespace
}  // namespace quorvel::core::local_api::test
