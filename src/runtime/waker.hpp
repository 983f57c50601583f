#pragma once
// Internal to the runtime module (not for other modules): one suspended task and the
// means to wake it from any thread. Built on Asio's thread-safe channel so that a task
// still waiting when its io_context is destroyed is torn down by Asio like any other
// pending operation.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>

#include "runtime/task.hpp"

namespace quorvel::runtime::detail {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Waker(const Executor& executor);
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Thread-safe. A wake that arrives before the task has suspended is kept, so the task
  // does not suspend at all; further wakes are ignored.
  void wake();

  // Suspends until wake(). Throws operation_aborted when the task is cancelled first.
  Task<void> wait();

  // Run on the task's thread once the woken task has gone on to its next suspension
  // point or finished (also when the wait is torn down unfinished). Set before waiting.
  std::function<void()> on_resumed;

  // Set when Asio destroyed the pending wait without running it (io_context shutdown);
  // a later wake must not touch the channel then.
  std::atomic<bool> abandoned{false};

  // Owned by WaitList under its mutex.
  std::list<std::shared_ptr<Waker>>::iterator position;
  bool linked = false;

 private:
  Channel channel_;
};

}  // namespace quorvel::runtime::detail
