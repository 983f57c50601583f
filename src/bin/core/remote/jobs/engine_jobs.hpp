#pragma once
// The engine control jobs: after a resume, a mode, credential, symbol-list or algorithm
// change, or the user's explicit request, they bring the engine and the core's account
// slots back in step. None retries; failures reach the console only, results the next state
// snapshot.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binance/transport/client.hpp"
#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

// The last valid balance takes a margin balance only from this figure up.
inline constexpr double kValidBalanceFloor = 50.0;

// Balance, positions and open orders read again (the paper account's in paper mode, the
// exchange's otherwise) into the account slots, a missing-order check for every tracked
// symbol, then a fast snapshot. In paper mode the three slots are replaced at one moment; a
// failed exchange read leaves its slot as it was. `paper` is the mode the command came in: when
// the core's mode is another at the start or before the checks, or a switch to live trading
// emptied the slots before the paper account's records are stored, the job ends there with
// "⚠️ [Core Recovery] Trading mode changed during the engine state restore. Aborting restore."
// (nothing stored, no check, no snapshot).
runtime::Task<void> restore_engine_state(std::shared_ptr<CoreState> state, bool paper);

// Caches {"action": "engine_resumed", "at", "ok": true, "success": true} under the command
// id and pushes it with "botActive": true and "botStatus": "RUNNING" in the mini state.
runtime::Task<void> push_engine_resumed_ack(std::shared_ptr<CoreState> state, std::string command_id,
                                            std::string device_id);

// The user's missing-order check of one symbol (normalised; refused unless it is 2 to 20
// capital letters and digits) or of every tracked symbol; it runs whatever the bot's pause
// and switches say.
runtime::Task<void> run_explicit_missing_order_check(std::shared_ptr<CoreEngine> engine,
                                                     std::optional<std::string> symbol);

// One order update cycle; its error is dropped.
runtime::Task<void> run_engine_cycle_job(std::shared_ptr<CoreEngine> engine);

// One cycle, then a missing-order check of each symbol of the list in order (errors dropped).
runtime::Task<void> run_engine_cycle_and_missing_orders(std::shared_ptr<CoreEngine> engine,
                                                        std::vector<std::string> symbols);

// One cycle, then a missing-order check of each symbol the engine tracks at that moment.
runtime::Task<void> run_engine_cycle_after_algo_settings(std::shared_ptr<CoreEngine> engine);

// The market stream for the symbol list with 15-minute klines (a running one is replaced).
runtime::Task<void> restart_market_stream_job(binance::BinanceClient client, std::vector<std::string> symbols);

// The account stream again, with the credentials the client now holds.
runtime::Task<void> restart_account_stream_job(binance::BinanceClient client);

}  // namespace quorvel::core::remote
