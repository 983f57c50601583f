#pragma once
// Who may call the core's local interface: the shared local secret (X-Core-Secret header, or
// the "secret" query key for browsers, which cannot set WebSocket headers), the device's
// secret (X-Device-Secret) or the user's sign-in token (Authorization). Every comparison runs
// in constant time and an empty secret never matches.

#include <string_view>

namespace quorvel::core::local_api {

// The first of these that holds authorises, in this order: X-Core-Secret equals the shared
// secret; the first "secret" query key (percent-decoded) equals it; X-Device-Secret (trimmed)
// equals the secret stored for the device id (trimmed; empty: the latest stored one); the
// Authorization token (after "Bearer " or "bearer ", trimmed) equals the core's sign-in token.
bool is_authorized_ipc_request(std::string_view request_text, std::string_view path, std::string_view device_id);

}  // namespace quorvel::core::local_api
