#pragma once
// The last step of an update: leave the restart instructions, run the update package and
// hand over to the new version. On Linux the update package is run to its end by this
// step (it replaces the program files in place), then the program starts itself again
// from its own path with its own argument vector and this process ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"

namespace quorvel::version_updater {

struct RestartHooks {
  // The program's orderly stop (engine stop, last state push), run before the package
  // starts; empty: none.
  std::function<runtime::Task<void>()> orderly_stop;
  // Ends the process with the code (tests replace it; default: the process ends at once).
  std::function<void(int)> exit_process;
  // Records how the attempt ended when the package fails after the orderly stop (status
  // "failed", reason "install_failed", the target version): the step then starts the old
  // program again instead of returning. Empty: nothing recorded. It runs after
  // orderly_stop, so that stop must leave file writes open.
  std::function<void(std::string_view status, std::string_view reason, std::string_view target_version)>
      record_result;
};

// How long the step waits for the update package before it gives up on it.
inline constexpr std::chrono::seconds kUpdatePackageLimit{300};

// Runs the update package to its end: the file itself (no shell) with "/S" "/UPDATE",
// QUORVEL_INSTALL_DIR set to install_dir, in a process group of its own, standard input
// from /dev/null, standard output and error ours, no other descriptor of ours. Empty when
// it ended with status 0, else what went wrong; a package still running at `limit` is
// killed with its whole group.
runtime::Task<std::string> run_update_package(std::filesystem::path package, std::filesystem::path install_dir,
                                              std::chrono::milliseconds limit = kUpdatePackageLimit);

// Runs the restart step for the downloaded and verified installer. Returns only on
// failure, with the error text that perform_update returns unchanged: the program path
// unknown, or the package not a runnable file (both before the orderly stop), or the
// program could not be started again. A package that runs and fails is recorded through
// record_result and the old program is started again; either way the process then ends
// through exit_process(0) (should that hook return, the step returns "").
runtime::Task<std::string> run_update_restart_step(std::string target_version,
                                                   std::filesystem::path installer_path,
                                                   RestartHooks hooks);

}  // namespace quorvel::version_updater
