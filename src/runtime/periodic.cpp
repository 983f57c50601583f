#include "runtime/periodic.hpp"

#include <boost/asio/cancellation_state.hpp>

#include <exception>

#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_barrier.hpp"

namespace quorvel::runtime {

namespace {
constexpr std::string_view kPeriodicTarget = "quorvel_lib::runtime";

}  // namespace

Task<void> TickBody::operator()() const {
  if (plain_) {
    plain_();
    co_return;
  }
  if (coroutine_) co_await coroutine_();
}

Task<void> every(std::shared_ptr<Clock> clock, Clock::duration interval,
                 std::shared_ptr<std::atomic<bool>> running, TickBody body, std::string name,
                 EveryOptions options) {
  if (interval <= Clock::duration::zero()) {
    log::error(kPeriodicTarget, "[Runtime] Periodic task '{}' not started: interval must be positive",
               name);
    co_return;
  }
  // A stop that has begun ends the loop before any tick, the delayed first one included, even
  // where the loop runs in a task the stop does not cancel.
  const Executor executor = co_await boost::asio::this_coro::executor;
  Clock::time_point next = clock->monotonic();
  if (!options.tick_at_start) next += interval;
  while (running->load() && !stop_begun(executor)) {
    if (next > clock->monotonic()) co_await clock->sleep_until(next);
    if (!running->load() || stop_begun(executor)) break;
    std::exception_ptr failure;
    try {
      co_await body();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // The loop's own cancellation ends the loop; anything else is one failed tick.
      auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        std::rethrow_exception(failure);
      }
      log::error(kPeriodicTarget, "[Runtime] Periodic task '{}' failed: {}", name, describe_exception(failure));
    }
    next += interval;
    const Clock::time_point now = clock->monotonic();
    if (options.missed == MissedTicks::skip && next < now) {
      // Drop the ticks that are already past; the next one is the first still ahead.
      next += ((now - next) / interval + 1) * interval;
    }
  }
}

void run_every(const Executor& executor, std::shared_ptr<Clock> clock, Clock::duration interval,
               std::shared_ptr<std::atomic<bool>> running, TickBody body, std::string name,
               EveryOptions options) {
  Task<void> loop = every(std::move(clock), interval, std::move(running), std::move(body), name,
                          options);
  spawn(executor, std::move(loop), std::move(name));
}

}  // namespace quorvel::runtime
