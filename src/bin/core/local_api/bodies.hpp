#pragma once
// What the routes read out of a request: the JSON body (trimmed, at most 128 levels deep;
// deeper text counts as not JSON) and the query, field by field. A field with aliases takes
// the first alias present in the object; when that value has the wrong type the field counts
// as absent and later aliases are not consulted. Free of network code, so the fuzz target
// runs these readers on raw input.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::core::local_api {

// The body trimmed of Unicode white space at both ends and read as one JSON value; none when
// it is not JSON (empty, invalid, nested deeper than 128 levels, or followed by more text).
std::optional<nlohmann::json> read_json_body(std::string_view body);

// The value under the first key of `keys` that `object` holds; null when it holds none or
// is not an object.
const nlohmann::json* first_present(const nlohmann::json& object, std::initializer_list<std::string_view> keys);
// The same, kept only when it is a text / a boolean.
std::optional<std::string> text_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys);
std::optional<bool> bool_field(const nlohmann::json& object, std::initializer_list<std::string_view> keys);

// The user a request names: the first present of userCode, user_code, payload.userCode,
// payload.user_code, kept only when it is a text.
std::optional<std::string> target_user_of(const nlohmann::json& body);

// A request is refused as a user mismatch when a target user is given, it and the core user
// are both non-empty after trimming, and they differ with ASCII letter case ignored.
bool is_user_mismatch(const std::optional<std::string>& target_user, std::string_view core_user);

// POST /api/command.
struct CommandRequest {
  std::optional<std::string> target_user;
  std::string cmd;                        // "cmd", else "command"; "" when neither is a text
  std::optional<std::string> cmd_id;      // "cmdId" when a text
  std::optional<nlohmann::json> payload;  // "payload" when present, null included
};
// Without a "payload" key, a language command ("set_language" or "setlanguage", any letter
// case) takes {"language": t, "lang": t} from the body's "language" (else "lang") text.
CommandRequest read_command_request(const nlohmann::json& body);

// POST /api/credentials.
struct CredentialsRequest {
  std::string api_key;     // "apiKey", else "api_key"; trimmed
  std::string secret_key;  // "secretKey", else "secret_key"; trimmed
  std::optional<bool> switch_to_real;  // the boolean when "switchToReal" holds one
};
CredentialsRequest read_credentials_request(const nlohmann::json& body);
// A carriage return, a line feed or a NUL.
bool contains_line_break_or_nul(std::string_view text);

// POST /api/shutdown and /api/stop.
struct StopRequest {
  std::optional<std::string> target_user;
  // "force" is the boolean true, or "reason" is one of the accepted stop reasons exactly.
  bool confirmed = false;
};
// A body that is missing or not JSON is no body: no target user, not confirmed.
StopRequest read_stop_request(const std::optional<nlohmann::json>& body);

// POST /api/panic-close: "cancelOrders", else "cancel_orders"; true unless a boolean says
// otherwise.
bool read_cancel_orders_flag(const nlohmann::json& body);

// POST /api/missing-orders/run.
struct MissingOrdersRequest {
  std::optional<bool> paper;          // "isPaper", else "isPaperTrading", else "paperTradingMode"
  std::optional<std::string> symbol;  // "symbol" when a text that is not blank (untrimmed)
};
MissingOrdersRequest read_missing_orders_request(const nlohmann::json& body);

// DELETE /api/orders: the last "symbol" and "orderId" of the query (keys exact, values not
// decoded). An empty symbol, or an order id that is not an unsigned decimal integer above 0,
// counts as missing.
struct DeleteOrderQuery {
  std::optional<std::string> symbol;
  std::optional<std::uint64_t> order_id;
};
DeleteOrderQuery read_delete_order_query(std::string_view path);

// GET /api/refresh-executed-orders: every "symbols" value split at ",", and every "symbol"
// value whole, in query order (not normalised, empty parts kept for the caller to drop).
std::vector<std::string> read_refresh_symbols(std::string_view path);

// An unsigned decimal integer (digits only, at most 2^64-1).
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// A list of texts as the core's log lines show it: ["BTCUSDT", "ETHUSDT"].
std::string debug_list(const std::vector<std::string>& items);

}  // namespace quorvel::core::local_api
