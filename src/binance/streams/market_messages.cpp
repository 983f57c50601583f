#include "binance/streams/market_messages.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "binance/streams/stream_fields.hpp"
#include "binance/account/wallet.hpp"
#include "json/document.hpp"
#include "json/simd.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;

// The fields of a message in its two forms: a simdjson element (the usual road: frames are
// parsed with simdjson) and an in-memory value (a frame simdjson does not take, read by the
// exact parser). Both follow stream_fields: the later of two equal keys counts, and a field
// of the wrong JSON kind is missing.
struct ValueFields {
  using Node = const json*;

  static Node member(Node object, const char* key) { return stream_fields::member(*object, key); }
  static std::optional<std::string_view> text(Node object, const char* key) {
    const std::string* t = stream_fields::text_member(*object, key);
    if (t == nullptr) return std::nullopt;
    return std::string_view(*t);
  }
  static std::optional<std::int64_t> integer(Node object, const char* key) {
    return stream_fields::integer_member(*object, key);
  }
  static std::optional<bool> boolean(Node object, const char* key) {
    Node value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
  }
  template <std::size_t N>
  static std::array<Node, N> members(Node object, const std::array<const char*, N>& keys) {
    std::array<Node, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = member(object, keys[i]);
    return out;
  }
  static std::optional<std::string_view> text_of(Node value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return std::string_view(value->get_ref<const std::string&>());
  }
};

struct SimdFields {
  using element = simdjson::dom::element;
  using element_type = simdjson::dom::element_type;
  // A null node is a default element, never handed out for a member that exists.
  struct Node {
    element value;
    bool present = false;
    explicit operator bool() const { return present; }
  };

  static Node member(const Node& object, const char* key) {
    return members(object, std::array<const char*, 1>{key})[0];
  }
  // The members of several keys in one pass over the object (the exchange's keys are short).
  template <std::size_t N>
  static std::array<Node, N> members(const Node& object, const std::array<const char*, N>& keys) {
    std::array<Node, N> found{};
    if (!object || object.value.type() != element_type::OBJECT) return found;
    std::array<std::string_view, N> wanted;
    // Keys of one character (all of a ticker's) are looked up by that character.
    std::array<std::int8_t, 128> by_char;
    by_char.fill(-1);
    for (std::size_t i = 0; i < N; ++i) {
      wanted[i] = keys[i];
      if (wanted[i].size() == 1) by_char[static_cast<unsigned char>(wanted[i][0]) & 127u] = static_cast<std::int8_t>(i);
    }
    const simdjson::dom::object fields = object.value.get_object().value_unsafe();
    for (auto field : fields) {
      const std::string_view name = field.key;
      if (name.size() == 1) {
        const auto c = static_cast<unsigned char>(name[0]);
        const std::int8_t i = c < 128 ? by_char[c] : -1;
        if (i >= 0) {
          found[static_cast<std::size_t>(i)].value = field.value;  // the later of two equal keys counts
          found[static_cast<std::size_t>(i)].present = true;
        }
        continue;
      }
      for (std::size_t i = 0; i < N; ++i) {
        const std::string_view want = wanted[i];
        if (name.size() == want.size() && name.front() == want.front() &&
            std::memcmp(name.data(), want.data(), name.size()) == 0) {
          found[i].value = field.value;  // the later of two equal keys counts
          found[i].present = true;
          break;
        }
      }
    }
    return found;
  }
  static std::optional<std::string_view> text_of(const Node& value) {
    if (!value || value.value.type() != element_type::STRING) return std::nullopt;
    return value.value.get_string().value_unsafe();
  }
  static std::optional<std::string_view> text(const Node& object, const char* key) {
    return text_of(member(object, key));
  }
  static std::optional<std::int64_t> integer(const Node& object, const char* key) {
    Node value = member(object, key);
    // An unsigned element is one past the signed range: missing, as in stream_fields.
    if (!value || value.value.type() != element_type::INT64) return std::nullopt;
    return value.value.get_int64().value_unsafe();
  }
  static std::optional<bool> boolean(const Node& object, const char* key) {
    Node value = member(object, key);
    if (!value || value.value.type() != element_type::BOOL) return std::nullopt;
    return value.value.get_bool().value_unsafe();
  }
};

// A field given as decimal text; a JSON number in its place counts as missing.
std::optional<double> decimal_text(std::string_view text) {
  if (std::optional<double> plain = stream_fields::plain_decimal(text)) return plain;
  return parse_decimal_text(text);
}

template <class F>
std::optional<double> decimal_member(const typename F::Node& object, const char* key) {
  const std::optional<std::string_view> text = F::text(object, key);
  if (!text) return std::nullopt;
  return decimal_text(*text);
}

template <class F>
std::optional<double> decimal_of(const typename F::Node& value) {
  const std::optional<std::string_view> text = F::text_of(value);
  if (!text) return std::nullopt;
  return decimal_text(*text);
}

