#pragma once
// The checked limit order road: every LIMIT order the core posts on its own behalf.
//
//   place_checked_limit_order                      gate, number checks, duplicate guard,
//     -> create_futures_limit_order_smart          tick/step rounding, 5 USDT minimum value;
//        -> create_futures_limit_order_with_position_side   position side from the user's
//           (spot: create_futures_limit_order)               direction and the positions held;
//                                                             signed POST, one retry after a
//                                                             clock refusal, error texts.
//
// Sides arrive as "BUY"/"SELL" or the Turkish "ALIŞ"/"SATIŞ" (ASCII letters in any case).

#include <optional>
#include <string>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "binance/orders/orders.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// How the checked road may change an order before it goes out.
struct CheckedLimitOptions {
  // Keep the quantity as asked (a replacement of an order the user sized): never raised to
  // the least order value and never rounded; a quantity off the symbol's step, or an order
  // worth less than the exchange's least value, is refused instead.
  bool keep_quantity = false;
};

// The checked front door. Refuses a quantity or price that is not a positive finite number;
// answers a repeat of an order without explicit position side (same symbol and side within
// 3 s and 0.3 %) with a duplicate answer (orderId 0, status "NEW") instead of sending it;
// rounds to the symbol's tick and step sizes and raises the quantity to the 5 USDT minimum
// value (unless the quantity is kept: CheckedLimitOptions); refuses the order when the
// symbol's filters cannot be read. The refusals of a kept quantity:
//   "Quantity <q> of <SYMBOL> is not a multiple of its step <step>, and it is kept as asked: not sent"
//   "Order value <v> USDT (<q> x <price>) is under the exchange's least order value of <min> USDT
//    for <SYMBOL>, and its quantity is kept as asked: not sent"
runtime::Task<Result<FuturesOrder>> place_checked_limit_order(const BinanceClient& client,
                                                              std::string symbol, std::string side,
                                                              double quantity, double price,
                                                              std::optional<std::string> position_side,
                                                              std::optional<std::string> client_order_id,
                                                              CheckedLimitOptions options = {});

// Chooses the position side (an explicit LONG/SHORT wins; else a buy reduces a short
// position, a sell a long one, and otherwise opens its own side) and posts through
// create_futures_limit_order_with_position_side; on a spot client a plain order.
runtime::Task<Result<FuturesOrder>> create_futures_limit_order_smart(
    const BinanceClient& client, std::string symbol, std::string side, double quantity, double price,
    std::optional<std::string> position_side, std::optional<std::string> client_order_id);

// One signed LIMIT GTC order. Price and quantity are rounded to the symbol's steps (an order
// whose filters cannot be read is refused); `positionSide` is sent only when the account is
// in hedge mode; `newClientOrderId` always (the given id trimmed, or order_client_id's own).
// An identical order of unknown outcome is read first (earlier_order_outcome): found open or
// filled it is the answer, not yet known ended the order is refused. A timestamp refusal leads
// to one clock synchronisation and one second POST, whose known refusals are mapped to the
// user's texts (order_errors.hpp); an answer of unknown outcome is read back (order_settle.hpp).
runtime::Task<Result<FuturesOrder>> create_futures_limit_order_with_position_side(
    const BinanceClient& client, std::string symbol, std::string side,
    std::optional<std::string> position_side, double quantity, double price,
    std::optional<std::string> client_order_id);

// The same, with whether a failed order may still exist on the exchange.
runtime::Task<OrderOutcome> create_futures_limit_order_with_position_side_outcome(
    const BinanceClient& client, std::string symbol, std::string side,
    std::optional<std::string> position_side, double quantity, double price,
    std::optional<std::string> client_order_id);

// The key of the duplicate guard: normalised symbol ":" side upper-cased ":" position side
// upper-cased (or nothing). "btcusdt", "ALIŞ", none -> "BTCUSDT:ALIŞ:".
std::string server_dedupe_key(std::string_view symbol, std::string_view side,
                              const std::optional<std::string>& position_side);

// The invalid-number text of the checked road.
std::string invalid_order_numbers_text(double quantity, double price);

// Rust-like debug form of an optional text: None, or Some("text") with quotes escaped.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace quorvel::binance
