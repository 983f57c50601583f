#include "auth/profile.hpp"

#include <fmt/format.h>

#include "auth/cloud_http.hpp"
#include "auth/readers.hpp"
#include "auth/sign_in.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "ipc_auth/auth_token.hpp"
#include "security/text.hpp"

namespace quorvel::auth {
namespace {

using nlohmann::json;

bool is_blank(std::string_view s) { return security::trim(s).empty(); }

// The member decides when present: a text that is not blank; any other value changes nothing.
std::optional<std::string> usable_text(const json& answer, const char* key) {
  auto text = text_member(answer, key);
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

// The saved sign-in when it is still the given user's. A profile update's answer may come
// back after a sign-out or another user's sign-in: its local follow-up is then not this
// sign-in's to make.
std::optional<TokenData> still_signed_in(const std::string& user_code) {
  auto saved = ipc_auth::load_auth_token();
  if (!saved || !saved->has_value() || !security::ascii_iequals((*saved)->user_code, user_code)) return std::nullopt;
  return std::move(**saved);
}

}  // namespace

runtime::Task<Status> verify_current_password(net::HttpClient client, std::string base, std::string user_code,
                                              std::string password) {
  json body = json::object();
  body["userCode"] = user_code;
  body["password"] = password;
  body["validateOnly"] = true;
  net::HttpRequest request = json_request("POST", base + "/api/user?op=login", body);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return Error("Failed to verify current password: " + sent.error());
  if (sent->status == 429) co_return Error("ACCOUNT_LOCKED: " + sent->body);
  if (!sent->ok()) {
    co_return Error(fmt::format("INVALID_CURRENT_PASSWORD: Verification failed ({}): {}", status_text(sent->status),
                                sent->body));
  }
  auto answer = parse_json(sent->body);
  if (!answer) co_return Error("INVALID_CURRENT_PASSWORD: Invalid verification response (" + answer.error() + ")");
  if (!is_true(*answer, "isValid")) co_return Error("INVALID_CURRENT_PASSWORD: Current password is incorrect.");
  co_return Status();
}

runtime::Task<Result<json>> update_email_and_password(const AccountContext& ctx, std::string user_code,
                                                      std::string email, std::optional<std::string> password,
                                                      std::optional<std::string> current_password) {
  auto loaded = ipc_auth::load_auth_token();
  if (!loaded) co_return Error("Failed to load auth token: " + outermost_message(loaded.error()));
  if (!loaded->has_value()) co_return Error("No auth token found, please login first");
  TokenData token = std::move(**loaded);
  if (!is_token_valid(token, now_of(ctx))) co_return Error("Auth token expired, please login again");
  // Only the signed-in user's own record can be changed from here.
  if (security::ascii_upper(user_code) != security::ascii_upper(token.user_code)) co_return Error(std::string(kUserMismatch));
  const std::string effective = token.user_code;
  auto current = require_current_password(current_password);
  if (!current) co_return current.take_error();

  auto client = app_client_of(ctx);
  if (!client) co_return Error("Failed to verify current password: " + client.error());
  const std::string base = ipc_auth::get_api_base_url();
  auto verified = co_await verify_current_password(*client, base, effective, *current);
  if (!verified) co_return verified.take_error();

  json body = json::object();
  body["userCode"] = effective;
  body["UserCode"] = effective;
  body["email"] = email;
  body["currentPassword"] = *current;
  if (password && !is_blank(*password)) body["password"] = *password;
  std::string url = base + "/api/user?op=update";
  append_query(url, "userCode", effective);
  net::HttpRequest request = json_request("POST", std::move(url), body);
  request.headers.push_back(token_header(token.access_token));
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Failed to send update request: " + sent.error());
  if (!sent->ok()) co_return Error("Update failed: " + sent->body);

  auto answer = parse_json(sent->body);
  if (answer && is_true(*answer, "requiresEmailVerification")) {
    // Signed out here until the new address is verified.
    if (still_signed_in(effective)) (void)ipc_auth::delete_auth_token();
  } else if (auto now_saved = still_signed_in(effective)) {
    // The change goes onto the sign-in as it is saved now (a renewal may have written it).
    token = std::move(*now_saved);
    token.email = email;
    if (answer) {
      const char* decides = answer->is_object() && answer->contains("accessToken") ? "accessToken" : "token";
      if (auto fresh = usable_text(*answer, decides)) {
        token.access_token = *fresh;
        token.expires_at = seconds_after(now_of(ctx), kTokenLifetimeSeconds);
      }
      if (auto refresh = usable_text(*answer, "refreshToken")) token.refresh_token = *refresh;
    }
    (void)ipc_auth::save_auth_token(token);
  }
  // The exchange client's notices of a changed address are the signed-in user's: another user
  // who signed in meanwhile keeps the address of their own.
  auto now_saved = ipc_auth::load_auth_token();
  const bool other_user = now_saved && now_saved->has_value() && !security::ascii_iequals((*now_saved)->user_code, effective);
  if (!other_user) ctx.exchange_addresses->set_user_email(email);
  co_return json(is_blank(sent->body) ? std::string("{\"success\":true}") : sent->body);
}

runtime::Task<Result<json>> update_password(const AccountContext& ctx, std::string user_code, std::string password,
                                            std::optional<std::string> current_password) {
  const std::string prefix = "Failed to update user password in database: ";
  auto guard = co_await ctx.user_record_lock->lock();
  auto loaded = ipc_auth::load_auth_token();
  if (!loaded) co_return Error(prefix + "Failed to load auth token");
  if (!loaded->has_value()) co_return Error(prefix + "No auth token found, please login first");
  TokenData token = std::move(**loaded);
  if (security::ascii_upper(user_code) != security::ascii_upper(token.user_code))
    co_return Error(prefix + std::string(kUserMismatch));
  auto current = require_current_password(current_password);
  if (!current) co_return current.take_error();

  auto client = create_backend_http_client();
  if (!client) co_return Error(prefix + "Failed to build HTTP client");
  const std::string base = ipc_auth::get_api_base_url();
  if (needs_token_refresh(token, now_of(ctx))) {
    auto renewed = co_await refresh_auth_token(ctx, base, *client);
    // Only this user's renewed sign-in: the renewal hands back whichever sign-in is saved now.
    if (renewed && *renewed && security::ascii_iequals((*renewed)->user_code, token.user_code)) token = std::move(**renewed);
  }
  if (!is_token_valid(token, now_of(ctx))) co_return Error(prefix + "Auth token expired, please login again");
  auto verified = co_await verify_current_password(*client, base, token.user_code, *current);
  if (!verified) co_return verified.take_error();

  auto update_client = create_backend_http_client();
  if (!update_client) co_return Error(prefix + "Failed to build HTTP client");
  json body = json::object();
  body["userCode"] = user_code;
  body["password"] = password;
  body["currentPassword"] = *current;
  net::HttpRequest request = json_request("POST", base + "/api/user?op=update", body);
  request.headers.push_back(token_header(token.access_token));
  auto sent = co_await update_client->send(std::move(request));
  if (!sent) co_return Error(prefix + "Failed to send request to backend API");
  if (!sent->ok()) {
    co_return Error(fmt::format("{}API returned non-success status: {} - {}", prefix, status_text(sent->status),
                                sent->body));
  }
  co_return json("User password updated in database successfully");
}

runtime::Task<Result<json>> update_is_allowed(std::string user_code, bool is_allowed,
                                              std::optional<std::string> access_token) {
  const std::string code(security::trim(user_code));
  auto client = create_http_client();
  if (!client) co_return Error("HTTP client error: " + client.error());
  json body = json::object();
  body["userCode"] = code;
  body["UserCode"] = code;
  body["isAllowed"] = is_allowed;
  std::string url = ipc_auth::get_api_base_url() + "/api/user?op=update-status";
  append_query(url, "userCode", code);
  net::HttpRequest request = json_request("POST", std::move(url), body);
  if (access_token && !is_blank(*access_token)) {
    request.headers.emplace_back("Authorization", ipc_auth::bearer_value(security::trim(*access_token)));
  } else {
    ipc_auth::apply_auth_headers(request);
  }
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Failed to send update-status request: " + sent.error());
  if (!sent->ok()) co_return Error("Failed to update IsAllowed: " + sent->body);
  if (is_allowed) {
    auto loaded = ipc_auth::load_auth_token();
    if (loaded && loaded->has_value() && security::ascii_iequals((*loaded)->user_code, code)) {
      TokenData token = std::move(**loaded);
      token.is_allowed = true;
      (void)ipc_auth::save_auth_token(token);
    }
  }
  co_return json(true);
}

}  // namespace quorvel::auth
