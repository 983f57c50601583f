#include "bin/core/startup/run_core.hpp"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/core/startup/assembly.hpp"
#include "bin/core/startup/config.hpp"
#include "bin/core/links/core_updater.hpp"
#include "bin/core/startup/data_folder_lock.hpp"
#include "bin/core/startup/env_files.hpp"
#include "bin/core/startup/identity.hpp"
#include "bin/core/startup/shutdown.hpp"
#include "bin/core/startup/startup.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "bin/core/startup/startup_tasks.hpp"
#include "ipc_auth/folders.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_barrier.hpp"

namespace quorvel::core {
namespace asio = boost::asio;

namespace {
constexpr auto stop_poll_interval = std::chrono::milliseconds(300);
}

std::shared_ptr<std::atomic<bool>> watch_stop_signals(asio::signal_set& signals) {
  // Shared with the handler, which outlives the waits that read the flag.
  auto signalled = std::make_shared<std::atomic<bool>>(false);
  // The stop begins with the signal: from then on no task starts, and those running end at
  // their next await, while the main body makes its way to the stop's steps.
  runtime::Executor executor = signals.get_executor();
  signals.async_wait([signalled, executor](const boost::system::error_code&, int) {
    signalled->store(true);
    runtime::begin_stop(executor);
  });
  return signalled;
}

runtime::Task<StopTrigger> wait_for_stop(std::shared_ptr<std::atomic<bool>> signalled,
                                         const std::atomic<bool>& running,
                                         runtime::Clock& clock) {
  while (true) {
    co_await clock.sleep_for(stop_poll_interval);
    if (signalled->load()) co_return StopTrigger::signal;
    if (!running.load()) co_return StopTrigger::command;
  }
}

runtime::Task<StopTrigger> wait_for_stop(asio::signal_set& signals,
                                         const std::atomic<bool>& running,
                                         runtime::Clock& clock) {
  auto signalled = watch_stop_signals(signals);
  co_return co_await wait_for_stop(std::move(signalled), running, clock);
}

namespace {
void ignore_signal(int) {}

// The end of the stop's time limit on the steady clock, in its ticks; 0 while no stop has
// begun.
std::atomic<std::int64_t> stop_deadline{0};

std::chrono::steady_clock::time_point stop_deadline_point() {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(stop_deadline.load()));
}
}  // namespace

void begin_stop(std::chrono::milliseconds limit) {
  const auto at = std::chrono::steady_clock::now() + limit;
  std::int64_t none = 0;
  stop_deadline.compare_exchange_strong(none, std::max<std::int64_t>(at.time_since_epoch().count(), 1));
}

void end_process_at_stop_limit() {
  if (stop_deadline.load() == 0) return;
  std::thread([] {
    std::this_thread::sleep_until(stop_deadline_point());
    log::status_err("⚠️ [Core] The stop reached its time limit; ending the process now.");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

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
  // A write under way is finished first, so no kept file is left half-replaced; within a
  // stop, only for what is left of its limit.
  std::chrono::milliseconds wait = kShutdownLimit;
  if (stop_deadline.load() != 0) {
    wait = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      stop_deadline_point() - std::chrono::steady_clock::now()));
  }
  files::close_writes_and_wait(wait);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

namespace {

// The start-up from the credentials to the armed engine, as a task of its own: a stop ends it
// at its next await like any other task (the main body, which carries the stop, never is).
runtime::Task<void> start_services(StartupOutcome& out, CoreConfig& config, StartupServices& services,
                                   BoundListener listener,
                                   std::optional<runtime::BroadcastReceiver<records::CoreEvent>> first_receiver) {
  co_await run_startup_phases_into(out, config, services, std::move(listener));
  std::shared_ptr<CoreState> state = out.state;
  if (auto updater = std::dynamic_pointer_cast<VersionCoreUpdater>(services.updater)) updater->attach_state(state);
  // The last boundary: nothing is armed once a stop has been asked for.
  if (!state || out.stopped || !state->running->load() || runtime::stop_begun(services.executor)) co_return;
  arm_engine_and_launch_tasks(state, services.engine, services.executor, out.credentials.live_credentials,
                              std::move(first_receiver));
}

}  // namespace

runtime::Task<void> run_core() {
  auto executor = co_await asio::this_coro::executor;
  // Taken before anything else, and watched from the start: a stop asked for during
  // start-up ends it at the next phase boundary, before the engine is armed, and never
  // kills it half-started.
  asio::signal_set stop_signals(executor, SIGINT, SIGTERM);
  std::shared_ptr<std::atomic<bool>> signalled = watch_stop_signals(stop_signals);
  auto clock = runtime::system_clock();

  // Environment files, the data folder, leftovers of a crash, banner, configuration,
  // identity. The data folder first of all that touches files: a second core on it stops
  // here, before it has read or written anything of the first one's.
  load_env_files(default_env_file_locations());
  if (!hold_data_folder()) exit_process(1);
  ipc_auth::remove_leftover_temp_files();
  print_lines(banner_lines());
  CoreConfig config = load_core_config();
  // The lookups at the cloud and the port's retries are tasks a stop cuts short.
  StartupStop made_so_far;
  made_so_far.clock = clock;
  runtime::Task<void> identity = resolve_identity(config);
  std::string identity_name = "identity";
  const bool identified = co_await runtime::run_stoppable(std::move(identity), std::move(identity_name));
  if (*signalled || !identified) co_await shut_down_during_startup(config, made_so_far);
  print_lines(identity_block_lines(config));

  // The port first: a second core gives up here, before it has made anything.
  std::optional<Result<BoundListener>> listener;
  runtime::Task<void> guard = runtime::detail::store_into(guard_local_port(config.port, executor, *clock), &listener);
  std::string guard_name = "port guard";
  const bool guarded = co_await runtime::run_stoppable(std::move(guard), std::move(guard_name));
  if (*signalled || !guarded) co_await shut_down_during_startup(config, made_so_far);
  if (!*listener) exit_process(1);

  auto assembled = co_await assemble_services(config, executor, clock);
  if (!assembled) {
    log::status_err(log::escape_for_log(assembled.error()));
    exit_process(101);  // an unrecoverable fault of the program itself
  }
  StartupServices& services = (*assembled)->services;
  made_so_far.running = services.running;
  made_so_far.engine = services.core_engine;
  if (*signalled) co_await shut_down_during_startup(config, made_so_far);

  // Credentials and mode, assets, registration, first market stream, settings and state,
  // the local API on the bound port, hydration; each phase ends the start-up early once a
  // stop has been asked for.
  services.stop_requested = signalled;
  StartupOutcome outcome;
  runtime::Task<void> start =
      start_services(outcome, config, services, std::move(**listener), std::move((*assembled)->first_receiver));
  std::string start_name = "start-up";
  const bool started = co_await runtime::run_stoppable(std::move(start), std::move(start_name));
  std::shared_ptr<CoreState> state = outcome.state;
  if (!state) {
    if (outcome.registered) made_so_far.registered_gateway = services.sync_gateway;
    co_await shut_down_during_startup(config, made_so_far);
  }
  if (*signalled) co_await shut_down(state, StopTrigger::signal);
  // Stopped by command (the local stop route, a remote stop), whose own stop job ends the
  // process; or cut short by a stop of another kind.
  if (!state->running->load() || !started || runtime::stop_begun(executor))
    co_await shut_down(state, StopTrigger::command);

  const StopTrigger trigger = co_await wait_for_stop(signalled, *state->running, *clock);
  co_await shut_down(state, trigger);
}

}  // namespace quorvel::core
