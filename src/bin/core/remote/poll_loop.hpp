#pragma once
// The core's intake of the commands queued for it in the cloud: a long-running task that
// polls the sync service, drops commands that are stale (or carry no issue time at all: a
// replay guard), and hands the others one at a time to the dispatcher.
//
// Waits: 500 ms after a poll that returned commands or reported the mobile panel active,
// else 800 ms. After failed polls the wait doubles per failure in a row, up to 30 s, and a
// failure line that repeats is written once a minute with its count, so a dead cloud costs
// a line a minute instead of two a second.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "bin/core/core_state.hpp"
#include "records/remote_command.hpp"
#include "runtime/task.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {

inline constexpr std::chrono::milliseconds kFastPollWait{500};
inline constexpr std::chrono::milliseconds kSlowPollWait{800};
inline constexpr std::chrono::milliseconds kMaxPollBackoff{30'000};
// A command older than this, or issued before the core's start minus the grace, is stale.
inline constexpr std::int64_t kCommandMaxAgeMs = 45'000;
inline constexpr std::int64_t kStartGraceMs = 3'000;
// An issue time further ahead than this is not trusted (a replayed or forged command).
inline constexpr std::int64_t kCommandMaxFutureMs = 60'000;

// The wait before the next poll.
std::chrono::milliseconds next_poll_wait(bool fast_poll, int failures_in_a_row);

// Whether a command with this issue time may run now.
bool is_fresh_command(std::optional<std::int64_t> issued_ms, std::int64_t started_at_ms, std::int64_t now_ms);

struct PollAnswer {
  bool pwa_active = false;
  std::vector<records::RemoteCommand> commands;
};

// GET /api/sync?op=pollCommands&deviceId=<id>&source=core with the device's token and secret,
// under the gateway client's time limit. Errors: "Poll request failed: <cause>",
// "Poll API error (<status>): <body>", "Failed to parse poll response: <cause>".
runtime::Task<Result<PollAnswer>> poll_commands(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                                std::string device_id);

// The task: polls until the state's running flag is cleared (tested before each wait).
runtime::Task<void> poll_remote_commands(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core::remote
