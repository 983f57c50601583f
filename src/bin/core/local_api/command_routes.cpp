// The routes that act on the core as a whole: one remote command through the dispatcher, new
// exchange keys, a self-update, and the guarded stop.

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_followups.hpp"
#include "bin/core/local_api/bodies.hpp"
#include "bin/core/local_api/handlers.hpp"
#include "bin/core/local_api/request.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "bin/core/startup/run_core.hpp"
#include "bin/core/startup/shutdown.hpp"
#include "bin/core/startup/startup.hpp"
#include "binance/streams/account_stream.hpp"
#include "json/writer.hpp"
#include "records/binance_credentials.hpp"
#include "runtime/stop_barrier.hpp"
#include "runtime/timeout.hpp"
#include "security/text.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::local_api {

namespace {

using Json = nlohmann::json;

ApiAnswer user_mismatch_answer(const std::string& core_user) {
  Json body = Json::object();
  body["coreUser"] = core_user;
  body["error"] = "User mismatch";
  return answer(kForbidden, json::to_text(body));
}

runtime::Task<void> restart_account_stream_job(binance::BinanceClient client) {
  binance::OrderManagerPtr no_order_manager;
  Status started = co_await binance::start_account_stream(client, no_order_manager);
  if (started)
    log::status("✅ [Core] Account WebSocket connected with new credentials!");
  else
    log::status_err("⚠️ [Core] Account WebSocket connection error: " + log::escape_for_log(started.error()));
}

runtime::Task<void> run_ipc_update_job(std::shared_ptr<CoreUpdater> updater, std::string version) {
  Status done = co_await updater->perform_update(std::move(version), UpdateAsker::local_user);
  (void)done;
}

// The two reports of the local stop; both results are dropped.
runtime::Task<void> send_local_shutdown_reports(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                                std::string device_id, std::string user_code) {
  Json document = Json::object();
  document["botActive"] = false;
  document["botStatus"] = "PAUSED";
  document["coreLive"] = false;
  document["serviceStopped"] = true;
  document["status"] = "offline";
  Status pushed = co_await sync_gateway::push_mini_state(gateway, device_id, std::move(document));
  (void)pushed;
  Status beat = co_await sync_gateway::send_heartbeat(gateway, user_code, "LOCAL", "STOPPED", device_id,
                                                      std::string(core_version));
  (void)beat;
}

// The local stop's report: the offline document and the STOPPED heartbeat, given up at
// `reports_until` so the closing pause still fits in the stop's limit; then the pause and the
// mobile panel's windows closed.
runtime::Task<void> report_local_shutdown(std::shared_ptr<CoreState> state, std::string device_id,
                                          std::string user_code, runtime::Clock::time_point reports_until,
                                          std::chrono::milliseconds pause) {
  runtime::Clock& clock = *state->clock;
  if (std::shared_ptr<sync_gateway::SyncGateway> gateway = state->sync_gateway) {
    runtime::Task<void> reports = send_local_shutdown_reports(gateway, std::move(device_id), std::move(user_code));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reports_until - clock.monotonic());
    (void)co_await runtime::with_timeout(clock, std::move(reports), std::max(left, std::chrono::milliseconds(0)));
  }
  co_await clock.sleep_for(pause);
  if (state->updater) state->updater->close_webapp_windows();
}

// The route's stop, which the route has claimed: the core's orderly stop with the local
// report in place of the generic one, all of it within the stop's one limit.
runtime::Task<void> report_local_shutdown_job(std::shared_ptr<ApiContext> ctx, std::string device_id,
                                              std::string user_code) {
  std::shared_ptr<CoreState> state = ctx->state;
  const std::chrono::milliseconds pause = ctx->stop_delay;
  const runtime::Clock::time_point reports_until = state->clock->monotonic() + kShutdownLimit - pause;
  StopReport report = [state, device_id, user_code, reports_until, pause] {
    return report_local_shutdown(state, device_id, user_code, reports_until, pause);
  };
  co_await run_claimed_stop(state, StopTrigger::command, kShutdownLimit, std::move(report));
}

}  // namespace

runtime::Task<ApiAnswer> handle_command(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  auto state = ctx->state;
  const std::string body = request_body(request_text).value_or(std::string());
  auto parsed = read_json_body(body);
  if (!parsed) {
    // The body itself stays out of the log: it may carry keys or other secrets.
    log::status_err(fmt::format("❌ [/api/command parse error] body of {} bytes is not JSON", body.size()));
    co_return error_answer(kBadRequest, "Invalid command payload");
  }
  CommandRequest request = read_command_request(*parsed);
  const std::string core_user = co_await read_core_user(state);
  if (is_user_mismatch(request.target_user, core_user)) {
    log::status_err(fmt::format("🛡️ [/api/command rejected] Target user does not match core user '{}'", core_user));
    co_return user_mismatch_answer(core_user);
  }
  if (!state->dispatcher) co_return error_answer(kUnavailable, "Command dispatcher unavailable");
  records::RemoteCommand command;
  command.cmd = request.cmd;
  command.cmdId = std::move(request.cmd_id);
  command.payload = std::move(request.payload);
  command.timestamp = state->clock->now_ms();
  co_await state->dispatcher->process_remote_command(std::move(command), CommandEntry::local_route);
  Json out = Json::object();
  out["command"] = request.cmd;
  out["status"] = "executed";
  co_return answer(kOk, json::to_text(out));
}

