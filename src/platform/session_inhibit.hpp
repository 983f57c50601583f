#pragma once
// Keeping this computer from sleeping while the program trades, the way a Linux session
// offers it: an inhibitor lock of logind (org.freedesktop.login1.Manager.Inhibit on the
// system bus, "sleep:idle" in "block" mode, held as long as its descriptor stays open), else
// the screen saver's inhibit call of the session (org.freedesktop.ScreenSaver.Inhibit on the
// session bus, held by its cookie). The buses are those of DBUS_SYSTEM_BUS_ADDRESS and
// DBUS_SESSION_BUS_ADDRESS (else the usual places), read at every attempt.

#include <string_view>

#include "base/result.hpp"

namespace quorvel::platform {

inline constexpr std::string_view kInhibitWho = "Quorvel";
inline constexpr std::string_view kInhibitWhy = "Trading engine is running";

// Takes an inhibitor unless one is held. Error: what each way answered, e.g.
// "logind Inhibit failed: <cause>; org.freedesktop.ScreenSaver.Inhibit failed: <cause>".
Status hold_sleep_inhibitor();
// Lets go of the inhibitor held (closes logind's descriptor, or calls UnInhibit with the
// cookie). Nothing when none is held.
void release_sleep_inhibitor();
// Which way holds it now: "logind", "screensaver", or "" when none is held.
std::string_view sleep_inhibitor_holder();

}  // namespace quorvel::platform
