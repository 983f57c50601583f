#pragma once
// The set-up hook: run once by the shell on the main thread, after the window `main`
// exists and before the event loop. Starts the long-running tasks, prepares the main
// window and registers the listeners that hand work to the request queue.

#include <chrono>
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
  // Whether a stop of the local core is under way (none: never), and what finishes one that
  // the close cut short (none: nothing to finish).
  std::function<bool()> core_stop_under_way;
  std::function<runtime::Task<void>()> finish_core_stop;
  StartupCalls startup_calls;
  // Ends the process at once with the code (the watchdog's last stage, the close request).
  std::function<void(int)> exit_process;
};

void setup_app(std::shared_ptr<ShellHost> app, std::shared_ptr<AppState> state,
               SetupServices services);

// A main-window close during a stop of the local core finishes that stop before the program
// ends, but the shell ends as soon as its last window is gone: the program's entry waits here,
// after the shell has ended, up to `limit`, until the close has finished the stop. Returns at
// once when no such close is under way.
void wait_for_close_to_finish_core_stop(std::chrono::milliseconds limit);

}  // namespace quorvel::desktop
