#pragma once
// How a remote command answers the cloud: its acknowledgement is cached under the command's
// id (so a duplicate and every later snapshot carry it again) and pushed at once in a document
// of its own. The push goes through the gateway's bounded lane (sync_gateway/push_lane.hpp):
// a slow cloud never holds up command intake, and a burst of commands never opens a
// connection per acknowledgement or holds every document at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {

// What a command's arm works with: the core's shared state and where it starts its jobs.
struct CommandContext {
  std::shared_ptr<CoreState> state;
  runtime::Executor executor;
};

// {"at", "error", "ok": false, "success": false}.
nlohmann::json failure_ack(std::string error, std::int64_t at_ms);

// The pushed document: {"commandAcks": {id: ack}, "miniState": {"commandAcks": {id: ack},
// <extra keys>[, "userCode"]}, "timestamp"[, "userCode"]}; the user code only when given.
nlohmann::json ack_document(const std::string& id, const nlohmann::json& ack, const nlohmann::json& mini_state_extra,
                            const std::optional<std::string>& user_code, std::int64_t now_ms);
// The same with the extra members also at the top level (the jobs' push body).
nlohmann::json job_ack_document(const std::string& id, const nlohmann::json& ack, const nlohmann::json& extra,
                                const std::optional<std::string>& user_code, std::int64_t now_ms);

struct AckOptions {
  nlohmann::json mini_state_extra = nlohmann::json::object();  // e.g. {"isPaperTrading": true}
  bool with_user_code = false;           // the user-code variant of the document
  bool skip_push_without_device = false; // keep it cached only when the device id is empty
  // The jobs' push body: the extra state members also at the top level, beside
  // "commandAcks" (the document's "miniState" holds the same members).
  bool extra_at_top_level = false;
};

// Caches the acknowledgement under the id; nothing without an id.
runtime::Task<void> record_command_ack(std::shared_ptr<CoreState> state, std::optional<std::string> id,
                                       nlohmann::json ack);

// Caches the acknowledgement and starts its push (not waited for). Nothing without an id.
// No default for the options: a defaulted aggregate inside a co_await is what GCC 12 frees
// twice; callers pass a named AckOptions.
runtime::Task<void> acknowledge_command(CommandContext ctx, std::optional<std::string> id, nlohmann::json ack,
                                        AckOptions options);

// Hands one document for the device to the gateway's lane; its outcome is ignored (the
// acknowledgement stays cached for the snapshots and a duplicate's re-send). A document the
// lane drops in a burst is carried by the next snapshot.
void submit_command_acks(const runtime::Executor& executor, std::shared_ptr<sync_gateway::SyncGateway> gateway,
                         std::string device_id, nlohmann::json document);
// The same from within a task, on the task's executor; returns once handed over.
runtime::Task<void> push_command_acks(std::shared_ptr<sync_gateway::SyncGateway> gateway, std::string device_id,
                                      nlohmann::json document);

}  // namespace quorvel::core::remote
