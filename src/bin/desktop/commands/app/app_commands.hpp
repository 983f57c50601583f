#pragma once
// The program's life-cycle commands: readiness, the first run and its set-up, the launch
// context, version and platform, the log call; the two ways the launcher ends the program
// (alone, or restarting it); the interface language, the tray's language and the start with
// the desktop session.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "bin/desktop/first_run/first_run.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

class ShellHost;

// What the family calls in other modules (the core link, the account records); each may be
// left empty: the default given with it applies.
struct AppCommandDeps {
  std::shared_ptr<runtime::Clock> clock;
  // The launch context (the core link's); default: launch_context_without_core.
  std::function<runtime::Task<nlohmann::json>(ShellHost&)> resolve_launch_context;
  // Lets go of the handle of a core this program started, leaving the core running.
  std::function<runtime::Task<void>()> release_local_core_process;
  // Stops the local core for the user (result and failure are the caller's to ignore).
  std::function<runtime::Task<void>(std::optional<std::string> user_code, std::optional<std::string> device_id)>
      stop_local_core;
  // The account records' login status, run under the database settings' lock.
  std::function<runtime::Task<void>(std::string user_code, std::optional<std::string> machine_id)>
      report_login_status;
  std::function<std::optional<std::string>()> machine_id;
  // Ends the process (default: end_process); it returns only in tests.
  std::function<void(int)> exit_process;
  // Starts the program afresh after this process has ended (default:
  // platform::relaunch_after_exit).
  std::function<Status(const std::filesystem::path&, const std::vector<std::string>&)> relaunch;
  // The command line as the program started (program first; default: the process's own).
  std::function<std::vector<std::string>()> arguments;
};

void register_app_commands(AppCommandDeps deps);

// The launch context as far as the program knows it without asking a core: the tray flag,
// the post-update state (its flag files removed), the saved sign-in and the first-run state;
// no core is reported running.
nlohmann::json launch_context_without_core(const FirstRunContext& ctx);

// <config home>/quorvel/selected_lang.txt; none without a home folder.
std::optional<std::filesystem::path> language_file();

// The autostart entry's name: <config home>/autostart/quorvel.desktop.
inline constexpr std::string_view kAutostartName = "quorvel";

}  // namespace quorvel::desktop
