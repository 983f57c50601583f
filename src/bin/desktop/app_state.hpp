#pragma once
// The desktop program's shared state, lent to every command and to the set-up hook, and
// its process-wide start flags. Members are shared handles so a task can keep its own
// copy; the locked ones use the runtime's asynchronous mutex.
//
// The exchange client is the binance/ module's and the request queue the order_manager/
// module's; the neighbours still to come (grid sessions, e-mail commands, account records)
// have small records here until their modules fill them in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/context.hpp"
#include "bin/desktop/first_run/start_flags.hpp"
#include "binance/transport/app_services.hpp"
#include "binance/transport/client.hpp"
#include "email_service/email_service.hpp"
#include "grid/registry.hpp"
#include "net/http_client.hpp"
#include "order_manager/order_manager.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"

namespace quorvel::desktop {

class ShellHost;

// FROM_TRAY and UNINSTALL_PREFLIGHT (first_run/start_flags.hpp) are set once by the entry
// or a second start; never cleared within a process.
// Remote-server window mode of the main window; only apply_window_mode writes it.
inline std::atomic<bool> VDS_WINDOW_MODE{false};

// The backend database settings of the account commands.
struct DatabaseConfig {
  std::string server;
  std::string database;
  std::string user;
  std::string password;
  std::uint16_t port = 0;
};

// The e-mail sender: send address, optional administrator address, its own client.
using EmailService = email_service::EmailService;

// The program's one exchange client (binance/), shared by every command and task; copies of
// `client` share its state. A command signs with a snapshot of its credentials and market
// taken when the command starts (binance::take_call_scope), never by switching it.
struct DesktopExchangeClient {
  DesktopExchangeClient();  // on the process-wide exchange state
  explicit DesktopExchangeClient(binance::BinanceClient client_);
  binance::BinanceClient client;

  // Lets the client and its stream tasks emit application events.
  runtime::Task<void> set_app_handle(std::shared_ptr<ShellHost> app);
  runtime::Task<void> set_email_service(std::shared_ptr<EmailService> email);
  // The public address and e-mail address the account commands record for the client's
  // IP-change notice.
  std::shared_ptr<auth::ExchangeAddresses> addresses = std::make_shared<auth::ExchangeAddresses>();
};

// The shell as the exchange client and the request queue send their events through it.
binance::AppHandlePtr shell_app_handle(std::shared_ptr<ShellHost> app);

// The grid session registry. Lock order: the registry (AppState::grid_manager) before its
// session map.
struct GridManager {
  std::shared_ptr<ShellHost> app;
  std::shared_ptr<runtime::AsyncLocked<grid::SessionMap>> sessions =
      std::make_shared<runtime::AsyncLocked<grid::SessionMap>>();
};

// The window keep-alive record (created by the wake-lock command).
struct WindowKeepalive {
  std::shared_ptr<ShellHost> app;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::int64_t>> last_ping_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

struct AppState {
  std::shared_ptr<runtime::AsyncLocked<std::optional<DatabaseConfig>>> database_config;
  std::shared_ptr<runtime::AsyncMutex> credentials_lock;
  std::shared_ptr<runtime::AsyncLocked<GridManager>> grid_manager;
  std::shared_ptr<DesktopExchangeClient> binance_client;
  // The request queue and ban record, behind its outer lock.
  order_manager::SharedOrderManager order_manager;
  std::shared_ptr<EmailService> email_sender;
  net::HttpClient http_client;
  std::shared_ptr<std::atomic<std::uint64_t>> last_ui_heartbeat_ms;
  std::shared_ptr<runtime::AsyncLocked<std::optional<WindowKeepalive>>> window_keepalive;
  std::shared_ptr<runtime::AsyncLocked<bool>> wake_lock_enabled;
  std::shared_ptr<runtime::AsyncLocked<std::optional<nlohmann::json>>> update_state;
  // Every request on the user's cloud record (sign-in dates, status and key reports, the
  // user-record commands) holds it for its whole request, so those requests never overlap.
  std::shared_ptr<runtime::AsyncMutex> user_record_lock;
};

// Builds the state with the initial values (wake lock on, no heartbeat, empty slots, a
// request queue in its initial state on `clock`) around the given exchange client, e-mail
// service and HTTP client. A null clock is the system clock.
std::shared_ptr<AppState> make_app_state(std::shared_ptr<DesktopExchangeClient> client,
                                         std::shared_ptr<EmailService> email,
                                         net::HttpClient http_client,
                                         std::shared_ptr<runtime::Clock> clock = nullptr);

}  // namespace quorvel::desktop
