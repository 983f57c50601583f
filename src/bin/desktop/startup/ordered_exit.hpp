#pragma once
// The ordered exit (`exit_app`): leaves the core running or stops it, marks the user
// inactive in the vendor's records, closes every window and ends the process with 0.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

class ShellHost;
struct AppState;

struct ExitArgs {
  std::optional<bool> is_vds;
  std::optional<bool> is_session_takeover;
  std::optional<std::string> device_id;
  std::optional<std::string> user_code;
  std::optional<std::string> lang;
  std::optional<std::string> host_type;
  std::optional<bool> stop_service;
};

// The arguments as the dispatcher checked them (null and missing keys are absent).
ExitArgs exit_args_from_json(const nlohmann::json& args);

// "🚪 Exit command received, shutting down application (is_vds=Some(true), ...)...".
std::string exit_entry_line(const ExitArgs& args);

// What the exit calls of other modules; each may be left empty (then it does nothing).
struct ExitNeighbours {
  std::function<runtime::Task<void>()> close_webapp_windows;
  std::function<runtime::Task<void>(std::optional<std::string> user_code, std::optional<std::string> device_id)>
      stop_local_core;
  std::function<std::optional<std::string>()> saved_user_code;  // of the saved sign-in token
  std::function<std::optional<std::string>()> machine_id;
  // The account module's status report, run under the database settings' lock.
  std::function<runtime::Task<void>(std::string user_code, std::optional<std::string> machine_id)>
      report_login_status;
  std::optional<std::filesystem::path> vds_state_file;  // default: the roaming folder's
  std::shared_ptr<runtime::Clock> clock;
  std::function<void(int)> exit_process;
};

// The resolved user code and device id (untrimmed values, as given).
struct ExitIdentity {
  std::optional<std::string> user_code;
  std::optional<std::string> device_id;
};
ExitIdentity resolve_exit_identity(const ExitArgs& args, const ExitNeighbours& neighbours);

// The remote-server state file: <roaming app data>/quorvel/vds_state.json.
std::optional<std::filesystem::path> default_vds_state_file();

// Runs the exit; ends the process through `exit_process` (it returns only in tests).
runtime::Task<void> exit_app(std::shared_ptr<ShellHost> app, std::shared_ptr<AppState> state,
                             ExitArgs args, ExitNeighbours neighbours);

}  // namespace quorvel::desktop