runtime::Task<ApiAnswer> handle_credentials(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  auto state = ctx->state;
  auto parsed = read_json_body(request_body(request_text).value_or(std::string()));
  if (!parsed) co_return error_answer(kBadRequest, "Invalid JSON body");
  const CredentialsRequest request = read_credentials_request(*parsed);
  if (request.api_key.empty() || request.secret_key.empty() || contains_line_break_or_nul(request.api_key) ||
      contains_line_break_or_nul(request.secret_key))
    co_return error_answer(kBadRequest, "Invalid API credentials");

  records::BinanceCredentials credentials;
  credentials.apiKey = request.api_key;
  credentials.secretKey = request.secret_key;
  credentials.apiSecret = request.secret_key;
  credentials.testnet = false;
  const std::uint64_t generation_before = binance::account_generation(state->client);
  binance::set_credentials(state->client, std::move(credentials));
  // Another key may be another account: its fills must not be read on from the old one's.
  co_await forget_account_trades(state, generation_before);

  // Only an explicit true switches to real trading; anything else keeps the current mode.
  bool real = false;
  if (request.switch_to_real == std::optional<bool>(true)) {
    bool was_paper = false;
    std::string user;
    {
      auto config = co_await state->config->lock();
      was_paper = config->paper;
      config->paper = false;
      user = config->user_code;
    }
    // Before the engine turns live: its passes would trade the symbols tracked only for the
    // paper account's positions on the exchange.
    if (was_paper) co_await leave_paper_account_slots(state);
    if (auto engine = state->engine) {
      {
        auto engine_config = co_await engine->engine_config().lock();
        engine_config->is_paper_trading = false;
      }
      co_await engine->set_paper_trading_mode(false, user);
    }
    real = true;
  } else {
    real = !(co_await read_paper_flag(state));
  }
  // Trading for real with new keys: the account stream reconnects with them.
  if (real) {
    start_job(*ctx, restart_account_stream_job(state->client), "restart_account_stream_job");
    start_job(*ctx, run_engine_cycle_job(state->engine), "run_engine_cycle_job");
  }
  Json out = Json::object();
  out["mode"] = real ? "REAL" : "PAPER";
  out["success"] = true;
  co_return answer(kOk, json::to_text(out));
}

runtime::Task<ApiAnswer> handle_version_trigger(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  std::optional<Json> parsed;
  if (auto body = request_body(request_text)) parsed = read_json_body(*body);
  const std::string version = parsed ? text_field(*parsed, {"version"}).value_or(std::string()) : std::string();
  auto updater = ctx->state->updater;
  if (!updater) co_return error_answer(kUnavailable, "Updater unavailable");
  start_job(*ctx, run_ipc_update_job(updater, version), "run_ipc_update_job");
  co_return answer(kOk, R"({"status":"update_triggered"})");
}

runtime::Task<ApiAnswer> handle_shutdown(std::shared_ptr<ApiContext> ctx, std::string request_text) {
  auto state = ctx->state;
  std::optional<Json> parsed;
  if (auto body = request_body(request_text)) parsed = read_json_body(*body);
  const StopRequest request = read_stop_request(parsed);

  if (request.target_user) {
    const std::string core_user = co_await read_core_user(state);
    if (is_user_mismatch(request.target_user, core_user)) {
      log::status_err(fmt::format("🛡️ [/api/shutdown rejected] Target user '{}' does not match core user '{}'",
                                  log::escape_for_log(*request.target_user), log::escape_for_log(core_user)));
      const std::string answer_user = co_await read_core_user(state);
      co_return user_mismatch_answer(answer_user);
    }
  }

  bool daemon = false;
  {
    auto config = co_await state->config->lock();
    daemon = security::ascii_iequals(config->mode, "vds");
  }
  if (!request.confirmed || daemon) {
    log::status(
        "🛡️ [Core] 24/7 Autonomy Guard: Ignoring unverified /api/shutdown or /api/stop (force/explicit "
        "confirmation required). Core will remain running 24/7 autonomously.");
    co_return answer(kOk, R"({"requires":"force=true","status":"ignored_autonomous_daemon"})");
  }

  log::status(
      "🛑 [Core] /api/shutdown or /api/stop received with explicit confirmation. Shutting down service "
      "gracefully...");
  // Claimed before the running flag is cleared: the core's main loop, which begins its own
  // stop once it sees the flag cleared, then leaves the report and the end to this route's job.
  const bool claimed = claim_stop(*state);
  state->running->store(false);
  state->bot_active->store(false);
  if (state->engine) state->engine->stop_trading_engine();
  if (!claimed) {
    log::status("ℹ️ [Core] A stop is already under way; it reports the core stopped and ends the process.");
    co_return answer(kOk, R"({"status":"shutting_down"})");
  }
  std::string device_id;
  std::string user_code;
  {
    auto config = co_await state->config->lock();
    device_id = config->device_id;
    user_code = config->user_code;
  }
  // The stop's own job: the stop begins with it, and no other task starts from now on.
  runtime::spawn_stop(ctx->executor, report_local_shutdown_job(ctx, device_id, user_code), "report_local_shutdown_job");
  co_return answer(kOk, R"({"status":"shutting_down"})");
}

}  // namespace quorvel::core::local_api
