#pragma once
// The desktop program's own version and updates: the version answer for the launcher (the
// local core's version status first, the vendor's version feed second), the update itself
// through the version updater both programs share (signed packages, the same trust rules),
// the update result handed out once, and the probe for an installer on the download folders.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core_client/link.hpp"
#include "records/version_status.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

// The version answer from the core's VersionStatus object (any JSON value: what is not an
// object has none of the keys).
nlohmann::json version_answer_from_core(const nlohmann::json& core, std::string_view own_version);
// The core's status holds the version service's answer: its last check answered
// (lastCheckAt above 0) and did not fail since (no lastCheckError). A core still waiting for
// its first check, or whose last check failed, does not count.
bool core_version_checked(const nlohmann::json& core);
// The version answer from the feed's status: the full shape when an update is required or
// available, else {"currentVersion", "should_display": false, "status": "up_to_date"}.
nlohmann::json version_answer_from_feed(const records::VersionStatus& status, std::string_view own_version);
// A feed that failed: "unknown" (never "up_to_date"), the own version, the feed's error.
nlohmann::json version_unknown_answer(std::string_view own_version, std::string_view error);

// check_app_version_status; never fails.
runtime::Task<nlohmann::json> run_app_version_check(CoreLink link, std::optional<std::string> user_code);

// A version text the updater may be handed: digits in groups separated by single dots
// ("12.1.5"); nothing else reaches a file name or an address.
bool is_valid_update_version(std::string_view version);

// trigger_app_update. On success the update's restart step ends the process through
// `exit_process`, so null comes back only where that returns (tests). Errors: "Invalid update
// version: only digits and dots are allowed" or the updater's text unchanged.
runtime::Task<Result<nlohmann::json>> trigger_app_update(std::string version, std::function<void(int)> exit_process);

// get_update_result: the pending result, marked shown, or null.
nlohmann::json get_update_result();

// check_update_file_exists: whether the installer of the version can be downloaded from the
// API host's or the web site's download folder. Error: the client builder's text.
runtime::Task<Result<bool>> check_update_file_exists(std::string version);

}  // namespace quorvel::core_client
