#pragma once
// The core's heap handed back to the system once a minute: a core runs for weeks, and the
// pages its bursts (a scan, a settings refresh, a paper state save) freed between live
// blocks stayed resident, so its resident memory crept up while its live heap held still.

#include <atomic>
#include <chrono>
#include <memory>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kHeapTrimInterval{60};

// Every kHeapTrimInterval of the state's clock while `running` is set.
runtime::Task<void> run_heap_trim_tick(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
