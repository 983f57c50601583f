#include "bin/core/snapshot/fast_push.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/snapshot/active_panel.hpp"
#include "bin/core/snapshot/balance_guard.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_barrier.hpp"
#include "runtime/timeout.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core {
namespace {

// The symbols of the fills a document reports, once each, in order.
std::vector<std::string> fill_symbols_of(const std::vector<SnapshotFill>& fills) {
  std::vector<std::string> out;
  for (const auto& f : fills) {
    if (f.time_ms == 0) continue;
    if (std::find(out.begin(), out.end(), f.symbol) == out.end()) out.push_back(f.symbol);
  }
  return out;
}

}  // namespace

void merge_fills(std::vector<SnapshotFill>& into, const std::vector<SnapshotFill>& from) {
  std::vector<SnapshotFill> merged;
  merged.reserve(into.size() + from.size());
  for (const auto& f : from) {
    if (std::find(merged.begin(), merged.end(), f) == merged.end()) merged.push_back(f);
  }
  for (auto& f : into) {
    if (std::find(merged.begin(), merged.end(), f) == merged.end()) merged.push_back(std::move(f));
  }
  into = std::move(merged);
}

std::chrono::seconds push_backoff(std::uint64_t failures) { return sync_gateway::push_pause(failures); }

SnapshotPusher::SnapshotPusher(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                               std::shared_ptr<runtime::Clock> clock)
    : gateway_(std::move(gateway)), clock_(clock ? std::move(clock) : runtime::system_clock()) {}

void SnapshotPusher::set_refresh(std::function<runtime::Task<void>()> refresh) {
  std::lock_guard lock(mutex_);
  refresh_ = std::move(refresh);
}

std::uint64_t SnapshotPusher::take_ticket() {
  std::lock_guard lock(mutex_);
  return next_ticket_++;
}

void SnapshotPusher::submit(const runtime::Executor& executor, std::uint64_t ticket, SnapshotInputs inputs,
                            std::shared_ptr<PaperAccount> paper) {
  Item item{std::move(inputs), std::move(paper)};
  std::function<runtime::Task<void>()> refresh;
  {
    std::lock_guard lock(mutex_);
    if (stats_.stopped) {
      ++stats_.refused;
      return;
    }
    ++stats_.submitted;
    if (ticket < newest_ticket_) {
      // A newer copy of the state went ahead: this one never goes out, but its fills do,
      // with the snapshot waiting or else with a fresh one taken now.
      ++stats_.stale;
      if (pending_) {
        merge_fills(pending_->inputs.fills, item.inputs.fills);
        return;
      }
      merge_fills(carry_, item.inputs.fills);
      if (carry_.empty() || refresh_running_ || !refresh_) return;
      refresh_running_ = true;
      ++stats_.refreshed;
      refresh = refresh_;
    } else {
      newest_ticket_ = ticket;
      refresh_running_ = false;  // this snapshot carries what waited
      if (!carry_.empty()) {
        merge_fills(item.inputs.fills, carry_);
        carry_.clear();
      }
      if (in_flight_) {
        if (pending_) {
          ++stats_.coalesced;
          merge_fills(item.inputs.fills, pending_->inputs.fills);
        }
        pending_ = std::move(item);
        return;
      }
      in_flight_ = true;
      stats_.in_flight = true;
    }
  }
  // Once the core's stop has begun only its own work starts tasks: a snapshot handed over by
  // another task then goes nowhere, and must not leave the pusher marked busy.
  if (refresh) {
    if (!runtime::try_spawn(executor, run_refresh(std::move(refresh)), "fast snapshot for carried fills")) {
      std::lock_guard lock(mutex_);
      refresh_running_ = false;
    }
    return;
  }
  if (!runtime::try_spawn(executor, drain(std::move(item)), "fast snapshot push")) {
    std::lock_guard lock(mutex_);
    finish_drain_locked();
  }
}

runtime::Task<void> SnapshotPusher::run_refresh(std::function<runtime::Task<void>()> refresh) {
  auto self = shared_from_this();
  try {
    runtime::Task<void> task = refresh();
    co_await std::move(task);
  } catch (...) {
    std::lock_guard lock(mutex_);
    refresh_running_ = false;
    throw;
  }
  std::lock_guard lock(mutex_);
  refresh_running_ = false;
}

namespace {
runtime::Task<void> wait_for_wake(runtime::OneshotReceiver<bool> wake) { (void)co_await wake.wait(); }
}  // namespace

