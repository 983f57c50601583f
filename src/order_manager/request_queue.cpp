#include "order_manager/request_queue.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/rate_gate.hpp"
#include "records/trade.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::order_manager {
namespace {

using nlohmann::json;

bool same_request_target(const QueuedRequest& request, std::string_view symbol, const binance::CallScope& scope) {
  auto key = [](const binance::CallScope& s) { return s.credentials ? s.credentials->apiKey : std::string(); };
  return request.symbol == symbol && request.scope.market_type == scope.market_type && key(request.scope) == key(scope);
}

json request_event(const QueuedRequest& request) {
  json payload = json::object();
  payload["id"] = request.id;
  payload["symbol"] = request.symbol;
  return payload;
}

void send_failed(const OrderManager& manager, const QueuedRequest& request, std::string error) {
  json payload = request_event(request);
  payload["error"] = std::move(error);
  send_event(manager, "queue-request-failed", payload);
}

// The first "banned until <digits>" of an error text, as a signed 64-bit number.
std::optional<std::int64_t> banned_until_in(std::string_view text) {
  constexpr std::string_view marker = "banned until ";
  for (std::size_t pos = text.find(marker); pos != std::string_view::npos; pos = text.find(marker, pos + 1)) {
    std::string_view rest = text.substr(pos + marker.size());
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0) continue;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
    if (ec != std::errc()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// A ban reported in a failed fetch: recorded as the exchange's, the pause line held off for
// 30 s, and the interface told. True when the text carried a ban end.
bool note_ban_in_failure(const OrderManager& manager, const QueuedRequest& request, const std::string& error) {
  std::optional<std::int64_t> found = ban_end_in_failure(error);
  if (!found) return false;
  const std::int64_t until = binance::store_exchange_ban_end(*manager.ban_until, *found, manager.clock->now_ms());
  log::warn(kLogTarget, "🚫 Ban re-detected from queued request: {}", log::escape_for_log(request.id));
  const std::int64_t now = manager.clock->now_ms();
  manager.last_ban_log_at->set(now);
  json payload = json::object();
  payload["bannedUntil"] = until;
  payload["timestamp"] = now / 1000;
  send_event(manager, "ban-detected", payload);
  return true;
}

// The worker's client for a request: one of its own per scope (kept while requests share a
// scope, so what it learns of empty histories serves the next request too).
struct WorkerClient {
  std::optional<binance::CallScope> scope;
  std::optional<binance::BinanceClient> client;

  const binance::BinanceClient& for_scope(const binance::BinanceClient& shared, const binance::CallScope& wanted) {
    if (!client || !scope || !binance::same_scope(*scope, wanted)) {
      client = binance::scoped_client(shared, wanted);
      scope = wanted;
    }
    return *client;
  }
};

// The symbol's fills, every one of the 28 days (the newest `limit` of them when a limit is
// given): a page that failed (a ban met mid-way, a refused symbol) fails the request, so
// "completed" never carries part of a history.
runtime::Task<Result<std::vector<records::UserTrade>>> fetch_trades(const binance::BinanceClient& client,
                                                                    const QueuedRequest& request) {
  Result<std::vector<records::UserTrade>> trades = co_await binance::fetch_whole_user_trade_history(client, request.symbol);
  if (!trades || !request.limit) co_return trades;
  const std::size_t keep = std::max<std::size_t>(*request.limit, 1);
  if (trades->size() > keep) trades->erase(trades->begin(), trades->end() - static_cast<std::ptrdiff_t>(keep));
  co_return trades;
}

// The task start_request_queue leaves behind: it checks the flag again under the outer lock.
runtime::Task<void> start_processor_task(SharedOrderManager shared, binance::BinanceClient client) {
  auto outer = co_await shared->lock();
  co_await start_queue_processor(*outer, std::move(client));
}

}  // namespace

std::optional<std::int64_t> ban_end_in_failure(std::string_view error) {
  const bool mentions = error.find("banned until") != std::string_view::npos ||
                        error.find("BAN") != std::string_view::npos || error.find("418") != std::string_view::npos;
  if (!mentions) return std::nullopt;
  std::optional<std::int64_t> found = banned_until_in(error);
  if (!found) return std::nullopt;
  return binance::normalize_ban_end_ms(*found);
}

std::optional<std::int64_t> get_ban_remaining_ms(const OrderManager& manager) {
  const std::int64_t now = manager.clock->now_ms();
  std::int64_t left = 0;
  if (std::optional<std::int64_t> until = ban_end(manager); until && *until > now) left = *until - now;
  if (std::optional<std::int64_t> cooldown = manager.post_ban_cooldown_until->get(); cooldown && *cooldown > now)
    left = std::max(left, *cooldown - now);
  if (left == 0) return std::nullopt;
  return left;
}

bool check_rate_window(RateWindow& window, std::int64_t now) {
  std::erase_if(window.timestamps, [&](std::int64_t t) { return now - t >= window.window_ms; });
  if (window.timestamps.size() >= window.max_requests) return false;
  window.timestamps.push_back(now);
  return true;
}

runtime::Task<Result<std::string>> queue_merged_trades_request(SharedOrderManager shared,
                                                               const binance::BinanceClient& client,
                                                               std::string symbol,
                                                               std::optional<std::uint32_t> limit) {
  if (!binance::is_exchange_symbol(symbol)) co_return fail(binance::invalid_symbol_text(symbol));
  const binance::CallScope scope = binance::take_call_scope(client);
  auto outer = co_await shared->lock();
  const OrderManager& manager = *outer;
  const std::int64_t now = manager.clock->now_ms();
  std::string id = "merged_trades_" + symbol + "_" + std::to_string(now);

  std::optional<std::string> existing;
  std::size_t size = 0;
  manager.queue->with([&](std::deque<QueuedRequest>& queue) {
    for (const QueuedRequest& r : queue)
      if (same_request_target(r, symbol, scope)) existing = r.id;
    if (!existing) {
      manager.running->with([&](std::optional<QueuedRequest>& running) {
        if (running && same_request_target(*running, symbol, scope)) existing = running->id;
      });
    }
    if (existing) return;
    QueuedRequest request;
    request.id = id;
    request.symbol = symbol;
    request.limit = limit;
    request.queued_at = manager.clock->now_ms();
    request.scope = scope;
    queue.push_back(std::move(request));
    size = queue.size();
  });
  if (existing) {
    log::warn(kLogTarget, "🛑 Request already queued for {}, skipping (deduplication)", symbol);
    co_return *existing;
  }
  log::info(kLogTarget, "📥 Request queued: {} for {} (queue size: {})", id, symbol, size);
  log::info(kAppLogTarget, "📥 Request queued with ID: {}", id);
  co_return id;
}

runtime::Task<json> get_queue_stats(SharedOrderManager shared) {
  auto outer = co_await shared->lock();
  const OrderManager& manager = *outer;
  const std::size_t queued = manager.queue->with([](std::deque<QueuedRequest>& q) { return q.size(); });
  const std::size_t remaining = manager.rate_window->with([](RateWindow& w) {
    return w.timestamps.size() >= w.max_requests ? std::size_t{0} : w.max_requests - w.timestamps.size();
  });
  json stats = json::object();
  stats["queueSize"] = queued;
  stats["remainingRequests"] = remaining;
  std::optional<std::int64_t> ban = get_ban_remaining_ms(manager);
  stats["banRemaining"] = ban ? json(*ban) : json(nullptr);
  co_return stats;
}

runtime::Task<bool> start_queue_processor(const OrderManager& manager, binance::BinanceClient client) {
  const bool started = manager.processor_running->with([](bool& running) {
    if (running) return false;
    running = true;
    return true;
  });
  if (!started) {
    log::info(kLogTarget, "🔄 Queue processor already active");
    co_return false;
  }
  runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, run_queue_worker(manager, std::move(client)), "request queue worker");
  co_return true;
}

runtime::Task<std::string> start_request_queue(SharedOrderManager shared, binance::BinanceClient client) {
  bool running = false;
  {
    auto outer = co_await shared->lock();
    running = outer->processor_running->get();
  }
  if (running) co_return std::string("Queue processor already running");
  // The task checks the flag again: two calls at once still start one worker.
  runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, start_processor_task(shared, std::move(client)), "start request queue");
  log::info(kAppLogTarget, "✅ Queue processor started");
  co_return std::string("Queue processor started successfully");
}

