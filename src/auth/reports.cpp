#include "auth/reports.hpp"

#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "auth/cloud_http.hpp"
#include "auth/public_ip.hpp"
#include "auth/sign_in.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "ipc_auth/auth_token.hpp"
#include "security/text.hpp"

namespace quorvel::auth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// When the cloud last accepted a launcher-version report, per user code (trimmed, upper).
struct LauncherSyncTimes {
  std::mutex mutex;
  std::map<std::string, std::int64_t> accepted_ms;
};
LauncherSyncTimes& launcher_sync_times() {
  static LauncherSyncTimes table;
  return table;
}

std::string trimmed(std::string_view s) { return std::string(security::trim(s)); }

bool is_null_word(std::string_view s) { return security::ascii_lower(s) == "null"; }

// The rest of a version after a two-character label ("L:" or "l:"), trimmed.
std::optional<std::string> labelled_rest(const std::string& version, char label) {
  if (version.size() < 2 || version[1] != ':') return std::nullopt;
  if (version[0] != label && version[0] != static_cast<char>(label + ('a' - 'A'))) return std::nullopt;
  return trimmed(std::string_view(version).substr(2));
}

bool holds_label(std::string_view text, char label) {
  const std::string upper(1, label), lower(1, static_cast<char>(label + ('a' - 'A')));
  return text.find(upper + ":") != std::string_view::npos || text.find(lower + ":") != std::string_view::npos;
}

// The renewed sign-in of the same user, else none: a renewal that met another user's sign-in
// hands that one back, and its token must not go out on this user's request.
runtime::Task<std::optional<TokenData>> refreshed_or_none(const AccountContext& ctx, std::string base,
                                                          net::HttpClient client, std::string user_code) {
  auto refreshed = co_await refresh_auth_token(ctx, std::move(base), std::move(client));
  if (!refreshed || !*refreshed || !security::ascii_iequals((*refreshed)->user_code, user_code)) co_return std::nullopt;
  co_return std::move(*refreshed);
}

}  // namespace

std::string normalize_version_tag(std::string_view text) {
  std::string_view t = security::trim(text);
  if (t.empty() || (t.size() == 4 && is_null_word(t))) return "";
  if (t.size() >= 2 && t[1] == ':' && (t[0] == 'L' || t[0] == 'l' || t[0] == 'C' || t[0] == 'c'))
    return std::string(t);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  while (!t.empty() && t.front() == 'V') t.remove_prefix(1);
  t = security::trim(t);
  if (t.empty()) return "";
  return "L:" + std::string(t);
}

Result<std::array<std::uint32_t, 3>> parse_version_triplet(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return Error("Invalid version format: " + std::string(text));
  static constexpr const char* kNames[] = {"Invalid major version", "Invalid minor version", "Invalid patch version"};
  std::array<std::uint32_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    if (p.empty()) return Error(kNames[i]);
    std::uint64_t value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return Error(kNames[i]);
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) return Error(kNames[i]);
    }
    out[i] = static_cast<std::uint32_t>(value);
  }
  return out;
}

