#pragma once
// Changes of the user's record that need proof: the e-mail address and password (only with
// the current password, checked by the cloud, and only for the signed-in user), and the
// account's agreement flag. Local copies (the saved sign-in, the exchange client's e-mail
// address) change only after the cloud has accepted.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quorvel::auth {

inline constexpr std::string_view kUserMismatch = "User code does not match the signed-in user";

// Checks the current password with the cloud's sign-in route (validateOnly). Errors, which
// the interface recognises by their codes: "ACCOUNT_LOCKED: {body}", "INVALID_CURRENT_PASSWORD:
// Invalid verification response ({cause})", "INVALID_CURRENT_PASSWORD: Current password is
// incorrect.", "INVALID_CURRENT_PASSWORD: Verification failed ({status}): {body}", and
// "Failed to verify current password: {cause}" when the cloud cannot be reached.
runtime::Task<Status> verify_current_password(net::HttpClient client, std::string base, std::string user_code,
                                              std::string password);

// The profile update: e-mail and optionally a new password. Answers the cloud's body (or
// {"success":true} when it is blank) as a JSON text.
runtime::Task<Result<nlohmann::json>> update_email_and_password(const AccountContext& ctx, std::string user_code,
                                                               std::string email,
                                                               std::optional<std::string> password,
                                                               std::optional<std::string> current_password);

// The password alone, under the user-record lock, with the current password as well.
// Answers "User password updated in database successfully".
runtime::Task<Result<nlohmann::json>> update_password(const AccountContext& ctx, std::string user_code,
                                                      std::string password,
                                                      std::optional<std::string> current_password);

// Records the agreement flag; answers true. The saved sign-in of that user gets the flag too.
runtime::Task<Result<nlohmann::json>> update_is_allowed(std::string user_code, bool is_allowed,
                                                        std::optional<std::string> access_token);

}  // namespace quorvel::auth
