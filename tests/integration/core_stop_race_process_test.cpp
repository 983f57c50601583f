// The core's stop as one barrier, seen from outside: quorvel-core (live keys, against the
// exchange simulator, the cloud stand-in and the public-data stand-in) is stopped at instants
// spread over its start-up and its first seconds of running, by SIGINT and by the local stop
// route. After the stop's line the output holds only the stop's own lines, and the only
// requests that reach a stand-in are the stop's own reports to the cloud: no task started
// before the stop runs on, and none starts after it.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/public_feeds_sim.hpp"
#include "support/net/raw_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_stop_race_process_test {

using namespace std::chrono_literals;

constexpr const char* kUser = "USR520001";
constexpr const char* kDevice = "QV5201";
constexpr const char* kToken = "core-stop-race-token-0123456789";
constexpr const char* kDeviceSecret = "core-stop-race-device-secret-01";
constexpr const char* kApiKey = "stopRaceApiKey0123456789";
constexpr const char* kSecretKey = "stopRaceSecretKey0123456789";

constexpr const char* kBanner = "🤖 QUORVEL HEADLESS CORE ENGINE";
constexpr const char* kSignalLine = "CTRL+C signal received. Stopping QUORVEL Core...";
constexpr const char* kCommandLine = "Graceful shutdown initiated by command...";
constexpr const char* kFarewell = "✅ QUORVEL Core gracefully exited.";

// A request the core had fully sent before the stop came down may still be logged by a
// stand-in a little after the test read the stop's line, when the machine is busy: those
// count as sent before the stop. Anything later is work that went on after it. On a loaded
// machine the stand-ins' threads fall behind too: the grace grows by the lateness the test's
// own probe meets just after the stop's line.
constexpr auto kInFlightGrace = 300ms;

// The probe: a simulator route the core never asks for, on a connection of its own opened
// just after the stop's line. The simulator numbers connections in the order it accepts them:
// one with a lower number was opened before the probe's.
constexpr const char* kProbePath = "/fapi/v1/ping";

struct Probe {
  std::int64_t lateness_us = 0;
  std::uint64_t connection_id = 0;
};

// How long the stand-in holds the stop's last report: the stop lasts that much longer, and
// a task still running would be seen in that time.
constexpr auto kStopReportDelay = 2500ms;

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

enum class Trigger { sigint, route };
enum class Anchor { banner, ready };

struct Case {
  Trigger trigger;
  Anchor anchor;
  std::chrono::milliseconds delay;
};

std::string describe(const Case& c) {
  std::ostringstream out;
  out << (c.trigger == Trigger::sigint ? "SIGINT" : "the local stop route") << " "
      << c.delay.count() << " ms after " << (c.anchor == Anchor::banner ? "the banner" : "the ready line");
  return out.str();
}