runtime::Task<void> SnapshotPusher::wait_out_backoff() {
  runtime::Clock::time_point until;
  runtime::OneshotReceiver<bool> wake;
  {
    std::lock_guard lock(mutex_);
    if (stats_.stopped || stats_.failures_in_a_row == 0 || retry_at_ <= clock_->monotonic()) co_return;
    until = retry_at_;
    auto channel = runtime::oneshot<bool>();
    backoff_wake_.emplace(std::move(channel.sender));
    wake = std::move(channel.receiver);
  }
  const runtime::Clock::duration left = until - clock_->monotonic();
  runtime::Task<void> woken = wait_for_wake(std::move(wake));
  (void)co_await runtime::with_timeout(*clock_, std::move(woken), left);
  std::lock_guard lock(mutex_);
  backoff_wake_.reset();
}

void SnapshotPusher::finish_drain_locked() {
  pending_.reset();
  in_flight_ = false;
  stats_.in_flight = false;
  for (auto& waiter : drained_) waiter.send(true);
  drained_.clear();
}

runtime::Task<void> SnapshotPusher::drain(Item first) {
  auto self = shared_from_this();
  std::optional<Item> item = std::move(first);
  while (item) {
    sync_gateway::PushOutcome pushed;
    try {
      co_await wait_out_backoff();
      std::string document = serialize_fast_snapshot(item->inputs, item->paper.get());
      std::vector<std::string> symbols = fill_symbols_of(item->inputs.fills);
      pushed = co_await fast_push_task(gateway_, std::move(item->inputs.device_id),
                                       std::move(item->inputs.user_code), std::move(document),
                                       std::move(symbols), &failure_lines_, clock_->monotonic());
    } catch (...) {
      // The runtime is going away (or memory ran out): never leave the pusher marked busy.
      std::lock_guard lock(mutex_);
      finish_drain_locked();
      throw;
    }
    std::lock_guard lock(mutex_);
    ++stats_.pushed;
    if (pushed.status) {
      stats_.failures_in_a_row = 0;
    } else {
      ++stats_.failed;
      // Only the cloud's own failures pause the pusher: a document it refused (413 too
      // large) says nothing about the next one.
      if (sync_gateway::is_cloud_failure(pushed)) {
        ++stats_.failures_in_a_row;
        retry_at_ = clock_->monotonic() + push_backoff(stats_.failures_in_a_row);
      }
    }
    item = std::move(pending_);
    pending_.reset();
    if (!item) finish_drain_locked();
  }
}

runtime::Task<bool> SnapshotPusher::stop_and_drain(runtime::Clock::duration limit) {
  runtime::OneshotReceiver<bool> drained;
  {
    std::lock_guard lock(mutex_);
    stats_.stopped = true;
    if (backoff_wake_) {
      backoff_wake_->send(true);
      backoff_wake_.reset();
    }
    if (!in_flight_) co_return true;
    auto channel = runtime::oneshot<bool>();
    drained_.push_back(std::move(channel.sender));
    drained = std::move(channel.receiver);
  }
  runtime::Task<void> waited = wait_for_wake(std::move(drained));
  (void)co_await runtime::with_timeout(*clock_, std::move(waited), limit);
  std::lock_guard lock(mutex_);
  co_return !in_flight_;
}

SnapshotPusher::Stats SnapshotPusher::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

runtime::Task<sync_gateway::PushOutcome> fast_push_task(std::shared_ptr<sync_gateway::SyncGateway> gateway,
                                                        std::string device_id, std::string user_code,
                                                        std::string document, std::vector<std::string> fill_symbols,
                                                        log::RepeatFilter* failure_lines,
                                                        log::RepeatFilter::TimePoint now) {
  sync_gateway::PushOutcome pushed = co_await sync_gateway::push_document_outcome(
      gateway, std::move(device_id), std::move(user_code), std::move(document));
  if (!pushed.status) {
    const std::string line = "⚠️ [SyncGateway] Fast telemetry push error: " + pushed.status.error();
    if (!failure_lines) {
      log::status_err(line);
    } else {
      for (const auto& out : failure_lines->admit(line, now)) log::status_err(out);
    }
    co_return pushed;
  }
  for (const auto& symbol : fill_symbols) {
    log::status("🚀 [SyncGateway] Fast fill telemetry pushed immediately to Central Gateway/PWA for " + symbol);
  }
  co_return pushed;
}

