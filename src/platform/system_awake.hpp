#pragma once
// Keeping the computer awake, and restart registration: what the desktop program asks of
// the system. Unless a backend is installed (tests install their own), the session is asked:
// logind's inhibitor lock, else the screen saver's inhibit call (session_inhibit.hpp).

#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::platform {

// keep_awake true: hold off system sleep (the display may still blank); false: allow it.
// Returns false when the system refused.
using SystemAwakeBackend = std::function<bool(bool keep_awake)>;

// nullptr: the session's inhibitor again.
void set_system_awake_backend(SystemAwakeBackend backend);
// The same as request_system_awake, with what refused and why: the session's own answers,
// or "the system refused" from an installed backend.
Status keep_system_awake(bool keep_awake);
bool request_system_awake(bool keep_awake);

// Asks the system to start the program again with `command_line` after a crash. No
// session service offers this here: a no-op that reports false.
bool register_application_restart(std::string_view command_line);
// Withdraws that registration (the safe uninstall); likewise a no-op that reports false.
bool unregister_application_restart();

}  // namespace quorvel::platform
