#pragma once
// The headers that authenticate a request to the vendor's cloud:
//   Authorization    "Bearer <token>" (a token already starting with "Bearer " is kept)
//   X-Device-Secret  the device secret, trimmed
//   x-device-id      the device id, trimmed (core variant only)
// A header whose value would be empty is left out. Building headers never fails.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::ipc_auth {

// Same shape as net::HttpHeaders, so the result appends straight onto a request.
using AuthHeaders = std::vector<std::pair<std::string, std::string>>;

// "Bearer " + token, or the token unchanged when it already starts with "Bearer ".
std::string bearer_value(std::string_view token);

// The core's headers: bearer from resolve_auth_token (saved token, else AUTH_TOKEN), the
// device secret for the device id, and x-device-id.
AuthHeaders core_auth_headers(std::optional<std::string_view> device_id = std::nullopt);

// The shared modules' headers: a saved token is used as is (blank means no Authorization
// and no AUTH_TOKEN fallback); AUTH_TOKEN only when no token can be loaded. No device id.
AuthHeaders auth_headers(std::optional<std::string_view> device_id = std::nullopt);

// Appends the headers to a request with a `headers` list (net::HttpRequest).
template <class Request>
Request& apply_core_auth_headers(Request& request,
                                 std::optional<std::string_view> device_id = std::nullopt) {
  for (auto& h : core_auth_headers(device_id)) request.headers.push_back(std::move(h));
  return request;
}

template <class Request>
Request& apply_auth_headers(Request& request,
                            std::optional<std::string_view> device_id = std::nullopt) {
  for (auto& h : auth_headers(device_id)) request.headers.push_back(std::move(h));
  return request;
}

}  // namespace quorvel::ipc_auth
