#include "bin/core/supervisor/status_publish.hpp"

#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/result.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core {

using Json = nlohmann::json;

const char* heartbeat_status_text(const StatusViews& views) {
  return (views.reported_algo_active || views.reported_auto_order) ? "RUNNING" : "PAUSED";
}

Json build_push_document(Json status_document, const SupervisorPass& pass, const StatusViews& views,
                         const StatusDocumentInputs& inputs, const std::atomic<std::int64_t>& last_filled_order_time,
                         const runtime::Clock& clock) {
  Json doc = Json::object();
  set_shared_status_keys(doc, pass, views, inputs, last_filled_order_time);
  doc["status"] = "online";
  Json device_info = Json::object();
  device_info["lang"] = views.language;
  device_info["platform"] = is_vds_mode(pass.config.mode) ? "vds" : "desktop";
  doc["deviceInfo"] = std::move(device_info);
  doc["timestamp"] = clock.now_ms();
  doc["miniState"] = std::move(status_document);
  return doc;
}

runtime::Task<void> push_supervisor_state(std::shared_ptr<CoreState> state, Json status_document,
                                          const SupervisorPass& pass, const StatusViews& views,
                                          const StatusDocumentInputs& inputs) {
  if (std::shared_ptr<CoreTray> tray = state->tray) {
    tray->set_tray_running(views.reported_algo_active);
    tray->set_tray_status_text(views.language);
  }
  std::shared_ptr<sync_gateway::SyncGateway> gateway = state->sync_gateway;
  if (!gateway) co_return;
  std::shared_ptr<StatePushPacing> pacing = state->state_push_pacing;

  // While the cloud is failing, the passes within the pause neither build nor send.
  if (!pacing || pacing->push.ready()) {
    Json document = build_push_document(std::move(status_document), pass, views, inputs,
                                        *state->last_filled_order_time, *state->clock);
    sync_gateway::PushOutcome pushed =
        co_await sync_gateway::push_mini_state_outcome(gateway, pass.config.device_id, std::move(document));
    if (pacing) pacing->push.record(pushed);
    if (!pushed.status) {
      const std::string line = "⚠️  [SyncGateway] State push error: " + log::escape_for_log(pushed.status.error());
      if (!pacing) {
        log::status_err(line);
      } else {
        for (const std::string& out : pacing->failure_lines.admit(line, state->clock->monotonic()))
          log::status_err(out);
      }
    }
  }

  if (pacing && !pacing->heartbeat.ready()) co_return;
  std::string host = is_vds_mode(pass.config.mode) ? "VDS" : "LOCAL";
  std::string status = heartbeat_status_text(views);
  std::string version(sync_gateway::kCoreVersion);
  sync_gateway::PushOutcome beat = co_await sync_gateway::send_heartbeat_outcome(
      gateway, pass.config.user_code, std::move(host), std::move(status), pass.config.device_id, std::move(version));
  if (pacing) pacing->heartbeat.record(beat);
}

runtime::Task<void> publish_supervisor_status(std::shared_ptr<CoreState> state, SupervisorPass pass) {
  StatusViews views = co_await derive_status_views(state, pass);
  StatusDocumentInputs inputs;
  inputs.asset_precisions = co_await filter_asset_precisions(state, views.relevant_symbols, views.opportunities);
  inputs.ban = read_ban_state(state->client);
  {
    auto held = co_await lock_slot<&CoreState::balance_summary>(*state);
    inputs.totals = *held;
  }
  Json document = build_status_document(pass, views, inputs, *state->last_filled_order_time, *state->clock);
  co_await push_supervisor_state(state, std::move(document), pass, views, inputs);
}

}  // namespace quorvel::core
