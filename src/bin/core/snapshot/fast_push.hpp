#pragma once
// push_fast_snapshot: copies the shared state for a fast state snapshot at once and hands
// it to the core's snapshot pusher, which writes the document and sends it through the sync
// gateway in a task of its own; the caller is not held up by the network.
//
// The pusher keeps at most one push in flight. A snapshot handed over while one is in
// flight waits as the next one; a newer one replaces it (the two coalesce: the fills of the
// replaced snapshot go with the newer one, so no fill is lost). A snapshot whose copy of the
// state began before that of one already handed over is never sent after it: it is dropped,
// its fills carried into the next snapshot that goes out; when none is waiting, a fresh
// snapshot is taken at once to carry them. A document is written only when it is about to
// be sent, so a burst costs one document per push, not one per snapshot.
//
// A failure of the cloud (no answer, 408, 429, 5xx) makes the next push wait: 1 s after the
// first, doubling up to 60 s, back to none after a success (snapshots handed over meanwhile
// coalesce); a document the cloud refused (413 too large) delays nothing. A failure line
// that repeats is written once a minute, with its count. The core's stop ends the pusher:
// later snapshots are refused, and what is in flight or waiting goes out first (without
// the back-off pause), so no snapshot follows the final offline document.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/snapshot/mini_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::string_view kCoreLogTarget = "quorvel_core";

inline constexpr std::chrono::seconds kPushBackoffFirst = sync_gateway::kPushPauseFirst;
inline constexpr std::chrono::seconds kPushBackoffMax = sync_gateway::kPushPauseMax;

// The pause before the next push after `failures` failures of the cloud in a row (0: none).
std::chrono::seconds push_backoff(std::uint64_t failures);

class SnapshotPusher : public std::enable_shared_from_this<SnapshotPusher> {
 public:
  explicit SnapshotPusher(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                          std::shared_ptr<runtime::Clock> clock = runtime::system_clock());

  // Takes a fresh snapshot (push_fast_snapshot) for fills that a dropped snapshot left
  // waiting with nothing queued to carry them. Set once, before the first snapshot.
  void set_refresh(std::function<runtime::Task<void>()> refresh);

  // Taken when a snapshot starts copying the state: later tickets are newer snapshots.
  std::uint64_t take_ticket();

  // Hands a snapshot's inputs over; starts the push task on `executor` when no push is in
  // flight. `paper` is the paper account whose arithmetic the paper-mode entries use.
  void submit(const runtime::Executor& executor, std::uint64_t ticket, SnapshotInputs inputs,
              std::shared_ptr<PaperAccount> paper = nullptr);

  // Ends the pusher: snapshots handed over from now on are refused; waits (at most `limit`)
  // until the push in flight and the one waiting have gone out, the back-off pause cut short.
  // True when nothing is left in flight.
  runtime::Task<bool> stop_and_drain(runtime::Clock::duration limit);

  struct Stats {
    std::uint64_t submitted = 0;  // snapshots handed over
    std::uint64_t pushed = 0;     // pushes finished (either outcome)
    std::uint64_t failed = 0;     // pushes that failed
    std::uint64_t coalesced = 0;  // waiting snapshots replaced by a newer one
    std::uint64_t stale = 0;      // snapshots dropped for an older copy of the state
    std::uint64_t refreshed = 0;  // fresh snapshots started for carried fills
    std::uint64_t refused = 0;    // snapshots handed over after the stop
    std::uint64_t failures_in_a_row = 0;
    bool in_flight = false;
    bool stopped = false;
  };
  Stats stats() const;

 private:
  struct Item {
    SnapshotInputs inputs;
    std::shared_ptr<PaperAccount> paper;
  };
  runtime::Task<void> drain(Item first);
  runtime::Task<void> wait_out_backoff();
  runtime::Task<void> run_refresh(std::function<runtime::Task<void>()> refresh);
  void finish_drain_locked();

  std::shared_ptr<sync_gateway::SyncGateway> gateway_;
  std::shared_ptr<runtime::Clock> clock_;
  std::function<runtime::Task<void>()> refresh_;
  log::RepeatFilter failure_lines_;
  mutable std::mutex mutex_;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t newest_ticket_ = 0;
  bool in_flight_ = false;
  bool refresh_running_ = false;  // a fresh snapshot for carried fills is on its way
  std::optional<Item> pending_;
  std::vector<SnapshotFill> carry_;  // fills of dropped snapshots, for the next one out
  runtime::Clock::time_point retry_at_{};  // no push before this (back-off)
  std::optional<runtime::OneshotSender<bool>> backoff_wake_;  // cuts the pause short at the stop
  std::vector<runtime::OneshotSender<bool>> drained_;          // stop_and_drain waiting
  Stats stats_;
};

// Adds the fills of `from` to `into`, each once, older ones first.
void merge_fills(std::vector<SnapshotFill>& into, const std::vector<SnapshotFill>& from);

// Copies the state for one snapshot, member by member, one lock at a time; runs the
// active-panel detection and the balance guard (which may store a new last valid balance).
// None when the device id is still empty.
runtime::Task<std::optional<SnapshotInputs>> collect_snapshot_inputs(std::shared_ptr<CoreState> state,
                                                                     std::optional<SnapshotFill> fill);

// Takes the snapshot and hands it to the state's pusher; returns once it is handed over,
// not after the push. Never fails; an empty device id takes and pushes nothing.
runtime::Task<void> push_fast_snapshot(std::shared_ptr<CoreState> state,
                                       std::optional<SnapshotFill> fill = std::nullopt);

// One push and its console line: on success "🚀 [SyncGateway] Fast fill telemetry pushed
// immediately to Central Gateway/PWA for <symbol>" per fill the document reports (nothing
// without one); on failure "⚠️ [SyncGateway] Fast telemetry push error: <error>".
// With `failure_lines`, a failure line goes through it (a repeat is written once a minute,
// with its count; `now` is the time it is judged by).
runtime::Task<sync_gateway::PushOutcome> fast_push_task(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                                        std::string device_id, std::string user_code,
                                                        std::string document, std::vector<std::string> fill_symbols,
                                                        log::RepeatFilter* failure_lines = nullptr,
                                                        log::RepeatFilter::TimePoint now = {});

// A fresh snapshot for the state behind `weak`, when it still exists (the pusher's refresh).
runtime::Task<void> refresh_fast_snapshot(std::weak_ptr<CoreState> weak);

}  // namespace quorvel::core
