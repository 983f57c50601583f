#include "ipc_auth/auth_headers.hpp"

#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/env_value.hpp"
#include "security/text.hpp"

namespace quorvel::ipc_auth {

namespace {

void add_bearer(AuthHeaders& out, std::string_view token) {
  const std::string_view t = security::trim(token);
  if (!t.empty()) out.emplace_back("Authorization", bearer_value(t));
}

void add_device_secret(AuthHeaders& out, std::optional<std::string_view> device_id) {
  if (auto secret = load_device_secret(device_id)) {
    const std::string_view s = security::trim(*secret);
    if (!s.empty()) out.emplace_back("X-Device-Secret", std::string(s));
  }
}

}  // namespace

std::string bearer_value(std::string_view token) {
  if (token.starts_with("Bearer ")) return std::string(token);
  return "Bearer " + std::string(token);
}

AuthHeaders core_auth_headers(std::optional<std::string_view> device_id) {
  AuthHeaders out;
  if (auto token = resolve_auth_token()) add_bearer(out, *token);
  add_device_secret(out, device_id);
  if (device_id) {
    const std::string_view id = security::trim(*device_id);
    if (!id.empty()) out.emplace_back("x-device-id", std::string(id));
  }
  return out;
}

AuthHeaders auth_headers(std::optional<std::string_view> device_id) {
  AuthHeaders out;
  auto loaded = load_auth_token();
  if (loaded && loaded->has_value()) {
    add_bearer(out, (*loaded)->access_token);
  } else if (auto env = env_text("AUTH_TOKEN")) {
    add_bearer(out, *env);
  }
  add_device_secret(out, device_id);
  return out;
}

}  // namespace quorvel::ipc_auth
