#include "bin/core/services/last_trade_price.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/account/account_sync.hpp"
#include "binance/account/merged_trades.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/streams/account_stream.hpp"
#include "binance/transport/rate_gate.hpp"
#include "order_badges/order_badges.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using records::MergedTrade;
using records::UserTrade;

// How one job reads its symbol.
enum class Source {
  paper,        // the paper account's trades
  incremental,  // the fills after the held ones (one page from the next trade id)
  full,         // the newest fills over the recent history
  put_off,      // not read in this pass
};

struct Job {
  std::string key;
  Source source = Source::full;
  std::uint64_t from_id = 0;  // incremental: the first trade id to read
  TradeReadMark mark;         // what a good read records for the key
  std::uint64_t account_generation = 0;  // the client's when the job was planned
};

// Cursors of an earlier account generation hold another account's fills: emptied, the pass
// counter kept. Called with the cursors' lock held.
void align_cursors_to_account(TradeHistoryCursors& cursors, std::uint64_t generation) {
  if (cursors.account_generation == generation) return;
  cursors.by_key.clear();
  cursors.read_marks.clear();
  cursors.first_read_pass.clear();
  cursors.account_generation = generation;
}

struct Outcome {
  bool read = false;  // false: put off, nothing to handle
  Result<std::vector<MergedTrade>> trades{std::vector<MergedTrade>{}};
  std::vector<UserTrade> fills;  // live reads: the fills behind `trades`
};

// The newest `count` fills, by trade id, each id once.
std::vector<UserTrade> newest_fills(std::vector<UserTrade> fills, std::uint32_t count) {
  std::stable_sort(fills.begin(), fills.end(), [](const UserTrade& a, const UserTrade& b) { return a.id < b.id; });
  fills.erase(std::unique(fills.begin(), fills.end(), [](const UserTrade& a, const UserTrade& b) { return a.id == b.id; }),
              fills.end());
  if (fills.size() > count) fills.erase(fills.begin(), fills.end() - static_cast<std::ptrdiff_t>(count));
  return fills;
}

// One order per record, newest first; orders of the same time stay in the order of their
// first fills, so the last of them is the one filled last.
std::vector<MergedTrade> merged_newest_first(const std::vector<UserTrade>& fills) {
  std::vector<MergedTrade> merged = binance::merge_fills_by_order(fills);
  std::stable_sort(merged.begin(), merged.end(),
                   [](const MergedTrade& a, const MergedTrade& b) { return a.time > b.time; });
  return merged;
}

// The newest fills of a symbol not read before: the latest page, and only when that page is
// not full the walk over the recent history (which also keeps the client's mark of a history
// known to be empty, and reads nothing else for such a symbol).
runtime::Task<Result<std::vector<UserTrade>>> read_recent_fills(binance::BinanceClient client, std::string key,
                                                                std::uint32_t count) {
  const std::uint32_t page = std::min(count, binance::kMaxTradePageSize);
  if (!binance::quiet_trade_history_until(client, key)) {
    Status admitted = co_await binance::wait_for_rate_limit(client);
    if (!admitted) co_return admitted.take_error();
    const std::optional<std::uint64_t> latest;
    Result<std::vector<UserTrade>> first = co_await binance::fetch_user_trades_page_from_id(client, key, latest, page);
    if (!first) co_return first.take_error();
    if (first->size() >= count) co_return newest_fills(std::move(*first), count);
  }
  const std::optional<std::uint64_t> no_start;
  const std::optional<std::uint32_t> page_size = page;
  const std::optional<std::uint32_t> default_pages;
  Result<std::vector<UserTrade>> walked =
      co_await binance::fetch_all_user_trades_from_id(client, key, no_start, page_size, default_pages, true);
  if (!walked) co_return walked.take_error();
  co_return newest_fills(std::move(*walked), count);
}

