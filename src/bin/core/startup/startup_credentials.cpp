#include "bin/core/startup/startup_credentials.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "credential_manager.hpp"
#include "ipc_auth/env_value.hpp"
#include "security/crypto.hpp"
#include "security/text.hpp"

namespace quorvel::core {

namespace {

records::BinanceCredentials record_of(std::string api_key, std::string secret_key) {
  records::BinanceCredentials c;
  c.apiKey = std::move(api_key);
  c.secretKey = secret_key;
  c.apiSecret = std::move(secret_key);
  c.testnet = false;
  return c;
}

void wipe(records::BinanceCredentials& c) {
  security::wipe(c.secretKey);
  security::wipe(c.apiSecret);
}

}  // namespace

std::optional<records::BinanceCredentials> credentials_from_environment() {
  auto key = ipc_auth::env_trimmed("BINANCE_API_KEY");
  auto secret = ipc_auth::env_trimmed("BINANCE_SECRET_KEY");
  if (!key || !secret) {
    if (secret) security::wipe(*secret);
    return std::nullopt;
  }
  return record_of(std::move(*key), std::move(*secret));
}

std::optional<records::BinanceCredentials> find_startup_credentials(std::string_view user_code) {
  if (auto pair = credential_manager::load_user_credentials(user_code); pair && *pair)
    return record_of(std::move((*pair)->api_key), std::move((*pair)->secret_key));
  // An unreadable general file counts as none, without a message.
  auto stored = credential_manager::load_stored_credentials();
  if (stored && *stored) {
    records::BinanceCredentials c = std::move(**stored);
    // A record without a key or a secret cannot trade; taking it would leave paper trading
    // for a client that fails every signed request.
    if (!security::trim(c.apiKey).empty() && !security::trim(c.secretKey).empty()) return c;
    wipe(c);
  }
  return credentials_from_environment();
}

namespace {

runtime::Task<void> apply_trading_mode(StartupServices& services, const std::string& user_code, bool paper) {
  if (!services.core_engine) co_return;
  {
    auto config = co_await services.core_engine->engine_config().lock();
    config->is_paper_trading = paper;
  }
  co_await services.core_engine->set_paper_trading_mode(paper, user_code);
}

}  // namespace

runtime::Task<CredentialsOutcome> settle_credentials_and_mode(CoreConfig& config, StartupServices& services) {
  CredentialsOutcome out;
  if (config.user_code.empty()) co_return out;

  auto found = find_startup_credentials(config.user_code);
  if (!found) {
    log::status("⚠️ No saved Binance credentials found. Automatically defaulting to Paper Trading mode (1000 USDT).");
    config.paper = true;
    co_await apply_trading_mode(services, config.user_code, true);
    co_return out;
  }
  out.credentials_found = true;
  if (config.paper) {
    // Paper trading that was asked for is kept: the keys are not handed to the client, so
    // nothing of this run can place a real order with them.
    wipe(*found);
    log::status(fmt::format(
        "📝 [Core] Real API credentials found for user '{}', but Paper Trading was requested: staying in Paper "
        "Trading mode.",
        config.user_code));
    co_return out;
  }
  log::status("✅ Binance API Credentials loaded successfully");
  binance::set_credentials(services.client, std::move(*found));
  out.live_credentials = true;
  co_return out;
}

}  // namespace quorvel::core