template <class F>
void handle_ticker(const typename F::Node& data, TickerCache& ticker_cache, const EventEmitters& emitters) {
  static constexpr std::array<const char*, 7> kKeys = {"s", "c", "p", "P", "v", "h", "l"};
  const auto fields = F::members(data, kKeys);
  const std::optional<std::string_view> symbol = F::text_of(fields[0]);
  if (!symbol) return;
  const std::optional<double> price = decimal_of<F>(fields[1]);
  const std::optional<double> change = decimal_of<F>(fields[2]);
  const std::optional<double> percent = decimal_of<F>(fields[3]);
  if (!price || !change || !percent) return;

  records::TickerSnapshot snapshot;
  snapshot.symbol = std::string(*symbol);
  snapshot.price = *price;
  snapshot.priceChange = *change;
  snapshot.priceChangePercent = *percent;
  snapshot.volume = decimal_of<F>(fields[4]).value_or(0.0);
  snapshot.change = *change;
  snapshot.changePercent = *percent;
  snapshot.high = decimal_of<F>(fields[5]).value_or(0.0);
  snapshot.low = decimal_of<F>(fields[6]).value_or(0.0);
  // The time the snapshot is stored: readers judge its freshness by it.
  const std::chrono::milliseconds stored_at(stream_fields::event_now_ms(emitters));
  snapshot.timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(stored_at));

  json payload = records::ticker_snapshot_to_value(snapshot);
  // Published under the lock, so the events of one symbol follow the order of the cache.
  ticker_cache.with([&](std::map<std::string, records::TickerSnapshot>& cache) {
    auto slot = cache.find(snapshot.symbol);
    if (slot != cache.end()) {
      slot->second = std::move(snapshot);
    } else {
      std::string key = snapshot.symbol;
      cache.emplace(std::move(key), std::move(snapshot));
    }
    emit(emitters, "market-ticker", std::move(payload));
  });
}

std::string_view kline_interval(std::string_view stream) {
  constexpr std::string_view marker = "@kline_";
  const auto start = stream.find(marker);
  std::string_view rest = stream.substr(start + marker.size());
  const auto next = rest.find(marker);
  return next == std::string_view::npos ? rest : rest.substr(0, next);
}

template <class F>
void handle_kline(std::string_view stream, const typename F::Node& data, KlineCache& kline_cache,
                  const EventEmitters& emitters) {
  const typename F::Node candle = F::member(data, "k");
  if (!candle) return;

  records::Kline kline;
  if (const std::optional<std::string_view> symbol = F::text(candle, "s")) kline.symbol = std::string(*symbol);
  kline.openTime = F::integer(candle, "t").value_or(0);
  kline.closeTime = F::integer(candle, "T").value_or(0);
  kline.open = decimal_member<F>(candle, "o").value_or(0.0);
  kline.high = decimal_member<F>(candle, "h").value_or(0.0);
  kline.low = decimal_member<F>(candle, "l").value_or(0.0);
  kline.close = decimal_member<F>(candle, "c").value_or(0.0);
  kline.volume = decimal_member<F>(candle, "v").value_or(0.0);
  kline.isClosed = F::boolean(candle, "x").value_or(false);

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
  emit(emitters, "market-klines", std::move(payload));
}

template <class F>
void handle_account_update(const typename F::Node& data, const EventEmitters& emitters) {
  const typename F::Node account = F::member(data, "a");
  if (!account) return;
  const std::optional<double> margin = decimal_member<F>(account, "m");
  if (!margin) return;
  log::info(kLogTarget, "💰 Account update received - Margin Balance: ${}", *margin);
  json payload = json::object();
  payload["marginBalance"] = *margin;
  payload["timestamp"] = stream_fields::event_now_ms(emitters) / 1000;
  emit(emitters, "margin-balance-update", std::move(payload));
}

template <class F>
void dispatch(const typename F::Node& message, TickerCache& ticker_cache, KlineCache& kline_cache,
              const EventEmitters& emitters) {
  const std::optional<std::string_view> stream = F::text(message, "stream");
  const typename F::Node data = F::member(message, "data");
  if (!stream || !data) return;

  if (stream->find("@ticker") != std::string_view::npos) {
    handle_ticker<F>(data, ticker_cache, emitters);
  } else if (stream->find("@kline_") != std::string_view::npos) {
    handle_kline<F>(*stream, data, kline_cache, emitters);
  } else if (*stream == "!accountUpdate") {
    handle_account_update<F>(data, emitters);
  }
}

}  // namespace

Status handle_market_message(std::string_view text, TickerCache& ticker_cache, KlineCache& kline_cache,
                             const EventEmitters& emitters) {
  {
    quorvel::json::simd::Parsed parsed(text);
    if (parsed.ok()) {
      const SimdFields::Node message{parsed.root(), true};
      dispatch<SimdFields>(message, ticker_cache, kline_cache, emitters);
      return {};
    }
  }
  // What simdjson does not take (deep nesting, huge integers, a byte order mark) the exact
  // parser decides.
  Result<json> message = quorvel::json::parse_document(text);
  if (!message) return fail(std::string(kMarketMessageParseError));
  const json* root = &*message;
  dispatch<ValueFields>(root, ticker_cache, kline_cache, emitters);
  return {};
}

}  // namespace quorvel::binance
