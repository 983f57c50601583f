// UPDATE_CREDENTIALS: new exchange keys from the mobile panel, sealed for this device alone.
// The payload must be the end-to-end form (AES-256-GCM under a key derived from the device
// secret); anything else is refused before a key is touched. The keys go into the exchange
// client (memory only), into the server's environment file when the core runs as a service
// there, and, when asked for explicitly, the core switches to real trading.
//
// The device secret that derives the key is also the one the core presents to the cloud in
// its X-Device-Secret header, so the sealing protects the keys on the way and at rest in the
// cloud's queue, not against the cloud itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/core/account/account_followups.hpp"
#include "bin/core/remote/arms/arms.hpp"
#include "bin/core/remote/env_file.hpp"
#include "bin/core/remote/payload.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "binance/transport/client.hpp"
#include "ipc_auth/auth_token.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/e2ee.hpp"
#include "records/binance_credentials.hpp"
#include "security/crypto.hpp"
#include "security/text.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A key of the decrypted object: the first present of its names as a trimmed text; a
// present value that is not a text gives the empty text.
std::string key_text(const Payload& plain, std::initializer_list<std::string_view> names) {
  std::optional<std::string> text = json_as_text(first_present(plain, names));
  return text ? std::string(security::trim(*text)) : std::string();
}

// The new keys as the panel sent them.
struct NewCredentials {
  std::string api_key;
  std::string secret_key;
  bool switch_to_real = false;
};

// The sealed payload opened and read; none (with its line, where there is one) when the
// command must end.
runtime::Task<std::optional<NewCredentials>> open_credentials(std::shared_ptr<CoreState> state, Payload payload) {
  const std::optional<std::string> scheme = json_as_text(first_present(payload, {"e2ee"}));
  if (scheme != std::optional<std::string>(std::string(ipc_auth::kE2eeScheme))) {
    log::status_err("🚨 [Core] Rejected unencrypted UPDATE_CREDENTIALS payload (e2ee=aes256gcm_v1 required)");
    co_return std::nullopt;
  }
  const std::string nonce = json_as_text(first_present(payload, {"nonce"})).value_or(std::string());
  const std::string ciphertext = json_as_text(first_present(payload, {"ciphertext"})).value_or(std::string());

  std::string device_id;
  {
    auto config = co_await state->config->lock();
    device_id = config->device_id;
  }
  std::optional<std::string_view> device;
  if (!security::trim(device_id).empty()) device = device_id;
  std::optional<std::string> secret = ipc_auth::load_device_secret(device);
  if (!secret) {
    log::status_err("⚠️ [Core] No device secret available locally to decrypt E2EE UPDATE_CREDENTIALS payload");
    co_return std::nullopt;
  }
  Result<std::string> plaintext = ipc_auth::decrypt_e2ee_payload(*secret, nonce, ciphertext);
  security::wipe(*secret);
  if (!plaintext) {
    log::status_err("🚨 [Core] Failed to decrypt E2EE UPDATE_CREDENTIALS payload: " +
                    log::escape_for_log(plaintext.error()));
    co_return std::nullopt;
  }
  Json parsed = Json::parse(*plaintext, nullptr, false);
  security::wipe(*plaintext);
  if (parsed.is_discarded()) co_return std::nullopt;
  const Payload plain(std::move(parsed));

  NewCredentials out;
  out.api_key = key_text(plain, {"apiKey", "api_key"});
  out.secret_key = key_text(plain, {"secretKey", "secret_key"});
  // Real money only on an explicit yes: a missing flag, "yes" or 1 keep the current mode.
  out.switch_to_real = json_as_bool_explicit(first_present(plain, {"switchToReal"})).value_or(false);
  if (out.api_key.empty() || out.secret_key.empty()) co_return std::nullopt;
  if (has_line_break_or_nul(out.api_key) || has_line_break_or_nul(out.secret_key)) {
    log::status_err("🚨 [Core] Rejected UPDATE_CREDENTIALS containing illegal newline/NUL characters.");
    co_return std::nullopt;
  }
  co_return out;
}

