/*
 * Lowers each tracked symbol's freshness step by step as its last fill grows older. A pass copies
 * the settings, symbols and fill times one lock at a time, then writes the results. Values are
 * computed from the fill's age rather than from the previous value, so a skipped tick loses
 * nothing and changed settings take effect at the next pass.
 */
#include "trading_engine/freshness.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "symbol_utils.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/loops.hpp"

namespace quorvel::trading_engine {

double freshness_step_ms(std::uint64_t duration_mins, double initial_freshness) {
  const double d = static_cast<double>(duration_mins == 0 ? 1 : duration_mins);
  // With 3 minutes and an initial value of 2.0 there are 10 steps of 18,000 ms. The lower bound of
  // 1 prevents division by zero at an initial value of 1.0.
  return d * 60'000.0 / std::max((initial_freshness - 1.0) * 10.0, 1.0);
}

double decayed_freshness(double initial_freshness, std::int64_t age_ms, double step_ms) {
  const double age = static_cast<double>(std::max<std::int64_t>(age_ms, 0));
  // Only whole steps count: at 18,000 ms a step, an age of 60,000 ms gives 3 steps, so 2.0 becomes
  // 1.7. The final rounding removes the binary remainder of the 0.1 multiples.
  const double steps = std::floor(age / step_ms);
  const double value = std::max(initial_freshness - 0.1 * steps, 1.0);
  return std::round(value * 10.0) / 10.0;
}

runtime::Task<void> run_freshness_pass(Engine engine) {
  std::uint64_t duration = 3;
  double initial = 1.0;
  {
    auto config = co_await engine->config.lock();
    duration = config->freshness_duration_mins;
    initial = config->initial_freshness;
  }
  const std::uint64_t shown_duration = duration == 0 ? 1 : duration;
  const double step_ms = freshness_step_ms(duration, initial);
  const std::int64_t now = engine_now_ms(*engine);
  std::set<std::string> symbols;
  {
    auto tracked = co_await engine->tracked_symbols.lock();
    symbols = *tracked;
  }
  std::map<std::string, std::int64_t> fills;
  {
    auto times = co_await engine->last_fill_times.lock();
    fills = *times;
  }
  auto freshness = co_await engine->symbol_freshness.lock();
  for (const auto& symbol : symbols) {
    const std::string key = symbol_utils::normalize_symbol(symbol);
    const auto fill = fills.find(key);
    const std::int64_t last = fill == fills.end() ? 0 : fill->second;
    const auto held = freshness->find(key);
    const double old = held == freshness->end() ? 1.0 : held->second;
    double next = 1.0;
    if (last > 0) {
      const std::int64_t age = std::max<std::int64_t>(now - last, 0);
      next = decayed_freshness(initial, age, step_ms);
      // Half a step is the threshold, so rounding noise is not logged as a change.
      if (std::fabs(next - old) >= 0.05) {
        log::info(kLogTarget, "📉 [Freshness] {} freshness decayed: {:.1f} -> {:.1f} (age: {:.1f}m / wait: {}m)", key,
                  old, next, static_cast<double>(age) / 60'000.0, shown_duration);
      }
    }
    (*freshness)[key] = next;
  }
}

runtime::Task<void> run_freshness_loop(Engine engine, std::uint64_t generation) {
  LoopTimer timer(engine, generation, std::chrono::seconds(60), MissedTicks::skip);
  while (loop_may_run(*engine, generation)) {
    if (!co_await timer.tick()) break;
    auto pass = co_await engine->freshness_pass.lock();
    co_await run_freshness_pass(engine);
  }
}

}  // namespace quorvel::trading_engine
