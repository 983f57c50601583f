// quorvel-core as a real process against the loopback exchange simulator and cloud stand-in:
// the start-up starts its one-off tasks (the PAUSED heartbeat and the version report reach
// the stand-in) and, once the engine is armed, the harvest
// baseline warm-up and the trading-parameter tick, whose values reach the cloud in the
// state pushed at the stop.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/net/core_process_harness.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/raw_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_engine_ticks_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "USR500002";
constexpr const char* kDevice = "QV5002";
constexpr const char* kToken = "core-ticks-token-0123456789";
constexpr const char* kDeviceSecret = "core-ticks-device-secret-01";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

// The first object held under `key` anywhere in `doc`, objects and arrays searched in order;
// documents pushed as text are parsed on the way.
std::optional<nlohmann::json> find_object(const nlohmann::json& doc, const std::string& key) {
  if (doc.is_string()) {
    auto inner = nlohmann::json::parse(doc.get<std::string>(), nullptr, false);
    if (inner.is_object() || inner.is_array()) return find_object(inner, key);
    return std::nullopt;
  }
  if (doc.is_object()) {
    for (const auto& [name, value] : doc.items()) {
      if (name == key) {
        if (value.is_object()) return value;
        if (value.is_string()) {
          auto inner = nlohmann::json::parse(value.get<std::string>(), nullptr, false);
          if (inner.is_object()) return inner;
        }
      }
      if (auto found = find_object(value, key)) return found;
    }
  }
  if (doc.is_array()) {
    for (const auto& value : doc)
      if (auto found = find_object(value, key)) return found;
  }
  return std::nullopt;
}

TEST(CoreEngineTicksProcess, StartUpStartsItsTasksAndTheTickFeedsTheSettings) {
  TempDir dir;
  ExchangeSim exchange;
  CloudSim cloud;
  cloud.add_user(kUser, kToken);
  cloud.add_device(kDevice, kDeviceSecret, kUser);
  // The engine counts its own start as the last fill until one comes; the tick copies that
  // time into the settings, which nothing else writes without a fill.
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before_start = now_ms();
  cloud.set_settings(kUser, {{"botActive", true}});
  // No symbols to trade, so no fill moves the values away from the tick's.
  const nlohmann::json assets = {{"checked", {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}}},
                                 {"nonchecked", {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}}},
                                 {"traded", {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}}}};
  cloud.set_assets(kUser, assets.dump());

  fs::create_directories(dir / "home");
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "work");
  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.env["HOME"] = (dir / "home").string();
  options.env["XDG_DATA_HOME"] = (dir / "data").string();
  options.env["QUORVEL_SECRET_SERVICE"] = "off";
  options.env["AUTH_TOKEN"] = kToken;
  options.env["DEVICE_SECRET"] = kDeviceSecret;
  for (const auto& [name, value] : exchange.client_environment()) options.env[name] = value;
  for (const auto& [name, value] : cloud.client_environment()) options.env[name] = value;
  use_offline_public_feeds(options);
  options.cwd = (dir / "work").string();
  options.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(free_loopback_port()),
                  "--paper"};

  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kReady, 60s)) << core.out_so_far();
  const std::int64_t ready = now_ms();
  ASSERT_TRUE(core.wait_for_output(
      "⏳ [Autonomous Harvest Engine] Armed. Waiting 5 minutes (300s) startup warmup for stable live balance...", 20s))
      << core.out_so_far();
  ASSERT_TRUE(core.wait_for_output(
      "✅ [Core] dbo.QuorUsers Version (v12.1.4) and IsActive successfully synchronized for USR500002", 20s))
      << core.out_so_far();

  // The one-off start-up tasks at the stand-in: the PAUSED heartbeat and the version report.
  EXPECT_TRUE(eventually([&] {
    for (const CloudRequest& r : cloud.requests(CloudOp::heartbeat))
      if (r.param("status") == "PAUSED" && r.param("version") == "12.1.4") return true;
    return false;
  }, 20s));
  auto reports = cloud.requests(CloudOp::update_status);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].json_body().value("userCode", ""), kUser);
  EXPECT_EQ(reports[0].json_body().value("deviceId", ""), kDevice);

  std::this_thread::sleep_for(1s);  // the tick ran at once after arming; one more second to be sure
  core.send_signal(SIGTERM);
  ProcessResult r = core.wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The last online state carries the settings as the tick left them.
  std::optional<nlohmann::json> params;
  for (const nlohmann::json& push : cloud.pushes(kDevice)) {
    if (push.value("status", "") != "online") continue;
    if (auto found = find_object(push, "tradingParams"); found && found->contains("safetyMarginMinProfitRate"))
      params = found;
  }
  ASSERT_TRUE(params) << "no online push with the trading parameters";
  ASSERT_TRUE((*params)["lastFilledOrderTime"].is_number_integer()) << params->dump();
  const std::int64_t last_fill = (*params)["lastFilledOrderTime"].get<std::int64_t>();
  EXPECT_GE(last_fill, before_start);
  EXPECT_LE(last_fill, ready);
  // A few seconds after that "fill": at or just below the peaks, within the ranges.
  struct Range {
    const char* key;
    double low, high;
  } ranges[] = {{"hybridPriceMargin", 10, 60},       {"last1000TradesWeightInPrice", 10, 70},
                {"safetyMarginMinProfitRate", 10, 80}, {"assetPositionWeightScale", 1, 9},
                {"bullBearMarketScale", 1.0, 6.0}};
  for (const auto& range : ranges) {
    ASSERT_TRUE((*params)[range.key].is_number()) << range.key << " " << params->dump();
    EXPECT_GE((*params)[range.key].get<double>(), range.low) << range.key;
    EXPECT_LE((*params)[range.key].get<double>(), range.high) << range.key;
  }
}

}  // namespace core_engine_ticks_process_test
}  // namespace quorvel::testing
