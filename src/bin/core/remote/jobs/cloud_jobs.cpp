// The jobs that carry a change the dispatcher already made to the cloud: the settings
// document, single settings, the symbol lists and small state documents. One request each,
// never retried; only the settings and the symbol-list saves say how they went.

#include <chrono>
#include <string>

#include "base/log.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core::remote {

namespace {

using Json = nlohmann::json;

// A settings request's time limit, the sync gateway's own.
constexpr std::chrono::milliseconds kSettingsRequestTimeout{15000};

std::string body_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The POST of a settings job, on a client of its own, with the device's cloud headers.
runtime::Task<Result<net::HttpResponse>> post_settings(const CloudPostJob& job) {
  const net::HttpClientOptions options = sync_gateway::cloud_client_options(kSettingsRequestTimeout);
  net::HttpClient client = sync_gateway::build_cloud_client_or_default(options);
  net::HttpRequest request;
  request.method = "POST";
  request.url = job.address;
  request.headers.emplace_back("Content-Type", "application/json");
  ipc_auth::apply_core_auth_headers(request, std::string_view(job.device_id));
  request.body = body_text(job.body);
  request.timeout = kSettingsRequestTimeout;
  co_return co_await client.send(std::move(request));
}

runtime::Task<void> persist_settings_job(CloudPostJob job) {
  Result<net::HttpResponse> answer = co_await post_settings(job);
  if (!answer) {
    log::status_err("⚠️ [Core] Settings persist network error: " + log::escape_for_log(answer.error()));
  } else if (!answer->ok()) {
    log::status_err("⚠️ [Core] Settings persist HTTP error: " + sync_gateway::status_text(answer->status));
  } else {
    log::status("💾 [Core] Settings successfully persisted to remote DB for " + log::escape_for_log(job.user_code));
  }
}

runtime::Task<void> post_setting_job(CloudPostJob job) {
  Result<net::HttpResponse> answer = co_await post_settings(job);
  (void)answer;
}

// POST {base}/api/user?op=quorvel-settings&userCode=<code> with {"settings": "<document text>"}
// through the gateway's client, with the shared modules' headers and no device id.
runtime::Task<Status> save_settings(std::shared_ptr<sync_gateway::SyncGateway> gateway, std::string user_code,
                                    std::string settings_text) {
  std::string url = gateway->base_url + "/api/user";
  sync_gateway::append_query(url, "op", "quorvel-settings");
  sync_gateway::append_query(url, "userCode", user_code);
  Json body = Json::object();
  body["settings"] = std::move(settings_text);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  ipc_auth::apply_auth_headers(request);
  request.body = body_text(body);
  Result<net::HttpResponse> answer = co_await gateway->client.send(std::move(request));
  if (!answer) co_return fail("Save settings failed: " + answer.error());
  if (!answer->ok())
    co_return fail("Save settings API error (" + sync_gateway::status_text(answer->status) +
                   "): " + sync_gateway::excerpt_body(answer->body));
  co_return Status();
}

runtime::Task<void> save_settings_job(std::shared_ptr<sync_gateway::SyncGateway> gateway, SettingsSaveJob job) {
  Status saved = co_await save_settings(std::move(gateway), std::move(job.user_code), std::move(job.settings_text));
  (void)saved;  // the cloud's copy stays behind until a later save
}

runtime::Task<void> persist_assets_job(std::shared_ptr<sync_gateway::SyncGateway> gateway, AssetsPersistJob job) {
  Status saved = co_await sync_gateway::save_assets(std::move(gateway), job.user_code, std::nullopt, job.token,
                                                    std::move(job.assets_text));
  if (saved) {
    log::status("✅ [Core] Authoritative QuorAssets persisted to Remote DB for " + log::escape_for_log(job.user_code));
  } else {
    log::status_err("⚠️ [Core] Failed to save updated QuorAssets to DB: " + log::escape_for_log(saved.error()));
  }
}

}  // namespace

void CoreCommandJobs::push_mini_state_job(MiniStatePushJob job) {
  std::shared_ptr<CoreState> current = state();
  if (!current || !current->sync_gateway) return;
  // Through the gateway's lane: bounded in a burst, paused while the cloud fails.
  submit_command_acks(executor_, current->sync_gateway, std::move(job.device_id), std::move(job.document));
}

void CoreCommandJobs::post_setting_to_cloud(CloudPostJob job) {
  start(post_setting_job(std::move(job)), "post_setting_to_cloud");
}

void CoreCommandJobs::persist_settings_to_cloud(CloudPostJob job) {
  start(persist_settings_job(std::move(job)), "persist_settings_to_cloud");
}

void CoreCommandJobs::persist_assets_to_cloud(AssetsPersistJob job) {
  std::shared_ptr<CoreState> current = state();
  if (!current) return;
  if (!current->sync_gateway) {
    log::status_err("⚠️ [Core] Failed to save updated QuorAssets to DB: Sync gateway unavailable");
    return;
  }
  start(persist_assets_job(current->sync_gateway, std::move(job)), "persist_assets_to_cloud");
}

void CoreCommandJobs::save_settings_to_cloud(SettingsSaveJob job) {
  std::shared_ptr<CoreState> current = state();
  if (!current || !current->sync_gateway) return;
  start(save_settings_job(current->sync_gateway, std::move(job)), "save_settings_to_cloud");
}

}  // namespace quorvel::core::remote
