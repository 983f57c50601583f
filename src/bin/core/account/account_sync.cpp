#include "bin/core/account/account_sync.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "base/log.hpp"

#include "binance/streams/account_stream.hpp"
#include "reconciliation.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core {

namespace {

constexpr double kHeldQuantity = 1e-8;

std::int64_t ms_of(std::chrono::milliseconds d) { return static_cast<std::int64_t>(d.count()); }

// Under the sync's lock: a read whose answer gets the overlay begins.
AccountRead start_overlaid_read(AccountSync& sync, const binance::AccountStreamLink& link, std::int64_t now_ms) {
  ++sync.overlaid_reads;
  AccountRead read;
  read.started_ms = now_ms;
  read.seq = sync.change_seq;
  read.live = link.live;
  read.epoch = link.epoch;
  read.slots_generation = sync.slots_generation;
  return read;
}

// Under the sync's lock: the changes noted go with the last read that needs them.
void finish_overlaid_read(AccountSync& sync) {
  if (sync.overlaid_reads > 0) --sync.overlaid_reads;
  if (sync.overlaid_reads == 0) {
    sync.changes.clear();
    sync.position_changes.clear();
  }
}

}  // namespace

AccountReadPlan plan_account_read(CoreState& state, std::int64_t now_ms) {
  const binance::AccountStreamLink link = state.client->account_stream_link.get();
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  // A read that failed is not tried again before its back-off has passed.
  const bool backing_off = sync.retry_at_ms && now_ms < *sync.retry_at_ms;
  if (link.live && sync.read_at_ms && sync.stream_epoch == link.epoch) {
    return now_ms - *sync.read_at_ms >= ms_of(kAccountReconcileInterval) && !backing_off ? AccountReadPlan::reconcile
                                                                                          : AccountReadPlan::kept;
  }
  if (sync.state_epoch != link.epoch || !sync.state_since_ms) {
    sync.state_epoch = link.epoch;
    sync.state_since_ms = now_ms;
  }
  const bool within_grace = now_ms - *sync.state_since_ms < ms_of(kAccountResyncGrace);
  if (!link.live) {
    // Down: the exchange is the only source. A stream that kept the account and dropped just
    // now is given the grace to come back (its reconnect reads the account once).
    return sync.read_at_ms && sync.stream_epoch != 0 && within_grace ? AccountReadPlan::kept
                                                                      : AccountReadPlan::cadence;
  }
  // Up in a connection no whole read has covered yet: the reconnect's own read is under way,
  // or soon will be; the supervisor reads only when none came within the grace.
  if (sync.reads_under_way > 0 || within_grace || backing_off) return AccountReadPlan::kept;
  return AccountReadPlan::reconcile;
}

std::chrono::milliseconds account_read_retry_delay(int failures) {
  const std::chrono::milliseconds cap = kAccountReconcileInterval;
  std::chrono::milliseconds delay = kAccountReadRetryFirst;
  for (int i = 1; i < failures && delay < cap; ++i) delay *= 2;
  return std::min(delay, cap);
}

bool account_kept_by_stream(CoreState& state) {
  const binance::AccountStreamLink link = state.client->account_stream_link.get();
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  return link.live && sync.read_at_ms && sync.stream_epoch == link.epoch;
}

AccountRead begin_account_read(CoreState& state, std::int64_t now_ms) {
  // The stream's state is read before the requests go out: a connection that came up during
  // the read is not taken as having covered it.
  const binance::AccountStreamLink link = state.client->account_stream_link.get();
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  ++sync.reads_under_way;
  return start_overlaid_read(sync, link, now_ms);
}

void forget_kept_account(CoreState& state) {
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  ++sync.slots_generation;
  sync.read_at_ms.reset();
  sync.stream_epoch = 0;
  sync.failed_reads = 0;
  sync.retry_at_ms.reset();
}

std::uint64_t account_slots_generation(CoreState& state) {
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  return sync.slots_generation;
}

