#pragma once
// The uninstaller's wait for the desktop program's safe uninstall. Started without
// /PREFLIGHT_DONE (from a menu or a terminal), the uninstaller makes a file of its own and
// starts the desktop program with kPreflightArgument and kHandbackArgument + that file's path.
// The program that shows the safe-uninstall dialog (the one started, or the one already
// running that a second start hands its arguments to) locks the file for as long as it runs
// and writes in it how the safe uninstall ended. The uninstaller reads the file once the lock
// is free: kHandedBack lets the removal go on; kCancelled, or nothing written (the program
// closed, killed or crashed), removes nothing.
//
// Header only: the uninstaller links none of the programs' libraries.

#include <string_view>

namespace quorvel::uninstall {

inline constexpr std::string_view kPreflightArgument = "--uninstall-preflight";
inline constexpr std::string_view kHandbackArgument = "--uninstall-handback=";

// The outcomes the program writes.
inline constexpr std::string_view kHandedBack = "handed-back";
inline constexpr std::string_view kCancelled = "cancelled";

}  // namespace quorvel::uninstall
