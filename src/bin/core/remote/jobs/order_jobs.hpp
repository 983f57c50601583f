#pragma once
// The jobs of the remote createOrder and editOrder commands: one manual LIMIT order placed,
// or one open order replaced by a new one, on the exchange or in the paper account. Each
// runs once as a task of its own; it reports through its console lines, the command's
// acknowledgement (cached and pushed with a fresh view of the open orders and the symbol
// lists) and, for a paper order it cancels, a "backend-order-canceled" event.
//
// Before any request a job refuses what cannot be an order: a symbol that is not 2 to 20
// capital letters and digits, a quantity or price that is not a positive finite number, a
// quantity that rounds to nothing on the symbol's step, and (edit) an order id of 0. An edit
// places its new order only once the old one is known not to be live any more: cancelled,
// filled, ended or unknown to the exchange. Never two live orders where the user wanted one.

#include <string>
#include <string_view>

#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs.hpp"
#include "bin/core/remote/jobs/job_checks.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

runtime::Task<void> create_order_real_job(CommandContext ctx, PlaceOrderJob job);
runtime::Task<void> create_order_paper_job(CommandContext ctx, PlaceOrderJob job);
runtime::Task<void> edit_order_real_job(CommandContext ctx, PlaceOrderJob job);
runtime::Task<void> edit_order_paper_job(CommandContext ctx, PlaceOrderJob job);

// The code of a margin refusal in the acknowledgement, and of every other refusal.
inline constexpr int kMarginRefusalCode = -2019;
inline constexpr int kOrderRefusalCode = -1;

// "Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: $<required>,
// Kullanılabilir: $<available>", both with two decimals.
std::string paper_margin_text(double required, double available);
// The same with "Binance: " in front.
std::string exchange_margin_text(double required, double available);
// An exchange refusal for margin: the text holds "-2019", or "margin is insufficient" in any
// letter case.
bool is_margin_refusal(std::string_view error);
// 2 to 20 characters, each A-Z or 0-9: the jobs' one symbol check.
inline bool is_order_symbol(std::string_view symbol) { return is_exchange_symbol(symbol); }

// The refusal of a repeat that the exchange layer's duplicate guard did not send.
inline constexpr std::string_view kDuplicateOrderText =
    "Duplicate order not sent: the same order was placed within the last 3 seconds";

}  // namespace quorvel::core::remote
