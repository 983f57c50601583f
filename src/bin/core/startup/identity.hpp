#pragma once
// The identity the core settles at the cloud before it prints its identity block: a user
// code that is really a user name becomes the authoritative code, and a missing device id
// (with its device secret) is fetched for the user. Both lookups are best effort: a cloud
// that is away or answers something unexpected leaves the configured values, silently.

#include <chrono>
#include <string>
#include <string_view>

#include "bin/core/startup/config.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// Each lookup's own client: the whole request, from connecting to the end of the body.
inline constexpr std::chrono::seconds kIdentityLookupTimeout{4};

// A user code counts as the cloud's own when its upper-case form begins with "USR".
bool is_canonical_user_code(std::string_view user_code);

// GET <api_url>/api/user?userCode=<code> for a user code that is not canonical, then, with no
// device id, GET <api_url>/api/sync?op=getDeviceIdByUser&userCode=<code>; the code trimmed
// and percent-encoded. Changes only config.user_code, config.device_id and the device secret
// store.
runtime::Task<void> resolve_identity(CoreConfig& config);

}  // namespace quorvel::core
