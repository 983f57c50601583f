#pragma once
// Reconciliation re-reads the ground truth of the open orders (the exchange's list in live
// mode, the paper account's in paper mode), puts a copy in the engine's last known orders,
// answers with a short report at once and runs one full order update cycle of the engine in
// the background.

#include <memory>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "records/reconciliation_report.hpp"
#include "runtime/task.hpp"

namespace quorvel::reconciliation {

inline constexpr std::string_view kLogTarget = "quorvel_lib::reconciliation";

// The report, or the exchange's error text (live mode) with nothing changed and no cycle.
// `last_known_orders` may be null.
runtime::Task<Result<records::ReconciliationReport>> run_reconciliation(
    binance::BinanceClient client, std::shared_ptr<core_seams::TradingEngineSeam> engine,
    std::shared_ptr<core_seams::LastKnownOrders> last_known_orders);

// The background cycle: one run_order_update_cycle, its outcome logged.
runtime::Task<void> run_reconciliation_cycle(std::shared_ptr<core_seams::TradingEngineSeam> engine);

}  // namespace quorvel::reconciliation
