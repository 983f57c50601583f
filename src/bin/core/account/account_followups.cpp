#include "bin/core/account/account_followups.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_events.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/account/gap_fills.hpp"
#include "bin/core/startup/hydration.hpp"
#include "bin/core/services/assets_sync.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "bin/core/services/symbol_lists.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

paper_trading::PaperAccount paper_engine_of(const CoreState& state) {
  return state.paper_account ? state.paper_account->paper_trading_engine() : nullptr;
}

}  // namespace

runtime::Task<void> snapshot_push(std::shared_ptr<CoreState> state) {
  co_await push_fast_snapshot(std::move(state));
}

runtime::Task<void> fill_snapshot_push(std::shared_ptr<CoreState> state, std::string symbol,
                                       records::MergedTrade trade, std::int64_t fill_time_ms) {
  SnapshotFill fill;
  fill.symbol = std::move(symbol);
  fill.trade = std::move(trade);
  fill.time_ms = fill_time_ms > 0 ? static_cast<std::uint64_t>(fill_time_ms) : 0;
  std::optional<SnapshotFill> given = std::move(fill);
  co_await push_fast_snapshot(std::move(state), std::move(given));
}

runtime::Task<void> assets_reconcile(std::shared_ptr<CoreState> state, AccountSlotCopies copies) {
  AssetsReconcile args;
  args.executor = co_await boost::asio::this_coro::executor;
  args.device_id = copies.device_id;
  args.user_code = std::move(copies.user_code);
  args.open_orders = std::move(copies.open_orders);
  args.positions = std::move(copies.positions);
  args.executed_orders = state->trades_by_symbol;
  args.client = state->client;
  args.paper_account = paper_engine_of(*state);
  args.assets = state->assets;
  args.gateway = state->sync_gateway;
  args.tracked_symbols = state->tracked_symbols;
  args.paper = copies.paper;
  co_await reconcile_tracked_assets(std::move(args));
}

namespace {

// True, with the follow-up's line, when the core no longer trades in the fill's mode (`paper`).
runtime::Task<bool> fill_mode_left(std::shared_ptr<CoreState> state, bool paper, std::string what,
                                   std::string symbol) {
  const bool paper_now = co_await trading_mode_is_paper(state);
  if (paper_now == paper) co_return false;
  log::status(fmt::format("ℹ️ [Core] {} after the fill of {} dropped: the trading mode changed since", what,
                          log::escape_for_log(symbol)));
  co_return true;
}

}  // namespace

runtime::Task<void> fill_last_price_refresh(std::shared_ptr<CoreState> state, std::string symbol, bool paper) {
  co_await state->clock->sleep_for(kFillLastPriceDelay);
  // The fill's mode may have been left during the wait: a paper fill's trades read now would
  // land in the live account's executed orders, which the switch emptied.
  PaperListsCurrent current = paper_lists_current(state);
  const bool left = co_await fill_mode_left(state, paper, "Trade refresh", symbol);
  if (left) co_return;
  std::vector<std::string> symbols{std::move(symbol)};
  // Read on from the newest fill held: the fill is in the next page.
  co_await refresh_last_trade_price(kFillLastPriceTradeLimit, state->client, std::move(symbols),
                                    state->trades_by_symbol, paper_engine_of(*state), paper,
                                    state->trade_history_cursors, TradeReadMode::on_demand, std::move(current));
}

runtime::Task<void> fill_missing_order_check(std::shared_ptr<CoreState> state, std::string symbol,
                                             std::optional<double> price, bool paper) {
  co_await state->clock->sleep_for(kFillMissingCheckDelay);
  if (!state->engine) co_return;
  // The check belongs to the fill's account, at the fill's price: after a switch meanwhile the
  // engine trades the other account.
  const bool left = co_await fill_mode_left(state, paper, "Missing order check", symbol);
  if (left) co_return;
  Status checked = co_await state->engine->check_missing_orders(symbol, price);
  if (!checked) {
    log::status_err(fmt::format("⚠️ [Core WS Filled] Missing order check failed for {}: {}",
                                log::escape_for_log(symbol), log::escape_for_log(checked.error())));
  }
}

runtime::Task<void> cancel_missing_order_check(std::shared_ptr<CoreState> state, std::string symbol) {
  co_await state->clock->sleep_for(kCancelMissingCheckDelay);
  if (!state->engine) co_return;
  std::optional<double> no_price;
  (void)co_await state->engine->check_missing_orders(std::move(symbol), no_price);
}

