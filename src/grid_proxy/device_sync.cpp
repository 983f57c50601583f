#include "grid_proxy/device_sync.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/cloud_http.hpp"
#include "base/log.hpp"
#include "grid_proxy/user_data.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/identifiers.hpp"
#include "security/text.hpp"

namespace quorvel::grid_proxy {
namespace {

using nlohmann::json;

constexpr std::string_view kLogTarget = "quorvel::grid_proxy";

std::string trimmed(std::string_view text) { return std::string(security::trim(text)); }

std::string sync_route(std::string_view op) {
  std::string url = ipc_auth::get_api_base_url() + "/api/sync";
  auth::append_query(url, "op", op);
  return url;
}

// One request on a client of its own (10 s); a refusal of the cloud is an error with its
// status, never a success holding the cloud's error text.
runtime::Task<Result<std::string>> send_own(net::HttpRequest request) {
  auto client = auth::create_http_client();
  if (!client) co_return client.take_error();
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return sent.take_error();
  if (!sent->ok()) co_return Error(api_error(*sent));
  co_return std::move(sent->body);
}

std::optional<std::string> non_blank(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string t = trimmed(*value);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

bool capture_device_secret(std::string_view answer_body, std::optional<std::string> requested_id,
                           SecretOwner owner) {
  auto answer = auth::parse_json(answer_body);
  if (!answer || !answer->is_object()) return false;
  auto secret = auth::text_member(*answer, "deviceSecret");
  if (!secret || security::trim(*secret).empty()) return false;
  std::optional<std::string> named = non_blank(auth::text_member(*answer, "deviceId"));
  std::optional<std::string> requested = non_blank(requested_id);
  if (named && requested && ipc_auth::device_key(*named) != ipc_auth::device_key(*requested)) return false;
  std::optional<std::string> owner_id = named;
  if (!owner_id && owner == SecretOwner::answer_or_request) owner_id = requested;
  if (!owner_id) return false;
  return ipc_auth::store_device_secret(*owner_id, *secret).ok();
}

runtime::Task<Result<std::optional<std::string>>> get_device_id(net::HttpClient proxy, std::string user_code) {
  std::string url = sync_route("getDeviceIdByUser");
  auth::append_query(url, "userCode", trimmed(user_code));
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request = with_auth(std::move(request), std::nullopt);
  auto sent = co_await proxy.send(std::move(request));
  if (!sent) co_return Error("Proxy get device id failed: " + sent.error());
  if (!sent->ok()) co_return Error(api_error(*sent));
  auto answer = auth::parse_json(sent->body);
  if (!answer) co_return Error("Failed to parse response JSON: " + answer.error());
  std::optional<std::string> id = non_blank(auth::text_member(*answer, "deviceId"));
  if (!id || *id == "null") co_return std::optional<std::string>();
  co_return id;
}

runtime::Task<Result<std::string>> set_controller(std::string user_code, std::string controller,
                                                  std::string device_id) {
  const std::string device = trimmed(device_id);
  std::string url = sync_route("setController");
  auth::append_query(url, "userCode", trimmed(user_code));
  auth::append_query(url, "controller", trimmed(controller));
  auth::append_query(url, "deviceId", device);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request = with_auth(std::move(request), std::nullopt, device);
  co_return co_await send_own(std::move(request));
}

runtime::Task<Result<std::string>> ensure_device_id(std::optional<std::string> user_code,
                                                    std::optional<std::string> device_id,
                                                    std::optional<std::string> language) {
  auto user = non_blank(user_code);
  if (!user) co_return Error("UserCode required");
  auto lang = non_blank(language);
  std::string url = sync_route("ensureDeviceId");
  auth::append_query(url, "userCode", *user);
  auth::append_query(url, "language", lang ? security::ascii_upper(*lang) : std::string("TR"));
  auto device = non_blank(device_id);
  if (device) auth::append_query(url, "deviceId", *device);
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request = with_auth(std::move(request), std::nullopt, device_id);
  auto body = co_await send_own(std::move(request));
  if (!body) co_return body;
  (void)capture_device_secret(*body, device, SecretOwner::answer_only);
  co_return body;
}

runtime::Task<Result<std::string>> regenerate_device_id(std::optional<std::string> user_code,
                                                        std::optional<std::string> new_device_id) {
  auto user = non_blank(user_code);
  if (!user) co_return Error("UserCode required");
  std::string url = sync_route("regenerateDeviceId");
  auth::append_query(url, "userCode", *user);
  auto wanted = non_blank(new_device_id);
  if (wanted) auth::append_query(url, "newDeviceId", *wanted);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request = with_auth(std::move(request), std::nullopt);
  auto body = co_await send_own(std::move(request));
  if (!body) co_return body;
  (void)capture_device_secret(*body, wanted, SecretOwner::answer_only);
  co_return body;
}

runtime::Task<Result<std::string>> poll_commands(net::HttpClient proxy, std::string device_id) {
  std::string url = sync_route("pollCommands");
  auth::append_query(url, "deviceId", device_id);
  auth::append_query(url, "source", "desktop");
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request = with_auth(std::move(request), std::nullopt, device_id);
  auto sent = co_await proxy.send(std::move(request));
  if (!sent) co_return Error("Proxy poll failed: " + sent.error());
  if (!sent->ok()) co_return Error(api_error(*sent));
  co_return std::move(sent->body);
}

runtime::Task<Result<std::string>> push(net::HttpClient proxy, std::string op, std::string device_id,
                                        std::string body_json, std::string failure_prefix) {
  std::string url = sync_route(op);
  auth::append_query(url, "deviceId", device_id);
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body_json);
  request = with_auth(std::move(request), std::nullopt, device_id);
  auto sent = co_await proxy.send(std::move(request));
  if (!sent) co_return Error(failure_prefix + sent.error());
  if (!sent->ok()) co_return Error(api_error(*sent));
  (void)capture_device_secret(sent->body, device_id, SecretOwner::answer_or_request);
  if (security::trim(sent->body).empty()) co_return std::string("Success");
  co_return std::move(sent->body);
}

std::string preserve_device_record(const std::string& device_id, const std::optional<std::string>& user_code) {
  const std::string user = user_code ? fmt::format("Some(\"{}\")", *user_code) : std::string("None");
  log::info(kLogTarget, "🛡️ vds_sync_delete_proxy: Preserving permanent device sync record for device: {}, user: {}",
            device_id, user);
  return "Preserved";
}

}  // namespace quorvel::grid_proxy
