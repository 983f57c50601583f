// quorvel-core as a real process in live mode taking profit off a winning long and buying part
// of it back: the harvest switched on in the user's settings, the bot resumed by a remote
// command, a hedge-mode BTC long in profit on the exchange simulator and a balance history on
// disk from before the start. Once the core's warm-up (shortened by its setting) has armed the
// baseline, the account's balance rises in one wave: the supervisor's pass confirms it at the
// exchange and sells a slice of the long with an "A_H_" id. The price then gives back more
// than half of the gain and the same pass buys part of the slice back with an "A_R_" id.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/core_harvest_process_support.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_profit_harvest_process_test {
using namespace std::chrono_literals;
using namespace harvest_process;

constexpr const char* kUser = "USR500071";
constexpr const char* kDevice = "QV5071";
constexpr const char* kToken = "core-harvest-token-0123456789";
constexpr const char* kDeviceSecret = "core-harvest-device-secret-01";
constexpr const char* kApiKey = "harvestApiKey0123456789";
constexpr const char* kSecretKey = "harvestSecretKey0123456789";

constexpr const char* kHarvestDone = "✅ [Autonomous Harvest Complete] Affected 1 orders";
constexpr const char* kReplenishDone = "✅ [Harvest Replenishment Complete] Affected 1 orders";

TEST(CoreProfitHarvestProcess, ABalanceWaveAfterTheWarmUpIsHarvestedAndThePullbackReplenished) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
  ExchangeSim exchange;
  CloudSim cloud;
  prepare_peers(identity, exchange, cloud);

  TempDir dir;
  const ProcessOptions options = harvest_core_options(dir.path(), identity, exchange, cloud);
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kCoreReady, 60s)) << core.out_so_far() << core.err_so_far();
  EXPECT_NE(core.out_so_far().find("💾 [BalanceHistory] Loaded 20 points (paper=false"), std::string::npos)
      << core.out_so_far();

  cloud.queue_command(kDevice, {{"cmd", "RESUME_BOT"}, {"cmdId", "resume-harvest-1"}, {"timestamp", wall_ms()}});

  // Nothing is harvested in the warm-up; at its end the baseline is the balance then.
  const auto out_has = [&](const char* text) { return core.out_so_far().find(text) != std::string::npos; };
  ASSERT_TRUE(wait_reading(core, [&] { return out_has(kWarmupDone); }, 60s))
      << core.out_so_far() << core.err_so_far();
  ASSERT_TRUE(wait_for_ack(cloud, kDevice, "resume-harvest-1", 30s)) << core.out_so_far() << core.err_so_far();
  EXPECT_TRUE(out_has(kWarmupSet)) << core.out_so_far();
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

  // The next supervisor pass: neither order goes again.
  const std::size_t beats = cloud.heartbeats().size();
  ASSERT_TRUE(wait_reading(core, [&] { return cloud.heartbeats().size() >= beats + 1; }, 30s)) << core.err_so_far();
  EXPECT_EQ(orders_with_prefix(exchange, "A_H_").size(), 1u);
  EXPECT_EQ(orders_with_prefix(exchange, "A_R_").size(), 1u);

  stop_core(core);
}

}  // namespace core_profit_harvest_process_test
}  // namespace quorvel::testing
