#include "bin/desktop/app_state.hpp"

namespace quorvel::desktop {

std::shared_ptr<AppState> make_app_state(std::shared_ptr<DesktopExchangeClient> client,
                                         std::shared_ptr<RequestQueue> queue,
                                         std::shared_ptr<EmailService> email,
                                         net::HttpClient http_client) {
  auto state = std::make_shared<AppState>(AppState{
      std::make_shared<runtime::AsyncLocked<std::optional<DatabaseConfig>>>(),
      std::make_shared<runtime::AsyncMutex>(),
      std::make_shared<runtime::AsyncLocked<GridManager>>(),
      std::move(client),
      std::make_shared<runtime::AsyncLocked<std::shared_ptr<RequestQueue>>>(std::move(queue)),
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
