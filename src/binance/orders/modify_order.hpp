#pragma once
// Replacing an open futures order (desktop program): the old order is cancelled, the cancel
// is confirmed from the exchange's answer (status CANCELED), and only then is the new LIMIT
// order posted. A cancel that failed (refused, lost, of unknown outcome) is followed by a read
// of the order: one the exchange shows CANCELED is replaced; otherwise nothing is posted and
// the failure says where the original stands (still open, no longer open, unknown). When the
// new one fails after the cancel, the failure says that the old order is gone.
//
// What would make the exchange refuse the new order is checked before the cancel: the
// symbol, the numbers, the rounding to the symbol's step, the least order value and the client
// order id. So a replacement the exchange can never take leaves the old order standing. The
// new quantity is never more than asked: floored to the step, never raised to the least value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "binance/orders/orders.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// Where a replacement stopped.
enum class ModifyStage {
  refused,            // checked and refused before anything was sent; the old order stands
  not_cancelled,      // the cancel failed or was not confirmed; nothing was posted
  new_order_refused,  // cancelled, then the exchange refused the new order
  new_order_unknown,  // cancelled, then the new order's answer was lost: it may exist
  replaced,
};

struct ModifyOutcome {
  ModifyStage stage = ModifyStage::refused;
  Result<FuturesOrder> order = fail("not sent");  // the new order, or the failure's text
};

// The replacement on a futures client. `client_order_id` is sent trimmed when not blank.
// Failure texts (the order operations' own texts after the cause's colon):
//   the gate's text; "API credentials not set"; "Invalid symbol: \"<symbol>\"";
//   "Geçersiz emir ID'si (0). Orijinal emir iptal edilemediği için yeni emir post edilemez.";
//   "Geçersiz emir miktarı veya fiyatı (Infinity/NaN veya <= 0): quantity=…, price=…";
//   "Invalid side: \"<side>\"" (neither BUY nor SELL in any case);
//   "Invalid client order id: \"<id>\""; the filter and rounding refusals of orders.hpp;
//   "The new order's value <v> USDT (<qty> x <price>) is under the exchange's least order value
//    of <min> USDT, and its quantity is not raised: nothing was cancelled, the original order
//    (<id>) is still open";
//   "Orijinal emir (<id>) Binance üzerinde iptal edilemedi: <error>. Yeni emir kesinlikle post edilmedi. <fate>";
//   "Orijinal emir (<id>) Binance üzerinde CANCELED durumuna geçmedi (Dönen durum: <STATUS>). Yeni emir kesinlikle
//    post edilmedi. The original order (<id>) is still open." (or "... is not open; no order was placed in its place.");
//   "cancelled, new order refused: <placement's text>; the original order (<id>) was cancelled and no order is
//    open in its place";
//   "cancelled, new order not confirmed: <placement's text>; the original order (<id>) was cancelled" (the new
//    one may exist on the exchange).
// <fate> is original_fate_text.
runtime::Task<ModifyOutcome> modify_futures_order_outcome(const BinanceClient& client, std::string symbol,
                                                          std::uint64_t order_id, std::string side, double price,
                                                          double quantity, std::optional<std::string> position_side,
                                                          std::optional<std::string> client_order_id);

// The outcome's new order or failure alone.
runtime::Task<Result<FuturesOrder>> modify_futures_order(const BinanceClient& client, std::string symbol,
                                                         std::uint64_t order_id, std::string side, double price,
                                                         double quantity, std::optional<std::string> position_side,
                                                         std::optional<std::string> client_order_id);

// The cancel answer's `status` upper-cased; empty when missing or not a text.
std::string cancel_answer_status(const nlohmann::json& answer);

struct OrderStanding;
// Where an order stands, in words, after a cancel that did not confirm it:
//   "The original order (<id>) is still open (status <S>)."
//   "The original order (<id>) is no longer open (status <S>); no order was placed in its place."
//   "The exchange holds no order <id>; no order was placed in its place."
//   "Where the original order (<id>) stands could not be read (<why>): check the open orders before trying again."
std::string original_fate_text(std::uint64_t order_id, const OrderStanding& standing);

}  // namespace quorvel::binance
