#pragma once
// The version check against the vendor's cloud, the watch that repeats it while the program
// runs (installing a mandatory update by itself), and the status as the local API hands it out.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "records/version_status.hpp"
#include "runtime/task.hpp"
#include "version_updater/version_updater.hpp"

namespace quorvel::version_updater {

inline constexpr std::chrono::seconds kColdStartDelay{4};
inline constexpr std::chrono::seconds kWatchInterval{15};

// A digest kept as 64 lower-case hex digits (trimmed, lower-cased); none otherwise.
std::optional<std::string> clean_sha256(std::string_view text);
// A signature kept trimmed when it decodes as standard base64 into 64 bytes; none otherwise.
std::optional<std::string> clean_signature(std::string_view text);

// The check-version address (userCode only for a non-blank user code).
std::string check_version_url(const VersionUpdater& updater, std::int64_t now_ms);

// Asks the version service, decides none / optional / mandatory and stores the answer in the
// status; on an error the versions are kept and only the error is noted (lastCheckError).
runtime::Task<Result<records::VersionStatus>> check_version(std::shared_ptr<VersionUpdater> updater);

// Spawns run_version_watch on the updater's executor and returns at once.
void start_version_watch(std::shared_ptr<VersionUpdater> updater);

// The cold-start check after 4 s, then a check every 15 s while the running flag is set.
runtime::Task<void> run_version_watch(std::shared_ptr<VersionUpdater> updater);

// Spawns run_mandatory_update when the checked minVersion ranks above the own version.
void spawn_mandatory_update(std::shared_ptr<VersionUpdater> updater, const records::VersionStatus& checked);

// One autonomous mandatory update to `latest_version` (nothing while another attempt runs).
runtime::Task<void> run_mandatory_update(std::shared_ptr<VersionUpdater> updater, std::string min_version,
                                         std::string latest_version);

// The status as its JSON object, read under the status lock.
runtime::Task<nlohmann::json> get_version_status(std::shared_ptr<VersionUpdater> updater);

}  // namespace quorvel::version_updater
