#pragma once
// The desktop shell on GTK 3 and WebKitGTK: one GtkApplication (single instance through
// the session bus unless the program runs as a service), the window `main` showing the
// embedded interface from the program's own URI scheme, and the command bridge
// (`window.quorvel.invoke / listen / emit`, page_bridge.hpp) between the pages and the
// program: every call and every event a page sends passes `check_access` first, judged by
// the frame that sent it.
//
// GTK runs on the main thread. Every ShellHost operation may be called from any thread;
// it is handed to the main thread. Command calls are handed to `invoke` on the main
// thread; their answers may come from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/shell/page_bridge.hpp"
#include "bin/desktop/shell/shell_host.hpp"

namespace quorvel::desktop {

struct ShellOptions {
  std::string app_id;          // the application's identity on the session bus
  bool single_instance = true;
  std::string start_page = "launcher.html";
  bool devtools = false;
  // Lets a WebDriver (WebKitWebDriver) drive the window `main`: its automation sessions get
  // that window's web view. Off unless the program was started with --automation.
  bool automation = false;
  // Called once on the main thread after `main` exists, before the first page is shown.
  std::function<void(std::shared_ptr<ShellHost>)> setup;
  // A later start's arguments (program path first) and working folder, on the main thread.
  std::function<void(ShellHost&, const std::vector<std::string>&, const std::string&)>
      on_second_instance;
  // The program's command handler: false leaves the call unanswered ("not found").
  std::function<bool(ShellHost&, CommandCall)> invoke;
  // Refusal text for a call the access rules do not allow; none lets it through. A page's
  // event comes as the call `plugin:event|emit` with the arguments {event, payload}.
  std::function<std::optional<std::string>(const CommandCall&)> check_access;
  // Debug and test builds only: a folder whose files are served before the embedded ones,
  // and a PNG file the first painted page is written to.
  std::optional<std::string> test_pages_dir;
  std::optional<std::string> snapshot_file;
  bool console_to_stdout = false;  // the pages' console messages on standard output
  // The wake lock asks the session (the platform's inhibitor); false keeps a backend a test installed.
  bool install_wake_lock_backend = true;
};

// Runs the application until it ends; returns the exit code. `args` are the process's
// arguments (program path first).
int run_shell(ShellOptions options, int argc, char** argv);

}  // namespace quorvel::desktop
