#include "safe_order/registry.hpp"

#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"

namespace quorvel::safe_order {
namespace {

bool younger_than(const runtime::Clock& clock, runtime::Clock::time_point at, runtime::Clock::duration window) {
  return clock.monotonic() - at < window;
}

}  // namespace

std::shared_ptr<OrderCooldownRegistry> order_cooldown_registry() {
  static const std::shared_ptr<OrderCooldownRegistry> registry =
      std::make_shared<OrderCooldownRegistry>(runtime::system_clock());
  return registry;
}

std::string order_gate_key(std::string_view symbol, bool buy) {
  return symbol_utils::normalize_symbol(symbol) + (buy ? ":BUY" : ":SELL");
}

runtime::Task<bool> is_recently_posted(std::shared_ptr<OrderCooldownRegistry> registry, std::string key,
                                       runtime::Clock::duration window) {
  auto posted = co_await registry->posted.lock();
  auto it = posted->find(key);
  co_return it != posted->end() && younger_than(*registry->clock, it->second, window);
}

runtime::Task<std::optional<InFlightToken>> try_acquire_in_flight_lock(std::shared_ptr<OrderCooldownRegistry> registry,
                                                                        std::string key,
                                                                        runtime::Clock::duration window) {
  auto in_flight = co_await registry->in_flight.lock();
  auto it = in_flight->find(key);
  if (it != in_flight->end() && younger_than(*registry->clock, it->second.taken_at, window)) co_return std::nullopt;
  InFlightEntry entry;
  entry.taken_at = registry->clock->monotonic();
  entry.token = registry->next_token.fetch_add(1);
  (*in_flight)[key] = entry;
  co_return entry.token;
}

runtime::Task<bool> is_in_flight_locked(std::shared_ptr<OrderCooldownRegistry> registry, std::string key,
                                        runtime::Clock::duration window) {
  auto in_flight = co_await registry->in_flight.lock();
  auto it = in_flight->find(key);
  co_return it != in_flight->end() && younger_than(*registry->clock, it->second.taken_at, window);
}

runtime::Task<void> release_in_flight_lock(std::shared_ptr<OrderCooldownRegistry> registry, std::string key) {
  auto in_flight = co_await registry->in_flight.lock();
  in_flight->erase(key);
}

runtime::Task<bool> release_in_flight_lock(std::shared_ptr<OrderCooldownRegistry> registry, std::string key,
                                           InFlightToken token) {
  auto in_flight = co_await registry->in_flight.lock();
  auto it = in_flight->find(key);
  if (it == in_flight->end() || it->second.token != token) co_return false;
  in_flight->erase(it);
  co_return true;
}

void schedule_in_flight_release(const runtime::Executor& executor, std::shared_ptr<OrderCooldownRegistry> registry,
                                std::string key, InFlightToken token) {
  runtime::spawn(executor,
                 [](std::shared_ptr<OrderCooldownRegistry> r, std::string k, InFlightToken t) -> runtime::Task<void> {
                   co_await release_in_flight_lock(std::move(r), std::move(k), t);
                 }(std::move(registry), std::move(key), token),
                 "order gate in-flight release");
}

runtime::Task<void> mark_posted(std::shared_ptr<OrderCooldownRegistry> registry, std::string key) {
  auto posted = co_await registry->posted.lock();
  (*posted)[key] = registry->clock->monotonic();
}

runtime::Task<bool> is_recently_posted(std::string key, runtime::Clock::duration window) {
  co_return co_await is_recently_posted(order_cooldown_registry(), std::move(key), window);
}
runtime::Task<std::optional<InFlightToken>> try_acquire_in_flight_lock(std::string key,
                                                                        runtime::Clock::duration window) {
  co_return co_await try_acquire_in_flight_lock(order_cooldown_registry(), std::move(key), window);
}
runtime::Task<bool> is_in_flight_locked(std::string key, runtime::Clock::duration window) {
  co_return co_await is_in_flight_locked(order_cooldown_registry(), std::move(key), window);
}
runtime::Task<void> release_in_flight_lock(std::string key) {
  co_await release_in_flight_lock(order_cooldown_registry(), std::move(key));
}
runtime::Task<bool> release_in_flight_lock(std::string key, InFlightToken token) {
  co_return co_await release_in_flight_lock(order_cooldown_registry(), std::move(key), token);
}

}  // namespace quorvel::safe_order
