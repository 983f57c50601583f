#pragma once
// Environment variables as the secret stores read them: a variable that is missing or not
// valid UTF-8 counts as missing.

#include <cstdlib>
#include <optional>
#include <string>

#include "security/text.hpp"

namespace quorvel::ipc_auth {

inline std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw || !security::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

// The trimmed value when it is set, valid and not blank.
inline std::optional<std::string> env_trimmed(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::string t(security::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace quorvel::ipc_auth
