#include "binance/orders/market_orders.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "binance/account/seen_orders.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/order_settle.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::binance {
namespace {

// The first timestamp: the spot exchange's clock on spot (the local clock less 2 s when it
// cannot be read), else the client's corrected clock.
runtime::Task<std::int64_t> first_timestamp(const BinanceClient& client, bool spot) {
  if (!spot) co_return get_timestamp(client);
  Result<std::int64_t> server_time = co_await get_spot_server_time(client);
  co_return server_time ? *server_time : local_time_ms(client) - 2000;
}

bool has_nonzero_digit(std::string_view text) {
  return text.find_first_of("123456789") != std::string_view::npos;
}

// A hedge-mode close: a SELL of the LONG leg or a BUY of the SHORT leg.
bool closes_hedge_leg(std::string_view side, const std::optional<std::string>& position_side) {
  if (!position_side) return false;
  return (side == "SELL" && security::ascii_iequals(*position_side, "LONG")) ||
         (side == "BUY" && security::ascii_iequals(*position_side, "SHORT"));
}

}  // namespace

std::string market_quantity_text(double quantity, double step) {
  const double rounded = round_to_step(quantity, step);
  const int decimals = (step > 0 && std::isfinite(step)) ? step_decimals(step) : 0;
  if (decimals <= 0) return fmt::format("{:.0f}", rounded);
  return fmt::format("{:.{}f}", rounded, decimals);
}

runtime::Task<MarketOrderOutcome> create_futures_market_order_outcome(
    const BinanceClient& client, std::string symbol, std::string side, double quantity,
    std::optional<std::string> position_side, bool reduce_only,
    std::optional<std::string> client_order_id) {
  MarketOrderOutcome out;
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) {
    out.answer = admitted.take_error();
    co_return out;
  }
  if (!get_credentials(client)) {
    out.answer = fail("API credentials not set");
    co_return out;
  }

  // The step size before anything is sent: without it the quantity would go out unrounded,
  // and one that rounds to nothing is no order. Neither refusal sends a request.
  Result<SymbolFilters> filters = co_await get_symbol_filters(client, symbol);
  if (!filters) {
    out.answer = fail(order_filters_unreadable_text(symbol, filters.error()));
    co_return out;
  }
  const double step = filters->step_size;
  const std::string quantity_text = market_quantity_text(quantity, step);
  if (!(round_to_step(quantity, step) > 0) || !has_nonzero_digit(quantity_text)) {
    out.answer = fail(rounded_to_zero_text(quantity, step));
    co_return out;
  }

  const bool spot = get_market_type(client) == "spot";
  const std::int64_t timestamp = co_await first_timestamp(client, spot);

  ApiRequest request;
  request.method = "POST";
  request.path = "/" + get_api_version(client) + "/order";
  request.params.add("symbol", symbol)
      .add("side", symbol_utils::to_upper_unicode(side))
      .add("type", "MARKET")
      .add("quantity", quantity_text);
  // Every order carries a client order id: an answer lost on the way is read back by it.
  const std::string sent_id = order_client_id(client, client_order_id);
  request.params.add("newClientOrderId", sent_id);
  if (position_side && !spot) request.params.add("positionSide", *position_side);
  UnansweredOrder sent;  // for a read, should the answer be lost
  sent.symbol = symbol;
  sent.side = symbol_utils::to_upper_unicode(side);
  sent.type = "MARKET";
  sent.quantity = quantity_text;
  sent.client_order_id = sent_id;
  if (position_side && !spot) sent.position_side = position_side;
  if (reduce_only && !position_side && !spot) request.params.add("reduceOnly", "true");

  // An identical order of unknown outcome may still execute: it is read first, and this one
  // goes out only once it is known ended. An order that can only reduce a position is sent
  // whatever the first did (the exchange refuses it once nothing is left to reduce).
  if (!reduce_only && !closes_hedge_leg(sent.side, sent.position_side)) {
    std::optional<EarlierUnsettled> earlier = co_await check_earlier_unsettled(client, sent);
    if (earlier) {
      if (earlier->order) out.answer = std::move(*earlier->order);
      else out.answer = fail(std::move(earlier->refusal));
      co_return out;
    }
  }
  request.timestamp = timestamp;
  request.recv_window = spot ? 10000 : 5000;
  request.pass_gate = false;  // passed above
  // The exchange refuses a stale timestamp before it looks at the order: the one resend.
  request.clock_retry = spot ? ClockRetry::spot_server_time : ClockRetry::futures_server_time;
  request.clock_error_markers = {"Timestamp for this request", "-1021"};
  request.send_error = "Failed to send market order request";
  request.retry_send_error = "Failed to send market order request (retry)";
  request.record_weight = true;
  request.record_retry_weight = false;
  sent.seen_mark = seen_orders_mark(client);  // every id seen so far is not this order
  ApiOutcome outcome = co_await call_api_outcome(client, std::move(request));
  Result<ApiResponse>& answer = outcome.answer;
  std::optional<std::string> unsettled;  // the failure of an order that may be on the exchange
  if (!answer && outcome.unanswered) unsettled = answer.error();
  if (answer && !answer->ok() && answer_outcome_unknown(answer->status, answer->body))
    unsettled = "Market order failed: " + answer->status_text() + " " + answer->body;
  if (unsettled) {
    // It may have reached the exchange, and may have filled: read it back, never send it again.
    sent.timestamp = outcome.timestamp;
    sent.recv_window = outcome.recv_window;
    OrderSettlement settlement = co_await settle_unanswered_order(client, std::move(sent));
    if (settlement.finding == OrderSettlement::Finding::placed) {
      out.answer = std::move(settlement.order);
      co_return out;
    }
    note_unsettled_order(client, sent);
    out.answer = fail(unsettled_order_text(*unsettled, settlement));
    out.outcome_unknown = true;
    co_return out;
  }
  if (!answer) {
    out.answer = answer.take_error();
    co_return out;
  }
  if (!answer->ok()) {
    out.answer = fail("Market order failed: " + answer->status_text() + " " + answer->body);
    co_return out;
  }
  out.answer = parse_json_body(answer->body, "Failed to parse market order response");
  if (out.answer) record_seen_orders(client, *out.answer);
  co_return out;
}

