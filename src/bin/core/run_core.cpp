#include "bin/core/run_core.hpp"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/core/assembly.hpp"
#include "bin/core/config.hpp"
#include "bin/core/data_folder_lock.hpp"
#include "bin/core/env_files.hpp"
#include "bin/core/identity.hpp"
#include "bin/core/shutdown.hpp"
#include "bin/core/startup.hpp"
#include "bin/core/startup_phases.hpp"
#include "bin/core/startup_tasks.hpp"
#include "ipc_auth/folders.hpp"

namespace quorvel::core {
namespace asio = boost::asio;

namespace {
constexpr auto stop_poll_interval = std::chrono::milliseconds(300);
}

runtime::Task<StopTrigger> wait_for_stop(asio::signal_set& signals,
                                         const std::atomic<bool>& running,
                                         runtime::Clock& clock) {
  // Shared with the handler, which outlives this wait when the running flag ends it.
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  signals.async_wait(
      [signalled](const boost::system::error_code&, int) { signalled->store(true); });
  while (true) {
    co_await clock.sleep_for(stop_poll_interval);
    if (signalled->load()) co_return StopTrigger::signal;
    if (!running.load()) co_return StopTrigger::command;
  }
}

namespace {
void ignore_signal(int) {}
}  // namespace

void ignore_broken_pipe() {
  // A handler that does nothing rather than SIG_IGN: the effect here is the same, but a
  // handler is reset by exec, so programs the core starts get the default back.
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

void exit_process(int status) {
  // A write under way is finished first, so no kept file is left half-replaced.
  files::close_writes_and_wait(kShutdownLimit);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

runtime::Task<void> run_core() {
  auto executor = co_await asio::this_coro::executor;
  // Taken before anything else, so that a stop asked for during start-up is kept and
  // handled in order once the core waits for it, instead of killing it half-started.
  asio::signal_set stop_signals(executor, SIGINT, SIGTERM);
  auto clock = runtime::system_clock();

  // Environment files, the data folder, leftovers of a crash, banner, configuration,
  // identity. The data folder first of all that touches files: a second core on it stops
  // here, before it has read or written anything of the first one's.
  load_env_files(default_env_file_locations());
  if (!hold_data_folder()) exit_process(1);
  ipc_auth::remove_leftover_temp_files();
  print_lines(banner_lines());
  CoreConfig config = load_core_config();
  co_await resolve_identity(config);
  print_lines(identity_block_lines(config));

  // The port first: a second core gives up here, before it has made anything.
  auto listener = co_await guard_local_port(config.port, executor, *clock);
  if (!listener) exit_process(1);

  auto assembled = co_await assemble_services(config, executor, clock);
  if (!assembled) {
    log::status_err(log::escape_for_log(assembled.error()));
    exit_process(101);  // an unrecoverable fault of the program itself
  }
  StartupServices& services = (*assembled)->services;

  // Credentials and mode, assets, registration, first market stream, settings and state,
  // the local API on the bound port, hydration.
  StartupOutcome outcome = co_await run_startup_phases(config, services, std::move(*listener));
  std::shared_ptr<CoreState> state = outcome.state;

  arm_engine_and_launch_tasks(state, services.engine, executor, outcome.credentials.live_credentials);

  const StopTrigger trigger = co_await wait_for_stop(stop_signals, *state->running, *clock);
  co_await shut_down(state, trigger);
}

}  // namespace quorvel::core
