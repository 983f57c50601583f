#include "core_client/link.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "ipc_auth/core_ipc_secret.hpp"
#include "json/record.hpp"
#include "net/network_thread.hpp"
#include "runtime/timeout.hpp"
#include "security/text.hpp"
#include "settings.hpp"
#include "sync_gateway/cloud_http.hpp"

namespace quorvel::core_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

Result<net::HttpClient> build_client(std::chrono::milliseconds total) {
  net::HttpClientOptions options;
  options.total_timeout = total;
  options.proxy.reset();
  options.use_environment_proxy = false;
  if (std::string ca = settings::ca_bundle(); !ca.empty()) options.ca_file = std::filesystem::path(ca);
  auto client = net::HttpClient::create(net::network_executor(), options);
  if (!client) return fail(fmt::format("Failed to build HTTP client: {}", client.error()));
  return client;
}

}  // namespace

CoreLink default_core_link() {
  CoreLink link;
  const std::string text = settings::core_port();
  unsigned long value = 0;
  bool digits = !text.empty() && text.size() <= 5;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) value = std::stoul(text);
  link.port = digits && value > 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : 8765;
  link.clock = runtime::system_clock();
  return link;
}

std::string core_base_url(const CoreLink& link) { return fmt::format("http://127.0.0.1:{}", link.port); }

Result<net::HttpClient> create_http_client() { return build_client(10s); }

Result<net::HttpClient> create_http_client_with_timeout(std::chrono::milliseconds total) {
  return build_client(total);
}

runtime::Task<Result<net::HttpResponse>> send_limited(net::HttpClient client, runtime::Clock& clock,
                                                      net::HttpRequest request, std::chrono::milliseconds limit) {
  request.timeout = limit;
  runtime::Task<Result<net::HttpResponse>> op = client.send(std::move(request));
  runtime::Timed<Result<net::HttpResponse>> timed = co_await runtime::with_timeout(clock, std::move(op), limit);
  if (timed.timed_out()) co_return Result<net::HttpResponse>(fail("HTTP request failed: timed out"));
  co_return std::move(timed).value();
}

runtime::Task<Result<net::HttpResponse>> send_to_core(CoreLink link, net::HttpClient client, std::string method,
                                                      std::string route, std::chrono::milliseconds limit,
                                                      std::optional<std::string> json_body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = core_base_url(link) + route;
  ipc_auth::add_core_secret_header(request);
  // The port is open to every user of the machine: the secret (and on a key hand-over the
  // exchange keys) go only to a program of this user's, or root's.
  request.require_same_user_peer = true;
  // An answer whose body cannot be read is still an answer (with an empty body).
  request.report_body_errors = true;
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*json_body);
  }
  auto clock = link.clock ? link.clock : runtime::system_clock();
  Result<net::HttpResponse> answer = co_await send_limited(std::move(client), *clock, std::move(request), limit);
  if (!answer && net::is_peer_owner_refusal(answer.error()))
    log::warn(kLogTarget, "Core link: {}", answer.error());
  co_return answer;
}

std::string core_status_error(int status) {
  std::string_view phrase = net::canonical_reason(status);
  if (phrase.empty()) phrase = "<unknown status code>";
  return fmt::format("Core returned status: {} {}", status, phrase);
}

runtime::Task<Result<Json>> fetch_core_json(CoreLink link, std::string route, std::chrono::milliseconds limit,
                                            std::string no_answer_text) {
  auto client = build_client(limit);
  if (!client) {
    // The builder's own text follows the prefix of this query.
    std::string cause = client.error();
    constexpr std::string_view prefix = "Failed to build HTTP client: ";
    if (cause.rfind(prefix, 0) == 0) cause.erase(0, prefix.size());
    co_return Result<Json>(fail("HTTP client error: " + cause));
  }
  Result<net::HttpResponse> answer = co_await send_to_core(link, std::move(*client), "GET", std::move(route), limit);
  if (!answer) {
    // Another user's program on the core's port is not "no core": the user is told why.
    if (net::is_peer_owner_refusal(answer.error())) co_return Result<Json>(fail(answer.error()));
    co_return Result<Json>(fail(std::move(no_answer_text)));
  }
  if (!answer->ok()) co_return Result<Json>(fail(core_status_error(answer->status)));
  Result<Json> parsed = json::parse_value(answer->body);
  if (!parsed) co_return Result<Json>(fail("JSON parse error: " + parsed.error()));
  co_return std::move(*parsed);
}

runtime::Task<std::optional<std::string>> try_core_request(CoreLink link, std::string method, std::string route,
                                                           std::chrono::milliseconds limit) {
  auto client = create_http_client();
  if (!client) co_return std::nullopt;
  Result<net::HttpResponse> answer =
      co_await send_to_core(link, std::move(*client), std::move(method), std::move(route), limit);
  if (!answer || !answer->ok()) co_return std::nullopt;
  co_return std::move(answer->body);
}

runtime::Task<std::optional<Json>> read_core_status(CoreLink link, net::HttpClient client,
                                                    std::chrono::milliseconds limit) {
  Result<net::HttpResponse> answer = co_await send_to_core(link, std::move(client), "GET", "/api/status", limit);
  if (!answer || !answer->ok()) co_return std::nullopt;
  Result<Json> parsed = json::parse_value(answer->body);
  if (!parsed || !parsed->is_object()) co_return std::nullopt;
  co_return std::move(*parsed);
}

runtime::Task<bool> core_serves_user(CoreLink link, std::string user_code, std::chrono::milliseconds limit,
                                     std::optional<std::string> device_id) {
  if (trimmed(user_code).empty()) co_return false;
  auto client = create_http_client();
  if (!client) co_return false;
  std::optional<Json> status = co_await read_core_status(link, std::move(*client), limit);
  if (!status || !same_identity(text_member(*status, "userCode"), user_code)) co_return false;
  co_return !device_id || same_identity(text_member(*status, "deviceId"), *device_id);
}

std::string trimmed(std::string_view text) { return std::string(security::trim(text)); }

std::string normalized_code(std::string_view text) { return security::ascii_upper(security::trim(text)); }

bool same_identity(std::string_view a, std::string_view b) {
  const std::string_view x = security::trim(a);
  const std::string_view y = security::trim(b);
  return !x.empty() && !y.empty() && security::ascii_iequals(x, y);
}

std::string text_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  auto it = value.find(std::string(key));
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string query_value(std::string_view value) { return sync_gateway::encode_query_value(value); }

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

runtime::Task<Result<Json>> check_core_status(CoreLink link) {
  co_return co_await fetch_core_json(std::move(link), "/api/status", 3s, "Core not running");
}

runtime::Task<Json> check_local_service_status(CoreLink link) {
  Json offline = Json::object();
  offline["active"] = false;
  offline["status"] = "offline";
  auto client = create_http_client();
  if (!client) co_return offline;
  auto clock = link.clock ? link.clock : runtime::system_clock();
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (attempt == 2) co_await clock->sleep_for(200ms);
    Result<net::HttpResponse> answer = co_await send_to_core(link, *client, "GET", "/api/status", 2500ms);
    if (answer && answer->ok()) {
      Result<Json> parsed = json::parse_value(answer->body);
      if (parsed) co_return std::move(*parsed);
    }
  }
  co_return offline;
}

}  // namespace quorvel::core_client
