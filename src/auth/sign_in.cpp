#include "auth/sign_in.hpp"

#include <fmt/format.h>

#include "auth/cloud_http.hpp"
#include "auth/readers.hpp"
#include "auth/user_records.hpp"
#include "ipc_auth/api_base_url.hpp"
#include "ipc_auth/auth_headers.hpp"
#include "ipc_auth/auth_token.hpp"
#include "records/account.hpp"
#include "security/text.hpp"

namespace quorvel::auth {
namespace {

using nlohmann::json;

// The refusal message of a sign-in answer: the first text among the keys.
std::optional<std::string> refusal_message(const json& answer, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto text = text_member(answer, key)) return text;
  }
  return std::nullopt;
}

// The saved sign-in when it is no longer the one a renewal started from: the user signed out,
// or another sign-in (or renewal) wrote the file while the request was out. The renewal's
// outcome belongs to the old sign-in and must neither bring it back nor end the newer one.
std::optional<Result<std::optional<TokenData>>> sign_in_replaced(const TokenData& renewing) {
  auto now_saved = ipc_auth::load_auth_token();
  if (!now_saved) return Result<std::optional<TokenData>>(Error(outermost_message(now_saved.error())));
  if (*now_saved && **now_saved == renewing) return std::nullopt;
  return Result<std::optional<TokenData>>(std::move(*now_saved));
}

}  // namespace

records::UtcInstant now_of(const AccountContext& ctx) { return instant_from_ms(ctx.clock->now_ms()); }

bool is_token_valid(const TokenData& token, records::UtcInstant now) { return now < token.expires_at; }

bool needs_token_refresh(const TokenData& token, records::UtcInstant now) {
  // expires_at - now < one day, compared without subtracting (far dates would overflow).
  return token.expires_at < seconds_after(now, kRefreshWindowSeconds);
}

runtime::Task<Result<TokenData>> login_with_password(const AccountContext& ctx, std::string base,
                                                     std::string user_code, std::string password) {
  auto client = app_client_of(ctx);
  if (!client) co_return Error("Failed to send login request");
  json body = json::object();
  body["userCode"] = user_code;
  body["password"] = password;
  net::HttpRequest request = json_request("POST", base + "/api/user?op=login", body);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return Error("Failed to send login request");
  const net::HttpResponse& response = *sent;
  const std::string status = status_text(response.status);

  auto parsed = parse_json(response.body);
  if (!parsed) co_return Error(fmt::format("Login failed with status: {} - Failed to parse response", status));
  const json& answer = *parsed;
  if (!response.ok()) {
    auto message = refusal_message(answer, {"error", "message", "Error"});
    co_return Error(fmt::format("Login failed with status: {} - {}", status, message.value_or("Unknown error")));
  }
  if (!is_true(answer, "success")) {
    auto message = refusal_message(answer, {"error", "message", "Error", "Message"});
    if (!message) co_return Error("Login failed: Invalid credentials or user not found");
    co_return Error("Login failed: " + *message);
  }
  const json& user = member(answer, "user");
  if (!user.is_object()) co_return Error("Missing user data in response");
  auto code = text_member(user, "UserCode");
  if (!code) co_return Error("Missing UserCode");
  auto name = text_member(user, "UserName");
  if (!name) co_return Error("Missing UserName");

  // A token is only ever what the cloud issued: an answer without one signs nobody in.
  auto access = find_access_token(answer, response.headers);
  if (!access || access->empty()) co_return Error(std::string(kNoAccessToken));

  TokenData token;
  token.access_token = std::move(*access);
  token.refresh_token = find_refresh_token(answer).value_or("");
  token.expires_at = seconds_after(now_of(ctx), kTokenLifetimeSeconds);
  token.user_code = std::move(*code);
  token.user_name = std::move(*name);
  token.email = text_member(user, "Email").value_or("");
  token.binance_trx = text_member(user, "BinanceTRX");
  token.user_mode = text_member(user, "UserMode");
  token.api_saved_at = text_member(user, "ApiSavedAt");
  token.created_at = text_member(user, "CreatedAt");
  token.is_allowed = is_true(answer, "isAllowed");
  token.is_api_key = read_api_key_flag(user);
  if (auto saved = ipc_auth::save_auth_token(token); !saved) co_return saved.take_error();
  co_return token;
}

