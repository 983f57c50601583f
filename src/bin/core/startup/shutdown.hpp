#pragma once
// The core's orderly stop: the engine stopped, the last fast snapshot pushed and the
// snapshot pusher drained, the cloud told that the core went offline (a final state push and
// a STOPPED heartbeat), the file writes under way finished, then the end of the process with
// status 0. The whole stop has one time limit, from its first line to the end of the
// process: a cloud that is away, or anything else that stalls, never holds it longer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "bin/core/startup/config.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/startup/run_core.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kShutdownLimit{10};

// The final state document: userCode, status "offline", serviceStopped, mode, the host type
// as hostType, platform and operatingMode, activePlatform, vdsModeEnabled and lastSeen.
nlohmann::json final_state_document(const CoreConfig& config, std::int64_t now_ms);

// How a stop ends the process. The core's own (CoreState::process_end null): the stop's
// limit watched from its start, the writes under way finished, the process ended.
class ProcessEnd {
 public:
  virtual ~ProcessEnd() = default;
  // The stop's one limit begins; when it passes, the process ends whatever still runs.
  virtual void begin(std::chrono::milliseconds limit) = 0;
  // Waits up to `left` for the file writes under way; none starts after this.
  virtual void finish_writes(std::chrono::milliseconds left) = 0;
  // Ends the process with the status (the core's own never returns).
  virtual void end(int status) = 0;
};

// Takes the stop for its caller: true for the first caller only. Whoever holds it is the one
// stop that reports the core stopped and ends the process.
bool claim_stop(CoreState& state);

// A stop's report to the cloud, run within what is left of the stop's limit. Built from
// values only (no lambda coroutine): the function returns a task that owns its inputs.
using StopReport = std::function<runtime::Task<void>()>;

// The stop of the caller that claimed it: the steps of shut_down with `report` in place of
// the final state document and heartbeat (null: those). Never returns in the core.
runtime::Task<void> run_claimed_stop(std::shared_ptr<CoreState> state, StopTrigger trigger,
                                     std::chrono::milliseconds limit, StopReport report);

// Claims the stop (when another stop holds it, waits for that one to end the process), then
// brings the runtime's stop barrier down (runtime/stop_barrier.hpp: no other task starts, and
// those running end at their next await, before the next step), prints the trigger's line,
// clears running, stops the engine, pushes the last fast
// snapshot and stops the snapshot pusher once it has sent what it holds, reports the stop
// to the cloud, waits for the writes under way (all within `limit`), prints the farewell
// line and ends the process with 0. Never returns.
runtime::Task<void> shut_down(std::shared_ptr<CoreState> state, StopTrigger trigger,
                              std::chrono::milliseconds limit = kShutdownLimit);

// The orderly stop before an update package runs: shut_down's steps, claimed the same way,
// but the process goes on (no limit timer, the file writes left open, no end): the update's
// restart step ends it. The farewell line is printed all the same.
runtime::Task<void> stop_before_update(std::shared_ptr<CoreState> state,
                                       std::chrono::milliseconds limit = kShutdownLimit);

// What a stop asked for during start-up, before CoreState exists, acts on: what the start-up
// has made so far (null: not made yet).
struct StartupStop {
  std::shared_ptr<runtime::Clock> clock;  // null: the system clock
  SharedFlag running;
  std::shared_ptr<CoreEngine> engine;
  // Set once the device has registered with the cloud: only then is the cloud told of the
  // stop.
  std::shared_ptr<sync_gateway::SyncGateway> registered_gateway;
};

// shut_down's steps (signal trigger) on what the start-up has made so far. Never returns.
runtime::Task<void> shut_down_during_startup(const CoreConfig& config, StartupStop made,
                                             std::chrono::milliseconds limit = kShutdownLimit);

}  // namespace quorvel::core
