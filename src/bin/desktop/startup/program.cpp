#include "bin/desktop/startup/program.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/signal_set.hpp>

#include "auth/reports.hpp"
#include "bin/desktop/access/access_rules.hpp"
#include "bin/desktop/commands/account/account_commands.hpp"
#include "bin/desktop/commands/app/app_commands.hpp"
#include "bin/desktop/commands/browser/browser_commands.hpp"
#include "bin/desktop/commands/cloud/cloud_commands.hpp"
#include "bin/desktop/commands/core_link/core_link_commands.hpp"
#include "bin/desktop/commands/credential_commands.hpp"
#include "bin/desktop/commands/exchange/exchange_commands.hpp"
#include "bin/desktop/commands/remote_server/remote_server_commands.hpp"
#include "bin/desktop/commands/trading/trading_commands.hpp"
#include "bin/desktop/commands/window/window_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "bin/desktop/startup/ordered_exit.hpp"
#include "core_tray/tray_window.hpp"
#include "hardware.hpp"
#include "ipc_auth/auth_token.hpp"
#include "net/http_client.hpp"
#include "platform/display_modes.hpp"
#include "settings.hpp"

namespace quorvel::desktop {
namespace {

// The mobile panel's windows: the browser window this program started, and the tray module's
// window search.
runtime::Task<void> close_webapp_windows() {
  close_mobile_panel_windows();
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
  neighbours.stop_local_core = [](std::optional<std::string> user, std::optional<std::string> device) {
    return stop_local_core_on_exit(std::move(user), std::move(device));
  };
  neighbours.exit_process = end_process;
  // The shell outlives every command: a handle that owns nothing.
  std::shared_ptr<ShellHost> app(std::shared_ptr<ShellHost>(), &ctx.app);
  ExitArgs exit_args = exit_args_from_json(args);
  co_await exit_app(app, ctx.state, exit_args, neighbours);
  co_return nlohmann::json(nullptr);
}

// Lets go of the started core's handle (the launcher's own exit leaves the core running).
runtime::Task<void> release_core(runtime::Executor executor) {
  release_core_process(executor);
  co_return;
}

// Every command family the program has.
void register_program_commands(Program& program, const runtime::Executor& executor) {
  const std::shared_ptr<AppState>& state = program.state;
  // The account commands, on the state's clients and its user-record lock.
  std::shared_ptr<const auth::AccountContext> account = account_context(*state, runtime::system_clock());
  register_account_commands(account);
  // The cloud proxies, grid sessions, device identity and sync, heartbeat and e-mail.
  register_cloud_commands(account);
  // The credential commands, under the state's credential lock; each change of the keys is
  // reported to the user's cloud record, and set_binance_credentials hands the keys to the
  // exchange client.
  program.credential_deps = account_credential_deps(*state, account);
  program.credential_deps.set_exchange_credentials = exchange_credentials_sink(state->binance_client);
  register_credential_commands(program.credential_deps);
  // The request queue, the ban record and the exchange's connectivity check.
  register_exchange_commands();
  // Orders, position mode, history, market data, streams and the trade export.
  TradingCommandDeps trading_deps;
  trading_deps.executor = executor;
  register_trading_commands(std::move(trading_deps));
  // Remote server provisioning, status and stop; the guides and the exchange-key script.
  RemoteServerCommandDeps remote_server_deps;
  remote_server_deps.credentials_lock = state->credentials_lock;
  register_remote_server_commands(std::move(remote_server_deps));
  // The ordered exit, as the command the pages call.
  register_command("exit_app", [account](CommandContext& ctx, const nlohmann::json& args) {
    return exit_command(account, ctx, args);
  });
  // The windows, the display and the wake lock.
  register_window_commands(WindowCommandDeps{runtime::system_clock()});
  // The life cycle, exit and restart, language and autostart; the core link's launch context
  // is registered after them and answers in their place.
  AppCommandDeps app_deps;
  app_deps.machine_id = []() -> std::optional<std::string> {
    auto id = hardware::get_machine_id();
    if (!id) return std::nullopt;
    return id.value();
  };
  app_deps.stop_local_core = [](std::optional<std::string> user, std::optional<std::string> device) {
    return stop_local_core_on_exit(std::move(user), std::move(device));
  };
  app_deps.release_local_core_process = [executor] { return release_core(executor); };
  app_deps.report_login_status = [account](std::string user_code, std::optional<std::string> machine_id) {
    return auth::report_user_inactive(*account, std::move(user_code), std::move(machine_id));
  };
  register_app_commands(std::move(app_deps));
  // External addresses, page fetches, the mobile panel and the in-app browser.
  register_browser_commands(BrowserCommandDeps{runtime::system_clock(), executor});
  // The core link: the local core's status, launch and stop, the commands routed through it,
  // the program's own updates and the safe uninstall.
  CoreLinkDeps core_link;
  core_link.credentials_lock = state->credentials_lock;
  core_link.exit_process = end_process;
  register_core_link_commands(std::move(core_link));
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
  program.state = make_app_state(client, email, std::move(http).value());
  register_program_commands(program, rt.executor());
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

namespace {

runtime::Task<void> end_after_termination_request(std::shared_ptr<runtime::Clock> clock) {
  co_await clock->sleep_for(std::chrono::milliseconds(200));
  end_process(0);
}

}  // namespace

void watch_termination_signals(std::weak_ptr<ShellHost> app, runtime::Executor executor,
                               std::shared_ptr<runtime::Clock> clock) {
  // The set lives in its own handler: one request ends the program.
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGTERM, SIGINT, SIGHUP);
  signals->async_wait([signals, app, executor, clock](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (auto shell = app.lock()) shell->exit_app(0);
    runtime::spawn(executor, end_after_termination_request(clock), "end after a termination request");
  });
}

void end_process(int code) {
  // A resolution the program set does not outlive it, whichever way it ends.
  platform::restore_display_mode_at_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace quorvel::desktop
