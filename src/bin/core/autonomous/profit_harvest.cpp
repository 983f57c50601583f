#include "bin/core/autonomous/profit_harvest.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/market/tickers.hpp"
#include "bin/core/autonomous/position_math.hpp"
#include "bin/core/autonomous/harvest_math.hpp"
#include "bin/core/autonomous/harvest_orders.hpp"
#include "bin/core/autonomous/profit_harvest_slice.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/remote/payload.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {
namespace {

constexpr std::int64_t kRelaxIdleSecs = 540;
constexpr std::int64_t kNeverHarvestedIdleSecs = 600;
constexpr std::int64_t kDefaultCooldownSecs = 180;
constexpr double kMaxSaneGain = 0.04;
constexpr double kMaxErosion = 0.35;
constexpr std::int64_t kRecentTradeMs = 210'000;
constexpr double kDepositMinUsdt = 5.0;
constexpr std::chrono::seconds kConfirmationWait{5};

// The harvest sells only when the user switched it on; a switch that is missing or reads as
// no boolean leaves it off.
runtime::Task<bool> harvest_switched_on(std::shared_ptr<CoreState> state) {
  std::optional<nlohmann::json> value;
  {
    auto params = co_await lock_slot<&CoreState::trading_params>(*state);
    if (params->is_object()) {
      const auto it = params->find("profitHarvestEnabled");
      if (it != params->end()) value = *it;
    }
  }
  co_return remote::json_as_bool_lenient(value).value_or(false);
}

// The balance the harvest measures: the paper account at fresh prices when the engine trades
// on paper, else the balance the core accepted. None when there is no paper account to ask.
runtime::Task<std::optional<double>> measure_balance(std::shared_ptr<CoreState> state, bool engine_paper) {
  if (!engine_paper) {
    const double balance = co_await accepted_balance(state);
    co_return balance;
  }
  harvest::Tickers tickers = co_await harvest::position_tickers(state, true);
  auto summary = co_await harvest::paper_summary(state, std::move(tickers));
  if (!summary) co_return std::nullopt;
  co_return total_balance_of(*summary);
}

// Moves an idle baseline that stands above the balance down by 0.2 % a pass, never below it.
runtime::Task<void> relax_baseline(std::shared_ptr<CoreState> state, std::int64_t now_secs, double memory_balance) {
  const std::int64_t last = state->last_harvest_time->load();
  const std::int64_t idle = last <= 0 ? kNeverHarvestedIdleSecs : now_secs - last;
  auto baseline = co_await lock_slot<&CoreState::harvest_baseline_balance>(*state);
  if (!baseline->has_value()) co_return;
  const double old = **baseline;
  if (idle < kRelaxIdleSecs || !(old > memory_balance) || !(memory_balance > 10)) co_return;
  const double candidate = std::fmax(0.998 * old, memory_balance);
  if (!(old > candidate)) co_return;
  *baseline = candidate;
  log::info(kCoreLogTarget,
            "🌿 [Harvest Baseline Relaxation] Baseline relaxed from {:.2f} to {:.2f} USDT (mem_bal: {:.2f}, idle: {}s)",
            old, candidate, memory_balance, idle);
}

runtime::Task<void> set_baseline(std::shared_ptr<CoreState> state, double value) {
  auto baseline = co_await lock_slot<&CoreState::harvest_baseline_balance>(*state);
  *baseline = value;
}

// True when any executed trade of any symbol is at or after `since_ms`.
runtime::Task<bool> traded_since(std::shared_ptr<CoreState> state, std::int64_t since_ms) {
  auto trades = co_await lock_slot<&CoreState::trades_by_symbol>(*state);
  for (const auto& [symbol, list] : *trades)
    for (const auto& trade : list)
      if (static_cast<std::int64_t>(trade.time) >= since_ms) co_return true;
  co_return false;
}

}  // namespace

