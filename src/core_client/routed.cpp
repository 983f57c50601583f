#include "core_client/routed.hpp"

#include <limits>

#include <fmt/format.h>

#include "binance/account/balance_summary.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/orders/orders.hpp"
#include "credential_manager.hpp"
#include "json/record.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/blocking.hpp"
#include "security/text.hpp"

namespace quorvel::core_client {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::shared_ptr<runtime::Clock> routed_clock_of(const CoreLink& link) {
  return link.clock ? link.clock : runtime::system_clock();
}

// The core's body when the core is this user's and answered 2xx; none otherwise.
runtime::Task<std::optional<std::string>> ask_users_core(CoreLink link, std::string user_code, std::string method,
                                                         std::string route, std::chrono::milliseconds limit) {
  const bool users = co_await core_serves_user(link, user_code, limit);
  if (!users) co_return std::nullopt;
  co_return co_await try_core_request(std::move(link), std::move(method), std::move(route), limit);
}

runtime::Task<Result<binance::BinanceClient>> user_client(ExchangeAccess access, std::string user_code,
                                                          LoadErrorForm form,
                                                          std::optional<std::string> market_type) {
  Result<records::BinanceCredentials> keys = co_await require_user_credentials(access, std::move(user_code), form);
  if (!keys) co_return Result<binance::BinanceClient>(keys.take_error());
  binance::BinanceClient client = new_exchange_client(access);
  binance::set_credentials(client, std::move(*keys));
  if (market_type) binance::set_market_type(client, *market_type);
  co_return client;
}

// A JSON array whose every element reads as a FuturesSymbolPosition; none otherwise.
std::optional<std::vector<records::FuturesSymbolPosition>> read_positions(const std::string& body) {
  Result<Json> parsed = json::parse_value(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<records::FuturesSymbolPosition> out;
  for (const Json& element : *parsed) {
    Result<records::FuturesSymbolPosition> position = records::read_futures_symbol_position(element);
    if (!position) return std::nullopt;
    out.push_back(std::move(*position));
  }
  return out;
}

std::pair<std::string, std::string> cache_key(std::string_view user_code, const std::optional<std::string>& market) {
  return {normalized_code(user_code), market && binance::is_spot(*market) ? "spot" : "futures"};
}

}  // namespace

binance::BinanceClient new_exchange_client(const ExchangeAccess& access) {
  return access.exchange ? binance::create_binance_client(access.exchange) : binance::create_binance_client();
}

runtime::Task<Result<records::BinanceCredentials>> require_user_credentials(ExchangeAccess access,
                                                                            std::string user_code,
                                                                            LoadErrorForm form) {
  using Out = Result<records::BinanceCredentials>;
  Result<std::optional<credential_manager::UserKeyPair>> loaded = fail("not loaded");
  {
    runtime::AsyncMutex::Guard guard = co_await access.credentials_lock->lock();
    auto load = [&user_code] { return credential_manager::load_user_credentials(user_code); };
    loaded = co_await runtime::spawn_blocking(load);
  }
  if (!loaded) {
    if (form == LoadErrorForm::long_form)
      co_return Out(fail(fmt::format("Failed to load credentials for user {}: {}", user_code, loaded.error())));
    co_return Out(fail("Failed to load credentials: " + loaded.error()));
  }
  if (!*loaded) {
    co_return Out(
        fail(fmt::format("API credentials not found for user: {}. Please set your API keys first.", user_code)));
  }
  records::BinanceCredentials keys;
  keys.apiKey = (*loaded)->api_key;
  keys.secretKey = (*loaded)->secret_key;
  keys.apiSecret = (*loaded)->secret_key;
  keys.testnet = false;
  co_return keys;
}

runtime::Task<Result<Json>> cancel_futures_order(CoreLink link, ExchangeAccess access, std::string user_code,
                                                 std::string symbol, std::uint64_t order_id,
                                                 std::optional<std::string> market_type) {
  using Out = Result<Json>;
  const std::string market = market_type ? *market_type : std::string("futures");
  if (!binance::is_spot(market)) {
    const std::string route = "/api/orders?symbol=" + query_value(symbol) + "&orderId=" + std::to_string(order_id);
    std::optional<std::string> body = co_await ask_users_core(link, user_code, "DELETE", route, 1500ms);
    if (body) {
      Result<Json> parsed = json::parse_value(*body);
      if (parsed) co_return std::move(*parsed);
    }
  }
  Result<binance::BinanceClient> client = co_await user_client(access, user_code, LoadErrorForm::long_form, market);
  if (!client) co_return Out(client.take_error());
  Result<Json> cancelled = co_await binance::cancel_futures_order(*client, std::move(symbol), order_id);
  if (!cancelled) co_return Out(fail("Failed to cancel order: " + cancelled.error()));
  co_return std::move(*cancelled);
}

runtime::Task<Result<Json>> get_futures_orders(CoreLink link, ExchangeAccess access, std::string user_code,
                                               std::optional<std::string> market_type,
                                               std::optional<std::string> symbol) {
  using Out = Result<Json>;
  std::string route = "/api/orders";
  if (symbol && !symbol->empty()) route += "?symbol=" + query_value(*symbol);
  std::optional<std::string> body = co_await ask_users_core(link, user_code, "GET", route, 1500ms);
  if (body) {
    Result<std::vector<records::FuturesOrder>> orders = records::parse_futures_orders(*body);
    if (orders) co_return records::futures_orders_to_value(*orders);
  }
  Result<binance::BinanceClient> client =
      co_await user_client(access, user_code, LoadErrorForm::short_form, market_type);
  if (!client) co_return Out(client.take_error());
  Result<std::vector<records::FuturesOrder>> orders = co_await binance::get_futures_orders(*client, symbol);
  if (!orders) co_return Out(fail("Failed to get futures orders: " + orders.error()));
  co_return records::futures_orders_to_value(*orders);
}

runtime::Task<Result<nlohmann::ordered_json>> cancel_futures_orders_bulk(ExchangeAccess access, std::string user_code,
                                                                         std::vector<OrderRef> orders) {
  using Out = Result<nlohmann::ordered_json>;
  Result<records::BinanceCredentials> keys = co_await require_user_credentials(access, user_code, LoadErrorForm::long_form);
  if (!keys) co_return Out(keys.take_error());
  // One client per market named by the items, each fixed to its market for the whole walk.
  std::map<std::string, binance::BinanceClient> clients;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t deleted = 0;
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const OrderRef& item : orders) {
    const std::string market = binance::is_spot(item.market_type) ? "spot" : "futures";
    auto found = clients.find(market);
    if (found == clients.end()) {
      binance::BinanceClient made = new_exchange_client(access);
      binance::set_credentials(made, *keys);
      binance::set_market_type(made, market);
      found = clients.emplace(market, std::move(made)).first;
    }
    const binance::BinanceClient& client = found->second;
    Result<Json> cancelled = co_await binance::cancel_futures_order(client, item.symbol, item.order_id);
    if (cancelled) {
      if (deleted < kMax) ++deleted;
      continue;
    }
    nlohmann::ordered_json failure = nlohmann::ordered_json::object();
    failure["symbol"] = item.symbol;
    failure["orderId"] = item.order_id;
    failure["error"] = cancelled.error();
    failures.push_back(std::move(failure));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["deletedCount"] = deleted;
  out["total"] = std::min<std::uint64_t>(orders.size(), kMax);
  out["failures"] = std::move(failures);
  co_return out;
}

bool is_ip_restriction_error(std::string_view error) {
  if (error.find("-2015") != std::string_view::npos) return true;
  const std::string lower = security::ascii_lower(error);
  return lower.find("invalid api-key, ip") != std::string::npos || lower.find("not whitelisted") != std::string::npos;
}

runtime::Task<Result<Json>> get_futures_positions(CoreLink link, ExchangeAccess access, std::string user_code,
                                                  std::optional<std::string> market_type, EmitEvent emit) {
  using Out = Result<Json>;
  std::optional<std::string> body = co_await ask_users_core(link, user_code, "GET", "/api/positions", 800ms);
  if (body) {
    if (auto positions = read_positions(*body)) co_return records::futures_symbol_positions_to_value(*positions);
  }
  Result<binance::BinanceClient> client =
      co_await user_client(access, user_code, LoadErrorForm::short_form, market_type);
  if (!client) co_return Out(client.take_error());
  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(*client);
  if (positions) co_return records::futures_symbol_positions_to_value(*positions);
  const std::string error = positions.error();
  if (is_ip_restriction_error(error) && emit) {
    Json payload = Json::object();
    payload["error"] = error;
    payload["timestamp"] = routed_clock_of(link)->now_ms();
    emit("ip-restriction-detected", payload);
  }
  co_return Out(fail("Failed to get futures positions: " + error));
}

std::shared_ptr<BalanceSummaryCache> balance_summary_cache() {
  static const auto cache = std::make_shared<BalanceSummaryCache>();
  return cache;
}

runtime::Task<Result<Json>> get_futures_account_balance_summary(CoreLink link, ExchangeAccess access,
                                                                std::string user_code,
                                                                std::optional<std::string> market_type,
                                                                std::shared_ptr<BalanceSummaryCache> cache) {
  using Out = Result<Json>;
  std::optional<std::string> body = co_await ask_users_core(link, user_code, "GET", "/api/balance", 1500ms);
  if (body) {
    Result<records::FuturesAccountBalanceSummary> summary = records::parse_account_balance_summary(*body);
    if (summary) co_return records::account_balance_summary_to_value(*summary);
  }
  auto clock = routed_clock_of(link);
  const auto key = cache_key(user_code, market_type);
  {
    const std::int64_t now = clock->now_ms();
    auto entries = co_await cache->entries.lock();
    auto it = entries->find(key);
    if (it != entries->end() && now - it->second.fetched_at_ms < kBalanceCacheMs)
      co_return records::account_balance_summary_to_value(it->second.summary);
  }
  Result<binance::BinanceClient> client =
      co_await user_client(access, user_code, LoadErrorForm::short_form, market_type);
  if (!client) co_return Out(client.take_error());
  Result<records::FuturesAccountBalanceSummary> summary = co_await binance::get_futures_account_balance_summary(*client);
  if (!summary) co_return Out(fail("Failed to get futures account balance summary: " + summary.error()));
  {
    auto entries = co_await cache->entries.lock();
    BalanceCacheEntry& entry = (*entries)[key];
    entry.fetched_at_ms = clock->now_ms();
    entry.summary = *summary;
  }
  co_return records::account_balance_summary_to_value(*summary);
}

}  // namespace quorvel::core_client
