#pragma once
// The last trade prices: the trade guard's last buy and sell prices brought in line with the
// user's trade history (the exchange's, or the paper account's in paper mode), and the
// executed-orders cache refreshed from the same reads.
//
//   refresh_last_trade_price  one refresh of a list of symbols (all fetches at once, then the
//                             results one by one in list order)
//   run_last_price_refresh    the core's task: a refresh of every symbol that matters to the
//                             user, 100 ms after its start and then every 10 s
//   is_bot_order_id           whether a client order id is one of the core's automatic orders
//
// A symbol's history is walked once; then it is read forward. The core keeps one set of
// cursors (CoreState::trade_history_cursors) for the start-up hydration, the refresh after a
// fill and the periodic task: once a symbol's recent fills are known, a read asks only for the
// fills after the newest trade id held (fromId, one page); a symbol known to have no fill at
// all is read from the time of that knowledge on (startTime, trade_history.hpp). Reads of a
// symbol's whole recent history (a symbol seen for the first time) are bounded per pass of the
// periodic task, and left for a later pass while the client's request weight is high: the
// weight is shared with the ticker reads and the orders.
//
// While the account stream is up it reports every fill as it happens (and the refresh after
// a fill reads it forward at once), so the periodic task reads a known symbol only when the
// stream reported a fill since its last read, when the stream has reconnected since, or once
// every kTradeReconcileInterval; while the stream is down, at every pass as before.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bin/core/core_state.hpp"
#include "binance/transport/client.hpp"
#include "paper_trading/account.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

using ExecutedOrders = SharedLocked<std::map<std::string, std::vector<records::MergedTrade>>>;

inline constexpr std::uint32_t kDefaultRefreshTrades = 1000;
// Trades a symbol read by the periodic refresh.
inline constexpr std::uint32_t kLastPriceTradeLimit = 50;
inline constexpr std::chrono::milliseconds kLastPriceFirstDelay{100};
inline constexpr std::chrono::seconds kLastPriceRefreshInterval{10};
// Whole-history reads of symbols the periodic refresh does not know yet, per pass.
inline constexpr std::uint32_t kFirstReadsPerPass = 2;
// At or above this used weight (of 2400 a minute) a pass reads no whole history.
inline constexpr std::uint64_t kFirstReadWeightCeiling = 1200;
// A P_last that differs from the latest trade's price by more than this is corrected.
inline constexpr double kPriceTolerance = 1e-6;

// A symbol the account stream keeps is read again at least this often.
inline constexpr std::chrono::seconds kTradeReconcileInterval{180};

// What the refreshes keep between their reads, per symbol key: the newest fills held (by trade
// id, at most the last read's trade count) and the newest trade id, from which the next read
// goes on.
struct HeldFills {
  std::vector<records::UserTrade> fills;
  std::uint64_t last_id = 0;
};
// The last good read of a symbol: when it began, under which connection of the account stream
// (0: the stream was down), and how many fills the stream had reported by then.
struct TradeReadMark {
  std::int64_t at_ms = 0;
  std::uint64_t stream_epoch = 0;
  std::uint64_t fills_noted = 0;
};
struct TradeHistoryCursors {
  // Held for the planning and the folding of a refresh (no wait inside): refreshes overlap.
  std::mutex mutex;
  std::map<std::string, HeldFills> by_key;
  std::map<std::string, TradeReadMark> read_marks;
  // The pass in which a symbol's whole history was last read or tried (oldest go first).
  std::map<std::string, std::uint64_t> first_read_pass;
  std::uint64_t pass = 0;
  // The client's account generation the cursors belong to: with another key, what they hold
  // is another account's and goes (forget_account_trades).
  std::uint64_t account_generation = 0;
  std::uint32_t first_reads_per_pass = kFirstReadsPerPass;
  std::uint64_t first_read_weight_ceiling = kFirstReadWeightCeiling;
};

// The refresh of the symbols' recent trades. Each text is trimmed (empty ones are skipped)
// and normalized; equal keys each give a job of their own. All fetches run together; then,
// for each result in list order: a failure prints
// "⚠️ [Core] Failed to fetch user trades for {key}: {error}" and changes nothing; a list with
// trades seeds the trade guard and corrects P_last of the latest trade's side (printing
// "🎯 [Core] Updated P_last for {key}: {side} @ {price:.4} (time: {ms})") and of the latest buy
// and latest sell; every list, also an empty one, replaces the key's executed orders (newest
// first), carrying over the origin marks the cache held for the same order ids.
//
// Paper: the paper account's trades of the symbol (none without an account). Live: the
// newest `max_trades` fills from the exchange, merged per order; with `cursors` only the fills
// after the held ones are read (see above). In the periodic mode a symbol whose whole-history
// read is put off to a later pass, or that the account stream keeps, is left as it is.
enum class TradeReadMode {
  periodic,   // the 10-second task
  on_demand,  // the hydration, the refresh after a fill: every symbol is read now
};
// Whether a paper refresh's lists may still be stored. A switch to live trading empties the
// executed orders under their lock; the paper fills read before it must not come back after
// it, where the routes and the live jobs would take them for the exchange's. Called with the
// executed orders' lock held (and before the trade guard is given the trades); false: the
// key's list is dropped. Empty: always stored.
using PaperListsCurrent = std::function<bool()>;
runtime::Task<void> refresh_last_trade_price(std::optional<std::uint32_t> max_trades, binance::BinanceClient client,
                                             std::vector<std::string> symbols, ExecutedOrders executed_orders,
                                             paper_trading::PaperAccount paper_account, bool paper,
                                             std::shared_ptr<TradeHistoryCursors> cursors = nullptr,
                                             TradeReadMode mode = TradeReadMode::periodic,
                                             PaperListsCurrent paper_lists_current = nullptr);

// The check for a refresh whose paper flag is read after this call: true while no switch to
// live trading has emptied the slots since (account_slots_generation, account_sync.hpp).
PaperListsCurrent paper_lists_current(const std::shared_ptr<CoreState>& state);
// The same for a generation read earlier, before the paper flag.
PaperListsCurrent paper_lists_current(const std::shared_ptr<CoreState>& state, std::uint64_t generation);

// The symbols the periodic refresh reads: the texts of the checked and the non-checked futures
// lists of the assets document, the tracked symbols and the symbols of open positions, each
// text once, as it stands.
runtime::Task<std::vector<std::string>> gather_refresh_symbols(std::shared_ptr<CoreState> state);

// The core's task: 100 ms after its start, then every 10 s while `running` is set, a refresh
// of the gathered symbols with 50 trades each, in the mode the paper flag says at that tick
// (skipped in live mode without loaded credentials), on the state's cursors.
runtime::Task<void> run_last_price_refresh(std::shared_ptr<CoreState> state, bool credentials_loaded);

// After credentials were set: when they brought another API key (the client's account
// generation is no longer `generation_before`), the cursors, the fills they hold and the live
// executed-orders cache are the other account's and are emptied (in paper mode the cache is
// the paper account's and stays), so the next reads walk the new account's histories afresh.
// A read still under way with the old key is dropped when it comes back.
runtime::Task<void> forget_account_trades(std::shared_ptr<CoreState> state, std::uint64_t generation_before);

// True for the client order ids of the core's automatic logic: after trimming and lower
// casing, exactly "t" or beginning with h_, t_, tp_, a_h_, a_r_, a_tp_, a_sl_, quor_tp_,
// quor_sl_, harvest_, quor_harvest_, replenish_ or quor_replenish_.
bool is_bot_order_id(const std::optional<std::string>& client_order_id);

}  // namespace quorvel::core
