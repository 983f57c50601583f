#pragma once
// The second half of a profit harvest pass: once the exchange (or the paper account) has
// confirmed the gain wave, the slice of the balance to take, the winning checked positions
// it is taken from, the reduce-only market orders, and then the cooldown, the new baseline,
// the harvest record, the event and the snapshot push.

#include <cstdint>
#include <memory>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"
#include "trading_engine/balance_history.hpp"

namespace quorvel::core::harvest {

// What the confirmation hands on.
struct ConfirmedWave {
  std::int64_t now_secs = 0;
  std::int64_t now_ms = 0;
  trading_engine::ProfitWave wave;
  double threshold = 0;
  double rest_balance = 0;  // the balance the exchange or the paper account confirmed
  double server_gain = 0;   // rest_balance over the wave's reference, minus 1
  double tp_timing_scale = 5;
  double tp_power_scale = 5;
  bool paper = false;       // the core's trading mode: where the orders go
  // The slots' generation (account_slots_generation) read before the mode: the paper fills are
  // not stored once a switch to live trading has emptied the slots since.
  std::uint64_t slots_generation = 0;
};

runtime::Task<void> harvest_confirmed_wave(std::shared_ptr<CoreState> state, ConfirmedWave confirmed);

// The line a pass ends with when the core's trading mode changed after the pass read it.
void log_harvest_mode_changed();

}  // namespace quorvel::core::harvest
