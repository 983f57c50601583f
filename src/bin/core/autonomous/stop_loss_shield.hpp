#pragma once
// The stop-loss shield: trims the losing legs in a drawdown wave.
// One pass, run by the supervisor after its symbol lists; it decides by itself whether to act.

#include <memory>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

runtime::Task<void> run_stop_loss_shield(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
