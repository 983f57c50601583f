#pragma once
// A later start of the program while it runs: the running instance brings its main window
// forward and tells the page why it was started again.

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {

class ShellHost;

enum class SecondStartReason { uninstall_preflight, return_to_login, from_tray };

struct SecondStartAction {
  SecondStartReason reason;
  std::string line;    // written to standard output
  std::string script;  // evaluated in the main window
};

// The reason a second start's arguments carry (whole, case-sensitive matches; the first of
// uninstall preflight, return to login, from tray wins); none for anything else.
std::optional<SecondStartAction> second_start_action(const std::vector<std::string>& args);

// The debugging line: "QUORVEL, [\"arg\", ...], <cwd>".
std::string second_start_line(const std::vector<std::string>& args, const std::string& cwd);

// The handler: writes the line, raises `main` (nothing more when it does not exist), sets
// the flag of the reason (for the uninstall preflight also takes the uninstaller's hand-back
// file) and runs its script.
void on_second_instance(ShellHost& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace quorvel::desktop
