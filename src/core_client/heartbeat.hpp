#pragma once
// Whether the user's trading engine is alive and where: a local core of this user that
// reports itself running, else the engine status the cloud keeps from the heartbeats of a
// remote core, marked inactive when that engine stopped or its last heartbeat is more than
// 60 seconds old whatever the cloud's own flag says.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core_client/link.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

inline constexpr std::int64_t kHeartbeatStaleSeconds = 60;

// The cloud's engine-status object with the overrides of the decision (active, status),
// given the time now in milliseconds; the warning line when the heartbeat is stale.
struct EngineDecision {
  nlohmann::json result;
  std::optional<std::string> warning;
};
EngineDecision decide_remote_engine(nlohmann::json cloud_answer, const std::string& user_code, std::int64_t now_ms);

// check_engine_heartbeat: the result object as JSON text. Errors: the client builder's text,
// the HTTP client's when the cloud cannot be reached, and "Engine status answer is not JSON:
// {cause}".
runtime::Task<Result<std::string>> check_engine_heartbeat(CoreLink link, std::string user_code);

}  // namespace quorvel::core_client
