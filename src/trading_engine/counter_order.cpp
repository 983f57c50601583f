/*
 * Answers a filled order with a request for one on the opposite side. After a delay the task
 * checks the mode, the switches, the running flag and tracking, then builds a picture of the paper
 * or the exchange account. It adds the symbol's steps and a current price and hands everything to
 * create_missing_order, which does the placing. Nothing is retried here: a failure from the
 * account picture onward is logged as skipped and ends the task, except a missing ticker, for
 * which the fill price stands in.
 */
#include "trading_engine/counter_order.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/log.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/account/positions.hpp"
#include "binance/market/tickers.hpp"
#include "core_seams/paper_mode.hpp"
#include "paper_trading/margin.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trading_engine/account_totals.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/missing_order.hpp"
#include "trading_engine/position_sizing.hpp"

namespace quorvel::trading_engine {
namespace {

// The positions and the totals derived from them, gathered in one pass so that sizing works on one
// consistent view. `position` stays empty when nothing is open in the symbol.
struct AccountPicture {
  std::vector<records::FuturesSymbolPosition> positions;
  std::optional<records::FuturesSymbolPosition> position;
  PositionsBySymbol by_symbol;
  double total_balance = 0;
  double total_net_position = 0;
};

// The key must already be upper case, as only the position's symbol is converted. If a symbol
// occurs twice, `position` keeps the first entry and `by_symbol` the last.
void index_positions(AccountPicture& picture, const std::string& key) {
  for (const auto& p : picture.positions) {
    if (!picture.position && security::ascii_upper(p.symbol) == key) picture.position = p;
    picture.by_symbol[p.symbol] = p;
  }
}

// Steps 4-6: the account as the order will be sized on, or why it cannot be.
runtime::Task<Result<AccountPicture>> account_picture(Engine engine, std::string key, bool paper) {
  AccountPicture picture;
  if (paper) {
    paper_trading::PaperAccount account;
    {
      // The lock is held just long enough to copy the slot; the awaits below run without it.
      auto slot = co_await engine->paper_engine.lock();
      account = *slot;
    }
    // Ends here instead of falling through to the exchange branch, which would size a paper order
    // on the real account.
    if (!account) co_return fail(std::string(core_seams::kPaperAccountNotLoaded));
    picture.positions = co_await paper_trading::get_paper_positions(account);
    index_positions(picture, key);
    const AccountTotals totals = co_await read_paper_totals(engine, account, picture.positions);
    picture.total_balance = totals.total_balance;
    picture.total_net_position = totals.total_net_position;
    co_return picture;
  }
  // Without the positions the account would read as flat: no net position for the volume
  // limit, nothing for the risk guard to weigh, and the order sized as if nothing were open.
  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(engine->client);
  if (!positions) co_return fail("positions could not be read: " + positions.error());
  picture.positions = std::move(*positions);
  index_positions(picture, key);
  // Computed from the positions just read, so the net position and the list belong together.
  Result<AccountTotals> totals = co_await read_live_totals(engine, picture.positions);
  if (!totals) co_return totals.take_error();
  picture.total_balance = totals->total_balance;
  picture.total_net_position = totals->total_net_position;
  co_return picture;
}

void log_skipped(const std::string& key, const std::string& counter_side, const std::string& reason) {
  log::warn(kLogTarget, "🛑 [Counter Order Skipped/Blocked] {} counter {} order not placed: {}", key, counter_side,
            reason);
}

}  // namespace

// Anything but "buy" in any letter case, an empty text included, counts as a sell and gives BUY.
std::string counter_side_of(std::string_view filled_side) {
  return security::ascii_iequals(filled_side, "buy") ? "SELL" : "BUY";
}

runtime::Task<void> handle_filled_counter_order(Engine engine, std::string symbol, std::string side,
                                                double fill_price, std::optional<bool> fill_paper) {
  // 1-2. Switches, the running flag and tracking end the task silently.
  bool aging = false;
  bool auto_orders = false;
  bool paper = false;
  {
    // All three flags are read under one lock, so they belong to the same state of the
    // configuration.
    auto config = co_await engine->config.lock();
    aging = config->is_aging_enabled;
    auto_orders = config->is_auto_order_enabled;
    paper = config->is_paper_trading;
  }
  // After the delay: the fill was on one account, and its counter order would be sized on and
  // sent to the other.
  if (fill_paper && *fill_paper != paper) {
    log::warn(kLogTarget,
              "⚠️ [Counter Order Shield] Trading mode changed during the counter order. Aborting counter order.");
    co_return;
  }
  if (!aging || !auto_orders) co_return;
  if (!engine->running.load()) co_return;
  const std::string key = symbol_utils::normalize_symbol(symbol);
  const bool tracked = co_await is_symbol_tracked(engine, key);
  if (!tracked) co_return;

  // 3.
  const std::string counter_side = counter_side_of(side);
  log::info(kLogTarget, "🔄 [Counter Order Trigger] {} filled as {}. Counter order generating for {}...", key, side,
            counter_side);

  // 4-6.
  Result<AccountPicture> picture = co_await account_picture(engine, key, paper);
  if (!picture) {
    log_skipped(key, counter_side, picture.error());
    co_return;
  }
  // The negation catches NaN along with zero and negative balances; isfinite is there for
  // infinity.
  if (!(picture->total_balance > 0) || !std::isfinite(picture->total_balance)) {
    log_skipped(key, counter_side, fmt::format("account balance is {}", picture->total_balance));
    co_return;
  }

  // 7. Without the symbol's steps no order is sized: a guessed step could make it far larger
  // than meant.
  Result<binance::SymbolFilters> filters = co_await binance::get_symbol_filters(engine->client, key);
  if (!filters) {
    log_skipped(key, counter_side, fmt::format("symbol steps unknown ({})", filters.error()));
    co_return;
  }

  // 8.
  double market_price = fill_price;
  // A failed ticker is not fatal: the price then stays at the fill price, which may be somewhat
  // behind the market.
  Result<records::TickerSnapshot> ticker = co_await binance::get_ticker(engine->client, key);
  if (ticker) market_price = ticker->price;

  // 9-10.
  MissingOrderRequest request;
  request.symbol = key;
  request.side = counter_side;
  request.current_price = market_price;
  request.tick_size = filters->tick_size;
  request.step_size = filters->step_size;
  request.position = picture->position;
  request.total_balance = picture->total_balance;
  request.total_net_position = picture->total_net_position;
  request.positions_by_symbol = std::move(picture->by_symbol);
  request.source = std::string(kCounterOrderSource);
  // Passed separately from the current price, so the receiver can tell the fill from the market. A
  // price of zero or below leaves the field unset.
  if (fill_price > 0) request.filled_price = fill_price;
  // The mode read at the start, which also chose the account picture, so the sizes and the request
  // refer to the same account.
  request.paper = paper;
  Result<records::FuturesOrder> posted = co_await create_missing_order(engine, std::move(request));
  if (!posted) {
    log_skipped(key, counter_side, posted.error());
    co_return;
  }
  log::info(kLogTarget, "✅ [Counter Order Posted] {} counter {} order placed on Binance server!", key, counter_side);
}

runtime::Task<void> counter_order_after_fill(Engine engine, std::string symbol, std::string side, double fill_price,
                                             bool paper) {
  // The configuration is read only after this wait, so a switch turned off meanwhile still stops
  // the order. The engine is held by value and stays alive through the sleep.
  co_await engine_clock(*engine).sleep_for(kCounterOrderDelay);
  // Always set on this path, so a mode change during the delay is noticed.
  std::optional<bool> fill_paper(paper);
  co_await handle_filled_counter_order(std::move(engine), std::move(symbol), std::move(side), fill_price, fill_paper);
}

}  // namespace quorvel::trading_engine
