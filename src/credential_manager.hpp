#pragma once
// The exchange credential files in the storage folder (quorvel_data): the general
// credentials.enc and one file per user code (USR42_credentials.enc). Each holds the sealed
// JSON of BinanceCredentials. Files of older installations, encrypted under a key built
// from the computer's name and a built-in text, are still read and then re-written sealed;
// that form is never written.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "records/binance_credentials.hpp"

namespace quorvel::credential_manager {

using records::BinanceCredentials;

inline constexpr std::string_view kCredentialsFile = "credentials.enc";

// storage folder / "<sanitized user code>_<sanitized stem>.enc" for a base name ending in
// ".enc" (every trailing ".enc" removed first), else "<user>_<sanitized base name>".
// Error: "Invalid user_code for credential storage", or the storage folder's error.
Result<std::filesystem::path> user_credentials_path(std::string_view user_code,
                                                    std::string_view base_name);

// The plaintext of a credential file's text, sealed or in the older form. Errors:
// "Failed to unseal V2 credentials: {}", "Failed to convert V2 plaintext to UTF-8: {}",
// "Failed to decode base64: {}", "Invalid encrypted data",
// "Failed to decrypt data with any key: {}", "Failed to convert to string: {}".
Result<std::string> decrypt_credentials_text(std::string_view text);

// The sealed text. Error: "Failed to seal credentials: {}".
Result<std::string> protect_credentials_text(std::string_view plaintext);

// Replaces the file's whole content (0600, atomically, flushed to disk).
// Error: "Failed to write credentials: {}".
Status write_file_synced(const std::filesystem::path& path, std::string_view text);

// Reads a credential file: opens it, reads the record, and re-writes an older-form file
// sealed (a failed re-write is ignored). Errors: "Failed to read credentials: {}",
// "Failed to decrypt credentials: {}", "Failed to deserialize credentials: {}".
Result<BinanceCredentials> read_credentials_file(const std::filesystem::path& path);

// Writes the key pair to a credential file in its sealed form (apiSecret = secretKey,
// testnet false).
Status save_credentials_file(const std::filesystem::path& path, std::string_view api_key,
                             std::string_view secret_key);

// A key pair read from a user's own credential file, both keys trimmed and not empty.
struct UserKeyPair {
  std::string api_key;
  std::string secret_key;
};

// The key pair of the user's own file: the user code through sanitize_identifier, then the
// files of its upper-case, lower-case and unchanged forms in that order; the first file that
// opens, reads and holds a key and a secret that are not blank wins (an older-form file is
// re-written sealed). None when no file qualifies; never an error.
std::optional<UserKeyPair> load_user_credentials(std::string_view user_code);

// The general credentials.enc of the storage folder (credentials.enc of the working
// directory when the folder cannot be had). None when the file cannot be read. Errors:
// "Failed to decrypt credentials: {}", "Failed to deserialize credentials: {}". The record
// is returned as stored, even with empty keys.
Result<std::optional<BinanceCredentials>> load_stored_credentials();

// The key of the older form for a computer name: SHA-256(name || built-in text).
std::string legacy_credentials_key(std::string_view computer_name);

}  // namespace quorvel::credential_manager
