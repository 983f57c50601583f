// quorvel-core as a real process in live mode against the loopback exchange simulator and the
// cloud stand-in: the hourly precision rules task and the last-price reads run once the engine
// is armed. The first shows in its console line (its first run answers from the client's copy
// of the exchange information, so no second request), the second in the exchange's request
// log: a symbol's history is walked once (the latest page and time windows back), and a fill
// the account stream reports is then read forward, from the trade id after the newest held.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/core_process_harness.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_background_prices_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "USR500077";
constexpr const char* kDevice = "QV5077";
constexpr const char* kToken = "core-prices-token-0123456789abc";
constexpr const char* kDeviceSecret = "core-prices-device-secret-0123";
constexpr const char* kApiKey = "pricesApiKey0123456789abcdef";
constexpr const char* kSecretKey = "pricesSecretKey0123456789abcdef";
constexpr const char* kReady = "🚀 All engine background tasks successfully running.";
constexpr const char* kRulesLine = "✅ [Core] Cached precision rules for ";

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(CoreBackgroundPricesProcess, BothLoopsRunInTheLiveCore) {
  TempDir dir;
  ExchangeSim exchange;
  exchange.add_api_key(kApiKey, kSecretKey);
  SimTrade fill;
  fill.symbol = "BTCUSDT";
  fill.side = "BUY";
  fill.price = 64000;
  fill.qty = 0.002;
  fill.order_id = 4242;
  fill.time = exchange.now_ms() - 60'000;
  const std::int64_t trade_id = exchange.add_trade(fill);

  CloudSim cloud;
  cloud.add_user(kUser, kToken);
  cloud.add_device(kDevice, kDeviceSecret, kUser);
  const nlohmann::json assets = {
      {"checked", {{"futures", {"BTCUSDT"}}, {"spot", nlohmann::json::array()}}},
      {"nonchecked", {{"futures", {"ETHUSDT"}}, {"spot", nlohmann::json::array()}}},
      {"traded", {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}}}};
  cloud.set_assets(kUser, assets.dump());

  fs::create_directories(dir.path() / "home");
  fs::create_directories(dir.path() / "data");
  fs::create_directories(dir.path() / "work");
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
  use_offline_public_feeds(options);
  options.cwd = (dir.path() / "work").string();
  options.args = {"--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(free_loopback_port())};

  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kReady, 60s)) << core.out_so_far();

  // The hourly task's first run, after the start-up's own: two table lines, one request.
  EXPECT_TRUE(eventually([&] { return count_of(core.out_so_far(), kRulesLine) >= 2; }, 20s)) << core.out_so_far();
  EXPECT_EQ(exchange.request_count("/fapi/v1/exchangeInfo"), 1u);

  // BTCUSDT's history was walked once: its latest page and time windows back.
  ASSERT_TRUE(core.wait_for_output("✅ [Core] Account kept by the account stream", 60s)) << core.out_so_far();
  // BTCUSDT's trade reads carrying `part`, among the requests from the `from`th on.
  auto btc_reads = [&](const std::string& part, std::size_t from = 0) {
    std::size_t n = 0;
    const std::vector<RecordedRequest> requests = exchange.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      const RecordedRequest& r = requests[i];
      if (r.path == "/fapi/v1/userTrades" && r.query.find("symbol=BTCUSDT") != std::string::npos &&
          r.query.find(part) != std::string::npos)
        ++n;
    }
    return n;
  };
  const std::size_t walked = btc_reads("startTime=");
  EXPECT_GT(walked, 0u);

  // Fills the account stream reports are read forward: from the trade id after the newest held.
  auto fill_at_exchange = [&](double price) {
    SimOrder resting;
    resting.symbol = "BTCUSDT";
    resting.side = "BUY";
    resting.position_side = "BOTH";
    resting.type = "LIMIT";
    resting.time_in_force = "GTC";
    resting.price = price;
    resting.orig_qty = 0.002;
    resting.status = "NEW";
    const std::int64_t order_id = exchange.add_order(resting);
    EXPECT_TRUE(exchange.fill_order(SimMarket::futures, order_id));
    // The newest trade of the symbol now.
    std::int64_t newest = 0;
    for (const SimTrade& t : exchange.trades(SimMarket::futures, "BTCUSDT")) newest = std::max(newest, t.id);
    return newest;
  };
  std::size_t before = exchange.requests().size();
  const std::int64_t first_fill = fill_at_exchange(63000);
  ASSERT_GT(first_fill, trade_id);
  EXPECT_TRUE(eventually([&] { return btc_reads("fromId=" + std::to_string(trade_id + 1), before) >= 1; }, 30s))
      << core.out_so_far();
  // The next fill is read from the trade after the newest one then: that one was held.
  before = exchange.requests().size();
  fill_at_exchange(63100);
  EXPECT_TRUE(eventually([&] { return btc_reads("fromId=" + std::to_string(first_fill + 1), before) >= 1; }, 30s))
      << core.out_so_far();
  // No second walk of the history.
  EXPECT_EQ(btc_reads("startTime="), walked);
  // Each of those reads weighs 5.
  for (const SimRequestLogEntry& e : exchange.request_log())
    if (e.path == "/fapi/v1/userTrades") { EXPECT_EQ(e.weight, 5); }

  core.send_signal(SIGINT);
  ProcessResult r = core.wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("✅ QUORVEL Core gracefully exited."), std::string::npos) << r.out;
}

}  // namespace core_background_prices_process_test
}  // namespace quorvel::testing
