#pragma once
// The desktop program's shared state, lent to every command and to the set-up hook, and
// its process-wide start flags. Members are shared handles so a task can keep its own
// copy; the locked ones use the runtime's asynchronous mutex.
//
// The neighbours that own the member types (request queue, exchange client, grid sessions,
// e-mail commands, account records) reach them through the small interfaces below; each
// has a default that does nothing until the owning module fills it in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "email_service/email_service.hpp"
#include "grid/registry.hpp"
#include "auth/context.hpp"
#include "bin/desktop/first_run/start_flags.hpp"
#include "net/http_client.hpp"
#include "runtime/async_mutex.hpp"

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

// The exchange client as the start-up sees it.
class DesktopExchangeClient {
 public:
  virtual ~DesktopExchangeClient() = default;
  // Lets the client and its stream tasks emit application events.
  virtual runtime::Task<void> set_app_handle(std::shared_ptr<ShellHost> app) { co_return; }
  virtual runtime::Task<void> set_email_service(std::shared_ptr<EmailService> email) {
    co_return;
  }
  // The public address and e-mail address the account commands record for the client's
  // IP-change notice.
  std::shared_ptr<auth::ExchangeAddresses> addresses = std::make_shared<auth::ExchangeAddresses>();
};

// The request queue (order manager) as the start-up sees it. Callers hold the manager's
// lock (AppState::order_manager) around each call.
class RequestQueue {
 public:
  virtual ~RequestQueue() = default;
  virtual void start_queue_processor(std::shared_ptr<DesktopExchangeClient> client) {}
  // Stores the handle in the manager's own handle slot (replacing a previous one).
  virtual runtime::Task<void> set_app_handle(std::shared_ptr<ShellHost> app) { co_return; }
  virtual void record_ban_until(std::int64_t until_ms) {}
  // Handles one filled order reported by the backend (the payload's JSON text).
  virtual runtime::Task<void> backend_order_filled(std::string payload,
                                                   std::shared_ptr<DesktopExchangeClient> client) {
    co_return;
  }
};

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
  std::shared_ptr<runtime::AsyncLocked<std::shared_ptr<RequestQueue>>> order_manager;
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

// Builds the state with the initial values (wake lock on, no heartbeat, empty slots)
// around the given exchange client, request queue, e-mail service and HTTP client.
std::shared_ptr<AppState> make_app_state(std::shared_ptr<DesktopExchangeClient> client,
                                         std::shared_ptr<RequestQueue> queue,
                                         std::shared_ptr<EmailService> email,
                                         net::HttpClient http_client);

}  // namespace quorvel::desktop
