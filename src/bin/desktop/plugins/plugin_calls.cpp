#include "bin/desktop/plugins/plugin_calls.hpp"

#include <string>


namespace quorvel::desktop {

bool is_plugin_command(std::string_view name) { return name.rfind("plugin:", 0) == 0; }

void plugin_call(const PluginServices& services, CommandCall call) {
  const std::string_view name = call.name;
  const auto bar = name.find('|');
  const std::string_view plugin = bar == std::string_view::npos ? name.substr(7) : name.substr(7, bar - 7);
  const std::string_view command = bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
  const nlohmann::json args = call.args.is_object() ? call.args : nlohmann::json::object();
  if (plugin == "path") {
    call.answer(path_plugin_call(services.folders, command, args));
    return;
  }
  if (plugin == "dialog" && services.dialogs) {
    dialog_plugin_call(*services.dialogs, command, args, std::move(call.answer));
    return;
  }
  call.answer(Error("Command " + std::string(name) + " is not supported by this program"));
}

ShellCommandHandler with_plugin_calls(std::shared_ptr<const PluginServices> services, ShellCommandHandler program) {
  return [services = std::move(services), program = std::move(program)](ShellHost& app, CommandCall call) {
    if (is_plugin_command(call.name)) {
      plugin_call(*services, std::move(call));
      return true;
    }
    return program ? program(app, std::move(call)) : false;
  };
}

}  // namespace quorvel::desktop
