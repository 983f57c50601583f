#include "bin/core/supervisor/supervisor_loop.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/autonomous/auto_close.hpp"
#include "bin/core/autonomous/harvest_replenishment.hpp"
#include "bin/core/autonomous/profit_harvest.hpp"
#include "bin/core/autonomous/stop_loss_shield.hpp"
#include "bin/core/services/symbol_lists.hpp"
#include "bin/core/snapshot/balance_guard.hpp"
#include "bin/core/supervisor/volume_scaling.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/blocking.hpp"
#include "runtime/periodic.hpp"
#include "symbol_utils.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {
namespace {

using records::FuturesAccountBalanceSummary;
using records::FuturesOrder;
using records::FuturesSymbolPosition;
using Tickers = std::map<std::string, records::TickerSnapshot>;

paper_trading::PaperAccount paper_engine_of(const CoreState& state) {
  return state.paper_account ? state.paper_account->paper_trading_engine() : nullptr;
}

// A live summary stands for a balance only when one of its two balances is above 0.
bool usable_summary(const FuturesAccountBalanceSummary& s) {
  return s.total_margin_balance > 0 || s.total_wallet_balance > 0;
}

// The live candidate: the margin balance when above 0, else the wallet balance when above 0.
std::optional<double> live_candidate(const FuturesAccountBalanceSummary& s) {
  if (s.total_margin_balance > 0) return s.total_margin_balance;
  if (s.total_wallet_balance > 0) return s.total_wallet_balance;
  return std::nullopt;
}

// A live balance below the balance guard's share (kBalanceDropRatio) of the last accepted one is
// taken for a false reading until the exchange confirms it.
bool is_false_drop(double candidate, double last) { return last > 0 && candidate < kBalanceDropRatio * last; }

struct PassBalance {
  double balance = 0;
  bool confirmed_drop = false;  // a drop the exchange confirmed in this pass
  bool read = false;            // the exchange answered the account figures' read (whatever their balance)
};

// A position is held when one of its sides is open: the exchange lists flat symbols too, and
// those must not keep the 12 s account cadence going with nothing open.
runtime::Task<bool> positions_held(const CoreState& state) {
  auto positions = co_await lock_slot<&CoreState::positions>(state);
  for (const records::FuturesSymbolPosition& p : *positions) {
    if (p.long_qty > 0 || p.short_qty > 0) co_return true;
  }
  co_return false;
}

runtime::Task<CoreConfig> copy_config(const CoreState& state) {
  auto config = co_await lock_slot<&CoreState::config>(state);
  co_return *config;
}

runtime::Task<PassBalance> paper_balance(std::shared_ptr<CoreState> state, Tickers tickers) {
  PassBalance out;
  if (!state->paper_account) co_return out;
  FuturesAccountBalanceSummary summary = co_await state->paper_account->get_paper_account_summary(std::move(tickers));
  const double candidate = summary.total_margin_balance > 0 ? summary.total_margin_balance : summary.total_wallet_balance;
  {
    // Stored only while the core is still in paper mode, checked under the mode's lock: a
    // switch to live trading during this pass has emptied the slots for the exchange's account.
    auto config = co_await lock_slot<&CoreState::config>(*state);
    if (config->paper) {
      auto held = co_await lock_slot_after<&CoreState::balance_summary>(*state, config);
      *held = std::move(summary);
      if (candidate > 0) {
        auto last = co_await lock_slot_after<&CoreState::last_balance>(*state, held);
        *last = candidate;
      }
    }
  }
  out.balance = candidate;
  co_return out;
}

// A candidate the drop guard refused is read again from the exchange: a fresh summary that
// is also below the guard's share of the last balance confirms the drop and is accepted.
runtime::Task<PassBalance> recheck_balance_drop(std::shared_ptr<CoreState> state, double refused, double last) {
  PassBalance out;
  out.balance = last;
  // The account read keeps no cache of its own: this read always reaches the exchange.
  Result<FuturesAccountBalanceSummary> fresh = co_await binance::get_futures_account_balance_summary(state->client);
  if (!fresh) {
    log::status_err(fmt::format("⚠️ [Core] Balance drop to {:.2f} could not be checked: {}", refused,
                                log::escape_for_log(fresh.error())));
    co_return out;
  }
  const std::optional<double> candidate = live_candidate(*fresh);
  if (!candidate || !is_false_drop(*candidate, last)) {
    log::status(fmt::format("🛡️ [Core] Balance drop to {:.2f} not confirmed by the exchange ({:.2f}). "
                            "Keeping last known valid balance {:.2f}.",
                            refused, candidate.value_or(0.0), last));
    if (candidate) {
      // The fresh figures replace the refused ones, so the next pass does not refuse (and
      // re-read) the same figures again.
      auto held = co_await lock_slot<&CoreState::balance_summary>(*state);
      *held = std::move(*fresh);
    }
    co_return out;
  }
  {
    auto summary = co_await lock_slot<&CoreState::balance_summary>(*state);
    *summary = std::move(*fresh);
    auto stored = co_await lock_slot_after<&CoreState::last_balance>(*state, summary);
    *stored = *candidate;
  }
  log::status(fmt::format("🛡️ [Core] Balance drop confirmed by the exchange: {:.2f} (was {:.2f}). "
                          "Accepted as the new valid balance.",
                          *candidate, last));
  out.balance = *candidate;
  out.confirmed_drop = true;
  co_return out;
}

// Between the whole reads the account stream keeps the wallet balance and the positions; the
// unrealized profit, which moves with the prices, is valued at the pass's tickers.
runtime::Task<void> revalue_held_summary(std::shared_ptr<CoreState> state, const Tickers& tickers) {
  std::vector<FuturesSymbolPosition> positions;
  {
    auto held = co_await lock_slot<&CoreState::positions>(*state);
    positions = *held;
  }
  const std::optional<double> unrealized = unrealized_at_prices(positions, tickers);
  if (!unrealized) co_return;
  auto summary = co_await lock_slot<&CoreState::balance_summary>(*state);
  revalue_account_summary(*summary, *unrealized);
}

runtime::Task<PassBalance> live_balance(std::shared_ptr<CoreState> state, bool position_refresh) {
  // An answer counts as read even when its balance is 0 (an empty futures wallet): only a
  // usable balance is stored, but the account need not be read again at once.
  bool answered = false;
  if (position_refresh) {
    Result<FuturesAccountBalanceSummary> read = co_await binance::get_futures_account_balance_summary(state->client);
    answered = read.ok();
    if (read && usable_summary(*read)) {
      auto held = co_await lock_slot<&CoreState::balance_summary>(*state);
      *held = std::move(*read);
    }
  }
  PassBalance out;
  out.read = answered;
  std::optional<double> refused;
  double last = 0;
  {
    auto summary = co_await lock_slot<&CoreState::balance_summary>(*state);
    const std::optional<double> candidate = live_candidate(*summary);
    {
      auto stored = co_await lock_slot_after<&CoreState::last_balance>(*state, summary);
      last = *stored;
    }
    if (candidate) {
      if (is_false_drop(*candidate, last)) {
        refused = *candidate;
        out.balance = last;
      } else {
        auto stored = co_await lock_slot_after<&CoreState::last_balance>(*state, summary);
        *stored = *candidate;
        out.balance = *candidate;
      }
    } else {
      out.balance = last > 0 ? last : 0;
    }
  }
  if (refused) {
    out = co_await recheck_balance_drop(state, *refused, last);
    out.read = answered;
  }
  co_return out;
}

// The positions a history point is valued with: from before this pass's refresh.
runtime::Task<std::vector<FuturesSymbolPosition>> positions_for_point(std::shared_ptr<CoreState> state, bool paper) {
  if (paper) {
    paper_trading::PaperAccount account = paper_engine_of(*state);
    if (!account) co_return std::vector<FuturesSymbolPosition>{};
    co_return co_await paper_trading::get_paper_positions(account);
  }
  auto held = co_await lock_slot<&CoreState::positions>(*state);
  co_return *held;
}

runtime::Task<void> history_point(std::shared_ptr<CoreState> state, const CoreConfig& config, const Tickers& tickers,
                                  PassBalance balance) {
  if (!(balance.balance > 1.0) || !state->engine) co_return;
  const trading_engine::Engine engine = state->engine->engine_record();
  if (!engine) co_return;
  const std::int64_t now = state->clock->now_ms();
  const bool paper = config.paper;
  // Read before the history is locked: the history's lock is the engine's.
  const std::vector<FuturesSymbolPosition> positions = co_await positions_for_point(state, paper);
  const double net_position = supervisor_net_position(positions, tickers);
  // The point is the pass's mode's: it joins only a history of that mode (a switch since the
  // pass began may already have put the other mode's in), and that mode's file.
  const bool confirmed_drop = balance.confirmed_drop;
  const double value = balance.balance;
  trading_engine::BalanceAppendRule rule = [now, value, net_position,
                                             confirmed_drop](trading_engine::BalanceHistory& history) {
    return append_supervisor_point(history, now, value, net_position, confirmed_drop);
  };
  std::string user = config.user_code;
  const bool added = co_await trading_engine::add_balance_point(engine, paper, std::move(user), std::move(rule));
  (void)added;
}

// `read`, when given, says whether the exchange's list was read and stored; `account_read` the
// whole read it belongs to, whose open-order changes are laid over the list.
runtime::Task<std::vector<FuturesOrder>> refresh_open_orders(std::shared_ptr<CoreState> state, bool paper,
                                                             bool full_refresh, const AccountRead* account_read,
                                                             bool* read) {
  if (paper) {
    if (paper_trading::PaperAccount account = paper_engine_of(*state)) {
      std::optional<std::string> all;
      std::vector<FuturesOrder> orders = co_await paper_trading::get_paper_open_orders(account, all);
      // As paper_balance: not over the slots a switch to live trading has emptied meanwhile.
      auto config = co_await lock_slot<&CoreState::config>(*state);
      if (config->paper) {
        auto held = co_await lock_slot_after<&CoreState::open_orders>(*state, config);
        *held = orders;
      }
      co_return orders;
    }
  } else if (full_refresh) {
    std::optional<std::string> all;
    Result<std::vector<FuturesOrder>> listed = co_await binance::get_futures_orders(state->client, all);
    if (listed) {
      std::vector<FuturesOrder> orders = std::move(*listed);
      auto held = co_await lock_slot<&CoreState::open_orders>(*state);
      *held = account_read ? with_changes_since(*state, *account_read, std::move(orders)) : std::move(orders);
      if (read) *read = true;
    }
  }
  auto held = co_await lock_slot<&CoreState::open_orders>(*state);
  co_return *held;
}

// As refresh_open_orders: the position changes of `account_read` (a whole read, or the read of
// the positions alone), when given, are laid over the exchange's list.
runtime::Task<std::vector<FuturesSymbolPosition>> refresh_positions(std::shared_ptr<CoreState> state, bool paper,
                                                                    bool position_refresh,
                                                                    const AccountRead* account_read, bool* read) {
  if (paper) {
    if (paper_trading::PaperAccount account = paper_engine_of(*state)) {
      std::vector<FuturesSymbolPosition> positions = co_await paper_trading::get_paper_positions(account);
      auto config = co_await lock_slot<&CoreState::config>(*state);
      if (config->paper) {
        auto held = co_await lock_slot_after<&CoreState::positions>(*state, config);
        *held = positions;
      }
      co_return positions;
    }
  } else if (position_refresh) {
    Result<std::vector<FuturesSymbolPosition>> listed = co_await binance::get_futures_positions(state->client);
    if (listed) {
      std::vector<FuturesSymbolPosition> positions = std::move(*listed);
      auto held = co_await lock_slot<&CoreState::positions>(*state);
      *held = account_read ? with_position_changes_since(*state, *account_read, std::move(positions))
                           : std::move(positions);
      if (read) *read = true;
    }
  }
  auto held = co_await lock_slot<&CoreState::positions>(*state);
  co_return *held;
}

runtime::Task<void> reconcile_symbol_lists(std::shared_ptr<CoreState> state, const SupervisorPass& pass) {
  AssetsReconcile args;
  args.executor = co_await boost::asio::this_coro::executor;
  if (!pass.config.device_id.empty()) args.device_id = pass.config.device_id;  // none: no deviceId
  args.user_code = pass.config.user_code;
  args.open_orders = pass.open_orders;
  args.positions = pass.positions;
  args.executed_orders = state->trades_by_symbol;
  args.client = state->client;
  args.paper_account = paper_engine_of(*state);
  args.assets = state->assets;
  args.gateway = state->sync_gateway;
  args.tracked_symbols = state->tracked_symbols;
  args.paper = pass.config.paper;
  co_await reconcile_tracked_assets(std::move(args));
}

}  // namespace

