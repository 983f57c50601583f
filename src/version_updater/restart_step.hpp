#pragma once
// The last step of an update: leave the restart instructions, run the update package and
// hand over to the new version. On Linux the update package is run to its end by this
// step (it replaces the program files in place), then the program starts itself again
// from its own path with its own argument vector and this process ends.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/task.hpp"

namespace quorvel::version_updater {

struct RestartHooks {
  // The program's orderly stop (engine stop, last state push), run before the package
  // starts; empty: none.
  std::function<runtime::Task<void>()> orderly_stop;
  // Ends the process with the code (tests replace it; default: the process ends at once).
  std::function<void(int)> exit_process;
};

// Runs the restart step for the downloaded and verified installer. Returns only on
// failure, with the error text that perform_update returns unchanged.
runtime::Task<std::string> run_update_restart_step(std::string target_version,
                                                   std::filesystem::path installer_path,
                                                   RestartHooks hooks);

}  // namespace quorvel::version_updater