runtime::Task<void> refresh_fast_snapshot(std::weak_ptr<CoreState> weak) {
  std::shared_ptr<CoreState> state = weak.lock();
  if (!state) co_return;
  co_await push_fast_snapshot(std::move(state));
}

runtime::Task<std::optional<SnapshotInputs>> collect_snapshot_inputs(std::shared_ptr<CoreState> state,
                                                                     std::optional<SnapshotFill> fill) {
  SnapshotInputs in;
  {
    auto config = co_await state->config->lock();
    in.mode = config->mode;
    in.device_id = config->device_id;
    in.user_code = config->user_code;
    in.paper = config->paper;
  }
  if (in.device_id.empty()) co_return std::nullopt;

  in.active_panel = co_await detect_active_panel(state);
  {
    auto held = co_await state->language->lock();
    in.language = *held;
  }
  {
    auto held = co_await state->trading_params->lock();
    in.trading_params = *held;
  }
  {
    auto held = co_await state->assets->lock();
    in.assets = *held;
  }
  {
    auto held = co_await state->precision_rules->lock();
    in.precision_rules = *held;
  }
  {
    auto held = co_await state->open_orders->lock();
    in.orders = *held;
  }
  {
    auto held = co_await state->positions->lock();
    in.positions = *held;
  }
  {
    auto held = co_await state->balance_summary->lock();
    in.figures = *held;
  }
  in.bot_active = state->bot_active->load();
  in.auto_order_enabled = state->auto_order_enabled->load();

  // Live prices from the ticker cache that the market stream keeps current: no request
  // to the exchange per snapshot. The paper account needs them all; otherwise only the
  // positions' symbols are looked up.
  std::map<std::string, records::TickerSnapshot> all_tickers;
  if (in.paper && state->paper_account) {
    all_tickers = state->client->ticker_cache.get();
    for (const auto& [symbol, ticker] : all_tickers) in.live_prices[symbol] = ticker.price;
  } else {
    state->client->ticker_cache.with([&](const auto& cache) {
      for (const auto& p : in.positions) {
        const std::string symbol = symbol_utils::normalize_symbol(p.symbol);
        if (auto it = cache.find(symbol); it != cache.end()) in.live_prices[symbol] = it->second.price;
      }
    });
  }
  if (in.paper && state->paper_account) {
    in.figures = co_await state->paper_account->get_paper_account_summary(std::move(all_tickers));
  }

  // The balance guard.
  double last_valid = 0;
  {
    auto held = co_await state->last_balance->lock();
    last_valid = *held;
  }
  const BalanceDecision guard =
      guard_balance(in.figures.total_margin_balance, in.figures.total_wallet_balance, last_valid);
  if (guard.store) {
    auto last = co_await state->last_balance->lock();
    *last = *guard.store;
  }
  if (guard.rejected) {
    log::warn(kCoreLogTarget,
              "🛡️ [PushFastSnapshot] Transient balance drop rejected ({:.2f} vs valid {:.2f}). Preserving "
              "last known valid balance.",
              guard.candidate, last_valid);
  }
  in.reported_balance = guard.reported;

  const auto& shared = state->client.shared();
  in.ban.banned = shared.global_ban_active.load();
  in.ban.ban_end = shared.global_ban_until_ms.load();
  in.ban.ip_restricted = shared.ip_restriction_active.load();
  in.ban.ip_restriction_message = shared.ip_restriction_message.get();
  in.ban.ip_info = shared.ip_restriction_info.get();

  in.harvest.last_harvest_time = state->last_harvest_time->load();
  {
    auto held = co_await state->harvest_baseline_balance->lock();
    in.harvest.baseline_balance = *held;
  }
  {
    auto record = co_await state->last_harvest->lock();
    in.harvest.replenished = record->has_value() && (*record)->replenished;
  }
  in.timestamp_ms = state->clock->now_ms();
  if (fill) in.fills.push_back(std::move(*fill));
  co_return in;
}

runtime::Task<void> push_fast_snapshot(std::shared_ptr<CoreState> state, std::optional<SnapshotFill> fill) {
  std::shared_ptr<SnapshotPusher> pusher = state->snapshot_pusher;
  if (!pusher) co_return;
  const std::uint64_t ticket = pusher->take_ticket();
  std::optional<SnapshotInputs> in = co_await collect_snapshot_inputs(state, std::move(fill));
  if (!in) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  pusher->submit(executor, ticket, std::move(*in), state->paper_account);
}

}  // namespace quorvel::core
