#pragma once
// Internal: a task that waits for work running on a strand (its own or a connection's), safe
// against the task being cancelled at any moment.
//
// Not `co_await co_spawn(strand, op, use_awaitable)` nor Asio's parallel_group: with Boost
// 1.81, co_spawn forwards a cancellation of the calling task to the strand as a pointer into
// the caller's cancellation hook. When the work ends first (its result arrives just as a timer
// cancels the wait), the caller resumes and frees that hook, and the deferred cancellation then
// runs on freed memory. Here the caller's hook posts the cancellation to the strand holding
// the shared state, the state cancels the work there only while it still runs, and the caller
// resumes (on its own executor) only once the work has ended. Work that refers to the
// caller's frame is therefore safe: the frame cannot go before the work has ended.
//
//   auto state = std::make_shared<MyWork>(strand);   // derives from HandOff
//   ... co_spawn the work on `strand`; its completion calls state->finish() ...
//   std::weak_ptr<HandOff> weak = state;
//   state.reset();                                    // the work owns the state now
//   const bool throws = co_await asio::this_coro::throw_if_cancelled();
//   co_await asio::this_coro::throw_if_cancelled(false);  // must wait even when cancelled
//   co_await wait_for_end(std::move(weak));
//   co_await asio::this_coro::throw_if_cancelled(throws);
//
// on_strand() below is that pattern for one operation with a value.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/task.hpp"

namespace quorvel::runtime::detail {

// The waiting task, parked until the work has ended.
class Parked {
 public:
  virtual ~Parked() = default;
  virtual void resume() = 0;  // posts the task's continuation to its own executor
};

template <class Handler>
class ParkedFor final : public Parked {
 public:
  explicit ParkedFor(Handler handler) : handler_(std::move(handler)) {}
  void resume() override {
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex, Continue(std::move(handler_)));
  }

 private:
  class Continue {
   public:
    explicit Continue(Handler h) : handler_(std::move(h)) {}
    void operator()() {
      boost::asio::get_associated_cancellation_slot(handler_).clear();  // the hand-off's hook is done
      std::move(handler_)();
    }

   private:
    Handler handler_;
  };
  Handler handler_;
};

// State shared by a waiting task and its work. Owned by the work (its coroutines and the posts
// on their way to the strand); touched only on the strand. When the runtime tears the work down
// unfinished, the parked task goes with it.
class HandOff {
 public:
  explicit HandOff(Executor strand) : strand_(std::move(strand)) {}
  virtual ~HandOff() = default;
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;

  const Executor& strand() const noexcept { return strand_; }
  bool ended() const noexcept { return ended_; }

  // On the strand: the work has ended; the waiting task resumes.
  void finish() {
    ended_ = true;
    if (parked_) std::exchange(parked_, nullptr)->resume();
  }

  // On the strand, only while the work has not ended: the waiting task was cancelled.
  virtual void cancel() = 0;

  // On the strand: parks `task` until the work ends, or resumes it now if it has.
  void park(std::unique_ptr<Parked> task) {
    if (ended_)
      task->resume();
    else
      parked_ = std::move(task);
  }

 private:
  Executor strand_;
  bool ended_ = false;
  std::unique_ptr<Parked> parked_;
};

// The waiting task's cancellation hook: hands the cancellation to the strand.
class CancelHandOff {
 public:
  explicit CancelHandOff(std::weak_ptr<HandOff> state) : state_(std::move(state)) {}
  void operator()(boost::asio::cancellation_type_t type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto state = state_.lock();
    if (!state) return;
    boost::asio::post(state->strand(), [state] {
      if (!state->ended()) state->cancel();
    });
  }

 private:
  std::weak_ptr<HandOff> state_;
};

class ParkOnHandOff {
 public:
  explicit ParkOnHandOff(std::weak_ptr<HandOff> state) : state_(std::move(state)) {}
  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<Parked> parked = std::make_unique<ParkedFor<H>>(std::forward<Handler>(handler));
    auto state = state_.lock();
    if (!state) {  // the work has ended and let go of its state already
      parked->resume();
      return;
    }
    // The slot belongs to the waiting task; the hook only ever posts to the strand.
    if (slot.is_connected()) slot.template emplace<CancelHandOff>(state_);
    boost::asio::post(state->strand(), [state, p = std::move(parked)]() mutable { state->park(std::move(p)); });
  }

 private:
  std::weak_ptr<HandOff> state_;
};

// Waits until the work behind `state` has ended; a cancellation of the waiting task is handed
// to the work. Await it with throw_if_cancelled off, or a cancellation arriving just before
// would throw here and leave the work running.
inline Task<void> wait_for_end(std::weak_ptr<HandOff> state) {
  ParkOnHandOff park(std::move(state));
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(std::move(park),
                                                                                     boost::asio::use_awaitable);
}

// --- on_strand: one operation on a strand for a task elsewhere ---------------------------------

template <class T>
struct StrandCallResult {
  std::exception_ptr error;
  std::optional<T> value;
};

template <class T>
struct StrandCall final : HandOff {
  explicit StrandCall(Executor strand) : HandOff(std::move(strand)), result(std::make_shared<StrandCallResult<T>>()) {}
  void cancel() override { signal.emit(boost::asio::cancellation_type::terminal); }
  boost::asio::cancellation_signal signal;  // to the operation; emitted on the strand only
  std::shared_ptr<StrandCallResult<T>> result;
};

template <class T>
class StrandCallDone {
 public:
  explicit StrandCallDone(std::shared_ptr<StrandCall<T>> call) : call_(std::move(call)) {}
  void operator()(std::exception_ptr error, T value) const {
    call_->result->error = error;
    if (!error) call_->result->value.emplace(std::move(value));
    call_->finish();
  }

 private:
  std::shared_ptr<StrandCall<T>> call_;
};

// The operation's entry: a cancelled co_spawn'd coroutine that ends without suspending again
// would otherwise throw out of Boost 1.81's entry point and never complete.
template <class T>
Task<T> run_to_completion(Task<T> op) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  T value = co_await std::move(op);
  co_return value;
}

// Runs `op` on `strand` and gives its result (or rethrows its exception) to the calling task.
// Cancelling the calling task cancels `op` (on the strand) and still waits for its result.
// The calling task must run on the strand's execution context, which must outlive the call.
template <class T>
Task<T> on_strand(Executor strand, Task<T> op) {
  static_assert(!std::is_void_v<T>, "on_strand hands back a value");
  auto call = std::make_shared<StrandCall<T>>(strand);
  std::shared_ptr<StrandCallResult<T>> result = call->result;
  std::weak_ptr<HandOff> weak = call;
  StrandCallDone<T> done(call);
  auto slot = call->signal.slot();
  boost::asio::co_spawn(strand, run_to_completion(std::move(op)),
                        boost::asio::bind_cancellation_slot(slot, std::move(done)));
  call.reset();  // the operation owns the state now
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await wait_for_end(std::move(weak));
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  if (result->error) std::rethrow_exception(result->error);
  co_return std::move(*result->value);
}

}  // namespace quorvel::runtime::detail
