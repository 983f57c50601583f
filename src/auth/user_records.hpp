#pragma once
// The commands' reads and small writes of the user's record in the vendor's cloud: the
// start-up data, the account summary and record, the existence check, the password checks
// (the cloud is the only judge of a password), the uniqueness and reference-code checks and
// the USDT address. Every answer is a JSON value for the interface or an error text.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "base/result.hpp"
#include "records/account.hpp"
#include "runtime/task.hpp"

namespace quorvel::auth {

// The cloud's start-up data answer for the user (GET /api/user?op=info&startupData=true),
// parsed; the caller holds the user-record lock. Errors: "Failed to build HTTP client",
// "Failed to send request to backend API", "API returned non-success status: {status} -
// {body}", "Failed to parse API response".
runtime::Task<Result<nlohmann::json>> request_startup_data(std::string user_code);

// {api_saved_at, created_at, is_api_key, password_hash} of the user, under the user-record
// lock. The stored password hash never leaves this program: `password_hash` is always the
// empty text. An answer without `success` true is the empty record; one outside 200-299 is
// an error. Errors: "Failed to build HTTP client", "Failed to send request to backend API",
// "API returned non-success status: {status} - {body}", "Failed to parse API response",
// "Missing data in API response".
runtime::Task<Result<nlohmann::json>> get_user_startup_data(const AccountContext& ctx, std::string user_code);

// The flags of a user answer, by their readers' rules.
std::optional<bool> read_active_flag(const nlohmann::json& user);
std::optional<bool> read_user_api_key_flag(const nlohmann::json& user);
std::optional<std::string> read_usdt_address(const nlohmann::json& user);

// {binanceTrx, email, isActive, isApiKey, userCode, userMode, userName}. Errors:
// "Failed to build HTTP client: {cause}", "Failed to send user info request: {cause}",
// "Failed to get user info: {status}", "Failed to parse API response: {cause}".
runtime::Task<Result<nlohmann::json>> get_user_info(std::string user_code);

// The account's session as the cloud's user record tells it: {isActive, machineId, userCode,
// deviceId, lastLoginAt}. `isActive` is the record's session flag (SessionActive) when it has
// one, else its active flag; `machineId` the machine identity of the last sign-in (null when
// none is recorded). Errors as get_user_info with "Failed to check active session: {status}".
runtime::Task<Result<nlohmann::json>> check_user_active_session(std::string user_code);

// The user's record, none after a 404 (the cloud does not know the user). Errors as above
// with "Failed to load user info: {status}".
runtime::Task<Result<std::optional<records::UserRecord>>> load_user_info(std::string user_code);

// {exists, user_code, created_at, api_saved_at, is_api_key}, {exists: false}, or after three
// failed attempts (300 ms and 600 ms apart; only 5xx and no answer are tried again)
// {exists: false, api_error: true, status, error}. Errors: "Failed to build HTTP client:
// {cause}", "Failed to parse API response: {cause}".
runtime::Task<Result<nlohmann::json>> check_user_exists_and_get_dates(const AccountContext& ctx,
                                                                      std::string user_code);

// The cloud's verdict on a password, under the user-record lock: true when `success` and
// `isValid` (or, checking an inactive account, `isInactive`) are both true; false for a
// wrong password (401). Any other answer outside 200-299 is an error, never "wrong
// password": a locked account (429 ACCOUNT_LOCKED) or an unknown user is said as the cloud
// said it. Errors: "Failed to validate user credentials: " or "Failed to check inactive
// user: " and "Failed to build HTTP client", "Failed to send request to backend API", "API
// returned non-success status: {status} - {body}", "Failed to parse API response".
runtime::Task<Result<bool>> check_credentials(const AccountContext& ctx, std::string user_code, std::string password,
                                              bool check_inactive);

// Saves the USDT address, under the user-record lock. Errors: "Invalid USDT TRC20 Address"
// (nothing sent), "Failed to update BinanceTRX: " and the client's error or "API returned
// non-success status: {status} - {body}".
runtime::Task<Status> update_binance_trx(const AccountContext& ctx, std::string user_code, std::string binance_trx);

// Whether no account uses the value in the field (binanceTrx is the cloud's BinanceTRX).
// Errors: "Failed to build HTTP client: {cause}", "Failed to send unique check request:
// {cause}", "API returned error: {status}", "Failed to parse API response: {cause}".
runtime::Task<Result<bool>> check_field_unique(std::string field, std::string value);

// Whether the reference code belongs to an account. Errors as above with "Failed to send ref
// kod check request: {cause}" and "Failed to check ref kod: {status}".
runtime::Task<Result<bool>> check_ref_kod_exists(std::string ref_kod);

}  // namespace quorvel::auth
