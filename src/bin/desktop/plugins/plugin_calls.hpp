#pragma once
// The plug-in commands the shell serves itself ("plugin:<plug-in>|<command>"), reached after
// the access rules have admitted the call. The program's own commands go to the dispatcher.

#include <functional>
#include <memory>
#include <string_view>

#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/plugins/dialog_plugin.hpp"
#include "bin/desktop/plugins/path_plugin.hpp"

namespace quorvel::desktop {

struct PluginServices {
  PathFolders folders;
  std::shared_ptr<DialogBackend> dialogs;
};

bool is_plugin_command(std::string_view name);

// Answers a plug-in call, now or later, on the shell's main thread. A plug-in or command
// this program does not serve is answered with an error saying so.
void plugin_call(const PluginServices& services, CommandCall call);

// The shell's command handler: plug-in calls answered here, every other call handed to
// `program` (whose false leaves it "not found").
using ShellCommandHandler = std::function<bool(ShellHost&, CommandCall)>;
ShellCommandHandler with_plugin_calls(std::shared_ptr<const PluginServices> services, ShellCommandHandler program);

}  // namespace quorvel::desktop
