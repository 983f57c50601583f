#pragma once
// The core link's commands: the local core's status, launch and stop, the orders, positions
// and balance asked of the core first, the engine heartbeat, the core's data, the key
// hand-over, the launch context, the program's own updates and the safe uninstall. Each
// reads its arguments and calls the core client module (core_client/), which holds the work.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

struct CoreLinkDeps {
  // AppState's credential lock, held around each load or save of stored exchange keys.
  std::shared_ptr<runtime::AsyncMutex> credentials_lock = std::make_shared<runtime::AsyncMutex>();
  // Ends the process at once (after an update, after the safe uninstall's hand-over).
  std::function<void(int)> exit_process;
};

void register_core_link_commands(CoreLinkDeps deps);

// The stop behind stop_local_service, for the exit commands (the answer is dropped).
runtime::Task<void> stop_local_core_on_exit(std::optional<std::string> user_code,
                                            std::optional<std::string> device_id);

// Runs again, to its end, a stop of the local core that began and did not end (the main
// window's close cancels it with every other task); nothing when there is none.
runtime::Task<void> finish_unfinished_core_stop();

// Lets go of the started core's handle, leaving it running (the main window's close).
void release_core_process(const runtime::Executor& executor);

// The version check the set-up runs once in the background (its answer is dropped).
runtime::Task<void> background_version_check();

}  // namespace quorvel::desktop
