#pragma once
// One update attempt: find the update package of a version on the vendor's download servers
// (or the version the web site publishes), download it, refuse it unless its size, SHA-256
// digest and Ed25519 release signature are right, record the outcome in update_result.json
// and hand over to the restart step, which runs the package and ends the process.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "runtime/task.hpp"
#include "version_updater/version_updater.hpp"

namespace quorvel::version_updater {

inline constexpr int kProbePasses = 3;
inline constexpr std::chrono::seconds kProbePassPause{2};
inline constexpr std::chrono::seconds kVersionFileTimeout{4};
inline constexpr std::chrono::seconds kHomePageTimeout{5};
inline constexpr std::uint64_t kMinInstallerBytes = 1'000'000;
inline constexpr std::string_view kProbeRange = "bytes=0-1024";
inline constexpr std::string_view kPartialSuffix = ".download.tmp";

// The three download addresses of a file: the cloud's base, the fixed API host, the web site.
std::vector<std::string> download_candidates(const VersionUpdater& updater, std::string_view file_name);

// The folder the package is downloaded to: "updates" in the product folder, else the system's
// temporary folder.
std::filesystem::path download_dir();

// Deletes the updater's own leftovers from the download folder: update packages of other
// versions and partial downloads ("QUORVEL_…_x64-setup.run", "QUORVEL_…_x64-setup.exe",
// "QUORVEL_….download.tmp"), never `keep` and never anything else. Errors are ignored.
void clean_download_dir(const std::filesystem::path& dir, std::string_view keep);

// The version the web site publishes, from its version file's "version" text without
// blanks, leading "v" and "." (else from the first package name on its home page).
runtime::Task<std::optional<std::string>> fetch_published_version(const net::HttpClient& client);

// True when the trusted address serves a file that is not an HTML page (HEAD, else a ranged GET).
runtime::Task<bool> probe_download_url(const net::HttpClient& client, std::string url);

// Hands the status's notice fields to the tray.
runtime::Task<void> refresh_update_notice(std::shared_ptr<VersionUpdater> updater);

// One attempt to `version` (blank: the status's latestVersion). Returns only on failure (the
// restart step ends the process on success). A version below the running one is refused
// unless the user asked for exactly that version (manual with a version given).
runtime::Task<Status> perform_update(std::shared_ptr<VersionUpdater> updater, std::string version, bool manual);

}  // namespace quorvel::version_updater
