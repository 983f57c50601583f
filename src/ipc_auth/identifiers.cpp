#include "ipc_auth/identifiers.hpp"

#include "security/text.hpp"

namespace quorvel::ipc_auth {

std::string sanitize_identifier(std::string_view text) {
  std::string out;
  for (char c : security::trim(text)) {
    if (out.size() >= kMaxIdentifierLength) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) out += c;
  }
  return out;
}

std::string device_key(std::string_view device_id) {
  return security::ascii_upper(sanitize_identifier(device_id));
}

}  // namespace quorvel::ipc_auth
