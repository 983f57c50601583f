#include "trading_engine/order_cycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading/margin.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/account_totals.hpp"
#include "trading_engine/loops.hpp"
#include "trading_engine/position_sizing.hpp"
#include "trading_engine/symbol_sweep.hpp"

namespace quorvel::trading_engine {

PositionsBySymbol positions_by_symbol(const std::vector<records::FuturesSymbolPosition>& positions) {
  PositionsBySymbol out;
  for (const auto& p : positions) out[security::ascii_upper(p.symbol)] = p;
  return out;
}

OrdersBySymbol open_orders_by_symbol(const std::vector<records::FuturesOrder>& orders) {
  OrdersBySymbol out;
  for (const auto& o : orders) {
    const std::string status = security::ascii_upper(o.status);
    if (status != "NEW" && status != "PARTIALLY_FILLED") continue;
    out[security::ascii_upper(security::trim(o.symbol))].push_back(o);
  }
  return out;
}

std::string cycle_complete_line(const OrderCycleStats& s) {
  return fmt::format("📊 [Timer 2 Cycle Complete] Inspected: {}, Updated: {}, Missing: {}, Dups purged: {}, Sanitized: {}",
                     s.inspected, s.updated, s.missing, s.dups_purged, s.sanitized);
}

namespace {

// Clears the in-progress flag when the cycle that owns it ends, however it ends; a cycle the
// watchdog took over no longer owns it and leaves it alone.
class CycleRelease {
 public:
  CycleRelease(Engine engine, std::uint64_t token) : engine_(std::move(engine)), token_(token) {}
  CycleRelease(const CycleRelease&) = delete;
  CycleRelease& operator=(const CycleRelease&) = delete;
  ~CycleRelease() {
    std::uint64_t mine = token_;
    engine_->cycle_owner.compare_exchange_strong(mine, 0);
  }

