#pragma once
// Batches of orders (batchClosePositions) and batch cancels (batchCancelOrders), in paper and
// real mode. Each job runs its items one after another and acknowledges once at its end with
// the counts of what was done ("count", "affectedCount"), what was refused ("failedCount",
// "failures": [{"symbol"[, "orderId"], "error"}]) and what named nothing to do
// ("skippedCount"). "ok" and "success" are true only when no item failed and something was
// done, or nothing was asked; otherwise "error" says why: "<failed> of <tried> failed: <first
// error>" when some were done, the nothing-done text when none was. Every order carries a
// client order id: the item's own, or one made with the badge of what the order does
// (item_badge).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "bin/core/remote/jobs.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote::batch {

runtime::Task<void> batch_orders_real_job(std::shared_ptr<CoreState> state, BatchOrdersJob job);
runtime::Task<void> batch_orders_paper_job(std::shared_ptr<CoreState> state, BatchOrdersJob job);
runtime::Task<void> batch_cancel_orders_real_job(std::shared_ptr<CoreState> state, BatchCancelOrdersJob job);
runtime::Task<void> batch_cancel_orders_paper_job(std::shared_ptr<CoreState> state, BatchCancelOrdersJob job);

// The symbol an item names, trimmed and upper-cased, when it is 2 to 20 of A-Z and 0-9.
std::optional<std::string> checked_symbol(std::string_view raw);
// "Invalid symbol: <the text as a JSON string>".
std::string invalid_symbol_text(std::string_view raw);
// The order id of a cancel item: a positive whole number (a JSON number, or a text of
// digits with an optional "+"); 0 for anything else.
std::uint64_t item_order_id(const nlohmann::json& value);
// "<badge>_<now_ms>_<n>", n the process's next client order sequence number.
std::string generated_client_order_id(char badge, std::int64_t now_ms);
// The exchange's side of an item: "BUY" for buy or alış, "SELL" for sell or satış (trimmed,
// letters in any case); none for any other text.
std::optional<std::string> item_order_side(std::string_view raw);

// The badge of an item's generated client order id, after what the order does: 'M' for a
// batch of new orders (the manual codes); otherwise 'C' when it reduces a leg the account
// holds on the symbol (a SELL of the LONG leg, a BUY of the SHORT leg; without a position
// side, or "BOTH": a SELL of a net long, a BUY of a net short), else 'M' (it opens one).
char item_badge(bool manual_batch, std::string_view side, const std::optional<std::string>& position_side,
                const std::vector<records::FuturesSymbolPosition>& positions, std::string_view symbol);

}  // namespace quorvel::core::remote::batch
