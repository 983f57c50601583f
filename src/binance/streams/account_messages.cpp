#include "binance/streams/account_messages.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "binance/streams/market_messages.hpp"
#include "binance/streams/stream_fields.hpp"
#include "binance/account/wallet.hpp"
#include "json/document.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;
using namespace stream_fields;

constexpr std::size_t kPreviewBytes = 200;

// Futures balance-update goes out only for the assets that can serve as margin.
constexpr std::array<std::string_view, 9> kMarginAssets = {
    "U", "USDT", "USDC", "USD1", "BFUSD", "RWUSD", "BNFCR", "FDUSD", "LDUSDT"};

bool is_margin_asset(std::string_view asset) {
  for (std::string_view margin : kMarginAssets)
    if (asset == margin) return true;
  return false;
}

// Texts are copied as the exchange sent them; numbers in text form stay text.
std::string text_or(const json& object, const char* key, std::string_view fallback) {
  const std::string* text = text_member(object, key);
  return text != nullptr ? *text : std::string(fallback);
}

// A JSON integer that fits a signed 64-bit value; anything else is 0.
std::int64_t integer_or_zero(const json& object, const char* key) {
  return integer_member(object, key).value_or(0);
}

// The order fields of an order event: futures read them from the order object "o", spot
// from the message itself (and add the client order id; spot has no position side).
json order_update_payload(const json& source, bool spot, const EventEmitters& emitters) {
  json payload = json::object();
  payload["symbol"] = text_or(source, "s", "");
  payload["orderId"] = integer_or_zero(source, "i");
  payload["side"] = text_or(source, "S", "");
  payload["orderType"] = text_or(source, "o", "");
  payload["orderStatus"] = text_or(source, "X", "");
  payload["executionType"] = text_or(source, "x", "");
  payload["originalQuantity"] = text_or(source, "q", "0");
  payload["price"] = text_or(source, "p", "0");
  payload["cumulativeFilledQty"] = text_or(source, "z", "0");
  payload["lastFilledQty"] = text_or(source, "l", "0");
  payload["lastFilledPrice"] = text_or(source, "L", "0");
  payload["positionSide"] = spot ? std::string("BOTH") : text_or(source, "ps", "BOTH");
  // Both markets carry who placed the order: the engine tells a user's or a close order
  // from its own bot orders by this id, also for orders it only knows from the stream.
  payload["clientOrderId"] = text_or(source, "c", "");
  if (!spot) {
    const json* reduce_only = member(source, "R");
    payload["reduceOnly"] = reduce_only != nullptr && reduce_only->is_boolean() && reduce_only->get<bool>();
  }
  const std::int64_t trade_time = integer_or_zero(source, "T");
  payload["transactionTime"] = trade_time;
  payload["orderTradeTime"] = trade_time;
  payload["marketType"] = spot ? "spot" : "futures";
  payload["timestamp"] = event_now_ms(emitters);
  return payload;
}

// order-update, then the fill or cancel follow-up when the status calls for one, then
// order-trade-update with the whole message.
void emit_order_events(const json& message, const json& order, bool spot, const EventEmitters& emitters) {
  emit(emitters, "order-update", order_update_payload(order, spot, emitters));
  const std::string status = text_or(order, "X", "");
  if (status == "CANCELED" || status == "EXPIRED") {
    emit(emitters, "backend-order-canceled", order);
  } else if (status == "FILLED") {
    emit(emitters, "backend-order-filled", order);
  }
  emit(emitters, "order-trade-update", message);
}

void handle_futures_account_update(const json& message, const EventEmitters& emitters) {
  if (const json* account = object_member(message, "a")) {
    if (const json* balances = array_member(*account, "B")) {
      for (const json& entry : *balances) {
        const std::string asset = text_or(entry, "a", "");
        if (!is_margin_asset(asset)) continue;
        const std::string wallet = text_or(entry, "wb", "0");
        log::info(kLogTarget, "📤 Emitting balance-update event: {} balance={}", asset, wallet);
        json payload = json::object();
        payload["asset"] = asset;
        payload["walletBalance"] = wallet;
        payload["crossWalletBalance"] = text_or(entry, "cw", "0");
        payload["marketType"] = "futures";
        payload["timestamp"] = event_now_ms(emitters);
        emit(emitters, "balance-update", payload);
      }
    }
    // Every position goes out, closed ones (amount 0) too: consumers clear them that way.
    if (const json* positions = array_member(*account, "P")) {
      for (const json& entry : *positions) {
        const std::string symbol = text_or(entry, "s", "");
        const std::string amount = text_or(entry, "pa", "0");
        const std::string pnl = text_or(entry, "up", "0");
        log::info(kLogTarget, "📤 Emitting account-position-update event: {} amount={} pnl={}", symbol, amount,
                  pnl);
        json payload = json::object();
        payload["symbol"] = symbol;
        payload["positionAmount"] = amount;
        payload["entryPrice"] = text_or(entry, "ep", "0");
        payload["positionSide"] = text_or(entry, "ps", "BOTH");
        payload["unrealizedPnl"] = pnl;
        payload["marginType"] = text_or(entry, "mt", "cross");
        payload["timestamp"] = event_now_ms(emitters);
        emit(emitters, "account-position-update", payload);
      }
    }
  }
  emit(emitters, "account-update", message);
}