runtime::Task<void> run_job(Job job, binance::BinanceClient client, paper_trading::PaperAccount paper_account,
                            std::uint32_t count, Outcome* out) {
  switch (job.source) {
    case Source::put_off:
      co_return;
    case Source::paper: {
      out->read = true;
      std::vector<MergedTrade> trades;
      if (paper_account) {
        std::optional<std::string> symbol(job.key);
        trades = co_await paper_trading::get_paper_trades(paper_account, std::move(symbol));
      }
      out->trades = std::move(trades);
      co_return;
    }
    case Source::incremental: {
      out->read = true;
      const std::optional<std::uint64_t> from = job.from_id;
      const std::optional<std::uint32_t> page_size = binance::kMaxTradePageSize;
      const std::optional<std::uint32_t> one_page = 1u;
      Result<std::vector<UserTrade>> fills =
          co_await binance::fetch_all_user_trades_from_id(client, job.key, from, page_size, one_page, true);
      if (!fills) {
        out->trades = fills.take_error();
        co_return;
      }
      out->fills = std::move(*fills);
      co_return;
    }
    case Source::full: {
      out->read = true;
      Result<std::vector<UserTrade>> fills = co_await read_recent_fills(client, job.key, count);
      if (!fills) {
        out->trades = fills.take_error();
        co_return;
      }
      out->fills = std::move(*fills);
      out->trades = merged_newest_first(out->fills);
      co_return;
    }
  }
}

// Runs the jobs [lo, hi) together and returns when every one has finished.
runtime::Task<void> run_jobs(const std::vector<Job>* jobs, std::size_t lo, std::size_t hi,
                             const binance::BinanceClient* client, const paper_trading::PaperAccount* paper_account,
                             std::uint32_t count, std::vector<Outcome>* out) {
  if (hi <= lo) co_return;
  if (hi - lo == 1) {
    co_await run_job((*jobs)[lo], *client, *paper_account, count, &(*out)[lo]);
    co_return;
  }
  const std::size_t mid = lo + (hi - lo) / 2;
  auto left = run_jobs(jobs, lo, mid, client, paper_account, count, out);
  auto right = run_jobs(jobs, mid, hi, client, paper_account, count, out);
  co_await (std::move(left) && std::move(right));
}

// True when the account stream has been up since the key's last good read, has reported no
// fill of it since, and that read is younger than the reconcile interval: a read would only
// find what is held.
bool kept_by_stream(const TradeHistoryCursors& cursors, const Job& job, std::int64_t now_ms) {
  auto mark = cursors.read_marks.find(job.key);
  if (mark == cursors.read_marks.end() || job.mark.stream_epoch == 0) return false;
  const TradeReadMark& last = mark->second;
  return last.stream_epoch == job.mark.stream_epoch && last.fills_noted == job.mark.fills_noted &&
         now_ms - last.at_ms < std::chrono::duration_cast<std::chrono::milliseconds>(kTradeReconcileInterval).count();
}

// The plan of a live refresh with cursors: incremental reads for the symbols held, whole-history
// reads for the others (in the periodic mode within the pass's bound; symbols the client knows
// to have no history cost at most one read and are not counted), the rest put off. In the
// periodic mode a symbol the account stream keeps is not read.
void plan_live_jobs(std::vector<Job>& jobs, TradeHistoryCursors& cursors, const binance::BinanceClient& client,
                    TradeReadMode mode) {
  const bool periodic = mode == TradeReadMode::periodic;
  if (periodic) ++cursors.pass;
  const bool weight_high = binance::get_current_weight(client) >= cursors.first_read_weight_ceiling;
  const std::int64_t now = client.clock().now_ms();
  const bool live = binance::account_stream_live(client);
  const std::uint64_t epoch = live ? binance::account_stream_epoch(client) : 0;
  std::vector<std::size_t> unknown;
  std::set<std::string> planned;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    job.mark.at_ms = now;
    job.mark.stream_epoch = epoch;
    job.mark.fills_noted = binance::account_fills_noted(client, job.key);
    auto held = cursors.by_key.find(job.key);
    if (held != cursors.by_key.end() && held->second.last_id != 0) {
      job.source = Source::incremental;
      const std::uint64_t last = held->second.last_id;
      job.from_id = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
    } else if (binance::quiet_trade_history_until(client, job.key)) {
      job.source = Source::full;
    } else {
      job.source = periodic ? Source::put_off : Source::full;
      if (periodic) unknown.push_back(i);
    }
    if (periodic && job.source != Source::put_off && kept_by_stream(cursors, job, now)) job.source = Source::put_off;
  }
  // Longest waiting first; a key listed twice is read by both of its jobs.
  std::stable_sort(unknown.begin(), unknown.end(), [&](std::size_t a, std::size_t b) {
    auto pass_of = [&](const std::string& key) {
      auto it = cursors.first_read_pass.find(key);
      return it == cursors.first_read_pass.end() ? 0 : it->second;
    };
    return pass_of(jobs[a].key) < pass_of(jobs[b].key);
  });
  if (weight_high) return;
  for (std::size_t i : unknown) {
    const std::string& key = jobs[i].key;
    if (!planned.contains(key)) {
      if (planned.size() >= cursors.first_reads_per_pass) continue;
      planned.insert(key);
    }
    jobs[i].source = Source::full;
  }
  for (const std::string& key : planned) cursors.first_read_pass[key] = cursors.pass;
}

