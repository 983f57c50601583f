#include "binance/market/exchange_info.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/account/wallet.hpp"
#include "symbol_utils.hpp"

namespace quorvel::binance {
namespace {

// Both caches serve what is under one hour old (whole seconds elapsed).
bool stamp_is_fresh(runtime::Clock::time_point stored_at, runtime::Clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - stored_at);
  return elapsed.count() <= 3599;
}

bool document_is_fresh(const ExchangeInfoEntry& entry, runtime::Clock::time_point now) {
  return entry.stored_at && stamp_is_fresh(*entry.stored_at, now);
}

// The decimal value of the text field `key` of `filter`, or `fallback`.
double filter_number(const nlohmann::json& filter, const char* key, double fallback) {
  auto it = filter.find(key);
  if (it == filter.end() || !it->is_string()) return fallback;
  return parse_decimal_text(it->get_ref<const std::string&>()).value_or(fallback);
}

// The first filter of `type` in `filters` (an array), or null.
const nlohmann::json* first_filter(const nlohmann::json& filters, std::string_view type) {
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    auto t = f.find("filterType");
    if (t != f.end() && t->is_string() && t->get_ref<const std::string&>() == type) return &f;
  }
  return nullptr;
}

}  // namespace

std::string exchange_info_market_key(std::string_view market_type) {
  return is_spot(market_type) ? "spot" : "futures";
}

SymbolFilters symbol_filters_of(const nlohmann::json& entry) {
  SymbolFilters filters;
  filters.tick_size = kDefaultTickSize;
  filters.step_size = kDefaultStepSize;
  if (!entry.is_object()) return filters;
  auto list = entry.find("filters");
  if (list != entry.end() && list->is_array()) {
    if (const nlohmann::json* price = first_filter(*list, "PRICE_FILTER"))
      filters.tick_size = filter_number(*price, "tickSize", kDefaultTickSize);
    if (const nlohmann::json* lot = first_filter(*list, "LOT_SIZE"))
      filters.step_size = filter_number(*lot, "stepSize", kDefaultStepSize);
    // Futures list MIN_NOTIONAL with "notional"; spot NOTIONAL (or the older MIN_NOTIONAL)
    // with "minNotional".
    if (const nlohmann::json* least = first_filter(*list, "MIN_NOTIONAL")) {
      filters.min_notional =
          filter_number(*least, "notional", filter_number(*least, "minNotional", filters.min_notional));
    } else if (const nlohmann::json* notional = first_filter(*list, "NOTIONAL")) {
      filters.min_notional = filter_number(*notional, "minNotional", filters.min_notional);
    }
  }
  return filters;
}

std::optional<SymbolFilters> find_symbol_filters(const nlohmann::json& document, std::string_view normalized) {
  if (!document.is_object()) return std::nullopt;
  auto symbols = document.find("symbols");
  if (symbols == document.end() || !symbols->is_array()) return std::nullopt;
  for (const auto& entry : *symbols) {
    if (!entry.is_object()) continue;
    auto name = entry.find("symbol");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>() != normalized) continue;
    return symbol_filters_of(entry);
  }
  return std::nullopt;
}

runtime::Task<Result<nlohmann::json>> get_exchange_info(const BinanceClient& client) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  const std::string market_type = get_market_type(client);
  const std::string key = exchange_info_market_key(market_type);
  {
    auto cache = co_await client.shared().exchange_info_cache.lock();
    auto it = cache->find(key);
    if (it != cache->end() && document_is_fresh(it->second, client.clock().monotonic()))
      co_return it->second.document;
  }

  log::info(kLogTarget, "🔄 Exchange info cache güncelleniyor...");
  ApiRequest request;
  request.auth = Auth::none;
  request.base = base_url_for(market_type);
  request.path = "/" + api_version_for(market_type) + "/exchangeInfo";
  request.pass_gate = false;  // passed above, before the cache
  request.send_error = "Failed to fetch exchange info";
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok())
    co_return fail("Exchange info API request failed: " + answer->status_text() + " " + answer->body);

  Result<nlohmann::json> parsed_document = parse_json_body(answer->body, "Failed to parse exchange info response");
  if (!parsed_document) co_return parsed_document.take_error();
  nlohmann::json document = std::move(*parsed_document);
  {
    auto cache = co_await client.shared().exchange_info_cache.lock();
    ExchangeInfoEntry& entry = (*cache)[key];
    entry.document = document;
    entry.stored_at = client.clock().monotonic();
  }
  log::info(kLogTarget, "✅ Exchange info cache güncellendi (1 saat geçerli) - Market: {}", market_type);
  co_return document;
}

