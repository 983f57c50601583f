#include "binance/orders/order_settle.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/transport/request.hpp"
#include "binance/account/wallet.hpp"
#include "binance/transport/signing.hpp"
#include "json/reader.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

// Margins around the exchange's own window, for clocks that disagree a little.
constexpr std::int64_t kEarlyMarginMs = 2000;
constexpr std::int64_t kLateMarginMs = 1000;

std::optional<double> decimal_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_string()) return parse_decimal_text(it->get_ref<const std::string&>());
  if (it->is_number()) return it->get<double>();
  return std::nullopt;
}

std::optional<std::string> text_field(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool same_amount(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return false;
  return std::fabs(*a - *b) <= 1e-12 * std::max(1.0, std::max(std::fabs(*a), std::fabs(*b)));
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  return a < std::numeric_limits<std::int64_t>::min() + b ? std::numeric_limits<std::int64_t>::min() : a - b;
}

enum class ReadKind { found, missing, failed };

struct Read {
  ReadKind kind = ReadKind::failed;
  nlohmann::json order;
  std::string error;
};

std::string checked_text(const UnansweredOrder& sent) {
  if (sent.client_order_id)
    return fmt::format("order with client order id {} of {}", json::quote_for_error(*sent.client_order_id),
                       sent.symbol);
  return fmt::format("{} {} orders of {} since {}", sent.side, sent.type, sent.symbol,
                     saturating_sub(sent.timestamp, kEarlyMarginMs));
}

runtime::Task<Read> read_by_client_order_id(const BinanceClient& client, const UnansweredOrder& sent) {
  ApiRequest request;
  request.path = "/" + get_api_version(client) + "/order";
  request.params.add("symbol", sent.symbol).add("origClientOrderId", *sent.client_order_id);
  request.clock_retry = ClockRetry::resync;
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  Read read;
  if (!answer) {
    read.error = answer.error();
    co_return read;
  }
  if (answer->ok()) {
    Result<nlohmann::json> document = parse_json_body(answer->body, "Failed to parse order response");
    if (!document || !document->is_object()) {
      read.error = document ? std::string("Failed to parse order response: not an object") : document.error();
      co_return read;
    }
    read.kind = ReadKind::found;
    read.order = std::move(*document);
    co_return read;
  }
  if (answer->body.find("-2013") != std::string::npos) {  // "Order does not exist."
    read.kind = ReadKind::missing;
    co_return read;
  }
  read.error = answer->status_text() + " " + answer->body;
  co_return read;
}

runtime::Task<Read> read_recent_orders(const BinanceClient& client, const UnansweredOrder& sent) {
  ApiRequest request;
  request.path = "/" + get_api_version(client) + "/allOrders";
  request.params.add("symbol", sent.symbol).add("startTime", saturating_sub(sent.timestamp, kEarlyMarginMs));
  request.clock_retry = ClockRetry::resync;
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  Read read;
  if (!answer) {
    read.error = answer.error();
    co_return read;
  }
  if (!answer->ok()) {
    read.error = answer->status_text() + " " + answer->body;
    co_return read;
  }
  Result<nlohmann::json> document = parse_json_body(answer->body, "Failed to parse order list");
  if (!document || !document->is_array()) {
    read.error = document ? std::string("Failed to parse order list: not an array") : document.error();
    co_return read;
  }
  std::size_t matches = 0;
  for (auto& order : *document) {
    if (!matches_unanswered_order(order, sent)) continue;
    if (++matches == 1) read.order = order;
  }
  if (matches == 0) {
    read.kind = ReadKind::missing;
  } else if (matches == 1) {
    read.kind = ReadKind::found;
  } else {
    read.order = nullptr;
    read.error = fmt::format("{} orders match it", matches);
  }
  co_return read;
}

runtime::Task<Read> read_order(const BinanceClient& client, const UnansweredOrder& sent) {
  if (sent.client_order_id) {
    Read read = co_await read_by_client_order_id(client, sent);
    co_return read;
  }
  Read read = co_await read_recent_orders(client, sent);
  co_return read;
}

}  // namespace

bool matches_unanswered_order(const nlohmann::json& order, const UnansweredOrder& sent) {
  if (!order.is_object()) return false;
  auto symbol = text_field(order, "symbol");
  auto side = text_field(order, "side");
  auto type = text_field(order, "type");
  if (!symbol || !security::ascii_iequals(*symbol, sent.symbol)) return false;
  if (!side || !security::ascii_iequals(*side, sent.side)) return false;
  if (!type || !security::ascii_iequals(*type, sent.type)) return false;
  if (!same_amount(decimal_field(order, "origQty"), parse_decimal_text(sent.quantity))) return false;
  if (sent.price && !same_amount(decimal_field(order, "price"), parse_decimal_text(*sent.price))) return false;
  if (sent.position_side) {
    auto position_side = text_field(order, "positionSide");
    if (!position_side || !security::ascii_iequals(*position_side, *sent.position_side)) return false;
  }
  auto time = order.find("time");
  if (time == order.end() || !time->is_number_integer()) return false;
  const std::int64_t at = time->get<std::int64_t>();
  return at >= saturating_sub(sent.timestamp, kEarlyMarginMs) &&
         at <= sent.timestamp + static_cast<std::int64_t>(sent.recv_window) + kEarlyMarginMs;
}

runtime::Task<OrderSettlement> settle_unanswered_order(const BinanceClient& client, UnansweredOrder sent) {
  OrderSettlement settlement;
  settlement.checked = checked_text(sent);
  log::warn(kLogTarget, "⚠️ Order answer lost, reading the exchange: {}", settlement.checked);

  Read read = co_await read_order(client, sent);
  if (read.kind == ReadKind::failed) read = co_await read_order(client, sent);  // once more, at once
  if (read.kind == ReadKind::missing) {
    // Until the send's window has closed, an order not found yet may still be processed.
    const std::int64_t settled_at =
        sent.timestamp + static_cast<std::int64_t>(sent.recv_window) + kLateMarginMs;
    const std::int64_t now = get_timestamp(client);
    if (now < settled_at) {
      const std::chrono::milliseconds wait(settled_at - now);
      co_await client.clock().sleep_for(wait);
      read = co_await read_order(client, sent);
    }
  }

  switch (read.kind) {
    case ReadKind::found:
      settlement.finding = OrderSettlement::Finding::placed;
      settlement.order = std::move(read.order);
      log::warn(kLogTarget, "✅ Order found on the exchange: {}", settlement.checked);
      break;
    case ReadKind::missing:
      settlement.finding = OrderSettlement::Finding::not_placed;
      log::warn(kLogTarget, "Order not on the exchange: {}", settlement.checked);
      break;
    case ReadKind::failed:
      settlement.finding = OrderSettlement::Finding::unknown;
      settlement.error = std::move(read.error);
      log::error(kLogTarget, "❌ Order outcome unknown: {}: {}", settlement.checked, settlement.error);
      break;
  }
  co_return settlement;
}

std::string unsettled_order_text(const std::string& send_error, const OrderSettlement& settlement) {
  if (settlement.finding == OrderSettlement::Finding::not_placed)
    return send_error + "; not on the exchange: checked " + settlement.checked;
  return send_error + "; order outcome unknown: checked " + settlement.checked + ": " + settlement.error;
}

}  // namespace quorvel::binance
