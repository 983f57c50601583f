#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waker.hpp"

namespace quorvel::runtime {

namespace {
constexpr std::string_view kClockTarget = "quorvel_lib::runtime";
// How long a test thread waits for runtime threads before it gives up (a hang guard,
// far above anything a working test needs).
constexpr auto kProgressLimit = std::chrono::seconds(20);
}  // namespace

// A coroutine, so the deadline is taken when the sleep is awaited, not when it is made.
Task<void> Clock::sleep_for(duration d) { co_await sleep_until(monotonic() + d); }

std::int64_t SystemClock::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Clock::time_point SystemClock::monotonic() const { return std::chrono::steady_clock::now(); }

Task<void> SystemClock::sleep_until(time_point deadline) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

// ---------------------------------------------------------------------------------------

struct ManualClock::State {
  struct Sleeper {
    std::shared_ptr<detail::Waker> waker;
    // Set (under the clock's mutex) once the woken task has reached its next suspension
    // point or ended. Shared with the waker's callback, which runs after the task's frame
    // may be gone.
    std::shared_ptr<bool> resumed = std::make_shared<bool>(false);
  };
  using Key = std::pair<time_point, std::uint64_t>;  // deadline, then order of arrival

  mutable std::mutex mutex;
  std::condition_variable changed;
  time_point now{std::chrono::hours(24)};
  std::int64_t wall_ms = 0;
  std::uint64_t next_seq = 0;
  std::map<Key, std::shared_ptr<Sleeper>> sleepers;

  bool remove(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex);
    bool found = sleepers.erase(key) > 0;
    if (found) changed.notify_all();
    return found;
  }
};

namespace {

// Takes a sleeper off the clock when its task is cancelled or torn down while sleeping.
class Unregister {
 public:
  Unregister(std::shared_ptr<ManualClock::State> state, ManualClock::State::Key key)
      : state_(std::move(state)), key_(key) {}
  Unregister(const Unregister&) = delete;
  Unregister& operator=(const Unregister&) = delete;
  ~Unregister() {
    if (state_) state_->remove(key_);
  }
  bool remove_now() { return std::exchange(state_, nullptr)->remove(key_); }
  void dismiss() { state_.reset(); }

 private:
  std::shared_ptr<ManualClock::State> state_;
  ManualClock::State::Key key_;
};

}  // namespace

ManualClock::ManualClock(std::int64_t wall_ms) : state_(std::make_shared<State>()) {
  state_->wall_ms = wall_ms;
}

// Sleeping tasks keep the state alive; they are woken only by advance(), so with the clock
// gone they sleep until their runtime tears them down.
ManualClock::~ManualClock() = default;

std::int64_t ManualClock::now_ms() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->wall_ms;
}

Clock::time_point ManualClock::monotonic() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->now;
}

Task<void> ManualClock::sleep_until(time_point deadline) {
  auto state = state_;
  auto executor = co_await boost::asio::this_coro::executor;
  if (deadline <= monotonic()) co_return;
  // Built outside the clock's mutex: Asio's channel service takes its own lock, and it
  // calls on_resumed (which takes the clock's) under it when torn down.
  auto sleeper = std::make_shared<State::Sleeper>();
  sleeper->waker = std::make_shared<detail::Waker>(executor);
  std::weak_ptr<State> weak_state = state;
  std::shared_ptr<bool> resumed = sleeper->resumed;
  sleeper->waker->on_resumed = [weak_state, resumed] {
    auto st = weak_state.lock();
    if (!st) return;
    std::lock_guard<std::mutex> lock(st->mutex);
    *resumed = true;
    st->changed.notify_all();
  };
  State::Key key;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (deadline <= state->now) co_return;
    key = State::Key(deadline, state->next_seq++);
    state->sleepers.emplace(key, sleeper);
    state->changed.notify_all();
  }
  Unregister guard(state, key);
  bool cancelled = false;
  try {
    co_await sleeper->waker->wait();
  } catch (const boost::system::system_error&) {
    // A wake that raced the cancellation already took the sleeper off: it slept enough.
    if (guard.remove_now()) cancelled = true;
  }
  guard.dismiss();
  if (cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void ManualClock::advance(duration d) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (d > duration::zero()) {
      state_->now += d;
      state_->wall_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
  }
  // Wake one due sleeper at a time, oldest deadline first, and let it run on before the
  // next: the order of effects is the order of deadlines even on several threads.
  const bool may_wait = !on_runtime_thread();
  for (;;) {
    std::shared_ptr<State::Sleeper> sleeper;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto first = state_->sleepers.begin();
      if (first == state_->sleepers.end() || first->first.first > state_->now) break;
      sleeper = first->second;
      state_->sleepers.erase(first);
      state_->changed.notify_all();
    }
    sleeper->waker->wake();
    if (!may_wait) continue;
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_for(lock, kProgressLimit, [&] { return *sleeper->resumed; })) {
      log::warn(kClockTarget, "[ManualClock] A woken task did not run on within {} s",
                std::chrono::duration_cast<std::chrono::seconds>(kProgressLimit).count());
    }
  }
}

bool ManualClock::advance_to_next_deadline() {
  duration step;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->sleepers.empty()) return false;
    step = state_->sleepers.begin()->first.first - state_->now;
  }
  advance(step);
  return true;
}

void ManualClock::set_wall_ms(std::int64_t ms) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->wall_ms = ms;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<Clock::time_point> ManualClock::next_deadline() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  return state_->sleepers.begin()->first.first;
}

bool ManualClock::wait_for_sleepers(std::size_t n) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->changed.wait_for(lock, kProgressLimit,
                                  [&] { return state_->sleepers.size() >= n; });
}

}  // namespace quorvel::runtime
