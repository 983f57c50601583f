#include "binance/orders/modify_order.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/order_settle.hpp"
#include "binance/orders/order_symbol.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "order_badges/client_order_id.hpp"
#include "symbol_utils.hpp"

namespace quorvel::binance {
namespace {

ModifyOutcome stopped(ModifyStage stage, std::string text) {
  ModifyOutcome out;
  out.stage = stage;
  out.order = fail(std::move(text));
  return out;
}

// The exchange refused the order for its precision or its value: the filters held may be
// older than the exchange's, so the next order reads them anew.
bool refused_for_filters(std::string_view text) {
  for (std::string_view marker : {"-1111", "Precision is over the maximum", "Precision hatası", "-4164",
                                  "Order's notional must be no smaller", "Notional hatası", "-4014", "-4023"})
    if (text.find(marker) != std::string_view::npos) return true;
  return false;
}

// Outside text JSON-quoted, so its quotes and control characters stay harmless in a message.
std::string quote_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string original_fate_text(std::uint64_t order_id, const OrderStanding& standing) {
  switch (standing.state) {
    case OrderStanding::State::open:
      return fmt::format("The original order ({}) is still open (status {}).", order_id, standing.status);
    case OrderStanding::State::ended:
      return fmt::format("The original order ({}) is no longer open (status {}); no order was placed in its place.",
                         order_id, standing.status);
    case OrderStanding::State::missing:
      return fmt::format("The exchange holds no order {}; no order was placed in its place.", order_id);
    case OrderStanding::State::unknown:
      break;
  }
  return fmt::format(
      "Where the original order ({}) stands could not be read ({}): check the open orders before trying again.",
      order_id, standing.detail);
}

std::string cancel_answer_status(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("status");
  if (it == answer.end() || !it->is_string()) return {};
  return symbol_utils::to_upper_unicode(it->get_ref<const std::string&>());
}

runtime::Task<ModifyOutcome> modify_futures_order_outcome(const BinanceClient& client, std::string symbol,
                                                          std::uint64_t order_id, std::string side, double price,
                                                          double quantity, std::optional<std::string> position_side,
                                                          std::optional<std::string> client_order_id) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return stopped(ModifyStage::refused, admitted.error());

  const std::string normalized = symbol_utils::normalize_symbol(symbol);
  if (!is_order_symbol(normalized)) co_return stopped(ModifyStage::refused, invalid_symbol_text(symbol));

  std::optional<BinanceCredentials> credentials = get_credentials(client);
  if (!credentials || credentials->apiKey.empty() || credentials->secretKey.empty())
    co_return stopped(ModifyStage::refused, "API credentials not set");

  // The signed cancel and the new order below use the offset measured here; a failed
  // measurement keeps the one held.
  Result<std::int64_t> server_time = co_await sync_server_time(client);
  (void)server_time;

  if (order_id == 0)
    co_return stopped(ModifyStage::refused,
                      "Geçersiz emir ID'si (0). Orijinal emir iptal edilemediği için yeni emir post edilemez.");

  // What the placement would refuse after the cancel is refused now, while the old order
  // still stands.
  if (!std::isfinite(quantity) || !std::isfinite(price) || quantity <= 0 || price <= 0)
    co_return stopped(ModifyStage::refused, invalid_order_numbers_text(quantity, price));
  const std::string upper_side = symbol_utils::to_upper_unicode(side);
  if (upper_side != "BUY" && upper_side != "SELL")
    co_return stopped(ModifyStage::refused, "Invalid side: " + quote_text(side));
  if (client_order_id) {
    const std::string trimmed = symbol_utils::trim_unicode(*client_order_id);
    if (!trimmed.empty() && !order_badges::is_valid_client_order_id(trimmed))
      co_return stopped(ModifyStage::refused, "Invalid client order id: " + quote_text(trimmed));
  }
  Result<SymbolFilters> filters = co_await get_order_filters(client, normalized);
  if (!filters) co_return stopped(ModifyStage::refused, filters.error());
  // The new order never holds more than the user asked: the quantity is floored to the step,
  // never rounded up, and never raised to the least order value.
  const double new_quantity = floor_to_step(quantity, filters->step_size);
  if (!(new_quantity > 0))
    co_return stopped(ModifyStage::refused, rounded_to_zero_text(quantity, filters->step_size));
  const double new_price = round_to_step(price, filters->tick_size);
  const double value = new_quantity * new_price;
  if (value < filters->min_notional - 1e-9)
    co_return stopped(ModifyStage::refused,
                      fmt::format("The new order's value {} USDT ({} x {}) is under the exchange's least order value of "
                                  "{} USDT, and its quantity is not raised: nothing was cancelled, the original order "
                                  "({}) is still open",
                                  display_number(std::round(value * 1e8) / 1e8), display_number(new_quantity),
                                  display_number(new_price), display_number(filters->min_notional), order_id));

