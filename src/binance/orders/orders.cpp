#include "binance/orders/orders.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/seen_orders.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/order_settle.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "binance/account/spot_account.hpp"
#include "order_badges/client_order_id.hpp"
#include "symbol_utils.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

std::optional<std::string> string_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A decimal text as the exchange writes balances ("1.50000000"); 0 when it is no number.
double decimal_or_zero(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return 0.0;
  std::string_view text = it->get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0.0;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0.0;
  return value;
}

// The spot balance (free + locked) of an asset in a spot account answer; 0 when absent.
double spot_total(const nlohmann::json& account, std::string_view asset) {
  if (!account.is_object()) return 0.0;
  auto balances = account.find("balances");
  if (balances == account.end() || !balances->is_array()) return 0.0;
  for (const auto& entry : *balances) {
    if (!entry.is_object()) continue;
    auto name = string_field(entry, "asset");
    if (!name || !security::ascii_iequals(*name, asset)) continue;
    return decimal_or_zero(entry, "free") + decimal_or_zero(entry, "locked");
  }
  return 0.0;
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------------------

FuturesOrder order_from_answer(const nlohmann::json& answer) {
  FuturesOrder order;
  if (!answer.is_object()) {
    order.origQty = "0";
    order.price = "0";
    order.reduceOnly = false;
    order.closePosition = false;
    return order;
  }
  if (auto it = answer.find("orderId"); it != answer.end() && it->is_number_unsigned())
    order.orderId = it->get<std::uint64_t>();
  order.symbol = string_field(answer, "symbol").value_or("");
  order.side = string_field(answer, "side").value_or("");
  order.origQty = string_field(answer, "origQty").value_or("0");
  order.executedQty = string_field(answer, "executedQty");
  order.avgPrice = string_field(answer, "avgPrice");
  order.cumQuote = string_field(answer, "cumQuote");
  order.price = string_field(answer, "price").value_or("0");
  if (auto it = answer.find("time"); it != answer.end()) {
    // A whole number from 0 up to the largest signed 64-bit value.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) order.time = v;
    }
  }
  order.status = string_field(answer, "status").value_or("");
  order.type = string_field(answer, "type").value_or("");
  order.reduceOnly = bool_field(answer, "reduceOnly");
  order.closePosition = bool_field(answer, "closePosition");
  order.positionSide = string_field(answer, "positionSide");
  order.clientOrderId = string_field(answer, "clientOrderId");
  return order;
}

std::string display_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in fixed notation: at most 17 significant digits plus up to
  // 324 leading zeros of a subnormal.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::string exchange_side(std::string_view side) {
  return (security::ascii_iequals(side, "BUY") || security::ascii_iequals(side, "ALIŞ")) ? "BUY"
                                                                                          : "SELL";
}

std::string order_filters_unreadable_text(std::string_view symbol, std::string_view cause) {
  return fmt::format("Order not sent: symbol filters of {} could not be read: {}", symbol, cause);
}

std::string rounded_to_zero_text(double quantity, double step) {
  return fmt::format("Miktar precision yuvarlaması sonucu geçersiz (0): quantity={}, step_size={}",
                     display_number(quantity), display_number(step));
}

runtime::Task<Result<SymbolFilters>> get_order_filters(const BinanceClient& client, std::string symbol) {
  Result<SymbolFilters> filters = co_await get_symbol_filters(client, symbol);
  if (filters) co_return filters;
  std::string text = order_filters_unreadable_text(symbol, filters.error());
  log::error(kLogTarget, "❌ {}", text);
  co_return fail(std::move(text));
}

OrderOutcome accepted_order_outcome(const BinanceClient& client, std::string_view body) {
  Result<nlohmann::json> document = parse_json_body(body, "Failed to parse order response");
  if (!document) return OrderOutcome(document.take_error(), true);
  record_seen_orders(client, *document);
  return OrderOutcome(order_from_answer(*document), true);
}

OrderOutcome refused_locally(std::string text) { return OrderOutcome(fail(std::move(text)), false); }

runtime::Task<OrderOutcome> settle_order_outcome(const BinanceClient& client, UnansweredOrder sent,
                                                 std::string send_error) {
  OrderSettlement settlement = co_await settle_unanswered_order(client, sent);
  if (settlement.finding == OrderSettlement::Finding::placed)
    co_return OrderOutcome(order_from_answer(settlement.order), true);
  note_unsettled_order(client, sent);
  co_return OrderOutcome(fail(unsettled_order_text(send_error, settlement)), true);
}

runtime::Task<std::optional<OrderOutcome>> earlier_order_outcome(const BinanceClient& client, UnansweredOrder sent) {
  std::optional<EarlierUnsettled> earlier = co_await check_earlier_unsettled(client, std::move(sent));
  if (!earlier) co_return std::nullopt;
  if (earlier->order) co_return OrderOutcome(order_from_answer(*earlier->order), true);
  co_return refused_locally(std::move(earlier->refusal));
}

