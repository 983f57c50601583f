// The race is Asio's parallel group; its headers stay in this file.
#include "runtime/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <exception>

namespace quorvel::runtime {

namespace detail {

Task<void> race_with_timeout(Clock& clock, Task<void> op, Clock::duration limit) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto run_op = asio::co_spawn(executor, std::move(op), asio::deferred);
  auto run_timer = asio::co_spawn(executor, clock.sleep_for(limit), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(run_op), std::move(run_timer));
  // Whichever ends first cancels the other; both have ended when this returns.
  auto [order, op_error, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (op_error) std::rethrow_exception(op_error);
    co_return;
  }
  // The sleep ended first. If it ended by an exception, this task itself was cancelled:
  // pass that on. Otherwise the operation was cancelled for lack of time; whatever it
  // threw while unwinding is part of timing out.
  if (timer_error) std::rethrow_exception(timer_error);
}

namespace {
Task<void> mark_finished(Task<void> op, bool* finished) {
  co_await std::move(op);
  *finished = true;
}
}  // namespace

}  // namespace detail

Task<Timed<void>> with_timeout(Clock& clock, Task<void> op, Clock::duration limit) {
  bool finished = false;
  Task<void> recorded = detail::mark_finished(std::move(op), &finished);
  co_await detail::race_with_timeout(clock, std::move(recorded), limit);
  co_return Timed<void>(finished);
}

}  // namespace quorvel::runtime
