#pragma once
// The stop barrier: one per runtime (per io_context). spawn() starts every task on a strand
// of its own that the barrier knows, so that a stop can end the task safely from any thread.
// Once a stop has begun:
//   - no task starts: spawn() drops the task (its frame is destroyed unrun), unless the
//     stop's own work spawns it; a task spawned earlier that has not run yet never runs;
//   - every running task but the stop's own is cancelled on its strand: the wait it is in
//     throws operation_aborted, and so does each later one, so it ends at its next await;
//   - a periodic loop (every) ends before its next tick, a delayed first tick included.
// The stop's own work runs through carry_stop (or is started with spawn_stop): it begins the
// stop, lets the cancelled tasks end, then runs its steps; tasks those steps spawn on the
// executor they run on (co_await this_coro::executor) carry the stop too. A task that block_on runs (a program's main body) is never cancelled; when it
// carries the stop, its steps run as a task of their own.
//
//   // the first step of a program's stop:
//   co_await runtime::carry_stop(stop_steps(state), *clock);

#include <chrono>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::runtime {

// How long the stop waits for the tasks it cancelled to end before its own steps go on
// (a task held in a call that cannot be interrupted is left behind then).
inline constexpr std::chrono::milliseconds kStopSettleLimit{1500};

// True once a stop has begun on the runtime behind `executor`.
bool stop_begun(const Executor& executor);

// Begins the stop on the runtime behind `executor` (later calls change nothing): from now on
// only the stop's own work starts tasks, and every other running task is cancelled.
void begin_stop(const Executor& executor);

// Closes the runtime behind `executor` to tasks for good, once its pool has stopped: from now
// on spawn() and its kin destroy the task they are given at once, unrun (a frame started now
// would be left in a queue that nothing drains any more). The runtime's teardown closes it too.
void close_to_tasks(const Executor& executor);

// The stop's own steps. Begins the stop, marks the calling task as carrying it, waits (up to
// `settle_limit` of `clock`) for the cancelled tasks to end, so that nothing they still print
// or send comes after the stop's first step, then runs `steps` and returns once they have
// ended (their exception passes through). Called outside a spawned task (a program's main
// body, a server's connection), the steps run as a task of their own that carries the stop,
// and the caller waits for it; cancelling the caller never cancels the steps. From a task the
// stop has already cancelled it throws operation_aborted: another stop is under way.
Task<void> carry_stop(Task<void> steps, Clock& clock, Clock::duration settle_limit = kStopSettleLimit);

// Runs `op` as one of the runtime's tasks, so that a stop ends it at its next await like any
// other, and waits for its end: true when it ran to its end, false when a stop cut it short or
// kept it from starting. Another exception of `op` passes through. Cancelling the caller
// cancels `op` (and still waits for it). For a program's main body, which a stop never
// cancels, to run the part of its work that a stop must cut short.
Task<bool> run_stoppable(Task<void> op, std::string name);

// Begins the stop and starts `task` as the stop's own (never cancelled by it, free to spawn).
void spawn_stop(const Executor& executor, Task<void> task, std::string name);

// spawn(), telling whether the task was started: false once the stop has begun (and the
// caller is not the stop's own work). For a caller that marked the task as under way first.
bool try_spawn(const Executor& executor, Task<void> task, std::string name);

}  // namespace quorvel::runtime