namespace {
runtime::Task<void> supervisor_tick(std::shared_ptr<CoreState> state, std::uint64_t tick) {
  (void)co_await run_supervisor_pass(std::move(state), tick);
}
}  // namespace

SupervisorCadence supervisor_account_cadence(bool reconcile) {
  SupervisorCadence c;
  c.full_refresh = reconcile;
  c.position_refresh = reconcile;
  return c;
}

SupervisorCadence supervisor_cadence(std::uint64_t tick, bool held) {
  SupervisorCadence c;
  c.full_refresh = tick % kFullRefreshEvery == 0;
  c.position_refresh = c.full_refresh || (held && tick % kPositionRefreshEvery == 0);
  return c;
}

double supervisor_net_position(const std::vector<FuturesSymbolPosition>& positions, const Tickers& tickers) {
  double sum = 0;
  for (const auto& p : positions) {
    const auto it = tickers.find(symbol_utils::normalize_symbol(p.symbol));
    if (it == tickers.end() || !(it->second.price > 0)) continue;
    sum += it->second.price * (p.long_qty - p.short_qty);
  }
  return sum;
}

bool append_supervisor_point(trading_engine::BalanceHistory& history, std::int64_t now_ms, double balance,
                             double net_position, bool confirmed_drop) {
  if (!confirmed_drop) return trading_engine::append_balance_point(history, now_ms, balance, net_position);
  if (!(balance > 1.0)) return false;
  if (!history.empty() && now_ms - history.back().time_ms < trading_engine::kBalancePointSpacingMs) return false;
  trading_engine::BalancePoint point;
  point.time_ms = now_ms;
  point.balance = balance;
  point.total_net_position = net_position;
  history.push_back(point);
  while (history.size() > trading_engine::kBalanceHistoryCap) history.pop_front();
  return true;
}