 private:
  Engine engine_;
  std::uint64_t token_;
};

struct Snapshot {
  std::vector<records::FuturesOrder> orders;
  std::vector<records::FuturesSymbolPosition> positions;
  records::FuturesAccountBalanceSummary summary;
  TickerMap tickers;
};

// The core's stream-kept account, when it offers one in step with the exchange.
runtime::Task<std::optional<core_seams::KeptAccount>> read_kept_account(Engine engine) {
  core_seams::KeptAccountSource source;
  {
    auto slot = co_await engine->kept_account.lock();
    source = *slot;
  }
  if (!source) co_return std::nullopt;
  auto reading = source();
  std::optional<core_seams::KeptAccount> kept = co_await std::move(reading);
  co_return kept;
}

}  // namespace

runtime::Task<Result<OrderCycleStats>> run_order_update_cycle(Engine engine) {
  const OrderCycleStats zero;
  const std::int64_t now = engine_now_ms(*engine);

  const std::uint64_t token = engine->next_cycle_token.fetch_add(1);
  bool admitted = false;
  {
    // The flag and its start time are read and written together (a cycle's own release
    // needs no lock: it only clears its own token).
    const std::lock_guard admission(engine->cycle_admission);
    // 1. Watchdog: a cycle flagged for 20 s or more is taken to have hung.
    std::uint64_t owner = engine->cycle_owner.load();
    const std::int64_t started = engine->cycle_started_at_ms.load();
    if (owner != 0 && started >= 1 && now - started >= kCycleWatchdogMs &&
        engine->cycle_owner.compare_exchange_strong(owner, 0)) {
      log::warn(kLogTarget,
                "🛡️ [TradingEngine Watchdog] Previous order cycle timed out (>20s). Force-resetting "
                "is_cycle_in_progress to resume bot operations!");
    }

    // 2. Overlap guard.
    std::uint64_t free_flag = 0;
    admitted = engine->cycle_owner.compare_exchange_strong(free_flag, token);
    if (admitted) engine->cycle_started_at_ms.store(now);
  }
  if (!admitted) {
    log::warn(kLogTarget, "⏸️ [TradingEngine] Order update cycle already running, skipping overlapping trigger");
    co_return zero;
  }
  const CycleRelease release(engine, token);

  // 4. The switches, copied once for the whole cycle.
  bool paper = false;
  bool auto_orders = false;
  bool algo = false;
  {
    auto config = co_await engine->config.lock();
    paper = config->is_paper_trading;
    auto_orders = config->is_auto_order_enabled;
    algo = config->is_algo_active;
  }
  if (!engine->is_hydrated.load()) {
    log::info(kLogTarget, "⏳ [TradingEngine] Order update cycle skipped: Ground truth hydration in progress...");
    co_return zero;
  }
  if (!engine->running.load() || (!auto_orders && !algo)) co_return zero;

  // 7-8. The snapshot.
  Snapshot snap;
  std::optional<core_seams::KeptAccount> kept;
  if (!paper) kept = co_await read_kept_account(engine);
  if (paper) {
    paper_trading::PaperAccount account;
    {
      auto slot = co_await engine->paper_engine.lock();
      account = *slot;
    }
    if (!account) {
      log::warn(kLogTarget, "⚠️ [TradingEngine] Paper account not loaded: order update cycle skipped");
      co_return zero;
    }
    std::optional<std::string> all_symbols;
    snap.orders = co_await paper_trading::get_paper_open_orders(account, all_symbols);
    snap.positions = co_await paper_trading::get_paper_positions(account);
    std::vector<std::string> priced_symbols = binance::position_symbols(snap.positions);
    snap.tickers = co_await binance::get_tickers_for(engine->client, std::move(priced_symbols));
    std::optional<paper_trading::PriceMap> prices(snap.tickers);
    snap.summary = co_await paper_trading::get_paper_account_summary(account, std::move(prices));
  } else if (kept) {
    // The core's account stream keeps the account in step: no read of the exchange.
    snap.orders = std::move(kept->orders);
    snap.positions = std::move(kept->positions);
    snap.summary = std::move(kept->summary);
    std::vector<std::string> priced_symbols = binance::position_symbols(snap.positions);
    snap.tickers = co_await binance::get_tickers_for(engine->client, std::move(priced_symbols));
  } else {
    Status admitted = co_await binance::wait_for_rate_limit(engine->client);
    if (!admitted) co_return admitted.take_error();
    std::optional<std::string> all_symbols;
    Result<std::vector<records::FuturesOrder>> orders = co_await binance::get_futures_orders(engine->client, all_symbols);
    if (!orders) {
      log::warn(kLogTarget, "⚠️ Failed to fetch all futures orders: {}", log::escape_for_log(orders.error()));
      co_return zero;
    }
    snap.orders = std::move(*orders);
    Result<std::vector<records::FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(engine->client);
    if (!positions) {
      // A sweep on no positions sizes and guards every order as if the account were flat, and
      // its balance point would tell the drawdown detectors the net position fell to nothing.
      log::warn(kLogTarget, "⚠️ [TradingEngine] Positions could not be read, order sweep skipped this cycle: {}",
                log::escape_for_log(positions.error()));
      co_return zero;
    }
    snap.positions = std::move(*positions);
    Result<records::FuturesAccountBalanceSummary> summary =
        co_await binance::get_futures_account_balance_summary(engine->client);
    if (!summary) {
      // Sizing orders on a balance of 0, or on a guessed one, is worse than waiting a cycle.
      log::warn(kLogTarget, "⚠️ [TradingEngine] Account balance could not be read, order sweep skipped this cycle: {}",
                log::escape_for_log(summary.error()));
      co_return zero;
    }
    snap.summary = std::move(*summary);
    std::vector<std::string> priced_symbols = binance::position_symbols(snap.positions);
    snap.tickers = co_await binance::get_tickers_for(engine->client, std::move(priced_symbols));
  }

  // 9. Balance and net position.
  const double total_balance = sizing_balance(snap.summary);
  const double total_net_position = calculate_total_net_position(snap.positions, snap.tickers);
  if (!(total_balance > 0) || !std::isfinite(total_balance)) {
    log::warn(kLogTarget, "⚠️ [TradingEngine] Account balance is {}, order sweep skipped this cycle",
              total_balance);
    co_return zero;
  }

  // 10. A balance history point (the append rule decides).
  co_await record_balance_point(engine, engine_now_ms(*engine), total_balance, total_net_position, paper);

  // 11-12.
  const PositionsBySymbol positions = positions_by_symbol(snap.positions);
  OrdersBySymbol orders = open_orders_by_symbol(snap.orders);
  std::vector<std::string> symbols;
  {
    auto tracked = co_await engine->tracked_symbols.lock();
    for (const auto& s : *tracked) {
      if (symbols.size() >= kMaxTrackedSymbols) break;
      symbols.push_back(s);
    }
  }
  if (symbols.empty()) {
    log::info(kLogTarget, "ℹ️ [TradingEngine] Tracked symbols list is empty. Skipping order update cycle.");
    co_return zero;
  }

  // 13. The sweep of each symbol.
  OrderCycleStats stats;
  for (const auto& symbol : symbols) {
    ++stats.inspected;
    std::vector<records::FuturesOrder> own;
    if (auto it = orders.find(symbol); it != orders.end()) own = std::move(it->second);
    std::optional<records::FuturesSymbolPosition> position;
    if (auto it = positions.find(symbol); it != positions.end()) position = it->second;
    Result<OrderCycleStats> swept = co_await update_symbol_orders(engine, symbol, std::move(own), std::move(position),
                                                                  positions, total_balance, total_net_position, paper);
    if (!swept) co_return swept.take_error();
    stats.updated += swept->updated;
    stats.missing += swept->missing;
    stats.dups_purged += swept->dups_purged;
    stats.sanitized += swept->sanitized;
  }

  {
    auto completed = co_await engine->last_cycle_completed_at_ms.lock();
    *completed = engine_now_ms(*engine);
  }
  co_return stats;
}

runtime::Task<void> run_order_update_loop(Engine engine, std::uint64_t generation) {
  runtime::Clock& clock = engine_clock(*engine);
  co_await clock.sleep_for(std::chrono::seconds(10));
  while (loop_may_run(*engine, generation)) {
    std::uint64_t interval = 30;
    {
      auto config = co_await engine->config.lock();
      interval = config->order_update_interval_secs;
    }
    // Back-to-back cycles would only spend the exchange's weight: at least one second apart.
    interval = std::clamp<std::uint64_t>(interval, kMinOrderUpdateIntervalSecs, 86'400);
    {
      auto pass = co_await engine->order_loop_pass.lock();
      Result<OrderCycleStats> result = co_await run_order_update_cycle(engine);
      if (result) {
        log::status(cycle_complete_line(*result));
      } else {
        log::status(fmt::format("❌ [Timer 2 Cycle Error]: {}", log::escape_for_log(result.error())));
      }
    }
    co_await clock.sleep_for(std::chrono::seconds(interval));
  }
}

}  // namespace quorvel::trading_engine