  log::info(kLogTarget, "🔄 [modify_futures_order] Futures order modify starting: canceling orderId={} on {}",
            order_id, normalized);
  Result<nlohmann::json> cancelled = co_await cancel_futures_order(client, normalized, order_id);
  if (!cancelled) {
    // The cancel's answer was refused, lost or of unknown outcome: where the order stands is
    // read, and only an order the exchange shows cancelled is replaced.
    const std::string refusal = fmt::format(
        "Orijinal emir ({}) Binance üzerinde iptal edilemedi: {}. Yeni emir kesinlikle post edilmedi.", order_id,
        cancelled.error());
    OrderStanding standing = co_await read_order_standing(client, normalized, order_id);
    if (!(standing.state == OrderStanding::State::ended && cancel_answer_status(standing.order) == "CANCELED"))
      co_return stopped(ModifyStage::not_cancelled, refusal + " " + original_fate_text(order_id, standing));
    log::warn(kLogTarget, "✅ [modify_futures_order] Order {} reads CANCELED on Binance after its cancel failed: {}",
              order_id, log::escape_for_log(cancelled.error()));
  } else {
    const std::string status = cancel_answer_status(*cancelled);
    if (status != "CANCELED") {
      const bool open = status == "NEW" || status == "PARTIALLY_FILLED";
      co_return stopped(ModifyStage::not_cancelled,
                        fmt::format("Orijinal emir ({}) Binance üzerinde CANCELED durumuna geçmedi (Dönen durum: {}). "
                                    "Yeni emir kesinlikle post edilmedi. {}",
                                    order_id, status,
                                    open ? fmt::format("The original order ({}) is still open.", order_id)
                                         : fmt::format("The original order ({}) is not open; no order was placed in "
                                                       "its place.",
                                                       order_id)));
    }
  }
  log::info(kLogTarget,
            "✅ [modify_futures_order] Order {} confirmed CANCELED on Binance. Proceeding to post new order...",
            order_id);

  // The placement sends the id trimmed.
  const std::string sent_id = client_order_id ? symbol_utils::trim_unicode(*client_order_id) : std::string();
  OrderOutcome placed = co_await create_futures_limit_order_with_position_side_outcome(
      client, normalized, std::move(side), std::move(position_side), new_quantity, price, std::move(client_order_id));
  if (!placed.order) {
    std::string cause = placed.order.error();
    log::error(kLogTarget, "❌ [modify_futures_order] Order {} cancelled, new order failed: {}", order_id, cause);
    if (refused_for_filters(cause)) co_await forget_symbol_filters(client, normalized);
    if (placed.may_exist)
      co_return stopped(ModifyStage::new_order_unknown,
                        fmt::format("cancelled, new order not confirmed: {}; the original order ({}) was cancelled",
                                    cause, order_id));
    co_return stopped(ModifyStage::new_order_refused,
                      fmt::format("cancelled, new order refused: {}; the original order ({}) was cancelled and no "
                                  "order is open in its place",
                                  cause, order_id));
  }
  log::info(kLogTarget,
            "✅ [modify_futures_order] Futures order replaced successfully: newOrderId={}, clientOrderId={}",
            placed.order->orderId, sent_id);
  ModifyOutcome out;
  out.stage = ModifyStage::replaced;
  out.order = std::move(placed.order);
  co_return out;
}

runtime::Task<Result<FuturesOrder>> modify_futures_order(const BinanceClient& client, std::string symbol,
                                                         std::uint64_t order_id, std::string side, double price,
                                                         double quantity, std::optional<std::string> position_side,
                                                         std::optional<std::string> client_order_id) {
  ModifyOutcome outcome = co_await modify_futures_order_outcome(client, std::move(symbol), order_id, std::move(side),
                                                                price, quantity, std::move(position_side),
                                                                std::move(client_order_id));
  co_return std::move(outcome.order);
}

}  // namespace quorvel::binance
