#pragma once
// The profit harvest: takes a slice of the winning positions in a confirmed profit wave.
// One pass, run by the supervisor after its symbol lists; it decides by itself whether to act.

#include <memory>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

runtime::Task<void> run_profit_harvest(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
