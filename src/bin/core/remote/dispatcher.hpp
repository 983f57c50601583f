#pragma once
// The one door of remote commands, for the cloud's queue and the local command route alike.
// Every command goes through the same frame, in order:
//   log it; stamp the mobile panel as seen;
//   an id longer than 200 bytes is refused (the id is the key of its acknowledgement);
//   duplicate check by id: an id is remembered as long as any command carrying it can still
//     pass the poll's freshness test (dated up to 60 s ahead, run up to 45 s after its date:
//     105 s); a duplicate runs no further and its cached acknowledgement is pushed again;
//   paper-flag synchronisation from the payload (an explicit boolean or "true"/"false" only);
//   exact name match to its arm (command_table.hpp); an unknown name is logged and dropped.
// The frame runs in its caller's task and never waits for a job a command starts.

#include <cstdint>
#include <memory>

#include "bin/core/core_state.hpp"
#include "bin/core/remote/command_arms.hpp"
#include "bin/core/remote/poll_loop.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

// A command dated as far ahead as the poll takes stays fresh for 105 s after it first came,
// that last millisecond included: a replay of it within that time must still meet its id.
// An id younger than this is a duplicate.
inline constexpr std::int64_t kDuplicateWindowMs = kCommandMaxFutureMs + kCommandMaxAgeMs + 1;
// The seen ids are pruned once they reach this many, of entries this old.
inline constexpr std::size_t kSeenIdsPruneAt = 101;
inline constexpr std::int64_t kSeenIdsMaxAgeMs = 120'000;
static_assert(kSeenIdsMaxAgeMs >= kDuplicateWindowMs, "an id must outlive its duplicate window");

// The dispatcher for the state; it holds the state weakly (the state holds the dispatcher).
std::shared_ptr<CommandDispatcher> make_remote_dispatcher(const std::shared_ptr<CoreState>& state,
                                                          std::shared_ptr<CommandArms> arms,
                                                          runtime::Executor executor);

// Gives the state its dispatcher unless it has one; null arms: the arms of the command table over
// the core's jobs (make_command_arms(make_core_command_jobs(...))).
void install_remote_dispatcher(const std::shared_ptr<CoreState>& state, std::shared_ptr<CommandArms> arms,
                               runtime::Executor executor);

}  // namespace quorvel::core::remote