std::string order_client_id(const BinanceClient& client, const std::optional<std::string>& given) {
  if (given) {
    std::string trimmed = symbol_utils::trim_unicode(*given);
    if (!trimmed.empty()) return trimmed;
  }
  return order_badges::make_client_order_id(kPlainClientOrderIdPrefix, client.clock().now_ms());
}

// ---- the plain limit order ------------------------------------------------------------------

runtime::Task<OrderOutcome> create_futures_limit_order_outcome(const BinanceClient& client,
                                                               std::string symbol, std::string side,
                                                               double quantity, double price,
                                                               std::optional<std::string> client_order_id) {
  // 1-2. Gate and credentials.
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return refused_locally(admitted.take_error().text());
  if (!get_credentials(client)) co_return refused_locally("API credentials not set");
  const std::string market_type = get_market_type(client);
  const bool spot = market_type == "spot";

  // 3. Receive window and timestamp, taken before the account reads below.
  const std::uint32_t recv_window = spot ? 10000 : 5000;
  std::int64_t timestamp = 0;
  if (spot) {
    Result<std::int64_t> server_time = co_await get_spot_server_time(client);
    timestamp = server_time ? *server_time : local_time_ms(client) - 2000;
  } else {
    timestamp = get_timestamp(client);
  }

  // 4. Addresses.
  const std::string base_url = get_base_url(client);
  const std::string api_version = get_api_version(client);
  log::warn(kLogTarget,
            "🎯🎯🎯 create_futures_limit_order: market_type={}, base_url={}, api_version={}, symbol={}, "
            "side={}",
            market_type, base_url, api_version, symbol, side);

  // 5. A spot sale must be covered by the spot balance of the base asset.
  if (spot && security::ascii_iequals(side, "sell")) {
    Result<nlohmann::json> account = co_await get_spot_account(client);
    if (!account) co_return refused_locally(account.error());
    const std::string asset = symbol_utils::extract_base_asset(symbol);
    const double total = spot_total(*account, asset);
    if (total + 0.000000001 < quantity) {
      co_return refused_locally(fmt::format("Spot SELL reddedildi: {} bakiyesi yetersiz (elde: {}, emir: {})",
                                            asset, display_number(total), display_number(quantity)));
    }
  }

  // 6. Tick and step sizes. Without them the numbers cannot be brought to the exchange's
  // steps, and a guessed step could change the order's size: refuse instead.
  Result<SymbolFilters> filters = co_await get_order_filters(client, symbol);
  if (!filters) co_return refused_locally(filters.error());
  const double tick = filters->tick_size;
  const double step = filters->step_size;

  // 7. Rounding.
  const double rounded_price = round_to_step(price, tick);
  const double rounded_quantity = round_to_step(quantity, step);
  const std::string price_text = format_to_step(rounded_price, tick);
  const std::string quantity_text = format_to_step(rounded_quantity, step);
  log::warn(kLogTarget,
            "📊 {} Emir Parametreleri (Standard Limit): Price {} -> '{}' (tick: {}), Qty {} -> '{}' (step: {})",
            symbol, display_number(price), price_text, display_number(tick), display_number(quantity),
            quantity_text, display_number(step));

  // 8. A quantity that rounds to nothing.
  if (!(rounded_quantity > 0) || quantity_text == "0") {
    std::string text = rounded_to_zero_text(quantity, step);
    log::error(kLogTarget, "❌ {}", text);
    co_return refused_locally(std::move(text));
  }

  // 9. Parameters; the position side in hedge mode.
  ApiRequest request;
  request.method = "POST";
  request.path = "/" + api_version + "/order";
  request.params.add("symbol", symbol)
      .add("side", side)
      .add("type", "LIMIT")
      .add("quantity", quantity_text)
      .add("price", price_text)
      .add("timeInForce", "GTC");
  UnansweredOrder sent;  // for a read, should the answer be lost
  sent.symbol = symbol;
  sent.side = side;
  sent.type = "LIMIT";
  sent.quantity = quantity_text;
  sent.price = price_text;
  if (!spot) {
    Result<bool> hedge = co_await get_futures_position_mode(client);
    if (hedge && *hedge) {
      const char* position_side = security::ascii_iequals(side, "buy") ? "LONG" : "SHORT";
      request.params.add("positionSide", position_side);
      sent.position_side = position_side;
      log::info(kLogTarget, "Dual mode tespit edildi - Position side: {}", position_side);
    } else {
      log::info(kLogTarget, "One-way mode - Position side gönderilmiyor");
    }
  }
  const std::string sent_id = order_client_id(client, client_order_id);
  request.params.add("newClientOrderId", sent_id);
  sent.client_order_id = sent_id;
  request.timestamp = timestamp;
  request.recv_window = recv_window;
  request.sort_params = true;  // every pair, timestamp and recvWindow too, in key order

  // An identical order of unknown outcome is read first; it may be this one's answer.
  if (std::optional<OrderOutcome> earlier = co_await earlier_order_outcome(client, sent)) co_return std::move(*earlier);

  // 10. The URL (its signature kept out of the log).
  log::warn(kLogTarget, "🎯🎯🎯 create_futures_limit_order: Final URL={}/{}/order?{}&signature=***", base_url,
            api_version, build_signed_query_text(request, timestamp, recv_window));

  // 11-12. Send once (the gate was passed above; the road still refuses during a ban), the
  // used weight from x-mbx-used-weight-1m alone.
  request.pass_gate = false;
  request.clock_retry = ClockRetry::none;
  request.weight_1m_header_only = true;
  request.send_error = "Failed to send order request";
  sent.seen_mark = seen_orders_mark(client);  // every id seen so far is not this order
  ApiOutcome outcome = co_await call_api_outcome(client, std::move(request));
  Result<ApiResponse>& answer = outcome.answer;
  if (!answer) {
    // An order that may have reached the exchange is read back, never sent again; a ban
    // refusal, missing credentials or a send that never left placed nothing.
    if (!outcome.unanswered) co_return OrderOutcome(answer.take_error(), false);
    sent.timestamp = outcome.timestamp;
    sent.recv_window = outcome.recv_window;
    OrderOutcome settled = co_await settle_order_outcome(client, std::move(sent), answer.error());
    co_return settled;
  }

  // 13. Accepted.
  if (answer->ok()) co_return accepted_order_outcome(client, answer->body);

  // 14. Refused, or (5xx, -1006, -1007) perhaps executed: then it is read back like a lost answer.
  const std::string status = answer->status_text();
  log::error(kLogTarget, "❌ Order creation failed: status={}, error_text={}", status,
             log::escape_for_log(answer->body));
  std::string text = "Order creation failed: " + status + " " + answer->body;
  if (answer_outcome_unknown(answer->status, answer->body)) {
    sent.timestamp = outcome.timestamp;
    sent.recv_window = outcome.recv_window;
    OrderOutcome settled = co_await settle_order_outcome(client, std::move(sent), std::move(text));
    co_return settled;
  }
  co_return OrderOutcome(fail(std::move(text)), false);
}

