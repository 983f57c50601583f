#include "bin/core/run_core.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "bin/core/config.hpp"
#include "bin/core/env_files.hpp"
#include "bin/core/startup.hpp"

namespace quorvel::core {
namespace asio = boost::asio;

namespace {
constexpr auto stop_poll_interval = std::chrono::milliseconds(300);
}

asio::awaitable<StopTrigger> wait_for_stop(asio::signal_set& signals,
                                           const std::atomic<bool>& running) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the signal handler, which may outlive this wait when the running flag
  // ends it first.
  auto tick = std::make_shared<asio::steady_timer>(executor);
  auto signalled = std::make_shared<bool>(false);
  signals.async_wait([tick, signalled](const boost::system::error_code&, int) {
    *signalled = true;
    tick->cancel();
  });
  while (true) {
    tick->expires_after(stop_poll_interval);
    boost::system::error_code ec;
    co_await tick->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (*signalled) co_return StopTrigger::signal;
    if (!running.load()) co_return StopTrigger::command;
  }
}

void exit_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

asio::awaitable<void> run_core() {
  auto executor = co_await asio::this_coro::executor;
  // Taken before anything else, so that a stop asked for during start-up is kept and
  // handled in order once the core waits for it, instead of killing it half-started.
  asio::signal_set stop_signals(executor, SIGINT, SIGTERM);

  load_env_files(default_env_file_locations());
  print_lines(banner_lines());
  CoreConfig config = load_core_config();
  print_lines(identity_block_lines(config));

  auto running = std::make_shared<std::atomic<bool>>(true);
  const StopTrigger trigger = co_await wait_for_stop(stop_signals, *running);
  log::status("");
  log::status(trigger == StopTrigger::signal ? "CTRL+C signal received. Stopping QUORVEL Core..."
                                             : "Graceful shutdown initiated by command...");
  running->store(false);
  log::status("✅ QUORVEL Core gracefully exited.");
  exit_process(0);
}

}  // namespace quorvel::core
