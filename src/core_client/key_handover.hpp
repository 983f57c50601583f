#pragma once
// Saving the user's exchange keys from the key form and handing them to the user's running
// core. An empty or placeholder secret key keeps the stored one; an empty API key keeps the
// stored one. The keys go to the core only when its /api/status names this very user.

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core_client/link.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

inline constexpr std::string_view kKeepExistingSecret = "__KEEP_EXISTING__";
// 32 × U+2022, the mask the key form shows for a stored secret key.
inline constexpr std::string_view kMaskedSecret =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// "User API credentials saved". Errors: "userCode cannot be empty", "API Key and Secret Key
// cannot be empty", "Failed to save user api credentials: {cause}". The keys go on to the
// local core only when it serves this user (and this device, when a device id is given).
runtime::Task<Result<std::string>> save_user_api_credentials(CoreLink link,
                                                             std::shared_ptr<runtime::AsyncMutex> credentials_lock,
                                                             std::optional<std::string> user_code,
                                                             std::optional<std::string> api_key,
                                                             std::optional<std::string> secret_key,
                                                             std::optional<std::string> device_id = std::nullopt);

}  // namespace quorvel::core_client
