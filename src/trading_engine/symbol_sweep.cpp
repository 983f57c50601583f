/*
 * Runs one symbol through a full order cycle: read the market, purge, fill empty sides, then
 * re-price the leading bot orders. The order of steps matters, since each purge hands its kept
 * list to the next and only what survives decides whether a side is empty and who leads it. The
 * trade guard supplies P_last, from which sweep_guard_bounds derives the limits passed to the
 * manual-limit sweep. The account figures belong to the mode given in `paper`, so a mode change
 * noticed at any check ends the cycle with kCycleModeChanged. A missing price skips the symbol,
 * while missing step sizes only block creation and re-pricing.
 */
#include "trading_engine/symbol_sweep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/bounds.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/aging.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/missing_order.hpp"
#include "order_badges/order_badges.hpp"
#include "trading_engine/sweep_purge.hpp"

namespace quorvel::trading_engine {
using namespace order_badges;

SweepBounds sweep_guard_bounds(std::optional<double> p_last, const std::optional<std::string>& last_side,
                               double total_balance, double total_net_position) {
  SweepBounds out;
  // The negated test rejects NaN along with zero and negative prices. Both bounds then stay unset,
  // and sweep_manual_limit skips its bound check.
  if (!p_last || !(*p_last > 0)) return out;
  const double p = *p_last;
  const trade_guard::InventoryMargins margins = trade_guard::compute_inventory_margins(total_balance, total_net_position);
  double buy_factor = 0.992;
  double sell_factor = 1.008;
  if (last_side) {
    // The side may come in any case, with spaces, or as the Turkish word, hence the Unicode
    // upper-casing. A last BUY narrows the sell gap from 0.8 % to 0.4 %, a last SELL does the same
    // for the buy gap; other text changes neither.
    const std::string side = symbol_utils::to_upper_unicode(security::trim(*last_side));
    if (side == "BUY" || side == "ALIŞ") sell_factor = 1.004;
    if (side == "SELL" || side == "SATIŞ") buy_factor = 0.996;
  }
  // The wider of the two gaps wins on each side. With P_last 100, a last BUY and both margins at
  // 0.005, max_buy is min(99.5, 99.2) = 99.2 and min_sell is max(100.5, 100.4) = 100.5.
  out.max_buy = std::min((1 - margins.buy) * p, buy_factor * p);
  out.min_sell = std::max((1 + margins.sell) * p, sell_factor * p);
  return out;
}

namespace {

// P_last of the symbol; seeded from its latest trade when the trade guard has none.
runtime::Task<PLast> sweep_p_last(Engine engine, std::string symbol, bool paper) {
  PLast out;
  PLast known = co_await known_p_last(symbol);
  if (known.price) co_return known;
  // Paper: the account stays locked while its trades are read and the guard is written.
  PaperSlot paper_slot;
  std::optional<std::vector<records::MergedTrade>> read = co_await read_p_last_trades(engine, symbol, paper, paper_slot);
  // Trades that could not be read and an empty trade list both end without P_last, and nothing is
  // written to the guard.
  if (!read) co_return out;
  const std::vector<records::MergedTrade>& trades = *read;
  const records::MergedTrade* latest = latest_trade(trades);
  if (!latest) co_return out;
  std::string side(latest->is_buyer ? "BUY" : "SELL");
  std::optional<std::int64_t> time(static_cast<std::int64_t>(latest->time));
  // The trade is recorded with its own time, not the present one, so the guard does not take an
  // old fill for a fresh one.
  co_await trade_guard::record_realized_trade(symbol, side, latest->price, 0.0, time);
  out.price = latest->price;
  out.side = side;
  co_return out;
}

// Upper-cased so that the comparison with BUY and SELL does not depend on the case of the order's
// side.
std::string side_upper(const records::FuturesOrder& o) { return security::ascii_upper(o.side); }

}  // namespace

runtime::Task<Result<OrderCycleStats>> update_symbol_orders(Engine engine, std::string symbol,
                                                            std::vector<records::FuturesOrder> open_orders,
                                                            std::optional<records::FuturesSymbolPosition> position,
                                                            const PositionsBySymbol& positions_by_symbol,
                                                            double total_balance, double total_net_position,
                                                            bool paper) {
  OrderCycleStats stats;

  // 1. Market price.
  Result<records::TickerSnapshot> ticker = co_await binance::get_ticker(engine->client, symbol);
  // A failed ticker returns the empty stats as a success, so the caller sees a symbol with nothing
  // done and not an error.
  if (!ticker) {
    log::warn(kLogTarget, "⚠️ Failed to fetch ticker for {}: {}", symbol, log::escape_for_log(ticker.error()));
    co_return stats;
  }
  const double current_price = ticker->price;
  // Stops NaN as well as zero and below; positive infinity passes this test and is caught by the
  // next. purge_stale_orders divides by this price.
  if (!(current_price > 0)) co_return stats;
  if (!std::isfinite(current_price)) {
    log::warn(kLogTarget, "⚠️ Ticker price of {} is not a number: symbol skipped this cycle", symbol);
    co_return stats;
  }

  // 2. Steps. Without them no new order is sized (a guessed step of 1.0 could make an order
  // thousands of times its intended size); purges and the rest go on.
  double tick_size = 0.0001;
  // The two defaults only fill the variables. When the filters fail, steps_error is set and later
  // keeps both creation and aging from using them.
  double step_size = 1.0;
  std::optional<std::string> steps_error;
  Result<binance::SymbolFilters> filters = co_await binance::get_symbol_filters(engine->client, symbol);
  if (filters) {
    tick_size = filters->tick_size;
    step_size = filters->step_size;
  } else {
    steps_error = filters.error();
  }

  // 3-4. Stale orders.
  const std::int64_t now_signed = engine_now_ms(*engine);
  // A negative clock value becomes 0 because the cast to unsigned would turn it into a time far in
  // the future.
  const std::uint64_t now_ms = now_signed > 0 ? static_cast<std::uint64_t>(now_signed) : 0;
  PurgeResult stale = co_await purge_stale_orders(engine, symbol, std::move(open_orders), current_price, now_ms, paper);
  stats.sanitized += stale.count;
  if (stale.mode_changed) co_return fail(std::string(kCycleModeChanged));

  // 5-6. Sides, best price first.
  std::vector<records::FuturesOrder> buy_orders;
  std::vector<records::FuturesOrder> sell_orders;
  // An order whose side is neither BUY nor SELL enters neither list and takes no further part in
  // the sweep.
  for (auto& o : stale.kept) {
    const std::string side = side_upper(o);
    if (side == "BUY") buy_orders.push_back(std::move(o));
    else if (side == "SELL") sell_orders.push_back(std::move(o));
  }
  // Buys at 99, 101, 100 become 101, 100, 99; sells run the other way. The duplicate purge keeps
  // the first bot order and the leader is the front one, so both rely on this. Equal prices keep
  // their incoming order.
  std::stable_sort(buy_orders.begin(), buy_orders.end(),
                   [](const auto& a, const auto& b) { return order_price(a) > order_price(b); });
  std::stable_sort(sell_orders.begin(), sell_orders.end(),
                   [](const auto& a, const auto& b) { return order_price(a) < order_price(b); });

  // 7. The orders and the account were read in the cycle's mode.
  const bool changed = co_await cycle_mode_changed(engine, paper);
  if (changed) co_return fail(std::string(kCycleModeChanged));

  // 8-9. P_last and the guard's bounds.
  const PLast p_last = co_await sweep_p_last(engine, symbol, paper);
  const SweepBounds bounds = sweep_guard_bounds(p_last.price, p_last.side, total_balance, total_net_position);

  // 10. The manual-limit sweeper.
  std::string buy_word("BUY");
  std::string sell_word("SELL");
  PurgeResult swept_buys = co_await sweep_manual_limit(engine, symbol, buy_word, std::move(buy_orders), bounds.max_buy, paper);
  PurgeResult swept_sells =
      co_await sweep_manual_limit(engine, symbol, sell_word, std::move(sell_orders), bounds.min_sell, paper);
  stats.sanitized += swept_buys.count + swept_sells.count;
  if (swept_buys.mode_changed || swept_sells.mode_changed) co_return fail(std::string(kCycleModeChanged));
  // The lists were moved into the sweeps and are empty shells until the kept orders are moved
  // back.
  buy_orders = std::move(swept_buys.kept);
  sell_orders = std::move(swept_sells.kept);

  // 11. Duplicates.
  bool skip_duplicate_purge = false;
  {
    // Both flags are read under one lock so that they belong to the same configuration. With
    // automatic orders and aging both on, several bot orders per side are left standing.
    auto config = co_await engine->config.lock();
    skip_duplicate_purge = config->is_auto_order_enabled && config->is_aging_enabled;
  }
  if (!skip_duplicate_purge) {
    PurgeResult dup_buys = co_await purge_duplicate_orders(engine, symbol, buy_word, std::move(buy_orders), paper);
    PurgeResult dup_sells = co_await purge_duplicate_orders(engine, symbol, sell_word, std::move(sell_orders), paper);
    stats.dups_purged += dup_buys.count + dup_sells.count;
    if (dup_buys.mode_changed || dup_sells.mode_changed) co_return fail(std::string(kCycleModeChanged));
    buy_orders = std::move(dup_buys.kept);
    sell_orders = std::move(dup_sells.kept);
  }

  // 12. Leaders.
  std::optional<records::FuturesOrder> best_buy;
  std::optional<records::FuturesOrder> best_sell;
  // Leaders are copied before missing orders are created, and a created order is not added to the
  // lists. An order posted in step 13 is therefore not aged in the same pass.
  if (!buy_orders.empty()) best_buy = buy_orders.front();
  if (!sell_orders.empty()) best_sell = sell_orders.front();
  bool aging = false;
  {
    auto config = co_await engine->config.lock();
    aging = config->is_aging_enabled;
  }

  // What the creator and the aging updater are told of a side.
  auto side_request = [&](const std::string& side) {
    SideRequest r;
    r.side = side;
    r.current_price = current_price;
    r.tick_size = tick_size;
    r.step_size = step_size;
    r.position = position;
    r.total_balance = total_balance;
    r.total_net_position = total_net_position;
    return r;
  };

  // 13. A side without any order gets one.
  for (const std::string* side : {&buy_word, &sell_word}) {
    // Any surviving order fills the side, including a manual one or one whose cancel failed.
    const bool empty = *side == "BUY" ? buy_orders.empty() : sell_orders.empty();
    if (!empty) continue;
    if (steps_error) {
      log::warn(kLogTarget, "⚠️ [Missing Order] {} order for {} not created: symbol steps unknown ({})", *side, symbol,
                *steps_error);
      continue;
    }
    log::info(kLogTarget, "[Missing Order] Missing {} order for {}. Creating...", *side, symbol);
    MissingOrderRequest request;
    // Assigns only the SideRequest part of the larger request; the fields that belong to creation
    // are set one by one below.
    static_cast<SideRequest&>(request) = side_request(*side);
    request.symbol = symbol;
    request.positions_by_symbol = positions_by_symbol;
    request.source = std::string(kMissingOrderSource);
    request.paper = paper;
    Result<records::FuturesOrder> created = co_await create_missing_order(engine, std::move(request));
    if (created) {
      ++stats.missing;
    } else {
      log::error(kLogTarget, "[Missing Order Failed] Failed to create {} order for {}: {}", *side, symbol,
                 log::escape_for_log(created.error()));
      // An ordinary refusal is logged and the sweep goes on with the other side. Only a mode
      // change during creation aborts, because the account figures no longer fit the mode.
      if (created.error() == kModeChangedDuringCreation) co_return fail(std::string(kCycleModeChanged));
    }
  }

  // 14. Aging of each side's leading bot order.
  if (aging) {
    const std::string key = trade_guard::trade_guard_key(symbol);
    for (const std::string* side : {&buy_word, &sell_word}) {
      const std::optional<records::FuturesOrder>& leader = *side == "BUY" ? best_buy : best_sell;
      // remove_manual_order is called for a side without a leader and for one led by a plain bot
      // order, but not while a badged order leads.
      if (!leader) {
        co_await remove_manual_order(engine, key, *side);
        continue;
      }
      if (is_manual_order(*leader)) {
        log::debug(kLogTarget,
                   "🛡️ [Manual Order Aging Muafiyeti] {} {} order #{} @ {} carries 'M' badge. Preserved unchanged "
                   "without aging/chase.",
                   symbol, *side, leader->orderId, leader->price);
        // Only the leader is looked at, so a manual order in front also leaves the bot orders
        // behind it unaged.
        continue;
      }
      if (has_special_badge(*leader)) continue;
      co_await remove_manual_order(engine, key, *side);
      // A renewal sized on a guessed step could post far more than meant, and the exchange
      // would refuse it only after the old order was cancelled: leave the order as it is.
      if (steps_error) {
        log::warn(kLogTarget, "⚠️ [Aging Order] {} {} order not re-priced: symbol steps unknown ({})", symbol, *side,
                  *steps_error);
        continue;
      }
      // Several awaits have passed since the last check, and AgingRequest is not given the mode
      // here, so it is asked again for each side.
      const bool aging_changed = co_await cycle_mode_changed(engine, paper);
      if (aging_changed) co_return fail(std::string(kCycleModeChanged));
      AgingRequest request;
      static_cast<SideRequest&>(request) = side_request(*side);
      request.leader = *leader;
      Result<bool> aged = co_await update_aging_order(engine, std::move(request), positions_by_symbol);
      // Unlike a failed creation, an aging error ends the sweep with that error: if BUY fails,
      // SELL is not reached. A value of false means no update and is simply not counted.
      if (!aged) co_return aged.take_error();
      if (*aged) ++stats.updated;
    }
  }
  co_return stats;
}

}  // namespace quorvel::trading_engine
