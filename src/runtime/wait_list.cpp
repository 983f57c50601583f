#include "runtime/wait_list.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <utility>
#include <vector>

#include "runtime/waker.hpp"

namespace quorvel::runtime {

Task<void> yield_now() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace quorvel::runtime

namespace quorvel::runtime::detail {

struct WaitList::Core {
  mutable std::mutex mutex;
  std::list<std::shared_ptr<Waker>> waiters;

  void link(const std::shared_ptr<Waker>& waker) {
    std::lock_guard<std::mutex> lock(mutex);
    waker->position = waiters.insert(waiters.end(), waker);
    waker->linked = true;
  }
  // True when the waker was still waiting (so no wake-up was spent on it).
  bool unlink(Waker& waker) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!waker.linked) return false;
    waker.linked = false;
    waiters.erase(waker.position);
    return true;
  }
};

namespace {

// Leaves the list when the waiting task is cancelled or torn down while still waiting.
class Unlink {
 public:
  Unlink(std::shared_ptr<WaitList::Core> core, std::shared_ptr<Waker> waker)
      : core_(std::move(core)), waker_(std::move(waker)) {}
  Unlink(const Unlink&) = delete;
  Unlink& operator=(const Unlink&) = delete;
  ~Unlink() {
    if (core_) core_->unlink(*waker_);
  }
  bool unlink_now() {
    auto core = std::move(core_);
    return core->unlink(*waker_);
  }
  void dismiss() { core_.reset(); }

 private:
  std::shared_ptr<WaitList::Core> core_;
  std::shared_ptr<Waker> waker_;
};

}  // namespace

WaitList::WaitList() : core_(std::make_shared<Core>()) {}
WaitList::~WaitList() = default;

Task<void> WaitList::wait(std::unique_lock<std::mutex>& state_lock) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(executor);
  core_->link(waker);
  state_lock.unlock();
  Unlink guard(core_, waker);
  bool cancelled = false;
  try {
    co_await waker->wait();
  } catch (const boost::system::system_error&) {
    // Cancelled. If a wake-up raced the cancellation and already took us off the list,
    // the wake-up counts (a mutex has handed us its ownership): return as woken.
    if (guard.unlink_now()) cancelled = true;
  }
  guard.dismiss();
  if (cancelled) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

bool WaitList::notify_one() {
  for (;;) {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (core_->waiters.empty()) return false;
      waker = std::move(core_->waiters.front());
      core_->waiters.pop_front();
      waker->linked = false;
    }
    // A wait torn down at shutdown can take nothing over: pass it to the next one.
    if (waker->abandoned.load()) continue;
    waker->wake();
    return true;
  }
}

void WaitList::notify_all() {
  std::list<std::shared_ptr<Waker>> woken;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->waiters.empty()) return;
    woken.swap(core_->waiters);
    for (auto& w : woken) w->linked = false;
  }
  for (auto& w : woken) w->wake();
}

bool WaitList::empty() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->waiters.empty();
}

}  // namespace quorvel::runtime::detail
