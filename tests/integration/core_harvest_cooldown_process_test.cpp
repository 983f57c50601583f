// quorvel-core as a real process in live mode whose profit harvest is held back by the trade
// guard: a sale of BTC at 66,000 a moment ago in the account's trade history is the guard's
// last price, so the confirmed wave's reduce-only SELL at 66,000 is refused by the guard. The
// pass ends all the same, with nothing sold and its cooldown armed; the supervisor's passes in
// the cooldown never confirm the wave again and read the account no more than without a wave.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "integration/core_harvest_process_support.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_harvest_cooldown_process_test {
using namespace std::chrono_literals;
using namespace harvest_process;

TEST(CoreHarvestCooldownProcess, APassTheTradeGuardHoldsBackWaitsItsCooldown) {
  const CoreIdentity identity{"USR500072", "QV5072", "core-harvest-cooldown-token-0123", "core-harvest-cooldown-secret-1",
                              "harvestCooldownApiKey0123", "harvestCooldownSecret0123"};
  ExchangeSim exchange;
  CloudSim cloud;
  prepare_peers(identity, exchange, cloud);
  SimTrade sale;
  sale.symbol = "BTCUSDT";
  sale.side = "SELL";
  sale.position_side = "LONG";
  sale.price = 66000;
  sale.qty = 0.001;
  sale.quote_qty = 66;
  sale.commission_asset = "USDT";
  sale.time = exchange.now_ms() - 1000;
  exchange.add_trade(sale);

  TempDir dir;
  ChildProcess core(built_program("src/bin/core/quorvel-core"), harvest_core_options(dir.path(), identity, exchange, cloud));
  ASSERT_TRUE(core.wait_for_output(kCoreReady, 60s)) << core.out_so_far() << core.err_so_far();
  // The start-up seeds the guard's last price from the trade history.
  EXPECT_EQ(output_count(core, "🎯 [Core] Populated P_last from Binance user trades"), 1u) << core.out_so_far();

  // The account reads over two supervisor passes (each one pushes a heartbeat).
  const auto account_reads = [&] { return count_requests(exchange.request_log(), "/fapi/v2/account", "GET"); };
  const auto reads_over_passes = [&](std::size_t passes) -> std::optional<std::size_t> {
    const std::size_t beats = cloud.heartbeats().size();
    const std::size_t before = account_reads();
    if (!wait_reading(core, [&] { return cloud.heartbeats().size() >= beats + passes; }, 60s)) return std::nullopt;
    return account_reads() - before;
  };

  // Without a wave: the bot resumed and the warm-up runs out meanwhile.
  cloud.queue_command(identity.device,
                      {{"cmd", "RESUME_BOT"}, {"cmdId", "resume-cooldown-1"}, {"timestamp", wall_ms()}});
  const std::optional<std::size_t> idle_reads = reads_over_passes(2);
  ASSERT_TRUE(idle_reads) << core.err_so_far();
  ASSERT_TRUE(wait_for_ack(cloud, identity.device, "resume-cooldown-1", 30s)) << core.out_so_far() << core.err_so_far();
  ASSERT_TRUE(wait_reading(core, [&] { return output_count(core, kWarmupDone) == 1; }, 60s))
      << core.out_so_far() << core.err_so_far();

  // The wave: 15 USDT more on the wallet. The guard holds the sale; the pass ends with nothing sold.
  exchange.set_futures_balance("USDT", 1015);
  ASSERT_TRUE(wait_reading(
      core, [&] { return output_count(core, "✅ [Autonomous Harvest Complete] Affected 0 orders") == 1; }, 60s))
      << core.out_so_far() << core.err_so_far();
  EXPECT_EQ(output_count(core, "🛡️ [Autonomous Harvest - 4-Rule Shield] BTCUSDT SELL @ 66000.0000 violates P_last"), 1u)
      << core.out_so_far();

  // The passes in the cooldown: no second confirmation, no account reads beyond those without a wave.
  const std::optional<std::size_t> cooldown_reads = reads_over_passes(2);
  ASSERT_TRUE(cooldown_reads) << core.err_so_far();
  EXPECT_LE(*cooldown_reads, *idle_reads + 1);
  EXPECT_EQ(output_count(core, "Awaiting 5s sustained confirmation"), 1u) << core.out_so_far();
  EXPECT_TRUE(orders_with_prefix(exchange, "A_H_").empty());

  stop_core(core);
}

}  // namespace core_harvest_cooldown_process_test
}  // namespace quorvel::testing
