// The commands that act on the core as a whole: resuming the bot, an explicit missing-order
// pass, the self-update, the active panel, the mobile panel's presence, the language and the
// guarded stop. Long work goes to jobs, which these arms never wait for; only the resume and
// update jobs acknowledge, and only for a command with an id.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/log.hpp"
#include "bin/core/remote/arms/arms.hpp"
#include "bin/core/remote/payload.hpp"
#include "bin/core/startup/shutdown.hpp"
#include "hardware.hpp"
#include "security/text.hpp"

namespace quorvel::core::remote {
namespace {

// A stop command older than this, by its issue time, is stale.
constexpr std::int64_t kStopMaxAgeMs = 20000;
// A stop command issued more than this before the core started belongs to an earlier run.
constexpr std::int64_t kStopBeforeStartSlackMs = 1000;

// The reasons that only an explicit user action sends (compared exactly).
constexpr std::array<std::string_view, 8> kConfirmedStopReasons = {
    "app_uninstall",     "explicit_stop",     "pwa_stop_modal",        "local_explicit_stop",
    "vds_explicit_stop", "user_stop_service", "pwa_user_stop_service", "pwa_vds_stop_modal",
};

bool is_vds(std::string_view mode) { return security::ascii_iequals(mode, "vds"); }
std::string host_type_of(std::string_view mode) { return is_vds(mode) ? "VDS" : "LOCAL"; }

// A payload as the poll reads it: a JSON null is no payload.
bool has_payload(const Payload& payload) { return payload && !payload->is_null(); }

// The text under the first present key; none when that value is not a text.
std::optional<std::string> text_field(const Payload& payload, std::initializer_list<std::string_view> keys) {
  return json_as_text(first_present(payload, keys));
}

// now - then, held at the 64-bit bounds: an issue time far in the past must not wrap into a
// small age.
std::int64_t saturating_age(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out))
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// One of "TR", "EN", "RU", "ZN" from what the panel sent ("tr-TR", "zh-CN", "de", ...).
std::string normalize_language(std::string_view raw) {
  const std::string text = security::ascii_upper(security::trim(raw));
  if (text == "TR" || text == "EN" || text == "RU" || text == "ZN") return text;
  if (text.size() < 2) return "EN";
  const std::string_view head = std::string_view(text).substr(0, 2);
  if (head == "TR") return "TR";
  if (head == "RU") return "RU";
  if (head == "ZH" || head == "ZN") return "ZN";
  return "EN";
}

runtime::Task<void> resume_bot(ArmContext arm_ctx, records::RemoteCommand command) {
  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  log::status("🚀 [Core] FORCE_RESUME_AND_REFRESH command received! Restoring active engine state...");
  state->bot_active->store(true);
  // The user's resume lifts the stop: the minute's settings refresh would otherwise switch the
  // bot straight off again.
  if (state->bot_paused) state->bot_paused->store(false);
  if (state->engine) {
    auto engine_config = co_await state->engine->engine_config().lock();
    engine_config->is_algo_active = true;
  }
  if (state->tray) state->tray->set_tray_running(true);
  RestoreEngineStateJob restore;
  {
    auto config = co_await state->config->lock();
    restore.paper = config->paper;
  }
  arm_ctx.jobs->restore_engine_state(std::move(restore));
  if (!command.cmdId) co_return;
  EngineResumedAckJob ack;
  ack.command_id = std::move(*command.cmdId);
  {
    auto config = co_await state->config->lock();
    ack.device_id = config->device_id;
  }
  arm_ctx.jobs->push_engine_resumed_ack(std::move(ack));
}

// Handed over whatever the bot's pause and switches say: the user asked for this pass, and
// the job runs it as an explicit request.
void run_missing_order_check(const ArmContext& arm_ctx, const records::RemoteCommand& command) {
  ExplicitMissingOrderCheckJob job;
  job.symbol = text_field(command.payload, {"symbol"});
  log::status("🔍 [Core Command] Explicit Missing Order Check triggered for: " +
              (job.symbol ? log::escape_for_log(*job.symbol) : std::string("ALL checked")));
  arm_ctx.jobs->run_explicit_missing_order_check(std::move(job));
}

runtime::Task<void> trigger_update(ArmContext arm_ctx, records::RemoteCommand command) {
  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  RemoteUpdateJob job;
  job.version = json_as_text(get_payload_version(command.payload)).value_or(std::string());
  log::status("🚀 [Core] Remote triggerUpdate command received for version: '" + log::escape_for_log(job.version) +
              "'");
  {
    auto config = co_await state->config->lock();
    job.device_id = config->device_id;
  }
  job.command_id = std::move(command.cmdId);
  arm_ctx.jobs->run_remote_update(std::move(job));
}

runtime::Task<void> set_active_panel(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!has_payload(command.payload)) co_return;
  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  std::string panel = text_field(command.payload, {"panel"}).value_or(std::string());
  log::status("🎮 [Core] SET_ACTIVE_PANEL command: " + log::escape_for_log(panel));
  if (panel == "PWA") {
    const MonotonicInstant now = state->clock->monotonic();
    auto seen = co_await state->pwa_last_seen->lock();
    *seen = now;
  } else if (panel == "DESKTOP") {
    const MonotonicInstant now = state->clock->monotonic();
    auto seen = co_await state->desktop_last_seen->lock();
    *seen = now;
  }
  auto active = co_await state->active_panel->lock();
  *active = std::move(panel);
}

runtime::Task<void> refresh_presence(ArmContext arm_ctx, records::RemoteCommand command) {
  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  const MonotonicInstant now = state->clock->monotonic();
  {
    auto seen = co_await state->pwa_last_seen->lock();
    *seen = now;
  }
  log::status("🔄 [Command] " + log::escape_for_log(command.cmd) + " received from PWA client (presence refreshed)");
}

