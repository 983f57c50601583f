// quorvel-core as a real process in live mode trimming a losing leg in a drawdown wave: the
// bot resumed by a remote command, a one-way long on the exchange simulator, a balance history
// on disk from before the start, and, once the core's warm-up (shortened by its setting) is
// over, a price fall that drops the balance in one wave; the supervisor's pass runs the
// shield, which sends one reduce-only SELL with an "A_SL_" id.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "paper_trading/account.hpp"
#include "records/paper_account.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/scoped_env.hpp"
#include "trading_engine/balance_history.hpp"

namespace quorvel::testing {
namespace core_stop_loss_shield_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500031";
constexpr const char* kDevice = "QV5031";
constexpr const char* kToken = "core-shield-token-0123456789";
constexpr const char* kDeviceSecret = "core-shield-device-secret-01";
constexpr const char* kApiKey = "shieldApiKey0123456789";
constexpr const char* kSecretKey = "shieldSecretKey0123456789";
// The warm-up ends with the harvest's first baseline, which the core prints.
constexpr const char* kWarmupDone = "🌿 [Autonomous Harvest Engine] 5-minute startup warmup complete.";

// The core's live balance history as it finds it at start: a flat 1,000 USDT with the long's
// 350 USD of net position, a point every 30 s over the ten minutes before now.
void write_balance_history(const ProcessOptions& options) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", options.env.at("XDG_DATA_HOME")).set("HOME", options.env.at("HOME"));
  const auto path = trading_engine::balance_history_path(kUser, false);
  ASSERT_TRUE(path);
  std::filesystem::create_directories(path->parent_path());
  trading_engine::BalanceHistory history;
  const std::int64_t now = wall_ms();
  for (int i = 20; i >= 1; --i) history.push_back({now - i * 30'000, 1000, 350});
  ASSERT_TRUE(trading_engine::save_balance_history_file(*path, history));
}

TEST(CoreStopLossShieldProcess, ABalanceFallAfterTheWarmUpTrimsTheLosingLongOnTheExchange) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  exchange.set_hedge_mode(false);
  exchange.set_futures_balance("USDT", 1000);
  exchange.set_price("ETHUSDT", 3500);
  exchange.set_futures_position("ETHUSDT", "BOTH", 0.1, 3500);

  TempDir dir;
  ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud);
  options.env["QUORVEL_AUTONOMOUS_WARMUP_SECONDS"] = "3";
  write_balance_history(options);
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kCoreReady, 60s)) << core.out_so_far() << core.err_so_far();
  EXPECT_NE(core.out_so_far().find("⚙️ [Core] Position managers' start-up warm-up: 3s"), std::string::npos)
      << core.out_so_far();

  cloud.queue_command(kDevice, {{"cmd", "RESUME_BOT"}, {"cmdId", "resume-shield-1"}, {"timestamp", wall_ms()}});

  // The shield stays idle through the warm-up; the balance holds, so it stays idle after it.
  const auto market_order = [&]() -> std::optional<SimOrder> {
    for (const SimOrder& o : exchange.orders(SimMarket::futures, "ETHUSDT"))
      if (o.type == "MARKET") return o;
    return std::nullopt;
  };
  // The core's output is read all along: a full pipe would hold the core's writes.
  ASSERT_TRUE(eventually(
      [&] {
        core.err_so_far();
        return core.out_so_far().find(kWarmupDone) != std::string::npos;
      },
      60s))
      << core.out_so_far() << core.err_so_far();
  ASSERT_TRUE(wait_for_ack(cloud, kDevice, "resume-shield-1", 30s)) << core.out_so_far() << core.err_so_far();
  EXPECT_EQ(core.out_so_far().find("[SL Shield"), std::string::npos);
  EXPECT_FALSE(market_order());

  // The engine protects the position with its own orders, whose fills near 3,500 would hold
  // a sale close to them (the trade guard); a fall of more than 30 % leaves those behind.
  // 0.1 ETH from 3,500 to 2,200: the balance falls 13 % at once.
  exchange.set_price("ETHUSDT", 2200);
  exchange.push_market_update(SimMarket::futures, "ETHUSDT");

  std::optional<SimOrder> trim;
  ASSERT_TRUE(eventually(
      [&] {
        core.err_so_far();
        trim = market_order();
        return trim.has_value();
      },
      60s))
      << core.out_so_far() << core.err_so_far();
  EXPECT_EQ(trim->side, "SELL");
  EXPECT_TRUE(trim->reduce_only);
  EXPECT_EQ(trim->client_order_id.rfind("A_SL_ETH_", 0), 0u) << trim->client_order_id;
  EXPECT_GT(trim->orig_qty, 0);
  EXPECT_LE(trim->orig_qty, 0.35 * 0.2);  // at most 35 % of the leg, which the engine's fills may have grown
  EXPECT_TRUE(eventually(
      [&] { return core.out_so_far().find("🛡️ [SL Shield Complete] Wave ") != std::string::npos; }, 10s))
      << core.out_so_far();

  stop_core(core);
}

