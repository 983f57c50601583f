#pragma once
// AsyncMutex: a mutex for tasks. A waiting task suspends instead of blocking its thread,
// so it may guard state across a co_await. Waiters are served first come, first served:
// unlock hands the lock straight to the longest waiting task.
//
//   auto guard = co_await mutex.lock();   // released when `guard` goes out of scope
//
// std::mutex stays the right tool for short sections with no co_await inside.

#include <mutex>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace quorvel::runtime {

class AsyncMutex {
 public:
  // Holds the lock until destroyed, moved from or unlock()ed.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return mutex_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Cancelling the waiting task throws operation_aborted and leaves
  // the mutex as it was.
  Task<Guard> lock();
  // The lock if it is free right now; an empty guard (owns_lock() false) otherwise.
  Guard try_lock();
  bool is_locked() const;

 private:
  void unlock();

  mutable std::mutex state_mutex_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

// A value that only a task holding its AsyncMutex can reach, for state used across
// awaits: `auto v = co_await slot.lock(); v->field = ...;`.
template <class T>
class AsyncLocked {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    bool owns_lock() const noexcept { return lock_.owns_lock(); }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    T* value_ = nullptr;
  };

  template <class... A>
  explicit AsyncLocked(A&&... args) : value_(std::forward<A>(args)...) {}

  Task<Guard> lock() {
    AsyncMutex::Guard lock = co_await mutex_.lock();
    co_return Guard(std::move(lock), &value_);
  }
  Guard try_lock() {
    AsyncMutex::Guard lock = mutex_.try_lock();
    if (!lock) return Guard();
    return Guard(std::move(lock), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace quorvel::runtime
