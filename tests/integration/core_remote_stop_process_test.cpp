// quorvel-core as a real process taking a confirmed remote stop: the stop command, queued at
// the cloud stand-in and polled like any other, becomes the core's one orderly stop: the last
// snapshot, then exactly one offline document, the STOPPED heartbeat and the status report
// with the core's cloud headers, and the end of the process with status 0 within the stop's
// limit, also when the cloud never answers the status report.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_remote_stop_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500003";
constexpr const char* kDevice = "QV5003";
constexpr const char* kToken = "core-stop-token-0123456789";
constexpr const char* kDeviceSecret = "core-stop-device-secret-01";

TEST(CoreRemoteStop, AConfirmedStopFromTheCloudEndsTheProcessAfterReportingItOffline) {
  struct Case {
    const char* name;
    bool hold_status_report;  // the cloud takes the status report and never answers it
  };
  for (const Case& c : {Case{"answered", false}, Case{"status report unanswered", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ExchangeSim exchange;
    CloudSim cloud;
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange, cloud);
    if (c.hold_status_report) cloud.hold_requests(CloudOp::update_status);

    const ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud, {"--paper"});
    ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
    ASSERT_TRUE(core.wait_for_output(kCoreReady, 60s)) << core.out_so_far();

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
    queue_at_cloud(rt, *client, cloud, kDevice, queued);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    ASSERT_TRUE(core.wait_for_output("🛑 STOP_SERVICE / STOP_ENGINE / shutdown command confirmed. Terminating service...",
                                     30s))
        << core.out_so_far();
    const auto confirmed = std::chrono::steady_clock::now();
    ProcessResult result = core.wait(30s);
    const auto took = std::chrono::steady_clock::now() - confirmed;
    cloud.release_requests();
    // A held request is logged by the stand-in once it is let go, on its own thread.
    auto status_reports = [&cloud] {
      std::size_t n = 0;
      for (const CloudRequest& r : cloud.requests(CloudOp::update_status))
        if (r.json_body().contains("force")) ++n;
      return n;
    };
    EXPECT_TRUE(eventually([&] { return status_reports() >= 1; }));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Within the stop's one limit; an unanswered status report is given up after 3 s.
    EXPECT_LT(took, c.hold_status_report ? 6500ms : 3000ms);
    if (c.hold_status_report) {
      EXPECT_GE(took, 2500ms);
    }
    const std::string out = result.out;
    EXPECT_NE(out.find("🛡️ [Core 24/7 Autonomy Guard] Generic stop command received without explicit user "
                       "confirmation (reason='', platform='', host='LOCAL')"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Graceful shutdown initiated by command..."), std::string::npos) << out;
    EXPECT_NE(out.find("✅ QUORVEL Core gracefully exited."), std::string::npos) << out;
    EXPECT_EQ(result.err.find("report_core_stopped is not available"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("The stop reached its time limit"), std::string::npos) << result.err;

    // Exactly one offline document, the stop job's, and it is the last push.
    std::vector<json> offline;
    const std::vector<json> pushes = cloud.pushes(kDevice);
    for (const json& push : pushes)
      if (push.value("status", json()) == "offline") offline.push_back(push);
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(pushes.back(), offline[0]);
    EXPECT_EQ(offline[0].value("userCode", ""), kUser);
    EXPECT_EQ(offline[0].value("botStatus", ""), "PAUSED");
    EXPECT_EQ(offline[0].value("coreLive", true), false);
    EXPECT_EQ(offline[0].value("serviceStopped", false), true);
    // One STOPPED heartbeat.
    std::vector<CloudHeartbeat> stopped;
    for (const CloudHeartbeat& beat : cloud.heartbeats())
      if (beat.status == "STOPPED") stopped.push_back(beat);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].host_type, "LOCAL");
    EXPECT_EQ(stopped[0].user_code, kUser);
    EXPECT_EQ(stopped[0].device_id, kDevice);
    // The status report with the core's cloud headers (the start-up's version report goes to
    // the same route, without "force").
    std::vector<CloudRequest> reports;
    for (const CloudRequest& r : cloud.requests(CloudOp::update_status))
      if (r.json_body().contains("force")) reports.push_back(r);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].query, "op=update-status");
    EXPECT_EQ(reports[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(reports[0].header("X-Device-Secret"), kDeviceSecret);
    EXPECT_EQ(reports[0].header("x-device-id"), kDevice);
    const json body = reports[0].json_body();
    EXPECT_EQ(body.value("userCode", ""), kUser);
    EXPECT_EQ(body.value("UserCode", ""), kUser);
    EXPECT_EQ(body.value("deviceId", ""), kDevice);
    EXPECT_EQ(body.value("isActive", true), false);
    EXPECT_EQ(body.value("force", false), true);
    EXPECT_TRUE(body["machineId"].is_string());
    // The stop acknowledges nothing.
    EXPECT_EQ(cloud.command_acks(kDevice).count("stop-1"), 0u);
    EXPECT_EQ(cloud.command_acks(kDevice).count("stop-generic"), 0u);
  }
}

}  // namespace core_remote_stop_process_test
}  // namespace quorvel::testing
