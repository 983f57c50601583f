#include "bin/desktop/commands/trading/trading_frame.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "credential_manager.hpp"
#include "order_badges/client_order_id.hpp"
#include "order_manager/request_queue.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::desktop::trading {
namespace {

namespace cm = credential_manager;

bool is_blank(std::string_view text) { return symbol_utils::trim_unicode(text).empty(); }

}  // namespace

std::optional<double> number_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

Result<std::string> checked_symbol(std::string_view symbol) {
  std::string normalized = symbol_utils::normalize_symbol(symbol);
  bool ok = normalized.size() >= 2 && normalized.size() <= 32;
  for (char c : normalized) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!ok) return Error(binance::invalid_symbol_text(symbol));
  return normalized;
}

bool positive_finite(double value) { return std::isfinite(value) && value > 0; }

std::string manual_client_order_id(const std::optional<std::string>& given, std::int64_t now_ms) {
  if (given && !is_blank(*given)) return *given;
  return order_badges::make_client_order_id("quor_man_", now_ms);
}

std::string ban_refusal_text(std::int64_t remaining_ms) {
  return fmt::format("API ban aktif. {} dakika {} saniye sonra tekrar deneyin.", remaining_ms / 60000,
                     (remaining_ms % 60000) / 1000);
}

runtime::Task<std::optional<std::string>> ban_guard(const AppState& state) {
  std::optional<std::int64_t> left;
  {
    auto manager = co_await state.order_manager->lock();
    left = order_manager::get_ban_remaining_ms(*manager);
  }
  if (left && *left > 0) co_return ban_refusal_text(*left);
  co_return std::nullopt;
}

records::BinanceCredentials user_file_credentials(std::string api_key, std::string secret_key) {
  records::BinanceCredentials credentials;
  credentials.apiKey = std::move(api_key);
  credentials.apiSecret = secret_key;
  credentials.secretKey = std::move(secret_key);
  credentials.testnet = false;
  return credentials;
}

runtime::Task<Result<records::BinanceCredentials>> load_user_keys(const AppState& state, const std::string& user_code,
                                                                  KeyWording wording) {
  Result<std::optional<cm::UserKeyPair>> loaded = Error("not read");
  {
    runtime::AsyncMutex::Guard guard = co_await state.credentials_lock->lock();
    loaded = cm::load_user_credentials(user_code);
  }
  const bool for_user = wording == KeyWording::for_user;
  if (!loaded) {
    const std::string cause = cm::outermost_message(loaded.error());
    if (for_user) co_return Error("Failed to load credentials for user " + user_code + ": " + cause);
    co_return Error("Failed to load credentials: " + cause);
  }
  if (!*loaded) {
    if (for_user)
      co_return Error("API credentials not found for user: " + user_code + ". Please set your API keys first.");
    co_return Error("API credentials not found. Please set your API keys first.");
  }
  cm::UserKeyPair pair = std::move(**loaded);
  co_return user_file_credentials(std::move(pair.api_key), std::move(pair.secret_key));
}

runtime::Task<Result<records::BinanceCredentials>> load_stored_keys(const AppState& state) {
  Result<std::optional<records::BinanceCredentials>> loaded = Error("not read");
  {
    runtime::AsyncMutex::Guard guard = co_await state.credentials_lock->lock();
    loaded = cm::load_stored_credentials();
  }
  if (!loaded) co_return Error("Failed to load credentials: " + cm::outermost_message(loaded.error()));
  if (!*loaded) co_return Error("API credentials not found. Please set your API keys first.");
  co_return std::move(**loaded);
}

runtime::Task<Result<records::BinanceCredentials>> load_named_or_stored_keys(
    const AppState& state, const std::optional<std::string>& user_code) {
  if (!user_code || is_blank(*user_code)) co_return co_await load_stored_keys(state);
  Result<std::optional<cm::UserKeyPair>> loaded = Error("not read");
  {
    runtime::AsyncMutex::Guard guard = co_await state.credentials_lock->lock();
    loaded = cm::load_user_credentials(*user_code);
  }
  if (!loaded) co_return Error("Failed to load credentials: " + cm::outermost_message(loaded.error()));
  // A named user's order never signs with someone else's keys.
  if (!*loaded) co_return Error("no exchange keys saved for " + *user_code);
  cm::UserKeyPair pair = std::move(**loaded);
  co_return user_file_credentials(std::move(pair.api_key), std::move(pair.secret_key));
}

CommandClient shared_command_client(const AppState& state, records::BinanceCredentials credentials,
                                    std::optional<std::string> market_type) {
  const binance::BinanceClient& shared = state.binance_client->client;
  std::string market = market_type ? *market_type : binance::get_market_type(shared);
  // Left on the shared client as the last command's; this call signs with its own copy.
  binance::set_credentials(shared, credentials);
  if (market_type) binance::set_client_market_type(shared, *market_type);
  binance::CallScope scope = binance::make_call_scope(std::move(credentials), std::move(market));
  binance::BinanceClient client = binance::scoped_client(shared, scope);
  return CommandClient{std::move(scope), std::move(client)};
}

CommandClient shared_keys_command_client(const AppState& state, records::BinanceCredentials credentials,
                                         std::optional<std::string> market_type) {
  const binance::BinanceClient& shared = state.binance_client->client;
  std::string market = market_type ? std::move(*market_type) : binance::get_market_type(shared);
  binance::set_credentials(shared, credentials);
  binance::CallScope scope = binance::make_call_scope(std::move(credentials), std::move(market));
  binance::BinanceClient client = binance::scoped_client(shared, scope);
  return CommandClient{std::move(scope), std::move(client)};
}

CommandClient new_command_client(const AppState& state, std::optional<records::BinanceCredentials> credentials,
                                 std::optional<std::string> market_type) {
  std::string market = market_type ? std::move(*market_type) : std::string("futures");
  binance::CallScope scope = binance::make_call_scope(std::move(credentials), std::move(market));
  binance::BinanceClient client = binance::scoped_client(state.binance_client->client, scope);
  return CommandClient{std::move(scope), std::move(client)};
}

void finish_command_client(const AppState& state, const CommandClient& call) {
  binance::keep_call_learnings(state.binance_client->client, call.client);
}

void forget_position_mode_after_refusal(const AppState& state, std::string_view failure) {
  const bool position_side = failure.find("-4061") != std::string_view::npos ||
                             failure.find("position side") != std::string_view::npos ||
                             failure.find("Position side") != std::string_view::npos;
  if (position_side) state.binance_client->client->position_mode_cache.set(std::nullopt);
}

Error command_failure(std::string_view prefix, std::string_view message) {
  std::string text(prefix);
  text += message;
  return Error(std::move(text));
}

}  // namespace quorvel::desktop::trading
