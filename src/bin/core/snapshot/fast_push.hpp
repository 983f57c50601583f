#pragma once
// push_fast_snapshot: builds the fast state snapshot from the shared state at once and hands
// it to the core's snapshot pusher, which sends it through the sync gateway in a task of its
// own; the caller is not held up by the network.
//
// The pusher keeps at most one push in flight. A snapshot handed over while one is in
// flight waits as the next one; a newer one replaces it (the two coalesce: the fill blocks
// of a replaced snapshot are merged into the newer one, so no fill is lost). A snapshot whose
// copy of the state began before that of one already handed over is never sent after it:
// it is dropped, its fill block carried into the next snapshot that goes out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "bin/core/snapshot/mini_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::string_view kCoreLogTarget = "quorvel_core";

class SnapshotPusher : public std::enable_shared_from_this<SnapshotPusher> {
 public:
  explicit SnapshotPusher(std::shared_ptr<sync_gateway::SyncGateway> gateway);

  // Taken when a snapshot starts copying the state: later tickets are newer snapshots.
  std::uint64_t take_ticket();

  // Hands a finished outer document over; starts the push task on `executor` when no push
  // is in flight. `fill_symbols` names the fills the document reports.
  void submit(const runtime::Executor& executor, std::uint64_t ticket, std::string device_id,
              nlohmann::json document, std::vector<std::string> fill_symbols);

  struct Stats {
    std::uint64_t submitted = 0;  // documents handed over
    std::uint64_t pushed = 0;     // pushes finished (either outcome)
    std::uint64_t failed = 0;     // pushes that failed
    std::uint64_t coalesced = 0;  // waiting documents replaced by a newer one
    std::uint64_t stale = 0;      // documents dropped for an older copy of the state
    bool in_flight = false;
  };
  Stats stats() const;

 private:
  struct Item {
    std::string device_id;
    nlohmann::json document;
    std::vector<std::string> fill_symbols;
  };
  runtime::Task<void> drain(Item first);

  std::shared_ptr<sync_gateway::SyncGateway> gateway_;
  mutable std::mutex mutex_;
  std::uint64_t next_ticket_ = 1;
  std::uint64_t newest_ticket_ = 0;
  bool in_flight_ = false;
  std::optional<Item> pending_;
  // Fill blocks of dropped documents, for the next document that goes out.
  std::optional<Item> carry_;
  Stats stats_;
};

// Merges the fill block of `from` (executedOrders, lastFilledOrderTime, in the outer and the
// inner document) into `into`: trades are added under their keys unless already there, the
// later fill time wins.
void merge_fill_block(nlohmann::json& into, const nlohmann::json& from);

// Copies the state for one snapshot, member by member, one lock at a time; runs the
// active-panel detection and the balance guard (which may store a new last valid balance).
// None when the device id is still empty.
runtime::Task<std::optional<SnapshotInputs>> collect_snapshot_inputs(std::shared_ptr<CoreState> state,
                                                                     std::optional<SnapshotFill> fill);

// Builds the fast snapshot and hands it to the state's pusher; returns once it is handed
// over, not after the push. Never fails; an empty device id builds and pushes nothing.
runtime::Task<void> push_fast_snapshot(std::shared_ptr<CoreState> state,
                                       std::optional<SnapshotFill> fill = std::nullopt);

// One push and its console line: on success "🚀 [SyncGateway] Fast fill telemetry pushed
// immediately to Central Gateway/PWA for <symbol>" per fill the document reports (nothing
// without one); on failure "⚠️ [SyncGateway] Fast telemetry push error: <error>".
runtime::Task<Status> fast_push_task(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                     std::string device_id, nlohmann::json document,
                                     std::vector<std::string> fill_symbols);

}  // namespace quorvel::core
