#pragma once
// The updater object of both programs and the small pieces its version check, installation
// and restart step share: the installer's file name, the order of version texts, the file
// update_result.json (how the last update attempt ended, handed out once) and the core's
// core_last_args.txt (its own command line, for a restart after an update).

#include <atomic>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "records/version_status.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "version_updater/restart_step.hpp"

namespace quorvel::version_updater {

// The version of this release (the same text the core reports to the cloud).
inline constexpr std::string_view kOwnVersion = "12.1.4";

inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr std::chrono::seconds kCheckConnectTimeout{5};
inline constexpr std::chrono::seconds kDownloadTimeout{300};
inline constexpr std::chrono::seconds kDownloadConnectTimeout{15};
// The largest installer held in memory between the download and the write.
inline constexpr std::uint64_t kMaxInstallerBytes = 512ull << 20;

using SharedStatus = std::shared_ptr<runtime::AsyncLocked<records::VersionStatus>>;
using SharedRunning = std::shared_ptr<std::atomic<bool>>;

// The restart step as perform_update calls it (tests put a recorder here).
using RestartStep = std::function<runtime::Task<std::string>(std::string target_version,
                                                              std::filesystem::path installer_path,
                                                              RestartHooks hooks)>;

struct VersionUpdater {
  std::string own_version;
  std::string base_url;                  // the cloud's base address, without trailing "/"
  std::optional<std::string> user_code;  // trimmed, never blank
  SharedStatus status;
  SharedRunning running;                 // while set, the version watch goes on
  net::HttpClient http_client;           // 10 s per request, 5 s to connect
  net::HttpClient download_client;       // 300 s per request, 15 s to connect
  RestartHooks restart_hooks;
  RestartStep restart_step;              // empty: run_update_restart_step
  std::shared_ptr<runtime::Clock> clock; // the watch's and the passes' sleeps
  runtime::Executor executor;            // where the watch and the mandatory update run
};

struct VersionUpdaterOptions {
  std::optional<std::string> base_url;  // through get_api_base_url
  SharedRunning running;                // null: a new flag, set
  // The process's command line, program path first (the user code after "--user-code").
  std::vector<std::string> args;
  SharedStatus status;                  // null: a new status of the own version
  std::shared_ptr<runtime::Clock> clock;  // null: the system clock
  runtime::Executor executor;           // where the watch runs (must be set to start it)
  RestartHooks restart_hooks;
};

// The status of an updater that has checked nothing yet: every version the own one.
records::VersionStatus initial_version_status(std::string_view own_version);

// The user code after the first "--user-code" (trimmed, when not blank), else USER_CODE
// (trimmed, when not blank), else none. `args` starts with the program path.
std::optional<std::string> updater_user_code(const std::vector<std::string>& args);

// Builds the updater; never fails (a client that cannot be built is replaced by the default
// client).
std::shared_ptr<VersionUpdater> create_version_updater(VersionUpdaterOptions options);

// The product folder (QUORVEL in the local application data folder), created when missing;
// none when the system names no local application data folder.
std::optional<std::filesystem::path> product_dir();

// True for a version made of digit groups joined by single dots, at most 64 characters: the
// only versions an installer's file name (and so a path in the downloads folder) is built from.
bool is_plain_version(std::string_view version);

// "QUORVEL_" + version + "_x64-setup.run": the Linux update package of that version.
std::string installer_file_name(std::string_view version);

// Numeric parts after blanks and leading "v"/"V" are stripped; missing parts count as 0.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// The argument unchanged without a blank; else wrapped in double quotes with each inner
// double quote escaped by a backslash.
std::string quote_command_arg(std::string_view arg);

// core_last_args.txt's line for the arguments after the program name: each quoted, joined by
// single blanks; "--mode local" when that is blank.
std::string core_relaunch_line(const std::vector<std::string>& args_after_program);

// Writes core_last_args.txt in the product folder when `program_path` (lower-cased) names the
// core; `args` starts with the program path. Every failure is ignored.
void save_core_relaunch_args(const std::filesystem::path& program_path, const std::vector<std::string>& args);

// update_result.json: in the product folder, else in the system's temporary folder.
std::filesystem::path update_result_path();

// Writes update_result.json (compact, keys in byte order, "shown" false, the web site's
// address and the time now); every failure is ignored.
void write_update_result(std::string_view status, std::string_view reason, std::string_view target_version,
                         std::string_view current_version);

// The result to hand out once: marks the file shown and returns its object with
// "should_display": true; none when there is no file, it is not a JSON object (null counts as
// an empty one) or it was handed out before.
std::optional<nlohmann::json> read_update_result();

}  // namespace quorvel::version_updater