runtime::Task<void> position_account_refresh(std::shared_ptr<CoreState> state) {
  co_await state->clock->sleep_for(kPositionRefreshDelay);
  state->client->positions_cache.set(std::nullopt);
  // A position event handled while the answer is on its way is newer than the answer.
  const AccountRead positions_read = begin_partial_read(*state, state->clock->now_ms());
  std::optional<Result<std::vector<records::FuturesSymbolPosition>>> positions;
  std::optional<Result<records::FuturesAccountBalanceSummary>> totals;
  {
    auto positions_task = runtime::detail::store_into(binance::get_futures_positions(state->client), &positions);
    auto totals_task =
        runtime::detail::store_into(binance::get_futures_account_balance_summary(state->client), &totals);
    co_await (std::move(positions_task) && std::move(totals_task));
  }
  // Stored under the mode's lock, as the whole read's answers are.
  auto mode = co_await lock_slot<&CoreState::config>(*state);
  if (mode->paper) {
    mode.unlock();
    end_partial_read(*state);
    co_return;
  }
  bool stored = false;
  if (positions && *positions) {
    auto held = co_await lock_slot_after<&CoreState::positions>(*state, mode);
    *held = with_position_changes_since(*state, positions_read, std::move(**positions));
    stored = true;
  }
  end_partial_read(*state);
  if (totals && *totals && ((*totals)->total_margin_balance > 0 || (*totals)->total_wallet_balance > 0)) {
    auto held = co_await lock_slot_after<&CoreState::balance_summary>(*state, mode);
    *held = std::move(**totals);
    stored = true;
  }
  mode.unlock();
  if (stored) {
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    spawn_followup(executor, snapshot_push(state), "account snapshot push");
  }
}

runtime::Task<void> balance_drop_recheck(std::shared_ptr<CoreState> state, double refused, double last_valid) {
  auto totals = co_await binance::get_futures_account_balance_summary(state->client);
  if (!totals) {
    log::status_err(fmt::format("⚠️ [WS Balance Guard] Balance drop to {:.2f} could not be checked: {}", refused,
                                log::escape_for_log(totals.error())));
    co_return;
  }
  const double fresh = reference_balance(*totals);
  if (!(fresh > 0) || !balance_drop_rejected(fresh, last_valid)) {
    log::status(fmt::format("🛡️ [WS Balance Guard] Balance drop to {:.2f} not confirmed by the exchange ({:.2f}). "
                            "Keeping last known valid balance {:.2f}.",
                            refused, fresh, last_valid));
    co_return;
  }
  {
    // Stored under the mode's lock: a switch to paper trading meanwhile waits for it.
    auto mode = co_await lock_slot<&CoreState::config>(*state);
    if (mode->paper) co_return;
    auto summary = co_await lock_slot_after<&CoreState::balance_summary>(*state, mode);
    *summary = std::move(*totals);
    auto last = co_await lock_slot_after<&CoreState::last_balance>(*state, summary);
    *last = fresh;
  }
  log::status(fmt::format("🛡️ [WS Balance Guard] Balance drop confirmed by the exchange: {:.2f} (was {:.2f}). "
                          "Accepted as the new valid balance.",
                          fresh, last_valid));
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  spawn_followup(executor, snapshot_push(state), "account snapshot push");
}

void request_account_figures_read(const runtime::Executor& executor, std::shared_ptr<CoreState> state) {
  AccountFiguresRead& pacing = *state->account_figures_read;
  {
    std::lock_guard<std::mutex> lock(pacing.mutex);
    if (pacing.running) {
      pacing.again = true;
      return;
    }
    pacing.running = true;
    pacing.again = false;
  }
  spawn_followup(executor, account_figures_refresh(std::move(state)), "account figures refresh");
}

