#pragma once
// The desktop program's side of the uninstaller's wait (bin/uninstall/handback.hpp): the
// file the uninstaller named, held locked until the program ends, and the outcome written
// into it.

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// Takes the file that an argument "--uninstall-handback=PATH" names: a regular file of this
// user, opened (kept from the programs this one starts) and locked for the rest of the
// process. False when no argument names one or it cannot be taken.
bool take_uninstall_handback(const std::vector<std::string>& args);

// Writes the outcome (uninstall::kHandedBack or kCancelled) into every file taken, in place
// of what was there.
void tell_uninstall_handback(std::string_view outcome);

}  // namespace quorvel::desktop
