#pragma once
// The end of the core's start-up: the engine armed once the state is hydrated, and the
// long-running tasks launched one after another with the shared handles they need. Nothing
// waits for a task or cancels it: the periodic ones end once `running` is cleared.

#include <chrono>
#include <memory>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kHarvestBaselineDelay{300};
inline constexpr std::chrono::seconds kLastPriceRefreshInterval{10};
// Trades read per symbol by the periodic last-price refresh.
inline constexpr std::uint32_t kLastPriceTradeLimit = 500;

// Sets the engine's hydration flag, starts its loops and launches the tasks built so far, in
// their fixed order: the initial reconciliation, the hourly precision rules, the harvest
// baseline, the last-price refresh,
// the paper fill loop, (with a cloud) the remote command poll loop and the assets sync loop. Prints the arming line before and the two closing lines after.
void arm_engine_and_launch_tasks(std::shared_ptr<CoreState> state, trading_engine::Engine engine,
                                 runtime::Executor executor, bool live_credentials);

// One ground-truth reconciliation of the open orders (the exchange's, or the paper account's
// in paper mode) cached in the engine; a failure is a warning on standard error.
runtime::Task<void> run_initial_reconciliation(binance::BinanceClient client,
                                               std::shared_ptr<core_seams::TradingEngineSeam> engine,
                                               SharedLocked<std::vector<records::FuturesOrder>> open_orders);

// After `delay` (ended early by a cleared running flag) takes the last balance, when there
// is one, as the profit harvest's baseline.
runtime::Task<void> arm_harvest_baseline(std::shared_ptr<CoreState> state,
                                         std::chrono::milliseconds delay = kHarvestBaselineDelay);

// The checked and non-checked futures symbols of an assets document, normalized, each once,
// in document order.
std::vector<std::string> watched_futures_symbols(const nlohmann::json& assets);

// Every `interval` while running: the last trade prices of the watched futures symbols, from
// the paper account in paper mode, from the exchange with live credentials, else none.
runtime::Task<void> run_last_price_refresh(std::shared_ptr<CoreState> state, bool live_credentials,
                                           std::chrono::milliseconds interval = kLastPriceRefreshInterval);

}  // namespace quorvel::core
