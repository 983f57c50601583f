#include "credential_commands/credential_commands.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "hardware.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/e2ee.hpp"
#include "json/writer.hpp"
#include "security/crypto.hpp"
#include "security/text.hpp"

namespace quorvel::credential_commands {

namespace cm = credential_manager;

namespace {

constexpr std::string_view kTarget = "quorvel";

Result<nlohmann::json> failed(std::string_view context, std::string_view error) {
  return fail(fmt::format("{}{}", context, cm::outermost_message(error)));
}

// Tells the user's cloud record whether keys are stored; its failure is not the command's.
runtime::Task<void> report_key_status(const CredentialCommandDeps& deps, std::string user_code, bool has_key) {
  if (!deps.update_api_key_status) co_return;
  auto guard = co_await deps.db_lock->lock();
  std::optional<std::string> no_trx;
  Status reported = co_await deps.update_api_key_status(std::move(user_code), has_key, std::move(no_trx));
  (void)reported;
}

bool secret_missing(std::string_view secret) {
  return secret.empty() || secret == kSecretMask || secret == kKeepExisting;
}

}  // namespace

runtime::Task<Result<nlohmann::json>> save_credentials(const CredentialCommandDeps& deps, std::string api_key,
                                                       std::string secret_key) {
  Status saved;
  {
    auto guard = co_await deps.credential_manager->lock();
    saved = cm::save_credentials(api_key, secret_key);
  }
  security::wipe(secret_key);
  Result<nlohmann::json> out = nlohmann::json("Credentials saved successfully");
  if (!saved) out = failed("Failed to save credentials: ", saved.error());
  co_return out;
}

runtime::Task<Result<nlohmann::json>> save_database_credentials(const CredentialCommandDeps& deps,
                                                                cm::DatabaseSettings settings) {
  Status saved;
  {
    auto guard = co_await deps.credential_manager->lock();
    saved = cm::save_database_credentials(settings);
  }
  security::wipe(settings.password);
  Result<nlohmann::json> out = nlohmann::json("Database credentials saved successfully");
  if (!saved) out = failed("Failed to save database credentials: ", saved.error());
  co_return out;
}

runtime::Task<Result<nlohmann::json>> has_credentials(const CredentialCommandDeps& deps) {
  Result<bool> found = false;
  {
    auto guard = co_await deps.credential_manager->lock();
    found = cm::has_credentials();
  }
  Result<nlohmann::json> out = nlohmann::json(nullptr);
  if (found) out = nlohmann::json(*found);
  else out = failed("Failed to check credentials: ", found.error());
  co_return out;
}

runtime::Task<Result<nlohmann::json>> load_credentials(const CredentialCommandDeps& deps) {
  Result<std::optional<records::BinanceCredentials>> stored = std::optional<records::BinanceCredentials>();
  {
    auto guard = co_await deps.credential_manager->lock();
    stored = cm::load_stored_credentials();
  }
  Result<nlohmann::json> out = nlohmann::json(nullptr);
  if (!stored) {
    out = failed("Failed to load credentials: ", stored.error());
  } else if (*stored) {
    records::BinanceCredentials& c = **stored;
    nlohmann::json record = nlohmann::json::object();
    record["apiKey"] = c.apiKey;
    record["secretKey"] = c.secretKey;
    record["apiSecret"] = c.apiSecret;
    record["testnet"] = c.testnet ? nlohmann::json(*c.testnet) : nlohmann::json(nullptr);
    security::wipe(c.secretKey);
    security::wipe(c.apiSecret);
    out = std::move(record);
  }
  co_return out;
}

runtime::Task<Result<nlohmann::json>> delete_credentials(const CredentialCommandDeps& deps) {
  Status removed;
  {
    auto guard = co_await deps.credential_manager->lock();
    removed = cm::delete_credentials();
  }
  Result<nlohmann::json> out = nlohmann::json("Credentials deleted successfully");
  if (!removed) out = failed("Failed to delete credentials: ", removed.error());
  co_return out;
}

runtime::Task<Result<nlohmann::json>> load_user_api_credentials(const CredentialCommandDeps& deps,
                                                                std::optional<std::string> user_code) {
  Result<nlohmann::json> out = nlohmann::json(nullptr);
  const std::string code(security::trim(user_code.value_or("")));
  if (code.empty()) co_return out;
  Result<std::optional<cm::UserKeyPair>> pair = std::optional<cm::UserKeyPair>();
  {
    auto guard = co_await deps.credential_manager->lock();
    pair = cm::load_user_credentials(code);
  }
  if (!pair) {
    out = failed("Failed to load user api credentials: ", pair.error());
  } else if (*pair) {
    const bool has_secret = !security::trim((*pair)->secret_key).empty();
    nlohmann::json answer = nlohmann::json::object();
    answer["apiKey"] = (*pair)->api_key;
    answer["hasSecretKey"] = has_secret;
    answer["secretKeyMasked"] = has_secret ? std::string(kSecretMask) : std::string();
    security::wipe((*pair)->secret_key);
    out = std::move(answer);
  }
  co_return out;
}

runtime::Task<Result<nlohmann::json>> delete_user_api_credentials(const CredentialCommandDeps& deps,
                                                                  std::optional<std::string> user_code) {
  const std::string code(security::trim(user_code.value_or("")));
  Status removed;
  {
    auto guard = co_await deps.credential_manager->lock();
    removed = cm::delete_user_credentials(code);
  }
  Result<nlohmann::json> out = nlohmann::json("User API credentials deleted");
  if (!removed) {
    out = failed("Failed to delete user api credentials: ", removed.error());
    co_return out;
  }
  if (!code.empty()) co_await report_key_status(deps, code, false);
  co_return out;
}

runtime::Task<Result<nlohmann::json>> migrate_legacy_credentials(const CredentialCommandDeps& deps,
                                                                 std::string user_code) {
  Result<bool> moved = false;
  {
    auto guard = co_await deps.credential_manager->lock();
    moved = cm::migrate_legacy_credentials(user_code);
  }
  Result<nlohmann::json> out = nlohmann::json(false);
  if (!moved) {
    out = failed("Migration failed: ", moved.error());
    co_return out;
  }
  if (*moved) {
    co_await report_key_status(deps, user_code, true);
    out = nlohmann::json(true);
  }
  co_return out;
}

runtime::Task<Result<nlohmann::json>> set_binance_credentials(const CredentialCommandDeps& deps,
                                                              records::BinanceCredentials credentials) {
  if (deps.set_exchange_credentials) deps.set_exchange_credentials(credentials);
  security::wipe(credentials.secretKey);
  security::wipe(credentials.apiSecret);
  Result<nlohmann::json> out = nlohmann::json("Binance credentials set successfully");
  co_return out;
}

runtime::Task<Result<nlohmann::json>> get_machine_id() {
  log::info(kTarget, "📞 get_machine_id command called");
  Result<std::string> id = hardware::get_machine_id();
  Result<nlohmann::json> out = nlohmann::json(nullptr);
  if (!id) {
    log::error(kTarget, "❌ Failed to get machine ID: {}", id.error());
    out = fail(fmt::format("Failed to get machine ID: {}", id.error()));
  } else {
    log::info(kTarget, "✅ Machine ID returned to frontend (first 8 chars): {}...", id->substr(0, 8));
    out = nlohmann::json(*id);
  }
  co_return out;
}

std::string remote_credentials_plaintext(std::string_view api_key, std::string_view secret_key, bool switch_to_real) {
  json::TextWriter w;
  w.begin_object();
  w.member("apiKey", api_key);
  w.member("secretKey", secret_key);
  w.member("switchToReal", switch_to_real);
  w.end_object();
  return w.take();
}

runtime::Task<Result<nlohmann::json>> encrypt_remote_credentials_payload(const CredentialCommandDeps& deps,
                                                                         RemotePayloadArgs args) {
  const std::string user_code(security::trim(args.user_code.value_or("")));
  std::string api_key(security::trim(args.api_key.value_or("")));
  std::string secret_key(security::trim(args.secret_key.value_or("")));
  if (args.secret_key) security::wipe(*args.secret_key);
  const bool switch_to_real = args.switch_to_real.value_or(true);
  Result<nlohmann::json> out = nlohmann::json(nullptr);

  if (!user_code.empty() && (api_key.empty() || secret_missing(secret_key))) {
    Result<std::optional<cm::UserKeyPair>> stored = std::optional<cm::UserKeyPair>();
    {
      auto guard = co_await deps.credential_manager->lock();
      stored = cm::load_user_credentials(user_code);
    }
    if (stored && *stored) {
      if (api_key.empty()) api_key = std::string(security::trim((*stored)->api_key));
      if (secret_missing(secret_key)) secret_key = std::string(security::trim((*stored)->secret_key));
      security::wipe((*stored)->secret_key);
    }
  }
  if (api_key.empty() || secret_missing(secret_key)) {
    security::wipe(secret_key);
    out = fail("API key and secret key are required");
    co_return out;
  }

  const std::string device_id(security::trim(args.device_id.value_or("")));
  std::optional<std::string> device_secret =
      device_id.empty() ? ipc_auth::load_device_secret() : ipc_auth::load_device_secret(device_id);
  if (!device_secret) {
    security::wipe(secret_key);
    out = fail("Paired device secret unavailable for E2EE credential encryption");
    co_return out;
  }

  std::string plaintext = remote_credentials_plaintext(api_key, secret_key, switch_to_real);
  security::wipe(secret_key);
  auto sealed = ipc_auth::seal_remote_payload(*device_secret, plaintext);
  security::wipe(plaintext);
  security::wipe(*device_secret);
  if (!sealed) {
    out = fail(sealed.error());
    co_return out;
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["ciphertext"] = sealed->ciphertext;
  payload["e2ee"] = std::string(ipc_auth::kE2eeScheme);
  payload["nonce"] = sealed->nonce;
  out = std::move(payload);
  co_return out;
}

nlohmann::json get_device_secret_cmd(std::string_view device_id) {
  const std::string_view id = security::trim(device_id);
  if (id.empty()) return "";
  return ipc_auth::load_device_secret(id).value_or("");
}

Result<nlohmann::json> save_device_secret_cmd(std::string_view device_id, std::string_view secret) {
  Status stored = ipc_auth::store_device_secret(device_id, secret);
  if (!stored) return stored.take_error();
  return nlohmann::json(nullptr);
}

}  // namespace quorvel::credential_commands
