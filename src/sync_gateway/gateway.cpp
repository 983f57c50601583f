#include "sync_gateway/gateway.hpp"

#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "json/writer.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::sync_gateway {
namespace {

using namespace std::chrono_literals;

// The user code a pushed document names: its own "userCode" when it has the key (a text
// only), else miniState.userCode (a text only).
std::string document_user_code(const nlohmann::json& document) {
  if (!document.is_object()) return {};
  if (auto it = document.find("userCode"); it != document.end()) {
    return it->is_string() ? it->get<std::string>() : std::string();
  }
  auto mini = document.find("miniState");
  if (mini == document.end() || !mini->is_object()) return {};
  auto inner = mini->find("userCode");
  if (inner == mini->end() || !inner->is_string()) return {};
  return inner->get<std::string>();
}

// The outcome of one request: success for 2xx; else "<prefix> API error (<status>): <body>"
// with an escaped excerpt of the body; a failed send "<failed> <cause>". A redirect is not
// followed (the client never does): it is an error with its status like any other.
Status outcome(const Result<net::HttpResponse>& answer, std::string_view failed_prefix,
               std::string_view api_prefix) {
  if (!answer) return fail(std::string(failed_prefix) + answer.error());
  if (answer->ok()) return {};
  return fail(std::string(api_prefix) + status_text(answer->status) + "): " + excerpt_body(answer->body));
}

PushOutcome push_outcome(const Result<net::HttpResponse>& answer, std::string_view failed_prefix,
                         std::string_view api_prefix) {
  PushOutcome out;
  out.status = outcome(answer, failed_prefix, api_prefix);
  if (answer) out.http_status = answer->status;
  return out;
}

// The assets endpoint's request: the user's code, the device (when there is one) in the query
// and the headers, the token as a bearer (when there is one).
net::HttpRequest assets_request(const SyncGateway& gateway, std::string method, std::string_view user_code,
                                std::string_view trimmed_device, std::string_view token) {
  std::string url = gateway.base_url + "/api/user";
  append_query(url, "op", "quorvel-assets");
  append_query(url, "userCode", user_code);
  if (!trimmed_device.empty()) append_query(url, "deviceId", trimmed_device);

  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  if (trimmed_device.empty()) {
    ipc_auth::apply_auth_headers(request);
  } else {
    ipc_auth::apply_auth_headers(request, trimmed_device);
  }
  if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (!trimmed_device.empty()) request.headers.emplace_back("x-device-id", std::string(trimmed_device));
  return request;
}

}  // namespace

net::HttpClientOptions gateway_client_options() {
  net::HttpClientOptions options = cloud_client_options(15s, 8s);
  options.idle_timeout = 90s;
  options.tcp_keepalive = 30s;
  options.max_idle_connections = 10;
  return options;
}

Result<std::shared_ptr<SyncGateway>> create_sync_gateway(std::optional<std::string_view> base_url,
                                                         std::optional<net::HttpClientOptions> options) {
  std::string base = ipc_auth::get_api_base_url(base_url);
  auto client = build_cloud_client(options ? *options : gateway_client_options());
  if (!client) return fail("Failed to create SyncGateway HTTP client: " + client.error());
  return std::make_shared<SyncGateway>(SyncGateway{std::move(base), std::move(client).value()});
}

runtime::Task<Status> push_document(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                    std::string user_code, std::string body) {
  PushOutcome out = co_await push_document_outcome(std::move(gateway), std::move(device_id), std::move(user_code),
                                                   std::move(body));
  co_return std::move(out.status);
}

runtime::Task<PushOutcome> push_document_outcome(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                                 std::string user_code, std::string body) {
  std::string url = gateway->base_url + "/api/sync";
  append_query(url, "op", "push");
  append_query(url, "deviceId", device_id);
  const std::string_view code = security::trim(user_code);
  if (!code.empty()) append_query(url, "userCode", code);

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  ipc_auth::apply_auth_headers(request, std::string_view(device_id));
  request.body = std::move(body);
  auto answer = co_await gateway->client.send(std::move(request));
  co_return push_outcome(answer, "Push request failed: ", "Push API error (");
}

runtime::Task<Status> push_mini_state(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                      nlohmann::json document) {
  PushOutcome out = co_await push_mini_state_outcome(std::move(gateway), std::move(device_id), std::move(document));
  co_return std::move(out.status);
}

runtime::Task<PushOutcome> push_mini_state_outcome(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                                   nlohmann::json document) {
  std::string user_code = document_user_code(document);
  std::string body = json::to_text(document);
  co_return co_await push_document_outcome(std::move(gateway), std::move(device_id), std::move(user_code),
                                           std::move(body));
}

runtime::Task<PushOutcome> push_mini_state_paced(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                                 nlohmann::json document) {
  std::shared_ptr<PushBackoff> pause = gateway->lane ? gateway->lane->pause() : nullptr;
  if (pause && !pause->ready()) {
    PushOutcome skipped;
    skipped.status = fail(std::string(kPushPausedError));
    co_return skipped;
  }
  PushOutcome out = co_await push_mini_state_outcome(std::move(gateway), std::move(device_id), std::move(document));
  if (pause) pause->record(out);
  co_return out;
}

runtime::Task<Status> send_heartbeat(std::shared_ptr<SyncGateway> gateway, std::string user_code,
                                     std::string host_type, std::string status,
                                     std::string device_id, std::string version) {
  PushOutcome out = co_await send_heartbeat_outcome(std::move(gateway), std::move(user_code), std::move(host_type),
                                                    std::move(status), std::move(device_id), std::move(version));
  co_return std::move(out.status);
}

