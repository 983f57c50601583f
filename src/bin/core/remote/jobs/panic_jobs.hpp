#pragma once
// The emergency jobs: the panic action (orders, positions or both, optionally one side only)
// on the paper account or the exchange, and the live close-everything and cancel-everything.
//
// Every panic first pauses the engine's automatic orders, so that the bot does not put back
// what the panic takes away; the user's resume (RESUME_BOT, toggleBotActive, toggleAutoOrder)
// switches them on again. A panic's acknowledgement counts what was done and what failed,
// and is `ok` only when everything it was asked for was done.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bin/core/core_state.hpp"
#include "bin/core/remote/jobs.hpp"
#include "records/futures_order.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

// The leg a panic's side names: "BUY", "LONG" or "ALIŞ" the long leg, "SELL", "SHORT" or
// "SATIŞ" the short one (ASCII letters in any case, spaces around ignored); none for any
// other text.
enum class PanicLeg { long_leg, short_leg };
std::optional<PanicLeg> panic_leg_of(std::string_view side);

// The leg an open order belongs to: its position side in hedge mode (LONG or SHORT), else
// its order side (a BUY adds to the long leg, a SELL to the short one).
std::optional<PanicLeg> order_leg_of(const records::FuturesOrder& order);

// Switches the engine's automatic orders off the way the user's own pause does: the bot
// switch (`bot_active`, the engine's `is_algo_active`) and the counter orders
// (`auto_order_enabled`, `is_auto_order_enabled`), with the user's overrides set to off so a
// settings sync does not switch them back on behind the user's back.
runtime::Task<void> pause_automatic_orders(std::shared_ptr<CoreState> state);

runtime::Task<void> panic_action_paper_job(std::shared_ptr<CoreState> state, PanicActionJob job);
runtime::Task<void> panic_action_real_job(std::shared_ptr<CoreState> state, PanicActionJob job);
runtime::Task<void> close_all_positions_real(std::shared_ptr<CoreState> state, CloseAllPositionsJob job);
runtime::Task<void> cancel_all_orders_real(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core::remote
