#pragma once
// Opens a web address in the user's default browser, outside the program's own windows.

#include <string_view>

#include "base/result.hpp"

namespace quorvel::auth {

// Hands an http or https address to `xdg-open` (found on PATH), as one argument of its own:
// no shell reads it. Any other target is refused without starting anything. Returns once
// xdg-open has taken or refused the address. `maximized` is a wish xdg-open cannot pass on.
// Errors: "Only http and https addresses can be opened", "Failed to start xdg-open: {cause}",
// "xdg-open failed with code {exit code}".
Status open_with_shell(std::string_view target, bool maximized);

// True for an absolute http or https address with a host and no blank or control character.
bool is_web_address(std::string_view target);

}  // namespace quorvel::auth
