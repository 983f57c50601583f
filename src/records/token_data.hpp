#pragma once
// TokenData: the user's sign-in (tokens, expiry, user code and name, account flags) as the
// sealed auth_token.enc file holds it once unsealed. The token store seals and writes it;
// this is its JSON form. Token values are secrets: never logged.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "records/utc_instant.hpp"

namespace quorvel::records {

struct TokenData {
  std::string access_token;
  std::string refresh_token;
  UtcInstant expires_at{};  // years 0000-9999 and leap seconds kept as written
  std::string user_code;
  std::string user_name;
  std::string email;
  std::optional<std::string> binance_trx;
  std::optional<std::string> user_mode;
  std::optional<std::string> api_saved_at;
  std::optional<std::string> created_at;
  bool is_allowed = false;
  bool is_api_key = false;  // also read from "isApiKey" and "IsApiKey"

  bool operator==(const TokenData&) const = default;
};

// Reads the unsealed payload. Keys are exact; `is_api_key` missing is false; expires_at is
// an RFC 3339 date-time with any offset. Nesting deeper than 127 levels fails. The caller
// wraps the error ("Failed to deserialize V2 token", "Failed to deserialize token").
Result<TokenData> parse_token_data(std::string_view bytes);
// The same rules on an already parsed value (a command's `tokenData` argument); errors
// carry no position.
Result<TokenData> token_data_from_value(const nlohmann::json& value);
inline Result<TokenData> read_token_data(const nlohmann::json& value) {
  return token_data_from_value(value);
}

// Compact text, all twelve keys in declared order, absent texts as null, expires_at in UTC
// with "Z" and a fraction only when not zero.
std::string serialize_token_data(const TokenData& token);

}  // namespace quorvel::records
