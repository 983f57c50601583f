#pragma once
// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = oneshot<Answer>();
//   spawn(ex, job(std::move(tx)), "job");        // the job calls tx.send(answer)
//   Result<Answer> answer = co_await rx.wait();  // "channel closed" if tx was dropped unsent
//
// A sender dropped without sending wakes the receiver with an error instead of leaving
// it waiting forever.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace quorvel::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      finish(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(std::nullopt); }

  // Delivers the value; false when the receiver is gone (the value is dropped) or the
  // sender was already used.
  bool send(T value) {
    std::optional<T> v(std::move(value));
    return finish(std::move(v));
  }

  // True when nobody will receive any more (the receiver is gone or this sender is used).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    auto state = std::move(state_);
    bool delivered = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (value && !state->receiver_gone) {
        state->value = std::move(value);
        delivered = true;
      }
      state->sender_done = true;
    }
    state->waiters.notify_all();
    return delivered;
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { leave(); }

  // The value, or the error "channel closed" when the sender was dropped unsent (or the
  // value was already taken). Cancelling the waiting task throws operation_aborted.
  Task<Result<T>> wait() {
    for (;;) {
      if (!state_) co_return fail("channel closed");
      std::unique_lock<std::mutex> lock(state_->mutex);
      if (state_->value) {
        Result<T> r(std::move(*state_->value));
        state_->value.reset();
        co_return r;
      }
      if (state_->sender_done) co_return fail("channel closed");
      co_await state_->waiters.wait(lock);
    }
  }

  // The value if it has arrived; nullopt otherwise.
  std::optional<T> try_take() {
    if (!state_) return std::nullopt;
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::optional<T> v = std::move(state_->value);
    state_->value.reset();
    return v;
  }

 private:
  void leave() {
    if (!state_) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return Oneshot<T>{OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quorvel::runtime