runtime::Task<Result<UserDates>> fetch_user_dates(const AccountContext& ctx, std::string user_code) {
  auto guard = co_await ctx.user_record_lock->lock();
  auto answer = co_await request_startup_data(std::move(user_code));
  if (!answer) co_return answer.take_error();
  UserDates dates;
  if (!is_true(*answer, "success")) co_return dates;
  const json& data = member(*answer, "data");
  if (!data.is_object()) co_return Error("Missing data in API response");
  dates.created_at = drop_null_text(text_member(data, "createdAt"));
  dates.api_saved_at = drop_null_text(text_member(data, "apiSavedAt"));
  co_return dates;
}

runtime::Task<Result<TokenData>> sign_in(const AccountContext& ctx, std::string api_url, std::string user_code,
                                         std::string password) {
  std::string base = ipc_auth::get_api_base_url(api_url);
  auto saved = co_await login_with_password(ctx, std::move(base), std::move(user_code), std::move(password));
  if (!saved) co_return saved.take_error();
  auto dates = co_await fetch_user_dates(ctx, saved->user_code);
  if (!dates) co_return dates.take_error();
  TokenData out = std::move(*saved);
  if (!out.created_at) out.created_at = dates->created_at;
  if (!out.api_saved_at) out.api_saved_at = dates->api_saved_at;
  co_return out;
}

runtime::Task<Result<std::optional<TokenData>>> refresh_auth_token(const AccountContext& ctx, std::string base,
                                                                   net::HttpClient client) {
  auto loaded = ipc_auth::load_auth_token();
  if (!loaded) co_return Error(outermost_message(loaded.error()));
  if (!loaded->has_value()) co_return std::optional<TokenData>();
  TokenData token = std::move(**loaded);
  if (!needs_token_refresh(token, now_of(ctx))) co_return std::optional<TokenData>(std::move(token));
  const TokenData renewing = token;

  json body = json::object();
  body["refresh_token"] = token.refresh_token;
  net::HttpRequest request = json_request("POST", base + "/api/auth?op=refresh", body);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return Error("Failed to send refresh request");
  auto answer = records::parse_refresh_response(sent->body);
  if (!sent->ok()) {
    // A refusal is an error with its status, also when its body claims success.
    if (answer && answer->code == std::optional<std::string>("REFRESH_TOKEN_EXPIRED")) {
      if (auto replaced = sign_in_replaced(renewing)) co_return std::move(*replaced);
      if (auto deleted = ipc_auth::delete_auth_token(); !deleted) co_return Error(outermost_message(deleted.error()));
      co_return Error("Refresh token expired, please login again");
    }
    const std::string reason = answer && answer->error ? *answer->error : std::string("Unknown error");
    co_return Error(fmt::format("Token refresh failed: {} - {}", status_text(sent->status), reason));
  }
  if (!answer) co_return Error("Failed to parse refresh response");
  if (answer->success) {
    if (!answer->data) co_return Error("Missing data in response");
    // A "success" without a token renews nothing: saving it would sign the user out
    // unnoticed (every later call fails), so the saved sign-in stays and the renewal fails.
    if (security::trim(answer->data->access_token).empty()) co_return Error(std::string(kNoRenewedAccessToken));
    token.access_token = answer->data->access_token;
    token.expires_at = seconds_after(now_of(ctx), kTokenLifetimeSeconds);
    if (auto replaced = sign_in_replaced(renewing)) co_return std::move(*replaced);
    if (auto saved = ipc_auth::save_auth_token(token); !saved) co_return Error(outermost_message(saved.error()));
    co_return std::optional<TokenData>(std::move(token));
  }
  if (answer->code == std::optional<std::string>("REFRESH_TOKEN_EXPIRED")) {
    if (auto replaced = sign_in_replaced(renewing)) co_return std::move(*replaced);
    if (auto deleted = ipc_auth::delete_auth_token(); !deleted) co_return Error(outermost_message(deleted.error()));
    co_return Error("Refresh token expired, please login again");
  }
  co_return Error("Token refresh failed: " + answer->error.value_or("Unknown error"));
}

}  // namespace quorvel::auth
