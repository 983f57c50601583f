#include "bin/desktop/app_state.hpp"

#include "bin/desktop/shell/shell_host.hpp"

namespace quorvel::desktop {
namespace {

// Holds the shell weakly: the shell's listeners hold the request queue and the exchange
// client, which hold this handle; a strong one would keep all of them alive for good.
class ShellAppHandle final : public binance::AppHandle {
 public:
  explicit ShellAppHandle(std::shared_ptr<ShellHost> app) : app_(std::move(app)) {}
  Status emit(std::string_view event, const nlohmann::json& payload) override {
    std::shared_ptr<ShellHost> app = app_.lock();
    if (!app) return fail("the shell has closed");
    app->emit_event(event, payload);
    return {};
  }

 private:
  std::weak_ptr<ShellHost> app_;
};

}  // namespace

DesktopExchangeClient::DesktopExchangeClient() : client(binance::create_binance_client()) {}

DesktopExchangeClient::DesktopExchangeClient(binance::BinanceClient client_) : client(std::move(client_)) {}

runtime::Task<void> DesktopExchangeClient::set_app_handle(std::shared_ptr<ShellHost> app) {
  binance::set_app_handle(client, app ? shell_app_handle(std::move(app)) : nullptr);
  co_return;
}

runtime::Task<void> DesktopExchangeClient::set_email_service(std::shared_ptr<EmailService> email) {
  std::shared_ptr<binance::EmailService> service;
  if (email && email->http) service = std::make_shared<binance::EmailService>(email->send_url, *email->http);
  binance::set_email_service(client, std::move(service));
  co_return;
}

binance::AppHandlePtr shell_app_handle(std::shared_ptr<ShellHost> app) {
  return std::make_shared<ShellAppHandle>(std::move(app));
}

std::shared_ptr<AppState> make_app_state(std::shared_ptr<DesktopExchangeClient> client,
                                         std::shared_ptr<EmailService> email,
                                         net::HttpClient http_client,
                                         std::shared_ptr<runtime::Clock> clock) {
  // The order manager's ban is the exchange client's process-wide ban state.
  std::shared_ptr<binance::ExchangeShared> exchange = client ? client->client.shared_handle() : nullptr;
  auto state = std::make_shared<AppState>(AppState{
      std::make_shared<runtime::AsyncLocked<std::optional<DatabaseConfig>>>(),
      std::make_shared<runtime::AsyncMutex>(),
      std::make_shared<runtime::AsyncLocked<GridManager>>(),
      std::move(client),
      order_manager::make_shared_order_manager(std::move(clock), std::move(exchange)),
      std::move(email),
      std::move(http_client),
      std::make_shared<std::atomic<std::uint64_t>>(0),
      std::make_shared<runtime::AsyncLocked<std::optional<WindowKeepalive>>>(),
      std::make_shared<runtime::AsyncLocked<bool>>(true),
      std::make_shared<runtime::AsyncLocked<std::optional<nlohmann::json>>>(),
      std::make_shared<runtime::AsyncMutex>(),
  });
  return state;
}

}  // namespace quorvel::desktop
