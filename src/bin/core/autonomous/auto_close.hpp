#pragma once
// The automatic close by profit: closes a nonchecked position whose price moved the user's percentage in its favour.
// One pass, run by the supervisor after its symbol lists; it decides by itself whether to act.

#include <memory>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

runtime::Task<void> run_position_auto_close(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
