#pragma once
// Readers of the cloud's answers, which name the same thing in several ways: a token or a
// flag under camelCase, snake_case or PascalCase keys, at the top level or inside `data`
// or `user`, or only in a header; dates as RFC 3339 or plain date-time texts; "null" for
// no value. One rule each; none of them fails.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/http_types.hpp"
#include "records/utc_instant.hpp"

namespace quorvel::auth {

// The sign-in answer's access token: the first JSON text among `token`, `accessToken`,
// `access_token`, `data`.`token`, `data`.`accessToken`, `data`.`access_token`, `user`.`token`
// (an empty text counts and ends the search); else the `Authorization` header (without a
// leading "Bearer "), `x-auth-token`, or the part of `set-cookie` before the first ";",
// trimmed. A header counts only when its first occurrence is visible ASCII or tabs. None
// when the answer carries no token at all: a token is never made up.
std::optional<std::string> find_access_token(const nlohmann::json& answer, const net::HttpHeaders& headers);

// The first JSON text among `refreshToken`, `refresh_token`, `data`.`refreshToken`,
// `data`.`refresh_token`.
std::optional<std::string> find_refresh_token(const nlohmann::json& answer);

// The first present of `IsApiKey`, `isApiKey`, `is_api_key` decides: true for the boolean
// true or the integer 1, false for anything else (and when none is present).
bool read_api_key_flag(const nlohmann::json& user);

// The empty text and "null" become none; anything else passes unchanged.
std::optional<std::string> drop_null_text(std::optional<std::string> text);

// An RFC 3339 date-time with its offset, or a date and time (a blank or "T" between them,
// an optional fraction) without one, taken as UTC. None, "", "null" and anything else: none.
std::optional<records::UtcInstant> parse_cloud_date(const std::optional<std::string>& text);

// A flag already found is kept; else the integer under `key` (1: true, another: false);
// none when the key is absent or holds no integer (or one above the signed 64-bit range).
std::optional<bool> read_integer_flag(std::optional<bool> found, const nlohmann::json& object, std::string_view key);

inline constexpr std::string_view kCurrentPasswordRequired =
    "CURRENT_PASSWORD_REQUIRED: Current 8-digit password is required";

// The current password trimmed, when it is exactly 8 ASCII digits; else the error above.
Result<std::string> require_current_password(const std::optional<std::string>& password);

// The whole text as a decimal floating-point literal (or inf, infinity, nan in any case,
// with an optional sign); none for anything else, blanks included.
std::optional<double> is_number_text(const std::optional<std::string>& text);

// A JSON integer that fits a signed 64-bit value; none otherwise.
std::optional<std::int64_t> json_as_opt_i64(const nlohmann::json* value);

// The value read, or {"msg": text} when the text did not read as JSON.
nlohmann::json error_json_with_msg(const Result<nlohmann::json>& parsed, std::string_view text);

// The started core process, or "Failed to start quorvel-core: " and the system's error.
template <class Process>
Result<Process> display_error_text(Result<Process> started) {
  if (started) return started;
  return Error("Failed to start quorvel-core: " + started.error());
}

}  // namespace quorvel::auth