AccountRead begin_partial_read(CoreState& state, std::int64_t now_ms) {
  const binance::AccountStreamLink link = state.client->account_stream_link.get();
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  return start_overlaid_read(sync, link, now_ms);
}

void end_partial_read(CoreState& state) {
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  finish_overlaid_read(sync);
}

runtime::Task<Result<records::ReconciliationReport>> reconcile_open_orders(
    std::shared_ptr<CoreState> state, std::shared_ptr<core_seams::TradingEngineSeam> engine) {
  // Begun before the request goes out: an event handled while the answer is on its way is
  // newer than the answer.
  const AccountRead read = begin_partial_read(*state, state->clock->now_ms());
  reconciliation::OrdersOverlay overlay = [state, read](std::vector<records::FuturesOrder> orders) {
    return with_changes_since(*state, read, std::move(orders));
  };
  Result<records::ReconciliationReport> report =
      co_await reconciliation::run_reconciliation(state->client, std::move(engine), state->open_orders, std::move(overlay));
  end_partial_read(*state);
  co_return report;
}

std::vector<records::FuturesOrder> with_changes_since(CoreState& state, const AccountRead& read,
                                                      std::vector<records::FuturesOrder> orders) {
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  for (const auto& [order_id, change] : sync.changes) {
    if (change.first <= read.seq) continue;
    std::erase_if(orders, [id = order_id](const records::FuturesOrder& o) { return o.orderId == id; });
    if (change.second) orders.push_back(*change.second);
  }
  return orders;
}

void end_account_read(CoreState& state, const AccountRead& read, bool complete) {
  const binance::AccountStreamLink link = state.client->account_stream_link.get();
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  if (sync.reads_under_way > 0) --sync.reads_under_way;
  finish_overlaid_read(sync);
  if (complete) {
    sync.failed_reads = 0;
    sync.retry_at_ms.reset();
  } else {
    ++sync.failed_reads;
    sync.retry_at_ms = read.started_ms + ms_of(account_read_retry_delay(sync.failed_reads));
  }
  if (complete && read.live && link.live && link.epoch == read.epoch && read.slots_generation == sync.slots_generation &&
      (!sync.read_at_ms || sync.stream_epoch != read.epoch || read.started_ms >= *sync.read_at_ms)) {
    const bool newly = !sync.read_at_ms || sync.stream_epoch != read.epoch;
    sync.read_at_ms = read.started_ms;
    sync.stream_epoch = read.epoch;
    if (newly)
      log::status(fmt::format("✅ [Core] Account kept by the account stream: open orders, positions and balance read "
                              "from the exchange; re-read to reconcile every {} s",
                              kAccountReconcileInterval.count()));
  }
}

void note_open_order_change(CoreState& state, std::uint64_t order_id, std::optional<records::FuturesOrder> order) {
  if (order_id == 0) return;
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  if (sync.overlaid_reads == 0) return;
  sync.changes[order_id] = {++sync.change_seq, std::move(order)};
}

void apply_position_change(std::vector<records::FuturesSymbolPosition>& positions,
                           const AccountPositionChange& change) {
  const std::string key = security::ascii_upper(change.symbol);
  const auto same_symbol = [&](const records::FuturesSymbolPosition& p) {
    return security::ascii_upper(p.symbol) == key;
  };
  auto it = std::find_if(positions.begin(), positions.end(), same_symbol);
  if (it == positions.end()) {
    if (!change.adds || change.amount == 0) return;
    records::FuturesSymbolPosition added;
    added.symbol = change.symbol;
    added.margin_type = change.margin_type;
    positions.push_back(std::move(added));
    it = std::prev(positions.end());
  }
  records::FuturesSymbolPosition& p = *it;
  const double amount = change.amount;
  const double entry = change.entry_price;
  if (change.side == "LONG") {
    p.long_qty = amount > 0 ? amount : 0;
    p.long_entry_price = entry;
  } else if (change.side == "SHORT") {
    p.short_qty = std::fabs(amount);
    p.short_entry_price = entry;
  } else if (amount >= 0) {
    p.long_qty = amount;
    p.short_qty = 0;
    p.long_entry_price = entry;
  } else {
    p.short_qty = std::fabs(amount);
    p.short_entry_price = entry;
    p.long_qty = 0;
  }
  if (p.long_qty <= kHeldQuantity && p.short_qty <= kHeldQuantity) {
    p.liquidation_price = 0;
    p.long_liquidation_price = 0;
    p.short_liquidation_price = 0;
  }
}

