#pragma once
// The precision rules: for every symbol the exchange lists, its tick size and step size with
// their decimal counts, kept in CoreState under the normalised symbol and its base asset.
// The table is only ever swapped whole, never edited entry by entry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

using PrecisionRules = std::map<std::string, nlohmann::json>;

inline constexpr std::chrono::seconds kPrecisionRulesPeriod{3600};

// Decimals of a size: 0 for anything not above 0, not finite or 1 and above; else the digits
// left after the point once the size is written with 10 decimals and trailing zeros go.
std::uint32_t count_step_decimals(double size);

// The table of an exchange information document (keys: normalised symbol and, for a USDT
// symbol, its base asset); each rule {stepDecimals, stepSize, tickDecimals, tickSize,
// updatedAt}. Empty when the document lists no usable symbol.
PrecisionRules build_precision_rules(const nlohmann::json& exchange_info, std::int64_t now_ms);

// Reads the exchange information and swaps the new table into `rules`, printing
// "✅ [Core] Cached precision rules for {} symbol entries". A failed read or an empty table
// leaves the slot as it was, silently.
runtime::Task<void> cache_precision_rules(binance::BinanceClient client, SharedLocked<PrecisionRules> rules);

// Loads the table at once, then every hour on the schedule of its start. `running` is looked
// at after each run, so a run whose hour came still happens once the flag is cleared.
runtime::Task<void> refresh_precision_rules_hourly(binance::BinanceClient client, SharedLocked<PrecisionRules> rules,
                                                   SharedFlag running);

}  // namespace quorvel::core
