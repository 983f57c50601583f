#pragma once
// The set-up hook: run once by the shell on the main thread, after the window `main`
// exists and before the event loop. Starts the long-running tasks, prepares the main
// window and registers the listeners that hand work to the request queue.

#include <functional>
#include <memory>

#include "bin/desktop/startup/background.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

class ShellHost;
struct AppState;

// What the hook starts that other modules own; each may be left empty.
struct SetupServices {
  runtime::Executor executor;
  std::shared_ptr<runtime::Clock> clock;
  // The credential intake server (runs for the life of the process).
  std::function<runtime::Task<void>(std::shared_ptr<ShellHost>)> credential_server;
  // Empties the record of the local core process (closing its handles, leaving it running).
  std::function<void()> release_core_process;
  StartupCalls startup_calls;
  // Ends the process at once with the code (the watchdog's last stage, the close request).
  std::function<void(int)> exit_process;
};

void setup_app(std::shared_ptr<ShellHost> app, std::shared_ptr<AppState> state,
               SetupServices services);

}  // namespace quorvel::desktop