runtime::Task<void> set_language(ArmContext arm_ctx, records::RemoteCommand command) {
  if (!has_payload(command.payload)) co_return;
  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  const std::string raw = text_field(command.payload, {"language", "lang"}).value_or(std::string("EN"));
  const std::string code = normalize_language(raw);
  log::status("🌐 [Core] SET_LANGUAGE command received: " + code);
  {
    auto language = co_await state->language->lock();
    *language = code;
  }
  std::string device_id;
  bool vds = false;
  {
    auto config = co_await state->config->lock();
    config->language = code;
    device_id = config->device_id;
    vds = is_vds(config->mode);
  }
  if (state->tray) state->tray->set_tray_status_text(code);
  if (security::trim(device_id).empty()) co_return;
  LanguagePushJob job;
  job.code = code;
  job.device_id = std::move(device_id);
  job.platform = vds ? "vds" : "desktop";
  arm_ctx.jobs->push_language_job(std::move(job));
}

// The stop guard: a stop must be fresh, meant for this core's user and confirmed by the
// user; anything else leaves the core running. A confirmed stop takes the core's one stop
// for itself, clears the flags and hands the report and the end of the process to its job; a
// stop that finds another one under way only clears the flags.
runtime::Task<void> stop_service(ArmContext arm_ctx, records::RemoteCommand command) {
  std::shared_ptr<CoreState> state = arm_ctx.ctx.state;
  const std::string cmd = log::escape_for_log(command.cmd);
  const Payload& payload = command.payload;
  const bool force = get_payload_force(payload).value_or(false);

  const std::optional<std::int64_t> issued = get_payload_timestamp(command);
  if (!issued) {
    if (!force) {
      log::status("🛡️ [Core] Discarding stop command '" + cmd + "' without timestamp (treated as stale/unverified)");
      co_return;
    }
  } else {
    const std::int64_t age = saturating_age(state->clock->now_ms(), *issued);
    if (age > kStopMaxAgeMs || *issued < state->started_at_ms - kStopBeforeStartSlackMs) {
      log::status(fmt::format(
          "🛡️ [Core] Discarding stale stop command '{}' (issued: {}, core started: {}, age: {}ms)", cmd, *issued,
          state->started_at_ms, age));
      co_return;
    }
  }

  const std::string requested(security::trim(text_field(payload, {"userCode"}).value_or(std::string())));
  std::string core_user;
  std::string host_type;
  {
    auto config = co_await state->config->lock();
    core_user = std::string(security::trim(config->user_code));
    host_type = host_type_of(config->mode);
  }
  if (!requested.empty() && !core_user.empty() && requested != core_user) {
    log::status("🛡️ [Core] Stop command targets user '" + log::escape_for_log(requested) +
                "' but this core belongs to '" + log::escape_for_log(core_user) + "'. Ignored.");
    co_return;
  }

  const std::string reason = text_field(payload, {"reason"}).value_or(std::string());
  const std::string platform = json_as_text(get_payload_target_platform(payload)).value_or(std::string());
  bool confirmed = std::find(kConfirmedStopReasons.begin(), kConfirmedStopReasons.end(), reason) !=
                   kConfirmedStopReasons.end();
  if (!confirmed) confirmed = host_type == "LOCAL" ? force : is_vds(platform);
  if (!confirmed) {
    log::status("🛡️ [Core 24/7 Autonomy Guard] Generic stop command received without explicit user confirmation "
                "(reason='" +
                log::escape_for_log(reason) + "', platform='" + log::escape_for_log(platform) + "', host='" +
                host_type + "'). Core will remain running 24/7 autonomously.");
    co_return;
  }

  log::status("🛑 STOP_SERVICE / STOP_ENGINE / shutdown command confirmed. Terminating service...");
  // The stop is claimed before the running flag is cleared: the core's main loop, which
  // begins its own stop once it sees the flag cleared, then finds this one holding the claim
  // and leaves the report and the end of the process to the stop job.
  const bool claimed = claim_stop(*state);
  state->running->store(false);
  state->bot_active->store(false);
  state->auto_order_enabled->store(false);
  if (state->engine) state->engine->stop_trading_engine();
  if (!claimed) {
    log::status("ℹ️ [Core] A stop is already under way; it reports the core stopped and ends the process.");
    co_return;
  }
  CoreStoppedReportJob job;
  {
    auto config = co_await state->config->lock();
    job.device_id = config->device_id;
    job.user_code = config->user_code;
    job.host_type = host_type_of(config->mode);
  }
  Result<std::string> machine_id = hardware::get_machine_id();
  job.machine_id = machine_id ? std::move(*machine_id) : std::string();
  arm_ctx.jobs->report_core_stopped(std::move(job));
}

}  // namespace

runtime::Task<void> perform_engine_command(ArmContext arm_ctx, CommandArm arm, records::RemoteCommand command) {
  switch (arm) {
    case CommandArm::resume_bot:
      co_await resume_bot(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::missing_order_check:
      run_missing_order_check(arm_ctx, command);
      co_return;
    case CommandArm::trigger_update:
      co_await trigger_update(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::set_active_panel:
      co_await set_active_panel(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::pwa_presence:
      co_await refresh_presence(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::set_language:
      co_await set_language(std::move(arm_ctx), std::move(command));
      co_return;
    case CommandArm::stop_service:
      co_await stop_service(std::move(arm_ctx), std::move(command));
      co_return;
    default:
      // Not an arm of this family: the table routes only the arms above here.
      co_await acknowledge_unavailable(std::move(arm_ctx), std::move(command));
      co_return;
  }
}

}  // namespace quorvel::core::remote
