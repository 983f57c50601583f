#pragma once
// Sealing of local secrets. Every secret that reaches a file is sealed into a text with a
// form prefix:
//   "DPAPI_V2:" base64 of the user-bound seal's blob (Windows DPAPI; on Linux the Secret
//               Service key, platform/user_seal.hpp), entropy text from the settings;
//   "MK_V2:"    base64 of 12-byte nonce || AES-256-GCM ciphertext || 16-byte tag under the
//               machine-local master key (.master_key in the configuration folder).
// The user-bound form is tried first; MK_V2 is the fallback where it is unavailable.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::ipc_auth {

inline constexpr std::string_view kDpapiPrefix = "DPAPI_V2:";
inline constexpr std::string_view kMasterKeyPrefix = "MK_V2:";
inline constexpr std::string_view kMasterKeyFile = ".master_key";

// The sealed text of the secret's bytes.
Result<std::string> dpapi_protect(std::string_view secret);

// The secret's bytes for a sealed text (trimmed first); none when the text is in neither
// sealed form; an error when a sealed text cannot be opened.
Result<std::optional<std::string>> dpapi_unprotect(std::string_view text);

// True when the trimmed text starts with "DPAPI_V2:" or "MK_V2:".
bool is_protected_secret(std::string_view text);

// The 32-byte master key from .master_key (64 hex characters, either case), read anew on
// every call. When the file is missing a new key is created exclusively, so concurrent
// creators (threads, the core and the desktop program) all end with the one key that won.
// A file that was read whole but is not a valid key is moved aside as
// ".master_key.corrupt-<UTC time>" before a new key is made, never overwritten; an empty
// file last written less than 10 s ago is another creator's key being written, and is
// waited for (read again until it holds a key or turns 10 s old). A file
// that cannot be read (permissions, an I/O error, a folder or anything but a regular file
// in its place) is an error, "Failed to read {path}: {cause}", and is left as it is: a new
// key would silently lock every sealed secret away.
Result<std::string> load_or_create_master_key();

// The same, in a given configuration folder.
Result<std::string> load_or_create_master_key_in(const std::filesystem::path& config_dir);

}  // namespace quorvel::ipc_auth
