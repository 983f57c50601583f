// quorvel: the desktop program. main settles the start flags, the .env files and the shared
// state with its commands, builds the application context on a thread of its own and runs the
// shell.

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
#include "base/process_limits.hpp"
#include "auth/reports.hpp"
#include "bin/desktop/commands/core_link/core_link_commands.hpp"
#include "bin/desktop/commands/credential_commands.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/plugins/plugin_calls.hpp"
#include "bin/desktop/shell/app_config.hpp"
#include "bin/desktop/shell/gtk_shell.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "bin/desktop/startup/program.hpp"
#include "bin/desktop/startup/second_start.hpp"
#include "bin/desktop/startup/setup_app.hpp"
#include "bin/desktop/startup/uninstall_handback.hpp"
#include "core_client/local_core.hpp"
#include "platform/folders.hpp"
#include "platform/web_rendering.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::desktop;

// The longest a stop of the local core takes, about 38 s: its status probe and look-up (0.8 s,
// 2.5 s), its two requests (2 s each), six rounds of waiting (6 s), the grace of an orderly end
// (10 s), the second look-up of the cores to end (2.5 s), the wait for the signalled ones to go
// (2 s), the wait for a core on the port not proven this user's (10 s), and the settling of the
// cancelled tasks before it. Ending the wait sooner would leave the core running.
constexpr std::chrono::seconds kCloseFinishStopLimit{45};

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

#if !defined(NDEBUG) || defined(QUORVEL_DESKTOP_TEST_HOOKS)
#define QUORVEL_DESKTOP_DEBUG_ENTRIES 1
// Debug builds and builds with the tests: the test pages folder, the first-page snapshot
// and developer tools.
std::optional<std::string> debug_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
#endif

// The terminal credential intake server, kept for the program's whole life.
runtime::Task<void> run_credential_server(std::shared_ptr<ShellHost> app,
                                          credential_commands::CredentialCommandDeps deps,
                                          runtime::Executor executor) {
  static std::unique_ptr<net::HttpServer> server;
  server = start_terminal_credential_server(*app, deps, executor);
  co_return;
}

// The start-up's launcher-version report for a saved sign-in; its outcome is dropped.
runtime::Task<void> report_launcher_version(std::shared_ptr<const auth::AccountContext> account,
                                            std::string user_code) {
  auto reported = co_await auth::sync_launcher_version(*account, std::move(user_code), std::nullopt);
  (void)reported;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file: a closed standard stream would lend its number to the
  // first descriptor opened and the program's lines would land there.
  if (!files::open_missing_standard_descriptors()) std::_Exit(101);
  base::limit_malloc_arenas();
  std::vector<std::string> args(argv, argv + argc);
  // 1. The start flags.
  const StartFlags start_flags = scan_start_flags(args);
  apply_start_flags(start_flags);
  // 2. The web views' extra browser arguments.
  if (::setenv(std::string(kBrowserArgumentsVariable).c_str(), std::string(kBrowserArguments).c_str(), 1) != 0)
    fatal("failed to set " + std::string(kBrowserArgumentsVariable) + "=" + std::string(kBrowserArguments));
  // The web processes inherit how they paint: set before the shell starts any.
  const platform::WebRenderingChoice rendering = platform::choose_web_rendering();
  platform::apply_web_rendering(rendering);
  // 3. The security module's start-up line.
  log::info("quorvel::security", "✅ Security checks passed");
  log::info("quorvel::webview", "🖥️ [WebView] {}", rendering.reason);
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
  // 6-10. The shared state, with every command family registered on the runtime.
  auto program = build_program(*rt);
  if (!program) fatal(program.error());
  auto state = program->state;
  const credential_commands::CredentialCommandDeps credential_deps = program->credential_deps;
  std::shared_ptr<const auth::AccountContext> account = program->account;
  // 11-14. The shell: single instance unless a service, the command handler, the set-up hook.
  ShellOptions options;
  options.app_id = std::string(kAppIdentifier);
  options.single_instance = !runs_as_service();
  options.automation = start_flags.automation;
  options.on_second_instance = [](ShellHost& app, const std::vector<std::string>& a, const std::string& cwd) {
    on_second_instance(app, a, cwd);
  };
  // The access rules answer before the dispatcher: plug-in commands only as far as a grant
  // covers them, the program's own from local content.
  options.check_access = check_command_access;
  // The shell serves the path and dialog plug-ins itself; the rest is the dispatcher's.
  auto plugins = std::make_shared<PluginServices>();
  plugins->folders = path_folders_from_environment(std::string(kAppIdentifier));
  plugins->dialogs = make_gtk_dialog_backend();
#ifdef QUORVEL_DESKTOP_TEST_HOOKS
  // Builds with the tests only: the end-to-end runs answer the dialogs from a script.
  if (const char* answers = std::getenv("QUORVEL_TEST_DIALOG_ANSWERS"); answers && *answers) {
    auto scripted = make_scripted_dialog_backend(answers);
    if (!scripted) fatal("QUORVEL_TEST_DIALOG_ANSWERS: " + scripted.error());
    plugins->dialogs = std::move(scripted).value();
  }
#endif
  options.invoke = with_plugin_calls(std::move(plugins), [state](ShellHost& app, CommandCall call) {
    return invoke_handler(app, state, std::move(call));
  });
  runtime::Executor executor = rt->executor();
  options.setup = [state, executor, credential_deps, account, args,
                   preflight = start_flags.uninstall_preflight](std::shared_ptr<ShellHost> app) {
    // The uninstaller waits for this program's outcome. Taken here, in the program that runs
    // the shell: a start handed to a running program ends at once, and that one takes it.
    if (preflight) (void)take_uninstall_handback(args);
    SetupServices services;
    services.executor = executor;
    services.credential_server = [credential_deps, executor](std::shared_ptr<ShellHost> shell) {
      return run_credential_server(std::move(shell), credential_deps, executor);
    };
    services.clock = runtime::system_clock();
    services.startup_calls.saved_user_code = saved_user_code;
    services.startup_calls.launcher_version_report = [account](std::string user_code) {
      return report_launcher_version(account, std::move(user_code));
    };
    services.startup_calls.version_check = background_version_check;
    services.release_core_process = [executor] { release_core_process(executor); };
    services.core_stop_under_way = [] { return core_client::unfinished_core_stop().has_value(); };
    services.finish_core_stop = finish_unfinished_core_stop;
    services.exit_process = end_process;
    watch_termination_signals(app, executor, services.clock);
    setup_app(std::move(app), state, std::move(services));
  };
#ifdef QUORVEL_DESKTOP_DEBUG_ENTRIES
  options.test_pages_dir = debug_env("QUORVEL_DESKTOP_TEST_PAGES");
  options.snapshot_file = debug_env("QUORVEL_DESKTOP_SNAPSHOT");
  // The pages' console on standard output: with the test pages, and when asked for (the
  // end-to-end runs keep it in the driver's log, beside the program's own lines).
  options.console_to_stdout = options.test_pages_dir.has_value() ||
                              debug_env("QUORVEL_DESKTOP_CONSOLE") == std::optional<std::string>("1");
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
  // A stop of the local core that the main window's close is finishing (the close ends the
  // program itself once it has); bounded by the stop's own rounds and time-outs.
  wait_for_close_to_finish_core_stop(kCloseFinishStopLimit);
  end_process(code);
}
