#include "runtime/async_mutex.hpp"

namespace quorvel::runtime {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::unique_lock<std::mutex> state(state_mutex_);
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  // unlock() hands the lock over to us without clearing locked_ (FIFO, no barging).
  co_await waiters_.wait(state);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard<std::mutex> state(state_mutex_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::lock_guard<std::mutex> state(state_mutex_);
  if (!waiters_.notify_one()) locked_ = false;
}

}  // namespace quorvel::runtime
