#pragma once
// Two small engine feeds of the core. The harvest baseline: five minutes after start the
// balance the core has accepted by then becomes the profit harvest's first baseline. The
// trading-parameter tick: every 4 s, while the bot or the engine's algorithm is on, the five
// time-decaying pricing parameters (peaks right after a fill, relaxing toward their floors
// as time passes without one, faster in a fast market) and the last fill time are written
// into the user's settings document, where the other parts of the core read them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kHarvestBaselineDelay{300};
inline constexpr std::chrono::seconds kTradingParamsTickInterval{4};
// The time since the last fill assumed when no fill is known.
inline constexpr double kNoFillElapsedSecs = 450;

// Seconds since the last fill `last_fill_ms` (0 or less: none known, kNoFillElapsedSecs);
// a fill time after `now_ms` counts as a fill just now.
double trading_params_elapsed_secs(std::int64_t last_fill_ms, std::int64_t now_ms);

// The six settings members for a wait of `elapsed_secs` at the market's decay speed:
// hybridPriceMargin, last1000TradesWeightInPrice, safetyMarginMinProfitRate,
// assetPositionWeightScale, bullBearMarketScale (floating numbers) and lastFilledOrderTime
// (an integer, `last_fill_ms` or 0).
nlohmann::json decayed_trading_params(double elapsed_secs, double decay_speed, std::int64_t last_fill_ms);

// Writes the members of `values` into `settings` when it is an object, leaving its other
// members alone; a settings value that is not an object is left as it is.
void merge_trading_params(nlohmann::json& settings, const nlohmann::json& values);

// Prints the armed line, waits `delay` (ended early by a cleared running flag), then takes
// the accepted balance (the last valid balance, else the account's margin balance when above
// 0, else its wallet balance) as the harvest baseline when it is above 0, replacing any value.
runtime::Task<void> arm_harvest_baseline(std::shared_ptr<CoreState> state,
                                         std::chrono::milliseconds delay = kHarvestBaselineDelay);

// Every 4 s of the state's clock (the first tick at once, missed ticks back to back) until
// `running` is found cleared: one trading-parameter pass.
runtime::Task<void> run_trading_params_tick(std::shared_ptr<std::atomic<bool>> running,
                                            std::shared_ptr<CoreState> state);

// One pass: nothing when neither the bot-active flag nor the engine's algorithm is on;
// otherwise the decayed values from the later of the two last fill times and the engine's
// decay speed, merged into the settings document.
runtime::Task<void> trading_params_pass(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
