#include "bin/core/run_core.hpp"

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "bin/core/config.hpp"
#include "bin/core/env_files.hpp"
#include "bin/core/startup.hpp"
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

  // Environment files, leftovers of a crash, banner, configuration.
  load_env_files(default_env_file_locations());
  ipc_auth::remove_leftover_temp_files();
  print_lines(banner_lines());
  CoreConfig config = load_core_config();

  // Still to come before the identity block: the user code and device id settled at the
  // cloud. After it: the port guard and service assembly, exchange credentials and trading
  // mode, tracked assets and device registration, settings and kept files, hydration,
  // engine arming and the background tasks.
  print_lines(identity_block_lines(config));

  // Wait and stop. Service assembly will own this flag and hand it to the tasks.
  auto running = std::make_shared<std::atomic<bool>>(true);
  const StopTrigger trigger = co_await wait_for_stop(stop_signals, *running, *clock);
  log::status("");
  log::status(trigger == StopTrigger::signal ? "CTRL+C signal received. Stopping QUORVEL Core..."
                                             : "Graceful shutdown initiated by command...");
  running->store(false);
  log::status("✅ QUORVEL Core gracefully exited.");
  exit_process(0);
}

}  // namespace quorvel::core
