#pragma once
// spawn_blocking: runs a blocking call (libssh, bcrypt, spreadsheet writing, large file
// I/O) on a worker pool of its own, never on the runtime's threads, and resumes the
// awaiting task with the call's value or exception.
//
//   auto hash_it = [&] { return hash_password(password); };
//   std::string hash = co_await spawn_blocking(hash_it);
//
// The callable is taken by reference, so it must be a named object: a lambda written
// inside the co_await expression is what GCC 12 miscompiles, and this makes it a compile
// error instead of a double free. The call cannot be interrupted: a cancelled or timed-out caller still waits until it
// returns. The pool belongs to the task's io_context and ends with it.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

namespace quorvel::runtime {

namespace detail {
Task<void> run_on_blocking_pool(std::function<void()>& call);
}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
Task<R> spawn_blocking(F& fn) {
  // `fn` lives in the caller's frame and `out` in this one; both wait for the call, so
  // passing them by reference is safe and lets move-only callables and results through.
  if constexpr (std::is_void_v<R>) {
    std::function<void()> call = [&fn] { fn(); };
    co_await detail::run_on_blocking_pool(call);
  } else {
    std::optional<R> out;
    std::function<void()> call = [&fn, &out] { out.emplace(fn()); };
    co_await detail::run_on_blocking_pool(call);
    co_return std::move(*out);
  }
}

}  // namespace quorvel::runtime
