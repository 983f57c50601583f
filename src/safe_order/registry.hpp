#pragma once
// The order gate's memory of recent submissions, keyed by normalised symbol ":" side word
// (BTCUSDT:BUY): the in-flight map (who is submitting for the key right now) and the posted
// map (when the key last posted successfully). Each map has its own asynchronous lock.
//
// An in-flight entry carries a token: a submission releases only the entry it took itself,
// never one taken by another task (such as the engine's longer lock around an aging repost).
// An entry older than the asker's window counts as free and may be taken over.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::safe_order {

using InFlightToken = std::uint64_t;

struct InFlightEntry {
  runtime::Clock::time_point taken_at{};
  InFlightToken token = 0;
};

struct OrderCooldownRegistry {
  explicit OrderCooldownRegistry(std::shared_ptr<runtime::Clock> clock_in) : clock(std::move(clock_in)) {}
  OrderCooldownRegistry(const OrderCooldownRegistry&) = delete;
  OrderCooldownRegistry& operator=(const OrderCooldownRegistry&) = delete;

  std::shared_ptr<runtime::Clock> clock;  // monotonic instants
  runtime::AsyncLocked<std::map<std::string, InFlightEntry>> in_flight;
  runtime::AsyncLocked<std::map<std::string, runtime::Clock::time_point>> posted;
  std::atomic<InFlightToken> next_token{1};
};

// The process-wide registry (system clock), made on first use.
std::shared_ptr<OrderCooldownRegistry> order_cooldown_registry();

// normalize_symbol(symbol) ":" "BUY" or "SELL".
std::string order_gate_key(std::string_view symbol, bool buy);

// True when the key posted less than `window` ago.
runtime::Task<bool> is_recently_posted(std::shared_ptr<OrderCooldownRegistry> registry, std::string key,
                                       runtime::Clock::duration window);
// Takes the key's in-flight lock unless another holder took it less than `window` ago; the
// token to release it with, or none when busy (nothing changed then).
runtime::Task<std::optional<InFlightToken>> try_acquire_in_flight_lock(std::shared_ptr<OrderCooldownRegistry> registry,
                                                                        std::string key,
                                                                        runtime::Clock::duration window);
// The same test without taking anything.
runtime::Task<bool> is_in_flight_locked(std::shared_ptr<OrderCooldownRegistry> registry, std::string key,
                                        runtime::Clock::duration window);
// Removes the key's lock whoever took it.
runtime::Task<void> release_in_flight_lock(std::shared_ptr<OrderCooldownRegistry> registry, std::string key);
// Removes the key's lock only while it is still the one `token` took; true when it was.
runtime::Task<bool> release_in_flight_lock(std::shared_ptr<OrderCooldownRegistry> registry, std::string key,
                                           InFlightToken token);
// Releases the token's lock from a detached task on `executor`, as soon as it runs; for
// places that cannot wait.
void schedule_in_flight_release(const runtime::Executor& executor, std::shared_ptr<OrderCooldownRegistry> registry,
                                std::string key, InFlightToken token);
// Stores now as the key's last successful post.
runtime::Task<void> mark_posted(std::shared_ptr<OrderCooldownRegistry> registry, std::string key);

// The same operations on the process-wide registry, for the engine.
runtime::Task<bool> is_recently_posted(std::string key, runtime::Clock::duration window);
runtime::Task<std::optional<InFlightToken>> try_acquire_in_flight_lock(std::string key,
                                                                        runtime::Clock::duration window);
runtime::Task<bool> is_in_flight_locked(std::string key, runtime::Clock::duration window);
runtime::Task<void> release_in_flight_lock(std::string key);
runtime::Task<bool> release_in_flight_lock(std::string key, InFlightToken token);

}  // namespace quorvel::safe_order
