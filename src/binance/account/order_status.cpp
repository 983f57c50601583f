#include "binance/account/order_status.hpp"

#include <utility>

#include "binance/account/seen_orders.hpp"
#include "base/log.hpp"
#include "binance/transport/request.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;

constexpr std::string_view kGetOrderSendError = "Failed to send get order request";
constexpr std::string_view kGetOrderRetrySendError = "Failed to send get order request with server time";

std::optional<std::string> text_of(const json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_of(const json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace

records::FuturesOrder read_single_order_answer(const json& answer, const std::string& symbol, std::uint64_t order_id) {
  records::FuturesOrder order;
  order.orderId = order_id;
  order.symbol = symbol;
  order.origQty = "0";
  order.price = "0";
  if (!answer.is_object()) return order;
  if (auto it = answer.find("orderId"); it != answer.end()) {
    if (it->is_number_unsigned()) order.orderId = it->get<std::uint64_t>();
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) order.orderId = it->get<std::uint64_t>();
  }
  if (auto it = answer.find("time"); it != answer.end()) {
    // A negative time is carried as its two's-complement pattern, as the interface reads it.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      order.time = it->get<std::uint64_t>();
    else if (it->is_number_integer() && !it->is_number_unsigned())
      order.time = static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  order.symbol = text_of(answer, "symbol").value_or(symbol);
  order.side = text_of(answer, "side").value_or("");
  order.origQty = text_of(answer, "origQty").value_or("0");
  order.executedQty = text_of(answer, "executedQty");
  order.avgPrice = text_of(answer, "avgPrice");
  order.cumQuote = text_of(answer, "cumQuote");
  order.price = text_of(answer, "price").value_or("0");
  order.status = text_of(answer, "status").value_or("");
  order.type = text_of(answer, "type").value_or("");
  order.reduceOnly = bool_of(answer, "reduceOnly");
  order.closePosition = bool_of(answer, "closePosition");
  order.positionSide = text_of(answer, "positionSide");
  order.clientOrderId = text_of(answer, "clientOrderId");
  return order;
}

runtime::Task<Result<records::FuturesOrder>> get_futures_order(const BinanceClient& client, std::string symbol,
                                                               std::uint64_t order_id) {
  ApiRequest request;
  request.path = "/" + get_api_version(client) + "/order";
  request.params.add("symbol", symbol).add("orderId", order_id);
  request.recv_window = 5000;
  request.clock_retry = ClockRetry::futures_server_time;
  request.clock_error_markers = {"Timestamp for this request"};
  request.send_error = std::string(kGetOrderSendError);
  request.retry_send_error = std::string(kGetOrderRetrySendError);
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return bare_send_failure(answer.error(), {kGetOrderRetrySendError, kGetOrderSendError});
  // The road sent the one repeat already; the line still tells why there were two.
  if (answer->retried) log::warn(kLogTarget, "Get order timestamp hatası, sunucu zamanı ile yeniden deneniyor...");
  if (!answer->ok()) co_return fail("Get order failed: " + answer->status_text() + " " + answer->body);
  Result<json> document = parse_json_body(answer->body, "get order");
  if (!document) co_return fail("Failed to parse get order response");
  if (document->is_object()) record_seen_orders(client, *document);
  co_return read_single_order_answer(*document, symbol, order_id);
}

runtime::Task<Result<nlohmann::json>> get_order_status(const BinanceClient& client, std::string symbol,
                                                       std::uint64_t order_id) {
  ApiRequest request;
  request.path = "/" + get_api_version(client) + "/order";
  request.params.add("symbol", symbol).add("orderId", order_id);
  request.clock_retry = ClockRetry::resync;
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok()) co_return fail("Order query failed: " + answer->status_text() + " " + answer->body);
  Result<nlohmann::json> order = parse_json_body(answer->body, "Failed to parse order response");
  if (!order) co_return order.take_error();
  if (!order->is_object()) co_return fail("Failed to parse order response: not an object");
  record_seen_orders(client, *order);
  co_return order;
}

}  // namespace quorvel::binance
