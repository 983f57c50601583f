#pragma once
// The one door of remote commands, for the cloud's queue and the local command route alike.
// Every command goes through the same frame, in order:
//   log it; stamp the mobile panel as seen;
//   duplicate check by id (60 s window): a duplicate runs no further and its cached
//     acknowledgement is pushed again;
//   paper-flag synchronisation from the payload (an explicit boolean or "true"/"false" only);
//   exact name match to its arm (command_table.hpp); an unknown name is logged and dropped.
// The frame runs in its caller's task and never waits for a job a command starts.

#include <cstdint>
#include <memory>

#include "bin/core/core_state.hpp"
#include "bin/core/remote/command_arms.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

inline constexpr std::int64_t kDuplicateWindowMs = 60'000;
// The seen ids are pruned once they reach this many, of entries this old.
inline constexpr std::size_t kSeenIdsPruneAt = 101;
inline constexpr std::int64_t kSeenIdsMaxAgeMs = 120'000;

// The dispatcher for the state; it holds the state weakly (the state holds the dispatcher).
std::shared_ptr<CommandDispatcher> make_remote_dispatcher(const std::shared_ptr<CoreState>& state,
                                                          std::shared_ptr<CommandArms> arms,
                                                          runtime::Executor executor);

// Gives the state its dispatcher unless it has one; null arms: the arms of the command table over
// the core's jobs (make_command_arms(make_core_command_jobs(...))).
void install_remote_dispatcher(const std::shared_ptr<CoreState>& state, std::shared_ptr<CommandArms> arms,
                               runtime::Executor executor);

}  // namespace quorvel::core::remote
