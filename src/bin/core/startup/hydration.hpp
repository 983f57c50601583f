#pragma once
// Hydration: before the engine is armed, the shared state is filled from the source of truth,
// the exchange in real mode and the paper account in paper mode. No step can stop the core:
// a failed fetch leaves its slot as it was and prints a warning.

#include <cstdint>
#include <vector>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "bin/core/core_state.hpp"
#include "records/balance.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {

inline constexpr std::chrono::milliseconds kPositionsRetryPause{600};
inline constexpr std::uint32_t kHydrationTradeLimit = 100;

// The balance a summary stands for: its margin balance when above 0, else its wallet balance.
double reference_balance(const records::FuturesAccountBalanceSummary& summary);

// The positions; a failed read is tried once more after 600 ms, and that answer stands.
runtime::Task<Result<std::vector<records::FuturesSymbolPosition>>> fetch_positions_with_retry(
    binance::BinanceClient client);

// Real mode: precision rules, open orders, positions, balance and last trade prices fetched
// at once, then applied one by one.
// `engine`: the engine whose balance history takes the first point (null: none).
runtime::Task<void> hydrate_real_state(std::shared_ptr<CoreState> state, std::vector<std::string> symbols,
                                       trading_engine::Engine engine);

// Paper mode: precision rules and last trade prices at once, then the paper account's orders,
// positions, balance and trade history; none of these once the slots' generation
// (account_slots_generation, read before the mode) has moved: a switch to live trading emptied them.
runtime::Task<void> hydrate_paper_prerequisites(std::shared_ptr<CoreState> state, std::vector<std::string> symbols,
                                                std::uint64_t generation);
runtime::Task<void> hydrate_paper_state(std::shared_ptr<CoreState> state, std::vector<std::string> symbols,
                                        trading_engine::Engine engine, std::uint64_t generation);

}  // namespace quorvel::core
