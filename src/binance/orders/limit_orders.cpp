#include "binance/orders/limit_orders.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "json/reader.hpp"
#include "binance/account/seen_orders.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/orders/order_errors.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/order_settle.hpp"
#include "binance/account/positions.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "binance/account/spot_account.hpp"
#include "symbol_utils.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

using DedupeEntry = std::pair<std::int64_t, double>;

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

std::string debug_map(const std::map<std::string, std::string>& params) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) out += ", ";
    first = false;
    out += json::quote_for_error(key);
    out += ": ";
    out += json::quote_for_error(value);
  }
  out += '}';
  return out;
}

// "LONG"/"SHORT" for an explicit position side written with ASCII letters in any case.
std::optional<std::string> ascii_position_side(const std::optional<std::string>& position_side) {
  if (!position_side) return std::nullopt;
  if (security::ascii_iequals(*position_side, "short")) return std::string("SHORT");
  if (security::ascii_iequals(*position_side, "long")) return std::string("LONG");
  return std::nullopt;
}

std::optional<DedupeEntry> dedupe_entry(const BinanceClient& client, const std::string& key) {
  return client->server_dedupe_map->with([&](const auto& map) -> std::optional<DedupeEntry> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

// Drops the guard's record of an order that was certainly not placed, so that the caller's
// next attempt is sent instead of being answered as a duplicate of nothing. Only our own
// record is dropped: a later one under the same key stays.
void forget_dedupe_record(const BinanceClient& client, const std::string& key,
                          const std::optional<DedupeEntry>& ours) {
  if (!ours) return;
  client->server_dedupe_map->with([&](auto& map) {
    auto it = map.find(key);
    if (it != map.end() && it->second == *ours) map.erase(it);
  });
}

// An order whose outcome is unknown stays in the guard: its record is stamped anew when the
// reads give up, so a repeat right after is still answered as a duplicate. A later record
// under the key is left alone.
void keep_dedupe_record(const BinanceClient& client, const std::string& key, const std::optional<DedupeEntry>& ours) {
  if (!ours) return;
  const std::int64_t now = client.clock().now_ms();
  client->server_dedupe_map->with([&](auto& map) {
    auto it = map.find(key);
    if (it == map.end()) {
      map.emplace(key, DedupeEntry(now, ours->second));
    } else if (it->second == *ours) {
      it->second = DedupeEntry(now, ours->second);
    }
  });
}

FuturesOrder duplicate_answer(const BinanceClient& client, const std::string& symbol,
                              const std::string& side, double quantity, double price,
                              const std::optional<std::string>& position_side,
                              const std::optional<std::string>& client_order_id) {
  FuturesOrder order;
  order.orderId = 0;
  order.symbol = symbol;
  order.side = exchange_side(side);
  order.origQty = display_number(quantity);
  order.executedQty = "0";
  order.avgPrice = std::nullopt;
  order.cumQuote = "0";
  order.price = display_number(price);
  const std::int64_t now = client.clock().now_ms();
  order.time = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  order.status = "NEW";
  order.type = "LIMIT";
  order.reduceOnly = false;
  order.closePosition = false;
  order.positionSide = position_side;
  order.clientOrderId = client_order_id;
  return order;
}

runtime::Task<OrderOutcome> smart_outcome(const BinanceClient& client, std::string symbol,
                                          std::string side, double quantity, double price,
                                          std::optional<std::string> position_side,
                                          std::optional<std::string> client_order_id) {
  // 1-2. A spot client: a plain order, without position side.
  if (get_market_type(client) == "spot") {
    std::string plain_side = exchange_side(side);
    co_return co_await create_futures_limit_order_outcome(client, std::move(symbol), std::move(plain_side),
                                                          quantity, price, std::move(client_order_id));
  }

  // 3-4. Futures: the exchange's words, and an explicit position side when it is one.
  const std::string normalized = symbol_utils::normalize_symbol(symbol);
  const std::string order_side = exchange_side(side);
  std::optional<std::string> explicit_side;
  if (position_side) {
    std::string upper = symbol_utils::to_upper_unicode(*position_side);
    if (upper == "LONG" || upper == "SHORT") explicit_side = std::move(upper);
  }

  // 5-6. The amounts the account already holds on the symbol.
  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await get_futures_positions(client);
  std::vector<records::FuturesSymbolPosition> held;
  if (positions) {
    held = std::move(*positions);
  } else {
    log::warn(kLogTarget,
              "⚠️ Pozisyon sorgusu başarısız (Hata: {}). Akıllı pozisyon mantığı atlanıyor, orijinal niyet "
              "ile devam edilecek.",
              log::escape_for_log(positions.error()));
  }
  double long_qty = 0;
  double short_qty = 0;
  for (const auto& p : held) {
    if (symbol_utils::is_same_symbol(p.symbol, normalized)) {
      long_qty = p.long_qty;
      short_qty = p.short_qty;
      break;
    }
  }
  log::warn(kLogTarget, "{} için mevcut pozisyonlar - LONG: {}, SHORT: {}", normalized, display_number(long_qty),
            display_number(short_qty));
  log::warn(kLogTarget, "Kullanıcı yönü: '{}', explicit_position_side: {}", side, debug_optional(position_side));

  // 7. The position side: explicit, else the side that an order of this direction reduces,
  // else its own.
  std::string chosen;
  if (explicit_side) {
    chosen = *explicit_side;
    log::warn(kLogTarget, "🎯 Explicit position side uygulandı: {}", chosen);
  } else if (order_side == "BUY") {
    chosen = short_qty > 0 ? "SHORT" : "LONG";
  } else {
    chosen = long_qty > 0 ? "LONG" : "SHORT";
  }

  // 8-9.
  std::optional<std::string> chosen_side = chosen;
  log::warn(kLogTarget,
            "🚀 Gönderilecek parametreler: symbol={}, side={}, position_side={}, quantity={}, price={}, "
            "client_order_id={}",
            normalized, order_side, debug_optional(chosen_side), display_number(quantity),
            display_number(price), debug_optional(client_order_id));
  co_return co_await create_futures_limit_order_with_position_side_outcome(
      client, normalized, order_side, std::move(chosen_side), quantity, price, std::move(client_order_id));
}

}  // namespace

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + json::quote_for_error(*value) + ")";
}

