/*
 * Gathers the two figures position sizing needs, the account balance and the total net position,
 * for a paper or a live account. The paper path values the account summary and the positions with
 * one set of tickers. The live path prefers the newest balance in the engine's history and asks
 * Binance for a summary when that is not positive, then prices the positions.
 */
#include "trading_engine/account_totals.hpp"

#include <optional>

#include "binance/account/balance_summary.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading/margin.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/position_sizing.hpp"

namespace quorvel::trading_engine {

// A margin balance of 0 or below gives way to the wallet balance, which is returned unchecked and
// may itself be 0.
double sizing_balance(const records::FuturesAccountBalanceSummary& summary) {
  return summary.total_margin_balance > 0 ? summary.total_margin_balance : summary.total_wallet_balance;
}

// The positions are held by reference across suspensions, so the caller must keep the vector alive
// until the task ends.
runtime::Task<AccountTotals> read_paper_totals(Engine engine, paper_trading::PaperAccount account,
                                               const std::vector<records::FuturesSymbolPosition>& positions) {
  AccountTotals out;
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  const TickerMap tickers = co_await binance::get_tickers_for(engine->client, std::move(priced_symbols));
  // A copy, because prices is moved into the summary call while tickers is still needed for the
  // net position.
  std::optional<paper_trading::PriceMap> prices(tickers);
  const records::FuturesAccountBalanceSummary summary =
      co_await paper_trading::get_paper_account_summary(account, std::move(prices));
  out.total_balance = sizing_balance(summary);
  out.total_net_position = calculate_total_net_position(positions, tickers);
  co_return out;
}

runtime::Task<Result<AccountTotals>> read_live_totals(Engine engine,
                                                      const std::vector<records::FuturesSymbolPosition>& positions) {
  AccountTotals out;
  double newest = 0;
  {
    // The inner block releases the history before any network request, so other users of it do not
    // wait on Binance.
    auto history = co_await engine->balance_history.lock();
    if (!history->points.empty()) newest = history->points.back().balance;
  }
  if (newest > 0) {
    out.total_balance = newest;
  } else {
    Result<records::FuturesAccountBalanceSummary> summary =
        co_await binance::get_futures_account_balance_summary(engine->client);
    // An unreadable balance ends the call with an error rather than a total of 0 that sizing could
    // mistake for an empty account.
    if (!summary) co_return fail("account balance could not be read: " + summary.error());
    out.total_balance = sizing_balance(*summary);
  }
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  const TickerMap tickers = co_await binance::get_tickers_for(engine->client, std::move(priced_symbols));
  out.total_net_position = calculate_total_net_position(positions, tickers);
  co_return out;
}

}  // namespace quorvel::trading_engine
