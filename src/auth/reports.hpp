#pragma once
// What the desktop program reports to the user's cloud record through the update-status
// route: the launcher version (at most once in ten seconds per user code), the login status
// (active flag, versions, public address, device and machine), the exchange-key status, and
// the version rules they share.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quorvel::auth {

// The desktop program's own version, and its label in the user records.
inline constexpr std::string_view kLauncherVersion = "12.1.4";

// "L:" and a bare launcher version; a text already labelled "L:" or "C:" (either case) is
// kept as trimmed; blank and "null" (any case) give the empty text. Leading "v" characters,
// then leading "V" characters, are dropped from a bare version.
std::string normalize_version_tag(std::string_view text);

// major.minor.patch, each an unsigned 32-bit decimal (one leading "+" allowed). Errors:
// "Invalid version format: {text}", "Invalid major version", "Invalid minor version",
// "Invalid patch version".
Result<std::array<std::uint32_t, 3>> parse_version_triplet(std::string_view text);

// Reports the launcher version for the user code (trimmed, upper-cased) and device. true: the
// cloud accepted it, or accepted one for that user code less than 10 s ago (nothing sent);
// false: a blank user code (nothing sent) or a refusal. Errors: "HTTP client error: {cause}",
// "Launcher version sync error: {cause}". The saved sign-in is renewed first when due.
runtime::Task<Result<bool>> sync_launcher_version(const AccountContext& ctx, std::string user_code,
                                                  std::optional<std::string> device_id);

struct LoginStatus {
  std::string user_code;
  bool is_active = false;
  bool is_user = false;
  std::optional<std::string> version;
  std::optional<std::string> ip_address;
  std::optional<std::string> device_id;
  std::optional<std::string> machine_id;  // none: this machine's identity
};

// The update-status body of a login-status report (keys as the cloud reads them).
nlohmann::json login_status_body(const LoginStatus& status, const std::string& effective_user_code,
                                 const std::optional<std::string>& machine_id);

// Reports the login status; the answer's `oldIpAddress`. Takes no lock: callers hold the
// user-record lock. Errors carry their causes: "Failed to build HTTP client: {cause}",
// "Failed to send request to backend API: {cause} (details: {cause})", "API returned
// non-success status: {status} - {body}", "Failed to parse API response: {cause}".
runtime::Task<Result<std::optional<std::string>>> report_login_status(const AccountContext& ctx, LoginStatus status);

// The command's work: the public address looked up when needed (before the user-record lock
// is taken), the report under the lock, and for an active user the exchange client's address
// memory (and its e-mail address when the user code is one). Answers {"newIp", "oldIp"};
// error "Failed to update login status: {error}".
runtime::Task<Result<nlohmann::json>> update_login_status(const AccountContext& ctx, std::string user_code,
                                                          bool is_active, bool is_user,
                                                          std::optional<std::string> version,
                                                          std::optional<std::string> ip_address,
                                                          std::optional<std::string> device_id);

// The exit's report of the user as inactive (no versions, address or device), under the
// user-record lock; the outcome is dropped.
runtime::Task<void> report_user_inactive(const AccountContext& ctx, std::string user_code,
                                         std::optional<std::string> machine_id);

// Tells the cloud whether the user has exchange keys on this machine (with the USDT address
// when given), with the saved sign-in token, renewed first when due and once more after a
// 401. Two attempts, 1.5 s apart after a failed send. Errors (messages): "Failed to load
// auth token", "No auth token found, please login first", "Failed to build HTTP client",
// "Auth token expired, please login again", "Failed to send request to backend API: {cause}
// (after 2 attempts)", "API returned non-success status: {status} - {body}".
runtime::Task<Status> update_api_key_status(const AccountContext& ctx, std::string user_code, bool has_api_key,
                                            std::optional<std::string> binance_trx);

// A USDT (TRC20) address: 34 ASCII letters or digits, the first a capital T.
bool is_trc20_address(std::string_view address);

}  // namespace quorvel::auth
