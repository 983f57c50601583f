// The update and the stop: the update runs the updater and acknowledges its outcome; the stop
// becomes the core's one orderly stop, which tells the cloud through three channels that the
// core is stopped and paused and then ends the process.

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "bin/core/remote/jobs/service_jobs.hpp"
#include "bin/core/startup/shutdown.hpp"
#include "bin/core/startup/startup.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "runtime/stop_barrier.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {

namespace {

using Json = nlohmann::json;

runtime::Task<void> run_remote_update_job(CommandContext ctx, RemoteUpdateJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  Status outcome;
  if (state->updater) {
    // A queued command never rolls the core back: an older version is refused.
    outcome = co_await state->updater->perform_update(job.version, UpdateAsker::remote_command);
  } else {
    const std::string error = unavailable_job_error("The updater");
    log::status_err("⚠️ [Core] " + error);
    outcome = fail(error);
  }
  if (!job.command_id) co_return;
  Json ack = update_ack(outcome, state->clock->now_ms());
  AckOptions options;
  co_await acknowledge_command(std::move(ctx), std::move(job.command_id), std::move(ack), std::move(options));
}

// The three reports of the remote stop, then the mobile panel's windows on a desktop. Every
// outcome is dropped: the stop goes on whatever the cloud answers.
runtime::Task<void> report_stopped_to_cloud(std::shared_ptr<CoreState> state, CoreStoppedReportJob job,
                                            std::string cloud_base) {
  runtime::Clock& clock = *state->clock;
  if (std::shared_ptr<sync_gateway::SyncGateway> gateway = state->sync_gateway) {
    Json document = core_stopped_document(job.user_code, clock.now_ms());
    Status pushed = co_await sync_gateway::push_mini_state(gateway, job.device_id, std::move(document));
    (void)pushed;
    Status beat = co_await sync_gateway::send_heartbeat(gateway, job.user_code, job.host_type, "STOPPED",
                                                        job.device_id, std::string(core_version));
    (void)beat;
  }

  const net::HttpClientOptions options = sync_gateway::cloud_client_options(kStatusReportTimeout);
  Result<net::HttpClient> client = sync_gateway::build_cloud_client(options);
  if (client) {
    net::HttpRequest request = update_status_request(cloud_base, job);
    Result<net::HttpResponse> answer = co_await client->send(std::move(request));
    (void)answer;
  }

  if (job.host_type == "LOCAL") {
    if (state->updater) state->updater->close_webapp_windows();
    co_await clock.sleep_for(std::chrono::milliseconds(300));
  }
}

runtime::Task<void> report_core_stopped_job(std::shared_ptr<CoreState> state, CoreStoppedReportJob job) {
  std::string cloud_base;
  {
    auto config = co_await state->config->lock();
    cloud_base = config->api_url;
  }
  // The report owns copies of its values; the stop runs it within its one limit, after the
  // last snapshot and before the writes under way are waited for and the process ends.
  StopReport report = [state, job, cloud_base] { return report_stopped_to_cloud(state, job, cloud_base); };
  co_await run_claimed_stop(state, StopTrigger::command, kShutdownLimit, std::move(report));
}

}  // namespace

Json update_ack(const Status& outcome, std::int64_t at_ms) {
  Json ack = Json::object();
  if (outcome) {
    ack["ok"] = true;
    ack["success"] = true;
    ack["action"] = "update_started";
    ack["at"] = at_ms;
    return ack;
  }
  ack = failure_ack(outcome.error(), at_ms);
  ack["reason"] = outcome.error();
  return ack;
}

Json core_stopped_document(const std::string& user_code, std::int64_t now_ms) {
  Json doc = Json::object();
  doc["userCode"] = user_code;
  doc["status"] = "offline";
  doc["coreLive"] = false;
  doc["serviceStopped"] = true;
  doc["active"] = false;
  doc["botActive"] = false;
  doc["botStatus"] = "PAUSED";
  doc["autoAlgoMode"] = false;
  doc["autoOrderEnabled"] = false;
  doc["lastSeen"] = now_ms;
  return doc;
}

std::string update_status_address(std::string_view cloud_base) {
  while (!cloud_base.empty() && cloud_base.back() == '/') cloud_base.remove_suffix(1);
  return std::string(cloud_base) + "/api/user?op=update-status";
}

net::HttpRequest update_status_request(std::string_view cloud_base, const CoreStoppedReportJob& job) {
  Json body = Json::object();
  body["userCode"] = job.user_code;
  body["UserCode"] = job.user_code;
  body["isActive"] = false;
  body["isUser"] = false;
  body["force"] = true;
  body["machineId"] = job.machine_id;
  body["deviceId"] = job.device_id;
  net::HttpRequest request;
  request.method = "POST";
  request.url = update_status_address(cloud_base);
  request.headers.emplace_back("Content-Type", "application/json");
  ipc_auth::apply_core_auth_headers(request, std::string_view(job.device_id));
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout = kStatusReportTimeout;
  return request;
}

void CoreCommandJobs::run_remote_update(RemoteUpdateJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(run_remote_update_job(std::move(ctx), std::move(job)), "run_remote_update");
}

void CoreCommandJobs::report_core_stopped(CoreStoppedReportJob job) {
  std::shared_ptr<CoreState> current = state();
  if (!current) return;
  // The stop arm has claimed the stop before it cleared the running flag: this job is the one
  // stop that reports the core stopped and ends the process.
  // The stop's own job: the stop begins with it, and no other task starts from now on.
  runtime::spawn_stop(executor_, report_core_stopped_job(std::move(current), std::move(job)), "report_core_stopped");
}

}  // namespace quorvel::core::remote
