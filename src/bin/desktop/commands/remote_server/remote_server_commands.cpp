#include "bin/desktop/dispatch/arguments.hpp"
#include "bin/desktop/commands/remote_server/remote_server_commands.hpp"

#include <cstdlib>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "records/remote_server.hpp"
#include "remote_provisioner/api_keys_script.hpp"
#include "remote_provisioner/guides.hpp"
#include "remote_provisioner/provision.hpp"
#include "remote_provisioner/remote_status.hpp"
#include "remote_provisioner/remote_stop.hpp"
#include "remote_provisioner/ssh_process.hpp"
#include "remote_provisioner/vds_state.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::desktop {
namespace rp = remote_provisioner;
using nlohmann::json;

namespace {

Result<records::RemoteServerConfig> config_arg(const json& args) {
  const json value = args.is_object() && args.contains("config") ? args.at("config") : json();
  return records::read_remote_server_config(value);
}

// A record's compact text as the JSON value the interface receives.
json as_value(const std::string& text) { return json::parse(text); }

runtime::Task<Result<json>> provision(std::shared_ptr<const RemoteServerCommandDeps> deps, ShellHost* app,
                                      json args) {
  auto config = config_arg(args);
  if (!config) co_return Error("invalid args `config` for command `provision_remote_vds_server`: " + config.error());
  rp::ProvisionRequest request;
  request.config = std::move(*config);
  request.user_code = text_arg(args, "userCode").value_or("");
  request.device_id = text_arg(args, "deviceId").value_or("");
  request.language = text_arg(args, "language");
  request.is_paper = bool_arg(args, "isPaper");
  rp::ProvisionServices services;
  services.tools = deps->tools;
  services.emit = [app](const records::ProvisionProgress& progress) {
    app->emit_event("vds-provision-progress", as_value(records::serialize_provision_progress(progress)));
  };
  auto result = co_await rp::provision_remote_vds_server(std::move(request), std::move(services), deps->credentials_lock);
  if (!result) co_return Error(result.error());
  co_return as_value(records::serialize_provision_result(*result));
}

runtime::Task<Result<json>> save_state(json args) {
  rp::VdsStateArgs state;
  state.user_code = text_arg(args, "userCode").value_or("");
  state.user_name = text_arg(args, "userName");
  state.device_id = text_arg(args, "deviceId");
  state.vds_mode_enabled = bool_arg(args, "vdsModeEnabled");
  std::function<Result<std::string>()> save = [state] { return rp::save_vds_state(state); };
  auto path = co_await runtime::spawn_blocking(save);
  if (!path) co_return Error(path.error());
  co_return json(*path);
}

runtime::Task<Result<json>> load_state() {
  std::function<Result<std::string>()> load = [] { return rp::load_vds_state(); };
  auto text = co_await runtime::spawn_blocking(load);
  if (!text) co_return Error(text.error());
  co_return json(*text);
}

runtime::Task<Result<json>> remote_status(json args) {
  std::string base = ipc_auth::get_api_base_url();
  std::string user = text_arg(args, "userCode").value_or("");
  std::optional<std::string> device = text_arg(args, "deviceId");
  auto status = co_await rp::check_remote_core_status(std::move(base), std::move(user), std::move(device));
  if (!status) co_return Error(status.error());
  co_return json(*status);
}

runtime::Task<Result<json>> stop_server(std::shared_ptr<const RemoteServerCommandDeps> deps, json args) {
  auto config = config_arg(args);
  if (!config) co_return Error("invalid args `config` for command `stop_remote_vds_server`: " + config.error());
  std::optional<std::string> user = text_arg(args, "userCode");
  std::optional<std::string> device = text_arg(args, "deviceId");
  rp::RemoteTools tools = deps->tools;
  records::RemoteStopResult result =
      co_await rp::stop_remote_vds_server(std::move(*config), std::move(user), std::move(device), std::move(tools));
  co_return as_value(records::serialize_remote_stop_result(result));
}

runtime::Task<Result<json>> install_guide(std::shared_ptr<const RemoteServerCommandDeps> deps, json args) {
  std::string user = text_arg(args, "userCode").value_or("");
  std::string device = text_arg(args, "deviceId").value_or("");
  std::string language = text_arg(args, "language").value_or("TR");
  const bool paper = bool_arg(args, "isPaper").value_or(false);
  std::shared_ptr<runtime::AsyncMutex> lock = deps->credentials_lock;
  auto path = co_await rp::generate_vds_install_guide(std::move(user), std::move(device), std::move(language), paper,
                                                      std::move(lock));
  if (!path) co_return Error(path.error());
  if (deps->show_file) deps->show_file(*path);
  co_return json(*path);
}

runtime::Task<Result<json>> stop_guide(std::shared_ptr<const RemoteServerCommandDeps> deps, json args) {
  const std::string user = text_arg(args, "userCode").value_or("");
  const std::string device = text_arg(args, "deviceId").value_or("");
  const std::string language = text_arg(args, "language").value_or("TR");
  std::function<Result<std::string>()> write = [user, device, language] {
    return rp::generate_vds_stop_guide(user, device, language);
  };
  auto path = co_await runtime::spawn_blocking(write);
  if (!path) co_return Error(path.error());
  if (deps->show_file) deps->show_file(*path);
  co_return json(*path);
}

runtime::Task<Result<json>> api_keys_script(std::shared_ptr<const RemoteServerCommandDeps> deps, json args) {
  const std::string user = text_arg(args, "userCode").value_or("");
  const std::string language = text_arg(args, "language").value_or("TR");
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  auto path = rp::generate_api_keys_script(user, language, ec ? std::filesystem::path("/tmp") : temp);
  if (!path) co_return Error(path.error());
  log::info("quorvel", "📄 [generate_api_keys_script] Saved script to: {}", path->string());
  if (deps->show_file) deps->show_file(*path);
  co_return json(path->string());
}

}  // namespace

void open_with_desktop(const std::filesystem::path& file) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return;
  auto spec = std::make_shared<rp::ProcessSpec>();
  spec->program = "/usr/bin/xdg-open";
  spec->args = {file.string()};
  // Its own thread: the opener may take its time and nothing waits for it.
  std::thread([spec] {
    rp::ProcessControl control;
    (void)rp::run_process_blocking(*spec, control);
  }).detach();
}

void register_remote_server_commands(RemoteServerCommandDeps deps) {
  if (!deps.show_file) deps.show_file = open_with_desktop;
  auto d = std::make_shared<const RemoteServerCommandDeps>(std::move(deps));
  register_command("provision_remote_vds_server", [d](CommandContext& ctx, const json& args) {
    return provision(d, &ctx.app, args);
  });
  register_command("save_vds_state", [](CommandContext&, const json& args) { return save_state(args); });
  register_command("load_vds_state", [](CommandContext&, const json&) { return load_state(); });
  register_command("check_remote_core_status", [](CommandContext&, const json& args) { return remote_status(args); });
  register_command("stop_remote_vds_server", [d](CommandContext&, const json& args) { return stop_server(d, args); });
  register_command("generate_vds_install_guide",
                   [d](CommandContext&, const json& args) { return install_guide(d, args); });
  register_command("generate_vds_stop_guide", [d](CommandContext&, const json& args) { return stop_guide(d, args); });
  register_command("generate_api_keys_script",
                   [d](CommandContext&, const json& args) { return api_keys_script(d, args); });
}

}  // namespace quorvel::desktop