std::string invalid_order_numbers_text(double quantity, double price) {
  return fmt::format("Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity={}, price={}",
                     display_number(quantity), display_number(price));
}

std::string server_dedupe_key(std::string_view symbol, std::string_view side,
                              const std::optional<std::string>& position_side) {
  std::string key = symbol_utils::normalize_symbol(symbol);
  key += ':';
  key += symbol_utils::to_upper_unicode(side);
  key += ':';
  if (position_side) key += symbol_utils::to_upper_unicode(*position_side);
  return key;
}

// ---- the checked front door ---------------------------------------------------------------

runtime::Task<Result<FuturesOrder>> place_checked_limit_order(const BinanceClient& client,
                                                              std::string symbol, std::string side,
                                                              double quantity, double price,
                                                              std::optional<std::string> position_side,
                                                              std::optional<std::string> client_order_id,
                                                              CheckedLimitOptions options) {
  // 1. The weight gate.
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  // 2. Numbers that cannot be an order.
  if (!positive_finite(quantity) || !positive_finite(price)) {
    std::string text = invalid_order_numbers_text(quantity, price);
    log::error(kLogTarget, "❌ {}", text);
    co_return fail(std::move(text));
  }

  // 3-5. The duplicate guard, for orders without explicit position side.
  const std::string normalized = symbol_utils::normalize_symbol(symbol);
  const std::string key = server_dedupe_key(normalized, side, position_side);
  std::optional<DedupeEntry> recorded;
  if (!position_side) {
    if (check_server_dedupe(client, key, price)) {
      log::warn(kLogTarget, "🛑 Server dedupe: {} at price {} (3s ±0.3%)", key, display_number(price));
      co_return duplicate_answer(client, normalized, side, quantity, price, position_side, client_order_id);
    }
    recorded = dedupe_entry(client, key);
    if (recorded && recorded->second != price) recorded.reset();  // not ours
  }

  // 6. Tick and step sizes; without them the order is not sent (a guessed step could change
  // its size).
  Result<SymbolFilters> filters = co_await get_order_filters(client, normalized);
  if (!filters) {
    forget_dedupe_record(client, key, recorded);
    co_return filters.take_error();
  }

  // 7. Rounding.
  const double new_price = round_to_step(price, filters->tick_size);
  const double rounded_quantity = round_to_step(quantity, filters->step_size);
  log::info(kLogTarget, "📊 {} için precision kontrolü: Fiyat {} -> {}, Miktar {} -> {}", normalized,
            display_number(price), display_number(new_price), display_number(quantity),
            display_number(rounded_quantity));

  // 8. The 5 USDT minimum value; a quantity kept as asked is refused rather than changed.
  double new_quantity = rounded_quantity;
  if (options.keep_quantity) {
    std::optional<std::string> refusal;
    if (std::fabs(rounded_quantity - quantity) > 1e-9 * std::max(1.0, std::fabs(quantity))) {
      refusal = fmt::format("Quantity {} of {} is not a multiple of its step {}, and it is kept as asked: not sent",
                            display_number(quantity), normalized, display_number(filters->step_size));
    } else if (rounded_quantity * new_price < filters->min_notional - 1e-9) {
      refusal = fmt::format(
          "Order value {} USDT ({} x {}) is under the exchange's least order value of {} USDT for {}, and its "
          "quantity is kept as asked: not sent",
          display_number(std::round(rounded_quantity * new_price * 1e8) / 1e8), display_number(rounded_quantity),
          display_number(new_price), display_number(filters->min_notional), normalized);
    }
    if (refusal) {
      log::error(kLogTarget, "❌ {}", *refusal);
      forget_dedupe_record(client, key, recorded);
      co_return fail(std::move(*refusal));
    }
  } else {
    new_quantity = ensure_min_notional(normalized, new_price, rounded_quantity, filters->step_size);
    if (new_quantity != rounded_quantity) {
      log::info(kLogTarget, "📊 {} için notional düzeltmesi: Miktar {} -> {}", normalized,
                display_number(rounded_quantity), display_number(new_quantity));
    }
  }

  // 9.
  OrderOutcome outcome = co_await smart_outcome(client, normalized, side, new_quantity, new_price,
                                                std::move(position_side), std::move(client_order_id));
  if (!outcome.order && !outcome.may_exist) forget_dedupe_record(client, key, recorded);
  if (!outcome.order && outcome.may_exist) keep_dedupe_record(client, key, recorded);
  co_return std::move(outcome.order);
}

