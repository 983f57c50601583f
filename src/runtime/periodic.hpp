#pragma once
// Periodic tasks: a loop that runs a body every `interval` of a Clock while a shared
// running flag is set. Clearing the flag stops the loop at its next tick (the body does
// not run again). The body is a plain function or a coroutine; an exception escaping it is
// logged and the loop goes on.
//
//   auto running = std::make_shared<std::atomic<bool>>(true);
//   run_every(ex, clock, 30s, running, [state] { return refresh(state); }, "balance refresh");
//   ...
//   running->store(false);

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::runtime {

enum class MissedTicks {
  skip,      // after a late tick, go on with the next tick still ahead (no bursts)
  catch_up,  // run every missed tick back to back, then keep the original rhythm
};

struct EveryOptions {
  MissedTicks missed = MissedTicks::skip;
  bool tick_at_start = false;  // run the body once right away, then every interval
};

// The body of a periodic task: callable as void() or as Task<void>().
class TickBody {
 public:
  template <class F, class R = std::invoke_result_t<F&>,
            class = std::enable_if_t<std::is_void_v<R> || std::is_same_v<R, Task<void>>>>
  TickBody(F f) {  // NOLINT(google-explicit-constructor): a lambda should just work
    if constexpr (std::is_void_v<R>) {
      plain_ = std::move(f);
    } else {
      coroutine_ = std::move(f);
    }
  }
  Task<void> operator()() const;

 private:
  std::function<void()> plain_;
  std::function<Task<void>()> coroutine_;
};

// The loop itself, to co_await inside a task of one's own. Build the TickBody as a named
// local first: a lambda inside the co_await expression is what GCC 12 miscompiles. Returns when the flag is found
// cleared; cancelling the task throws operation_aborted out of it. `name` labels the log
// line of a failed tick.
Task<void> every(std::shared_ptr<Clock> clock, Clock::duration interval,
                 std::shared_ptr<std::atomic<bool>> running, TickBody body, std::string name,
                 EveryOptions options = {});

// Spawns every(...) as a detached task of that name.
void run_every(const Executor& executor, std::shared_ptr<Clock> clock, Clock::duration interval,
               std::shared_ptr<std::atomic<bool>> running, TickBody body, std::string name,
               EveryOptions options = {});

}  // namespace quorvel::runtime
