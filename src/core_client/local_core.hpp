#pragma once
// The local core's life as the desktop program leads it: finding our own core program,
// starting it detached with its output in its log file, taking over a running core of the
// same user, and stopping it through its own interface first and by signal second. Only two
// kinds of process are ever ended: the one this program started, and one whose /proc entry
// shows our core program, run as this user, holding this link's port or this user's data
// folder lock, whose owner (its own status answer, else its command line) is the requester's
// user code and device id. A core of another user, or one that cannot be identified, is never
// taken over, stopped or sent anything.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core_client/link.hpp"
#include "platform/core_process.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

// The handle of the core process this desktop process started last. Putting a handle in
// lets go of the one before (its process keeps running).
using CoreChildSlot = runtime::AsyncLocked<std::optional<platform::ProcessHandle>>;
std::shared_ptr<CoreChildSlot> core_child_slot();

// Held by a launch for its whole run: two launches at once start one core.
std::shared_ptr<runtime::AsyncMutex> launch_lock();

// Where the launch and the stop look.
struct CorePlaces {
  // The folder of the desktop program's own file; its error text when unknown.
  std::optional<std::filesystem::path> program_dir;
  std::string program_dir_error;
  std::optional<std::filesystem::path> local_app_data;  // the user's local application data
  std::optional<std::filesystem::path> data_lock_file;  // the core's lock in the user's data folder
};

// /proc/self/exe's folder, the local application data folder and <local data>/QUORVEL/core.lock.
CorePlaces default_core_places();

inline constexpr std::string_view kCoreProgramName = "quorvel-core";
inline constexpr std::string_view kCoreLogName = "quorvel-core.log";
inline constexpr std::uint64_t kCoreLogLimit = 10 * 1024 * 1024;
inline constexpr std::string_view kLogRotatedLine = "--- Log rotated by quorvel ---\n";

// In this order: beside the desktop program (itself, resources/, bin/), then the install
// folder under the local application data (QUORVEL/, Programs/QUORVEL/). Absolute paths only.
std::vector<std::filesystem::path> core_program_candidates(const CorePlaces& places);
// A regular file (not a link), executable, owned by this user or by root.
bool is_trusted_core_program(const std::filesystem::path& path);
// The candidates that qualify, in order.
std::vector<std::filesystem::path> trusted_core_programs(const CorePlaces& places);

// A log above kCoreLogLimit bytes moves whole to "<log>.1" (replacing an older one) and a
// new log starts with kLogRotatedLine; a log of exactly the limit stays. Failures are ignored.
void rotate_core_log(const std::filesystem::path& log);
// The log opened for appending (created 0600 when missing, close-on-exec); -1 when it cannot be.
int open_core_log(const std::filesystem::path& log);

// The launch language: trimmed and upper-cased; "TR" when absent or blank.
std::string launch_language(const std::optional<std::string>& language);

struct LaunchRequest {
  std::string user_code;
  std::string device_id;
  bool is_paper = false;
  std::optional<std::string> language;
};

// --mode local --user-code U --device-id D --language L --port P [--paper].
std::vector<std::string> core_arguments(const LaunchRequest& request, std::uint16_t port);

// The running core is the caller's: its userCode and its deviceId both equal the request's
// (trimmed, ignoring ASCII case; an empty value never matches).
bool core_is_callers(const nlohmann::json& status, const LaunchRequest& request);

// "PLATFORM_CONFLICT:Bu bilgisayarda ... ('<core user>') ...".
std::string platform_conflict_text(std::string_view core_user);
// The same user's core under another device id: "PLATFORM_CONFLICT:Bu bilgisayarda ... ('<user>')
// ... ('<core device>') ... ('<own device>') ...". The user stays the first quoted name.
std::string device_conflict_text(std::string_view user, std::string_view core_device, std::string_view own_device);

// Who a running core serves, as far as it can be learned: its own /api/status answer (on
// one of its loopback ports, with our secret), else the --user-code and --device-id it was
// started with. A core is ended only when this shows it is the requester's.
struct CoreOwner {
  std::string user_code;
  std::string device_id;
  std::string source;  // "status" or "command line"
};

// Whom an action is for. Without a device id only the user code is compared.
struct CoreRequester {
  std::string user_code;
  std::optional<std::string> device_id;
};

// The owner a status answer names (its userCode and deviceId texts); none when it is not an
// object or names no user.
std::optional<CoreOwner> owner_from_status(const nlohmann::json& status);
// The owner a core's command line names (--user-code U / --user-code=U, the same for
// --device-id); none without a user code.
std::optional<CoreOwner> owner_from_arguments(const std::vector<std::string>& args);

