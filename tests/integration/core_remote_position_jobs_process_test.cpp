// quorvel-core as a real process in live mode closing a position for the mobile panel: a
// closePosition queued at the cloud stand-in is polled, handed to the close job, becomes one
// reduce-only market order on the exchange simulator that closes the one-way position, and the
// job's acknowledgement, with the exchange's answer to the order, arrives back at the stand-in.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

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
constexpr const char* kToken = "core-position-jobs-token-0123456789";
constexpr const char* kDeviceSecret = "core-position-jobs-device-secret-01";
constexpr const char* kApiKey = "positionJobsApiKey0123456789";
constexpr const char* kSecretKey = "positionJobsSecretKey0123456789";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(CorePositionJobsProcess, AClosePositionQueuedAtTheCloudClosesThePositionOnTheExchange) {
  ExchangeSim exchange;
  exchange.add_api_key(kApiKey, kSecretKey);
  exchange.set_hedge_mode(false);
  exchange.set_futures_position("BTCUSDT", "BOTH", 0.01, 65000);
  CloudSim cloud;
  cloud.add_user(kUser, kToken);
  cloud.add_device(kDevice, kDeviceSecret, kUser);

  TempDir dir;
  for (const char* sub : {"home", "data", "work"}) fs::create_directories(dir.path() / sub);
  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.env["HOME"] = (dir.path() / "home").string();
  options.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
  options.env["QUORVEL_SECRET_SERVICE"] = "off";
  options.env["AUTH_TOKEN"] = kToken;
  options.env["DEVICE_SECRET"] = kDeviceSecret;
  options.env["BINANCE_API_KEY"] = kApiKey;
  options.env["BINANCE_SECRET_KEY"] = kSecretKey;
  for (const auto& [name, value] : exchange.client_environment()) options.env[name] = value;
  for (const auto& [name, value] : cloud.client_environment()) options.env[name] = value;
  options.cwd = (dir.path() / "work").string();
  options.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(free_loopback_port())};
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kReady, 60s)) << core.out_so_far() << core.err_so_far();

  cloud.queue_command(kDevice, {{"cmd", "closePosition"},
                                {"cmdId", "close-e2e-1"},
                                {"timestamp", wall_ms()},
                                {"payload", {{"symbol", "BTCUSDT"}, {"side", "LONG"}, {"ratio", 1}}}});
  json ack;
  ASSERT_TRUE(eventually([&] {
    auto acks = cloud.command_acks(kDevice);
    auto it = acks.find("close-e2e-1");
    if (it == acks.end()) return false;
    ack = it->second;
    return true;
  }, 30s)) << core.out_so_far() << core.err_so_far();

  EXPECT_EQ(ack.value("ok", false), true) << ack.dump();
  EXPECT_EQ(ack.value("success", false), true) << ack.dump();
  EXPECT_TRUE(ack["at"].is_number_integer()) << ack.dump();
  std::optional<SimOrder> market;
  for (const SimOrder& o : exchange.orders(SimMarket::futures, "BTCUSDT"))
    if (o.type == "MARKET") market = o;
  ASSERT_TRUE(market) << core.out_so_far();
  EXPECT_EQ(market->side, "SELL");
  EXPECT_NEAR(market->orig_qty, 0.01, 1e-12);
  EXPECT_TRUE(market->reduce_only);
  EXPECT_EQ(market->status, "FILLED");
  EXPECT_EQ(ack["result"].value("orderId", std::int64_t{0}), market->order_id) << ack.dump();
  const auto position = exchange.position("BTCUSDT");
  EXPECT_TRUE(!position || position->amount == 0);
  EXPECT_NE(core.out_so_far().find("✅ [Core] closePositionByPwa successful for BTCUSDT: side=LONG, closeQty=0.01"),
            std::string::npos)
      << core.out_so_far();

  core.send_signal(SIGTERM);
  ProcessResult result = core.wait(60s);
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace quorvel::testing
