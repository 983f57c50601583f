#pragma once
// Clock: every timeout, interval and sleep reads one of these, so tests can run minutes
// of waiting in milliseconds. SystemClock is the real one; ManualClock moves only when a
// test says so.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/task.hpp"

namespace quorvel::runtime {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Wall time: UTC milliseconds since 1970-01-01.
  virtual std::int64_t now_ms() const = 0;
  // Monotonic time, for deadlines and intervals.
  virtual time_point monotonic() const = 0;
  // Suspends the calling task until monotonic() reaches `deadline` (at once if it has).
  // Cancelling the task throws operation_aborted, like an Asio timer.
  virtual Task<void> sleep_until(time_point deadline) = 0;

  Task<void> sleep_for(duration d);
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
  time_point monotonic() const override;
  Task<void> sleep_until(time_point deadline) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock for tests. Time stands still until advance(); advance() wakes, one at a time in
// deadline order, every sleeper whose deadline has come, and returns once each woken task
// has run on to its next suspension point (or ended). A test can therefore step time and
// check the effects at once, on any number of runtime threads:
//
//   ManualClock clock;
//   spawn(rt.executor(), service(clock), "service");
//   ASSERT_TRUE(clock.wait_for_sleepers(1));   // the service is waiting for its interval
//   clock.advance(30s);                        // ... and has run its 30 s step when this returns
//
// Time jumps by the whole step at once: woken tasks see the final time, so a periodic
// loop held up for 30 intervals sees 30 missed ticks. Call advance() from a thread that
// does not run the woken tasks (the test's own thread); on a runtime thread it only wakes
// them. Waits on other tasks' progress are bounded by a generous real-time limit so a
// broken test fails instead of hanging.
class ManualClock final : public Clock {
 public:
  static constexpr std::int64_t kDefaultWallMs = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

  explicit ManualClock(std::int64_t wall_ms = kDefaultWallMs);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  std::int64_t now_ms() const override;
  time_point monotonic() const override;
  Task<void> sleep_until(time_point deadline) override;

  // Moves both wall and monotonic time forward by `d` and wakes the sleepers now due.
  void advance(duration d);
  // Advances exactly to the earliest sleeper's deadline; false when nobody sleeps.
  bool advance_to_next_deadline();
  // Sets the wall time alone (a clock correction); sleepers are not affected.
  void set_wall_ms(std::int64_t ms);

  // Tasks sleeping now, and the earliest deadline among them.
  std::size_t sleepers() const;
  std::optional<time_point> next_deadline() const;
  // Blocks the calling thread until at least `n` tasks sleep on this clock; false if that
  // did not happen within the real-time limit.
  bool wait_for_sleepers(std::size_t n);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::runtime
