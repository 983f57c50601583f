#pragma once
// Reconciliation re-reads the ground truth of the open orders (the exchange's list in live
// mode, the paper account's in paper mode), puts a copy in the engine's last known orders,
// answers with a short report at once and runs one full order update cycle of the engine in
// the background.

#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "records/reconciliation_report.hpp"
#include "runtime/task.hpp"

namespace quorvel::reconciliation {

inline constexpr std::string_view kLogTarget = "quorvel_lib::reconciliation";

// What the caller lays over the orders read as they are cached, under the cache's lock (the
// changes it has seen since the read went out); none: the orders are cached as read.
using OrdersOverlay = std::function<std::vector<records::FuturesOrder>(std::vector<records::FuturesOrder>)>;

// The report, or the exchange's error text (live mode) with nothing changed and no cycle.
// `last_known_orders` may be null. The report counts the orders as read.
runtime::Task<Result<records::ReconciliationReport>> run_reconciliation(
    binance::BinanceClient client, std::shared_ptr<core_seams::TradingEngineSeam> engine,
    std::shared_ptr<core_seams::LastKnownOrders> last_known_orders, OrdersOverlay overlay = {});

// The background cycle: one run_order_update_cycle, its outcome logged.
runtime::Task<void> run_reconciliation_cycle(std::shared_ptr<core_seams::TradingEngineSeam> engine);

}  // namespace quorvel::reconciliation
