#pragma once
// The bodies of the desktop program's credential commands: the exchange keys and database
// settings kept by the credential manager, the key record handed to the exchange client,
// the machine identity, the device secret commands, and the sealing of the keys for a core
// on a remote server. The dispatcher reads the arguments; the bodies get them typed. Each
// answers a JSON value or an error text that the interface shows unchanged.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "credential_manager.hpp"
#include "records/binance_credentials.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

namespace quorvel::credential_commands {

// What the commands use of the program's state.
struct CredentialCommandDeps {
  // Held for each credential file operation (AppState's credential_manager lock).
  std::shared_ptr<runtime::AsyncMutex> credential_manager = std::make_shared<runtime::AsyncMutex>();
  // Held around each report to the user's cloud record (AppState's db_lock).
  std::shared_ptr<runtime::AsyncMutex> db_lock = std::make_shared<runtime::AsyncMutex>();
  // update_api_key_status(user code, has API key, binanceTrx). Null: nothing is reported.
  std::function<runtime::Task<Status>(std::string user_code, bool has_api_key, std::optional<std::string> binance_trx)>
      update_api_key_status;
  // The exchange client's set_credentials. Null: nothing is handed over.
  std::function<void(const records::BinanceCredentials&)> set_exchange_credentials;
};

// The mask that stands for a stored secret key: 32 × U+2022.
inline constexpr std::string_view kSecretMask =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
inline constexpr std::string_view kKeepExisting = "__KEEP_EXISTING__";

// "Credentials saved successfully" | "Failed to save credentials: {message}".
runtime::Task<Result<nlohmann::json>> save_credentials(const CredentialCommandDeps& deps, std::string api_key,
                                                       std::string secret_key);
// "Database credentials saved successfully" | "Failed to save database credentials: {message}".
runtime::Task<Result<nlohmann::json>> save_database_credentials(const CredentialCommandDeps& deps,
                                                                credential_manager::DatabaseSettings settings);
// true / false | "Failed to check credentials: {message}".
runtime::Task<Result<nlohmann::json>> has_credentials(const CredentialCommandDeps& deps);
// The general record (apiKey, secretKey, apiSecret, testnet) or null |
// "Failed to load credentials: {message}".
runtime::Task<Result<nlohmann::json>> load_credentials(const CredentialCommandDeps& deps);
// "Credentials deleted successfully" | "Failed to delete credentials: {message}" when the
// file stays.
runtime::Task<Result<nlohmann::json>> delete_credentials(const CredentialCommandDeps& deps);
// {apiKey, hasSecretKey, secretKeyMasked} or null (blank or absent user code: null without
// touching a file) | "Failed to load user api credentials: {message}".
runtime::Task<Result<nlohmann::json>> load_user_api_credentials(const CredentialCommandDeps& deps,
                                                                std::optional<std::string> user_code);
// "User API credentials deleted", then the cloud told (not for a blank code; its failure
// ignored) | "Failed to delete user api credentials: {message}" when a file stays (the cloud
// is then not told).
runtime::Task<Result<nlohmann::json>> delete_user_api_credentials(const CredentialCommandDeps& deps,
                                                                  std::optional<std::string> user_code);
// true (the cloud told; its failure ignored) / false | "Migration failed: {message}".
runtime::Task<Result<nlohmann::json>> migrate_legacy_credentials(const CredentialCommandDeps& deps,
                                                                 std::string user_code);
// "Binance credentials set successfully".
runtime::Task<Result<nlohmann::json>> set_binance_credentials(const CredentialCommandDeps& deps,
                                                              records::BinanceCredentials credentials);
// The machine identity | "Failed to get machine ID: {error}".
runtime::Task<Result<nlohmann::json>> get_machine_id();

// The sealed payload of UPDATE_CREDENTIALS: {ciphertext, e2ee: "aes256gcm_v1", nonce}.
struct RemotePayloadArgs {
  std::optional<std::string> user_code;
  std::optional<std::string> device_id;
  std::optional<std::string> api_key;
  std::optional<std::string> secret_key;
  std::optional<bool> switch_to_real;  // true when absent
};
// Errors: "API key and secret key are required", "Paired device secret unavailable for
// E2EE credential encryption", "Device secret is empty", "Failed to encrypt E2EE payload: Error".
runtime::Task<Result<nlohmann::json>> encrypt_remote_credentials_payload(const CredentialCommandDeps& deps,
                                                                         RemotePayloadArgs args);
// The plaintext sealed in the payload: {"apiKey":…,"secretKey":…,"switchToReal":…}, compact,
// non-ASCII written as UTF-8.
std::string remote_credentials_plaintext(std::string_view api_key, std::string_view secret_key, bool switch_to_real);

// Synchronous: the device's secret, "" for a blank id or when there is none.
nlohmann::json get_device_secret_cmd(std::string_view device_id);
// Synchronous: null | the store's error text.
Result<nlohmann::json> save_device_secret_cmd(std::string_view device_id, std::string_view secret);

}  // namespace quorvel::credential_commands
