#include "binance/market_messages.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "binance/stream_fields.hpp"
#include "binance/wallet.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;
using namespace stream_fields;

// A field given as decimal text; a JSON number in its place counts as missing.
std::optional<double> decimal_member(const json& object, const char* key) {
  const std::string* text = text_member(object, key);
  if (text == nullptr) return std::nullopt;
  return parse_decimal_text(*text);
}

void handle_ticker(const json& data, TickerCache& ticker_cache, const EventEmitters& emitters) {
  const std::string* symbol = text_member(data, "s");
  if (symbol == nullptr) return;
  const std::optional<double> price = decimal_member(data, "c");
  const std::optional<double> change = decimal_member(data, "p");
  const std::optional<double> percent = decimal_member(data, "P");
  if (!price || !change || !percent) return;

  records::TickerSnapshot snapshot;
  snapshot.symbol = *symbol;
  snapshot.price = *price;
  snapshot.priceChange = *change;
  snapshot.priceChangePercent = *percent;
  snapshot.volume = decimal_member(data, "v").value_or(0.0);
  snapshot.change = *change;
  snapshot.changePercent = *percent;
  snapshot.high = decimal_member(data, "h").value_or(0.0);
  snapshot.low = decimal_member(data, "l").value_or(0.0);
  // The time the snapshot is stored: readers judge its freshness by it.
  const std::chrono::milliseconds stored_at(event_now_ms(emitters));
  snapshot.timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(stored_at));

  const json payload = records::ticker_snapshot_to_value(snapshot);
  // Published under the lock, so the events of one symbol follow the order of the cache.
  ticker_cache.with([&](std::map<std::string, records::TickerSnapshot>& cache) {
    cache.insert_or_assign(*symbol, std::move(snapshot));
    emit(emitters, "market-ticker", payload);
  });
}

std::string_view kline_interval(std::string_view stream) {
  constexpr std::string_view marker = "@kline_";
  const auto start = stream.find(marker);
  std::string_view rest = stream.substr(start + marker.size());
  const auto next = rest.find(marker);
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

void handle_kline(std::string_view stream, const json& data, KlineCache& kline_cache,
                  const EventEmitters& emitters) {
  const json* candle = member(data, "k");
  if (candle == nullptr) return;

  records::Kline kline;
  if (const std::string* symbol = text_member(*candle, "s")) kline.symbol = *symbol;
  kline.openTime = integer_member(*candle, "t").value_or(0);
  kline.closeTime = integer_member(*candle, "T").value_or(0);
  kline.open = decimal_member(*candle, "o").value_or(0.0);
  kline.high = decimal_member(*candle, "h").value_or(0.0);
  kline.low = decimal_member(*candle, "l").value_or(0.0);
  kline.close = decimal_member(*candle, "c").value_or(0.0);
  kline.volume = decimal_member(*candle, "v").value_or(0.0);
  if (const json* closed = member(*candle, "x"); closed != nullptr && closed->is_boolean())
    kline.isClosed = closed->get<bool>();

  const std::string interval(kline_interval(stream));
  kline_cache.with([&](std::map<std::string, std::map<std::string, std::vector<records::Kline>>>& cache) {
    std::vector<records::Kline>& list = cache[kline.symbol][interval];
    if (!list.empty() && list.back().openTime == kline.openTime) {
      list.back() = kline;  // the running candle, updated
      return;
    }
    // Open times are compared for equality only: an older candle is appended like a new one.
    list.push_back(kline);
    if (list.size() > kKlineCacheLimit) list.erase(list.begin());
  });

  json payload = json::object();
  payload["symbol"] = kline.symbol;
  payload["interval"] = interval;
  payload["klines"] = json::array({records::kline_to_value(kline)});
  emit(emitters, "market-klines", payload);
}

void handle_account_update(const json& data, const EventEmitters& emitters) {
  const json* account = member(data, "a");
  if (account == nullptr) return;
  const std::optional<double> margin = decimal_member(*account, "m");
  if (!margin) return;
  log::info(kLogTarget, "💰 Account update received - Margin Balance: ${}", *margin);
  json payload = json::object();
  payload["marginBalance"] = *margin;
  payload["timestamp"] = event_now_ms(emitters) / 1000;
  emit(emitters, "margin-balance-update", payload);
}

}  // namespace

Status handle_market_message(std::string_view text, TickerCache& ticker_cache, KlineCache& kline_cache,
                             const EventEmitters& emitters) {
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return fail(std::string(kMarketMessageParseError));

  const std::string* stream = text_member(message, "stream");
  const json* data = member(message, "data");
  if (stream == nullptr || data == nullptr) return {};

  if (stream->find("@ticker") != std::string::npos) {
    handle_ticker(*data, ticker_cache, emitters);
  } else if (stream->find("@kline_") != std::string::npos) {
    handle_kline(*stream, *data, kline_cache, emitters);
  } else if (*stream == "!accountUpdate") {
    handle_account_update(*data, emitters);
  }
  return {};
}

}  // namespace quorvel::binance
