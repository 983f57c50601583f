/*
 * Drives periodic loops on the engine's monotonic clock. A loop keeps the generation it was
 * started with, and once the engine's counter differs, both the loop condition and the next tick
 * tell it to end.
 */
#include "trading_engine/loops.hpp"

#include "trading_engine/engine.hpp"

namespace quorvel::trading_engine {

bool loop_may_run(const TradingEngine& engine, std::uint64_t generation) {
  return engine.running.load() && engine.loop_generation.load() == generation;
}

LoopTimer::LoopTimer(std::shared_ptr<TradingEngine> engine, std::uint64_t generation, runtime::Clock::duration period,
                     MissedTicks missed)
    : engine_(std::move(engine)), generation_(generation), period_(period), missed_(missed) {}

void LoopTimer::first_tick_after(runtime::Clock::duration delay) {
  next_ = engine_clock(*engine_).monotonic() + delay;
}

runtime::Task<bool> LoopTimer::tick() {
  runtime::Clock& clock = engine_clock(*engine_);
  if (!next_) next_ = clock.monotonic();
  co_await clock.sleep_until(*next_);
  const runtime::Clock::time_point now = clock.monotonic();
  *next_ += period_;
  // With a period of 300, a tick due at 300 and a wake at 700, the due time becomes 600, `behind`
  // is 1, and the next tick is 900.
  if (missed_ == MissedTicks::skip && *next_ <= now) {
    const auto behind = (now - *next_) / period_ + 1;
    *next_ += behind * period_;
  }
  co_return engine_->loop_generation.load() == generation_;
}

}  // namespace quorvel::trading_engine
