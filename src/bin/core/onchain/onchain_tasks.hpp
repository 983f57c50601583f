#pragma once
// The on-chain analyzer's two background tasks: the analysis cycle every 120 s (alarm settings
// from the cloud, the six feeds, the unified index, alerts, outlook, file and cloud push) and
// the whale watch every 15 s (new large trades, their alerts, the whale ratio, a push when an
// alert arose); and the analyzer behind the remote command that runs a cycle at once.
//
// The whale trades come from the exchange's aggregate-trade stream (onchain/whale_tape.hpp),
// which the whale watch keeps open while it runs: a pass takes the trades the stream brought
// since the last one (the newest 25 of each market, as the REST lists of 25 gave them). Only
// the first cycle that holds no whale trades reads the four REST lists (the trades before the
// stream opened); a later empty cycle seeds from the stream's kept trades.
//
// OnChainState is locked only while it is read or changed and while the snapshot file is
// written, never across a network request or a cloud push: a slow feed or a slow cloud never
// holds up the local API or the remote commands.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "onchain/feeds.hpp"
#include "onchain/whale_tape.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core {

inline constexpr std::chrono::milliseconds kOnchainCycleDelay{100};
inline constexpr std::chrono::seconds kOnchainCyclePeriod{120};
inline constexpr std::chrono::seconds kWhaleWatchDelay{3};
inline constexpr std::chrono::seconds kWhaleWatchPeriod{15};
inline constexpr std::uint32_t kCycleWhaleLimit = 100;
inline constexpr std::uint32_t kWatchWhaleLimit = 25;
inline constexpr std::uint32_t kRefreshWhaleLimit = 50;

// The whale watch's feed, shared by both tasks: the aggregate-trade stream's tape, and whether
// a cycle has seeded from the REST lists yet (once per process).
struct WhaleFeed {
  onchain::WhaleTape tape;
  std::atomic<bool> rest_seeded{false};
};

// What both tasks work with; each task holds its own copy.
struct OnchainTaskContext {
  std::string device_id;
  std::string cloud_base;
  std::string user_code;
  SharedFlag running;
  SharedLocked<OnChainState> onchain;
  std::shared_ptr<sync_gateway::SyncGateway> gateway;  // null: nothing is pushed
  std::shared_ptr<const onchain::FeedClients> feeds;
  // Null: the whale watch finds nothing and every empty cycle seeds from the REST lists.
  std::shared_ptr<WhaleFeed> whale_feed;
  std::shared_ptr<runtime::Clock> clock;
  // Where the snapshot file goes; none: the core's local data folder.
  std::optional<std::filesystem::path> data_dir;
};

// Prints the start line and spawns both tasks; returns at once.
void start_onchain_analyzer(const runtime::Executor& executor, OnchainTaskContext context);

runtime::Task<void> run_onchain_cycle(OnchainTaskContext context);
// The whale watch: opens the aggregate-trade stream into the context's whale feed, then a pass
// 3 s after its start and every 15 s; the stream closes when the loop ends.
runtime::Task<void> run_onchain_push_loop(OnchainTaskContext context);

// One pass of each task (the loops run these on their timers).
runtime::Task<void> run_onchain_cycle_pass(const OnchainTaskContext& context);
runtime::Task<void> run_whale_watch_pass(const OnchainTaskContext& context);

// The snapshot file (onchain_data.json of `data_dir`, else of the core's local data folder),
// written in one replacing step on the blocking pool. Every writer calls it with the state's
// lock held until it returns, so the file is always the last state written: a copy written
// after the lock was let go could land after a later pass's file and bring back a snapshot
// without that pass's trades and alerts.
runtime::Task<Status> save_onchain_snapshot(const records::OnChainData& data,
                                            std::optional<std::filesystem::path> data_dir);

// The alarm fields of a cloud settings document's alarm object written over `settings`:
// booleans from JSON booleans, the index thresholds from JSON integers or whole-number texts,
// the other thresholds from finite JSON numbers or decimal texts; anything else keeps the field.
void apply_cloud_alarm_settings(records::OnChainAlarmSettings& settings, const nlohmann::json& alarms);

// The alarm object of a settings answer: "/settings/uiPreferences/onChainAlarms", else
// "/settings/onChainAlarms"; none when the body is not JSON or neither holds an object.
std::optional<nlohmann::json> find_cloud_alarm_settings(std::string_view body);

// {"miniState": {"onchainData": <snapshot>}, "timestamp": now}.
nlohmann::json onchain_push_document(const records::OnChainData& data, std::int64_t now_ms);

// The analyzer behind the remote command that runs a cycle at once.
std::shared_ptr<OnchainAnalyzer> make_onchain_analyzer(std::shared_ptr<const onchain::FeedClients> feeds);

// The core's own wiring, once at start-up: sets CoreState::onchain_analyzer (before any
// remote command can run), then starts both tasks with the device id, cloud address and user
// code of the core's configuration.
void launch_core_onchain_analyzer(const std::shared_ptr<CoreState>& state, const runtime::Executor& executor);

}  // namespace quorvel::core
