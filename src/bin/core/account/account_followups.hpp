#pragma once
// The account event loop's follow-up work, each piece a short task spawned detached and
// never joined: the state push to the cloud, the symbol lists' reconciliation, the last trade
// price refresh, the engine's missing-order checks, the account re-reads from the exchange.
// A task prints or drops its failure itself; its spawner never sees the outcome. No task holds
// a slot's lock across a request.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bin/core/core_state.hpp"
#include "bin/core/account/account_slots.hpp"
#include "records/trade.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::milliseconds kFillLastPriceDelay{600};
inline constexpr std::chrono::milliseconds kFillMissingCheckDelay{500};
inline constexpr std::chrono::milliseconds kCancelMissingCheckDelay{300};
inline constexpr std::chrono::milliseconds kPositionRefreshDelay{350};
// Trades read back for the filled symbol.
inline constexpr std::uint32_t kFillLastPriceTradeLimit = 50;
// The account figures' re-read after account events: the wait after an event (a burst, such
// as a cancel and its repost or a fill and its balance, costs one read) and the least time
// between two re-reads (a read weighs 5; the whole core stays within its weight budget).
inline constexpr std::chrono::milliseconds kAccountFiguresSettle{1000};
inline constexpr std::chrono::seconds kAccountFiguresSpacing{20};

// push_fast_snapshot with no trade.
runtime::Task<void> snapshot_push(std::shared_ptr<CoreState> state);
// push_fast_snapshot with the new trade of a fill.
runtime::Task<void> fill_snapshot_push(std::shared_ptr<CoreState> state, std::string symbol,
                                       records::MergedTrade trade, std::int64_t fill_time_ms);
// reconcile_tracked_assets over the copies; the checked symbols the core tracks stay.
runtime::Task<void> assets_reconcile(std::shared_ptr<CoreState> state, AccountSlotCopies copies);
// After 600 ms: the symbol's newest 50 trades into the executed-orders cache and the trade
// guard (from the paper account when `paper`); live, read on from the newest fill the core
// holds of the symbol (one page).
runtime::Task<void> fill_last_price_refresh(std::shared_ptr<CoreState> state, std::string symbol, bool paper);
// After 500 ms: the engine's missing-order check with the fill price, when the trading mode is
// still the fill's (`paper`); a failure is printed.
runtime::Task<void> fill_missing_order_check(std::shared_ptr<CoreState> state, std::string symbol,
                                             std::optional<double> price, bool paper);
// After 300 ms: the engine's missing-order check without price; a failure is dropped.
runtime::Task<void> cancel_missing_order_check(std::shared_ptr<CoreState> state, std::string symbol);
// After 350 ms: fresh positions and account totals from the exchange (positions cache cleared
// first), stored when they came, the position events handled during the read laid over the
// positions (begin_partial_read); a snapshot push when something was stored.
runtime::Task<void> position_account_refresh(std::shared_ptr<CoreState> state);
// After a balance the drop guard refused (`refused`, against `last_valid`): the account totals
// read from the exchange. When they confirm the drop (their balance is refused too), the totals
// replace the account figures, their balance becomes the last valid balance, and a snapshot
// push follows; otherwise the refusal stands.
runtime::Task<void> balance_drop_recheck(std::shared_ptr<CoreState> state, double refused, double last_valid);
// After the account stream came back from a gap that began at `gap_start_ms` (the last frame
// heard): open orders, positions and account totals read once from the exchange and stored
// (each when it came), then a snapshot push; then the trades of the tracked symbols since the
// gap began are read (gap_fills.hpp), and the orders known open before and those the trades
// show that the fresh list no longer holds are read back, and their fills booked. Live mode only.
runtime::Task<void> account_resync_refresh(std::shared_ptr<CoreState> state,
                                           std::optional<std::int64_t> gap_start_ms = std::nullopt);

// After a switch from paper to live trading, with the live mode set: the slots held the paper
// account's open orders, positions and balance, which the routes, the engine and the live
// position managers would take for the exchange's (and cancel or close real orders for). They
// are emptied (the last valid balance and the paper fills of the executed orders with them; the
// trade guard keeps a store per mode of its own), count as kept by the stream no more
// (forget_kept_account), the symbols tracked only for the paper account's positions are
// tracked no more (untrack_paper_position_symbols), and account_read_after_switch is spawned
// on the caller's executor. Called before the engine's configuration turns live: until the
// symbols have left its list, the engine's passes (the 30 s missing-order scan, a cycle) would
// place real orders on them.
runtime::Task<void> leave_paper_account_slots(std::shared_ptr<CoreState> state);
// Open orders, positions and account totals read once from the exchange and stored (each when
// it came, the events' changes during the read laid over the lists), as a whole read; a
// snapshot push when something was stored. Nothing is stored when the core is no longer live.
runtime::Task<void> account_read_after_switch(std::shared_ptr<CoreState> state);

// After an order or a balance event while the account stream keeps the account: the figures
// no event carries (the available balance, the margins) re-read from the exchange, so they
// follow the orders and the balance within seconds instead of at the next reconciling read.
// Starts account_figures_refresh unless one is waiting or reading; one that is reading
// reads once more after it.
void request_account_figures_read(const runtime::Executor& executor, std::shared_ptr<CoreState> state);
// The re-read task: waits kAccountFiguresSettle, and until kAccountFiguresSpacing has passed
// since the last re-read began; reads the account totals; stores them (live mode, a usable
// balance) and pushes a snapshot; reads again while events came during its read. A failed
// read is printed and ends the task: the next event or the reconciling read tries again.
runtime::Task<void> account_figures_refresh(std::shared_ptr<CoreState> state);

// Spawns the task detached on `executor`.
inline void spawn_followup(const runtime::Executor& executor, runtime::Task<void> task, std::string name) {
  runtime::spawn(executor, std::move(task), std::move(name));
}

}  // namespace quorvel::core
