#pragma once
// Freshness (Timer 1): after a fill a symbol's freshness jumps to the configured initial
// value; while it stays above 1.0 the aging updater leaves the symbol's orders alone. This
// loop brings each tracked symbol back to 1.0 in steps of 0.1 spread evenly over
// freshness_duration_mins after its last fill.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

// The length of one 0.1 step in ms: D minutes (0 counts as 1) spread over (I − 1) × 10 steps,
// one step of D minutes when I is at most 1.1.
double freshness_step_ms(std::uint64_t duration_mins, double initial_freshness);
// The freshness `age_ms` after a fill, one decimal, never below 1.0.
double decayed_freshness(double initial_freshness, std::int64_t age_ms, double step_ms);

// One pass: every tracked symbol's freshness from its last fill time (1.0 when it never filled).
runtime::Task<void> run_freshness_pass(std::shared_ptr<TradingEngine> engine);
// The loop: a pass at once and then every 60 s while the engine runs.
runtime::Task<void> run_freshness_loop(std::shared_ptr<TradingEngine> engine, std::uint64_t generation);

}  // namespace quorvel::trading_engine