runtime::Task<void> account_figures_refresh(std::shared_ptr<CoreState> state) {
  AccountFiguresRead& pacing = *state->account_figures_read;
  const std::int64_t spacing_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kAccountFiguresSpacing).count();
  for (;;) {
    co_await state->clock->sleep_for(kAccountFiguresSettle);
    std::int64_t wait_ms = 0;
    {
      std::lock_guard<std::mutex> lock(pacing.mutex);
      if (pacing.last_read_ms != 0) wait_ms = pacing.last_read_ms + spacing_ms - state->clock->now_ms();
    }
    if (wait_ms > 0) co_await state->clock->sleep_for(std::chrono::milliseconds(wait_ms));
    {
      // Events from here on may not be in this read's answer.
      std::lock_guard<std::mutex> lock(pacing.mutex);
      pacing.again = false;
      pacing.last_read_ms = state->clock->now_ms();
    }
    Result<records::FuturesAccountBalanceSummary> totals =
        co_await binance::get_futures_account_balance_summary(state->client);
    if (!totals) {
      log::status_err(fmt::format("⚠️ [WS EVENT] Account figures could not be re-read after an account event: {}",
                                  log::escape_for_log(totals.error())));
      {
        std::lock_guard<std::mutex> lock(pacing.mutex);
        pacing.running = false;
      }
      co_return;
    }
    bool live = false;
    bool stored = false;
    {
      // Stored under the mode's lock: a switch to paper trading meanwhile waits for it.
      auto mode = co_await lock_slot<&CoreState::config>(*state);
      live = !mode->paper;
      if (live && (totals->total_margin_balance > 0 || totals->total_wallet_balance > 0)) {
        auto held = co_await lock_slot_after<&CoreState::balance_summary>(*state, mode);
        *held = std::move(*totals);
        stored = true;
      }
    }
    if (stored) {
      const runtime::Executor executor = co_await boost::asio::this_coro::executor;
      spawn_followup(executor, snapshot_push(state), "account snapshot push");
    }
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(pacing.mutex);
      done = !pacing.again || !live;
      if (done) pacing.running = false;
    }
    if (done) co_return;
  }
}

runtime::Task<void> leave_paper_account_slots(std::shared_ptr<CoreState> state) {
  std::vector<std::string> paper_symbols;
  {
    auto orders = co_await lock_slot<&CoreState::open_orders>(*state);
    auto positions = co_await lock_slot_after<&CoreState::positions>(*state, orders);
    auto summary = co_await lock_slot_after<&CoreState::balance_summary>(*state, positions);
    auto last = co_await lock_slot_after<&CoreState::last_balance>(*state, summary);
    // The executed orders are the paper account's fills: the live lists and the jobs reading
    // them must not take them for the exchange's until the live reads fill them again.
    auto trades = co_await lock_slot_after<&CoreState::trades_by_symbol>(*state, last);
    for (const auto& position : *positions)
      if (is_live_position(position)) paper_symbols.push_back(position.symbol);
    orders->clear();
    positions->clear();
    *summary = records::FuturesAccountBalanceSummary{};
    *last = 0;
    trades->clear();
    // Forgotten under the slots' locks: no reader finds the slots emptied yet still kept.
    forget_kept_account(*state);
  }
  state->client->positions_cache.set(std::nullopt);
  log::status("🔄 [Core] Live trading: the paper account's open orders, positions, balance and executed orders "
              "left the account cache; reading the account from the exchange");
  co_await untrack_paper_position_symbols(state, std::move(paper_symbols));
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  spawn_followup(executor, account_read_after_switch(state), "account read after the switch to live trading");
}