void note_position_change(CoreState& state, AccountPositionChange change) {
  if (change.symbol.empty()) return;
  AccountSync& sync = *state.account_sync;
  std::lock_guard<std::mutex> lock(sync.mutex);
  if (sync.overlaid_reads == 0) return;
  std::pair<std::string, std::string> key(security::ascii_upper(change.symbol), change.side);
  sync.position_changes[std::move(key)] = {++sync.change_seq, std::move(change)};
}

std::vector<records::FuturesSymbolPosition> with_position_changes_since(
    CoreState& state, const AccountRead& read, std::vector<records::FuturesSymbolPosition> positions) {
  std::vector<std::pair<std::uint64_t, AccountPositionChange>> later;
  {
    AccountSync& sync = *state.account_sync;
    std::lock_guard<std::mutex> lock(sync.mutex);
    for (const auto& [key, change] : sync.position_changes) {
      if (change.first > read.seq) later.push_back(change);
    }
  }
  // A symbol's BOTH and one-side events touch the same entry: they apply in the order they came.
  std::sort(later.begin(), later.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [seq, change] : later) apply_position_change(positions, change);
  return positions;
}

namespace {

runtime::Task<std::optional<core_seams::KeptAccount>> read_kept_account(std::weak_ptr<CoreState> weak) {
  std::shared_ptr<CoreState> state = weak.lock();
  if (!state) co_return std::nullopt;
  {
    auto config = co_await lock_slot<&CoreState::config>(*state);
    if (config->paper) co_return std::nullopt;
  }
  if (!account_kept_by_stream(*state)) co_return std::nullopt;
  core_seams::KeptAccount kept;
  {
    auto orders = co_await lock_slot<&CoreState::open_orders>(*state);
    kept.orders = *orders;
  }
  {
    auto positions = co_await lock_slot<&CoreState::positions>(*state);
    kept.positions = *positions;
  }
  {
    auto summary = co_await lock_slot<&CoreState::balance_summary>(*state);
    kept.summary = *summary;
  }
  co_return kept;
}

}  // namespace

core_seams::KeptAccountSource kept_account_source(const std::shared_ptr<CoreState>& state) {
  std::weak_ptr<CoreState> weak = state;
  return [weak] { return read_kept_account(weak); };
}

std::optional<double> unrealized_at_prices(const std::vector<records::FuturesSymbolPosition>& positions,
                                           const std::map<std::string, records::TickerSnapshot>& tickers) {
  double sum = 0;
  for (const records::FuturesSymbolPosition& p : positions) {
    if (!(p.long_qty > kHeldQuantity) && !(p.short_qty > kHeldQuantity)) continue;
    const auto it = tickers.find(symbol_utils::normalize_symbol(p.symbol));
    if (it == tickers.end() || !(it->second.price > 0)) return std::nullopt;
    const double price = it->second.price;
    if (p.long_qty > kHeldQuantity) sum += p.long_qty * (price - p.long_entry_price);
    if (p.short_qty > kHeldQuantity) sum += p.short_qty * (p.short_entry_price - price);
  }
  return sum;
}

void revalue_account_summary(records::FuturesAccountBalanceSummary& summary, double unrealized) {
  if (!(summary.total_wallet_balance > 0)) return;
  summary.total_unrealized_profit = unrealized;
  summary.total_margin_balance = summary.total_wallet_balance + unrealized;
}

}  // namespace quorvel::core