// Folds a live read into the held fills of the key and gives the list the pass reports.
std::vector<MergedTrade> hold_fills(TradeHistoryCursors& cursors, const Job& job, std::vector<UserTrade> fills,
                                    std::uint32_t count) {
  HeldFills& held = cursors.by_key[job.key];
  if (job.source == Source::full) held.fills.clear();
  held.fills.insert(held.fills.end(), std::make_move_iterator(fills.begin()), std::make_move_iterator(fills.end()));
  held.fills = newest_fills(std::move(held.fills), count);
  for (const UserTrade& f : held.fills) held.last_id = std::max(held.last_id, f.id);
  std::vector<MergedTrade> merged = merged_newest_first(held.fills);
  // Nothing held yet: the next pass reads the whole recent history again.
  if (held.last_id == 0) cursors.by_key.erase(job.key);
  return merged;
}

// The trade with the greatest time among those `pick` accepts; the later one on a tie.
template <class Pick>
const MergedTrade* latest_of(const std::vector<MergedTrade>& trades, Pick pick) {
  const MergedTrade* found = nullptr;
  for (const MergedTrade& t : trades)
    if (pick(t) && (!found || t.time >= found->time)) found = &t;
  return found;
}

// Records the trade as the side's last price when the guard holds another one. True when the
// guard holds the trade's price afterwards: a price the guard took from a fill newer than the
// trade stays (the guard keeps the newest by time), and is not reported as updated.
runtime::Task<bool> correct_last_price(std::string key, std::string side, MergedTrade trade) {
  if (!(trade.price > 0)) co_return false;
  std::optional<std::string> asked(side);
  const std::optional<double> reference = co_await trade_guard::get_reference_price(key, asked);
  const double held = reference.value_or(0.0);
  if (!(std::fabs(held - trade.price) > kPriceTolerance)) co_return false;
  const std::optional<std::int64_t> time = static_cast<std::int64_t>(trade.time);
  co_await trade_guard::record_realized_trade(key, side, trade.price, 0.0, time);
  const std::optional<double> after = co_await trade_guard::get_reference_price(key, asked);
  co_return after && std::fabs(*after - trade.price) <= kPriceTolerance;
}

runtime::Task<void> apply_to_guard(const std::string& key, const std::vector<MergedTrade>& trades) {
  co_await trade_guard::seed_trade_guard(key, trades);
  const MergedTrade* latest = latest_of(trades, [](const MergedTrade&) { return true; });
  if (latest) {
    const MergedTrade trade = *latest;
    const std::string side = trade.is_buyer ? "BUY" : "SELL";
    if (co_await correct_last_price(key, side, trade))
      log::status(fmt::format("🎯 [Core] Updated P_last for {}: {} @ {:.4f} (time: {})", log::escape_for_log(key),
                              side, trade.price, trade.time));
  }
  if (const MergedTrade* buy = latest_of(trades, [](const MergedTrade& t) { return t.is_buyer; })) {
    const MergedTrade trade = *buy;
    co_await correct_last_price(key, "BUY", trade);
  }
  if (const MergedTrade* sell = latest_of(trades, [](const MergedTrade& t) { return !t.is_buyer; })) {
    const MergedTrade trade = *sell;
    co_await correct_last_price(key, "SELL", trade);
  }
}