runtime::Task<void> run_queue_worker(OrderManager manager, binance::BinanceClient client) {
  runtime::Clock& clock = *manager.clock;
  WorkerClient worker;
  bool ban_seen = false;
  for (;;) {
    co_await clock.sleep_for(std::chrono::milliseconds(kTurnMs));
    const std::int64_t now = clock.now_ms();

    // The ban: pause, with a status line at most every 30 s.
    // The gate's own ban state: a ban the page set and took back is over here too.
    const std::optional<std::int64_t> banned_until = ban_end(manager);
    if (banned_until && *banned_until > now) {
      ban_seen = true;
      const bool due = manager.last_ban_log_at->with([&](std::optional<std::int64_t>& last) {
        if (last && now - *last <= kBanLogIntervalMs) return false;
        last = now;
        return true;
      });
      if (due) {
        const std::int64_t left = *banned_until - now;
        log::warn(kLogTarget, "🚫 BAN AKTİF: Request queue duraklatıldı ({}dk {}sn kaldı)", left / 60'000,
                  (left / 1000) % 60);
      }
      continue;
    }

    // A ban just ended (whatever ended it): what waited is dropped, each reported failed, and
    // the exchange's weight count gets 15 s to drain.
    if (ban_seen) {
      ban_seen = false;
      std::deque<QueuedRequest> dropped;
      manager.queue->with([&](std::deque<QueuedRequest>& queue) { dropped.swap(queue); });
      if (!dropped.empty())
        log::warn(kLogTarget, "🧹 Ban sona erdi: {} eski queued request temizlendi (execute edilmedi)", dropped.size());
      for (const QueuedRequest& request : dropped) send_failed(manager, request, std::string(kDroppedAfterBanText));
      manager.post_ban_cooldown_until->set(now + kPostBanCooldownMs);
      log::warn(kLogTarget, "⏳ Post-ban cooldown başlatıldı: 15 saniye (weight temizliği için)");
      continue;
    }

    if (std::optional<std::int64_t> cooldown = manager.post_ban_cooldown_until->get(); cooldown && *cooldown > now) {
      const std::int64_t seconds = (*cooldown - now) / 1000;
      if (seconds % 30 == 0) log::info(kLogTarget, "⏳ Post-ban cooldown: {}sn kaldı", seconds);
      continue;
    }

    // The turn's slot is taken before the queue is looked at.
    const bool admitted = manager.rate_window->with([&](RateWindow& window) { return check_rate_window(window, now); });
    if (!admitted) continue;

    std::optional<QueuedRequest> next;
    manager.queue->with([&](std::deque<QueuedRequest>& queue) {
      if (queue.empty()) return;
      next = std::move(queue.front());
      queue.pop_front();
      manager.running->set(next);
    });
    if (!next) continue;
    const QueuedRequest& request = *next;
    log::info(kLogTarget, "📤 Processing queued request: {} for {}", request.id, request.symbol);

    const binance::BinanceClient& fetcher = worker.for_scope(client, request.scope);
    Result<std::vector<records::UserTrade>> trades = co_await fetch_trades(fetcher, request);
    if (trades) {
      log::info(kLogTarget, "✅ Queued request completed: {}", request.id);
      json payload = request_event(request);
      json list = json::array();
      for (const records::UserTrade& t : *trades) list.push_back(records::user_trade_to_value(t));
      payload["trades"] = std::move(list);
      manager.running->set(std::nullopt);
      send_event(manager, "queue-request-completed", payload);
    } else {
      const std::string error = trades.error();
      log::error(kLogTarget, "❌ Queued request failed: {} - {}", request.id, log::escape_for_log(error));
      if (note_ban_in_failure(manager, request, error)) ban_seen = true;
      manager.running->set(std::nullopt);
      send_failed(manager, request, error);
    }
  }
}

runtime::Task<void> attach_app_handle(SharedOrderManager shared, binance::AppHandlePtr handle) {
  auto outer = co_await shared->lock();
  outer->app_handle->set(std::move(handle));
  log::info(kAppLogTarget, "✅ OrderManager initialized with app_handle");
}

runtime::Task<void> start_queue_task(SharedOrderManager shared, binance::BinanceClient client) {
  auto outer = co_await shared->lock();
  co_await start_queue_processor(*outer, std::move(client));
  log::info(kAppLogTarget, "✅ OrderManager queue processor started");
}

}  // namespace quorvel::order_manager
