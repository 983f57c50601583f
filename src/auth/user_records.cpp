#include "auth/user_records.hpp"

#include <limits>

#include <fmt/format.h>

#include "auth/cloud_http.hpp"
#include "auth/readers.hpp"
#include "auth/reports.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "records/utc_instant.hpp"
#include "security/text.hpp"

namespace quorvel::auth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json empty_startup_record() {
  json out = json::object();
  out["password_hash"] = "";
  out["created_at"] = nullptr;
  out["api_saved_at"] = nullptr;
  out["is_api_key"] = false;
  return out;
}

json date_or_null(const std::optional<records::UtcInstant>& date) {
  return date ? json(records::format_rfc3339(*date)) : json(nullptr);
}

// A JSON number written without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> whole_number(const json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

runtime::Task<Result<json>> fetch_user_answer(std::string user_code, const char* status_context,
                                              bool not_found_is_none, bool* not_found) {
  std::string url = ipc_auth::get_api_base_url() + "/api/user?op=info";
  append_query(url, "userCode", user_code);
  auto client = create_http_client();
  if (!client) co_return client.take_error();
  net::HttpRequest request;
  request.url = std::move(url);
  ipc_auth::apply_auth_headers(request);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Failed to send user info request: " + sent.error());
  if (not_found_is_none && sent->status == 404) {
    *not_found = true;
    co_return json(nullptr);
  }
  if (!sent->ok()) co_return Error(fmt::format("{}{}", status_context, status_text(sent->status)));
  auto answer = parse_json(sent->body);
  if (!answer) co_return Error("Failed to parse API response: " + answer.error());
  co_return std::move(*answer);
}

}  // namespace

runtime::Task<Result<json>> request_startup_data(std::string user_code) {
  std::string url = ipc_auth::get_api_base_url() + "/api/user?op=info";
  append_query(url, "userCode", user_code);
  append_query(url, "startupData", "true");
  auto client = create_backend_http_client();
  if (!client) co_return Error("Failed to build HTTP client");
  net::HttpRequest request;
  request.url = std::move(url);
  ipc_auth::apply_auth_headers(request);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Failed to send request to backend API");
  // A refusal is not an account without data: the caller learns that the read failed.
  if (!sent->ok()) {
    co_return Error(fmt::format("API returned non-success status: {} - {}", status_text(sent->status), sent->body));
  }
  auto answer = parse_json(sent->body);
  if (!answer) co_return Error("Failed to parse API response");
  co_return std::move(*answer);
}

runtime::Task<Result<json>> get_user_startup_data(const AccountContext& ctx, std::string user_code) {
  auto guard = co_await ctx.user_record_lock->lock();
  auto answer = co_await request_startup_data(std::move(user_code));
  if (!answer) co_return answer.take_error();
  if (!is_true(*answer, "success")) co_return empty_startup_record();
  const json& data = member(*answer, "data");
  if (!data.is_object()) co_return Error("Missing data in API response");

  json out = empty_startup_record();
  // passwordHash is read past on purpose: passwords are checked by the cloud only, and the
  // hash is never handed to web content.
  out["created_at"] = date_or_null(parse_cloud_date(text_member(data, "createdAt")));
  out["api_saved_at"] = date_or_null(parse_cloud_date(text_member(data, "apiSavedAt")));
  std::optional<bool> key_flag;
  for (const char* key : {"isApiKey", "IsApiKey", "is_api_key"}) {
    const json& v = member(data, key);
    if (v.is_boolean()) {
      key_flag = v.get<bool>();
      break;
    }
  }
  for (const char* key : {"isApiKey", "IsApiKey", "is_api_key"}) key_flag = read_integer_flag(key_flag, data, key);
  out["is_api_key"] = key_flag.value_or(false);
  co_return out;
}

std::optional<bool> read_active_flag(const json& user) {
  for (const char* key : {"IsActive", "is_active", "isActive"}) {
    const json& v = member(user, key);
    if (v.is_boolean()) return v.get<bool>();
  }
  if (auto n = whole_number(member(user, "IsActive"))) return *n == 1;
  return std::nullopt;
}

std::optional<bool> read_user_api_key_flag(const json& user) {
  static constexpr const char* kKeys[] = {"IsApiKey", "is_api_key", "isApiKey"};
  for (const char* key : kKeys) {
    const json& v = member(user, key);
    if (v.is_boolean()) return v.get<bool>();
  }
  for (const char* key : kKeys) {
    if (auto n = whole_number(member(user, key))) return *n == 1;
  }
  return std::nullopt;
}

