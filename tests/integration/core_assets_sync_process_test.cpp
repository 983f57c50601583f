// quorvel-core as a real process following the cloud's symbol lists: after the start-up's
// own load, the assets sync loop fetches the document again about 10 s later and makes the
// engine track its new checked list, with the local copy written.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_assets_sync_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The cloud simulator is given these values and the core gets the same ones, the codes as
// arguments and the token and device secret through its environment, so the two sides must stay
// equal.
constexpr const char* kUser = "USR500009";
constexpr const char* kDevice = "QV5009";
constexpr const char* kToken = "core-assets-token-0123456789";
constexpr const char* kDeviceSecret = "core-assets-device-secret-01";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

// Only the checked futures vary. A braced list of strings becomes a JSON array, so {"ETHUSDT"}
// arrives as ["ETHUSDT"]. The test uses the result both as the cloud's document and as the
// expected local copy.
json lists(json checked) {
  return json{{"checked", {{"futures", std::move(checked)}, {"spot", json::array()}}},
              {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
              {"traded", {{"futures", json::array()}, {"spot", json::array()}}}};
}

TEST(CoreAssetsSync, TheRunningCoreFollowsTheCloudsListsEveryMinute) {
  TempDir dir;
  ExchangeSim exchange;
  CloudSim cloud;
  cloud.add_user(kUser, kToken);
  cloud.add_device(kDevice, kDeviceSecret, kUser);
  cloud.set_assets(kUser, lists({"ETHUSDT"}));
  // Made before the launch, because the core gets them as its home, data and working directories.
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
  use_offline_public_feeds(options);
  options.cwd = (dir / "work").string();
  options.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(free_loopback_port()),
                  "--paper"};
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  // The lists may change only after this line; changed earlier, the start-up's load could already
  // return the new ones and the loop would have nothing to pick up.
  ASSERT_TRUE(core.wait_for_output(kReady, 60s)) << core.out_so_far();
  EXPECT_EQ(cloud.requests(CloudOp::assets_get).size(), 1u);  // the start-up's own load

  // The user changes the lists on another device; the loop's first cycle picks them up.
  cloud.set_assets(kUser, lists({"btcusdt", "SOLUSDT"}));
  // At least two, not exactly two, since another cycle may run between polls.
  ASSERT_TRUE(eventually([&] { return cloud.requests(CloudOp::assets_get).size() >= 2; }, 30s))
      << core.out_so_far();
  // A fetch seen by the cloud does not yet mean the engine has applied it, hence a second wait.
  // The lower-case "btcusdt" must show up here as "BTCUSDT".
  ASSERT_TRUE(eventually(
      [&] {
        return core.out_so_far().find(
                   R"(🔄 [Core Reconcile] Synchronizing tracked symbols with Remote DB: ["BTCUSDT", "SOLUSDT"])") !=
               std::string::npos;
      },
      10s))
      << core.out_so_far();
  const fs::path copy = dir / "data" / "QUORVEL" / (std::string("user_active_assets_") + kUser + ".json");
  // The copy keeps the cloud's own spelling, "btcusdt" included. A missing or half-written file
  // just fails this attempt, as parsing is told not to throw, and the next poll reads it again.
  ASSERT_TRUE(eventually([&] {
    auto text = files::read_all(copy);
    return text && json::parse(*text, nullptr, false) == lists({"btcusdt", "SOLUSDT"});
  }));

  // Exit code 0 shows that the core handles SIGTERM and ends by itself rather than being killed by
  // the signal.
  core.send_signal(SIGTERM);
  ProcessResult result = core.wait(60s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace core_assets_sync_process_test
}  // namespace quorvel::testing
