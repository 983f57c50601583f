#include "binance/market/tickers.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/account/wallet.hpp"

namespace quorvel::binance {
namespace {

using TickerMap = std::map<std::string, records::TickerSnapshot>;

double ticker_number(const nlohmann::json& object, const char* key, TickerNumbers numbers) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  if (it == object.end()) return 0.0;
  if (it->is_string()) return parse_decimal_text(it->get_ref<const std::string&>()).value_or(0.0);
  if (numbers == TickerNumbers::numbers_or_texts && it->is_number()) return parse_json_f64(*it);
  return 0.0;
}

std::int64_t to_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The cache when it can answer for the whole market: at least one ticker, all current.
std::optional<TickerMap> current_cache(const BinanceClient& client, std::chrono::milliseconds max_age) {
  return client->ticker_cache.with([&](const TickerMap& cache) -> std::optional<TickerMap> {
    if (cache.empty()) return std::nullopt;
    for (const auto& [symbol, ticker] : cache)
      if (!is_ticker_fresh(client, ticker, max_age)) return std::nullopt;
    return cache;
  });
}

TickerMap current_part_of_cache(const BinanceClient& client, std::chrono::milliseconds max_age) {
  return client->ticker_cache.with([&](const TickerMap& cache) {
    TickerMap out;
    for (const auto& [symbol, ticker] : cache)
      if (is_ticker_fresh(client, ticker, max_age)) out.emplace(symbol, ticker);
    return out;
  });
}

// The failure texts of one all-symbol read.
struct AllTickerTexts {
  const char* send_error;
  const char* refused;
  const char* unparsed;
};
constexpr AllTickerTexts kAllTickerTexts{"Failed to fetch all tickers from REST", "All tickers API request failed: ",
                                         "Failed to parse all tickers response"};
constexpr AllTickerTexts kFuturesTickerTexts{"Failed to fetch futures tickers from REST",
                                             "Futures tickers API request failed: ",
                                             "Failed to parse futures tickers response"};

runtime::Task<Result<TickerMap>> fetch_tickers_of(const BinanceClient& client, std::string market_type,
                                                  AllTickerTexts texts) {
  ApiRequest request;
  request.auth = Auth::none;
  request.base = base_url_for(market_type);
  request.path = "/" + api_version_for(market_type) + "/ticker/24hr";
  request.send_error = texts.send_error;
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok()) co_return fail(texts.refused + answer->status_text() + " " + answer->body);

  Result<nlohmann::json> parsed_document = parse_json_body(answer->body, texts.unparsed);
  if (!parsed_document) co_return parsed_document.take_error();
  nlohmann::json document = std::move(*parsed_document);
  TickerMap result;
  if (!document.is_array()) co_return result;
  const auto now = ticker_time_now(client);
  for (const auto& element : document) {
    if (!element.is_object()) continue;
    auto symbol = element.find("symbol");
    if (symbol == element.end() || !symbol->is_string()) continue;
    const std::string& name = symbol->get_ref<const std::string&>();
    if (name.empty()) continue;
    result.insert_or_assign(name, ticker_from_value(element, name, TickerNumbers::numbers_or_texts, now));
  }
  co_return result;
}

}  // namespace

std::chrono::system_clock::time_point ticker_time_now(const BinanceClient& client) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(client.clock().now_ms())));
}

bool is_ticker_fresh(const BinanceClient& client, const records::TickerSnapshot& ticker,
                     std::chrono::milliseconds max_age) {
  const std::int64_t age_ms = client.clock().now_ms() - to_ms(ticker.timestamp);
  const std::int64_t limit_ms = max_age.count();
  return age_ms <= limit_ms && age_ms >= -limit_ms;
}

records::TickerSnapshot ticker_from_value(const nlohmann::json& value, std::string symbol,
                                          TickerNumbers numbers,
                                          std::chrono::system_clock::time_point timestamp) {
  records::TickerSnapshot t;
  t.symbol = std::move(symbol);
  t.price = ticker_number(value, "lastPrice", numbers);
  t.priceChange = ticker_number(value, "priceChange", numbers);
  t.priceChangePercent = ticker_number(value, "priceChangePercent", numbers);
  t.volume = ticker_number(value, "volume", numbers);
  t.timestamp = timestamp;
  t.change = t.priceChange;
  t.changePercent = t.priceChangePercent;
  t.high = ticker_number(value, "highPrice", numbers);
  t.low = ticker_number(value, "lowPrice", numbers);
  return t;
}

runtime::Task<TickerMap> get_all_tickers(const BinanceClient& client, std::chrono::milliseconds max_age) {
  if (std::optional<TickerMap> cached = current_cache(client, max_age)) co_return std::move(*cached);

  auto fetching = fetch_tickers_of(client, get_market_type(client), kAllTickerTexts);
  Result<TickerMap> fetched = co_await std::move(fetching);
  if (!fetched) {
    log::error(kLogTarget, "Failed to fetch all tickers via REST, falling back to cache: {}",
               log::escape_for_log(fetched.error()));
    co_return current_part_of_cache(client, max_age);
  }

  client->ticker_cache.with([&](TickerMap& cache) {
    for (const auto& [symbol, ticker] : *fetched) cache.insert_or_assign(symbol, ticker);
    // A ticker neither the stream nor this answer refreshed is one the exchange no longer
    // lists: left in place it would send every later call to the exchange again.
    for (auto it = cache.begin(); it != cache.end();) {
      if (is_ticker_fresh(client, it->second)) {
        ++it;
      } else {
        it = cache.erase(it);
      }
    }
  });
  co_return std::move(fetched).value();
}