std::optional<std::string> read_usdt_address(const json& user) {
  for (const char* key : {"binanceTrx", "BinanceTRX", "binance_trx", "BinanceID"}) {
    if (auto text = text_member(user, key)) return text;
  }
  return std::nullopt;
}

runtime::Task<Result<json>> get_user_info(std::string user_code) {
  bool not_found = false;
  auto answer = co_await fetch_user_answer(user_code, "Failed to get user info: ", false, &not_found);
  if (!answer) co_return answer.take_error();
  const json& user = *answer;
  auto text_or_null = [&](const char* key) {
    auto t = text_member(user, key);
    return t ? json(*t) : json(nullptr);
  };
  json out = json::object();
  out["userCode"] = text_member(user, "UserCode").value_or(user_code);
  out["userName"] = text_or_null("UserName");
  out["email"] = text_or_null("Email");
  auto trx = read_usdt_address(user);
  out["binanceTrx"] = trx ? json(*trx) : json(nullptr);
  out["userMode"] = text_or_null("UserMode");
  out["isActive"] = read_active_flag(user).value_or(false);
  out["isApiKey"] = read_user_api_key_flag(user).value_or(false);
  co_return out;
}

runtime::Task<Result<json>> check_user_active_session(std::string user_code) {
  bool not_found = false;
  auto answer = co_await fetch_user_answer(user_code, "Failed to check active session: ", false, &not_found);
  if (!answer) co_return answer.take_error();
  const json& user = *answer;
  auto text_of = [&](std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
      if (auto t = text_member(user, key)) return json(*t);
    }
    return json(nullptr);
  };
  // The session's own flag where the record carries one; else the account's active flag.
  std::optional<bool> active;
  for (const char* key : {"SessionActive", "session_active", "sessionActive"}) {
    const json& v = member(user, key);
    if (v.is_boolean()) {
      active = v.get<bool>();
      break;
    }
  }
  if (!active) active = read_active_flag(user);
  json out = json::object();
  out["isActive"] = active.value_or(false);
  out["machineId"] = text_of({"MachineId", "machine_id", "machineId"});
  out["userCode"] = text_member(user, "UserCode").value_or(user_code);
  out["deviceId"] = text_of({"LastDeviceId", "DeviceId", "device_id", "deviceId"});
  out["lastLoginAt"] = text_of({"LastLoginAt", "last_login_at", "lastLoginAt"});
  co_return out;
}

runtime::Task<Result<std::optional<records::UserRecord>>> load_user_info(std::string user_code) {
  bool not_found = false;
  auto answer = co_await fetch_user_answer(user_code, "Failed to load user info: ", true, &not_found);
  if (!answer) co_return answer.take_error();
  if (not_found) co_return std::optional<records::UserRecord>();
  const json& user = *answer;
  records::UserRecord record;
  record.user_code = text_member(user, "UserCode").value_or("");
  record.user_name = text_member(user, "UserName").value_or("");
  record.email = text_member(user, "Email").value_or("");
  record.binance_trx = read_usdt_address(user);
  if (auto created = text_member(user, "CreatedAt")) {
    if (auto at = records::parse_rfc3339(*created)) record.created_at = *at;
  }
  record.is_active = read_active_flag(user);
  record.is_api_key = read_user_api_key_flag(user);
  co_return std::optional<records::UserRecord>(std::move(record));
}

runtime::Task<Result<json>> check_user_exists_and_get_dates(const AccountContext& ctx, std::string user_code) {
  const std::string base = ipc_auth::get_api_base_url() + "/api/user";
  const std::int64_t stamp = ctx.clock->now_ms();
  auto client = create_http_client_with_timeout(8s, true);
  if (!client) co_return client.take_error();
  std::string last_error;
  int last_status = 0;
  std::optional<net::HttpResponse> success;
  for (int attempt = 1; attempt <= 3 && !success; ++attempt) {
    if (attempt > 1) {
      const auto backoff = 300ms * (1 << (attempt - 2));
      co_await ctx.clock->sleep_for(backoff);
    }
    std::string url = base;
    append_query(url, "op", "info");
    append_query(url, "userCode", user_code);
    append_query(url, "checkOnly", "true");
    append_query(url, "_t", std::to_string(stamp));
    net::HttpRequest request;
    request.url = std::move(url);
    auto sent = co_await client->send(std::move(request));
    if (!sent) {
      last_error = sent.error();
      last_status = 0;
      continue;
    }
    if (sent->ok()) {
      success = std::move(*sent);
      break;
    }
    last_status = sent->status;
    last_error = sent->body;
    if (sent->status < 500 || sent->status > 599) break;
  }
  if (!success) {
    json out = json::object();
    out["exists"] = false;
    out["api_error"] = true;
    out["status"] = last_status;
    out["error"] = last_error;
    co_return out;
  }
  auto answer = parse_json(success->body);
  if (!answer) co_return Error("Failed to parse API response: " + answer.error());
  json out = json::object();
  if (!is_true(*answer, "exists")) {
    out["exists"] = false;
    co_return out;
  }
  out["exists"] = true;
  out["user_code"] = text_member(*answer, "userCode").value_or("");
  auto created = text_member(*answer, "createdAt");
  auto api_saved = text_member(*answer, "apiSavedAt");
  out["created_at"] = created ? json(*created) : json(nullptr);
  out["api_saved_at"] = api_saved ? json(*api_saved) : json(nullptr);
  out["is_api_key"] = is_true(*answer, "isApiKey");
  co_return out;
}