runtime::Task<std::optional<SymbolFilters>> cached_symbol_filters(const BinanceClient& client,
                                                                 std::string symbol) {
  const std::string key = exchange_info_market_key(get_market_type(client));
  const runtime::Clock::time_point now = client.clock().monotonic();
  auto cache = co_await client.shared().symbol_filter_cache.lock();
  auto market = cache->find(key);
  if (market == cache->end()) co_return std::nullopt;
  auto it = market->second.find(symbol);
  if (it == market->second.end() || !stamp_is_fresh(it->second.stored_at, now)) co_return std::nullopt;
  co_return it->second.filters;
}

runtime::Task<void> store_symbol_filters(const BinanceClient& client, std::string symbol, SymbolFilters filters) {
  const std::string key = exchange_info_market_key(get_market_type(client));
  CachedSymbolFilters entry;
  entry.filters = filters;
  entry.stored_at = client.clock().monotonic();
  auto cache = co_await client.shared().symbol_filter_cache.lock();
  (*cache)[key].insert_or_assign(std::move(symbol), entry);
}

runtime::Task<void> forget_symbol_filters(const BinanceClient& client, std::string symbol) {
  const std::string key = exchange_info_market_key(get_market_type(client));
  const std::string normalized = symbol_utils::normalize_symbol(symbol);
  {
    auto cache = co_await client.shared().symbol_filter_cache.lock();
    auto market = cache->find(key);
    if (market != cache->end()) {
      market->second.erase(normalized);
      market->second.erase(symbol);
    }
  }
  auto documents = co_await client.shared().exchange_info_cache.lock();
  documents->erase(key);
}

runtime::Task<Result<SymbolFilters>> get_symbol_filters(const BinanceClient& client, std::string symbol) {
  const std::string normalized = symbol_utils::normalize_symbol(symbol);
  std::optional<SymbolFilters> cached = co_await cached_symbol_filters(client, normalized);
  if (cached) co_return *cached;

  Result<nlohmann::json> document = co_await get_exchange_info(client);
  if (!document) co_return document.take_error();
  std::optional<SymbolFilters> filters = find_symbol_filters(*document, normalized);
  if (!filters) co_return fail("Symbol " + symbol + " not found in exchange info");

  co_await store_symbol_filters(client, normalized, *filters);
  log::info(kLogTarget, "📊 {} ({}) precision kuralları cache'lendi - Tick size: {}, Step size: {}", normalized,
            normalized, filters->tick_size, filters->step_size);
  co_return *filters;
}

std::vector<std::string> trading_symbols(const nlohmann::json& document) {
  std::vector<std::string> out;
  if (!document.is_object()) return out;
  auto symbols = document.find("symbols");
  if (symbols == document.end() || !symbols->is_array()) return out;
  for (const auto& entry : *symbols) {
    if (!entry.is_object()) continue;
    auto status = entry.find("status");
    if (status == entry.end() || !status->is_string() || status->get_ref<const std::string&>() != "TRADING") continue;
    auto symbol = entry.find("symbol");
    if (symbol == entry.end() || !symbol->is_string()) continue;
    out.push_back(symbol->get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvel::binance
