/*
 * Works out the strategy values with which an aged order is priced again, as a function of how
 * long its symbol has waited and how fast the market moves. decayed_price_params drives it: it
 * copies the configuration, finds the symbol's last fill, lets decay_elapsed_secs turn that into a
 * wait, and then takes either decayed_strategy_values or the configured numbers. The arithmetic
 * sits in plain functions without locks, while the coroutines touch the engine's config,
 * last_fill_times and decay_speed, each in a short scope that frees its lock before the next one
 * is taken.
 */
#include "trading_engine/strategy_decay.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::trading_engine {
namespace {

// Without a usable anchor the order counts as long aged.
constexpr double kUnknownWaitSecs = 600;

// The share of the peak left after t seconds, in [0, 1].
double share(double elapsed_secs, double tau_secs) {
  // After one time constant about 36.8 % is left: t = 240 with tau = 240 gives 0.368. The caller
  // has already replaced NaN and negative times.
  const double percent = std::min(100.0, std::max(0.0, 100.0 * std::exp(-elapsed_secs / tau_secs)));
  return percent / 100.0;
}

// The symbol's last fill as the trade guard remembers it (ms, 0 when none).
runtime::Task<std::int64_t> trade_guard_fill_time(std::string symbol) {
  const std::string key = trade_guard::trade_guard_key(symbol);
  if (key.empty()) co_return 0;
  auto records = co_await trade_guard::current_trade_guard_store().records.lock();
  auto it = records->find(key);
  if (it == records->end()) co_return 0;
  const records::RealizedTradePrice& r = it->second;
  // A positive last_trade_time wins outright; the later of the buy and sell times counts only when
  // it is unset.
  if (r.last_trade_time > 0) co_return r.last_trade_time;
  if (r.last_buy_time > 0 || r.last_sell_time > 0) co_return std::max(r.last_buy_time, r.last_sell_time);
  co_return 0;
}

}  // namespace

DecayTimes decay_time_constants(double decay_speed) {
  // NaN has to go before the clamps, since std::clamp hands it through and every time constant
  // would become NaN.
  const double m = std::isnan(decay_speed) ? 1.0 : decay_speed;  // no reading: a neutral market
  const double fast_damping = std::clamp(m, 0.67, 1.33);
  const double slow_damping = std::clamp(m, 0.75, 1.5);
  DecayTimes out;
  // A speed of 2.0 is cut to 1.33 here and to 1.5 for the slow one, giving about 180.5 s and 300
  // s.
  out.fast_secs = std::clamp(240.0 / fast_damping, 180.0, 360.0);
  out.slow_secs = std::clamp(450.0 / slow_damping, 300.0, 600.0);
  return out;
}

StrategyValues decayed_strategy_values(double elapsed_secs, double decay_speed) {
  const DecayTimes tau = decay_time_constants(decay_speed);
  // At the fallback of 600 s and neutral speed, a is about 0.082 and b about 0.264, so the values
  // come out as 10, 10, 21, 2 and 1.0.
  const double t = std::isnan(elapsed_secs) || elapsed_secs < 0 ? kUnknownWaitSecs : elapsed_secs;
  const double a = share(t, tau.fast_secs);
  const double b = share(t, tau.slow_secs);
  StrategyValues v;
  // std::round rounds halves away from zero.
  v.s1 = std::max(std::round(60 * a), 10.0);
  v.s2 = std::max(std::round(70 * a), 10.0);
  v.s3 = std::max(std::round(80 * b), 10.0);
  v.s4 = std::max(std::round(9 * b), 1.0);
  // Scaling by 10 around the rounding keeps one decimal: a = 0.368 gives 22.07, then 22, then 2.2.
  v.s5 = std::max(std::round(a * 6 * 10) / 10, 1.0);
  return v;
}