runtime::Task<Result<bool>> check_credentials(const AccountContext& ctx, std::string user_code, std::string password,
                                              bool check_inactive) {
  const std::string prefix = check_inactive ? "Failed to check inactive user: " : "Failed to validate user credentials: ";
  auto guard = co_await ctx.user_record_lock->lock();
  json body = json::object();
  body["userCode"] = user_code;
  body["password"] = password;
  body["validateOnly"] = true;
  body["checkInactive"] = check_inactive;
  auto client = create_backend_http_client();
  if (!client) co_return Error(prefix + "Failed to build HTTP client");
  net::HttpRequest request = json_request("POST", ipc_auth::get_api_base_url() + "/api/user?op=login", body);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error(prefix + "Failed to send request to backend API");
  if (!sent->ok()) {
    // Only a wrong password is the answer "no"; anything else the cloud refused is said.
    if (sent->status == 401) co_return false;
    co_return Error(fmt::format("{}API returned non-success status: {} - {}", prefix, status_text(sent->status),
                                sent->body));
  }
  auto answer = parse_json(sent->body);
  if (!answer) co_return Error(prefix + "Failed to parse API response");
  co_return is_true(*answer, "success") && is_true(*answer, check_inactive ? "isInactive" : "isValid");
}

runtime::Task<Status> update_binance_trx(const AccountContext& ctx, std::string user_code, std::string binance_trx) {
  const std::string address(security::trim(binance_trx));
  if (!is_trc20_address(address)) co_return Error("Invalid USDT TRC20 Address");
  auto guard = co_await ctx.user_record_lock->lock();
  const std::string prefix = "Failed to update BinanceTRX: ";
  auto client = create_backend_http_client();
  if (!client) co_return Error(prefix + "Failed to build HTTP client");
  json body = json::object();
  body["userCode"] = std::string(security::trim(user_code));
  body["binanceTrx"] = address;
  net::HttpRequest request = json_request("POST", ipc_auth::get_api_base_url() + "/api/user?op=update-trx", body);
  ipc_auth::apply_auth_headers(request);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error(prefix + sent.error());
  if (sent->ok()) co_return Status();
  co_return Error(fmt::format("{}API returned non-success status: {} - {}", prefix, status_text(sent->status),
                              sent->body));
}

runtime::Task<Result<bool>> check_field_unique(std::string field, std::string value) {
  const std::string name = field == "binanceTrx" ? std::string("BinanceTRX") : field;
  std::string url = ipc_auth::get_api_base_url() + "/api/user?op=check-unique";
  append_query(url, "field", name);
  append_query(url, "value", value);
  auto client = create_http_client();
  if (!client) co_return client.take_error();
  net::HttpRequest request;
  request.url = std::move(url);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Failed to send unique check request: " + sent.error());
  if (!sent->ok()) co_return Error("API returned error: " + status_text(sent->status));
  auto answer = parse_json(sent->body);
  if (!answer) co_return Error("Failed to parse API response: " + answer.error());
  co_return is_true(*answer, "isUnique");
}

runtime::Task<Result<bool>> check_ref_kod_exists(std::string ref_kod) {
  std::string url = ipc_auth::get_api_base_url() + "/api/user?op=check-ref";
  append_query(url, "refKod", ref_kod);
  auto client = create_http_client();
  if (!client) co_return client.take_error();
  net::HttpRequest request;
  request.url = std::move(url);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Failed to send ref kod check request: " + sent.error());
  if (!sent->ok()) co_return Error("Failed to check ref kod: " + status_text(sent->status));
  auto answer = parse_json(sent->body);
  if (!answer) co_return Error("Failed to parse API response: " + answer.error());
  co_return is_true(*answer, "exists");
}

}  // namespace quorvel::auth
