#pragma once
// Sign-in records of the desktop program exchanged with the vendor's cloud service:
//   LoginData / UserData        - the `data` member of the login answer; read only;
//   RefreshResponse / RefreshData - the body of the token refresh answer; read only;
//   UserRecord                  - the user row handed to the web interface; written only.
// Tokens are secrets: never logged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "records/utc_instant.hpp"

namespace quorvel::records {

// Each text field is also read under the cloud's PascalCase key (UserCode, ...); the API key
// flag under "is_api_key", "IsApiKey" and "isApiKey".
struct UserData {
  std::string user_code;
  std::string user_name;
  std::string email;
  std::optional<std::string> binance_trx;
  std::optional<std::string> user_mode;
  bool is_api_key = false;
  std::optional<std::string> api_saved_at;  // as the cloud sends it, not parsed
  std::optional<std::string> created_at;    // as the cloud sends it, not parsed

  bool operator==(const UserData&) const = default;
};

struct LoginData {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_in = 0;  // seconds; any signed 64-bit integer, negative included
  UserData user;

  bool operator==(const LoginData&) const = default;
};

struct RefreshData {
  std::string access_token;
  std::int64_t expires_in = 0;  // seconds; the refresh sets its own expiry

  bool operator==(const RefreshData&) const = default;
};

struct RefreshResponse {
  bool success = false;
  std::optional<RefreshData> data;
  std::optional<std::string> error;
  std::optional<std::string> code;  // "REFRESH_TOKEN_EXPIRED" when the refresh token is dead

  bool operator==(const RefreshResponse&) const = default;
};

struct UserRecord {
  std::string user_code;
  std::string user_name;
  std::string password_hash;
  std::string email;
  std::optional<std::string> binance_trx;
  std::optional<UtcInstant> created_at;
  std::optional<UtcInstant> updated_at;
  std::optional<bool> is_active;
  std::optional<bool> is_api_key;
  std::optional<bool> is_allowed;
  std::optional<bool> is_user;
  std::optional<std::string> version;
  std::optional<std::string> ref_kod;

  bool operator==(const UserRecord&) const = default;
};

bool read_value(json::TextReader& in, UserData& user);
bool read_value(json::ValueReader& in, UserData& user);
bool read_value(json::TextReader& in, LoginData& login);
bool read_value(json::ValueReader& in, LoginData& login);
bool read_value(json::TextReader& in, RefreshData& data);
bool read_value(json::ValueReader& in, RefreshData& data);
bool read_value(json::TextReader& in, RefreshResponse& response);
bool read_value(json::ValueReader& in, RefreshResponse& response);

// The `data` member of an already parsed login answer.
Result<LoginData> deserialize_login_data(const nlohmann::json& value);
// The same from text (errors end with the line and column).
Result<LoginData> parse_login_data(std::string_view text);
// The body of the refresh answer.
Result<RefreshResponse> parse_refresh_response(std::string_view text);

// Compact text, all thirteen keys in declared order, absent values as null, times in UTC
// with "Z" and a fraction only when not zero. None gives the text null.
std::string serialize_user_record(const std::optional<UserRecord>& record);

}  // namespace quorvel::records