namespace {

// One read of the whole account (open orders, positions, balance) stored over the slots with
// the events handled meanwhile laid on top; nothing is stored when the core went back to paper
// trading during the reads.
struct WholeAccountRead {
  bool live = false;
  std::size_t stored = 0;
  std::size_t answered = 0;  // an empty futures wallet is an answer too, though not stored
  std::vector<records::FuturesOrder> gone;      // with the watched orders: open before, not open now
  std::vector<records::FuturesOrder> open_now;  // with the watched orders: the open orders read
};

runtime::Task<WholeAccountRead> read_whole_account(std::shared_ptr<CoreState> state, bool with_watched_orders) {
  WholeAccountRead out;
  const AccountRead account_read = begin_account_read(*state, state->clock->now_ms());
  std::optional<Result<std::vector<records::FuturesOrder>>> orders;
  std::optional<Result<std::vector<records::FuturesSymbolPosition>>> positions;
  std::optional<Result<records::FuturesAccountBalanceSummary>> totals;
  {
    auto orders_task =
        runtime::detail::store_into(binance::get_futures_orders(state->client, std::nullopt), &orders);
    auto positions_task = runtime::detail::store_into(binance::get_futures_positions(state->client), &positions);
    auto totals_task =
        runtime::detail::store_into(binance::get_futures_account_balance_summary(state->client), &totals);
    co_await (std::move(orders_task) && std::move(positions_task) && std::move(totals_task));
  }
  // The mode stays locked while the answers are stored: a switch to paper trading waits for
  // them, and the paper figures it puts in the slots are not overwritten by this live read.
  auto mode = co_await lock_slot<&CoreState::config>(*state);
  out.live = !mode->paper;
  if (!out.live) {
    mode.unlock();
    end_account_read(*state, account_read, false);
    co_return out;
  }
  if (orders && *orders) {
    auto held = co_await lock_slot_after<&CoreState::open_orders>(*state, mode);
    if (with_watched_orders) {
      out.open_now = **orders;
      std::vector<records::FuturesOrder> known = take_watched_orders(*state);
      known.insert(known.end(), held->begin(), held->end());
      out.gone = orders_gone_from(known, **orders);
    }
    *held = with_changes_since(*state, account_read, std::move(**orders));
    ++out.stored;
  }
  if (positions && *positions) {
    auto held = co_await lock_slot_after<&CoreState::positions>(*state, mode);
    *held = with_position_changes_since(*state, account_read, std::move(**positions));
    ++out.stored;
  }
  out.answered = out.stored;
  if (totals && *totals) {
    ++out.answered;
    if ((*totals)->total_margin_balance > 0 || (*totals)->total_wallet_balance > 0) {
      auto held = co_await lock_slot_after<&CoreState::balance_summary>(*state, mode);
      *held = std::move(**totals);
      ++out.stored;
    }
  }
  mode.unlock();
  end_account_read(*state, account_read, out.answered == 3);
  co_return out;
}

}  // namespace

runtime::Task<void> account_read_after_switch(std::shared_ptr<CoreState> state) {
  // Back to paper trading during the reads: the slots are the paper account's again.
  const WholeAccountRead read = co_await read_whole_account(state, false);
  if (!read.live) co_return;
  if (read.answered == 3) {
    log::status("✅ [Core] Account read from the exchange after the switch to live trading: open orders, positions "
                "and balance");
  } else {
    log::status_err(fmt::format(
        "⚠️ [Core] Account read after the switch to live trading incomplete ({} of 3 read); the supervisor reads it "
        "again",
        read.answered));
  }
  if (read.stored > 0) {
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    spawn_followup(executor, snapshot_push(state), "account snapshot push");
  }
}

runtime::Task<void> account_resync_refresh(std::shared_ptr<CoreState> state, std::optional<std::int64_t> gap_start_ms) {
  state->client->positions_cache.set(std::nullopt);
  // The mode may have changed during the reads.
  const WholeAccountRead read = co_await read_whole_account(state, true);
  if (!read.live) co_return;
  if (read.answered == 3) {
    log::status("✅ [WS EVENT] Account re-read after the stream gap: open orders, positions and balance");
  } else {
    log::status_err(fmt::format("⚠️ [WS EVENT] Account re-read after the stream gap incomplete ({} of 3 read)",
                                read.answered));
  }
  if (read.stored > 0) {
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    spawn_followup(executor, snapshot_push(state), "account snapshot push");
  }
  // What the gap may have hidden: the orders that left the open list, and those placed and
  // filled inside it, which only the trades since its start show.
  std::vector<records::MergedTrade> gap_trades;
  if (gap_start_ms && *gap_start_ms > 0) {
    const std::int64_t since = std::max<std::int64_t>(*gap_start_ms - kGapTradesOverlapMs, state->started_at_ms);
    std::vector<std::string> symbols;
    {
      auto tracked = co_await lock_slot<&CoreState::tracked_symbols>(*state);
      for (const std::string& s : *tracked) {
        std::string symbol = symbol_utils::normalize_symbol(s);
        if (!symbol.empty() && std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
          symbols.push_back(std::move(symbol));
      }
    }
    if (since > 0 && !symbols.empty())
      gap_trades = co_await read_gap_trades(state, std::move(symbols), static_cast<std::uint64_t>(since));
  }
  std::vector<GapOrder> to_read = gap_orders_to_read(*state, read.gone, gap_trades, read.open_now);
  if (!to_read.empty()) co_await book_gap_fills(state, std::move(to_read));
}

}  // namespace quorvel::core
