#include "binance/orders/order_settle.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/account/seen_orders.hpp"
#include "binance/transport/request.hpp"
#include "binance/account/wallet.hpp"
#include "binance/transport/signing.hpp"
#include "json/reader.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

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

enum class ReadKind {
  found,      // one open or filled order: `order`
  ended,      // only one order, ended by the exchange: `order`, final only after the window
  missing,    // none
  ambiguous,  // several: `error` says how many
  failed,     // the read failed: `error`
};

struct Read {
  ReadKind kind = ReadKind::failed;
  nlohmann::json order;
  std::string error;
};

std::int64_t earliest_time(const UnansweredOrder& sent) {
  return saturating_sub(sent.timestamp, std::max<std::int64_t>(0, sent.clock_error_ms));
}

std::string checked_text(const UnansweredOrder& sent) {
  if (sent.client_order_id)
    return fmt::format("order with client order id {} of {}", json::quote_for_error(*sent.client_order_id),
                       sent.symbol);
  return fmt::format("{} {} orders of {} since {}", sent.side, sent.type, sent.symbol, earliest_time(sent));
}

bool ended_status(const nlohmann::json& order) {
  auto status = text_field(order, "status");
  if (!status) return false;
  return security::ascii_iequals(*status, "CANCELED") || security::ascii_iequals(*status, "REJECTED") ||
         (status->size() >= 7 && security::ascii_iequals(std::string_view(*status).substr(0, 7), "EXPIRED"));
}

Read read_of(const UnansweredOrderPick& pick) {
  Read read;
  switch (pick.kind) {
    case UnansweredOrderPick::Kind::none:
      read.kind = ReadKind::missing;
      break;
    case UnansweredOrderPick::Kind::one:
      read.kind = ReadKind::found;
      read.order = pick.order;
      break;
    case UnansweredOrderPick::Kind::ended:
      read.kind = ReadKind::ended;
      read.order = pick.order;
      break;
    case UnansweredOrderPick::Kind::several:
      read.kind = ReadKind::ambiguous;
      read.error = fmt::format("{} orders match it", pick.count);
      break;
  }
  return read;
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
    // The newest order under the id: an earlier one the client knew, or one from before the
    // send, is not this order.
    read = read_of(pick_unanswered_order(client, *document, sent));
    record_seen_orders(client, *document);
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
  request.params.add("symbol", sent.symbol).add("startTime", earliest_time(sent));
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
  read = read_of(pick_unanswered_order(client, *document, sent));
  record_seen_orders(client, *document);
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

bool answer_outcome_unknown(int status, std::string_view body) {
  if (status >= 500 && status <= 599) return true;
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  if (!document.is_object()) return false;
  auto code = document.find("code");
  if (code == document.end() || !code->is_number_integer()) return false;
  const std::int64_t value = code->get<std::int64_t>();
  return value == -1006 || value == -1007;
}

std::int64_t unanswered_order_final_at(const UnansweredOrder& sent) {
  return sent.timestamp + static_cast<std::int64_t>(sent.recv_window) + kGatewayDelayMs +
         std::max<std::int64_t>(0, sent.clock_error_ms);
}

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
  // The gateway refuses a timestamp 1 s ahead of the exchange's clock and one older than the
  // receive window; the matching engine takes what the gateway took within 10 s.
  auto time = order.find("time");
  if (time == order.end() || !time->is_number_integer()) return false;
  const std::int64_t at = time->get<std::int64_t>();
  return at >= earliest_time(sent) &&
         at <= sent.timestamp + static_cast<std::int64_t>(sent.recv_window) + kGatewayDelayMs;
}

UnansweredOrderPick pick_unanswered_order(const BinanceClient& client, const nlohmann::json& orders,
                                          const UnansweredOrder& sent) {
  std::vector<const nlohmann::json*> live;
  std::vector<const nlohmann::json*> ended;
  auto consider = [&](const nlohmann::json& order) {
    if (!matches_unanswered_order(order, sent)) return;
    auto id = order.find("orderId");
    if (id != order.end() && id->is_number_unsigned() &&
        seen_before(client, sent.symbol, id->get<std::uint64_t>(), sent.seen_mark))
      return;  // an order the client knew before it sent this one
    (ended_status(order) ? ended : live).push_back(&order);
  };
  if (orders.is_array()) {
    for (const auto& order : orders) consider(order);
  } else {
    consider(orders);
  }
  const std::vector<const nlohmann::json*>& candidates = live.empty() ? ended : live;
  UnansweredOrderPick pick;
  pick.count = candidates.size();
  if (candidates.empty()) return pick;
  if (candidates.size() > 1) {
    pick.kind = UnansweredOrderPick::Kind::several;
    return pick;
  }
  pick.kind = live.empty() ? UnansweredOrderPick::Kind::ended : UnansweredOrderPick::Kind::one;
  pick.order = *candidates.front();
  return pick;
}

runtime::Task<OrderSettlement> settle_unanswered_order(const BinanceClient& client, UnansweredOrder sent) {
  sent.clock_error_ms = timestamp_error_ms(client);
  OrderSettlement settlement;
  settlement.checked = checked_text(sent);
  log::warn(kLogTarget, "⚠️ Order answer lost, reading the exchange: {}", settlement.checked);

  // Until the exchange can no longer take the order, a read that does not find it (or finds
  // only an order the exchange has ended) is read again; a read after that moment is final.
  // A read that fails twice leaves the outcome unknown.
  const std::int64_t final_at = unanswered_order_final_at(sent);
  Read read;
  for (;;) {
    const bool final_read = get_timestamp(client) > final_at;
    read = co_await read_order(client, sent);
    if (read.kind == ReadKind::failed) read = co_await read_order(client, sent);  // once more, at once
    if (read.kind == ReadKind::found || read.kind == ReadKind::ambiguous || read.kind == ReadKind::failed ||
        final_read)
      break;
    const std::int64_t now = get_timestamp(client);
    const std::int64_t wait = std::clamp<std::int64_t>(final_at - now + 1, 1, kSettleReadIntervalMs);
    co_await client.clock().sleep_for(std::chrono::milliseconds(wait));
  }

  switch (read.kind) {
    case ReadKind::found:
    case ReadKind::ended:
      settlement.finding = OrderSettlement::Finding::placed;
      settlement.order = std::move(read.order);
      log::warn(kLogTarget, "✅ Order found on the exchange: {}", settlement.checked);
      break;
    case ReadKind::missing:
      settlement.finding = OrderSettlement::Finding::not_placed;
      log::warn(kLogTarget, "Order not on the exchange: {}", settlement.checked);
      break;
    case ReadKind::ambiguous:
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
