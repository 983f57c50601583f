#pragma once
// OrderManager: the desktop program's pacing layer in front of the exchange client and its
// record of exchange bans. One per program, held by AppState behind an asynchronous lock (the
// outer lock); each member is shared and guarded by a lock of its own, so the queue worker
// holds references to single members and never takes the outer lock. Commands take the outer
// lock first and then the members they need.
//
//   request_queue.hpp  the trade-history request queue, its worker and rate window
//   ban_state.hpp      the ban end the program knows, its events and the order-fill listener
//
// Member locks are held only for a copy or a short update, never across an await. Where two
// are held at once the order is: queue before running. The ban state's own lock is never
// held while another is taken.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binance/transport/app_services.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"

namespace quorvel::order_manager {

inline constexpr std::string_view kLogTarget = "quorvel::order_manager";
// Command-level lines of the program.
inline constexpr std::string_view kAppLogTarget = "quorvel";

inline constexpr std::int64_t kRateWindowMs = 60'000;
inline constexpr std::size_t kRateWindowMax = 800;
inline constexpr std::int64_t kTurnMs = 500;
inline constexpr std::int64_t kPostBanCooldownMs = 15'000;
inline constexpr std::int64_t kBanLogIntervalMs = 30'000;

// A sliding window of admitted worker turns: `timestamps` (ms since the epoch, oldest first)
// holds the turns still inside the window.
struct RateWindow {
  std::deque<std::int64_t> timestamps;
  std::int64_t window_ms = kRateWindowMs;
  std::size_t max_requests = kRateWindowMax;
};

// One trade-history request. `scope` is what it signs with and where it goes, taken when it
// was queued (a key or market change afterwards does not move it).
struct QueuedRequest {
  std::string id;      // "merged_trades_<symbol>_<ms>"
  std::string symbol;  // as the caller gave it
  std::optional<std::uint32_t> limit;
  std::int64_t queued_at = 0;
  std::uint32_t attempts = 0;
  binance::CallScope scope;
};

template <class T>
using Member = std::shared_ptr<binance::Locked<T>>;

struct OrderManager {
  Member<binance::AppHandlePtr> app_handle;  // null until the set-up task attaches it
  Member<RateWindow> rate_window;
  // The ban end: the exchange client's process-wide ban state (binance/transport/rate_gate.hpp),
  // the one the request gate reads, so the queue, the commands and the gate never disagree.
  std::shared_ptr<binance::ExchangeShared> ban_until;
  Member<std::optional<std::int64_t>> post_ban_cooldown_until;
  Member<std::deque<QueuedRequest>> queue;  // oldest first, no bound
  Member<bool> processor_running;           // set once, when the worker starts
  Member<std::optional<std::int64_t>> last_ban_log_at;
  // The request the worker runs now (a duplicate is answered with its id).
  Member<std::optional<QueuedRequest>> running;
  // Every time, sleep and stamp of the manager and its worker.
  std::shared_ptr<runtime::Clock> clock;
};

// The initial record: no handle, an empty 800-per-60 s window, no cooldown, an empty queue,
// not running, on the ban state of `exchange` (the program's exchange client's process-wide
// state; null: a state of its own, for tests). A null clock is the system clock.
OrderManager make_order_manager(std::shared_ptr<runtime::Clock> clock = nullptr,
                                std::shared_ptr<binance::ExchangeShared> exchange = nullptr);

// The outer lock, as AppState holds it.
using SharedOrderManager = std::shared_ptr<runtime::AsyncLocked<OrderManager>>;
SharedOrderManager make_shared_order_manager(std::shared_ptr<runtime::Clock> clock = nullptr,
                                             std::shared_ptr<binance::ExchangeShared> exchange = nullptr);

// The end of the ban in force (ms since the epoch), none when no ban is set; it may lie in
// the past until a reader clears it.
std::optional<std::int64_t> ban_end(const OrderManager& manager);

// Sends an event through the attached handle; nothing without one, a refused send ignored.
void send_event(const OrderManager& manager, std::string_view name, const nlohmann::json& payload);

}  // namespace quorvel::order_manager
