// Batches, batch cancels, panic actions and close-everything. The first three read their
// payload and hand everything to their job, which acknowledges; close-everything starts the
// live job, or in paper mode cancels and closes on the paper account itself at the last
// prices, and acknowledges with what it cancelled, closed and was refused in either mode.

#include <optional>
#include <string>

#include "base/log.hpp"
#include "bin/core/remote/arms/arms.hpp"
#include "bin/core/remote/jobs/panic_jobs.hpp"
#include "bin/core/remote/payload.hpp"
#include "security/text.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;

struct Identity {
  std::string device_id;
  bool paper = false;
};

runtime::Task<Identity> read_identity(std::shared_ptr<CoreState> state) {
  auto config = co_await state->config->lock();
  Identity out;
  out.device_id = config->device_id;
  out.paper = config->paper;
  co_return out;
}

// The payload's paper flag over the core's mode. Only an explicit boolean (or the texts
// "true"/"false") decides, the same reading the frame applied to the mode: a "yes" or a 1
// must never move a batch from the paper account to real money.
bool paper_job_wanted(const Payload& payload, bool core_paper) {
  if (auto flag = payload_paper_mode(payload)) return *flag;
  return core_paper;
}

Json array_or_empty(const Payload& payload, std::string_view key) {
  auto value = first_present(payload, {key});
  if (value && value->is_array()) return std::move(*value);
  return Json::array();
}

std::string text_or(const std::optional<Json>& value, std::string fallback) {
  if (auto text = json_as_text(value)) return std::move(*text);
  return fallback;
}

bool is_new_order_type(const std::string& panic_type) {
  return panic_type == "batch_order_limit" || panic_type == "BO" || panic_type == "SO" || panic_type == "BD" ||
         panic_type == "SD";
}

runtime::Task<void> batch_orders(ArmContext arm_ctx, records::RemoteCommand command) {
  const Identity identity = co_await read_identity(arm_ctx.ctx.state);
  const Payload& payload = command.payload;

  BatchOrdersJob job;
  job.command_id = command.cmdId;
  job.device_id = identity.device_id;
  job.cancel_opposite = json_as_bool_strict_text(get_payload_cancel_opposite_orders(payload)).value_or(true);
  job.items = array_or_empty(payload, "items");
  const std::string requested = text_or(first_present(payload, {"actionType"}), "");
  job.order_type = text_or(first_present(payload, {"orderType"}), "");
  job.new_order = is_new_order_type(text_or(get_payload_panic_type(payload), "LC"));
  job.market_batch = requested == "batch_open_market" || security::ascii_iequals(job.order_type, "market");
  if (job.market_batch) {
    job.action_type = "batch_open_market";
  } else {
    job.action_type = requested.empty() ? "batch_close_limit" : requested;
  }

  if (paper_job_wanted(payload, identity.paper)) {
    arm_ctx.jobs->batch_orders_paper_job(std::move(job));
  } else {
    arm_ctx.jobs->batch_orders_real_job(std::move(job));
  }
}

runtime::Task<void> batch_cancel_orders(ArmContext arm_ctx, records::RemoteCommand command) {
  const Identity identity = co_await read_identity(arm_ctx.ctx.state);
  const Payload& payload = command.payload;

  BatchCancelOrdersJob job;
  job.command_id = command.cmdId;
  job.device_id = identity.device_id;
  job.side = json_as_text(first_present(payload, {"side"}));
  job.orders = array_or_empty(payload, "orders");

  if (paper_job_wanted(payload, identity.paper)) {
    arm_ctx.jobs->batch_cancel_orders_paper_job(std::move(job));
  } else {
    arm_ctx.jobs->batch_cancel_orders_real_job(std::move(job));
  }
}

runtime::Task<void> panic_action(ArmContext arm_ctx, records::RemoteCommand command) {
  const Payload& payload = command.payload;
  PanicActionJob job;
  job.action_type = text_or(get_payload_action_type(payload), command.cmd == "panicClosePositions" ? "positions" : "orders");
  job.side = json_as_text(first_present(payload, {"side"}));
  job.command_id = command.cmdId;
  const Identity identity = co_await read_identity(arm_ctx.ctx.state);
  job.device_id = identity.device_id;

  if (paper_job_wanted(payload, identity.paper)) {
    arm_ctx.jobs->panic_action_paper_job(std::move(job));
  } else {
    arm_ctx.jobs->panic_action_real_job(std::move(job));
  }
}

runtime::Task<void> panic_close_all(ArmContext arm_ctx, records::RemoteCommand command) {
  log::status("🚨 Executing PANIC CLOSE ALL...");
  // Only a JSON boolean counts: the text "false" still cancels.
  bool cancel_orders = true;
  if (auto value = get_payload_cancel_orders(command.payload); value && value->is_boolean()) {
    cancel_orders = value->get<bool>();
  }
  const Identity identity = co_await read_identity(arm_ctx.ctx.state);
  if (!identity.paper) {
    CloseAllPositionsJob job;
    job.cancel_orders = cancel_orders;
    job.command_id = command.cmdId;
    job.device_id = identity.device_id;
    arm_ctx.jobs->close_all_positions_real(std::move(job));
    co_return;
  }
  // Paper mode is done here, in the dispatcher's turn (no request leaves for the exchange but
  // the ticker read); the acknowledgement's push does not hold the turn up.
  nlohmann::json ack = co_await close_all_positions_paper(arm_ctx.ctx.state, cancel_orders);
  AckOptions options;
  options.mini_state_extra = paused_bot_state();
  options.extra_at_top_level = true;
  co_await acknowledge_command(std::move(arm_ctx.ctx), std::move(command.cmdId), std::move(ack), std::move(options));
}

}  // namespace

runtime::Task<void> perform_batch_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command) {
  switch (arm) {
    case CommandArm::batch_close_positions:
      co_await batch_orders(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::batch_cancel_orders:
      co_await batch_cancel_orders(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::panic_action:
      co_await panic_action(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::panic_close_all:
      co_await panic_close_all(std::move(arm_ctx), std::move(command));
      co_return;
    default:
      co_await acknowledge_unavailable(std::move(arm_ctx), std::move(command));
      co_return;
  }
}

}  // namespace quorvel::core::remote
