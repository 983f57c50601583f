#include "bin/desktop/commands/trading/mode_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/desktop/commands/trading/trading_frame.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "binance/account/deposit_address.hpp"
#include "binance/account/position_mode.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/transport/connection_test.hpp"
#include "core_client/key_handover.hpp"
#include "credential_manager.hpp"
#include "security/text.hpp"

namespace quorvel::desktop::trading {
namespace {

namespace cm = credential_manager;
using nlohmann::json;

// The user's key file for the position-mode commands: their own wording, and the testnet
// flag left absent.
runtime::Task<Result<records::BinanceCredentials>> load_position_mode_keys(const AppState& state,
                                                                           const std::string& user_code) {
  Result<std::optional<cm::UserKeyPair>> loaded = Error("not read");
  {
    runtime::AsyncMutex::Guard guard = co_await state.credentials_lock->lock();
    loaded = cm::load_user_credentials(user_code);
  }
  if (!loaded) co_return Error("Failed to load user credentials: " + cm::outermost_message(loaded.error()));
  if (!*loaded) co_return Error("API credentials not found. Please set your API keys first.");
  records::BinanceCredentials credentials = user_file_credentials((*loaded)->api_key, (*loaded)->secret_key);
  credentials.testnet = std::nullopt;
  co_return credentials;
}

// The mode a call learned from the exchange (or set there) is the newest there is: the
// shared client keeps it for the next call, whatever it held (the clock may not have moved).
void keep_learned_mode(const AppState& state, const CommandClient& call,
                       const std::optional<binance::PositionModeEntry>& before) {
  std::optional<binance::PositionModeEntry> learned = call.client->position_mode_cache.get();
  if (!learned) return;
  const bool same = before && before->key == learned->key && before->hedge == learned->hedge &&
                    before->stored_at == learned->stored_at;
  if (same) return;
  state.binance_client->client->position_mode_cache.set(std::move(learned));
}

runtime::Task<Result<json>> set_futures_position_mode(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  const bool dual = bool_arg(args, "dual").value_or(false);
  Result<records::BinanceCredentials> keys = co_await load_position_mode_keys(*state, user_code);
  if (!keys) co_return keys.take_error();
  // No market of its own: the switch refuses whatever spot market the program is on.
  CommandClient call = shared_command_client(*state, std::move(*keys), std::nullopt);
  const std::optional<binance::PositionModeEntry> before = call.client->position_mode_cache.get();
  Status applied = co_await binance::apply_position_mode(call.client, dual);
  if (!applied) {
    log::error(kLogTarget, "❌ Position mode güncelleme başarısız (user: {}): {}", log::escape_for_log(user_code), applied.error());
    co_return command_failure("Failed to set position mode: ", applied.error());
  }
  keep_learned_mode(*state, call, before);
  log::info(kLogTarget, "✅ Position mode güncellendi (user: {}, dual: {})", log::escape_for_log(user_code), dual);
  co_return json(true);
}

runtime::Task<Result<json>> get_futures_position_mode(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  const std::string user_code = text_arg(args, "userCode").value_or("");
  Result<records::BinanceCredentials> keys = co_await load_position_mode_keys(*state, user_code);
  if (!keys) co_return keys.take_error();
  CommandClient call = shared_command_client(*state, std::move(*keys), std::nullopt);
  const std::optional<binance::PositionModeEntry> before = call.client->position_mode_cache.get();
  Result<bool> mode = co_await binance::get_futures_position_mode(call.client);
  if (!mode) {
    log::error(kLogTarget, "❌ Position mode kontrolü başarısız (user: {}): {}", log::escape_for_log(user_code), mode.error());
    co_return command_failure("Failed to get position mode: ", mode.error());
  }
  keep_learned_mode(*state, call, before);
  log::info(kLogTarget, "✅ Position mode tespit edildi (user: {}): {}", log::escape_for_log(user_code), *mode ? "Dual/Hedge" : "One-way");
  co_return json(*mode);
}

runtime::Task<Result<json>> debug_position_mode(CommandContext& ctx, const json&) {
  std::shared_ptr<AppState> state = ctx.state;
  Result<std::optional<records::BinanceCredentials>> loaded = Error("not read");
  {
    runtime::AsyncMutex::Guard guard = co_await state->credentials_lock->lock();
    loaded = cm::load_stored_credentials();
  }
  if (!loaded) co_return Error("Failed to load credentials: " + cm::outermost_message(loaded.error()));
  if (!*loaded) co_return Error("Failed to load credentials");
  // A diagnosis of the futures account: asked on the futures exchange whatever market the
  // last command left on the shared client (which keeps that market).
  const binance::BinanceClient& shared = state->binance_client->client;
  binance::set_credentials(shared, **loaded);
  binance::CallScope scope = binance::make_call_scope(std::move(**loaded), "futures");
  CommandClient call{scope, binance::scoped_client(shared, scope)};
  const std::optional<binance::PositionModeEntry> before = call.client->position_mode_cache.get();
  Result<bool> mode = co_await binance::get_futures_position_mode(call.client);
  if (!mode) co_return command_failure("Position mode check failed: ", mode.error());
  keep_learned_mode(*state, call, before);
  co_return json(std::string("Position mode: ") + (*mode ? "Hedge (Dual)" : "One-way") +
                 " (dual: " + (*mode ? "true" : "false") + ")");
}

runtime::Task<Result<json>> test_binance_connection(CommandContext& ctx, const json&) {
  std::shared_ptr<AppState> state = ctx.state;
  binance::ConnectionTestResult result = co_await binance::test_connection(state->binance_client->client);
  // During a ban nothing is sent and the answer is true: the exchange answering with a ban
  // proves the machine is online, and the page must not report a missing connection for it
  // (the ban itself reaches the page through its own events).
  if (result.ban_remaining_ms) co_return json(true);
  co_return json(result.connected);
}

// The keys of the deposit address, in this order: keys typed in the form (a real secret),
// the named user's own file (refused when it has none), else the program's stored file.
// Never the keys the last command left on the shared client.
runtime::Task<Result<records::BinanceCredentials>> deposit_keys(const AppState& state, const json& args) {
  const std::optional<std::string> api_key = text_arg(args, "apiKey");
  const std::optional<std::string> secret_key = text_arg(args, "secretKey");
  if (api_key && secret_key) {
    const std::string key(security::trim(*api_key));
    const std::string secret(security::trim(*secret_key));
    if (!key.empty() && !is_keep_existing_secret(secret)) co_return user_file_credentials(key, secret);
  }
  const std::optional<std::string> user_code = text_arg(args, "userCode");
  if (user_code && !security::trim(*user_code).empty()) co_return co_await load_named_or_stored_keys(state, user_code);

  Result<std::optional<records::BinanceCredentials>> loaded = Error("not read");
  {
    runtime::AsyncMutex::Guard guard = co_await state.credentials_lock->lock();
    loaded = cm::load_stored_credentials();
  }
  if (!loaded) co_return Error("Failed to load credentials: " + cm::outermost_message(loaded.error()));
  if (!*loaded) co_return Error("Binance API credentials not found");
  co_return std::move(**loaded);
}

runtime::Task<Result<json>> fetch_binance_trc20_deposit_address(CommandContext& ctx, const json& args) {
  std::shared_ptr<AppState> state = ctx.state;
  Result<records::BinanceCredentials> keys = co_await deposit_keys(*state, args);
  if (!keys) co_return keys.take_error();
  // A client of this call alone: typed keys are used once and never kept.
  CommandClient call = new_command_client(*state, std::move(*keys), std::nullopt);
  Result<std::string> address = co_await binance::fetch_trc20_deposit_address(call.client, call.scope);
  if (!address) co_return address.take_error();
  co_return json(std::move(*address));
}

}  // namespace

bool is_keep_existing_secret(std::string_view secret) {
  const std::string_view trimmed = security::trim(secret);
  return trimmed.empty() || trimmed == core_client::kMaskedSecret || trimmed == core_client::kKeepExistingSecret;
}

void register_trading_mode_commands() {
  register_command("get_futures_position_mode", get_futures_position_mode);
  register_command("set_futures_position_mode", set_futures_position_mode);
  register_command("debug_position_mode", debug_position_mode);
  register_command("test_binance_connection", test_binance_connection);
  register_command("fetch_binance_trc20_deposit_address", fetch_binance_trc20_deposit_address);
}

}  // namespace quorvel::desktop::trading
