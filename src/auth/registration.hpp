#pragma once
// A new user's registration record, checked here and completed with this machine's
// identity, the launcher version and the public address, sent to the cloud in one request.

#include <optional>
#include <string>

#include "auth/context.hpp"
#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quorvel::auth {

struct RegistrationArgs {
  std::string user_code;
  std::string user_name;
  std::string password;
  std::string email;
  std::optional<std::string> binance_trx;
  std::optional<std::string> machine_id;  // accepted, not used: the record carries this machine's
  std::optional<std::string> ref_kod;
  std::optional<std::string> version;
  std::optional<std::string> ip_address;
};

// The launcher version of a registration: the argument trimmed, leading "v" then leading
// "V" characters dropped; the program's own when absent or blank.
std::string registration_launcher_version(const std::optional<std::string>& version);

// Answers "User information saved to database successfully". Errors, in the order checked:
// "Invalid UserCode" (not "USR" and six digits), "Invalid Username" (not 5 to 10 bytes),
// "Invalid Password" (not 8 digits), "Invalid USDT TRC20 Address", "Failed to resolve
// hardware Machine ID: {cause}", "Active internet connection is required to resolve IPv4
// address for registration.", "Failed to build HTTP client: {cause}", "Failed to send
// registration request: {cause}", "Registration failed: {body}".
runtime::Task<Result<std::string>> save_user_info(const AccountContext& ctx, RegistrationArgs args);

}  // namespace quorvel::auth
