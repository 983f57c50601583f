#include "bin/core/remote/acknowledge.hpp"

#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"

namespace quorvel::core::remote {

using Json = nlohmann::json;

Json failure_ack(std::string error, std::int64_t at_ms) {
  Json ack = Json::object();
  ack["at"] = at_ms;
  ack["error"] = std::move(error);
  ack["ok"] = false;
  ack["success"] = false;
  return ack;
}

Json ack_document(const std::string& id, const Json& ack, const Json& mini_state_extra,
                  const std::optional<std::string>& user_code, std::int64_t now_ms) {
  Json acks = Json::object();
  acks[id] = bound_ack(ack);
  Json mini = mini_state_extra.is_object() ? mini_state_extra : Json::object();
  mini["commandAcks"] = acks;
  Json document = Json::object();
  document["commandAcks"] = std::move(acks);
  if (user_code) {
    mini["userCode"] = *user_code;
    document["userCode"] = *user_code;
  }
  document["miniState"] = std::move(mini);
  document["timestamp"] = now_ms;
  return document;
}

Json job_ack_document(const std::string& id, const Json& ack, const Json& extra,
                      const std::optional<std::string>& user_code, std::int64_t now_ms) {
  Json document = ack_document(id, ack, extra, user_code, now_ms);
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) {
      if (key != "miniState" && key != "timestamp" && key != "commandAcks") document[key] = value;
    }
  }
  return document;
}

runtime::Task<void> record_command_ack(std::shared_ptr<CoreState> state, std::optional<std::string> id, Json ack) {
  if (!id) co_return;
  auto cache = co_await state->command_acks->lock();
  record_ack(*cache, *id, std::move(ack));
}

runtime::Task<void> acknowledge_command(CommandContext ctx, std::optional<std::string> id, Json ack,
                                        AckOptions options) {
  if (!id) co_return;
  auto state = ctx.state;
  co_await record_command_ack(state, id, ack);
  std::string device_id;
  std::string user_code;
  {
    auto config = co_await state->config->lock();
    device_id = config->device_id;
    user_code = config->user_code;
  }
  if (!state->sync_gateway) co_return;
  if (options.skip_push_without_device && device_id.empty()) co_return;
  std::optional<std::string> code;
  if (options.with_user_code) code = user_code;
  Json document = options.extra_at_top_level
                      ? job_ack_document(*id, ack, options.mini_state_extra, code, state->clock->now_ms())
                      : ack_document(*id, ack, options.mini_state_extra, code, state->clock->now_ms());
  submit_command_acks(ctx.executor, state->sync_gateway, std::move(device_id), std::move(document));
}

void submit_command_acks(const runtime::Executor& executor, std::shared_ptr<sync_gateway::SyncGateway> gateway,
                         std::string device_id, Json document) {
  if (!gateway || !gateway->lane) return;
  std::shared_ptr<sync_gateway::PushLane> lane = gateway->lane;
  lane->submit(executor, std::move(gateway), std::move(device_id), std::move(document));
}

runtime::Task<void> push_command_acks(std::shared_ptr<sync_gateway::SyncGateway> gateway, std::string device_id,
                                      Json document) {
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  submit_command_acks(executor, std::move(gateway), std::move(device_id), std::move(document));
}

}  // namespace quorvel::core::remote