runtime::Task<Result<bool>> sync_launcher_version(const AccountContext& ctx, std::string user_code,
                                                  std::optional<std::string> device_id) {
  const std::string code = security::ascii_upper(security::trim(user_code));
  if (code.empty()) co_return false;
  const std::int64_t now = ctx.clock->now_ms();
  {
    auto& table = launcher_sync_times();
    std::lock_guard lock(table.mutex);
    auto it = table.accepted_ms.find(code);
    if (it != table.accepted_ms.end() && now - it->second <= 9'999) co_return true;
  }
  std::string base = ipc_auth::get_api_base_url();
  auto client = create_http_client();
  if (!client) co_return Error("HTTP client error: " + client.error());
  // The report goes with the freshest token; a failed renewal changes nothing here.
  auto refreshed = co_await refresh_auth_token(ctx, base, *client);
  (void)refreshed;

  std::string url = base + "/api/user?op=update-status";
  append_query(url, "userCode", code);
  json body = json::object();
  body["userCode"] = code;
  body["UserCode"] = code;
  body["launcherVersion"] = std::string(kLauncherVersion);
  body["version"] = normalize_version_tag(kLauncherVersion);
  std::optional<std::string> device;
  if (device_id && !security::trim(*device_id).empty()) device = trimmed(*device_id);
  if (device) body["deviceId"] = *device;
  net::HttpRequest request = json_request("POST", std::move(url), body);
  std::optional<std::string_view> device_view;
  if (device) device_view = *device;
  ipc_auth::apply_auth_headers(request, device_view);
  request.timeout = 6s;
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Launcher version sync error: " + sent.error());
  if (!sent->ok()) co_return false;
  auto& table = launcher_sync_times();
  std::lock_guard lock(table.mutex);
  table.accepted_ms[code] = now;
  co_return true;
}

json login_status_body(const LoginStatus& status, const std::string& effective_user_code,
                       const std::optional<std::string>& machine_id) {
  json body = json::object();
  body["userCode"] = effective_user_code;
  body["UserCode"] = effective_user_code;
  body["isActive"] = status.is_active;
  body["isUser"] = status.is_user;
  body["force"] = !status.is_active;
  if (status.version) {
    const std::string v = trimmed(*status.version);
    if (!v.empty() && !is_null_word(v)) {
      body["version"] = v;
      if (auto rest = labelled_rest(v, 'L'); rest && !rest->empty() && !holds_label(*rest, 'C'))
        body["launcherVersion"] = *rest;
      if (auto rest = labelled_rest(v, 'C'); rest && !rest->empty() && !holds_label(*rest, 'L'))
        body["coreVersion"] = *rest;
    }
  }
  if (status.ip_address && *status.ip_address != "null") body["ipAddress"] = *status.ip_address;
  if (status.device_id && *status.device_id != "null") body["deviceId"] = *status.device_id;
  if (machine_id && *machine_id != "null") body["machineId"] = *machine_id;
  return body;
}

runtime::Task<Result<std::optional<std::string>>> report_login_status(const AccountContext& ctx, LoginStatus status) {
  std::string effective = status.user_code;
  if (auto saved = ipc_auth::load_auth_token(); saved && saved->has_value()) {
    if (security::ascii_upper((*saved)->user_code) == security::ascii_upper(status.user_code))
      effective = (*saved)->user_code;
  }
  std::string url = ipc_auth::get_api_base_url() + "/api/user?op=update-status";
  append_query(url, "userCode", effective);
  std::optional<std::string> machine = status.machine_id;
  if (!machine) {
    if (auto id = machine_id_of(ctx)) machine = *id;
  }
  const json body = login_status_body(status, effective, machine);
  auto client = create_backend_http_client();
  if (!client) co_return client.take_error();
  net::HttpRequest request = json_request("POST", std::move(url), body);
  std::optional<std::string> device;
  if (body.contains("deviceId")) device = body["deviceId"].get<std::string>();
  std::optional<std::string_view> device_view;
  if (device) device_view = *device;
  ipc_auth::apply_auth_headers(request, device_view);
  auto sent = co_await client->send(std::move(request));
  if (!sent) {
    co_return Error(fmt::format("Failed to send request to backend API: {} (details: {})", sent.error(), sent.error()));
  }
  if (!sent->ok()) {
    co_return Error(fmt::format("API returned non-success status: {} - {}", status_text(sent->status), sent->body));
  }
  auto answer = parse_json(sent->body);
  if (!answer) co_return Error("Failed to parse API response: " + answer.error());
  co_return text_member(*answer, "oldIpAddress");
}

runtime::Task<Result<json>> update_login_status(const AccountContext& ctx, std::string user_code, bool is_active,
                                                bool is_user, std::optional<std::string> version,
                                                std::optional<std::string> ip_address,
                                                std::optional<std::string> device_id) {
  std::string label;
  if (!version) {
    label = normalize_version_tag(kLauncherVersion);
  } else if (const std::string v = trimmed(*version); !v.empty() && !is_null_word(v)) {
    label = normalize_version_tag(v);
  }
  // The address is looked up before the user-record lock is taken: the lookup can take
  // seconds and must not hold up the other requests on the record.
  std::optional<std::string> address;
  if (ip_address) {
    const std::string given = trimmed(*ip_address);
    if (auto valid = accept_public_ipv4(given); valid && *valid == given) {
      address = given;
    } else {
      address = co_await fetch_public_ip(*ctx.clock);
    }
  } else if (is_active) {
    address = co_await fetch_public_ip(*ctx.clock);
  }
  std::optional<std::string> machine;
  if (auto id = machine_id_of(ctx)) machine = *id;

  auto guard = co_await ctx.user_record_lock->lock();
  LoginStatus status;
  status.user_code = user_code;
  status.is_active = is_active;
  status.is_user = is_user;
  status.version = label;
  status.ip_address = address;
  status.device_id = device_id;
  status.machine_id = machine;
  auto old_ip = co_await report_login_status(ctx, std::move(status));
  if (!old_ip) co_return Error("Failed to update login status: " + old_ip.error());
  if (is_active) {
    ctx.exchange_addresses->set_ips(address, *old_ip);
    if (user_code.find('@') != std::string::npos) ctx.exchange_addresses->set_user_email(user_code);
  }
  json out = json::object();
  out["oldIp"] = *old_ip ? json(**old_ip) : json(nullptr);
  out["newIp"] = address ? json(*address) : json(nullptr);
  co_return out;
}

runtime::Task<void> report_user_inactive(const AccountContext& ctx, std::string user_code,
                                         std::optional<std::string> machine_id) {
  auto guard = co_await ctx.user_record_lock->lock();
  LoginStatus status;
  status.user_code = std::move(user_code);
  status.machine_id = std::move(machine_id);
  auto reported = co_await report_login_status(ctx, std::move(status));
  (void)reported;
}

bool is_trc20_address(std::string_view address) {
  if (address.size() != 34 || address.front() != 'T') return false;
  for (char c : address) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

runtime::Task<Status> update_api_key_status(const AccountContext& ctx, std::string user_code, bool has_api_key,
                                            std::optional<std::string> binance_trx) {
  auto loaded = ipc_auth::load_auth_token();
  if (!loaded) co_return Error("Failed to load auth token");
  if (!loaded->has_value()) co_return Error("No auth token found, please login first");
  TokenData token = std::move(**loaded);
  auto client = create_backend_http_client();
  if (!client) co_return Error("Failed to build HTTP client");
  const std::string base = ipc_auth::get_api_base_url();
  if (needs_token_refresh(token, now_of(ctx))) {
    if (auto renewed = co_await refreshed_or_none(ctx, base, *client, token.user_code)) token = std::move(*renewed);
  }
  if (!is_token_valid(token, now_of(ctx))) co_return Error("Auth token expired, please login again");

  const std::string effective = security::ascii_iequals(user_code, token.user_code) ? token.user_code : user_code;
  std::string url = base + "/api/user?op=update-status";
  append_query(url, "userCode", effective);
  json body = json::object();
  body["userCode"] = effective;
  body["UserCode"] = effective;
  body["hasApiKey"] = has_api_key;
  if (binance_trx && !security::trim(*binance_trx).empty()) body["binanceTrx"] = trimmed(*binance_trx);

  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto attempt_client = create_backend_http_client();
    if (!attempt_client) co_return Error("Failed to build HTTP client");
    net::HttpRequest request = json_request("POST", url, body);
    request.headers.push_back(token_header(token.access_token));
    auto sent = co_await attempt_client->send(std::move(request));
    if (!sent) {
      if (attempt == 1) {
        co_await ctx.clock->sleep_for(1500ms);
        continue;
      }
      co_return Error(fmt::format("Failed to send request to backend API: {} (after {} attempts)", sent.error(), 2));
    }
    if (sent->ok()) co_return Status();
    if (sent->status == 401 && attempt == 1) {
      if (auto renewed = co_await refreshed_or_none(ctx, base, *attempt_client, token.user_code)) {
        token = std::move(*renewed);
        continue;
      }
    }
    co_return Error(fmt::format("API returned non-success status: {} - {}", status_text(sent->status), sent->body));
  }
  co_return Error("Failed to send request to backend API");  // not reached: two attempts end above
}

}  // namespace quorvel::auth