std::vector<std::string> position_symbols(const std::vector<records::FuturesSymbolPosition>& positions) {
  std::vector<std::string> symbols;
  for (const records::FuturesSymbolPosition& position : positions)
    if (position.long_qty != 0.0 || position.short_qty != 0.0) symbols.push_back(position.symbol);
  return symbols;
}

runtime::Task<TickerMap> get_tickers_for(const BinanceClient& client, std::vector<std::string> symbols,
                                         std::chrono::milliseconds max_age) {
  // Whether the whole market was just read: a symbol missing after that is one the exchange
  // does not list, and reading the whole market again would only spend its weight twice.
  std::optional<TickerMap> cached = current_cache(client, max_age);
  const bool market_read = !cached;
  TickerMap tickers;
  if (cached) {
    tickers = std::move(*cached);
  } else {
    auto reading = get_all_tickers(client, max_age);
    tickers = co_await std::move(reading);
  }
  std::vector<std::string> missing;
  for (std::string& symbol : symbols) {
    if (symbol.empty()) continue;
    auto it = tickers.find(symbol);
    if (it != tickers.end() && it->second.price > 0.0) continue;
    if (std::find(missing.begin(), missing.end(), symbol) == missing.end()) missing.push_back(std::move(symbol));
  }
  if (missing.empty()) co_return tickers;

  // One symbol costs the exchange far less weight on its own than the whole market.
  if (missing.size() == 1 || market_read) {
    for (const std::string& symbol : missing) {
      Result<records::TickerSnapshot> one = co_await get_ticker(client, symbol, max_age);
      if (one && one->price > 0.0) tickers.insert_or_assign(symbol, std::move(*one));
    }
    co_return tickers;
  }

  auto fetching = fetch_tickers_of(client, get_market_type(client), kAllTickerTexts);
  Result<TickerMap> fetched = co_await std::move(fetching);
  if (!fetched) {
    log::error(kLogTarget, "Failed to fetch all tickers via REST, falling back to cache: {}",
               log::escape_for_log(fetched.error()));
    co_return tickers;
  }
  client->ticker_cache.with([&](TickerMap& cache) {
    for (const auto& [symbol, ticker] : *fetched) cache.insert_or_assign(symbol, ticker);
  });
  for (auto& [symbol, ticker] : *fetched) tickers.insert_or_assign(symbol, std::move(ticker));
  co_return tickers;
}

runtime::Task<Result<TickerMap>> fetch_futures_tickers(const BinanceClient& client) {
  auto fetching = fetch_tickers_of(client, "futures", kFuturesTickerTexts);
  co_return co_await std::move(fetching);
}

runtime::Task<Result<records::TickerSnapshot>> get_ticker(const BinanceClient& client, std::string symbol,
                                                          std::chrono::milliseconds max_age) {
  std::optional<records::TickerSnapshot> cached =
      client->ticker_cache.with([&](const TickerMap& cache) -> std::optional<records::TickerSnapshot> {
        auto it = cache.find(symbol);
        if (it == cache.end() || !(it->second.price > 0.0) || !is_ticker_fresh(client, it->second, max_age))
          return std::nullopt;
        return it->second;
      });
  if (cached) co_return std::move(*cached);

  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  const std::string market_type = symbol == "USDTTRY" ? std::string("spot") : get_market_type(client);
  const std::string base = base_url_for(market_type);
  const std::string version = api_version_for(market_type);
  log::warn(kLogTarget, "🎯🎯🎯 get_ticker: symbol={}, effective_market_type={}, base_url={}, api_version={}",
            symbol, market_type, base, version);

  ApiRequest request;
  request.auth = Auth::none;
  request.base = base;
  request.path = "/" + version + "/ticker/24hr";
  request.params.add("symbol", symbol);
  request.pass_gate = false;  // passed above, before the log lines
  request.send_error = "Failed to Fetch ticker";
  log::warn(kLogTarget, "🎯🎯🎯 get_ticker: Final URL={}{}?{}", base, request.path, request.params.text());

  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok())
    co_return fail("Ticker API request failed: " + answer->status_text() + " " + answer->body);

  Result<nlohmann::json> parsed_document = parse_json_body(answer->body, "Failed to parse ticker response");
  if (!parsed_document) co_return parsed_document.take_error();
  nlohmann::json document = std::move(*parsed_document);
  records::TickerSnapshot ticker =
      ticker_from_value(document, symbol, TickerNumbers::texts_only, ticker_time_now(client));
  client->ticker_cache.with([&](TickerMap& cache) { cache.insert_or_assign(symbol, ticker); });
  co_return ticker;
}

}  // namespace quorvel::binance
