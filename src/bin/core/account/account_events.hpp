#pragma once
// The account event loop: applies what the exchange reports about the account (order
// updates, fills, cancellations, position and balance updates, read from the core's event
// channel) to the core's shared state between the supervisor's refreshes. Fills go to the
// engine's counters and the trade guard, the open orders and the executed trades; everything
// slow (exchange reads, waits, reconciliations, cloud pushes, the counter order) runs in
// detached follow-up tasks (account_followups.hpp), so the loop keeps pace with the channel.
//
// Paper mode: the paper account's own fills (payload flag "paperFill") and cancellations
// (flag "paperCancel") are applied as the exchange's; events of the live account stream leave
// the slots alone, since in paper mode they hold the paper account's orders, positions and
// figures. A flagged event met in live mode (sent before a switch) is the paper account's and
// is dropped.
//
// Locks: one slot at a time, except the cancelled-order step and the wallet balance step
// (account_slots.hpp), which nest in the core's lock order.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "records/core_event.hpp"
#include "records/trade.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// Trades kept per symbol in the executed-orders cache, newest first.
inline constexpr std::size_t kExecutedTradesPerSymbol = 1000;
// The paper fill loop's flag on its fill payloads.
inline constexpr std::string_view kPaperFillKey = "paperFill";
// The flag the core's own paper cancellations (the local interface's, the remote cancel and
// the remote edit's) set on their "backend-order-canceled" payloads.
inline constexpr std::string_view kPaperCancelKey = "paperCancel";

// Starts the counter order of a filled order (symbol, side as received, fill price, and
// whether the fill was a paper one); the loop runs it in a detached task.
using CounterOrderStarter = std::function<runtime::Task<void>(std::string, std::string, double, bool)>;

struct AccountEventHandles {
  std::shared_ptr<CoreState> state;
  CounterOrderStarter counter_order;  // empty: no counter orders
};

// ---- Payload reading ------------------------------------------------------------------------
// The first of the keys present counts, whatever its value; the later ones are not read.

// A string's text, else `fallback`.
std::string payload_text(const nlohmann::json& payload, std::initializer_list<std::string_view> keys,
                         std::string_view fallback = "");
// A number, or a string parsed as a decimal number (0 when it is not one); else 0.
double payload_number(const nlohmann::json& payload, std::initializer_list<std::string_view> keys);
// A JSON integer within the signed 64-bit range; else none.
std::optional<std::int64_t> payload_integer(const nlohmann::json& payload, std::initializer_list<std::string_view> keys);
// A boolean's value; else false.
bool payload_bool(const nlohmann::json& payload, std::initializer_list<std::string_view> keys);
// A string's text; else none.
std::optional<std::string> payload_optional_text(const nlohmann::json& payload,
                                                 std::initializer_list<std::string_view> keys);
// A boolean's value; else none.
std::optional<bool> payload_optional_bool(const nlohmann::json& payload, std::initializer_list<std::string_view> keys);

// One fill as the loop reads it.
struct AccountFill {
  std::string raw_symbol;
  std::string symbol;  // normalised
  std::string side;    // as received
  std::uint64_t order_id = 0;
  double price = 0;
  double quantity = 0;
  std::int64_t time_ms = 0;
  bool maker = false;
  double commission = 0;
  std::string commission_asset;
  std::optional<std::string> position_side;
  std::optional<std::string> client_order_id;
};
AccountFill read_account_fill(const nlohmann::json& payload, std::int64_t now_ms);

// The executed trade stored for a fill.
records::MergedTrade merged_trade_of_fill(const AccountFill& fill);

// Puts the trade at the front of the symbol's list (dropping earlier trades of its order, when
// it has one), sorts newest first keeping the order of equal times, keeps the first 1000.
void insert_executed_trade(std::vector<records::MergedTrade>& trades, records::MergedTrade trade);

// The balance drop guard: a wallet balance W against the last valid balance B is refused when
// B is 50 or more and W below 50, or B above 0 and W below 0.3 x B.
bool balance_drop_rejected(double wallet_balance, double last_valid);

// ---- The loop -------------------------------------------------------------------------------

// One event, handled to its end (follow-ups spawned on the current executor).
runtime::Task<void> handle_account_event(AccountEventHandles handles, records::CoreEvent event);

// Handles the channel's events one after another until `running` is found cleared before a
// receive or the channel closes.
runtime::Task<void> run_account_event_loop(runtime::BroadcastReceiver<records::CoreEvent> receiver,
                                           SharedFlag running, AccountEventHandles handles);

}  // namespace quorvel::core