// quorvel-core in paper mode with a paper long opened before the start at 100 while the market
// now stands at 65: the move happened before the core started, and the price holds after it.
// The start-up's balance point is valued as the shield values the account at every pass, so
// the windows that start at it see no fall, and the shield trims nothing.
TEST(CoreStopLossShieldProcess, AMoveBeforeTheStartIsNoDrawdownForTheShield) {
  constexpr const char* kPaperUser = "USR500032";
  constexpr const char* kPaperDevice = "QV5032";
  const CoreIdentity identity{kPaperUser, kPaperDevice, kToken, kDeviceSecret};
  ExchangeSim exchange;
  CloudSim cloud;
  register_core(identity, exchange, cloud);
  exchange.set_price("SOLUSDT", 65);

  TempDir dir;
  ProcessOptions options = core_process_options(dir.path(), identity, exchange, cloud, {"--paper"});
  options.env["QUORVEL_AUTONOMOUS_WARMUP_SECONDS"] = "3";
  std::optional<std::filesystem::path> history_path;
  {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", options.env.at("XDG_DATA_HOME")).set("HOME", options.env.at("HOME"));
    history_path = trading_engine::balance_history_path(kPaperUser, true);
    const std::filesystem::path state_path = paper_trading::paper_state_path(kPaperUser);
    std::filesystem::create_directories(state_path.parent_path());
    records::PaperAccountState seeded = paper_trading::new_paper_account_state();
    records::FuturesSymbolPosition sol;
    sol.symbol = "SOLUSDT";
    sol.long_qty = 3;
    sol.long_entry_price = 100;
    sol.leverage = 10;
    sol.margin_type = "cross";
    seeded.positions["SOLUSDT"] = sol;
    ASSERT_TRUE(paper_trading::save_paper_account_state(seeded, state_path));
  }
  ASSERT_TRUE(history_path);
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options);
  ASSERT_TRUE(core.wait_for_output(kCoreReady, 60s)) << core.out_so_far() << core.err_so_far();
  cloud.queue_command(kPaperDevice, {{"cmd", "RESUME_BOT"}, {"cmdId", "resume-paper-shield-1"}, {"timestamp", wall_ms()}});
  ASSERT_TRUE(wait_for_ack(cloud, kPaperDevice, "resume-paper-shield-1", 30s)) << core.out_so_far() << core.err_so_far();

  // The windows that start at the start-up's point: the shortest spans two points after it.
  // Three points after it, and the shield's passes after the newest one, have looked at them.
  ASSERT_TRUE(eventually(
      [&] {
        core.err_so_far();
        core.out_so_far();
        return trading_engine::load_balance_history_file(*history_path, true, wall_ms()).size() >= 4;
      },
      180s))
      << core.out_so_far() << core.err_so_far();
  const std::size_t beats = cloud.requests(CloudOp::heartbeat).size();
  ASSERT_TRUE(eventually(
      [&] {
        core.err_so_far();
        core.out_so_far();
        return cloud.requests(CloudOp::heartbeat).size() >= beats + 3;
      },
      60s));

  EXPECT_EQ(core.out_so_far().find("[SL Shield Complete]"), std::string::npos) << core.out_so_far();
  stop_core(core);
  // The long the core saved when it stopped: untrimmed.
  std::optional<std::string> saved;
  {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", options.env.at("XDG_DATA_HOME")).set("HOME", options.env.at("HOME"));
    auto text = files::read_all(paper_trading::paper_state_path(kPaperUser));
    if (text) saved = std::move(*text);
  }
  ASSERT_TRUE(saved);
  auto state = records::parse_paper_account_state(*saved);
  ASSERT_TRUE(state) << state.error();
  ASSERT_TRUE(state->positions.contains("SOLUSDT"));
  EXPECT_DOUBLE_EQ(state->positions.at("SOLUSDT").long_qty, 3);
}

}  // namespace core_stop_loss_shield_process_test
}  // namespace quorvel::testing
