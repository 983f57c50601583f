#include "bin/core/services/engine_ticks.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "runtime/periodic.hpp"
#include "trading_engine/strategy_decay.hpp"

namespace quorvel::core {
namespace {

// Sleeps `total` in short steps so a cleared running flag ends the wait soon.
runtime::Task<bool> sleep_while_running(runtime::Clock& clock, const std::atomic<bool>& running,
                                        std::chrono::milliseconds total) {
  constexpr std::chrono::milliseconds step{500};
  while (total.count() > 0 && running.load()) {
    const auto now = std::min(step, total);
    co_await clock.sleep_for(now);
    total -= now;
  }
  co_return running.load();
}

}  // namespace

double trading_params_elapsed_secs(std::int64_t last_fill_ms, std::int64_t now_ms) {
  if (last_fill_ms <= 0) return kNoFillElapsedSecs;
  const std::int64_t waited = std::max<std::int64_t>(now_ms - last_fill_ms, 0);
  return static_cast<double>(waited) / 1000.0;
}

nlohmann::json decayed_trading_params(double elapsed_secs, double decay_speed, std::int64_t last_fill_ms) {
  // The engine prices its aged orders with the same curves; one formula for both.
  const trading_engine::StrategyValues v = trading_engine::decayed_strategy_values(elapsed_secs, decay_speed);
  nlohmann::json out = nlohmann::json::object();
  out["hybridPriceMargin"] = v.s1;
  out["last1000TradesWeightInPrice"] = v.s2;
  out["safetyMarginMinProfitRate"] = v.s3;
  out["assetPositionWeightScale"] = v.s4;
  out["bullBearMarketScale"] = v.s5;
  out["lastFilledOrderTime"] = std::max<std::int64_t>(last_fill_ms, 0);
  return out;
}

void merge_trading_params(nlohmann::json& settings, const nlohmann::json& values) {
  if (!settings.is_object() || !values.is_object()) return;
  for (const auto& [key, value] : values.items()) settings[key] = value;
}

runtime::Task<void> arm_harvest_baseline(std::shared_ptr<CoreState> state, std::chrono::milliseconds delay) {
  log::status(
      "⏳ [Autonomous Harvest Engine] Armed. Waiting 5 minutes (300s) startup warmup for stable live balance...");
  const bool still_running = co_await sleep_while_running(*state->clock, *state->running, delay);
  if (!still_running) co_return;
  double balance = 0;
  {
    auto last = co_await state->last_balance->lock();
    balance = *last;
  }
  if (!(balance > 0)) {
    auto summary = co_await state->balance_summary->lock();
    balance = summary->total_margin_balance > 0 ? summary->total_margin_balance : summary->total_wallet_balance;
  }
  if (!(balance > 0) || !std::isfinite(balance)) co_return;
  {
    auto baseline = co_await state->harvest_baseline_balance->lock();
    *baseline = balance;
  }
  log::status(fmt::format(
      "🌿 [Autonomous Harvest Engine] 5-minute startup warmup complete. Initial baseline balance set to {:.2f} USDT.",
      balance));
}

runtime::Task<void> trading_params_pass(std::shared_ptr<CoreState> state) {
  if (!state->engine) co_return;
  bool algo = false;
  {
    auto config = co_await state->engine->engine_config().lock();
    algo = config->is_algo_active;
  }
  const bool bot = state->bot_active && state->bot_active->load();
  if (!bot && !algo) co_return;

  const std::int64_t core_fill = state->last_filled_order_time ? state->last_filled_order_time->load() : 0;
  const std::int64_t last_fill = std::max(core_fill, state->engine->last_fill_time_ms().load());
  const double elapsed = trading_params_elapsed_secs(last_fill, state->clock->now_ms());
  const EngineReadings readings = co_await state->engine->read_readings();
  const nlohmann::json values = decayed_trading_params(elapsed, readings.decay_speed, last_fill);

  auto settings = co_await state->trading_params->lock();
  merge_trading_params(*settings, values);
}

runtime::Task<void> run_trading_params_tick(std::shared_ptr<std::atomic<bool>> running,
                                            std::shared_ptr<CoreState> state) {
  runtime::TickBody body = [state] { return trading_params_pass(state); };
  runtime::EveryOptions options;
  options.missed = runtime::MissedTicks::catch_up;
  options.tick_at_start = true;
  co_await runtime::every(state->clock, kTradingParamsTickInterval, std::move(running), std::move(body),
                          "trading params tick", options);
}

}  // namespace quorvel::core
