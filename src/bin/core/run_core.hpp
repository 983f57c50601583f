#pragma once
// The core's start-up body and the end of its process.

#include <atomic>

#include <boost/asio/signal_set.hpp>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// Brings the core up phase by phase, waits for the stop and ends the process itself
// (status 0 after an orderly stop). Never returns.
runtime::Task<void> run_core();

enum class StopTrigger {
  signal,   // CTRL+C or SIGTERM
  command,  // the running flag was cleared
};

// Waits until one of signals arrives or running is cleared, both looked at every 300 ms
// of clock. A failed signal wait counts as a signal.
runtime::Task<StopTrigger> wait_for_stop(boost::asio::signal_set& signals,
                                         const std::atomic<bool>& running,
                                         runtime::Clock& clock);

// A reader of the core's output that has gone away (`quorvel-core | head -n 1`, a log
// pipe whose reader died) must not end the core: its writes then fail and are dropped, and
// the core stops as usual. Called first thing in main.
void ignore_broken_pipe();

// Flushes the console and ends the process at once with status: tasks still running are
// not awaited.
[[noreturn]] void exit_process(int status);

}  // namespace quorvel::core
