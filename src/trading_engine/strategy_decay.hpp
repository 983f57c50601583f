#pragma once
// Decaying strategy values. A fresh bot order is priced with the peak strategy values S1..S5
// (60, 70, 80, 9, 6.0); the longer a symbol waits for its next fill, the more its aged orders
// relax towards the floors (10, 10, 10, 1, 1.0), which brings them closer to the market. S1,
// S2 and S5 follow a fast time constant (240 s at a neutral market), S3 and S4 a slow one
// (450 s); the market barometer's decay speed (0.65..2.0) shortens both in a fast market and
// lengthens them in a slow one. The clock starts at the later of the symbol's last fill and
// the order's placement. With the algorithm off the configured values are used unchanged.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/task.hpp"
#include "trading_engine/order_plan.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

struct StrategyValues {
  double s1 = 60;
  double s2 = 70;
  double s3 = 80;
  double s4 = 9;
  double s5 = 6.0;

  bool operator==(const StrategyValues&) const = default;
};

struct DecayTimes {
  double fast_secs = 240;
  double slow_secs = 450;
};

// τf = 240 / clamp(m, 0.67, 1.33) within [180, 360] s; τs = 450 / clamp(m, 0.75, 1.5) within
// [300, 600] s.
DecayTimes decay_time_constants(double decay_speed);

// The values after `elapsed_secs` at decay speed m: the peaks scaled by e^(−t/τ), rounded to
// whole numbers (S5 to tenths), never below the floors.
StrategyValues decayed_strategy_values(double elapsed_secs, double decay_speed);

// Seconds a symbol has waited (all times Unix ms): from the later of its last fill and the
// order's placement; with neither known, from the engine's last fill of any symbol. 600 s
// when that anchor is missing or not before now (a clock skew never gives a negative wait).
double decay_elapsed_secs(std::int64_t symbol_last_fill_ms, std::uint64_t order_time_ms,
                          std::int64_t engine_last_fill_ms, std::int64_t now_ms);

struct DecayedParams {
  OrderPriceParams params;
  double upper_volume_limit_buy = 0;
  double upper_volume_limit_sell = 0;
  double elapsed_secs = 0;
};

// The strategy record for re-pricing one aged order of `symbol` placed at `order_time_ms` (0:
// unknown). A symbol whose last fill only the trade guard knows gets that time written into
// the engine's last fill times, so the next call finds it there.
runtime::Task<DecayedParams> decayed_price_params(std::shared_ptr<TradingEngine> engine, std::string symbol,
                                                  std::uint64_t order_time_ms);

}  // namespace quorvel::trading_engine
