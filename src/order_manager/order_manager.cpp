#include "order_manager/order_manager.hpp"

#include "binance/transport/rate_gate.hpp"

namespace quorvel::order_manager {

OrderManager make_order_manager(std::shared_ptr<runtime::Clock> clock,
                                std::shared_ptr<binance::ExchangeShared> exchange) {
  OrderManager m;
  m.app_handle = std::make_shared<binance::Locked<binance::AppHandlePtr>>();
  m.rate_window = std::make_shared<binance::Locked<RateWindow>>();
  m.post_ban_cooldown_until = std::make_shared<binance::Locked<std::optional<std::int64_t>>>();
  m.queue = std::make_shared<binance::Locked<std::deque<QueuedRequest>>>();
  m.processor_running = std::make_shared<binance::Locked<bool>>(false);
  m.last_ban_log_at = std::make_shared<binance::Locked<std::optional<std::int64_t>>>();
  m.running = std::make_shared<binance::Locked<std::optional<QueuedRequest>>>();
  m.clock = clock ? std::move(clock) : runtime::system_clock();
  m.ban_until = exchange ? std::move(exchange) : binance::make_exchange_shared({m.clock, std::nullopt});
  return m;
}

SharedOrderManager make_shared_order_manager(std::shared_ptr<runtime::Clock> clock,
                                             std::shared_ptr<binance::ExchangeShared> exchange) {
  return std::make_shared<runtime::AsyncLocked<OrderManager>>(make_order_manager(std::move(clock), std::move(exchange)));
}

std::optional<std::int64_t> ban_end(const OrderManager& manager) { return binance::stored_ban_end(*manager.ban_until); }

void send_event(const OrderManager& manager, std::string_view name, const nlohmann::json& payload) {
  binance::AppHandlePtr handle = manager.app_handle->get();
  if (!handle) return;
  Status sent = handle->emit(name, payload);
  (void)sent;  // a page that cannot take it misses it
}

}  // namespace quorvel::order_manager
