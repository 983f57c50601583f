// The race behind with_timeout, by hand rather than with Asio's parallel_group. With Boost
// 1.81 the group is unsafe on a runtime of several threads: the first operation to finish
// cancels the other straight from the thread it finished on (a co_spawn'd operation behind
// the group gets no executor to hop to), while the other may be resuming on another thread
// and dropping the very cancellation hook being called. A co_spawn'd coroutine that is
// cancelled and then ends without suspending also throws out of its entry point and never
// completes, and the group then waits forever.
//
// Here both sides run as coroutines on one strand of the caller's executor, so the side that
// ends first cancels the other on the strand the other runs on. A cancellation is emitted only
// to a side whose body has started and not ended; a side that has not started sees a flag and
// never starts. A cancellation of the caller is handed to the strand explicitly (a post that
// holds the race state, not a pointer into the caller's cancellation hook; see
// strand_handoff.hpp). The caller resumes once both sides' coroutines have completed.

#include "runtime/timeout.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "runtime/strand_handoff.hpp"

namespace quorvel::runtime {

namespace detail {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kOp = 0;
constexpr std::size_t kSleep = 1;

// What the caller reads once both sides have ended.
struct RaceOutcome {
  int first = -1;  // the side whose body ended first; -1 when neither ran
  std::array<std::exception_ptr, 2> errors;
};

// Owned by the two sides' coroutines (and posts on their way to the strand); touched only on
// the strand. When the runtime tears the sides down unfinished, the parked caller goes with it.
struct Race final : HandOff {
  struct Side {
    bool started = false;
    bool ended = false;
    bool cancel_requested = false;
    asio::cancellation_signal signal;
  };

  explicit Race(asio::strand<Executor> s) : HandOff(s), strand(std::move(s)), outcome(std::make_shared<RaceOutcome>()) {}

  // The caller was cancelled: both sides are.
  void cancel() override {
    cancel_side(kOp);
    cancel_side(kSleep);
  }

  void cancel_side(std::size_t i) {
    Side& side = sides[i];
    side.cancel_requested = true;
    if (side.started && !side.ended) side.signal.emit(asio::cancellation_type::terminal);
  }

  void side_completed() {
    if (--remaining == 0) finish();
  }

  asio::strand<Executor> strand;
  std::array<Side, 2> sides;
  int remaining = 2;  // sides whose coroutine has not completed
  std::shared_ptr<RaceOutcome> outcome;
};

Task<void> run_side(std::shared_ptr<Race> race, std::size_t index, Task<void> body) {
  Race::Side& side = race->sides[index];
  if (!side.cancel_requested) {
    side.started = true;
    try {
      co_await std::move(body);
    } catch (...) {
      race->outcome->errors[index] = std::current_exception();
    }
    side.ended = true;
    if (race->outcome->first < 0) {
      race->outcome->first = static_cast<int>(index);
      race->cancel_side(index == kOp ? kSleep : kOp);
    }
  }
  // A cancelled co_spawn'd coroutine must still be able to complete: Boost 1.81's entry point
  // would otherwise throw from its last step instead of calling the completion.
  co_await asio::this_coro::throw_if_cancelled(false);
}

class SideDone {
 public:
  explicit SideDone(std::shared_ptr<Race> race) : race_(std::move(race)) {}
  void operator()(std::exception_ptr) const { race_->side_completed(); }

 private:
  std::shared_ptr<Race> race_;
};

}  // namespace

Task<void> race_with_timeout(Clock& clock, Task<void> op, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(asio::make_strand(executor));
  std::shared_ptr<RaceOutcome> outcome = race->outcome;
  std::weak_ptr<HandOff> weak_race = race;

  Task<void> sleep = clock.sleep_for(limit);
  SideDone op_done(race);
  SideDone sleep_done(race);
  asio::co_spawn(race->strand, run_side(race, kOp, std::move(op)),
                 asio::bind_cancellation_slot(race->sides[kOp].signal.slot(), std::move(op_done)));
  asio::co_spawn(race->strand, run_side(race, kSleep, std::move(sleep)),
                 asio::bind_cancellation_slot(race->sides[kSleep].signal.slot(), std::move(sleep_done)));
  race.reset();  // the sides own the race now: torn down with them, it takes the parked caller along

  // The sides are running: this task must wait for them even if it was cancelled already (a
  // cancellation only reaches the sides through the hook installed by the wait).
  const bool throws_on_cancel = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await wait_for_end(std::move(weak_race));
  co_await asio::this_coro::throw_if_cancelled(throws_on_cancel);

  if (outcome->first < 0) {
    // Cancelled before either side could start.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (outcome->first == static_cast<int>(kOp)) {
    if (outcome->errors[kOp]) std::rethrow_exception(outcome->errors[kOp]);
    co_return;
  }
  // The sleep ended first. If it ended by an exception, this task itself was cancelled: pass
  // that on. Otherwise the operation was cancelled for lack of time; whatever it threw while
  // unwinding is part of timing out.
  if (outcome->errors[kSleep]) std::rethrow_exception(outcome->errors[kSleep]);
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
