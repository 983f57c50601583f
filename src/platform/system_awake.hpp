#pragma once
// Keeping the computer awake, and restart registration: what the desktop program asks of
// the system. The desktop shell installs the backend that holds a sleep inhibition through
// the session (GtkApplication inhibit); without one the requests succeed and do nothing.

#include <functional>
#include <string_view>

namespace quorvel::platform {

// keep_awake true: hold off system sleep (the display may still blank); false: allow it.
// Returns false when the system refused.
using SystemAwakeBackend = std::function<bool(bool keep_awake)>;

void set_system_awake_backend(SystemAwakeBackend backend);
bool request_system_awake(bool keep_awake);

// Asks the system to start the program again with `command_line` after a crash. No
// session service offers this here: a no-op that reports false.
bool register_application_restart(std::string_view command_line);
// Withdraws that registration (the safe uninstall); likewise a no-op that reports false.
bool unregister_application_restart();

}  // namespace quorvel::platform