enum class OwnerDifference { none, user, device };
// none when the owner is the requester's: both user codes non-empty and equal, and, when the
// requester names a device, both device ids non-empty and equal (trimmed, ASCII case ignored).
OwnerDifference owner_difference(const CoreOwner& owner, const CoreRequester& requester);
// The conflict text that names what differs (the user's, or the device's).
std::string owner_conflict_text(const CoreOwner& owner, const CoreRequester& requester);

// A process of our core program, run as this user, that holds the link's port or the data
// folder's lock, with its owner when it could be learned.
struct FoundCore {
  pid_t pid = -1;
  std::vector<std::uint16_t> ports;  // the TCP ports it listens on
  bool on_link_port = false;
  bool holds_data_lock = false;
  std::optional<CoreOwner> owner;
};

// This user's cores as /proc shows them: our core program, this user, and the link's port or
// the data folder's lock held. Their owners are read as CoreOwner says, each status request
// within `status_limit`.
runtime::Task<std::vector<FoundCore>> find_cores(CoreLink link, CorePlaces places,
                                                 std::chrono::milliseconds status_limit);
// A process named like the core, run as this user, holding the link's port or the data
// folder's lock.
bool is_core_process_running(const CoreLink& link, const CorePlaces& places);

// What ending the requester's cores did.
struct CoresEnded {
  std::vector<FoundCore> ended;  // proven the requester's, or the process this program started
  std::vector<FoundCore> left;   // another's, or not proven the requester's: never signalled
  bool child_killed = false;     // the started process had to be killed
};
// Ends the process this program started (`child`, when given) and every core proven the
// requester's: those that are still there after `grace` (0: at once) get SIGKILL, then a
// wait of at most 2 s until they have gone. Every other core is left as it is.
runtime::Task<CoresEnded> end_requesters_cores(CoreLink link, CorePlaces places, CoreRequester requester,
                                               std::optional<platform::ProcessHandle> child,
                                               std::chrono::milliseconds grace);

// The line of a core's output that says why it ended: the last one marked "❌", else the last
// one that reads as an error ("Fatal", "error", "Error", "failed"), else the last one that is
// not blank; of a long one its first and last 200 bytes. Empty when the output holds no line.
std::string last_error_line(std::string_view output);

// The line of a core's output that tells what troubles it: the last one marked "❌", else the
// last one that reads as an error, else the last one that reads as a warning; cut as
// last_error_line cuts. Empty text when no line reads as either.
struct TroubleLine {
  std::string text;
  bool warning = false;  // a warning, and nothing worse was written
};
TroubleLine last_trouble_line(std::string_view output);

// start_local_service: "resumed", "already_running", "started" or "spawned"; errors
// PLATFORM_CONFLICT:… (another user's core, or this user's under another device id, holds the
// port or the data folder), "quorvel-core (process N) …" (a core not proven this user's
// holds them), "quorvel-core binary not found among candidate paths",
// "Failed to get exe directory", "Failed to start quorvel-core: {cause}",
// "quorvel-core exited during start-up ({how}): {its last error line}", or the system's
// text when the program's own path is unknown.
runtime::Task<Result<std::string>> start_local_core(CoreLink link, LaunchRequest request, CorePlaces places);

// stop_local_service and the exit commands: "stopped", "force_stopped",
// "skipped_other_user", "skipped_other_device" or "skipped_active_daemon". Never fails.
struct StopHooks {
  std::function<void()> close_webapp_windows;  // empty: none
};
runtime::Task<std::string> stop_local_core(CoreLink link, std::optional<std::string> requested_user,
                                           CorePlaces places, StopHooks hooks = {},
                                           std::optional<std::string> requested_device = std::nullopt);

// The request of a stop_local_core that has begun and not come to its end: still running, or
// cut short (the program's stop cancels every running task at its next await). None once a
// stop has ended. The program's own end finishes it, so a core the user asked to stop does not
// outlive the program.
struct UnfinishedCoreStop {
  std::optional<std::string> requested_user;
  std::optional<std::string> requested_device;
};
std::optional<UnfinishedCoreStop> unfinished_core_stop();

// check_local_service_status, telling why the core this program started has not come up: the
// core's answer unchanged when it gives one; otherwise the offline object, with "reason" while
// the core this program started last is still the one it holds and has never answered:
// "quorvel-core exited during start-up ({how}): {its last error line}" once it has ended, else
// "quorvel-core (process N) is running but did not answer within S s of its start; its last
// error: {line} (log: {path})" ("its last warning: " when it wrote nothing worse; neither when
// it wrote neither).
runtime::Task<nlohmann::json> local_service_status(CoreLink link);

// Takes the handle out of the slot and lets go of it; the core keeps running.
runtime::Task<void> release_core_child();

}  // namespace quorvel::core_client
