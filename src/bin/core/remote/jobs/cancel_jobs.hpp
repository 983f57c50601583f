#pragma once
// The cancel jobs: one order cancelled (cancelOrder, paper or live) and one order or every
// order of a symbol removed (deleteOrder / cancelAllOrders). After a cancel the order leaves
// the open-order list, the symbol lists are reconciled and, for a command with an id, the
// acknowledgement is cached and pushed with the fresh lists.

#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

// "Geçersiz sembol parametresi": a symbol that is not an exchange symbol.
inline constexpr const char* kCancelSymbolRefusal = "Geçersiz sembol parametresi";

runtime::Task<void> cancel_order_real_job(CommandContext ctx, CancelOrderJob job);
runtime::Task<void> cancel_order_paper_job(CommandContext ctx, CancelOrderJob job);
// Both modes; order id 0 cancels every open order of the symbol.
runtime::Task<void> delete_order_job(CommandContext ctx, DeleteOrderJob job);

}  // namespace quorvel::core::remote
