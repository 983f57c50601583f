#include "bin/desktop/startup/program.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "auth/reports.hpp"
#include "bin/desktop/access/access_rules.hpp"
#include "bin/desktop/commands/cloud/cloud_commands.hpp"
#include "bin/desktop/commands/account/account_commands.hpp"
#include "bin/desktop/commands/credential_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "bin/desktop/startup/ordered_exit.hpp"
#include "core_tray/tray_window.hpp"
#include "hardware.hpp"
#include "ipc_auth/auth_token.hpp"
#include "net/http_client.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

// The mobile panel's web-app windows, through the tray module's window search.
runtime::Task<void> close_webapp_windows() {
  core_tray::close_webapp_windows();
  co_return;
}

// The ordered exit, as the command the pages call; the user is reported inactive through the
// account module.
runtime::Task<Result<nlohmann::json>> exit_command(std::shared_ptr<const auth::AccountContext> account,
                                                   CommandContext& ctx, nlohmann::json args) {
  ExitNeighbours neighbours;
  neighbours.report_login_status = [account](std::string user_code, std::optional<std::string> machine_id) {
    return auth::report_user_inactive(*account, std::move(user_code), std::move(machine_id));
  };
  neighbours.saved_user_code = saved_user_code;
  neighbours.machine_id = []() -> std::optional<std::string> {
    auto id = hardware::get_machine_id();
    if (!id) return std::nullopt;
    return id.value();
  };
  neighbours.close_webapp_windows = [] { return close_webapp_windows(); };
  neighbours.exit_process = end_process;
  // The shell outlives every command: a handle that owns nothing.
  std::shared_ptr<ShellHost> app(std::shared_ptr<ShellHost>(), &ctx.app);
  ExitArgs exit_args = exit_args_from_json(args);
  co_await exit_app(app, ctx.state, exit_args, neighbours);
  co_return nlohmann::json(nullptr);
}

// Every command family the program has.
void register_program_commands(Program& program) {
  const std::shared_ptr<AppState>& state = program.state;
  // The account commands, on the state's clients and its user-record lock.
  std::shared_ptr<const auth::AccountContext> account = account_context(*state, runtime::system_clock());
  register_account_commands(account);
  // The cloud proxies, grid sessions, device identity and sync, heartbeat and e-mail.
  register_cloud_commands(account);
  // The credential commands, under the state's credential lock; each change of the keys is
  // reported to the user's cloud record. The exchange client's key hand-over is not part of
  // this program yet.
  program.credential_deps = account_credential_deps(*state, account);
  register_credential_commands(program.credential_deps);
  // The ordered exit, as the command the pages call.
  register_command("exit_app", [account](CommandContext& ctx, const nlohmann::json& args) {
    return exit_command(account, ctx, args);
  });
  program.account = std::move(account);
}

}  // namespace

Result<Program> build_program(runtime::Runtime& rt) {
  // 6. The e-mail service.
  auto email = build_email_service(rt.executor());
  // 7, 8. The exchange client, with the e-mail service.
  auto client = std::make_shared<DesktopExchangeClient>();
  rt.block_on(client->set_email_service(email));
  // 9. The state's HTTP client.
  net::HttpClientOptions http_options;
  http_options.total_timeout = std::chrono::seconds(12);
  http_options.keep_cookies = true;
  if (std::string ca = settings::ca_bundle(); !ca.empty()) http_options.ca_file = std::filesystem::path(ca);
  auto http = net::HttpClient::create(rt.executor(), http_options);
  if (!http) return Error("Failed to create HTTP client: " + http.error());
  // 10. The shared state.
  Program program;
  program.state = make_app_state(client, std::make_shared<RequestQueue>(), email, std::move(http).value());
  register_program_commands(program);
  set_command_executor(rt.executor());
  return program;
}

std::optional<std::string> check_command_access(const CommandCall& call) {
  const bool plugin = call.name.rfind("plugin:", 0) == 0;
  Status allowed = plugin ? check_plugin_command(call.name, call.origin)
                          : check_program_command(call.name, call.origin);
  if (!allowed) return allowed.error();
  return std::nullopt;
}

std::optional<std::string> saved_user_code() {
  auto token = ipc_auth::load_auth_token();
  if (!token || !token.value()) return std::nullopt;
  return token.value()->user_code;
}

void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace quorvel::desktop
