#pragma once
// The pieces of the update and stop jobs that their tests read.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/core/remote/jobs.hpp"
#include "net/http_types.hpp"

namespace quorvel::core::remote {

// The stop's status report waits at most this long for the cloud.
inline constexpr std::chrono::milliseconds kStatusReportTimeout{3000};

// {"action": "update_started", "at", "ok": true, "success": true} for an update that began;
// {"at", "error", "ok": false, "reason", "success": false} with the updater's text otherwise.
nlohmann::json update_ack(const Status& outcome, std::int64_t at_ms);

// The stopped-state document: userCode, status "offline", coreLive, serviceStopped, active,
// botActive, botStatus "PAUSED", autoAlgoMode, autoOrderEnabled, lastSeen.
nlohmann::json core_stopped_document(const std::string& user_code, std::int64_t now_ms);

// The cloud base without its trailing "/"s, then "/api/user?op=update-status".
std::string update_status_address(std::string_view cloud_base);

// The stop's status report: POST with the JSON body, the core's cloud headers for the
// device and the report's time limit.
net::HttpRequest update_status_request(std::string_view cloud_base, const CoreStoppedReportJob& job);

}  // namespace quorvel::core::remote
