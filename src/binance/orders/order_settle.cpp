#include "binance/orders/order_settle.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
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
  const nlohmann::json document = nlohmann::json::parse(body, nullptr, false);
  std::optional<std::int64_t> code;
  std::string message;
  if (document.is_object()) {
    if (auto it = document.find("code"); it != document.end() && it->is_number_integer()) code = it->get<std::int64_t>();
    if (auto it = document.find("msg"); it != document.end() && it->is_string()) message = it->get<std::string>();
  }
  if (code == -1006 || code == -1007 || status == 408) return true;
  if (status < 500 || status > 599) return false;
  // The exchange's 5xx answers that it names a failed operation.
  if (status == 503 &&
      (message == "Service Unavailable." || message == "Internal error; unable to process your request. Please try again."))
    return false;
  if (message == "Request occur unknown error." || code == -1008) return false;
  return true;
}

std::int64_t unanswered_order_reads_end_at(const UnansweredOrder& sent) {
  return sent.timestamp + static_cast<std::int64_t>(sent.recv_window) + kSettleLookMs +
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
  // The gateway refuses a timestamp 1 s ahead of the exchange's clock, so nothing before the
  // timestamp (less the clock's error) is the order. Its client order id names it however
  // late it reached the book; without one, a later twin could not be told from it.
  auto time = order.find("time");
  if (time == order.end() || !time->is_number_integer()) return false;
  const std::int64_t at = time->get<std::int64_t>();
  if (at < earliest_time(sent)) return false;
  return sent.client_order_id ||
         at <= sent.timestamp + static_cast<std::int64_t>(sent.recv_window) + kSettleLookMs;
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

  // Until 10 s past the receive window, a read that does not find the order (or finds only an
  // order the exchange has ended) is made again; a read that fails twice in a row ends them.
  const std::int64_t end_at = unanswered_order_reads_end_at(sent);
  Read read;
  for (;;) {
    const bool last_read = get_timestamp(client) > end_at;
    read = co_await read_order(client, sent);
    if (read.kind == ReadKind::failed) read = co_await read_order(client, sent);  // once more, at once
    if (read.kind == ReadKind::found || read.kind == ReadKind::ambiguous || read.kind == ReadKind::failed || last_read)
      break;
    const std::int64_t now = get_timestamp(client);
    const std::int64_t wait = std::clamp<std::int64_t>(end_at - now + 1, 1, kSettleReadIntervalMs);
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
      settlement.finding = OrderSettlement::Finding::unknown;
      settlement.not_found = true;
      settlement.error = "not found on the exchange yet";
      log::error(kLogTarget, "❌ Order outcome unknown: {}: not found yet, the exchange may still execute it",
                 settlement.checked);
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
  return send_error + "; order outcome unknown: checked " + settlement.checked + ": " + settlement.error +
         "; the exchange may still execute it: check its open orders and positions before placing it again";
}

// ---- where a known order stands ---------------------------------------------------------------

runtime::Task<OrderStanding> read_order_standing(const BinanceClient& client, std::string symbol,
                                                 std::uint64_t order_id) {
  ApiRequest request;
  request.path = "/" + get_api_version(client) + "/order";
  request.params.add("symbol", symbol).add("orderId", order_id);
  request.clock_retry = ClockRetry::resync;
  request.timeout = std::chrono::seconds(10);
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  OrderStanding read;
  if (!answer) {
    read.detail = answer.error();
    co_return read;
  }
  if (answer->ok()) {
    nlohmann::json order = nlohmann::json::parse(answer->body, nullptr, false);
    std::optional<std::string> status = order.is_object() ? text_field(order, "status") : std::nullopt;
    if (!status) {
      read.detail = "Failed to parse order response";
      co_return read;
    }
    record_seen_orders(client, order);
    read.status = *status;
    read.detail = "status " + *status;
    read.order = std::move(order);
    const std::string upper = security::ascii_upper(*status);
    if (upper == "NEW" || upper == "PARTIALLY_FILLED") read.state = OrderStanding::State::open;
    else if (upper == "FILLED" || ended_status(read.order)) read.state = OrderStanding::State::ended;
    co_return read;
  }
  if (answer->body.find("-2013") != std::string::npos) {  // "Order does not exist."
    read.state = OrderStanding::State::missing;
    read.detail = "not on the exchange";
    co_return read;
  }
  read.detail = answer->status_text() + " " + answer->body;
  co_return read;
}

// ---- identical orders while one is unsettled ------------------------------------------------

struct UnsettledOrders {
  std::mutex mutex;
  struct Entry {
    std::string intent;
    UnansweredOrder order;
    // On the client's clock: when it was noted, or last held an identical order back.
    std::int64_t last_asked_ms = 0;
  };
  std::vector<Entry> entries;  // oldest first
};

namespace {

std::shared_ptr<UnsettledOrders> unsettled_orders_of(const BinanceClient& client) {
  return client.shared().unsettled_orders.with([](std::shared_ptr<UnsettledOrders>& slot) {
    if (!slot) slot = std::make_shared<UnsettledOrders>();
    return slot;
  });
}

}  // namespace

std::string order_intent_key(const BinanceClient& client, const UnansweredOrder& order) {
  std::optional<BinanceCredentials> credentials = get_credentials(client);
  std::string key = credentials ? credentials->apiKey : std::string();
  for (const std::string& part :
       {get_market_type(client), security::ascii_upper(order.symbol), security::ascii_upper(order.side),
        security::ascii_upper(order.type), order.quantity, order.price.value_or(""),
        security::ascii_upper(order.position_side.value_or(""))}) {
    key += '|';
    key += part;
  }
  return key;
}

void note_unsettled_order(const BinanceClient& client, const UnansweredOrder& order) {
  if (!order.client_order_id) return;  // nothing to read it back by
  std::shared_ptr<UnsettledOrders> notes = unsettled_orders_of(client);
  std::lock_guard lock(notes->mutex);
  notes->entries.push_back(UnsettledOrders::Entry{order_intent_key(client, order), order, local_time_ms(client)});
  if (notes->entries.size() > kMaxUnsettledOrders) notes->entries.erase(notes->entries.begin());
}

std::size_t unsettled_order_count(const BinanceClient& client) {
  std::shared_ptr<UnsettledOrders> notes = unsettled_orders_of(client);
  std::lock_guard lock(notes->mutex);
  return notes->entries.size();
}

runtime::Task<std::optional<EarlierUnsettled>> check_earlier_unsettled(const BinanceClient& client,
                                                                        UnansweredOrder order) {
  const std::string intent = order_intent_key(client, order);
  std::shared_ptr<UnsettledOrders> notes = unsettled_orders_of(client);
  std::optional<UnansweredOrder> earlier;
  std::int64_t last_asked_ms = 0;
  {
    std::lock_guard lock(notes->mutex);
    for (const UnsettledOrders::Entry& entry : notes->entries)
      if (entry.intent == intent) {  // the newest
        earlier = entry.order;
        last_asked_ms = entry.last_asked_ms;
      }
  }
  if (!earlier) co_return std::nullopt;

  Read read = co_await read_order(client, *earlier);
  if (read.kind == ReadKind::failed) read = co_await read_order(client, *earlier);
  EarlierUnsettled out;
  if (read.kind == ReadKind::found || read.kind == ReadKind::ended) {
    {
      std::lock_guard lock(notes->mutex);
      std::erase_if(notes->entries, [&](const UnsettledOrders::Entry& e) {
        return e.intent == intent && e.order.client_order_id == earlier->client_order_id;
      });
    }
    // Ended by the exchange (cancelled, expired, refused): nothing of it stands, the new one goes.
    if (read.kind == ReadKind::ended) co_return std::nullopt;
    // Filled, it answers only a retry: an identical order asked for within kUnsettledRetryWindow
    // of its noting or of the last identical order it held back. One asked for later is an
    // order of its own (a grid's next entry at the same level) and goes out.
    const std::optional<std::string> status = text_field(read.order, "status");
    if (status && security::ascii_iequals(*status, "FILLED") &&
        local_time_ms(client) - last_asked_ms > kUnsettledRetryWindow.count()) {
      log::warn(kLogTarget, "An identical order of unknown outcome filled long before this one ({}): this one is sent",
                checked_text(*earlier));
      co_return std::nullopt;
    }
    // It reached the book after all: that is the answer, and sending it again would double it.
    log::warn(kLogTarget, "✅ An identical order of unknown outcome reached the exchange ({}): not sent again",
              checked_text(*earlier));
    out.order = std::move(read.order);
    co_return out;
  }
  {
    std::lock_guard lock(notes->mutex);
    for (UnsettledOrders::Entry& entry : notes->entries)
      if (entry.intent == intent && entry.order.client_order_id == earlier->client_order_id)
        entry.last_asked_ms = local_time_ms(client);
  }
  out.refusal = fmt::format(
      "Order not sent: an identical order (client order id {}) sent at {} has an unknown outcome and the exchange may "
      "still execute it: check its open orders and positions before placing it again",
      json::quote_for_error(earlier->client_order_id.value_or("")), earlier->timestamp);
  log::warn(kLogTarget, "🛑 {}", out.refusal);
  co_return out;
}

}  // namespace quorvel::binance