bool has_origin_marks(const MergedTrade& t) {
  return t.clientOrderId || t.isManual || t.isTpHunt || t.isCloseOrder;
}

// The key's list becomes `trades`, keeping the origin marks the old list held for an order;
// false (nothing stored) when `current` says the lists are no longer this read's to store.
runtime::Task<bool> replace_cached(ExecutedOrders executed_orders, std::string key, std::vector<MergedTrade> trades,
                                   const PaperListsCurrent* current) {
  auto cache = co_await executed_orders->lock();
  if (current && *current && !(*current)()) co_return false;
  auto old = cache->find(key);
  if (old != cache->end()) {
    std::unordered_map<std::uint64_t, const MergedTrade*> marked;
    for (const MergedTrade& t : old->second)
      if (t.order_id != 0 && has_origin_marks(t)) marked[t.order_id] = &t;
    for (MergedTrade& t : trades) {
      auto it = marked.find(t.order_id);
      if (it == marked.end()) continue;
      const MergedTrade& was = *it->second;
      if (!t.clientOrderId) t.clientOrderId = was.clientOrderId;
      if (!t.isManual) t.isManual = was.isManual;
      if (!t.isTpHunt) t.isTpHunt = was.isTpHunt;
      if (!t.isCloseOrder) t.isCloseOrder = was.isCloseOrder;
    }
  }
  (*cache)[key] = std::move(trades);
  co_return true;
}

void print_paper_list_dropped(const std::string& key) {
  log::status(fmt::format("ℹ️ [Core] Paper trades of {} not stored: live trading since the read began",
                          log::escape_for_log(key)));
}

}  // namespace

runtime::Task<void> refresh_last_trade_price(std::optional<std::uint32_t> max_trades, binance::BinanceClient client,
                                             std::vector<std::string> symbols, ExecutedOrders executed_orders,
                                             paper_trading::PaperAccount paper_account, bool paper,
                                             std::shared_ptr<TradeHistoryCursors> cursors, TradeReadMode mode,
                                             PaperListsCurrent paper_lists_current) {
  const std::uint32_t count = std::max<std::uint32_t>(max_trades.value_or(kDefaultRefreshTrades), 1);
  std::vector<Job> jobs;
  for (const std::string& text : symbols) {
    const std::string_view trimmed = security::trim(text);
    if (trimmed.empty()) continue;
    Job job;
    job.key = symbol_utils::normalize_symbol(trimmed);
    if (job.key.empty()) continue;
    job.source = paper ? Source::paper : Source::full;
    jobs.push_back(std::move(job));
  }
  if (jobs.empty()) co_return;
  const std::uint64_t generation = binance::account_generation(client);
  for (Job& job : jobs) job.account_generation = generation;
  if (!paper && cursors) {
    std::lock_guard<std::mutex> lock(cursors->mutex);
    align_cursors_to_account(*cursors, generation);
    plan_live_jobs(jobs, *cursors, client, mode);
  }

  std::vector<Outcome> outcomes(jobs.size());
  co_await run_jobs(&jobs, 0, jobs.size(), &client, &paper_account, count, &outcomes);

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    Outcome& outcome = outcomes[i];
    if (!outcome.read) continue;
    // Read with a key that has been replaced since: another account's fills, never mixed in.
    if (!paper && binance::account_generation(client) != job.account_generation) continue;
    if (!outcome.trades) {
      log::status_err(fmt::format("⚠️ [Core] Failed to fetch user trades for {}: {}", log::escape_for_log(job.key),
                                  log::escape_for_log(outcome.trades.error())));
      continue;
    }
    std::vector<MergedTrade> trades = std::move(*outcome.trades);
    if (!paper && cursors) {
      std::lock_guard<std::mutex> lock(cursors->mutex);
      trades = hold_fills(*cursors, job, std::move(outcome.fills), count);
      cursors->read_marks[job.key] = job.mark;
    }
    const PaperListsCurrent* current = paper && paper_lists_current ? &paper_lists_current : nullptr;
    if (current && !(*current)()) {
      print_paper_list_dropped(job.key);
      continue;
    }
    if (!trades.empty()) co_await apply_to_guard(job.key, trades);
    const bool stored = co_await replace_cached(executed_orders, job.key, std::move(trades), current);
    if (!stored) print_paper_list_dropped(job.key);
  }
}

