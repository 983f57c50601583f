#include "sync_gateway/push_backoff.hpp"

#include <algorithm>

namespace quorvel::sync_gateway {

std::chrono::seconds push_pause(std::uint64_t failures) {
  if (failures == 0) return std::chrono::seconds(0);
  std::chrono::seconds pause = kPushPauseFirst;
  for (std::uint64_t i = 1; i < failures && pause < kPushPauseMax; ++i) pause *= 2;
  return std::min(pause, std::chrono::seconds(kPushPauseMax));
}

bool is_cloud_failure(const PushOutcome& outcome) {
  if (outcome.status) return false;
  const int s = outcome.http_status;
  return s == 0 || s == 408 || s == 429 || s >= 500;
}

PushBackoff::PushBackoff(std::shared_ptr<runtime::Clock> clock)
    : clock_(clock ? std::move(clock) : runtime::system_clock()) {}

bool PushBackoff::ready() const {
  std::lock_guard lock(mutex_);
  return failures_ == 0 || clock_->monotonic() >= retry_at_;
}

PushBackoff::time_point PushBackoff::retry_at() const {
  std::lock_guard lock(mutex_);
  return retry_at_;
}

void PushBackoff::record(const PushOutcome& outcome) {
  std::lock_guard lock(mutex_);
  if (outcome.status) {
    failures_ = 0;
    retry_at_ = time_point{};
    return;
  }
  if (!is_cloud_failure(outcome)) return;
  ++failures_;
  retry_at_ = clock_->monotonic() + push_pause(failures_);
}

std::uint64_t PushBackoff::failures_in_a_row() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

}  // namespace quorvel::sync_gateway
