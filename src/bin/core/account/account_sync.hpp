#pragma once
// The live account as the core holds it against the exchange. The account stream reports
// every change of the open orders, the positions and the balances as it happens, and the
// account event loop applies it to the core's slots; reading the same things from the
// exchange again every few seconds (40 of weight for the open orders alone) only confirms
// them. So while the stream stays up, the slots are re-read whole only to reconcile: once
// every kAccountReconcileInterval, and once after the stream came back from a gap (the resync
// read). While the stream is down the periodic readers read as often as before.
//
// A whole read (or a read of the positions or the open orders alone) that is under way while account events
// change open orders or positions would undo those changes when its (older) answer is stored:
// the changes are noted while a read runs and laid over its answer.
//
// The price-driven figures the stream does not carry (the unrealized profit and with it the
// margin balance) are valued between the reads at the market stream's last prices
// (revalue_account_summary).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"

#include "bin/core/core_state.hpp"
#include "core_seams/trading_engine_seam.hpp"
#include "records/balance.hpp"
#include "records/futures_order.hpp"
#include "records/market_data.hpp"
#include "records/position.hpp"
#include "records/reconciliation_report.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kAccountReconcileInterval{180};
// A stream that kept the account and dropped, or that came up in a connection no whole read
// has covered, is given this long for its reconnect's own read (the resync read) before the
// supervisor reads on its own.
inline constexpr std::chrono::seconds kAccountResyncGrace{10};
// After a whole read that failed (a request unanswered), the supervisor's next one waits this
// long, doubled with every failure in a row up to kAccountReconcileInterval: a refusing or
// unreachable exchange is not asked for the whole account at every pass.
inline constexpr std::chrono::seconds kAccountReadRetryFirst{8};

// What the supervisor's pass does about the account.
enum class AccountReadPlan {
  cadence,    // the stream is down: the exchange is read at the supervisor's own cadence
  reconcile,  // read open orders, positions and balance now
  kept,       // the stream keeps them: no read
};
AccountReadPlan plan_account_read(CoreState& state, std::int64_t now_ms);

// True when the stream is up and the slots were read whole in this connection of it.
bool account_kept_by_stream(CoreState& state);

// A whole read: begun before its requests go out, ended after its answers are stored.
struct AccountRead {
  std::int64_t started_ms = 0;
  std::uint64_t seq = 0;  // the change sequence at the start
  bool live = false;      // the stream was up at the start
  std::uint64_t epoch = 0;
  std::uint64_t slots_generation = 0;  // of the account the slots held at the start
};
AccountRead begin_account_read(CoreState& state, std::int64_t now_ms);

// The slots no longer hold the live account read so far (a switch from paper trading put the
// paper account's there): they count as kept by the stream no more, the back-off of failed
// reads ends, and a whole read begun before this call marks nothing kept when it ends.
void forget_kept_account(CoreState& state);
// How many times the slots have been emptied of another account's records so far
// (forget_kept_account, under the slots' locks): a writer that took its records from the
// paper account before a later value would store them over the live account's.
std::uint64_t account_slots_generation(CoreState& state);
// The read's open orders with the changes the account events made since its start laid over
// them (an order that opened is added or updated, one that left is removed).
std::vector<records::FuturesOrder> with_changes_since(CoreState& state, const AccountRead& read,
                                                      std::vector<records::FuturesOrder> orders);
// `complete`: the open orders, the positions and the balance were all answered (and those
// with content stored; an empty futures wallet is an answer). A complete read during which
// the stream stayed up marks the slots as kept by the stream from its start; an incomplete
// one puts the supervisor's next read off (account_read_retry_delay).
void end_account_read(CoreState& state, const AccountRead& read, bool complete);

// A read of the positions or the open orders alone (the re-read after a position event that
// came while the stream was down, the supervisor's passes that read the positions alone while
// it is down, the engine's reconciliation of the open orders): the changes of the events
// during it are laid over its answer with with_position_changes_since or with_changes_since,
// as over a whole read's. It is not a whole read: it keeps no slot for the stream, counts as
// no failure and holds off no supervisor read.
AccountRead begin_partial_read(CoreState& state, std::int64_t now_ms);
void end_partial_read(CoreState& state);

// The engine's reconciliation of the open orders (reconciliation::run_reconciliation), with the
// core's open orders as its cache: a read of the open orders alone, the order events handled
// while its answer is on its way laid over the answer before it is stored.
runtime::Task<Result<records::ReconciliationReport>> reconcile_open_orders(
    std::shared_ptr<CoreState> state, std::shared_ptr<core_seams::TradingEngineSeam> engine);

// The wait before the next whole read after `failures` failed ones in a row (1: the first).
std::chrono::milliseconds account_read_retry_delay(int failures);

// An account event changed an open order (none: it left the open list). Noted only while a
// read with the overlay is under way.
void note_open_order_change(CoreState& state, std::uint64_t order_id, std::optional<records::FuturesOrder> order);

// A position event applied to the positions: the symbol's entry (found by its upper-cased
// symbol) takes the side's amount and entry price (BOTH: the amount's sign tells the side, the
// other side goes flat); with both sides flat its liquidation prices go. A symbol without an
// entry gets one only when the change `adds` and its amount is not 0.
void apply_position_change(std::vector<records::FuturesSymbolPosition>& positions,
                           const AccountPositionChange& change);
// An account event changed a position. Noted only while a read with the overlay is under
// way; the latest change of a symbol and side stands for it.
void note_position_change(CoreState& state, AccountPositionChange change);
// The read's positions with the position changes the account events made since its start
// applied over them, in the order they came.
std::vector<records::FuturesSymbolPosition> with_position_changes_since(
    CoreState& state, const AccountRead& read, std::vector<records::FuturesSymbolPosition> positions);

// The engine's source of the kept account (core_seams::KeptAccountSource): the slots'
// copies while the state is live and account_kept_by_stream holds; none otherwise. Holds the
// state weakly (the state holds the engine).
core_seams::KeptAccountSource kept_account_source(const std::shared_ptr<CoreState>& state);

// The unrealized profit of the positions at the tickers' last prices; none when a held
// position has no price.
std::optional<double> unrealized_at_prices(const std::vector<records::FuturesSymbolPosition>& positions,
                                           const std::map<std::string, records::TickerSnapshot>& tickers);
// The figures valued at `unrealized`: the unrealized profit and the
// margin balance (the wallet balance plus it), when the wallet balance is known.
void revalue_account_summary(records::FuturesAccountBalanceSummary& summary, double unrealized);

}  // namespace quorvel::core