runtime::Task<Result<FuturesOrder>> create_futures_limit_order(const BinanceClient& client,
                                                               std::string symbol, std::string side,
                                                               double quantity, double price,
                                                               std::optional<std::string> client_order_id) {
  OrderOutcome outcome = co_await create_futures_limit_order_outcome(client, std::move(symbol), std::move(side),
                                                                     quantity, price, std::move(client_order_id));
  co_return std::move(outcome.order);
}

// ---- cancellation ---------------------------------------------------------------------------

runtime::Task<Result<nlohmann::json>> cancel_futures_order(const BinanceClient& client,
                                                           std::string symbol, std::uint64_t order_id) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();
  std::optional<BinanceCredentials> credentials = get_credentials(client);
  if (!credentials || credentials->apiKey.empty() || credentials->secretKey.empty())
    co_return fail("API credentials not set");

  // The exchange's time, measured now: it also corrects later requests of this client.
  std::int64_t timestamp = 0;
  Result<std::int64_t> server_time = co_await sync_server_time(client);
  if (server_time) {
    timestamp = *server_time;
  } else {
    log::warn(kLogTarget, "⚠️ Sunucu zamanı alınamadı, yerel zaman kullanılıyor");
    timestamp = local_time_ms(client);
  }

  ApiRequest request;
  request.method = "DELETE";
  request.path = "/" + get_api_version(client) + "/order";
  request.params.add("symbol", symbol).add("orderId", order_id);
  request.recv_window = 5000;
  request.timestamp = timestamp;
  request.pass_gate = false;  // passed above
  // A timestamp refusal: one more synchronisation and one more DELETE.
  request.clock_retry = ClockRetry::resync;
  request.clock_error_markers = {"Timestamp for this request"};
  request.keep_first_answer = [](const ApiResponse& first) {
    // Only says that the retry follows; the answer is never kept back.
    if (first.body.find("Timestamp for this request") != std::string::npos)
      log::warn(kLogTarget, "Cancel order timestamp hatası, sunucu zamanı ile yeniden deneniyor...");
    return false;
  };
  request.send_error = "Failed to send cancel order request";
  request.retry_send_error = "Failed to send cancel order request with server time";
  request.record_weight = true;
  request.record_retry_weight = false;
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();

  if (!answer->ok())
    co_return fail("Order cancellation failed: " + answer->status_text() + " " + answer->body);
  Result<nlohmann::json> cancelled = parse_json_body(answer->body, "Failed to parse cancel response");
  if (cancelled) record_seen_orders(client, *cancelled);
  co_return cancelled;
}

}  // namespace quorvel::binance
