#include "core_client/cloud_calls.hpp"

#include <limits>

#include "core_client/link.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "json/record.hpp"

namespace quorvel::core_client {

using Json = nlohmann::json;

std::string cloud_url(std::string_view path, const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = ipc_auth::get_api_base_url() + std::string(path);
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += key;
    url += '=';
    url += query_value(value);
    separator = '&';
  }
  return url;
}

runtime::Task<Result<net::HttpResponse>> send_cloud(net::HttpClient client, runtime::Clock& clock, CloudCall call) {
  net::HttpRequest request;
  request.method = std::move(call.method);
  request.url = std::move(call.url);
  std::optional<std::string_view> device;
  if (call.device_id) device = *call.device_id;
  ipc_auth::apply_auth_headers(request, device);
  if (call.json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*call.json_body);
  }
  request.max_body_bytes = 4ull << 20;
  co_return co_await send_limited(std::move(client), clock, std::move(request), call.limit);
}

runtime::Task<std::optional<Json>> cloud_json(net::HttpClient client, runtime::Clock& clock, CloudCall call) {
  Result<net::HttpResponse> answer = co_await send_cloud(std::move(client), clock, std::move(call));
  if (!answer || !answer->ok()) co_return std::nullopt;
  Result<Json> parsed = json::parse_value(answer->body);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

std::optional<std::int64_t> json_as_i64(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return value->get<std::int64_t>();
}

}  // namespace quorvel::core_client