double decay_elapsed_secs(std::int64_t symbol_last_fill_ms, std::uint64_t order_time_ms,
                          std::int64_t engine_last_fill_ms, std::int64_t now_ms) {
  const std::uint64_t fill = symbol_last_fill_ms > 0 ? static_cast<std::uint64_t>(symbol_last_fill_ms) : 0;
  const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
  std::uint64_t anchor = std::max(fill, order_time_ms);
  if (anchor == 0) {
    // The engine-wide fill is consulted only when both the symbol's fill and the placement time
    // are 0.
    if (engine_last_fill_ms < 1) return kUnknownWaitSecs;
    anchor = static_cast<std::uint64_t>(engine_last_fill_ms);
  }
  // The subtraction below is unsigned and would wrap to a huge wait if the anchor lay after now. A
  // clock reading of 0 ends here too.
  if (anchor >= now) return kUnknownWaitSecs;
  return static_cast<double>(now - anchor) / 1000.0;
}

runtime::Task<DecayedParams> decayed_price_params(Engine engine, std::string symbol, std::uint64_t order_time_ms) {
  // 1.
  DecayedParams out;
  bool algo = false;
  {
    auto config = co_await engine->config.lock();
    out.params.freshness = config->initial_freshness;
    out.params.sl_timing_scale = config->sl_timing_scale;
    out.params.sl_power_scale = config->sl_power_scale;
    out.upper_volume_limit_buy = config->upper_volume_limit_buy;
    out.upper_volume_limit_sell = config->upper_volume_limit_sell;
    algo = config->is_algo_active;
  }

  // 2-4. The symbol's last fill: the engine's own record, else the trade guard's.
  const std::string key = symbol_utils::normalize_symbol(symbol);
  const std::int64_t now = engine_now_ms(*engine);
  std::int64_t last_fill = 0;
  {
    auto times = co_await engine->last_fill_times.lock();
    if (auto it = times->find(key); it != times->end() && it->second > 0) last_fill = it->second;
  }
  // The first lock is already released here, so the trade guard's store is never awaited while
  // last_fill_times is held.
  if (last_fill == 0) {
    const std::int64_t known = co_await trade_guard_fill_time(symbol);
    if (known >= 1) {
      last_fill = known;
      auto times = co_await engine->last_fill_times.lock();
      (*times)[key] = known;
    }
  }

  // 5-6.
  const double t = decay_elapsed_secs(last_fill, order_time_ms, engine->last_fill_time.load(), now);
  out.elapsed_secs = t;

  // 7-8.
  StrategyValues values;
  // The flag was copied under the first config lock; decay_speed is read only when the algorithm
  // is on.
  if (algo) {
    double m = 1.0;
    {
      auto speed = co_await engine->decay_speed.lock();
      m = *speed;
    }
    values = decayed_strategy_values(t, m);
  } else {
    auto config = co_await engine->config.lock();
    values.s1 = config->s1_hybrid_margin_per_mille;
    values.s2 = config->s2_all_trades_weight_percent;
    values.s3 = config->s3_min_profit_rate_per_mille;
    values.s4 = config->s4_position_weight_scale;
    values.s5 = config->s5_bull_bear_scale;
  }
  out.params.s1_hybrid_margin_per_mille = values.s1;
  out.params.s2_all_trades_weight_percent = values.s2;
  out.params.s3_min_profit_rate_per_mille = values.s3;
  out.params.s4_position_weight_scale = values.s4;
  out.params.s5_bull_bear_scale = values.s5;

  // 9.
  log::debug(kLogTarget, "📉 [Varlık Süzülme Parametreleri] {} (Geçen süre: {:.1f}s / {:.1f}dk) -> S1:{:.0f}, S2:{:.0f}, "
             "S3:{:.0f}, S4:{:.0f}, S5:{:.1f}",
             symbol, t, t / 60, values.s1, values.s2, values.s3, values.s4, values.s5);
  co_return out;
}

}  // namespace quorvel::trading_engine
