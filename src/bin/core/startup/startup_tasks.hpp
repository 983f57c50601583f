#pragma once
// The end of the core's start-up: the engine armed once the state is hydrated, and the
// long-running tasks launched one after another with the shared handles they need. Nothing
// waits for a task or cancels it: the periodic ones end once `running` is cleared.

#include <chrono>
#include <memory>
#include <optional>

#include "bin/core/core_state.hpp"
#include "bin/core/services/engine_ticks.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {

inline constexpr std::chrono::milliseconds kInitialReconciliationDelay{500};

// Sets the engine's hydration flag, starts its loops and launches the tasks built so far, in
// their fixed order: the initial reconciliation, the hourly precision rules, the harvest
// baseline, the last-price refresh, the trading-parameter tick, the account event loop (on a
// receiver of the event channel subscribed here), the paper fill loop, (with a cloud) the
// remote command poll loop and the assets sync loop. Prints the arming line before and the two closing lines after.
// The account event loop takes `first_receiver` when given: the event channel's receiver made
// with the channel, so the account events of the start-up (the account stream runs from
// before the hydration) wait for it, up to the channel's capacity.
void arm_engine_and_launch_tasks(
    std::shared_ptr<CoreState> state, trading_engine::Engine engine, runtime::Executor executor, bool live_credentials,
    std::optional<runtime::BroadcastReceiver<records::CoreEvent>> first_receiver = std::nullopt);

// After half a second (on the state's clock), one ground-truth reconciliation of the open orders
// (the exchange's, or the paper account's in paper mode) stored in the core's open orders with
// the order events handled meanwhile laid over it (reconcile_open_orders); a failure is a
// warning on standard error.
runtime::Task<void> run_initial_reconciliation(std::shared_ptr<CoreState> state,
                                               std::shared_ptr<core_seams::TradingEngineSeam> engine);

}  // namespace quorvel::core