// Mirrors the keys (and the cloud token) into the server's environment file, when this host
// has one; every other line of it stays. Gives the write's failure text when the file is there
// but could not be rewritten.
std::optional<std::string> update_server_env_file(const NewCredentials& keys) {
  const std::string path = server_env_path();
  if (!path_exists(path).value_or(false)) return std::nullopt;
  std::optional<std::string> token = ipc_auth::resolve_auth_token();
  if (token && has_line_break_or_nul(*token)) {
    log::status_err("🚨 [Core] Rejected .env write due to newline/NUL in auth token.");
    // Nothing of the file was written, keys included: the panel must hear so. The token
    // itself is never shown.
    return "New keys in use, but a restart will start with the old keys: " + path +
           " not updated: the auth token holds a newline or NUL and is refused, not written";
  }
  std::vector<EnvUpdate> updates;
  updates.push_back(EnvUpdate{"BINANCE_API_KEY", keys.api_key});
  updates.push_back(EnvUpdate{"BINANCE_SECRET_KEY", keys.secret_key});
  if (token && !token->empty()) updates.push_back(EnvUpdate{"AUTH_TOKEN", *token});
  std::optional<Status> written = rewrite_server_env_file(updates);
  if (!written) return std::nullopt;  // gone since the look: nothing to update, none created
  if (!*written) {
    log::status_err("⚠️ [Core] Failed to update " + log::escape_for_log(path) + ": " +
                    log::escape_for_log(written->error()));
    // The acknowledgement keeps 200 bytes of a text: what it means comes first.
    return "New keys in use, but a restart will start with the old keys: " + path + " not updated: " +
           written->error();
  }
  log::status("✅ [Core] " + log::escape_for_log(path) +
              " updated with new credentials (chmod 600, preserved existing env keys).");
  return std::nullopt;
}

}  // namespace

runtime::Task<void> perform_credential_command(ArmContext arm_ctx, CommandArm, records::RemoteCommand command) {
  if (!command.payload) co_return;
  auto state = arm_ctx.ctx.state;
  std::optional<NewCredentials> opened = co_await open_credentials(state, command.payload);
  if (!opened) co_return;
  const NewCredentials& keys = *opened;

  log::status("🔑 [Core] Received UPDATE_CREDENTIALS command. Configuring Binance credentials...");
  records::BinanceCredentials credentials;
  credentials.apiKey = keys.api_key;
  credentials.secretKey = keys.secret_key;
  credentials.apiSecret = keys.secret_key;
  credentials.testnet = false;
  const std::uint64_t generation_before = binance::account_generation(state->client);
  binance::set_credentials(state->client, std::move(credentials));
  // Another key may be another account: its fills must not be read on from the old one's.
  co_await forget_account_trades(state, generation_before);

  const std::optional<std::string> env_failure = update_server_env_file(keys);

  if (keys.switch_to_real) {
    bool was_paper = false;
    std::string user_code;
    {
      auto config = co_await state->config->lock();
      was_paper = config->paper;
      config->paper = false;
      user_code = config->user_code;
    }
    // Before the engine turns live: its passes would trade the symbols tracked only for the
    // paper account's positions on the exchange.
    if (was_paper) co_await leave_paper_account_slots(state);
    if (auto engine = state->engine) {
      {
        auto engine_config = co_await engine->engine_config().lock();
        engine_config->is_paper_trading = false;
      }
      co_await engine->set_paper_trading_mode(false, user_code);
    }
    log::status("🔄 [Core] Switched mode from Paper Trading to REAL Trading!");
    if (arm_ctx.jobs) {
      arm_ctx.jobs->restart_account_stream_job();
      arm_ctx.jobs->run_engine_cycle_job();
    }
  } else if (binance::account_generation(state->client) != generation_before && arm_ctx.jobs) {
    // A live core with another account's keys: the stream of the old one would go on
    // reporting (and keeping) that account. Its new connection is read whole again.
    bool paper = true;
    {
      auto config = co_await state->config->lock();
      paper = config->paper;
    }
    if (!paper) arm_ctx.jobs->restart_account_stream_job();
  }

  if (!command.cmdId) co_return;
  // The mode the core is in now: without the switch a live core stays live.
  bool paper = false;
  {
    auto config = co_await state->config->lock();
    paper = config->paper;
  }
  Json ack = Json::object();
  ack["action"] = "credentials_updated";
  ack["at"] = state->clock->now_ms();
  ack["mode"] = paper ? "PAPER" : "REAL";
  // The panel must not be told the keys are kept when the next start will read the old ones.
  ack["ok"] = !env_failure;
  ack["success"] = !env_failure;
  if (env_failure) ack["error"] = *env_failure;
  AckOptions options;
  options.mini_state_extra = Json::object();
  options.mini_state_extra["isPaperTrading"] = paper;
  co_await acknowledge_command(arm_ctx.ctx, command.cmdId, std::move(ack), std::move(options));
}

}  // namespace quorvel::core::remote
