#include "bin/desktop/dispatch/command_call.hpp"

namespace quorvel::desktop {

bool invoke_handler(ShellHost&, std::shared_ptr<AppState>, CommandCall) { return false; }

void register_command(std::string_view, CommandFn) {}

}  // namespace quorvel::desktop
