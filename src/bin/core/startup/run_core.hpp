#pragma once
// The core's start-up body and the end of its process.

#include <atomic>
#include <chrono>
#include <memory>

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

// Starts waiting for one of signals at once and returns the flag the wait sets when one
// arrives (a failed wait counts as a signal). Taken first thing, so that a stop asked for
// during start-up is seen at the next phase boundary rather than after arming.
std::shared_ptr<std::atomic<bool>> watch_stop_signals(boost::asio::signal_set& signals);

// Waits until the signal flag is set or running is cleared, both looked at every 300 ms
// of clock.
runtime::Task<StopTrigger> wait_for_stop(std::shared_ptr<std::atomic<bool>> signalled,
                                         const std::atomic<bool>& running,
                                         runtime::Clock& clock);
// The same, watching signals from now on.
runtime::Task<StopTrigger> wait_for_stop(boost::asio::signal_set& signals,
                                         const std::atomic<bool>& running,
                                         runtime::Clock& clock);

// A reader of the core's output that has gone away (`quorvel-core | head -n 1`, a log
// pipe whose reader died) must not end the core: its writes then fail and are dropped, and
// the core stops as usual. Called first thing in main.
void ignore_broken_pipe();

// The stop's one time limit, taken by whichever stop begins first (later calls change
// nothing): exit_process then waits for the file writes under way only until it ends.
void begin_stop(std::chrono::milliseconds limit);
// Ends the process with status 0 when the stop's limit has passed, whatever part of the stop
// is still running then. Call after begin_stop, from the core's own stop only.
void end_process_at_stop_limit();

// Waits for the file writes under way (for the rest of the stop's limit once a stop has
// begun, else up to the shutdown limit), flushes the console and ends the process at once
// with status: tasks still running are not awaited.
[[noreturn]] void exit_process(int status);

}  // namespace quorvel::core
