#pragma once
// with_timeout: races an operation against a Clock sleep. When the time is up first the
// operation is cancelled (Asio cancellation: its pending wait throws operation_aborted)
// and awaited until it has unwound, and the outcome says timed_out(). An exception the
// operation throws before the time is up passes through. Cancelling the calling task cancels
// both the operation and the sleep and passes through (operation_aborted, unless the operation
// still ended with its value); with_timeout returns only once both have ended. The operation
// runs on a strand of the calling task's executor, with the sleep.
//
//   Timed<Response> r = co_await with_timeout(*clock, fetch(url), std::chrono::seconds(10));
//   if (r.timed_out()) return fail("Request failed: timed out");
//   use(*r);

#include <optional>
#include <utility>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::runtime {

template <class T>
class Timed {
 public:
  explicit Timed(T value) : value_(std::move(value)) {}
  static Timed timed_out_now() { return Timed(); }

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  bool timed_out() const noexcept { return !ok(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Timed() = default;
  std::optional<T> value_;
};

template <>
class Timed<void> {
 public:
  explicit Timed(bool finished) : finished_(finished) {}
  bool ok() const noexcept { return finished_; }
  explicit operator bool() const noexcept { return ok(); }
  bool timed_out() const noexcept { return !finished_; }

 private:
  bool finished_;
};

namespace detail {
// Runs `op` against a sleep of `limit` on `clock`; `op` records its own completion.
Task<void> race_with_timeout(Clock& clock, Task<void> op, Clock::duration limit);

template <class T>
Task<void> store_result(Task<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}
}  // namespace detail

template <class T>
Task<Timed<T>> with_timeout(Clock& clock, Task<T> op, Clock::duration limit) {
  std::optional<T> out;
  Task<void> recorded = detail::store_result(std::move(op), &out);
  co_await detail::race_with_timeout(clock, std::move(recorded), limit);
  if (out) co_return Timed<T>(std::move(*out));
  co_return Timed<T>::timed_out_now();
}

Task<Timed<void>> with_timeout(Clock& clock, Task<void> op, Clock::duration limit);

}  // namespace quorvel::runtime
