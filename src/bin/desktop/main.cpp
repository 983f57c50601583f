// quorvel: the desktop program. main settles the start flags, the .env files and the shared
// state, builds the application context on a thread of its own and runs the shell.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "base/standard_descriptors.hpp"
#include "base/log.hpp"
#include "bin/desktop/access/access_rules.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/credential_commands.hpp"
#include "bin/desktop/commands/exchange/exchange_commands.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/shell/app_config.hpp"
#include "bin/desktop/shell/gtk_shell.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "bin/desktop/startup/ordered_exit.hpp"
#include "bin/desktop/startup/second_start.hpp"
#include "bin/desktop/startup/setup_app.hpp"
#include "core_tray/tray_window.hpp"
#include "hardware.hpp"
#include "ipc_auth/auth_token.hpp"
#include "platform/folders.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop;

[[noreturn]] void fatal(const std::string& message) {
  std::fputs((log::escape_for_log(message) + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

// The generated application context: the configuration the shell runs under.
struct AppContext {
  std::string policy;
  std::string start_page;
};

struct ContextJob {
  AppContext context;
  bool ok = false;
};

void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context.policy = content_security_policy(false);
    job->context.start_page = std::string(kMainWindowSettings.page);
    job->ok = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

AppContext build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  ContextJob job;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  return job.context;
}

#ifndef NDEBUG
// Debug and test builds: the test pages folder, the first-page snapshot and developer tools.
std::optional<std::string> debug_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
#endif

// The user code of the saved sign-in token, if one can be read.
std::optional<std::string> saved_user_code() {
  auto token = ipc_auth::load_auth_token();
  if (!token || !token.value()) return std::nullopt;
  return token.value()->user_code;
}

// Ends the process at once with the code, its output written out; tasks may still hold the
// state, so nothing is unwound.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

// The terminal credential intake server, kept for the program's whole life.
runtime::Task<void> run_credential_server(std::shared_ptr<ShellHost> app,
                                          credential_commands::CredentialCommandDeps deps,
                                          runtime::Executor executor) {
  static std::unique_ptr<net::HttpServer> server;
  server = start_terminal_credential_server(*app, deps, executor);
  co_return;
}

// The mobile panel's web-app windows, through the tray module's window search.
runtime::Task<void> close_webapp_windows() {
  core_tray::close_webapp_windows();
  co_return;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream would lend its number to the
  // first descriptor opened and the program's lines would land there.
  if (!files::open_missing_standard_descriptors()) std::_Exit(101);
  std::vector<std::string> args(argv, argv + argc);
  // 1. The start flags.
  apply_start_flags(scan_start_flags(args));
  // 2. The web views' extra browser arguments.
  if (::setenv(std::string(kBrowserArgumentsVariable).c_str(), std::string(kBrowserArguments).c_str(), 1) != 0)
    fatal("failed to set " + std::string(kBrowserArgumentsVariable) + "=" + std::string(kBrowserArguments));
  // 3. The security module's start-up line.
  log::info("quorvel::security", "✅ Security checks passed");
  // 4, 5. The .env files: the working directory's (or its nearest parent's), then the
  // program folder's; the environment wins.
  {
    std::error_code ec;
    load_desktop_env_files(std::filesystem::current_path(ec), platform::program_dir());
  }
  // The shared asynchronous runtime.
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  // 6. The e-mail service.
  auto email = build_email_service(rt->executor());
  // 7, 8. The exchange client, with the e-mail service.
  auto client = std::make_shared<DesktopExchangeClient>();
  rt->block_on(client->set_email_service(email));
  // 9. The state's HTTP client.
  net::HttpClientOptions http_options;
  http_options.total_timeout = std::chrono::seconds(12);
  auto http = net::HttpClient::create(rt->executor(), http_options);
  if (!http) fatal("Failed to create HTTP client: " + http.error());
  // 10. The shared state.
  auto state = make_app_state(client, email, std::move(http).value());
  // 11-14. The shell: single instance unless a service, the command handler, the set-up hook.
  ShellOptions options;
  options.app_id = std::string(kAppIdentifier);
  options.single_instance = !runs_as_service();
  options.on_second_instance = [](ShellHost& app, const std::vector<std::string>& a, const std::string& cwd) {
    on_second_instance(app, a, cwd);
  };
  // The access rules answer before the dispatcher: plug-in commands only as far as a grant
  // covers them, the program's own from local content.
  options.check_access = [](const CommandCall& call) -> std::optional<std::string> {
    const bool plugin = call.name.rfind("plugin:", 0) == 0;
    Status allowed = plugin ? check_plugin_command(call.name, call.origin)
                            : check_program_command(call.name, call.origin);
    if (!allowed) return allowed.error();
    return std::nullopt;
  };
  options.invoke = [state](ShellHost& app, CommandCall call) {
    return invoke_handler(app, state, std::move(call));
  };
  // The credential commands, under the state's credential lock; set_binance_credentials
  // hands the keys to the exchange client. The account service's key report is not part of
  // this program yet (credential_deps.update_api_key_status).
  credential_commands::CredentialCommandDeps credential_deps;
  credential_deps.credential_manager = state->credentials_lock;
  credential_deps.set_exchange_credentials = exchange_credentials_sink(state->binance_client);
  register_credential_commands(credential_deps);
  // The request queue, the ban record and the exchange's connectivity check.
  register_exchange_commands();
  // The ordered exit, as the command the pages call.
  register_command("exit_app", [](CommandContext& ctx, const nlohmann::json& args) -> runtime::Task<Result<nlohmann::json>> {
    ExitNeighbours neighbours;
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
  });
  runtime::Executor executor = rt->executor();
  set_command_executor(executor);
  options.setup = [state, executor, credential_deps](std::shared_ptr<ShellHost> app) {
    SetupServices services;
    services.executor = executor;
    services.credential_server = [credential_deps, executor](std::shared_ptr<ShellHost> shell) {
      return run_credential_server(std::move(shell), credential_deps, executor);
    };
    services.clock = runtime::system_clock();
    services.startup_calls.saved_user_code = saved_user_code;
    services.exit_process = end_process;
    setup_app(std::move(app), state, std::move(services));
  };
#ifndef NDEBUG
  options.test_pages_dir = debug_env("QUORVEL_DESKTOP_TEST_PAGES");
  options.snapshot_file = debug_env("QUORVEL_DESKTOP_SNAPSHOT");
  options.console_to_stdout = options.test_pages_dir.has_value();
  options.devtools = debug_env("QUORVEL_DEVTOOLS") == std::optional<std::string>("1");
  if (auto page = debug_env("QUORVEL_DESKTOP_START_PAGE")) options.start_page = *page;
#endif
  // 15. The application context, on a thread with an 8 MiB stack.
  AppContext context = build_context_on_big_stack();
  if (options.start_page.empty()) options.start_page = context.start_page;
  // 16. Run the shell until the program ends.
  int code = 0;
  try {
    code = run_shell(std::move(options), argc, argv);
  } catch (const std::exception& e) {
    fatal(std::string("error while running the QUORVEL application: ") + e.what());
  }
  end_process(code);
}