PaperListsCurrent paper_lists_current(const std::shared_ptr<CoreState>& state) {
  return paper_lists_current(state, account_slots_generation(*state));
}

PaperListsCurrent paper_lists_current(const std::shared_ptr<CoreState>& state, std::uint64_t generation) {
  std::weak_ptr<CoreState> weak = state;
  return [weak, generation] {
    std::shared_ptr<CoreState> held = weak.lock();
    return held && account_slots_generation(*held) == generation;
  };
}

runtime::Task<std::vector<std::string>> gather_refresh_symbols(std::shared_ptr<CoreState> state) {
  std::set<std::string> gathered;
  {
    auto assets = co_await state->assets->lock();
    for (const char* list : {"/checked/futures", "/nonchecked/futures"}) {
      const nlohmann::json::json_pointer pointer(list);
      if (!assets->is_object() || !assets->contains(pointer)) continue;
      const nlohmann::json& texts = assets->at(pointer);
      if (!texts.is_array()) continue;
      for (const auto& item : texts)
        if (item.is_string()) gathered.insert(item.get<std::string>());
    }
  }
  {
    auto tracked = co_await state->tracked_symbols->lock();
    gathered.insert(tracked->begin(), tracked->end());
  }
  {
    auto positions = co_await state->positions->lock();
    for (const auto& p : *positions)
      if (p.long_qty > 0 || p.short_qty > 0) gathered.insert(p.symbol);
  }
  co_return std::vector<std::string>(gathered.begin(), gathered.end());
}

runtime::Task<void> run_last_price_refresh(std::shared_ptr<CoreState> state, bool credentials_loaded) {
  runtime::Clock& clock = *state->clock;
  std::shared_ptr<TradeHistoryCursors> cursors =
      state->trade_history_cursors ? state->trade_history_cursors : std::make_shared<TradeHistoryCursors>();
  co_await clock.sleep_for(kLastPriceFirstDelay);
  auto next = clock.monotonic();
  while (state->running->load()) {
    co_await clock.sleep_until(next);
    // The schedule of the start is kept: a tick that fell due during a refresh comes at once.
    next += kLastPriceRefreshInterval;
    // Taken before the mode is read: a switch to live after the read of the flag is seen.
    PaperListsCurrent current = paper_lists_current(state);
    bool paper = false;
    {
      auto config = co_await state->config->lock();
      paper = config->paper;
    }
    if (!paper && !credentials_loaded) continue;
    std::vector<std::string> symbols = co_await gather_refresh_symbols(state);
    paper_trading::PaperAccount account =
        state->paper_account ? state->paper_account->paper_trading_engine() : nullptr;
    const std::optional<std::uint32_t> count = kLastPriceTradeLimit;
    co_await refresh_last_trade_price(count, state->client, std::move(symbols), state->trades_by_symbol,
                                      std::move(account), paper, cursors, TradeReadMode::periodic, std::move(current));
  }
}

runtime::Task<void> forget_account_trades(std::shared_ptr<CoreState> state, std::uint64_t generation_before) {
  const std::uint64_t generation = binance::account_generation(state->client);
  if (generation == generation_before) co_return;
  if (state->trade_history_cursors) {
    std::lock_guard<std::mutex> lock(state->trade_history_cursors->mutex);
    align_cursors_to_account(*state->trade_history_cursors, generation);
  }
  bool paper = false;
  {
    auto config = co_await state->config->lock();
    paper = config->paper;
  }
  if (paper) co_return;
  {
    auto trades = co_await state->trades_by_symbol->lock();
    trades->clear();
  }
  log::status("🔑 [Core] Exchange key changed: trade history of the previous account forgotten");
}

bool is_bot_order_id(const std::optional<std::string>& client_order_id) {
  return order_badges::is_bot_order_id(client_order_id);
}

}  // namespace quorvel::core
