#pragma once
// The sign-in, registration and e-mail verification steps of the launcher's screens,
// relayed to the cloud. Each hands the cloud's answer back as text; only the sign-in
// changes local state (it saves the sign-in of an account that has accepted the terms).

#include <optional>
#include <string>

#include "auth/context.hpp"
#include "base/result.hpp"
#include "runtime/task.hpp"

namespace quorvel::auth {

// The lifetime of a proxy sign-in whose answer names none.
inline constexpr std::int64_t kProxyTokenDefaultSeconds = 2'592'000;  // 30 days

// POSTs {username, password} exactly as typed to "/api/auth?op=login" through the proxy
// client. Answers the answer's `data` as compact JSON text, or the whole body of a 403
// EMAIL_NOT_VERIFIED answer (nothing saved). Errors: "Login proxy request failed: {cause}",
// "Login API returned error: {status} - {body}", "Failed to parse login response: {cause}",
// "Login successful but no data found in response", "no access token in the sign-in answer".
runtime::Task<Result<std::string>> perform_api_login_proxy(const AccountContext& ctx, std::string user_code,
                                                           std::string password);

struct RegisterProxyArgs {
  std::string user_code;
  std::string user_name;
  std::string password;
  std::string email;
  std::optional<std::string> ref_kod;
};

// The cloud's answer body, whatever its status; the public address is "127.0.0.1" when none
// is found. Errors: the client's, "Failed to resolve hardware Machine ID: {cause}", the
// transport's text alone.
runtime::Task<Result<std::string>> register_user_proxy(const AccountContext& ctx, RegisterProxyArgs args);

enum class VerificationStep { verify_email, resend_email_otp, change_verification_email };

// One e-mail verification step, with the registration's verification token as the bearer
// token (else the saved sign-in's). `value` is the one-time code or the new address. The
// cloud's answer body when it took the step; a refusal (an answer outside 200-299, or one
// whose `success` is false) is an error with the status and the cloud's own words (its
// `error` or `message`, else the body): "Email verification failed: 400 Bad Request -
// Invalid verification code", "Verification code not sent: …", "Verification email not
// changed: …". Errors also: the client's, the transport's text alone.
runtime::Task<Result<std::string>> relay_email_verification(VerificationStep step, std::string user_code,
                                                            std::optional<std::string> value,
                                                            std::optional<std::string> verification_token);

}  // namespace quorvel::auth
