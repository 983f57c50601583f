#include "sync_gateway/push_lane.hpp"

#include <algorithm>

#include "runtime/runtime.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::sync_gateway {

PushLane::PushLane() : PushLane(Limits{}) {}

PushLane::PushLane(Limits limits) : limits_(limits), backoff_(std::make_shared<PushBackoff>()) {
  limits_.max_in_flight = std::max<std::size_t>(limits_.max_in_flight, 1);
}

void PushLane::use_clock(std::shared_ptr<runtime::Clock> clock) {
  std::lock_guard lock(mutex_);
  backoff_ = std::make_shared<PushBackoff>(std::move(clock));
}

std::shared_ptr<PushBackoff> PushLane::pause() const {
  std::lock_guard lock(mutex_);
  return backoff_;
}

void PushLane::submit(const runtime::Executor& executor, std::shared_ptr<SyncGateway> gateway, std::string device_id,
                      nlohmann::json document) {
  if (!gateway) return;
  {
    std::lock_guard lock(mutex_);
    ++stats_.submitted;
    waiting_.push_back(Item{std::move(device_id), std::move(document)});
    while (waiting_.size() > limits_.max_waiting) {
      waiting_.pop_front();
      ++stats_.dropped;
    }
    stats_.waiting = waiting_.size();
    if (stats_.in_flight >= limits_.max_in_flight || waiting_.empty()) return;
    ++stats_.in_flight;
    stats_.peak_in_flight = std::max(stats_.peak_in_flight, stats_.in_flight);
  }
  runtime::spawn(executor, run(std::move(gateway)), "cloud push lane");
}

runtime::Task<void> PushLane::run(std::shared_ptr<SyncGateway> gateway) {
  auto self = shared_from_this();
  try {
    for (;;) {
      std::shared_ptr<PushBackoff> backoff;
      {
        std::lock_guard lock(mutex_);
        // Nothing left: the task ends rather than sit out a pause for nothing.
        if (waiting_.empty()) {
          --stats_.in_flight;
          co_return;
        }
        backoff = backoff_;
      }
      // The pause first: documents that come meanwhile wait (or give way) in the queue.
      while (!backoff->ready()) co_await backoff->clock()->sleep_until(backoff->retry_at());
      Item item;
      {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
          --stats_.in_flight;
          co_return;
        }
        item = std::move(waiting_.front());
        waiting_.pop_front();
        stats_.waiting = waiting_.size();
      }
      PushOutcome outcome = co_await push_mini_state_outcome(gateway, std::move(item.device_id),
                                                            std::move(item.document));
      backoff->record(outcome);
      std::lock_guard lock(mutex_);
      ++stats_.pushed;
      if (!outcome.status) ++stats_.failed;
    }
  } catch (...) {
    // The runtime is going away: never leave the lane counting a task that is gone.
    std::lock_guard lock(mutex_);
    --stats_.in_flight;
    throw;
  }
}

PushLane::Stats PushLane::stats() const {
  std::lock_guard lock(mutex_);
  Stats out = stats_;
  out.failures_in_a_row = backoff_->failures_in_a_row();
  return out;
}

}  // namespace quorvel::sync_gateway
