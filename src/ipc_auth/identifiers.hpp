#pragma once
// Identifiers that become keys and file names pass through one filter, so outside text
// never changes which file is read or written.

#include <string>
#include <string_view>

namespace quorvel::ipc_auth {

inline constexpr size_t kMaxIdentifierLength = 64;

// Trims the text and keeps only ASCII letters, ASCII digits, "-" and "_", stopping after
// 64 kept characters. Case is kept. The result may be empty.
std::string sanitize_identifier(std::string_view text);

// The key of a device id in the device secret store: sanitized, then upper-cased.
std::string device_key(std::string_view device_id);

}  // namespace quorvel::ipc_auth
