#pragma once
// The sign-in token store: auth_token.enc in the configuration folder holds the sealed
// JSON of the TokenData record. An older form (base64 of nonce || AES-256-GCM ciphertext
// || tag under a key derived from a built-in text) is still read, and re-saved sealed the
// first time it is read; it is never written.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "records/token_data.hpp"

namespace quorvel::ipc_auth {

using records::TokenData;

inline constexpr std::string_view kAuthTokenFile = "auth_token.enc";

// <local app data>/QUORVEL/quorvel_config/auth_token.enc, creating the folder when needed.
// Errors: "Failed to get local data directory", "Failed to create config directory: {}".
Result<std::filesystem::path> auth_token_path();

// The saved token; none when no file exists. Errors (the file is left unchanged):
// "Failed to read token file: {}", "Failed to unseal auth token: {}",
// "Failed to decode UTF-8 token payload: {}", "Failed to deserialize V2 token: {}",
// and for the older form "Failed to decode token: {}", "Invalid encrypted token",
// "Decryption failed: {}", "Failed to convert to string: {}", "Failed to deserialize token: {}".
Result<std::optional<TokenData>> load_auth_token();

// Seals the record's compact JSON and replaces the file (0600, flushed to disk).
// Errors: "Failed to seal auth token: {}", the path's errors, "Failed to write token: {}".
Status save_auth_token(const TokenData& token);

// Removes auth_token.enc; a missing file is success. Errors: the path's,
// "Failed to delete token file: {}" (the file stays).
Status delete_auth_token();

// Held by each save and removal of the token file.
std::unique_lock<std::mutex> lock_token_writes();

// Waits for a save or removal of the token file under way and keeps any further one from
// starting; for a process about to end at once. Never released.
void hold_token_writes();

// True when the token ends less than 24 hours after `now` (an expired one included);
// exactly 24 hours left is false.
bool token_needs_refresh(const TokenData& token, std::chrono::system_clock::time_point now);
bool token_needs_refresh(const TokenData& token);

// The core's bearer token: the saved access token when not blank (untrimmed), else
// AUTH_TOKEN trimmed when not blank, else none. Errors of the store are discarded.
std::optional<std::string> resolve_auth_token();

}  // namespace quorvel::ipc_auth
