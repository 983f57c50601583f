#pragma once
// Internal to the HTTP clients (http_client.cpp, keepalive_client.cpp): the hand-back of a
// finished request to the task awaiting it. Asio only; include it from those files alone.
//
// A client's engine may run on another io_context than the tasks awaiting its requests (the
// exchange client keeps one network thread for the tasks of every runtime), and a runtime may
// be destroyed the moment its task has its answer, or while the task still waits.
//
// A task waiting for its request parks a Waiter (its completion handler) in the request's
// HandbackSlot. Whoever ends the wait (the engine when the request is done, a cancellation of
// the task) takes the waiter out under the gate's lock and, still under it, posts one plain
// function to the task's own executor that resumes the task, then lets go of the waiter's hold
// on the task's context. When the task's context shuts down it takes the waiters still parked
// out (under the same lock) and tears them down, like its own pending operations; a request
// that ends later finds no waiter and drops its answer. So the engine never touches a context
// that is being destroyed, and has let go of it before the resumed task can end and its
// runtime go.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorvel::net::detail {

namespace handback_asio = boost::asio;

// One waiting task; everything in it is touched only under its gate's lock.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the task on its own executor with `ec`, then releases the waiter's hold on the
  // task's context.
  virtual void hand_back(boost::system::error_code ec) = 0;
};

struct HandbackSlot;

// Per execution context: shared by the context's HandbackService and every request whose
// task waits in that context.
struct HandbackGate {
  std::mutex mutex;
  std::unordered_set<HandbackSlot*> parked;  // slots with a waiter in them
};

// The part of a request that the hand-back works on. A request derives from it and is held
// by shared_ptr (the engine while it runs, the awaiting task until it has read the outcome).
struct HandbackSlot {
  explicit HandbackSlot(std::shared_ptr<HandbackGate> g) : gate(std::move(g)) {}
  virtual ~HandbackSlot() = default;
  HandbackSlot(const HandbackSlot&) = delete;
  HandbackSlot& operator=(const HandbackSlot&) = delete;

  // Under gate->mutex: whether the engine is done with the request, and the task waiting
  // for that.
  const std::shared_ptr<HandbackGate> gate;
  bool finished = false;
  std::unique_ptr<Waiter> waiter;
};

class HandbackService : public handback_asio::execution_context::service {
 public:
  static inline handback_asio::execution_context::id id;
  explicit HandbackService(handback_asio::execution_context& context)
      : handback_asio::execution_context::service(context), gate(std::make_shared<HandbackGate>()) {}

  void shutdown() override {
    std::vector<std::unique_ptr<Waiter>> doomed;
    {
      std::lock_guard<std::mutex> lock(gate->mutex);
      for (HandbackSlot* slot : gate->parked) doomed.push_back(std::move(slot->waiter));
      gate->parked.clear();
    }
    // Destroying a waiter destroys its task's frame, which may drop the last hold on the
    // request: outside the lock.
    doomed.clear();
  }

  const std::shared_ptr<HandbackGate> gate;
};

inline std::shared_ptr<HandbackGate> gate_of(const handback_asio::any_io_executor& ex) {
  handback_asio::execution_context& context =
      handback_asio::query(ex, handback_asio::execution::context_as<handback_asio::execution_context&>);
  return handback_asio::use_service<HandbackService>(context).gate;
}

// Runs on the task's executor: resumes the task.
template <class Handler>
class Resume {
 public:
  Resume(Handler handler, boost::system::error_code ec) : handler_(std::move(handler)), ec_(ec) {}
  void operator()() {
    // The cancellation hook of the wait has nothing more to do.
    handback_asio::get_associated_cancellation_slot(handler_).clear();
    std::move(handler_)(ec_);
  }

 private:
  Handler handler_;
  boost::system::error_code ec_;
};

template <class Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler handler)
      : handler_(std::move(handler)),
        hold_(handback_asio::prefer(handback_asio::get_associated_executor(handler_),
                                    handback_asio::execution::outstanding_work.tracked)) {}

  void hand_back(boost::system::error_code ec) override {
    auto ex = handback_asio::get_associated_executor(handler_);
    // A plain function: no work tracking of its own on the task's context beyond the queued
    // function itself, which the context accounts for and releases on its own threads.
    // Deferred rather than posted: from a thread of the task's own context (an engine on the
    // caller's context) the task goes on on this thread once the engine's handler returns,
    // instead of waking another thread of the pool; from elsewhere it is a plain post.
    handback_asio::defer(ex, Resume<Handler>(std::move(handler_), ec));
    // The posted function now keeps the context's run() going: release our hold.
    hold_ = Hold();
  }

  const Handler& handler() const noexcept { return handler_; }

 private:
  using Hold = std::decay_t<decltype(handback_asio::prefer(
      std::declval<handback_asio::associated_executor_t<Handler>>(),
      handback_asio::execution::outstanding_work.tracked))>;
  Handler handler_;
  Hold hold_;  // keeps the task's context from running out of work while the task waits
};

// Called by whoever ends the wait: the engine (it is done with the request: `finished`) or a
// cancellation of the waiting task.
inline void end_wait(HandbackSlot& slot, bool finished, boost::system::error_code ec) {
  std::lock_guard<std::mutex> lock(slot.gate->mutex);
  if (finished) slot.finished = true;
  if (!slot.waiter) return;  // not parked yet (it sees `finished`), already handed back, or torn down
  std::unique_ptr<Waiter> waiter = std::move(slot.waiter);
  slot.gate->parked.erase(&slot);
  waiter->hand_back(ec);
}

// The cancellation hook of a parked wait. Runs where the task's cancellation is emitted.
class CancelWait {
 public:
  explicit CancelWait(std::weak_ptr<HandbackSlot> slot) : slot_(std::move(slot)) {}
  void operator()(handback_asio::cancellation_type_t type) {
    if (type == handback_asio::cancellation_type::none) return;
    if (auto s = slot_.lock()) end_wait(*s, false, handback_asio::error::operation_aborted);
  }

 private:
  std::weak_ptr<HandbackSlot> slot_;
};

// Parks the awaiting task in the slot, or resumes it at once when the engine is already done.
class ParkWaiter {
 public:
  explicit ParkWaiter(std::shared_ptr<HandbackSlot> s) : slot_(std::move(s)) {}
  template <class Handler>
  void operator()(Handler&& handler) const {
    using H = std::decay_t<Handler>;
    HandbackSlot& s = *slot_;
    std::lock_guard<std::mutex> lock(s.gate->mutex);
    auto waiter = std::make_unique<WaiterFor<H>>(std::forward<Handler>(handler));
    if (s.finished) {
      waiter->hand_back(boost::system::error_code{});
      return;
    }
    auto cancel_slot = handback_asio::get_associated_cancellation_slot(waiter->handler());
    if (cancel_slot.is_connected()) cancel_slot.template emplace<CancelWait>(slot_);
    s.waiter = std::move(waiter);
    s.gate->parked.insert(&s);
  }

 private:
  std::shared_ptr<HandbackSlot> slot_;
};

// Completes with no error once the engine has called end_wait(slot, true, ...), or with
// operation_aborted when the awaiting task is cancelled first.
template <class Token>
auto wait_finished(std::shared_ptr<HandbackSlot> slot, Token&& token) {
  return handback_asio::async_initiate<Token, void(boost::system::error_code)>(ParkWaiter(std::move(slot)),
                                                                               token);
}

}  // namespace quorvel::net::detail
