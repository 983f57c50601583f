#include "bin/core/startup/hydration.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <optional>

#include "base/log.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/services/last_trade_price.hpp"
#include "bin/core/services/precision_rules.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading/margin.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/runtime.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/balance_history.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/position_sizing.hpp"

namespace quorvel::core {

using namespace boost::asio::experimental::awaitable_operators;

double reference_balance(const records::FuturesAccountBalanceSummary& summary) {
  return summary.total_margin_balance > 0 ? summary.total_margin_balance : summary.total_wallet_balance;
}

runtime::Task<Result<std::vector<records::FuturesSymbolPosition>>> fetch_positions_with_retry(
    binance::BinanceClient client) {
  auto first = co_await binance::get_futures_positions(client);
  if (first) co_return first;
  co_await client.clock().sleep_for(kPositionsRetryPause);
  co_return co_await binance::get_futures_positions(client);
}

namespace {

// The point is added by the engine's own rule (balance above 1, 25 s after the newest
// point), so a quick restart does not crowd the history. It carries the net position of the
// positions just read; the drawdown detectors measure the rise of the net position from a
// window's first point, and a point claiming a flat account while positions are open would
// make every held position look newly opened. With the positions unread no point is added:
// there is no figure to give it. The engine's history is taken with no member lock held (the
// lock order).
//
// The point is valued at the market's last prices, as the engine's own points and the stop-loss
// shield's passes value the account: valued at the entry prices, a move the positions made
// before the start would show as a fall (or rise) of the balance and the net position in every
// window that starts here, and the shield would trim on it. The paper balance is the paper
// account's at those prices (the account figures shown at the start stay without unrealized
// profit); the exchange's margin balance already holds it. A position without a price is valued
// at its entry price.
runtime::Task<void> note_balance_point(const std::shared_ptr<CoreState>& state, const trading_engine::Engine& engine,
                                       double balance, const std::vector<records::FuturesSymbolPosition>* positions,
                                       bool paper) {
  if (!engine || positions == nullptr) co_return;
  // Read afresh: at the start the ticker cache may hold only the market stream's symbols, not
  // those of the positions.
  std::vector<std::string> priced_symbols = binance::position_symbols(*positions);
  trading_engine::TickerMap tickers =
      co_await binance::get_tickers_for(state->client, std::move(priced_symbols), std::chrono::milliseconds(0));
  if (paper && !tickers.empty()) {
    paper_trading::PaperAccount account =
        state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
    if (account) {
      std::optional<paper_trading::PriceMap> prices(tickers);
      const records::FuturesAccountBalanceSummary priced =
          co_await paper_trading::get_paper_account_summary(account, std::move(prices));
      const double valued = reference_balance(priced);
      if (valued > 0) balance = valued;
    }
  }
  const double net_position = trading_engine::calculate_total_net_position(*positions, tickers);
  co_await trading_engine::record_balance_point(engine, state->clock->now_ms(), balance, net_position, paper);
}

runtime::Task<void> note_last_balance(const std::shared_ptr<CoreState>& state, double balance) {
  auto last = co_await state->last_balance->lock();
  *last = balance;
}

runtime::Task<void> run_cache_rules(binance::BinanceClient client, SharedLocked<PrecisionRules> rules) {
  co_await cache_precision_rules(std::move(client), std::move(rules));
}

runtime::Task<void> run_refresh(std::shared_ptr<CoreState> state, std::vector<std::string> symbols, bool paper,
                                PaperListsCurrent current = nullptr) {
  paper_trading::PaperAccount account;
  if (paper && state->paper_account) account = state->paper_account->paper_trading_engine();
  // The walk of each symbol's history that later reads go on from.
  co_await refresh_last_trade_price(kHydrationTradeLimit, state->client, std::move(symbols), state->trades_by_symbol,
                                    std::move(account), paper, state->trade_history_cursors, TradeReadMode::on_demand,
                                    std::move(current));
}

}  // namespace

runtime::Task<void> hydrate_real_state(std::shared_ptr<CoreState> state, std::vector<std::string> symbols,
                                       trading_engine::Engine engine) {
  std::optional<Result<std::vector<records::FuturesOrder>>> orders;
  std::optional<Result<std::vector<records::FuturesSymbolPosition>>> positions;
  std::optional<Result<records::FuturesAccountBalanceSummary>> balance;
  // The whole read the account stream keeps the slots from (account/account_sync.hpp).
  const AccountRead account_read = begin_account_read(*state, state->clock->now_ms());
  {
    auto rules_task = run_cache_rules(state->client, state->precision_rules);
    auto orders_task =
        runtime::detail::store_into(binance::get_futures_orders(state->client, std::nullopt), &orders);
    auto positions_task = runtime::detail::store_into(fetch_positions_with_retry(state->client), &positions);
    auto balance_task =
        runtime::detail::store_into(binance::get_futures_account_balance_summary(state->client), &balance);
    auto refresh_task = run_refresh(state, symbols, false);
    co_await (std::move(rules_task) && std::move(orders_task) && std::move(positions_task) &&
              std::move(balance_task) && std::move(refresh_task));
  }
  log::status("✅ [Core] Precision rules hydrated");

  // The local API serves from before these reads: a switch to paper trading meanwhile has put
  // the paper account in the slots. Each answer is stored under the mode's lock, and none once
  // the core trades paper.
  bool live = true;
  std::size_t stored = 0;
  if (orders && *orders) {
    auto mode = co_await lock_slot<&CoreState::config>(*state);
    live = !mode->paper;
    if (live) {
      auto held = co_await lock_slot_after<&CoreState::open_orders>(*state, mode);
      *held = with_changes_since(*state, account_read, std::move(**orders));
      ++stored;
      log::status(fmt::format("✅ [Core] Initial orders populated: {} open orders", held->size()));
    }
  } else if (orders) {
    log::status_err(fmt::format("⚠️ [Core] Initial orders fetch warning: {}", log::escape_for_log(orders->error())));
  }

  std::optional<std::vector<records::FuturesSymbolPosition>> positions_read;
  if (positions && *positions) {
    positions_read = **positions;
    if (live) {
      auto mode = co_await lock_slot<&CoreState::config>(*state);
      live = !mode->paper;
      if (live) {
        auto held = co_await lock_slot_after<&CoreState::positions>(*state, mode);
        *held = std::move(**positions);
        ++stored;
        log::status("✅ [Core] Initial positions populated");
      }
    }
  } else if (positions) {
    log::status_err(fmt::format("⚠️ [Core] Initial positions fetch warning: {}",
                                log::escape_for_log(positions->error())));
  }

  if (balance && *balance) {
    if (live) {
      const double reference = reference_balance(**balance);
      {
        auto mode = co_await lock_slot<&CoreState::config>(*state);
        live = !mode->paper;
        if (live) {
          auto held = co_await lock_slot_after<&CoreState::balance_summary>(*state, mode);
          *held = std::move(**balance);
          if (reference > 0) {
            auto last = co_await lock_slot_after<&CoreState::last_balance>(*state, held);
            *last = reference;
          }
        }
      }
      if (live) {
        // The first point of the live balance history.
        if (reference > 0)
          co_await note_balance_point(state, engine, reference, positions_read ? &*positions_read : nullptr, false);
        ++stored;
        log::status("✅ [Core] Initial balance populated");
      }
    }
  } else if (balance) {
    log::status_err(fmt::format("⚠️ [Core] Initial balance fetch warning: {}", log::escape_for_log(balance->error())));
  }
  if (!live) {
    log::status("⚠️ [Core] Trading mode changed during the start-up reads: the exchange's account was not stored "
                "over the paper account's");
  }
  end_account_read(*state, account_read, stored == 3);
  log::status("🎯 [Core] Populated P_last from Binance user trades");
}

runtime::Task<void> hydrate_paper_prerequisites(std::shared_ptr<CoreState> state, std::vector<std::string> symbols,
                                                std::uint64_t generation) {
  auto rules_task = run_cache_rules(state->client, state->precision_rules);
  // The paper fills it reads stay out of the executed orders a switch to live trading emptied.
  auto refresh_task = run_refresh(state, std::move(symbols), true, paper_lists_current(state, generation));
  co_await (std::move(rules_task) && std::move(refresh_task));
}

runtime::Task<void> hydrate_paper_state(std::shared_ptr<CoreState> state, std::vector<std::string> symbols,
                                        trading_engine::Engine engine, std::uint64_t generation) {
  const std::size_t tracked_count = symbols.size();
  co_await hydrate_paper_prerequisites(state, std::move(symbols), generation);
  log::status("✅ [Core] Precision rules hydrated");
  paper_trading::PaperAccount account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
  if (!account) co_return;

  // Readers of these slots wait until the paper trade history is recorded (lock order:
  // open_orders, positions, balance_summary, last_balance, trades_by_symbol). The balance
  // point goes to the engine's history once they are released, from copies.
  std::vector<records::FuturesSymbolPosition> positions_read;
  double reference = 0;
  {
    auto paper_orders = co_await paper_trading::get_paper_open_orders(account, std::nullopt);
    auto orders = co_await state->open_orders->lock();
    // A switch to live trading during the reads above emptied the slots for the exchange's
    // account and moved the generation under this lock: the paper account stays out of them.
    if (account_slots_generation(*state) != generation) {
      log::status("⚠️ [Core] Trading mode changed during the start-up reads: the paper account was not stored over "
                  "the exchange's");
      co_return;
    }
    *orders = std::move(paper_orders);
    log::status(fmt::format("✅ [Core] (Paper) Initial orders populated: {} open orders", orders->size()));

    auto paper_positions = co_await paper_trading::get_paper_positions(account);
    auto positions = co_await state->positions->lock();
    *positions = std::move(paper_positions);
    positions_read = *positions;
    log::status(fmt::format("✅ [Core] (Paper) Initial positions populated: {} positions", positions->size()));

    auto summary = co_await paper_trading::get_paper_account_summary(account, std::nullopt);
    auto balance = co_await state->balance_summary->lock();
    *balance = summary;
    reference = reference_balance(summary);
    if (reference > 0) co_await note_last_balance(state, reference);
    log::status(
        fmt::format("✅ [Core] (Paper) Initial balance populated: {:.2f} USDT", summary.total_wallet_balance));

    auto trades = co_await paper_trading::get_paper_trades(account, std::nullopt);
    for (const auto& trade : trades) {
      std::string side = trade.is_buyer ? "BUY" : "SELL";
      co_await trade_guard::record_realized_trade(trade.symbol, std::move(side), trade.price, trade.quantity,
                                                  static_cast<std::int64_t>(trade.time));
    }
    {
      auto by_symbol = co_await state->trades_by_symbol->lock();
      for (auto& trade : trades) {
        auto& list = (*by_symbol)[trade.symbol];
        // The last-price refresh above may have put this trade there already.
        const bool present = std::any_of(list.begin(), list.end(), [&](const records::MergedTrade& t) {
          return t.order_id == trade.order_id && t.time == trade.time && t.side == trade.side;
        });
        if (!present) list.push_back(std::move(trade));
      }
      log::status(fmt::format("🎯 [Core] Populated P_last for Paper mode from historical trades ({} symbols)",
                              tracked_count));
    }
  }
  if (reference > 0) co_await note_balance_point(state, engine, reference, &positions_read, true);
}

runtime::Task<void> hydrate_state(std::shared_ptr<CoreState> state, bool live_credentials,
                                  trading_engine::Engine engine) {
  std::vector<std::string> symbols;
  {
    auto tracked = co_await state->tracked_symbols->lock();
    symbols = *tracked;
  }
  // Read before the mode: a switch to live trading after it empties the slots under a later value.
  const std::uint64_t generation = account_slots_generation(*state);
  bool paper = false;
  {
    auto config = co_await state->config->lock();
    paper = config->paper;
  }
  if (paper) {
    co_await hydrate_paper_state(std::move(state), std::move(symbols), std::move(engine), generation);
  } else if (live_credentials) {
    co_await hydrate_real_state(std::move(state), std::move(symbols), std::move(engine));
  }
}

}  // namespace quorvel::core
