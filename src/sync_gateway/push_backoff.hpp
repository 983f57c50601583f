#pragma once
// How a pusher waits after the cloud failed: one more failure in a row, a longer pause
// before its next push (1 s, doubling up to 60 s), none after a success. Only the cloud's
// own failures count (no answer, 408, 429, 5xx): an answer that refuses the document itself
// (413 too large, 400) says nothing about the next document, which goes out without waiting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/result.hpp"
#include "runtime/clock.hpp"

namespace quorvel::sync_gateway {

inline constexpr std::chrono::seconds kPushPauseFirst{1};
inline constexpr std::chrono::seconds kPushPauseMax{60};

// The pause after `failures` failures of the cloud in a row (0: none).
std::chrono::seconds push_pause(std::uint64_t failures);

// What became of one request to the cloud: its outcome, and the answer's HTTP status (0 when
// no answer came: no connection, a time-out, a dropped answer).
struct PushOutcome {
  Status status;
  int http_status = 0;
};

// True for a failure that is the cloud's: no answer, 408, 429 or 5xx.
bool is_cloud_failure(const PushOutcome& outcome);

// One pusher's pause, for any number of threads.
class PushBackoff {
 public:
  using time_point = runtime::Clock::time_point;

  explicit PushBackoff(std::shared_ptr<runtime::Clock> clock = nullptr);

  // No pause in force now.
  bool ready() const;
  // When the pause ends (a past time when none is in force).
  time_point retry_at() const;
  // A success ends the pause and the run of failures; a cloud failure adds one and starts the
  // pause from now; any other refusal changes nothing.
  void record(const PushOutcome& outcome);
  std::uint64_t failures_in_a_row() const;
  const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;
  std::uint64_t failures_ = 0;
  time_point retry_at_{};
};

}  // namespace quorvel::sync_gateway
