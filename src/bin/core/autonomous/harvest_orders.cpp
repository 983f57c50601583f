/*
 * Reads and writes the account state around autonomous orders, with a paper flag choosing between
 * the paper account and the exchange or the core's own slots. The readers build on each other:
 * positions name the symbols to price, and those prices value the paper summary. Values are copied
 * out under a lock, so callers can go on to slow requests without holding it. The balance stores
 * check the trading mode and write under nested locks, while the trade store compares a generation
 * number, so that a mode switch in between cannot mix two accounts.
 */
#include "bin/core/autonomous/harvest_orders.hpp"

#include <mutex>
#include <set>

#include "binance/account/balance_summary.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/market/tickers.hpp"
#include "bin/core/autonomous/position_math.hpp"
#include "bin/core/account/account_events.hpp"
#include "bin/core/account/account_sync.hpp"
#include "paper_trading/orders.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core::harvest {

runtime::Task<Result<records::FuturesAccountBalanceSummary>> paper_summary(std::shared_ptr<CoreState> state,
                                                                           Tickers tickers) {
  if (!state->paper_account) co_return fail("paper account not available");
  auto summary = co_await state->paper_account->get_paper_account_summary(std::move(tickers));
  co_return summary;
}

runtime::Task<Result<records::FuturesAccountBalanceSummary>> authoritative_summary(std::shared_ptr<CoreState> state,
                                                                                   bool paper) {
  if (paper) {
    // The paper account is valued at the prices handed to it, so these are read first. The live
    // summary needs none, as the exchange reports it.
    Tickers tickers = co_await position_tickers(state, true);
    auto summary = co_await paper_summary(state, std::move(tickers));
    co_return summary;
  }
  auto summary = co_await binance::get_futures_account_balance_summary(state->client);
  co_return summary;
}

runtime::Task<std::vector<records::FuturesSymbolPosition>> current_positions(std::shared_ptr<CoreState> state,
                                                                             bool paper) {
  if (paper) {
    if (!state->paper_account) co_return std::vector<records::FuturesSymbolPosition>{};
    auto positions = co_await paper_trading::get_paper_positions(state->paper_account->paper_trading_engine());
    co_return positions;
  }
  auto held = co_await lock_slot<&CoreState::positions>(*state);
  // The copy is made under the lock, so the caller's list does not change while it waits on other
  // requests.
  std::vector<records::FuturesSymbolPosition> copy = *held;
  co_return copy;
}

runtime::Task<Tickers> position_tickers(std::shared_ptr<CoreState> state, bool paper) {
  const std::vector<records::FuturesSymbolPosition> positions = co_await current_positions(state, paper);
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  Tickers tickers = co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  co_return tickers;
}

// The ticker map is taken by reference in a coroutine, so the caller must keep it alive until the
// task is finished.
runtime::Task<double> order_price(std::shared_ptr<CoreState> state, std::string symbol, const Tickers& tickers,
                                  double fallback, bool paper) {
  if (!paper) {
    auto ticker = co_await binance::get_ticker(state->client, symbol);
    // A successful read is returned as it is, even if the price is not positive. Callers must
    // still test it, as price_slipped does.
    if (ticker) co_return ticker->price;
  }
  const double listed = last_price(tickers, symbol);
  co_return listed > 0 ? listed : fallback;
}

runtime::Task<double> order_step(std::shared_ptr<CoreState> state, std::string symbol) {
  auto filters = co_await binance::get_symbol_filters(state->client, std::move(symbol));
  co_return filters ? filters->step_size : kFallbackStep;
}

// The answer decides whether a live order carries a position side. A failed read counts as hedge
// mode, so the side is then sent.
runtime::Task<bool> is_hedge_mode(std::shared_ptr<CoreState> state, bool paper) {
  if (paper) co_return true;
  auto dual = co_await binance::get_futures_position_mode(state->client);
  co_return dual ? *dual : true;
}

// The answer holds only for the moment of the check, so it belongs right before the write it
// protects. The line is printed only on a change.
runtime::Task<bool> trading_mode_changed(std::shared_ptr<CoreState> state, bool paper, std::string line) {
  const bool now_paper = co_await trading_mode_is_paper(state);
  if (now_paper == paper) co_return false;
  log::status(line);
  co_return true;
}

runtime::Task<bool> store_last_balance_in_mode(std::shared_ptr<CoreState> state, bool paper, double balance) {
  auto config = co_await lock_slot<&CoreState::config>(*state);
  if (config->paper != paper) co_return false;
  // The configuration's guard stays held while the balance slot is locked. Keep this order,
  // configuration first and slot second: taking them the other way round elsewhere could deadlock.
  auto last = co_await lock_slot_after<&CoreState::last_balance>(*state, config);
  *last = balance;
  co_return true;
}

runtime::Task<bool> store_baseline_in_mode(std::shared_ptr<CoreState> state, bool paper, double balance) {
  auto config = co_await lock_slot<&CoreState::config>(*state);
  if (config->paper != paper) co_return false;
  // The same nested locking as for the last balance: releasing the configuration before this write
  // would let a switch slip in between.
  auto baseline = co_await lock_slot_after<&CoreState::harvest_baseline_balance>(*state, config);
  *baseline = balance;
  co_return true;
}

runtime::Task<void> store_paper_fills(std::shared_ptr<CoreState> state, std::string symbol,
                                      std::vector<records::MergedTrade> fills, std::uint64_t generation) {
  auto trades = co_await lock_slot<&CoreState::trades_by_symbol>(*state);
  // Checked under the slot's lock, which the switch to live trading empties it under.
  if (account_slots_generation(*state) != generation) co_return;
  auto& list = (*trades)[symbol];
  // Fills a, b put before an existing x give b, a, x. The list is therefore newest first, and the
  // trim below cuts the oldest from the back.
  for (auto& fill : fills) list.insert(list.begin(), std::move(fill));
  if (list.size() > kExecutedTradesPerSymbol) list.resize(kExecutedTradesPerSymbol);
}

void publish_event(const CoreState& state, std::string_view event_type, nlohmann::json payload, std::int64_t now_ms) {
  if (!state.event_sender) return;
  records::CoreEvent event;
  event.event_type = std::string(event_type);
  event.payload = std::move(payload);
  event.timestamp = now_ms;
  state.event_sender->send(std::move(event));
}

// A missing engine counts as paused, so callers stop before they place anything. The answer is a
// snapshot, and a pass that places several orders has to ask again between them.
runtime::Task<bool> bot_paused(std::shared_ptr<CoreState> state) {
  if (!state->engine) co_return true;
  auto config = co_await state->engine->engine_config().lock();
  co_return !config->is_algo_active;
}

}  // namespace quorvel::core::harvest
