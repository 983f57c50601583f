#include "auth/cloud_http.hpp"

#include <fmt/format.h>

#include "ipc_auth/auth_token.hpp"
#include "json/record.hpp"
#include "net/network_thread.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::auth {
namespace {

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

Result<net::HttpClient> build_client(std::chrono::milliseconds total, bool system_proxy) {
  net::HttpClientOptions options;
  options.total_timeout = total;
  options.proxy.reset();
  options.use_environment_proxy = system_proxy;
  options.max_body_bytes = kCloudBodyLimit;
  std::string ca = settings::ca_bundle();
  if (!ca.empty()) options.ca_file = std::filesystem::path(ca);
  auto client = net::HttpClient::create(net::network_executor(), options);
  if (!client) return Error(fmt::format("Failed to build HTTP client: {}", client.error()));
  return client;
}

std::string without_bearer_prefix(std::string_view token) {
  constexpr std::string_view prefix = "Bearer ";
  if (token.size() > 6 && token.substr(0, prefix.size()) == prefix) token.remove_prefix(prefix.size());
  return std::string(security::trim(token));
}

net::HttpRequest with_bearer(net::HttpRequest request, const std::string& token) {
  std::erase_if(request.headers, [](const auto& h) { return net::ascii_iequals(h.first, "Authorization"); });
  request.headers.emplace_back("Authorization", "Bearer " + token);
  return request;
}

bool is_cookie_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  return separators.find(c) == std::string_view::npos;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<net::HttpClient> create_http_client() { return build_client(std::chrono::seconds(10), false); }

Result<net::HttpClient> create_backend_http_client() { return build_client(std::chrono::seconds(25), false); }

Result<net::HttpClient> create_http_client_with_timeout(std::chrono::milliseconds total, bool system_proxy) {
  return build_client(total, system_proxy);
}

net::HttpRequest apply_bearer_auth(net::HttpRequest request, std::optional<std::string_view> token) {
  if (token) {
    const std::string_view trimmed = security::trim(*token);
    if (!trimmed.empty()) return with_bearer(std::move(request), without_bearer_prefix(trimmed));
  }
  auto saved = ipc_auth::load_auth_token();
  if (!saved || !saved->has_value()) return request;
  std::string access = without_bearer_prefix((*saved)->access_token);
  if (access.empty()) return request;
  return with_bearer(std::move(request), access);
}

bool is_cookie_pair(std::string_view token) {
  const auto eq = token.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : token.substr(0, eq)) {
    if (!is_cookie_name_char(c)) return false;
  }
  const std::string_view value = token.substr(eq + 1);
  if (value.find_first_not_of('=') == std::string_view::npos) return false;  // empty or padding
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::pair<std::string, std::string> token_header(std::string_view access_token) {
  const std::string t(security::trim(access_token));
  if (is_cookie_pair(t)) return {"Cookie", t};
  if (t.size() >= 7 && t.starts_with("Bearer ")) return {"Authorization", t};
  return {"Authorization", "Bearer " + t};
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

void append_query(std::string& url, std::string_view key, std::string_view value) {
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  url.append(key);
  url.push_back('=');
  url.append(encode_query_value(value));
}

std::string status_text(int status) {
  const std::string_view reason = net::canonical_reason(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::string outermost_message(std::string_view error) {
  const auto at = error.find(": ");
  return std::string(at == std::string_view::npos ? error : error.substr(0, at));
}

Result<nlohmann::json> parse_json(std::string_view body) { return quorvel::json::parse_value(body); }

net::HttpRequest json_request(std::string method, std::string url, const nlohmann::json& body) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return request;
}

const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json none;
  if (!value.is_object()) return none;
  auto it = value.find(key);
  return it == value.end() ? none : *it;
}

std::optional<std::string> text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json& m = member(value, key);
  if (!m.is_string()) return std::nullopt;
  return m.get<std::string>();
}

bool is_true(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json& m = member(value, key);
  return m.is_boolean() && m.get<bool>();
}

records::UtcInstant instant_from_ms(std::int64_t now_ms) {
  records::UtcInstant out;
  out.seconds = now_ms / 1000;
  std::int64_t rest = now_ms % 1000;
  if (rest < 0) {
    rest += 1000;
    --out.seconds;
  }
  out.nanoseconds = static_cast<std::uint32_t>(rest * 1'000'000);
  return out;
}

records::UtcInstant seconds_after(records::UtcInstant from, std::int64_t seconds) {
  records::UtcInstant out = from;
  // Both are far inside the 64-bit range once held to the date range.
  const std::int64_t held = std::clamp<std::int64_t>(seconds, kFirstSecond - kLastSecond, kLastSecond - kFirstSecond);
  const std::int64_t sum = from.seconds + held;
  if (sum > kLastSecond || sum < kFirstSecond) {
    out.seconds = sum > kLastSecond ? kLastSecond : kFirstSecond;
    out.nanoseconds = 0;
    return out;
  }
  out.seconds = sum;
  return out;
}

}  // namespace quorvel::auth
