#pragma once
// The exchange credential files in the storage folder (quorvel_data): the general
// credentials.enc and one file per user code (USR42_credentials.enc). Each holds the sealed
// JSON of BinanceCredentials. Files of older installations, encrypted under a key built
// from the computer's name and a built-in text, are still read and then re-written sealed;
// that form is never written.
//
// Writers replace a file atomically (temporary file, fsync, rename), so a reader never sees
// half a file and a crash leaves the old or the new file whole. Every change of the folder's
// credential files (saves, deletes, migration, the re-sealing of an older-form file) runs
// under an exclusive lock on ".credentials.lock" in the folder, across threads and
// processes: a re-seal never puts back keys that a save replaced meanwhile.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <cstdint>

#include "base/result.hpp"
#include "records/binance_credentials.hpp"

namespace quorvel::credential_manager {

using records::BinanceCredentials;

inline constexpr std::string_view kCredentialsFile = "credentials.enc";

// The user code as it names its credential files (and as everything that hands keys to them
// must name it): sanitize_identifier's reduction, except that a code made only of ASCII
// letters, digits, "-", "_" and "." (the characters a user code may hold) keeps its dots, cut
// to 64 characters. A code without a dot keeps the name it always had; a code of dots alone
// names nothing (empty). Letter case does not change.
std::string credential_file_user(std::string_view user_code);

// storage folder / "<user>_<sanitized stem>.enc" for a base name ending in ".enc" (every
// trailing ".enc" removed first), else "<user>_<sanitized base name>"; <user> is the user code
// sanitized, its dots kept when it holds nothing else outside letters, digits, "-" and "_"
// (a user code may hold a dot, and "ab.c" is not "abc").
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

// The key pair of the user's own file: the user code reduced as above, dots kept (none
// when nothing remains), then the files of its upper-case, lower-case and unchanged forms
// in that order; the first file that opens, reads and holds a key and a secret that are not
// blank wins (an older-form file is re-written sealed). A file that is missing or does not
// qualify is passed over silently; none when no file qualifies. Error: the storage folder's,
// when the candidates' paths cannot be built.
Result<std::optional<UserKeyPair>> load_user_credentials(std::string_view user_code);

// The general credentials.enc of the storage folder. None when the file cannot be read.
// Errors: the storage folder's (there is no second place to look: a file in the working
// directory is nobody's to trust), "Failed to decrypt credentials: {}",
// "Failed to deserialize credentials: {}". The record is returned as stored, even with
// empty keys; an older-form file is re-written sealed.
Result<std::optional<BinanceCredentials>> load_stored_credentials();

// Whether load_stored_credentials finds a record (its errors pass on).
Result<bool> has_credentials();

// The general key pair, stored as passed (untrimmed). Errors, in the order checked:
// "API key ve secret key boş olamaz" (either blank), "API key ve secret key çok kısa"
// (either under 10 bytes as passed), "Failed to encrypt credentials: Failed to seal
// credentials: {}", the storage folder's, "Failed to write credentials: {}".
Status save_credentials(std::string_view api_key, std::string_view secret_key);

// Removes the general file. A missing file is no failure; one that stays is:
// "Failed to remove credentials file: {}" (or the storage folder's error).
Status delete_credentials();

// Stores a user's key pair trimmed, under the upper-cased reduced user code. Errors:
// "Failed to encrypt user credentials: Failed to seal credentials: {}",
// "Invalid user_code for credential storage", the storage folder's,
// "Failed to write credentials: {}".
Status save_user_credentials(std::string_view user_code, std::string_view api_key,
                             std::string_view secret_key);

// Removes the user's files under the upper-cased, lower-cased and unchanged code, and the
// general file, which stands in for any user without a file of their own. A code with
// nothing left after reduction has no files of its own (the general file still goes).
// Errors: "Failed to remove credentials file: {}" when a file stays, the storage folder's.
Status delete_user_credentials(std::string_view user_code);

// Moves the general key pair into the user's file: false when there is no general file.
// Errors: the storage folder's, "Failed to read legacy credentials: {}",
// "Failed to decrypt legacy credentials: {}", "Failed to parse legacy credentials: {}",
// "Failed to save migrated credentials: {}", "Failed to remove legacy credentials file: {}".
Result<bool> migrate_legacy_credentials(std::string_view user_code);

// The settings of a database connection, stored sealed in database_credentials.enc.
struct DatabaseSettings {
  std::string server;
  std::string database;
  std::string username;
  std::string password;
  std::optional<std::uint16_t> port;
};

inline constexpr std::string_view kDatabaseCredentialsFile = "database_credentials.enc";

// Compact JSON: server, database, username, password, port (null when not set).
std::string serialize_database_settings(const DatabaseSettings& settings);

// Errors: "Failed to encrypt database credentials: Failed to seal credentials: {}", the
// storage folder's, "Failed to write credentials: {}".
Status save_database_credentials(const DatabaseSettings& settings);

// The message of an error of this module without its causes (what the commands show): the
// text before the first ": ". The module's own messages hold no ": " of their own.
std::string outermost_message(std::string_view error);

// The key of the older form for a computer name: SHA-256(name || built-in text).
std::string legacy_credentials_key(std::string_view computer_name);

}  // namespace quorvel::credential_manager
