#include "binance/transport/call_scope.hpp"

#include <nlohmann/json.hpp>

namespace quorvel::binance {

CallScope take_call_scope(const BinanceClient& client) {
  return make_call_scope(get_credentials(client), get_market_type(client));
}

CallScope make_call_scope(std::optional<BinanceCredentials> credentials, std::string market_type) {
  CallScope scope;
  scope.credentials = std::move(credentials);
  scope.rest_base = base_url_for(market_type);
  scope.market_type = std::move(market_type);
  return scope;
}

bool same_scope(const CallScope& a, const CallScope& b) {
  const bool same_keys = a.credentials.has_value() == b.credentials.has_value() &&
                         (!a.credentials || (a.credentials->apiKey == b.credentials->apiKey &&
                                             a.credentials->secretKey == b.credentials->secretKey));
  return same_keys && a.market_type == b.market_type && a.rest_base == b.rest_base;
}

BinanceClient scoped_client(const BinanceClient& client, const CallScope& scope) {
  auto state = std::make_shared<ClientState>();
  state->credentials.set(scope.credentials);
  state->market_type.set(scope.market_type);
  state->app_handle.set(client->app_handle.get());
  state->email_service.set(client->email_service.get());
  if (std::optional<EventSender> sender = client->event_sender.get()) state->event_sender.set(std::move(sender));
  // One clock offset for the client and its calls: a resynchronisation during one call
  // serves its later requests, the next calls and the client itself.
  state->clock_offset = client->clock_offset;
  state->last_pool_cleanup.set(client->last_pool_cleanup.get());
  // The duplicate-order records are the client's, whichever call placed an order; the
  // position mode learned for an API key holds for a call signing with that key.
  state->server_dedupe_map = client->server_dedupe_map;
  state->position_mode_cache.set(client->position_mode_cache.get());
  state->positions_cache.set(client->positions_cache.get());
  return BinanceClient(std::move(state), client.shared_handle());
}

void keep_call_learnings(const BinanceClient& client, const BinanceClient& call) {
  if (std::optional<PositionModeEntry> learned = call->position_mode_cache.get()) {
    client->position_mode_cache.with([&](std::optional<PositionModeEntry>& entry) {
      if (!entry || entry->stored_at < learned->stored_at) entry = std::move(learned);
    });
  }
  if (std::optional<PositionsEntry> learned = call->positions_cache.get()) {
    client->positions_cache.with([&](std::optional<PositionsEntry>& entry) {
      if (!entry || entry->stored_at < learned->stored_at) entry = std::move(learned);
    });
  }
}

void set_client_market_type(const BinanceClient& client, std::string market_type) {
  set_market_type(client, std::move(market_type));
}

bool is_exchange_symbol(std::string_view symbol) {
  if (symbol.empty() || symbol.size() > 20) return false;
  for (char c : symbol) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_symbol_text(std::string_view symbol) {
  // JSON quoting keeps control characters and quotes of outside text harmless in a message.
  return "Invalid symbol: " + nlohmann::json(std::string(symbol)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::binance
