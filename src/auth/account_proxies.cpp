#include "auth/account_proxies.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/cloud_http.hpp"
#include "auth/public_ip.hpp"
#include "auth/readers.hpp"
#include "auth/reports.hpp"
#include "auth/sign_in.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_token.hpp"
#include "records/account.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::auth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The proxies' shared client when the program has none yet: 10 s, 5 s to connect, no proxy.
Result<net::HttpClient> proxy_client_of(const AccountContext& ctx) {
  if (ctx.proxy_client) return *ctx.proxy_client;
  return create_http_client();
}

std::optional<bool> flag_of(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return u == 1;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return std::nullopt;
}

bool read_is_allowed(const json& data) {
  const json& user = member(data, "user");
  if (user.is_object()) {
    const json& v = user.contains("is_allowed") ? user["is_allowed"] : member(user, "IsAllowed");
    if (auto flag = flag_of(v)) return *flag;
  }
  return is_true(data, "is_allowed");
}

// The first of the keys present decides; a value that is not text counts as missing.
std::optional<std::string> first_present_text(const json& user, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (user.is_object() && user.contains(key)) return text_member(user, key);
  }
  return std::nullopt;
}

std::optional<TokenData> token_from_members(const json& data, const std::string& typed_user_code,
                                            records::UtcInstant now) {
  TokenData t;
  const char* access_key = data.is_object() && data.contains("access_token") ? "access_token" : "token";
  t.access_token = text_member(data, access_key).value_or("");
  if (t.access_token.empty()) return std::nullopt;
  t.refresh_token = text_member(data, "refresh_token").value_or("");
  const json& expires = member(data, "expires_in");
  std::int64_t seconds = kProxyTokenDefaultSeconds;
  if (expires.is_number_integer() && !expires.is_number_unsigned()) seconds = expires.get<std::int64_t>();
  if (expires.is_number_unsigned() &&
      expires.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    seconds = static_cast<std::int64_t>(expires.get<std::uint64_t>());
  t.expires_at = seconds_after(now, seconds);
  const json& user = member(data, "user");
  t.user_code = first_present_text(user, {"user_code", "UserCode"}).value_or(typed_user_code);
  t.user_name = first_present_text(user, {"user_name", "UserName"}).value_or(t.user_code);
  t.email = first_present_text(user, {"email", "Email"}).value_or("");
  t.binance_trx = first_present_text(user, {"binance_trx", "BinanceTRX"});
  t.user_mode = first_present_text(user, {"user_mode", "UserMode"});
  t.api_saved_at = first_present_text(user, {"api_saved_at", "ApiSavedAt"});
  t.created_at = first_present_text(user, {"created_at", "CreatedAt"});
  for (const char* key : {"is_api_key", "IsApiKey", "isApiKey"}) {
    if (user.is_object() && user.contains(key)) {
      t.is_api_key = flag_of(user[key]).value_or(false);
      break;
    }
  }
  return t;
}

const char* refusal_prefix(VerificationStep step) {
  switch (step) {
    case VerificationStep::verify_email: return "Email verification failed: ";
    case VerificationStep::resend_email_otp: return "Verification code not sent: ";
    default: return "Verification email not changed: ";
  }
}

// A step the cloud did not take: its status outside 200-299, or `success` false in its
// answer. None when it took it.
std::optional<std::string> verification_refusal(VerificationStep step, const net::HttpResponse& answer) {
  auto parsed = parse_json(answer.body);
  const bool said_no = parsed && parsed->is_object() && parsed->contains("success") && !is_true(*parsed, "success");
  if (answer.ok() && !said_no) return std::nullopt;
  std::optional<std::string> words;
  if (parsed) words = text_member(*parsed, "error");
  if (parsed && !words) words = text_member(*parsed, "message");
  return fmt::format("{}{} - {}", refusal_prefix(step), status_text(answer.status), words.value_or(answer.body));
}

const char* route_of(VerificationStep step) {
  switch (step) {
    case VerificationStep::verify_email: return "/api/user?op=verify-email";
    case VerificationStep::resend_email_otp: return "/api/user?op=resend-email-otp";
    default: return "/api/user?op=change-verification-email";
  }
}

}  // namespace

