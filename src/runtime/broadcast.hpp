#pragma once
// Broadcast<T>: a many-senders, many-receivers channel where every receiver sees every
// item sent after it subscribed. It holds the last `capacity` items; a receiver that
// falls further behind loses the oldest ones, and its next receive says how many
// (lagged(), lag()) before going on with the oldest item still held. Receivers see
// closed() once the channel is closed (close(), or the last sender is gone) and they have
// taken every item still held. send() never blocks.
//
//   Broadcast<CoreEvent> events(2048);
//   auto rx = events.subscribe();
//   events.send(event);
//   for (;;) {
//     auto r = co_await rx.recv();
//     if (r.lagged()) { log::warn(..., r.lag()); continue; }
//     if (r.closed()) break;
//     use(*r);
//   }

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace quorvel::runtime {

enum class RecvStatus { item, lagged, closed, empty };

// The outcome of a receive: an item, a lag count, closed, or (try_recv only) empty.
template <class T>
class Received {
 public:
  static Received item(T value) { return Received(RecvStatus::item, std::move(value), 0); }
  static Received lagged_by(std::uint64_t count) {
    return Received(RecvStatus::lagged, std::nullopt, count);
  }
  static Received closed_now() { return Received(RecvStatus::closed, std::nullopt, 0); }
  static Received empty_now() { return Received(RecvStatus::empty, std::nullopt, 0); }

  RecvStatus status() const noexcept { return status_; }
  bool ok() const noexcept { return status_ == RecvStatus::item; }
  explicit operator bool() const noexcept { return ok(); }
  bool lagged() const noexcept { return status_ == RecvStatus::lagged; }
  bool closed() const noexcept { return status_ == RecvStatus::closed; }
  bool empty() const noexcept { return status_ == RecvStatus::empty; }
  // How many items this receiver lost, when lagged().
  std::uint64_t lag() const noexcept { return lag_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Received(RecvStatus status, std::optional<T> value, std::uint64_t lag)
      : value_(std::move(value)), status_(status), lag_(lag) {}
  std::optional<T> value_;
  RecvStatus status_;
  std::uint64_t lag_;
};

namespace detail {

template <class T>
struct BroadcastState {
  struct Slot {
    std::optional<T> value;
    // Receivers that still have to take this item; the item is freed at zero.
    std::size_t remaining = 0;
  };

  explicit BroadcastState(std::size_t capacity) : slots(capacity == 0 ? 1 : capacity) {}

  std::uint64_t oldest_held() const {
    return tail > slots.size() ? tail - slots.size() : 0;
  }
  Slot& slot_at(std::uint64_t position) { return slots[position % slots.size()]; }

  std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // position of the next item sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side, and the channel's handle: copies are further senders of the same
// channel; the channel closes when the last one is gone.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  Broadcast(const Broadcast& other) : state_(other.state_) { add_sender(); }
  Broadcast(Broadcast&& other) noexcept : state_(std::move(other.state_)) {}
  Broadcast& operator=(const Broadcast& other) {
    if (this != &other) {
      Broadcast copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      drop_sender();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Broadcast() { drop_sender(); }

  // Sends to every current receiver; returns how many there are. With none, or once the
  // channel is closed, the item is dropped and 0 returned.
  std::size_t send(T value) const {
    std::size_t receivers = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->closed || state_->receivers == 0) return 0;
      auto& slot = state_->slot_at(state_->tail);
      slot.value.emplace(std::move(value));
      slot.remaining = state_->receivers;
      ++state_->tail;
      receivers = state_->receivers;
    }
    state_->waiters.notify_all();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  // Closes the channel for every sender: later sends are dropped, receivers take what
  // is held and then see closed().
  void close() const {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->closed = true;
    }
    state_->waiters.notify_all();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->closed;
  }
  std::size_t receiver_count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->receivers;
  }
  std::size_t capacity() const { return state_->slots.size(); }

 private:
  void add_sender() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->senders;
  }
  void drop_sender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) state_->closed = true;
    }
    if (last) state_->waiters.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;  // receives nothing: closed
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // Waits for the next item. Cancelling the waiting task throws operation_aborted and
  // loses nothing.
  Task<Received<T>> recv() {
    for (;;) {
      if (!state_) co_return Received<T>::closed_now();
      std::unique_lock<std::mutex> lock(state_->mutex);
      Received<T> r = take_locked();
      if (!r.empty()) co_return r;
      co_await state_->waiters.wait(lock);
    }
  }

  // The next item if one is held, without waiting.
  Received<T> try_recv() {
    if (!state_) return Received<T>::closed_now();
    std::lock_guard<std::mutex> lock(state_->mutex);
    return take_locked();
  }

  // A new receiver of the same channel that starts from now.
  BroadcastReceiver resubscribe() const {
    if (!state_) return BroadcastReceiver();
    return BroadcastReceiver(state_);
  }

 private:
  friend class Broadcast<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  Received<T> take_locked() {
    auto& st = *state_;
    if (next_ < st.tail) {
      std::uint64_t oldest = st.oldest_held();
      if (next_ < oldest) {
        std::uint64_t lost = oldest - next_;
        next_ = oldest;
        return Received<T>::lagged_by(lost);
      }
      auto& slot = st.slot_at(next_++);
      if (--slot.remaining == 0) {
        Received<T> r = Received<T>::item(std::move(*slot.value));
        slot.value.reset();
        return r;
      }
      return Received<T>::item(*slot.value);
    }
    if (st.closed) return Received<T>::closed_now();
    return Received<T>::empty_now();
  }

  // Gives up this receiver's claim on the items it has not taken.
  void leave() {
    if (!state_) return;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto& st = *state_;
      for (std::uint64_t p = std::max(next_, st.oldest_held()); p < st.tail; ++p) {
        auto& slot = st.slot_at(p);
        if (--slot.remaining == 0) slot.value.reset();
      }
      --st.receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

}  // namespace quorvel::runtime
