#include "bin/core/startup/identity.hpp"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "ipc_auth/device_secret.hpp"
#include "net/http_client.hpp"
#include "security/text.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::core {
namespace {

// The answer's body as a JSON object, whatever its status; none when the request failed or
// the body is not JSON.
runtime::Task<std::optional<nlohmann::json>> lookup(std::string url) {
  const net::HttpClient client = sync_gateway::build_cloud_client_or_default(
      sync_gateway::cloud_client_options(std::chrono::duration_cast<std::chrono::milliseconds>(
          kIdentityLookupTimeout)));
  net::HttpRequest request;
  request.url = std::move(url);
  ipc_auth::apply_core_auth_headers(request);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::nullopt;
  auto body = sync_gateway::parse_cloud_json(answer->body);
  if (!body || !body->is_object()) co_return std::nullopt;
  co_return std::move(*body);
}

std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool is_canonical_user_code(std::string_view user_code) {
  const std::string upper = security::ascii_upper(user_code);
  return upper.size() >= 3 && upper.compare(0, 3, "USR") == 0;
}

runtime::Task<void> resolve_identity(CoreConfig& config) {
  if (!config.user_code.empty() && !is_canonical_user_code(config.user_code)) {
    std::string url = config.api_url + "/api/user";
    sync_gateway::append_query(url, "userCode", security::trim(config.user_code));
    std::optional<nlohmann::json> answer = co_await lookup(std::move(url));
    if (answer) {
      std::optional<std::string> code = text_field(*answer, "userCode");
      if (code && is_canonical_user_code(*code)) {
        log::status(fmt::format("🔄 [Core] Normalized username '{}' to authoritative UserCode '{}'",
                                log::escape_for_log(config.user_code), log::escape_for_log(*code)));
        config.user_code = *code;
      }
    }
  }

  if (!config.device_id.empty() || config.user_code.empty()) co_return;
  std::string url = config.api_url + "/api/sync";
  sync_gateway::append_query(url, "op", "getDeviceIdByUser");
  sync_gateway::append_query(url, "userCode", security::trim(config.user_code));
  std::optional<nlohmann::json> answer = co_await lookup(std::move(url));
  if (!answer) co_return;
  std::optional<std::string> raw_id = text_field(*answer, "deviceId");
  if (!raw_id) co_return;
  const std::string device_id = normalize_device_id(*raw_id);
  if (device_id.empty()) co_return;
  log::status(fmt::format("✅ [Core] Retrieved authoritative DeviceID from Central API: {}", device_id));
  config.device_id = device_id;
  if (std::optional<std::string> secret = text_field(*answer, "deviceSecret")) {
    (void)ipc_auth::store_device_secret(device_id, *secret);  // best effort, silently
  }
}

}  // namespace quorvel::core
