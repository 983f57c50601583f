#pragma once
// The sign-in with a user code and a password, and the saved sign-in's renewal and rules.
// The saved sign-in is the TokenData record in auth_token.enc (ipc_auth/auth_token.hpp);
// it lasts seven days from each sign-in and each renewal, whatever the cloud states, and is
// due for renewal when less than a day is left.

#include <cstdint>
#include <optional>
#include <string>

#include "auth/context.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"
#include "records/token_data.hpp"
#include "records/utc_instant.hpp"
#include "runtime/task.hpp"

namespace quorvel::auth {

using records::TokenData;

inline constexpr std::int64_t kTokenLifetimeSeconds = 604'800;  // seven days
inline constexpr std::int64_t kRefreshWindowSeconds = 86'400;   // one day

inline constexpr std::string_view kNoAccessToken = "no access token in the sign-in answer";
inline constexpr std::string_view kNoRenewedAccessToken = "Token refresh failed: no access token in the refresh answer";

// Now on the context's clock, as an instant.
records::UtcInstant now_of(const AccountContext& ctx);

// Valid while `now` is strictly before expires_at.
bool is_token_valid(const TokenData& token, records::UtcInstant now);
// Less than a day left (an expired token included); exactly a day left is not due.
bool needs_token_refresh(const TokenData& token, records::UtcInstant now);

// POSTs {userCode, password} to base + "/api/user?op=login" through the program's client and
// saves the TokenData built from the answer. Errors (texts as the interface shows them):
// "Failed to send login request", "Login failed with status: {status} - Failed to parse
// response", "Login failed with status: {status} - {message|Unknown error}", "Login failed:
// {message}", "Login failed: Invalid credentials or user not found", "Missing user data in
// response", "Missing UserCode", "Missing UserName", "no access token in the sign-in answer",
// or the save's error. Nothing is saved on failure.
runtime::Task<Result<TokenData>> login_with_password(const AccountContext& ctx, std::string base,
                                                     std::string user_code, std::string password);

// The account's creation date and API-key date from the user's cloud record, under the
// user-record lock. None of either when the cloud's answer is not a success. Errors:
// "Failed to build HTTP client", "Failed to send request to backend API", "API returned
// non-success status: {status} - {body}", "Failed to parse API response", "Missing data in
// API response".
struct UserDates {
  std::optional<std::string> created_at;
  std::optional<std::string> api_saved_at;
};
runtime::Task<Result<UserDates>> fetch_user_dates(const AccountContext& ctx, std::string user_code);

// The whole sign-in: the cloud address a page passes is taken through get_api_base_url (so
// the password only ever goes to the vendor's hosts or the configured cloud address), then
// login_with_password and fetch_user_dates; the returned record takes the fetched dates
// where the sign-in answer had none (the saved file keeps the answer's).
runtime::Task<Result<TokenData>> sign_in(const AccountContext& ctx, std::string api_url, std::string user_code,
                                         std::string password);

// The saved sign-in, renewed at base + "/api/auth?op=refresh" when it is due. None when no
// sign-in is saved. Errors are the texts the interface shows: the load's message, "Failed to
// send refresh request", "Failed to parse refresh response", "Missing data in response",
// the save's message, "Refresh token expired, please login again" (the saved sign-in is
// deleted first; the delete's message when that fails), "Token refresh failed: {error|
// Unknown error}", for a success whose access token is empty or blank kNoRenewedAccessToken
// (the saved sign-in is kept), and for an answer outside 200-299 "Token refresh failed:
// {status} - {error|Unknown error}".
runtime::Task<Result<std::optional<TokenData>>> refresh_auth_token(const AccountContext& ctx, std::string base,
                                                                   net::HttpClient client);

}  // namespace quorvel::auth
