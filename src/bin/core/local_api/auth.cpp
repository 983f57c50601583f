#include "bin/core/local_api/auth.hpp"

#include <optional>
#include <string>

#include "bin/core/local_api/request.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/core_ipc_secret.hpp"
#include "ipc_auth/device_secret.hpp"
#include "security/compare.hpp"
#include "security/text.hpp"

namespace quorvel::core::local_api {

bool is_authorized_ipc_request(std::string_view request_text, std::string_view path, std::string_view device_id) {
  if (auto v = find_header_value(request_text, "x-core-secret"); v && ipc_auth::verify_core_ipc_secret(*v))
    return true;
  if (auto s = query_secret(path); s && ipc_auth::verify_core_ipc_secret(*s)) return true;
  if (auto v = find_header_value(request_text, "x-device-secret")) {
    const std::string id(security::trim(device_id));
    std::optional<std::string_view> key;
    if (!id.empty()) key = id;
    auto stored = ipc_auth::load_device_secret(key);
    if (stored && security::secure_equals(security::trim(*v), *stored)) return true;
  }
  if (auto v = find_header_value(request_text, "authorization")) {
    const std::string token = authorization_token(*v);
    auto core_token = ipc_auth::resolve_auth_token();
    if (core_token && security::secure_equals(token, *core_token)) return true;
  }
  return false;
}

}  // namespace quorvel::core::local_api
