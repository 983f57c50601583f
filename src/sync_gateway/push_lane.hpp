#pragma once
// A lane for the pushes that a later push carries again when they are lost: the
// acknowledgements of remote commands (every state snapshot repeats the cached ones) and the
// small state documents of the commands. A burst of commands must not open a connection per
// push and hold every document in memory at once, so the lane sends one push at a time, in
// the order the documents came (a state document never overtakes an older one), keeps at
// most `max_waiting` waiting (at the limit the oldest waiting one gives way), and after a
// failure of the cloud pauses before its next push (PushBackoff). Outcomes are not reported:
// the caller has handed the document over.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "sync_gateway/push_backoff.hpp"

namespace quorvel::sync_gateway {

struct SyncGateway;

inline constexpr std::size_t kLaneMaxInFlight = 1;
inline constexpr std::size_t kLaneMaxWaiting = 32;

class PushLane : public std::enable_shared_from_this<PushLane> {
 public:
  struct Limits {
    std::size_t max_in_flight = kLaneMaxInFlight;
    std::size_t max_waiting = kLaneMaxWaiting;
  };

  PushLane();
  explicit PushLane(Limits limits);

  // The clock of the pauses (the system clock until set); set before the first push.
  void use_clock(std::shared_ptr<runtime::Clock> clock);
  // The lane's pause after failures of the cloud, which the occasional state pushes sent
  // outside the lane keep too (push_mini_state_paced).
  std::shared_ptr<PushBackoff> pause() const;

  // Hands the document over; a push task starts on `executor` when fewer than the limit run.
  void submit(const runtime::Executor& executor, std::shared_ptr<SyncGateway> gateway, std::string device_id,
              nlohmann::json document);

  struct Stats {
    std::uint64_t submitted = 0;
    std::uint64_t pushed = 0;   // sent, whatever the answer
    std::uint64_t failed = 0;   // of those, refused or unanswered
    std::uint64_t dropped = 0;  // gave way to newer ones while waiting
    std::size_t in_flight = 0;
    std::size_t waiting = 0;
    std::size_t peak_in_flight = 0;
    std::uint64_t failures_in_a_row = 0;  // of the cloud, as the pause counts them
  };
  Stats stats() const;

 private:
  struct Item {
    std::string device_id;
    nlohmann::json document;
  };
  runtime::Task<void> run(std::shared_ptr<SyncGateway> gateway);

  Limits limits_;
  mutable std::mutex mutex_;
  std::shared_ptr<PushBackoff> backoff_;
  std::deque<Item> waiting_;
  Stats stats_;
};

}  // namespace quorvel::sync_gateway