runtime::Task<Result<FuturesOrder>> create_futures_limit_order_smart(
    const BinanceClient& client, std::string symbol, std::string side, double quantity, double price,
    std::optional<std::string> position_side, std::optional<std::string> client_order_id) {
  OrderOutcome outcome = co_await smart_outcome(client, std::move(symbol), std::move(side), quantity, price,
                                                std::move(position_side), std::move(client_order_id));
  co_return std::move(outcome.order);
}

// ---- the order with position side -----------------------------------------------------------

runtime::Task<OrderOutcome> create_futures_limit_order_with_position_side_outcome(
    const BinanceClient& client, std::string symbol, std::string side,
    std::optional<std::string> position_side, double quantity, double price,
    std::optional<std::string> client_order_id) {
  // 1. Gate.
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return refused_locally(admitted.take_error().text());

  // 2. Numbers.
  if (!positive_finite(quantity) || !positive_finite(price)) {
    std::string text = invalid_order_numbers_text(quantity, price);
    log::error(kLogTarget, "❌ {}", text);
    co_return refused_locally(std::move(text));
  }

  // 3. Credentials.
  if (!get_credentials(client)) co_return refused_locally("API credentials not set");

  // 4. The exchange's time.
  std::int64_t timestamp = 0;
  Result<std::int64_t> server_time = co_await sync_server_time(client);
  if (server_time) {
    timestamp = *server_time;
  } else {
    log::warn(kLogTarget, "⚠️ Sunucu zamanı alınamadı, yerel zaman kullanılıyor");
    timestamp = local_time_ms(client);
  }

  // 5. Tick and step sizes (the order is refused without them), rounding.
  const std::string market_type = get_market_type(client);
  const std::string api_version = get_api_version(client);
  Result<SymbolFilters> filters = co_await get_order_filters(client, symbol);
  if (!filters) co_return refused_locally(filters.error());
  const double tick = filters->tick_size;
  const double step = filters->step_size;
  const double new_price = round_to_step(price, tick);
  const double new_quantity = round_to_step(quantity, step);
  const std::string price_text = format_to_step(new_price, tick);
  const std::string quantity_text = format_to_step(new_quantity, step);
  log::warn(kLogTarget, "📊 {} Emir Parametreleri: Price {} -> '{}' (tick: {}), Qty {} -> '{}' (step: {})", symbol,
            display_number(price), price_text, display_number(tick), display_number(quantity), quantity_text,
            display_number(step));

  // 6. A quantity that rounds to nothing.
  if (!(new_quantity > 0) || quantity_text == "0") {
    std::string text = rounded_to_zero_text(quantity, step);
    log::error(kLogTarget, "❌ {}", text);
    co_return refused_locally(std::move(text));
  }

  // 7. Parameters, kept in name order; the position side in hedge mode only.
  std::map<std::string, std::string> params;
  params["symbol"] = symbol;
  params["side"] = symbol_utils::to_upper_unicode(side);
  params["type"] = "LIMIT";
  params["quantity"] = quantity_text;
  params["price"] = price_text;
  params["timeInForce"] = "GTC";
  if (market_type != "spot") {
    Result<bool> hedge = co_await get_futures_position_mode(client);
    if (hedge && *hedge) {
      std::string chosen;
      if (auto explicit_side = ascii_position_side(position_side)) {
        chosen = *explicit_side;
      } else {
        chosen = security::ascii_iequals(side, "buy") ? "LONG" : "SHORT";
      }
      log::warn(kLogTarget, "🎯 Hedge (Dual) mode aktif - Position side parametresi eklendi: {}", chosen);
      params["positionSide"] = std::move(chosen);
    } else {
      log::warn(kLogTarget, "🎯 One-way mode aktif - Position side parametresi gönderilmiyor");
    }
  }

  // 8. The caller's client order id when it is not blank, else one made here: every order
  // carries one, so a lost answer is read back by it.
  params["newClientOrderId"] = order_client_id(client, client_order_id);
  log::warn(kLogTarget, "🎯 newClientOrderId parametresi eklendi: {}", params["newClientOrderId"]);

  // 9.
  log::warn(kLogTarget, "🎯 Binance API'ye gönderilecek emir parametreleri: {}", debug_map(params));

  // The order as sent, for a read should its outcome be unknown.
  UnansweredOrder sent;
  sent.symbol = params["symbol"];
  sent.side = params["side"];
  sent.type = "LIMIT";
  sent.quantity = params["quantity"];
  sent.price = params["price"];
  if (auto it = params.find("positionSide"); it != params.end()) sent.position_side = it->second;
  sent.client_order_id = params["newClientOrderId"];

  // An identical order of unknown outcome is read first; it may be this one's answer.
  if (std::optional<OrderOutcome> earlier = co_await earlier_order_outcome(client, sent)) co_return std::move(*earlier);

  // 10-11. Send. A timestamp refusal is the one answer sent again: the exchange refuses those
  // before it looks at the order.
  ApiRequest request;
  request.method = "POST";
  request.path = "/" + api_version + "/order";
  for (const auto& [name, value] : params) request.params.add(name, value);
  request.timestamp = timestamp;
  request.recv_window = 5000;
  request.sort_params = true;
  request.pass_gate = false;  // passed above
  request.clock_retry = ClockRetry::resync;
  request.clock_error_markers = {"Timestamp for this request is outside of the recvWindow", "-1021",
                                 "ahead of the server's time"};
  request.weight_1m_header_only = true;
  request.record_retry_weight = false;
  request.send_error = "Failed to send order request";
  request.retry_send_error = "Failed to send order request (retry)";
  sent.seen_mark = seen_orders_mark(client);  // every id seen so far is not this order
  ApiOutcome outcome = co_await call_api_outcome(client, std::move(request));
  Result<ApiResponse>& answer = outcome.answer;
  sent.timestamp = outcome.timestamp;
  sent.recv_window = outcome.recv_window;
  if (!answer) {
    // An order that may have reached the exchange is read back, never sent again; a ban
    // refusal, a failed clock synchronisation or a send that never left placed nothing.
    if (!outcome.unanswered) co_return OrderOutcome(answer.take_error(), false);
    OrderOutcome settled = co_await settle_order_outcome(client, std::move(sent), answer.error());
    co_return settled;
  }

  // 12. Accepted (first or second answer).
  if (answer->ok()) co_return accepted_order_outcome(client, answer->body);

  const std::string status = answer->status_text();
  std::string text;
  if (!answer->retried) {
    // 13. Refused the first time, not for the clock.
    log::warn(kLogTarget, "❌ Binance API Emir Başarısız ({}) Status: {} - Error: {}",
              log::escape_for_log(symbol), status, log::escape_for_log(answer->body));
    text = "Order creation failed: " + status + " " + answer->body;
  } else {
    // The second answer: the exchange's known refusals in the user's words.
    log::error(kLogTarget, "Order creation failed - Status: {}, Error: {}", status,
               log::escape_for_log(answer->body));
    text = map_order_error(symbol, status, answer->body);
  }
  // An answer in one of the exchange's "execution status unknown" forms may hide an executed
  // order: read back like a lost answer.
  if (answer_outcome_unknown(answer->status, answer->body)) {
    OrderOutcome settled = co_await settle_order_outcome(client, std::move(sent), std::move(text));
    co_return settled;
  }
  co_return OrderOutcome(fail(std::move(text)), false);
}

runtime::Task<Result<FuturesOrder>> create_futures_limit_order_with_position_side(
    const BinanceClient& client, std::string symbol, std::string side,
    std::optional<std::string> position_side, double quantity, double price,
    std::optional<std::string> client_order_id) {
  OrderOutcome outcome = co_await create_futures_limit_order_with_position_side_outcome(
      client, std::move(symbol), std::move(side), std::move(position_side), quantity, price,
      std::move(client_order_id));
  co_return std::move(outcome.order);
}

}  // namespace quorvel::binance
