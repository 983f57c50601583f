#pragma once
// The runtime: one io_context run by a small pool of threads. Tasks are coroutines
// (Task<T> = boost::asio::awaitable<T>) started with spawn(); program entry points and
// tests wait for a task with block_on().

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

namespace quorvel::runtime {

namespace detail {
template <class T>
Task<void> store_into(Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

class Runtime {
 public:
  // `threads` = 0 picks the default pool: kDefaultThreads, fewer on a machine with fewer
  // cores (at least 2).
  static constexpr std::size_t kDefaultThreads = 2;
  explicit Runtime(std::size_t threads = 0);
  // Stops and joins; tasks still pending are destroyed (their frames unwound) here.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context::executor_type executor() noexcept;
  boost::asio::io_context& context() noexcept;
  std::size_t thread_count() const noexcept;

  // Stops the pool: running handlers finish, nothing further runs. Idempotent.
  void stop();
  // Waits for the pool's threads to end (after stop()). Not from a runtime thread.
  void join();
  // True on one of this runtime's threads.
  bool running_in_this_thread() const noexcept;

  // Runs `task` on the pool and blocks the calling thread until it ends; returns its value
  // or rethrows its exception. For program entry and tests: calling it from a runtime
  // thread throws std::logic_error (it would deadlock). If the runtime is stopped before
  // the task ends, it throws std::runtime_error once the pool's threads have ended.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T>) {
      wait_for(std::move(task));
    } else {
      std::optional<T> out;
      wait_for(detail::store_into(std::move(task), &out));
      return std::move(*out);
    }
  }

 private:
  void wait_for(Task<void> task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True on a thread of any Runtime.
bool on_runtime_thread() noexcept;

// The text of a caught exception for a log line: its what(), or "unknown exception".
std::string describe_exception(const std::exception_ptr& error);

// Starts `task` detached, on a strand of its own that the runtime's stop barrier knows
// (stop_barrier.hpp). An exception escaping it is logged with the task's name
// ("[Runtime] Task '<name>' failed: <what>") and goes no further: the process lives on. Once
// the runtime's stop has begun the task is not started, unless the stop's own work spawns it;
// a task the stop cancels ends without that line.
void spawn(const Executor& executor, Task<void> task, std::string name);
void spawn(Runtime& runtime, Task<void> task, std::string name);

}  // namespace quorvel::runtime