void handle_futures_message(const json& message, const std::string& preview, const EventEmitters& emitters) {
  const std::string* event_type = text_member(message, "e");
  if (event_type == nullptr) {
    log::warn(kLogTarget, "⚠️ Account WebSocket mesajında 'e' (event type) field bulunamadı. Mesaj: {}",
              log::escape_for_log(preview));
    return;
  }
  log::warn(kLogTarget, "🔍 Event type tespit edildi: {}", log::escape_for_log(*event_type));

  if (*event_type == "TRADE_LITE") {
    log::debug(kLogTarget, "ℹ️ TRADE_LITE event received (ignored)");
  } else if (*event_type == "listenKeyExpired") {
    log::warn(kLogTarget, "Listen key expired");
    emit(emitters, "listen-key-expired", json::object());
  } else if (*event_type == "ACCOUNT_UPDATE") {
    handle_futures_account_update(message, emitters);
  } else if (*event_type == "ORDER_TRADE_UPDATE") {
    log::info(kLogTarget, "🎯 ORDER_TRADE_UPDATE event işleniyor...");
    const json* order = member(message, "o");
    if (order == nullptr) {
      emit(emitters, "order-trade-update", message);
      return;
    }
    emit_order_events(message, *order, /*spot=*/false, emitters);
  } else {
    log::warn(kLogTarget, "⚠️ Unknown account event type: {}", log::escape_for_log(*event_type));
  }
}

void handle_spot_balances(const json& message, const EventEmitters& emitters) {
  const json* balances = array_member(message, "B");
  if (balances == nullptr) return;
  for (const json& entry : *balances) {
    const std::string asset = text_or(entry, "a", "");
    const std::string free = text_or(entry, "f", "0");
    const std::string locked = text_or(entry, "l", "0");
    const double total = parse_decimal_text(free).value_or(0.0) + parse_decimal_text(locked).value_or(0.0);
    const std::string total_text = format_plain_decimal(total);
    log::info(kLogTarget, "📤 Emitting spot balance-update event: {} free={} locked={} total={}", asset, free,
              locked, total_text);
    json payload = json::object();
    payload["asset"] = asset;
    payload["walletBalance"] = total_text;
    payload["crossWalletBalance"] = total_text;
    payload["free"] = free;
    payload["locked"] = locked;
    payload["marketType"] = "spot";
    payload["timestamp"] = event_now_ms(emitters);
    emit(emitters, "spot-balance-update", payload);
  }
}

void handle_spot_message(const json& message, const std::string& preview, const EventEmitters& emitters) {
  const std::string* event_type = text_member(message, "e");
  if (event_type == nullptr) {
    log::warn(kLogTarget, "⚠️ Spot Account WebSocket mesajında 'e' (event type) field bulunamadı. Mesaj: {}",
              log::escape_for_log(preview));
    return;
  }
  if (*event_type == "executionReport") {
    log::warn(kLogTarget, "🎯 Spot executionReport event işleniyor...");
    // Spot reports carry the order fields at the top level: the follow-ups get the whole message.
    emit_order_events(message, message, /*spot=*/true, emitters);
  } else if (*event_type == "outboundAccountPosition") {
    log::info(kLogTarget, "🔍 Spot account position event tespit edildi");
    handle_spot_balances(message, emitters);
  } else {
    log::warn(kLogTarget, "⚠️ Unknown spot account event type: {}", log::escape_for_log(*event_type));
  }
}

}  // namespace

namespace {

// The listen key is the bearer of the account stream: its value in a message
// (listenKeyExpired carries it) is masked before the message reaches a log line.
std::string mask_listen_key_values(std::string text) {
  constexpr std::string_view kKey = "\"listenKey\"";
  std::size_t at = 0;
  while ((at = text.find(kKey, at)) != std::string::npos) {
    std::size_t i = at + kKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i < text.size() && text[i] == ':') ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size() || text[i] != '"') {
      at = i;
      continue;
    }
    const std::size_t start = i + 1;
    std::size_t end = start;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    end = std::min(end, text.size());
    text.replace(start, end - start, "***");
    at = start + 3;
  }
  return text;
}

}  // namespace

std::string account_message_preview(std::string_view message) {
  if (message.size() <= kPreviewBytes) return mask_listen_key_values(std::string(message));
  // Never end the preview inside a character: step back over continuation bytes (at most
  // three, the longest tail of one UTF-8 sequence) to the start of the cut one.
  std::size_t cut = kPreviewBytes;
  for (int steps = 0; steps < 3 && cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80; ++steps)
    --cut;
  if ((static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) cut = kPreviewBytes;  // not UTF-8 anyway
  std::string preview = mask_listen_key_values(std::string(message.substr(0, cut)));
  preview += "...";
  return preview;
}

std::string format_plain_decimal(double value) {
  if (!std::isfinite(value) || value == 0.0) return "0";  // also -0
  // The shortest round-trip digits laid out in plain notation, padded with zeros: a large
  // total reads 12345678901234567000, not the double's exact 12345678901234567168.
  char buffer[32];
  const std::to_chars_result written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));  // "-d.ddde-XX"
  std::string out;
  if (scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e_at = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e_at))
    if (c != '.') digits.push_back(c);
  std::string_view exponent_text = scientific.substr(e_at + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // value = 0.<digits> x 10^point
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

Status handle_account_message(std::string_view message, const EventEmitters& emitters,
                              std::string_view market_type) {
  const std::string preview = account_message_preview(message);
  log::warn(kLogTarget, "📨 Account WebSocket mesajı alındı ({} bytes): {}", message.size(),
            log::escape_for_log(preview));

  Result<json> document = quorvel::json::parse_document(message);
  if (!document) return fail(std::string(kAccountMessageParseError) + ": " + document.error());
  handle_account_event(*document, preview, emitters, market_type);
  return {};
}

void handle_account_event(const json& event, const std::string& preview, const EventEmitters& emitters,
                          std::string_view market_type) {
  if (market_type == "spot") {
    handle_spot_message(event, preview, emitters);
  } else {
    handle_futures_message(event, preview, emitters);
  }
}

}  // namespace quorvel::binance
