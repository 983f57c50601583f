#pragma once
// The core's orderly stop: the engine stopped, the last fast snapshot pushed and the
// snapshot pusher drained, the cloud told that the core went offline (a final state push and
// a STOPPED heartbeat), the file writes under way finished, then the end of the process with
// status 0. The whole stop has one time limit, from its first line to the end of the
// process: a cloud that is away, or anything else that stalls, never holds it longer.

#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "bin/core/config.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/run_core.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kShutdownLimit{10};

// The final state document: userCode, status "offline", serviceStopped, mode, the host type
// as hostType, platform and operatingMode, activePlatform, vdsModeEnabled and lastSeen.
nlohmann::json final_state_document(const CoreConfig& config, std::int64_t now_ms);

// Prints the trigger's line, clears running, stops the engine, pushes the last fast
// snapshot and stops the snapshot pusher once it has sent what it holds, reports the stop
// to the cloud, waits for the writes under way (all within `limit`), prints the farewell
// line and ends the process with 0. Never returns.
runtime::Task<void> shut_down(std::shared_ptr<CoreState> state, StopTrigger trigger,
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