// The lines the stop itself writes on standard output after its first line.
bool is_stop_line(const std::string& line) {
  static const std::vector<std::string> prefixes = {
      kSignalLine, kCommandLine, kFarewell,
      // The stop's last fast snapshot, when the state it carries reports fills or the cloud
      // refuses it.
      "🚀 [SyncGateway] Fast fill telemetry pushed immediately", "⚠️ [SyncGateway] Fast telemetry push error",
      // The local stop closes the mobile panel's windows.
      "🛑 [PWA] Closing PWA application window(s)..."};
  if (line.empty()) return true;
  for (const auto& prefix : prefixes)
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

class CoreStopRace : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_ = CoreIdentity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
    register_core(identity_, exchange_, cloud_);
    cloud_.set_settings(kUser, {{"botActive", true}, {"autoOrderEnabled", true}});
    nlohmann::json assets = {{"checked", {{"futures", {"BTCUSDT", "ETHUSDT"}}, {"spot", nlohmann::json::array()}}},
                             {"nonchecked", {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}}},
                             {"traded", {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}}}};
    cloud_.set_assets(kUser, assets.dump());
    options_ = core_process_options(dir_.path(), identity_, exchange_, cloud_);
    for (const auto& [name, value] : feeds_.client_environment()) options_.env[name] = value;
    for (std::size_t i = 0; i + 1 < options_.args.size(); ++i)
      if (options_.args[i] == "--port") port_ = static_cast<std::uint16_t>(std::stoi(options_.args[i + 1]));
  }

  // Asks for the stop on the local route once the port takes connections (the core answers
  // once its local API serves).
  void ask_route_stop(ChildProcess& core) {
    RawClient api;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!api.connect(port_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << core.out_so_far();
      std::this_thread::sleep_for(20ms);
    }
    const std::string body = R"({"force":true})";
    ASSERT_TRUE(api.send("POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Device-Secret: " +
                         std::string(kDeviceSecret) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body));
    route_clients_.push_back(std::move(api));  // the answer is not waited for: the core may end first
  }

  // How late the stand-ins log a request right now: the test's own probe, from its sending
  // to the simulator's log entry for it, and the number of the probe's connection.
  Probe probe_stand_ins() {
    RawClient client;
    RawClient::Options tls;
    tls.tls = true;
    tls.ca_file = exchange_.ca_file();
    if (!client.connect(exchange_.rest_port(), tls)) {
      ADD_FAILURE() << "the probe did not reach the simulator: " << client.error();
      return {};
    }
    const std::int64_t sent_us = wall_us();
    EXPECT_TRUE(client.send("GET " + std::string(kProbePath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    while (!client.receive_some().empty()) {
    }
    std::optional<Probe> probe;
    for (const SimRequestLogEntry& e : exchange_.request_log())
      if (e.path == kProbePath) probe = Probe{std::max<std::int64_t>(0, e.time_ms * 1000 - sent_us), e.connection_id};
    EXPECT_TRUE(probe) << "the simulator did not log the probe";
    return probe.value_or(Probe{});
  }

  // One stop; the output's and the stand-ins' view of what came after its first line.
  void run_case(const Case& c) {
    auto core = launch_core(options_);
    const char* anchor = c.anchor == Anchor::banner ? kBanner : kCoreReady;
    ASSERT_TRUE(core->wait_for_output(anchor, 60s)) << core->out_so_far();
    std::this_thread::sleep_for(c.delay);
    if (c.trigger == Trigger::sigint) {
      core->send_signal(SIGINT);
    } else {
      ask_route_stop(*core);
    }
    const char* stop_line = c.trigger == Trigger::sigint ? kSignalLine : kCommandLine;
    std::int64_t seen_at_us = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (core->wait_for_output(stop_line, 20ms)) {
        seen_at_us = wall_us();
        break;
      }
    }
    ASSERT_NE(seen_at_us, 0) << core->out_so_far();
    const Probe probe = probe_stand_ins();
    cloud_.script_fault(CloudFault::delayed(kStopReportDelay).on(CloudOp::heartbeat));
    ProcessResult r = core->wait(60s);
    cloud_.clear_faults();
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

    // The output after the stop's line.
    const std::size_t at = r.out.find(stop_line);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::istringstream after(r.out.substr(at));
    for (std::string line; std::getline(after, line);)
      EXPECT_TRUE(is_stop_line(line)) << "after the stop: " << line << "\n" << r.out;
    EXPECT_NE(r.out.find(kFarewell, at), std::string::npos) << r.out;

    // What reached the stand-ins after it.
    const std::int64_t cut_us =
        seen_at_us + std::chrono::duration_cast<std::chrono::microseconds>(kInFlightGrace).count() + probe.lateness_us;
    std::size_t pushes = 0;
    std::size_t stopped_beats = 0;
    for (const CloudRequest& req : cloud_.requests()) {
      if (req.received_at_us <= cut_us) continue;
      if (req.op == CloudOp::push) {
        ++pushes;  // the stop's last snapshot and its offline document
      } else if (req.op == CloudOp::heartbeat && req.param("status") == std::optional<std::string>("STOPPED")) {
        ++stopped_beats;
      } else {
        ADD_FAILURE() << "cloud request after the stop: " << req.method << " " << req.path << "?" << req.query;
      }
    }
    EXPECT_LE(pushes, 2u);
    EXPECT_LE(stopped_beats, 1u);
    // A request still being set up when the stop came (its connection opened before the
    // probe's, and it is that connection's first request) was under way before the stop: its
    // TLS handshake can take that long on a loaded machine. A later request on it, or one on a
    // connection opened after, is new work.
    std::set<std::uint64_t> used_connections;
    for (const SimRequestLogEntry& e : exchange_.request_log()) {
      const bool first_on_its_connection = used_connections.insert(e.connection_id).second;
      if (e.path == kProbePath || e.time_ms * 1000 <= cut_us) continue;
      const bool under_way = first_on_its_connection && e.connection_id < probe.connection_id;
      EXPECT_TRUE(under_way) << "exchange request after the stop: " << e.method << " " << e.path << ", "
                             << (e.time_ms * 1000 - seen_at_us) / 1000 << " ms after the stop's line (the stand-ins were "
                             << probe.lateness_us / 1000 << " ms late)";
    }
    for (const RecordedRequest& req : feeds_.requests())
      EXPECT_LE(req.received_at_us, cut_us) << "public data request after the stop: " << req.method << " "
                                            << req.target;
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  PublicFeedsSim feeds_;
  CoreIdentity identity_;
  ProcessOptions options_;
  std::uint16_t port_ = 0;
  std::vector<RawClient> route_clients_;
};

TEST_F(CoreStopRace, AfterTheStopsFirstLineOnlyTheStopSpeaksAndSends) {
  // Instants over the whole start-up (identity, port, assembly, credentials, assets,
  // registration, settings, the local API, hydration, arming) and the first seconds after it,
  // where the delayed first runs of the periodic tasks and the updater's cold-start check fall.
  const Case cases[] = {
      {Trigger::sigint, Anchor::banner, 0ms},     {Trigger::sigint, Anchor::banner, 40ms},
      {Trigger::sigint, Anchor::banner, 120ms},   {Trigger::sigint, Anchor::banner, 300ms},
      {Trigger::sigint, Anchor::banner, 700ms},   {Trigger::sigint, Anchor::banner, 1500ms},
      {Trigger::sigint, Anchor::ready, 0ms},      {Trigger::sigint, Anchor::ready, 900ms},
      {Trigger::sigint, Anchor::ready, 3900ms},   {Trigger::route, Anchor::banner, 0ms},
      {Trigger::route, Anchor::banner, 400ms},    {Trigger::route, Anchor::ready, 0ms},
      {Trigger::route, Anchor::ready, 1900ms},    {Trigger::route, Anchor::ready, 3900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    run_case(c);
    if (HasFatalFailure()) return;
  }
}

}  // namespace core_stop_race_process_test
}  // namespace quorvel::testing
