#pragma once
// What the engine's loops share: whether a loop may go on (the engine runs and no newer start
// replaced the loop) and a periodic timer on the engine's clock whose first tick is due at
// once.

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

// The engine runs and `generation` is still the latest start.
bool loop_may_run(const TradingEngine& engine, std::uint64_t generation);

enum class MissedTicks {
  skip,   // a late tick is followed by the next one still ahead
  burst,  // missed ticks fire back to back
};

class LoopTimer {
 public:
  LoopTimer(std::shared_ptr<TradingEngine> engine, std::uint64_t generation, runtime::Clock::duration period,
            MissedTicks missed);
  // Waits for the next tick (the first is due at once, or at `first_at`). False when a newer
  // start has replaced this loop meanwhile.
  runtime::Task<bool> tick();
  void first_tick_after(runtime::Clock::duration delay);

 private:
  std::shared_ptr<TradingEngine> engine_;
  std::uint64_t generation_;
  runtime::Clock::duration period_;
  MissedTicks missed_;
  std::optional<runtime::Clock::time_point> next_;
};

}  // namespace quorvel::trading_engine
