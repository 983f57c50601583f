#include "grid_proxy/user_data.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/cloud_http.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_headers.hpp"

namespace quorvel::grid_proxy {
namespace {

using nlohmann::json;

std::string_view route_op(DataSet set) {
  switch (set) {
    case DataSet::assets: return "quorvel-assets";
    case DataSet::settings: return "quorvel-settings";
    default: return "grid-sessions";
  }
}

std::string_view body_key(DataSet set) {
  switch (set) {
    case DataSet::assets: return "assets";
    case DataSet::settings: return "settings";
    default: return "sessions";
  }
}

std::string user_route(DataSet set, const std::string& user_code) {
  std::string url = ipc_auth::get_api_base_url() + "/api/user?op=" + std::string(route_op(set));
  auth::append_query(url, "userCode", user_code);
  return url;
}

runtime::Task<Result<std::string>> load_field(net::HttpClient proxy, net::HttpRequest request, std::string key) {
  // Whatever a save stored can be loaded again.
  request.max_body_bytes = kUserDataAnswerLimit;
  auto sent = co_await proxy.send(std::move(request));
  if (!sent) co_return Error("Proxy request failed: " + sent.error());
  if (!sent->ok()) co_return Error(api_error(*sent));
  auto answer = auth::parse_json(sent->body);
  if (!answer) co_return Error("Failed to parse response: " + answer.error());
  co_return pick_field(*answer, key);
}

}  // namespace

net::HttpRequest with_auth(net::HttpRequest request, std::optional<std::string> token,
                           std::optional<std::string> device_id) {
  std::optional<std::string_view> id;
  if (device_id) id = *device_id;
  ipc_auth::AuthHeaders saved = ipc_auth::auth_headers(id);
  const bool own_token = token && !token->empty();
  if (own_token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  for (auto& [name, value] : saved) {
    // One Authorization value per request: the page's token wins over the saved one.
    if (own_token && net::ascii_iequals(name, "Authorization")) continue;
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  return request;
}

std::string api_error(const net::HttpResponse& response) {
  return fmt::format("API returned error: {} - {}", auth::status_text(response.status), response.body);
}

std::string pick_field(const json& answer, std::string_view key) {
  const json& value = auth::member(answer, key);
  if (!answer.is_object() || !answer.contains(key)) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

runtime::Task<Result<std::string>> load_quor_assets(net::HttpClient proxy, std::string user_code, std::string token) {
  if (token.empty()) co_return Error("Token is empty");
  net::HttpRequest request;
  request.method = "GET";
  request.url = user_route(DataSet::assets, user_code);
  request = with_auth(std::move(request), token);
  co_return co_await load_field(std::move(proxy), std::move(request), "assets");
}

runtime::Task<Result<std::string>> save_user_data(net::HttpClient proxy, DataSet set, std::string user_code,
                                                  std::string token, std::string json_text) {
  if (token.empty()) co_return Error("Token is empty");
  json body = json::object();
  body[std::string(body_key(set))] = std::move(json_text);
  net::HttpRequest request = auth::json_request("POST", user_route(set, user_code), body);
  // The cloud would refuse it: said here, before anything is sent.
  if (request.body.size() > kCloudRequestBodyLimit)
    co_return Error(fmt::format("Document too large: {} bytes to send, the cloud takes at most {}", request.body.size(),
                                kCloudRequestBodyLimit));
  request = with_auth(std::move(request), token);
  auto sent = co_await proxy.send(std::move(request));
  if (!sent) co_return Error("Proxy request failed: " + sent.error());
  if (!sent->ok()) co_return Error(api_error(*sent));
  co_return std::string("Success");
}

runtime::Task<Result<std::string>> fetch_user_settings(net::HttpClient proxy, std::string user_code,
                                                       std::optional<std::string> token) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = user_route(DataSet::settings, user_code);
  request = with_auth(std::move(request), std::move(token));
  co_return co_await load_field(std::move(proxy), std::move(request), "settings");
}

}  // namespace quorvel::grid_proxy
