#pragma once
// What the harvest's process tests share: the peers of a core with a winning BTC long and the
// harvest switched on, the core's options (warm-up shortened, a balance history on disk) and
// a wait that keeps reading the core's output.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/net/core_process_harness.hpp"
#include "support/scoped_env.hpp"
#include "trading_engine/balance_history.hpp"

namespace quorvel::testing::harvest_process {

using json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char* kWarmupDone = "🌿 [Autonomous Harvest Engine] 5-minute startup warmup complete.";
inline constexpr const char* kWarmupSet =
    "⚙️ [Core] Position managers' start-up warm-up: 3s (QUORVEL_AUTONOMOUS_WARMUP_SECONDS)";

inline std::vector<SimOrder> orders_with_prefix(const ExchangeSim& exchange, const std::string& prefix) {
  std::vector<SimOrder> out;
  for (const SimOrder& o : exchange.orders(SimMarket::futures, "BTCUSDT"))
    if (o.type == "MARKET" && o.client_order_id.rfind(prefix, 0) == 0) out.push_back(o);
  return out;
}

// Waits for the condition while reading the core's output all along: a full pipe would hold
// the core's writes.
inline bool wait_reading(ChildProcess& core, const std::function<bool()>& done, std::chrono::seconds timeout) {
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
inline void write_balance_history(const ProcessOptions& options, const std::string& user) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", options.env.at("XDG_DATA_HOME")).set("HOME", options.env.at("HOME"));
  const auto path = trading_engine::balance_history_path(user, false);
  ASSERT_TRUE(path);
  std::filesystem::create_directories(path->parent_path());
  trading_engine::BalanceHistory history;
  const std::int64_t now = wall_ms();
  for (int i = 20; i >= 1; --i) history.push_back({now - i * 30'000, 1020, 660});
  ASSERT_TRUE(trading_engine::save_balance_history_file(*path, history));
}

// The user's switch and lists at the cloud, and the account at the exchange: a 0.01 BTC long
// from 64,000 at 66,000, 20 USDT in profit on a 1,000 USDT wallet.
inline void prepare_peers(const CoreIdentity& identity, ExchangeSim& exchange, CloudSim& cloud) {
  register_core(identity, exchange, cloud);
  // The switch lives among the user's trading parameters, which the core keeps as its settings.
  cloud.set_settings(identity.user, {{"tradingParams", {{"profitHarvestEnabled", true}}}});
  const json none = json::array();
  cloud.set_assets(identity.user, json{{"checked", {{"futures", {"BTCUSDT"}}, {"spot", none}}},
                                       {"nonchecked", {{"futures", none}, {"spot", none}}},
                                       {"traded", {{"futures", none}, {"spot", none}}}}
                                      .dump());
  exchange.set_hedge_mode(true);
  exchange.set_futures_balance("USDT", 1000);
  exchange.set_price("BTCUSDT", 66000);
  exchange.set_futures_position("BTCUSDT", "LONG", 0.01, 64000);
}

// The core's options with the warm-up shortened, and its balance history on disk.
inline ProcessOptions harvest_core_options(const std::filesystem::path& dir, const CoreIdentity& identity,
                                    const ExchangeSim& exchange, const CloudSim& cloud) {
  ProcessOptions options = core_process_options(dir, identity, exchange, cloud);
  options.env["QUORVEL_AUTONOMOUS_WARMUP_SECONDS"] = "3";
  write_balance_history(options, identity.user);
  return options;
}

// How often the text stands in the core's standard output so far.
inline std::size_t output_count(ChildProcess& core, const std::string& text) {
  const std::string out = core.out_so_far();
  std::size_t n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace quorvel::testing::harvest_process