runtime::Task<Result<nlohmann::json>> create_futures_market_order(
    const BinanceClient& client, std::string symbol, std::string side, double quantity,
    std::optional<std::string> position_side, bool reduce_only,
    std::optional<std::string> client_order_id) {
  MarketOrderOutcome outcome = co_await create_futures_market_order_outcome(
      client, std::move(symbol), std::move(side), quantity, std::move(position_side), reduce_only,
      std::move(client_order_id));
  co_return std::move(outcome.answer);
}

runtime::Task<Result<nlohmann::json>> cancel_all_open_orders(const BinanceClient& client,
                                                             std::string symbol) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();
  if (!get_credentials(client)) co_return fail("API credentials not set");

  const bool spot = get_market_type(client) == "spot";
  const std::int64_t timestamp = co_await first_timestamp(client, spot);

  ApiRequest request;
  request.method = "DELETE";
  request.path = "/" + get_api_version(client) + (spot ? "/openOrders" : "/allOpenOrders");
  request.params.add("symbol", symbol);
  request.timestamp = timestamp;
  request.recv_window = spot ? 10000 : 5000;
  request.pass_gate = false;  // passed above
  request.clock_retry = spot ? ClockRetry::spot_server_time : ClockRetry::futures_server_time;
  request.clock_error_markers = {"Timestamp for this request", "-1021"};
  request.send_error = "Failed to send cancel all open orders request";
  request.retry_send_error = "Failed to send cancel all open orders request (retry)";
  request.record_weight = true;
  request.record_retry_weight = false;
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok())
    co_return fail("Cancel all open orders failed: " + answer->status_text() + " " + answer->body);
  co_return parse_json_body(answer->body, "Failed to parse cancel all open orders response");
}

}  // namespace quorvel::binance
