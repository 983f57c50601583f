#pragma once
// Replacing an open futures order (desktop program): the old order is cancelled, the cancel
// is confirmed from the exchange's answer (status CANCELED), and only then is the new LIMIT
// order posted. When the old order cannot be cancelled, nothing is posted; when the new one
// is refused after the cancel, the failure says that the old order is gone.
//
// What would make the exchange refuse the new order is checked before the cancel: the
// symbol, the numbers, the rounding to the symbol's step and the client order id. So a
// replacement the exchange can never take leaves the old order standing.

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
//   "Orijinal emir (<id>) Binance üzerinde iptal edilemedi: <error>. Yeni emir kesinlikle post edilmedi.";
//   "Orijinal emir (<id>) Binance üzerinde CANCELED durumuna geçmedi (Dönen durum: <STATUS>). Yeni emir kesinlikle post edilmedi.";
//   "cancelled, new order refused: <placement's text>";
//   "cancelled, new order not confirmed: <placement's text>" (it may exist on the exchange).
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

}  // namespace quorvel::binance
