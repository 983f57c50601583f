#pragma once
// The emergency jobs: the panic action (orders, positions or both, optionally one side only)
// on the paper account or the exchange, close-everything in either mode, and the live
// cancel-everything.
//
// Every panic first pauses the engine's automatic orders, so that the bot does not put back
// what the panic takes away; the user's resume (RESUME_BOT, toggleBotActive, toggleAutoOrder)
// switches them on again. A panic's acknowledgement counts what was done and what failed,
// and is `ok` only when everything it was asked for was done.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// What close-everything did: the open orders cancelled, the position legs closed, and what
// was refused (a cancel, a close, or a paper position left open for want of a price). A
// listing that could not be read keeps its cause.
struct CloseAllOutcome {
  std::size_t canceled = 0;
  std::size_t closed = 0;
  std::size_t refused = 0;
  std::optional<std::string> first_refusal;
  std::optional<std::string> orders_error;     // the open orders could not be listed
  std::optional<std::string> positions_error;  // the positions could not be listed
  std::optional<std::string> account_error;    // no paper account to work on
  // The position legs still open when it ends, listed again: [{"positionSide", "quantity",
  // "symbol"}]; none when not read (paper, or the read failed).
  std::optional<nlohmann::json> remaining_positions;

  // None when everything asked for was done.
  std::optional<std::string> error() const;
};

// Close-everything on the exchange: first every open order of every symbol the open-order
// listing names is cancelled (when `cancel_orders`), so no resting order survives or fills
// while the positions close; then the positions are listed and every leg above dust is closed
// with a reduce-only market order (`hedge`: the account's position mode). The open-orders and
// positions slots are read afresh at the end.
runtime::Task<CloseAllOutcome> close_everything_live(std::shared_ptr<CoreState> state, bool cancel_orders, bool hedge);
// The same on the paper account: the open paper orders cancelled, then each paper position
// closed at its symbol's last price on the exchange; a position without a price stays open
// and is counted as refused.
runtime::Task<CloseAllOutcome> close_everything_paper(std::shared_ptr<CoreState> state, bool cancel_orders);

// PANIC_CLOSE_ALL: automatic orders paused, close-everything in the job's mode and its lines.
// The live one runs as a job and, with a command id, caches and pushes its acknowledgement
// with the paused bot. The paper one runs in the dispatcher's turn and hands its
// acknowledgement back, for the arm to cache and push without waiting for the cloud.
runtime::Task<void> close_all_positions_real(std::shared_ptr<CoreState> state, CloseAllPositionsJob job);
runtime::Task<nlohmann::json> close_all_positions_paper(std::shared_ptr<CoreState> state, bool cancel_orders);

// The members a close-everything or panic push carries beside its acknowledgement:
// {"botActive": false, "botStatus": "PAUSED"}.
nlohmann::json paused_bot_state();
runtime::Task<void> cancel_all_orders_real(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core::remote