runtime::Task<SupervisorPass> run_supervisor_pass(std::shared_ptr<CoreState> state, std::uint64_t tick) {
  SupervisorPass pass;
  pass.tick = tick;
  const bool held = co_await positions_held(*state);
  SupervisorCadence cadence = supervisor_cadence(tick, held);
  pass.config = co_await copy_config(*state);
  const bool paper = pass.config.paper;

  // The pass values the positions held: each needs its price, and the market stream keeps only
  // its own symbols current.
  std::vector<std::string> priced_symbols;
  if (paper) {
    paper_trading::PaperAccount account = state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
    if (account) {
      const std::vector<FuturesSymbolPosition> paper_positions = co_await paper_trading::get_paper_positions(account);
      priced_symbols = binance::position_symbols(paper_positions);
    }
  } else {
    auto positions = co_await lock_slot<&CoreState::positions>(*state);
    priced_symbols = binance::position_symbols(*positions);
  }
  pass.tickers = co_await binance::get_tickers_for(state->client, std::move(priced_symbols));

  // Live: while the account stream keeps the account, the exchange is read only to reconcile.
  const AccountReadPlan plan = paper ? AccountReadPlan::cadence : plan_account_read(*state, state->clock->now_ms());
  if (plan != AccountReadPlan::cadence) cadence = supervisor_account_cadence(plan == AccountReadPlan::reconcile);
  std::optional<AccountRead> account_read;
  if (!paper && cadence.full_refresh) account_read = begin_account_read(*state, state->clock->now_ms());

  PassBalance balance;
  if (paper) {
    balance = co_await paper_balance(state, pass.tickers);
  } else {
    if (plan == AccountReadPlan::kept) co_await revalue_held_summary(state, pass.tickers);
    balance = co_await live_balance(state, cadence.position_refresh);
  }
  pass.balance = balance.balance;

  co_await history_point(state, pass.config, pass.tickers, balance);

  bool orders_read = false;
  bool positions_read = false;
  const AccountRead* read_of = account_read ? &*account_read : nullptr;
  pass.open_orders = co_await refresh_open_orders(state, paper, cadence.full_refresh, read_of, &orders_read);
  // Between the whole reads (the stream down) the positions are read alone: the position
  // events handled while that answer is on its way are laid over it too.
  std::optional<AccountRead> positions_alone;
  if (!paper && cadence.position_refresh && !account_read)
    positions_alone = begin_partial_read(*state, state->clock->now_ms());
  const AccountRead* positions_read_of = account_read ? read_of : positions_alone ? &*positions_alone : nullptr;
  pass.positions =
      co_await refresh_positions(state, paper, cadence.position_refresh, positions_read_of, &positions_read);
  if (positions_alone) end_partial_read(*state);
  if (account_read) end_account_read(*state, *account_read, balance.read && orders_read && positions_read);

  co_await reconcile_symbol_lists(state, pass);

  // Each manager decides by itself whether to act; one after the other, never overlapping.
  co_await run_position_auto_close(state);
  co_await run_stop_loss_shield(state);
  co_await run_harvest_replenishment(state);
  co_await run_profit_harvest(state);

  if (pass.balance > 0) co_await scale_volume_limits(state, pass.balance, paper);

  SupervisorPass published = pass;
  co_await publish_supervisor_status(state, std::move(published));
  co_return pass;
}

runtime::Task<void> run_core_supervisor(std::shared_ptr<CoreState> state, SharedFlag running) {
  auto tick_counter = std::make_shared<std::uint64_t>(0);
  runtime::TickBody body = [state, tick_counter] { return supervisor_tick(state, ++*tick_counter); };
  runtime::EveryOptions options;
  options.missed = runtime::MissedTicks::catch_up;
  options.tick_at_start = true;
  co_await runtime::every(state->clock, kSupervisorInterval, std::move(running), std::move(body), "core supervisor",
                          options);
}

}  // namespace quorvel::core
