/*
 * Finds a symbol that has no open BUY or no open SELL order and has the gap filled, on a paper or
 * a live account. A check moves through stages that feed each other: guards, one account snapshot,
 * cancelling of distant orders after a fill on a heavily loaded account, a count per side, market
 * data, then creation. The paper flag read at the start selects the account for the whole check,
 * so it is compared with the config again before a cancel and handed on with the creation request.
 * The scan loop sits on top and uses cached or paper orders to decide which symbols need the full
 * check.
 */
#include "trading_engine/missing_check.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/orders/orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/market/tickers.hpp"
#include "core_seams/paper_mode.hpp"
#include "paper_trading/margin.hpp"
#include "paper_trading/orders.hpp"
#include "safe_order/registry.hpp"
#include "safe_order/submit.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/account_totals.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/loops.hpp"
#include "trading_engine/missing_order.hpp"
#include "order_badges/order_badges.hpp"
#include "trading_engine/position_sizing.hpp"

namespace quorvel::trading_engine {
using namespace order_badges;
namespace {

// Everything one check knows about the account, read once so that both sides are sized on the same
// figures. `position` stays empty when the symbol has no entry among the positions.
struct CheckSnapshot {
  std::vector<records::FuturesOrder> orders;
  std::vector<records::FuturesSymbolPosition> positions;
  std::optional<records::FuturesSymbolPosition> position;
  PositionsBySymbol by_symbol;
  double total_balance = 0;
  double total_net_position = 0;
};

// If a symbol appears twice in the list, `position` keeps the first entry while `by_symbol` ends
// up with the last.
void index_positions(CheckSnapshot& snap, const std::string& symbol) {
  for (const auto& p : snap.positions) {
    if (!snap.position && p.symbol == symbol) snap.position = p;
    snap.by_symbol[p.symbol] = p;
  }
}

// The symbol's snapshot, or why the check cannot size an order.
runtime::Task<Result<CheckSnapshot>> take_snapshot(Engine engine, std::string symbol, bool paper) {
  CheckSnapshot snap;
  if (paper) {
    paper_trading::PaperAccount account;
    {
      // The account handle is copied inside its own block, so the engine's slot is free again
      // while the orders, positions and totals are awaited.
      auto slot = co_await engine->paper_engine.lock();
      account = *slot;
    }
    if (!account) co_return fail(std::string(core_seams::kPaperAccountNotLoaded));
    std::optional<std::string> only(symbol);
    snap.orders = co_await paper_trading::get_paper_open_orders(account, std::move(only));
    snap.positions = co_await paper_trading::get_paper_positions(account);
    index_positions(snap, symbol);
    const AccountTotals totals = co_await read_paper_totals(engine, account, snap.positions);
    snap.total_balance = totals.total_balance;
    snap.total_net_position = totals.total_net_position;
    co_return snap;
  }
  std::optional<std::string> only(symbol);
  Result<std::vector<records::FuturesOrder>> orders = co_await binance::get_futures_orders(engine->client, only);
  // Passing the error up matters here: an empty list in its place would count 0 orders on both
  // sides, and the check would go on to create two orders beside those already resting.
  if (!orders) co_return fail("open orders could not be read: " + orders.error());
  snap.orders = std::move(*orders);
  // Unread positions would size the order on a flat account (see the counter order).
  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(engine->client);
  if (!positions) co_return fail("positions could not be read: " + positions.error());
  snap.positions = std::move(*positions);
  index_positions(snap, symbol);
  // The totals are computed with the positions just read, so this step must come after them.
  Result<AccountTotals> totals = co_await read_live_totals(engine, snap.positions);
  if (!totals) co_return totals.take_error();
  snap.total_balance = totals->total_balance;
  snap.total_net_position = totals->total_net_position;
  co_return snap;
}

// Right before a cancel of the renewal: the orders were read on the account of mode `paper`.
runtime::Task<bool> check_mode_changed(Engine engine, bool paper) {
  bool now = false;
  {
    // Reads the flag afresh from the config, since the user can switch modes while the check is
    // suspended on a request.
    auto config = co_await engine->config.lock();
    now = config->is_paper_trading;
  }
  if (now == paper) co_return false;
  log::warn(kLogTarget,
            "⚠️ [Missing Order Shield] Trading mode changed during the missing order check. Aborting missing order "
            "check.");
  co_return true;
}

std::string filled_text(std::optional<double> filled) {
  return filled ? fmt::format("Some({})", binance::display_number(*filled)) : std::string("None");
}

}  // namespace

std::optional<std::string> near_eviction_side(double tnp, double tb, std::optional<double> filled_price,
                                              std::string_view last) {
  // The negated comparisons also turn away NaN. The absolute ±5 limits below come on top of the
  // ratio: a balance of 1 with a net position of -3 has a ratio of 3 but still gives no side. With
  // a balance of 1000, a net position of -3000 and a last SELL, the result is BUY.
  if (!filled_price || !(*filled_price > 0) || !(tb > 0) || !(std::fabs(tnp) / tb >= 2.5)) return std::nullopt;
  if (tnp < -5.0 && (last == "SELL" || last == "SATIŞ")) return std::string("BUY");
  if (tnp > 5.0 && (last == "BUY" || last == "ALIŞ")) return std::string("SELL");
  return std::nullopt;
}

bool is_evicted_order(const records::FuturesOrder& o, std::string_view renew_side, double filled_price) {
  if (o.side != renew_side || has_special_badge(o)) return false;
  const double p = order_price(o);
  return p > 0 && std::fabs(p - filled_price) / filled_price > 0.012;
}

// Returns how many orders were created. A guard that declines, a balance that cannot be used and
// absent market data all return 0, so 0 does not mean both sides are covered; an error is returned
// when the snapshot could not be taken.
runtime::Task<Result<std::uint64_t>> check_missing_orders(Engine engine, std::string raw_symbol,
                                                          std::optional<double> filled_price, CheckTrigger trigger) {
  // 1. Guards.
  const std::string symbol = symbol_utils::normalize_symbol(raw_symbol);
  const bool is_tracked = co_await trading_engine::is_symbol_tracked(engine, symbol);
  if (!is_tracked) {
    log::info(kLogTarget, "ℹ️ [TradingEngine] Symbol {} is not checked/tracked. Skipping missing order check.",
              log::escape_for_log(symbol));
    co_return std::uint64_t{0};
  }
  // A check beside a full cycle could work on the same symbol at the same time, so it gives way
  // and returns without reading the account.
  if (is_cycle_in_progress(*engine)) {
    log::info(kLogTarget, "⏸️ [TradingEngine] Full cycle currently running, skipping fast missing check for {}", symbol);
    co_return std::uint64_t{0};
  }
  if (!engine->is_hydrated.load()) {
    log::info(kLogTarget, "⏳ [TradingEngine] Missing order check skipped: Ground truth hydration in progress for {}...",
              symbol);
    co_return std::uint64_t{0};
  }
  bool paper = false;
  bool switched_on = false;
  {
    // Mode and switches are read under one lock, so they belong to the same state of the config.
    // `paper` is then fixed for the rest of the check, even if the setting changes meanwhile.
    auto config = co_await engine->config.lock();
    paper = config->is_paper_trading;
    switched_on = config->is_auto_order_enabled || config->is_algo_active;
  }
  // The two guards that follow apply to automatic triggers alone; an explicit request still has to
  // pass the tracking, cycle and hydration guards above.
  const bool automatic = trigger == CheckTrigger::automatic;
  if (automatic && !engine->running.load()) {
    log::info(kLogTarget, "⏸️ [TradingEngine] Bot paused: missing order check skipped for {}", symbol);
    co_return std::uint64_t{0};
  }
  if (automatic && !switched_on) {
    log::info(kLogTarget,
              "⏸️ [TradingEngine] Automatic orders and algorithm are off: missing order check skipped for {}", symbol);
    co_return std::uint64_t{0};
  }

  // 2. Snapshot.
  Result<CheckSnapshot> taken = co_await take_snapshot(engine, symbol, paper);
  if (!taken) {
    log::warn(kLogTarget, "⚠️ [TradingEngine] Missing order check of {} skipped: {}", symbol,
              log::escape_for_log(taken.error()));
    co_return taken.take_error();
  }
  CheckSnapshot& snap = *taken;
  // The balance divides the net position below and sizes the orders, so zero, negative, NaN and
  // infinite values end the check here.
  if (!(snap.total_balance > 0) || !std::isfinite(snap.total_balance)) {
    log::warn(kLogTarget, "⚠️ [TradingEngine] Missing order check of {} skipped: account balance is {}", symbol,
              snap.total_balance);
    co_return std::uint64_t{0};
  }
  const double tb = snap.total_balance;
  const double tnp = snap.total_net_position;

  // 3. Near-eviction renewal.
  if (filled_price && *filled_price > 0 && std::fabs(tnp) / tb >= 2.5) {
    const trade_guard::RealizedReference realized = co_await trade_guard::get_realized_trade_price(symbol);
    const std::optional<std::string> renew = near_eviction_side(tnp, tb, filled_price, realized.side.value_or(""));
    if (renew) {
      // Orders not evicted move to `kept`, which replaces the list afterwards. Step 4 therefore no
      // longer counts the evicted ones, and if that empties the side, step 6 creates a new order
      // for it. If another live order of the side is kept, the side still counts as covered.
      std::vector<records::FuturesOrder> kept;
      for (auto& o : snap.orders) {
        // The price is read before the order may be moved into `kept`; the log line below needs
        // it.
        const double p = order_price(o);
        if (!is_evicted_order(o, *renew, *filled_price)) {
          kept.push_back(std::move(o));
          continue;
        }
        // Asked again for each evicted order, because every cancel suspends the check and the mode
        // may switch in between. On a change the check ends at once, so the remaining orders are
        // left alone.
        const bool changed = co_await check_mode_changed(engine, paper);
        if (changed) co_return std::uint64_t{0};
        log::info(kLogTarget,
                  "⚡ [TNP/TB>=2.5 Yakın Tahliye Yenilemesi] {} {} eski uzak emri (@ {:.4f}, fill={:.4f}) iptal edilerek "
                  "yakına çekiliyor...",
                  symbol, *renew, p, *filled_price);
        if (paper) {
          paper_trading::PaperAccount account;
          {
            // The account is fetched anew for each cancel, and the cancel is left out if the slot
            // has become empty.
            auto slot = co_await engine->paper_engine.lock();
            account = *slot;
          }
          if (account) co_await paper_trading::cancel_paper_order(account, symbol, o.orderId);
        } else {
          Result<nlohmann::json> cancelled = co_await binance::cancel_futures_order(engine->client, symbol, o.orderId);
          (void)cancelled;
        }
      }
      snap.orders = std::move(kept);
    }
  }

  // 4. Count.
  std::uint64_t buys = 0;
  std::uint64_t sells = 0;
  for (const auto& o : snap.orders) {
    // A partly filled order still has a resting remainder, so it covers its side just as a new one
    // does. Other statuses count for neither side.
    if (o.status != "NEW" && o.status != "PARTIALLY_FILLED") continue;
    if (o.side == "BUY") ++buys;
    if (o.side == "SELL") ++sells;
  }
  if (buys > 0 && sells > 0) {
    log::info(kLogTarget,
              "✅ [TradingEngine] Symbol {} has active orders on both sides (BUY: {}, SELL: {}). No missing order needed.",
              symbol, buys, sells);
    co_return std::uint64_t{0};
  }

  // 5. Market data.
  Result<records::TickerSnapshot> ticker = co_await binance::get_ticker(engine->client, symbol);
  if (!ticker) {
    log::warn(kLogTarget, "⚠️ [TradingEngine] Failed to fetch ticker for {}: {}", symbol,
              log::escape_for_log(ticker.error()));
    co_return std::uint64_t{0};
  }
  const double current_price = ticker->price;
  if (!(current_price > 0) || !std::isfinite(current_price)) co_return std::uint64_t{0};
  // The creation request carries the tick and step sizes, so without them no order is attempted.
  Result<binance::SymbolFilters> filters = co_await binance::get_symbol_filters(engine->client, symbol);
  if (!filters) {
    log::warn(kLogTarget, "⚠️ [Missing Order] Orders for {} not created: symbol steps unknown ({})", symbol,
              log::escape_for_log(filters.error()));
    co_return std::uint64_t{0};
  }

  // 6. Creation.
  std::uint64_t created = 0;
  // BUY goes first. When both sides are missing, the SELL is sized on the same snapshot: the
  // figures are not refreshed for a BUY that was just created.
  for (const char* side : {"BUY", "SELL"}) {
    const bool missing = std::string_view(side) == "BUY" ? buys == 0 : sells == 0;
    if (!missing) continue;
    // The registry is asked per symbol and side, for example "BTCUSDT:BUY", so a recent BUY does
    // not hold back a SELL.
    const std::string key = symbol + ":" + side;
    bool busy = co_await safe_order::is_in_flight_locked(engine->order_registry, key, safe_order::kInFlightWindow);
    // The second question covers an order that is no longer in flight but was posted so recently
    // that the snapshot may not show it yet.
    if (!busy) busy = co_await safe_order::is_recently_posted(engine->order_registry, key, safe_order::kPostCooldown);
    if (busy) {
      log::info(kLogTarget, "🛑 [Missing Order] {} order for {} locked or recently posted. Skipped duplicate.", side,
                symbol);
      continue;
    }
    log::info(kLogTarget, "⚡ [Missing Order] Missing {} order for {}. Creating with live={:.4f}, filled={}...", side,
              symbol, current_price, filled_text(filled_price));
    MissingOrderRequest request;
    request.symbol = symbol;
    request.side = side;
    request.current_price = current_price;
    request.tick_size = filters->tick_size;
    request.step_size = filters->step_size;
    // Empty when the symbol has no position; `positions_by_symbol` carries those of the other
    // symbols too.
    request.position = snap.position;
    request.total_balance = tb;
    request.total_net_position = tnp;
    request.positions_by_symbol = snap.by_symbol;
    request.source = std::string(kMissingOrderSource);
    request.filled_price = filled_price;
    request.paper = paper;
    // A failed side does not stop the other one, apart from the mode change handled below.
    Result<records::FuturesOrder> order = co_await create_missing_order(engine, std::move(request));
    if (order) {
      ++created;
    } else {
      log::warn(kLogTarget, "🛑 [Missing Order Skipped/Blocked] {} order for {} not placed: {}", side, symbol,
                log::escape_for_log(order.error()));
      // The other side was sized on the same account: it is not placed either.
      if (order.error() == kModeChangedDuringCreation) break;
    }
  }
  co_return created;
}

// ---- The scan loop ----------------------------------------------------------------------------

namespace {

struct SideFlags {
  bool buy = false;
  bool sell = false;
};

// Flags are set and not cleared, so calling this for one order after another adds up to the sides
// seen. Case is ignored here, unlike in the count of the full check.
void mark_sides(SideFlags& flags, const records::FuturesOrder& o) {
  if (o.status != "NEW" && o.status != "PARTIALLY_FILLED") return;
  if (o.side.size() == 3 && security::ascii_iequals(o.side, "buy")) flags.buy = true;
  if (o.side.size() == 4 && security::ascii_iequals(o.side, "sell")) flags.sell = true;
}

// With no account or no cache both flags stay false, which sends the symbol to the full check
// instead of skipping it. `symbol` is a reference held across suspensions, so the caller must keep
// the string alive until the task is done, as the scan does by awaiting it directly.
runtime::Task<SideFlags> cached_sides(Engine engine, const std::string& symbol, bool paper) {
  SideFlags flags;
  if (paper) {
    paper_trading::PaperAccount account;
    {
      auto slot = co_await engine->paper_engine.lock();
      account = *slot;
    }
    if (!account) co_return flags;
    std::optional<std::string> only(symbol);
    const std::vector<records::FuturesOrder> orders = co_await paper_trading::get_paper_open_orders(account, only);
    for (const auto& o : orders) mark_sides(flags, o);
    co_return flags;
  }
  std::shared_ptr<core_seams::LastKnownOrders> cache;
  {
    // Copying the shared pointer keeps the cache alive after the slot is released; the orders
    // themselves have their own lock, taken below.
    auto slot = co_await engine->last_known_orders.lock();
    cache = *slot;
  }
  if (!cache) co_return flags;
  const std::string base = symbol_utils::strip_usdt_quote(symbol);
  auto orders = co_await cache->lock();
  for (const auto& o : *orders) {
    // Accepts an equal symbol or an equal rest after strip_usdt_quote on both, so an order cached
    // without the quote is still found.
    const bool mine = security::ascii_iequals(o.symbol, symbol) ||
                      security::ascii_iequals(symbol_utils::strip_usdt_quote(o.symbol), base);
    if (!mine) continue;
    mark_sides(flags, o);
    if (flags.buy && flags.sell) break;
  }
  co_return flags;
}

}  // namespace

runtime::Task<void> run_missing_order_scan_pass(Engine engine) {
  // Leaves before any lock is taken when the engine is stopped or not yet hydrated.
  if (!engine->is_hydrated.load() || !engine->running.load()) co_return;
  bool paper = false;
  {
    auto config = co_await engine->config.lock();
    if (!config->is_auto_order_enabled && !config->is_algo_active) co_return;
    paper = config->is_paper_trading;
  }
  // The symbols are copied, at most kMaxTrackedSymbols of them, so the tracked list is not locked
  // during the requests of the pass.
  std::vector<std::string> symbols;
  {
    auto tracked = co_await engine->tracked_symbols.lock();
    for (const auto& s : *tracked) {
      if (symbols.size() >= kMaxTrackedSymbols) break;
      symbols.push_back(s);
    }
  }
  for (const auto& raw : symbols) {
    const std::string symbol = symbol_utils::normalize_symbol(raw);
    // The cached view is just a filter. A stale missing side costs one full check, which counts
    // again on fresh orders before creating anything.
    const SideFlags flags = co_await cached_sides(engine, symbol, paper);
    if (flags.buy && flags.sell) {
      log::debug(kLogTarget, "✅ [30s Missing Order Scan] {} has both BUY and SELL orders in cache. Skipping API call.",
                 symbol);
      continue;
    }
    log::info(kLogTarget,
              "🔍 [30s Missing Order Scan] Potential missing order in cache for {} (buy={}, sell={}). Calling Binance "
              "check...",
              symbol, flags.buy, flags.sell);
    // Without a fill price the near-eviction stage is passed over, so a scan does not cancel
    // orders.
    std::optional<double> no_fill;
    // The check reads the switches and the running flag again, so turning the bot off in mid-pass
    // holds for the symbols still to come. A failure is logged and the pass goes on with the next
    // symbol.
    Result<std::uint64_t> created = co_await check_missing_orders(engine, symbol, no_fill, CheckTrigger::automatic);
    if (!created) {
      log::warn(kLogTarget, "⚠️ [30s Missing Order Scan] Failed checking/creating missing orders for {}: {}", symbol,
                log::escape_for_log(created.error()));
    } else if (*created > 0) {
      log::info(kLogTarget, "🎯 [30s Missing Order Scan] Successfully created {} missing order(s) for {}", *created,
                symbol);
    }
  }
}

runtime::Task<void> run_missing_order_scan_loop(Engine engine, std::uint64_t generation) {
  // Ticks fall due at 5, 35, 65 and 95 s. If the first pass lasts until 75 s, those of 35 and 65
  // follow without waiting, and the one after them waits for 95.
  LoopTimer timer(engine, generation, std::chrono::seconds(30), MissedTicks::burst);
  timer.first_tick_after(std::chrono::seconds(5));
  while (loop_may_run(*engine, generation)) {
    if (!co_await timer.tick()) break;
    // Makes passes take turns when a newer loop starts while an older one is still inside its
    // pass.
    auto pass = co_await engine->scan_pass.lock();
    co_await run_missing_order_scan_pass(engine);
  }
}

}  // namespace quorvel::trading_engine