runtime::Task<Result<std::string>> perform_api_login_proxy(const AccountContext& ctx, std::string user_code,
                                                           std::string password) {
  auto client = proxy_client_of(ctx);
  if (!client) co_return Error("Login proxy request failed: " + client.error());
  json body = json::object();
  body["username"] = user_code;
  body["password"] = password;
  net::HttpRequest request = json_request("POST", ipc_auth::get_api_base_url() + "/api/auth?op=login", body);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Login proxy request failed: " + sent.error());
  if (!sent->ok()) {
    if (sent->status == 403) {
      auto refused = parse_json(sent->body);
      if (refused && text_member(*refused, "code") == std::optional<std::string>("EMAIL_NOT_VERIFIED"))
        co_return sent->body;
    }
    co_return Error(fmt::format("Login API returned error: {} - {}", status_text(sent->status), sent->body));
  }
  auto answer = parse_json(sent->body);
  if (!answer) co_return Error("Failed to parse login response: " + answer.error());
  if (!answer->is_object() || !answer->contains("data")) co_return Error("Login successful but no data found in response");
  const json& data = (*answer)["data"];
  const bool allowed = read_is_allowed(data);
  const records::UtcInstant now = now_of(ctx);

  std::optional<TokenData> token;
  if (auto login = records::deserialize_login_data(data)) {
    TokenData t;
    t.access_token = login->access_token;
    t.refresh_token = login->refresh_token;
    t.expires_at = seconds_after(now, login->expires_in);  // a huge lifetime is held to year 9999
    t.user_code = login->user.user_code;
    t.user_name = login->user.user_name;
    t.email = login->user.email;
    t.binance_trx = login->user.binance_trx;
    t.user_mode = login->user.user_mode;
    t.api_saved_at = login->user.api_saved_at;
    t.created_at = login->user.created_at;
    t.is_api_key = login->user.is_api_key;
    if (!t.access_token.empty()) token = std::move(t);
  } else {
    token = token_from_members(data, user_code, now);
  }
  // A sign-in is only ever the token the cloud issued.
  if (!token) co_return Error(std::string(kNoAccessToken));
  token->is_allowed = allowed;
  if (allowed) (void)ipc_auth::save_auth_token(*token);
  co_return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

runtime::Task<Result<std::string>> register_user_proxy(const AccountContext& ctx, RegisterProxyArgs args) {
  const std::string url = ipc_auth::get_api_base_url() + "/api/user?op=register";
  auto client = create_http_client();
  if (!client) co_return client.take_error();
  auto machine = machine_id_of(ctx);
  if (!machine) co_return Error("Failed to resolve hardware Machine ID: " + machine.error());
  std::optional<std::string> address = co_await fetch_public_ip(*ctx.clock);

  json body = json::object();
  body["userCode"] = security::ascii_upper(security::trim(args.user_code));
  body["userName"] = std::string(security::trim(args.user_name));
  body["password"] = std::string(security::trim(args.password));
  body["email"] = std::string(security::trim(args.email));
  const bool no_ref = !args.ref_kod || security::trim(*args.ref_kod).empty();
  body["refKod"] = no_ref ? json(nullptr) : json(*args.ref_kod);
  body["machineId"] = *machine;
  body["version"] = normalize_version_tag(kLauncherVersion);
  body["launcherVersion"] = std::string(kLauncherVersion);
  body["ipAddress"] = address.value_or("127.0.0.1");
  net::HttpRequest request = json_request("POST", url, body);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return sent.take_error();
  co_return std::move(sent->body);
}

runtime::Task<Result<std::string>> relay_email_verification(VerificationStep step, std::string user_code,
                                                            std::optional<std::string> value,
                                                            std::optional<std::string> verification_token) {
  const std::string url = ipc_auth::get_api_base_url() + route_of(step);
  auto client = create_http_client();
  if (!client) co_return client.take_error();
  json body = json::object();
  body["userCode"] = security::ascii_upper(security::trim(user_code));
  if (step == VerificationStep::verify_email) body["otp"] = std::string(security::trim(value.value_or("")));
  if (step == VerificationStep::change_verification_email)
    body["email"] = std::string(security::trim(value.value_or("")));
  net::HttpRequest request = json_request("POST", url, body);
  std::optional<std::string_view> token;
  if (verification_token) token = *verification_token;
  request = apply_bearer_auth(std::move(request), token);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return sent.take_error();
  // A wrong code or an expired token is never a verified address.
  if (std::optional<std::string> refused = verification_refusal(step, *sent)) co_return Error(std::move(*refused));
  co_return std::move(sent->body);
}

}  // namespace quorvel::auth
