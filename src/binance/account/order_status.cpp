#include "binance/account/order_status.hpp"

#include <utility>

#include "binance/account/seen_orders.hpp"
#include "binance/transport/request.hpp"

namespace quorvel::binance {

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
