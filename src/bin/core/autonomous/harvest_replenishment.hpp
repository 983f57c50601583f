#pragma once
// The harvest replenishment: buys part of the harvested quantity back after a pullback.
// One pass, run by the supervisor after its symbol lists; it decides by itself whether to act.

#include <memory>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

runtime::Task<void> run_harvest_replenishment(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
