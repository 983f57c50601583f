#pragma once
// The suspension point shared by the kit's mutex and channels: tasks wait on a list until
// another task or thread wakes them, like a condition variable for coroutines.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "runtime/task.hpp"

namespace quorvel::runtime::detail {

class Waker;

class WaitList {
 public:
  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Enters the list while the caller still holds `state_lock` (the mutex of the state the
  // caller has just found wanting), then releases it and suspends. A notify that comes
  // after the caller's check therefore always finds it: no wake-up is lost. Returns once
  // woken (the lock is NOT re-taken); throws operation_aborted if the task is cancelled
  // before a wake-up reached it.
  Task<void> wait(std::unique_lock<std::mutex>& state_lock);

  // Wakes the longest waiting task; false when none waits. A task woken this way owns
  // whatever the caller handed over (the mutex hands over its ownership like this).
  bool notify_one();
  void notify_all();
  bool empty() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quorvel::runtime::detail