runtime::Task<PushOutcome> send_heartbeat_outcome(std::shared_ptr<SyncGateway> gateway, std::string user_code,
                                                  std::string host_type, std::string status,
                                                  std::string device_id, std::string version) {
  const std::string_view trimmed_version = security::trim(version);
  std::string url = gateway->base_url + "/api/sync";
  append_query(url, "op", "heartbeat");
  append_query(url, "userCode", security::trim(user_code));
  append_query(url, "hostType", security::trim(host_type));
  append_query(url, "status", security::trim(status));
  append_query(url, "deviceId", security::trim(device_id));
  append_query(url, "version", trimmed_version);
  append_query(url, "coreVersion", trimmed_version);

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  ipc_auth::apply_auth_headers(request, std::string_view(device_id));
  auto answer = co_await gateway->client.send(std::move(request));
  co_return push_outcome(answer, "Heartbeat request failed: ", "Heartbeat API error (");
}

runtime::Task<Status> save_assets(std::shared_ptr<SyncGateway> gateway, std::string user_code,
                                  std::optional<std::string> device_id, std::string token,
                                  std::string assets) {
  const std::string trimmed_device = device_id ? std::string(security::trim(*device_id)) : std::string();
  net::HttpRequest request = assets_request(*gateway, "POST", user_code, trimmed_device, token);
  request.headers.emplace_back("Content-Type", "application/json");
  nlohmann::json body = nlohmann::json::object();
  body["assets"] = std::move(assets);
  request.body = json::to_text(body);
  auto answer = co_await gateway->client.send(std::move(request));
  co_return outcome(answer, "Save assets failed: ", "Save assets API error (");
}

runtime::Task<Result<AssetsAnswer>> load_assets_answer(std::shared_ptr<SyncGateway> gateway,
                                                       std::optional<std::string> token,
                                                       std::string device_id, std::string user_code) {
  const std::string trimmed_device(security::trim(device_id));
  const std::string trimmed_token = token ? std::string(security::trim(*token)) : std::string();
  net::HttpRequest request = assets_request(*gateway, "GET", user_code, trimmed_device, trimmed_token);
  auto answer = co_await gateway->client.send(std::move(request));
  using Out = Result<AssetsAnswer>;
  if (!answer) co_return Out(fail("Load assets failed: " + answer.error()));
  if (!answer->ok()) {
    co_return Out(fail("Assets API error (" + status_text(answer->status) + "): " + excerpt_body(answer->body)));
  }
  auto parsed = parse_cloud_json(answer->body);
  if (!parsed) co_return Out(fail("Failed to parse assets response: " + parsed.error()));
  const nlohmann::json& doc = *parsed;
  AssetsAnswer out;
  if (!doc.is_object()) co_return Out(std::move(out));
  auto it = doc.find("assets");
  if (it == doc.end()) co_return Out(std::move(out));
  if (it->is_string()) {
    auto inner = parse_cloud_json(it->get_ref<const std::string&>());
    if (!inner) {
      out.form = AssetsAnswer::Form::unreadable_text;
      co_return Out(std::move(out));
    }
    out.form = AssetsAnswer::Form::document;
    out.document = std::move(inner).value();
    co_return Out(std::move(out));
  }
  out.form = AssetsAnswer::Form::document;
  out.document = *it;
  co_return Out(std::move(out));
}

runtime::Task<Result<std::optional<nlohmann::json>>> load_assets(
    std::shared_ptr<SyncGateway> gateway, std::optional<std::string> token, std::string device_id,
    std::string user_code) {
  using Out = Result<std::optional<nlohmann::json>>;
  auto answer = co_await load_assets_answer(std::move(gateway), std::move(token), std::move(device_id),
                                            std::move(user_code));
  if (!answer) co_return Out(answer.take_error());
  switch (answer->form) {
    case AssetsAnswer::Form::absent:
      co_return Out(std::optional<nlohmann::json>());
    case AssetsAnswer::Form::unreadable_text:
      co_return Out(std::optional<nlohmann::json>(nlohmann::json::object()));
    case AssetsAnswer::Form::document:
      break;
  }
  co_return Out(std::optional<nlohmann::json>(std::move(answer->document)));
}

std::string host_type_for_mode(std::string_view mode) {
  return security::ascii_iequals(mode, "vds") ? "VDS" : "LOCAL";
}

nlohmann::json registration_document(std::string_view user_code, std::string_view mode,
                                     std::int64_t now_ms) {
  const bool vds = security::ascii_iequals(mode, "vds");
  nlohmann::json doc = nlohmann::json::object();
  doc["activePlatform"] = vds ? "VDS" : "PC";
  doc["coreLastSeen"] = now_ms;
  doc["hostType"] = vds ? "VDS" : "LOCAL";
  doc["lastSeen"] = now_ms;
  doc["operatingMode"] = vds ? "VDS" : "LOCAL";
  doc["platform"] = vds ? "VDS" : "windows";
  doc["status"] = "online";
  doc["timestamp"] = now_ms;
  doc["userCode"] = std::string(user_code);
  doc["vdsModeEnabled"] = vds;
  doc["version"] = std::string(kCoreVersion);
  return doc;
}

runtime::Task<Status> register_device(std::shared_ptr<SyncGateway> gateway, std::string device_id,
                                      std::string user_code, std::string mode, std::int64_t now_ms) {
  nlohmann::json doc = registration_document(user_code, mode, now_ms);
  co_return co_await push_mini_state(std::move(gateway), std::move(device_id), std::move(doc));
}

}  // namespace quorvel::sync_gateway
