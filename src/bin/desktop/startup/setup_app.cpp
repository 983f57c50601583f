#include "bin/desktop/startup/setup_app.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/shell/app_config.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/listeners.hpp"
#include "bin/desktop/startup/watchdog.hpp"
#include "order_manager/ban_state.hpp"
#include "order_manager/request_queue.hpp"
#include "platform/system_awake.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_barrier.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
constexpr std::string_view kSetupLogTarget = "quorvel";

runtime::Task<void> give_grid_manager_handle(std::shared_ptr<ShellHost> app,
                                             std::shared_ptr<runtime::AsyncLocked<GridManager>> grid) {
  auto g = co_await grid->lock();
  g->app = std::move(app);
}

runtime::Task<void> give_client_handle(std::shared_ptr<ShellHost> app,
                                       std::shared_ptr<DesktopExchangeClient> client) {
  if (client) co_await client->set_app_handle(app);
}

runtime::Task<void> record_ban(order_manager::SharedOrderManager manager, std::int64_t until_ms) {
  auto outer = co_await manager->lock();
  order_manager::record_ban_until(*outer, until_ms);
}

// Set while a close finishes a stop of the local core; the program's entry waits on it.
struct CloseFinishingStop {
  std::mutex mutex;
  std::condition_variable changed;
  bool under_way = false;
};

CloseFinishingStop& close_finishing_stop() {
  static CloseFinishingStop state;
  return state;
}

void set_close_finishing_stop(bool under_way) {
  CloseFinishingStop& s = close_finishing_stop();
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.under_way = under_way;
  }
  s.changed.notify_all();
}

// A stop of the local core under way when the window closes is cancelled with every other
// task, possibly before it ended the core; the user asked for that core to stop, so the close
// finishes the stop before it lets go of the core's handle and ends the program.
runtime::Task<void> close_steps(std::shared_ptr<ShellHost> app, std::function<runtime::Task<void>()> finish_core_stop,
                                std::function<void()> release_core, std::shared_ptr<runtime::Clock> clock,
                                std::function<void(int)> exit_process) {
  if (finish_core_stop) {
    runtime::Task<void> finishing = finish_core_stop();
    co_await std::move(finishing);
  }
  set_close_finishing_stop(false);
  if (release_core) release_core();
  app->exit_app(0);
  co_await clock->sleep_for(200ms);
  exit_process(0);
}

// A close request is the program's stop: the tasks of the start-up end at their next await.
runtime::Task<void> close_request(std::shared_ptr<ShellHost> app,
                                  std::function<runtime::Task<void>()> finish_core_stop,
                                  std::function<void()> release_core, std::shared_ptr<runtime::Clock> clock,
                                  std::function<void(int)> exit_process) {
  runtime::Task<void> steps = close_steps(std::move(app), std::move(finish_core_stop), std::move(release_core), clock,
                                          std::move(exit_process));
  co_await runtime::carry_stop(std::move(steps), *clock);
}

}  // namespace

void setup_app(std::shared_ptr<ShellHost> app, std::shared_ptr<AppState> state,
               SetupServices services) {
  const auto& ex = services.executor;
  auto clock = services.clock ? services.clock : runtime::system_clock();
  auto exit_process = services.exit_process ? services.exit_process : [](int code) { std::_Exit(code); };

  // 1. Restart after a crash; the argument changes nothing at the next start.
  platform::register_application_restart("--crash-recovery");
  // 2. The credential intake server.
  if (services.credential_server) runtime::spawn(ex, services.credential_server(app), "credential server");
  // 3. The request queue's processor.
  runtime::spawn(ex, order_manager::start_queue_task(state->order_manager, state->binance_client->client),
                 "queue processor");
  // 4. The main window: title, no close button.
  if (!app->has_window("main")) throw std::runtime_error("the window main does not exist");
  WindowRequest title;
  title.op = WindowRequest::Op::set_title;
  title.text = std::string(kMainTitle);
  app->window_request("main", std::move(title));
  disable_close_button(*app, "main");
  // 5. The wake-lock guard.
  runtime::spawn(ex, run_awake_guard(state->wake_lock_enabled, clock), "awake guard");
  // 6. A close request leaves the core running and ends the program (a stop of the core that
  // is under way is finished first).
  {
    auto release = services.release_core_process;
    auto under_way = services.core_stop_under_way;
    auto finish = services.finish_core_stop;
    std::weak_ptr<ShellHost> weak = app;
    app->on_close_request("main", [weak, under_way, finish, release, clock, exit_process, ex] {
      auto a = weak.lock();
      if (!a) return;
      // Marked before the shell can end (the window goes once this handler returns).
      if (under_way && finish && under_way()) set_close_finishing_stop(true);
      runtime::spawn_stop(ex, close_request(a, finish, release, clock, exit_process), "close request");
    });
  }
  // 7, 8. The grid registry and the request queue get the application handle.
  runtime::spawn(ex, give_grid_manager_handle(app, state->grid_manager), "grid manager handle");
  runtime::spawn(ex, order_manager::attach_app_handle(state->order_manager, shell_app_handle(app)),
                 "order manager handle");
  // 9. Bans seen by the exchange client reach the request queue.
  {
    auto manager = state->order_manager;
    app->listen_event("sync-ban-from-binance", [manager, ex](std::string payload) {
      if (auto until = ban_until_ms(payload)) runtime::spawn(ex, record_ban(manager, *until), "ban sync");
    });
    log::info(kSetupLogTarget, "✅ Ban sync event listener registered");
  }
  // 10. The exchange client may emit application events.
  runtime::spawn(ex, give_client_handle(app, state->binance_client), "exchange client handle");
  // 11. Nothing creates a splash window; close one if it exists.
  if (app->has_window("splash")) app->close_window("splash", false);
  // 12. The start-up window task.
  runtime::spawn(ex, run_startup_window_task(app, clock, services.startup_calls), "startup window");
  // 13. Fills reported by the account stream go to the request queue's listener.
  {
    auto manager = state->order_manager;
    app->listen_event("backend-order-filled", [manager, ex](std::string payload) {
      runtime::spawn(ex, order_manager::listen_backend_order_filled(manager, std::move(payload)),
                     "backend order filled");
    });
    log::info(kSetupLogTarget, "✅ Backend order filled event listener registered");
  }
  // 14. The interface watchdog.
  runtime::spawn(ex, run_frontend_watchdog(app, state->last_ui_heartbeat_ms, clock, exit_process),
                 "frontend watchdog");
}

void wait_for_close_to_finish_core_stop(std::chrono::milliseconds limit) {
  CloseFinishingStop& s = close_finishing_stop();
  std::unique_lock<std::mutex> hold(s.mutex);
  s.changed.wait_for(hold, limit, [&s] { return !s.under_way; });
}

}  // namespace quorvel::desktop
