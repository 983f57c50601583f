// quorvel-core as a real process in live mode taking profit off a winning long and buying part
// of it back: the harvest switched on in the user's settings, the bot resumed by a remote
// command, a hedge-mode BTC long in profit on the exchange simulator and a balance history on
// disk from before the start. Once the core's five-minute warm-up has armed the baseline, the
// account's balance rises in one wave: the supervisor's pass confirms it at the exchange and
// sells a slice of the long with an "A_H_" id. The price then gives back more than half of the
// gain and the same pass buys part of the slice back with an "A_R_" id.
// The warm-up is the core's own: this test runs for more than five minutes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/net/core_process_harness.hpp"
#include "support/scoped_env.hpp"
#include "trading_engine/balance_history.hpp"

namespace quorvel::testing {
namespace {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500071";
constexpr const char* kDevice = "QV5071";
constexpr const char* kToken = "core-harvest-token-0123456789";
constexpr const char* kDeviceSecret = "core-harvest-device-secret-01";
constexpr const char* kApiKey = "harvestApiKey0123456789";
constexpr const char* kSecretKey = "harvestSecretKey0123456789";

constexpr const char* kWarmupDone = "🌿 [Autonomous Harvest Engine] 5-minute startup warmup complete.";
constexpr const char* kHarvestDone = "✅ [Autonomous Harvest Complete] Affected 1 orders";
constexpr const char* kReplenishDone = "✅ [Harvest Replenishment Complete] Affected 1 orders";

std::vector<SimOrder> orders_with_prefix(const ExchangeSim& exchange, const std::string& prefix) {
  std::vector<SimOrder> out;
  for (const SimOrder& o : exchange.orders(SimMarket::futures, "BTCUSDT"))
    if (o.type == "MARKET" && o.client_order_id.rfind(prefix, 0) == 0) out.push_back(o);
  return out;
}

// Waits for the condition while reading the core's output all along: a full pipe would hold
// the core's writes.
bool wait_reading(ChildProcess& core, const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    core.err_so_far();
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The core's live balance history as it finds it at start: a flat 1,020 USDT, a point every
// 30 s over the ten minutes before now.
void write_balance_history(const ProcessOptions& options) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", options.env.at("XDG_DATA_HOME")).set("HOME", options.env.at("HOME"));
  const auto path = trading_engine::balance_history_path(kUser, false);
  ASSERT_TRUE(path);
  std::filesystem::create_directories(path->parent_path());
  trading_engine::BalanceHistory history;
  const std::int64_t now = wall_ms();
  for (int i = 20; i >= 1; --i) history.push_back({now - i * 30'000, 1020, 660});
  ASSERT_TRUE(trading_engine::save_balance_history_file(*path, history));
}

TEST(CoreProfitHarvestProcess, ABalanceWaveAfterTheWarmUpIsHarvestedAndThePullbackReplenished) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  // The switch lives among the user's trading parameters, which the core keeps as its settings.
  cloud.set_settings(kUser, {{"tradingParams", {{"profitHarvestEnabled", true}}}});
  const json none = json::array();
  cloud.set_assets(kUser, json{{"checked", {{"futures", {"BTCUSDT"}}, {"spot", none}}},
                               {"nonchecked", {{"futures", none}, {"spot", none}}},
                               {"traded", {{"futures", none}, {"spot", none}}}}
                              .dump());
  // 0.01 BTC long from 64,000 at 66,000: 20 USDT in profit on a 1,000 USDT wallet.
  exchange.set_hedge_mode(true);
  exchange.set_futures_balance("USDT", 1000);
  exchange.set_price("BTCUSDT", 66000);
  exchange.set_futures_position("BTCUSDT", "LONG", 0.01, 64000);

  TempDir dir;
  const ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud);
  write_balance_history(options);
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(core.wait_for_output(kCoreReady, 60s)) << core.out_so_far() << core.err_so_far();
  EXPECT_NE(core.out_so_far().find("💾 [BalanceHistory] Loaded 20 points (paper=false"), std::string::npos)
      << core.out_so_far();

  cloud.queue_command(kDevice, {{"cmd", "RESUME_BOT"}, {"cmdId", "resume-harvest-1"}, {"timestamp", wall_ms()}});
  ASSERT_TRUE(wait_for_ack(cloud, kDevice, "resume-harvest-1", 30s)) << core.out_so_far() << core.err_so_far();

  // Nothing is harvested in the first 300 s; at their end the baseline is the balance then.
  const auto out_has = [&](const char* text) { return core.out_so_far().find(text) != std::string::npos; };
  ASSERT_TRUE(wait_reading(core, [&] { return out_has(kWarmupDone); }, 340s))
      << core.out_so_far() << core.err_so_far();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 295s);
  EXPECT_TRUE(orders_with_prefix(exchange, "A_").empty());

  // The wave: 15 USDT more on the wallet, the long still 20 USDT up (no deposit: the profit is
  // open), so 1,035 against the 1,020 baseline, +1.5 %.
  exchange.set_futures_balance("USDT", 1015);
  ASSERT_TRUE(wait_reading(core, [&] { return !orders_with_prefix(exchange, "A_H_").empty(); }, 60s))
      << core.out_so_far() << core.err_so_far();
  const std::vector<SimOrder> harvest = orders_with_prefix(exchange, "A_H_");
  ASSERT_EQ(harvest.size(), 1u);
  EXPECT_EQ(harvest[0].side, "SELL");
  EXPECT_EQ(harvest[0].position_side, "LONG");
  EXPECT_EQ(harvest[0].client_order_id.rfind("A_H_BTC_", 0), 0u) << harvest[0].client_order_id;
  EXPECT_GT(harvest[0].orig_qty, 0);
  EXPECT_LE(harvest[0].orig_qty, 0.002 + 1e-12);  // at most 20 % of the long
  EXPECT_TRUE(wait_reading(core, [&] { return out_has(kHarvestDone); }, 10s)) << core.out_so_far();
  EXPECT_TRUE(out_has("🌾 [Autonomous Harvest] AUTHORITATIVELY CONFIRMED!")) << core.out_so_far();

  // The pullback: BTC 1.8 % under the harvest's price takes back more than half of the 15 USDT
  // gain (the long left is 0.008 BTC), well inside the harvest's cooldown.
  exchange.set_price("BTCUSDT", 64800);
  exchange.push_market_update(SimMarket::futures, "BTCUSDT");
  ASSERT_TRUE(wait_reading(core, [&] { return !orders_with_prefix(exchange, "A_R_").empty(); }, 60s))
      << core.out_so_far() << core.err_so_far();
  const std::vector<SimOrder> replenish = orders_with_prefix(exchange, "A_R_");
  ASSERT_EQ(replenish.size(), 1u);
  EXPECT_EQ(replenish[0].side, "BUY");
  EXPECT_EQ(replenish[0].position_side, "LONG");
  EXPECT_EQ(replenish[0].client_order_id.rfind("A_R_BTC_", 0), 0u) << replenish[0].client_order_id;
  EXPECT_GT(replenish[0].orig_qty, 0);
  EXPECT_LE(replenish[0].orig_qty, harvest[0].orig_qty);
  EXPECT_TRUE(wait_reading(core, [&] { return out_has(kReplenishDone); }, 10s)) << core.out_so_far();

  // A few more passes: neither order goes again.
  wait_reading(core, [] { return false; }, 10s);
  EXPECT_EQ(orders_with_prefix(exchange, "A_H_").size(), 1u);
  EXPECT_EQ(orders_with_prefix(exchange, "A_R_").size(), 1u);

  stop_core(core);
}

}  // namespace
}  // namespace quorvel::testing