runtime::Task<void> run_profit_harvest(std::shared_ptr<CoreState> state) {
  if (!state || !state->running->load() || !state->engine) co_return;
  const bool switched_on = co_await harvest_switched_on(state);
  if (!switched_on) co_return;
  // A paused bot keeps its positions as they are.
  const bool paused = co_await harvest::bot_paused(state);
  if (paused) co_return;

  const std::int64_t now_ms = state->clock->now_ms();
  const std::int64_t now_secs = now_ms / 1000;
  if (now_ms - state->started_at_ms < state->autonomous_warmup_ms) {
    log::debug(kCoreLogTarget, "⏳ [Autonomous Harvest] Engine in 5-minute startup warmup ({}s remaining)",
               (state->started_at_ms + state->autonomous_warmup_ms - now_ms) / 1000);
    co_return;
  }

  const double memory_balance = co_await accepted_balance(state);
  co_await relax_baseline(state, now_secs, memory_balance);

  records::TradingEngineConfig config;
  {
    auto held = co_await state->engine->engine_config().lock();
    config = *held;
  }

  std::int64_t cooldown = kDefaultCooldownSecs;
  {
    auto record = co_await lock_slot<&CoreState::last_harvest>(*state);
    if (record->has_value()) cooldown = (*record)->cooldown_secs;
  }
  const std::int64_t last_harvest = state->last_harvest_time->load();
  if (last_harvest > 0 && now_secs - last_harvest < cooldown) {
    log::debug(kCoreLogTarget, "⏳ [Autonomous Harvest] Cooldown active ({}s remaining)",
               last_harvest + cooldown - now_secs);
    co_return;
  }

  // The history is copied and released before the balance is measured: the paper balance may
  // need fresh tickers from the exchange, and no lock waits on a request.
  trading_engine::BalanceHistory history;
  if (auto engine = state->engine->engine_record()) {
    auto held = co_await engine->balance_history.lock();
    history = held->points;
  }
  std::optional<double> baseline;
  {
    auto held = co_await lock_slot<&CoreState::harvest_baseline_balance>(*state);
    baseline = *held;
  }
  const std::optional<double> current = co_await measure_balance(state, config.is_paper_trading);
  if (!current) co_return;
  const std::optional<trading_engine::ProfitWave> found =
      trading_engine::detect_profit_wave(*current, history, baseline, now_ms, config.tp_timing_scale);
  if (!found) co_return;
  const trading_engine::ProfitWave wave = *found;
  const harvest::WaveKind& kind = harvest::wave_kind(wave.window);
  const double threshold = harvest::harvest_threshold(config.tp_timing_scale, wave.window);

  if (wave.gain > kMaxSaneGain) {
    log::status(fmt::format(
        "🚨 [Autonomous Harvest Circuit Breaker] Gain +{:.2f}% on {} exceeds sanity limit (+4.00%). Adapting baseline.",
        wave.gain * 100, kind.label));
    co_await set_baseline(state, (wave.gain + 1) * wave.start_balance);
    co_return;
  }

  log::status(fmt::format(
      "⏳ [Autonomous Harvest Shield] Candidate gain on {} (+{:.4f}% >= +{:.2f}%). Awaiting 5s sustained confirmation...",
      kind.label, wave.gain * 100, threshold * 100));
  co_await state->clock->sleep_for(kConfirmationWait);

  const std::optional<double> confirmed = co_await measure_balance(state, config.is_paper_trading);
  if (!confirmed) co_return;
  const double confirmed_gain = (*confirmed - wave.start_balance) / wave.start_balance;
  if (threshold > confirmed_gain) {
    log::status(fmt::format(
        "⚠️ [Autonomous Harvest Shield] Flash wick filtered on {}! 5s confirmation dropped gain to +{:.4f}% (< "
        "+{:.2f}%). Aborting.",
        kind.label, confirmed_gain * 100, threshold * 100));
    co_return;
  }
  if (wave.gain > threshold) {
    const double erosion = (wave.gain - confirmed_gain) / wave.gain;
    if (erosion > kMaxErosion) {
      log::status(fmt::format(
          "⚠️ [Autonomous Harvest Shield] Downward velocity detected on {}! Surge gain eroded by {:.1f}% in 5s (from "
          "+{:.4f}% to +{:.4f}%). Aborting to prevent selling into a decline.",
          kind.label, erosion * 100, wave.gain * 100, confirmed_gain * 100));
      co_return;
    }
  }

  double unrealized = 0;
  {
    auto summary = co_await lock_slot<&CoreState::balance_summary>(*state);
    unrealized = summary->total_unrealized_profit;
  }
  const bool recent_trading = co_await traded_since(state, std::max<std::int64_t>(now_ms - kRecentTradeMs, 0));
  const double deposit = *confirmed - wave.start_balance;
  if (unrealized <= 1.0 && !recent_trading && deposit >= kDepositMinUsdt) {
    log::status(fmt::format(
        "💰 [Autonomous Harvest Shield] External deposit/transfer detected (+{:.2f} USDT without recent trades or UPnL "
        "gain). Adapting baseline to {:.2f} USDT without harvesting.",
        deposit, *confirmed));
    co_await set_baseline(state, *confirmed);
    co_return;
  }

  // Read before the mode: a switch to live trading after it empties the slots under a later value.
  const std::uint64_t slots_generation = account_slots_generation(*state);
  const bool paper = co_await trading_mode_is_paper(state);
  // The wave and its confirmation were measured in the mode the engine traded in when the pass
  // began. After a switch since, the other account's balance would confirm them and the orders
  // would go to that account: a paper wave would sell real positions.
  if (paper != config.is_paper_trading) {
    log::status("⚠️ [Autonomous Harvest Shield] Trading mode changed during the confirmation. Aborting harvest.");
    co_return;
  }
  auto summary = co_await harvest::authoritative_summary(state, paper);
  if (!summary) {
    log::status_err(fmt::format(
        "❌ [Autonomous Harvest Shield] Pre-execution REST balance verification failed: {}. Aborting harvest to "
        "prevent blind execution!",
        log::escape_for_log(summary.error())));
    co_return;
  }
  const double rest_balance = total_balance_of(*summary);
  const double server_gain = (rest_balance - wave.start_balance) / wave.start_balance;
  if (threshold > server_gain) {
    log::status(fmt::format(
        "⚠️ [Autonomous Harvest Shield] Authoritative REST balance ({:.2f} USDT) does not confirm memory gain on {} "
        "(Server gain: +{:.4f}% < +{:.2f}%). Aborting!",
        rest_balance, kind.label, server_gain * 100, threshold * 100));
    co_return;
  }
  if (server_gain > kMaxSaneGain) {
    log::status(fmt::format("🚨 [Autonomous Harvest Shield] REST server gain (+{:.2f}%) exceeds sanity bounds. Aborting!",
                            server_gain * 100));
    co_return;
  }
  // A switch during the verification: that balance is not the last valid one of the account the
  // core trades in now, and the orders would go to that account.
  const bool stored = co_await harvest::store_last_balance_in_mode(state, paper, rest_balance);
  if (!stored) {
    harvest::log_harvest_mode_changed();
    co_return;
  }
  log::status(fmt::format(
      "🌾 [Autonomous Harvest] AUTHORITATIVELY CONFIRMED! Wave: {} ({}), Bal: {:.2f} USDT, Ref: {:.2f} USDT, Gain: "
      "+{:.4f}% (Threshold: +{:.2f}%)",
      kind.label, kind.type_name, rest_balance, wave.start_balance, server_gain * 100, threshold * 100));

  harvest::ConfirmedWave next;
  next.now_secs = now_secs;
  next.now_ms = now_ms;
  next.wave = wave;
  next.threshold = threshold;
  next.rest_balance = rest_balance;
  next.server_gain = server_gain;
  next.tp_timing_scale = config.tp_timing_scale;
  next.tp_power_scale = config.tp_power_scale;
  next.paper = paper;
  next.slots_generation = slots_generation;
  co_await harvest::harvest_confirmed_wave(state, std::move(next));
}

}  // namespace quorvel::core
