#pragma once
// The start-up's long-running helpers: the wake-lock guard, the window modes and the
// window keep-alive.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "bin/desktop/app_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace quorvel::desktop {

class ShellHost;

// Every 5 s, the first time at once: while the wake lock is on, renews the request that
// keeps the system awake; a refused renewal logs a warning (once a minute with its count
// while the refusals go on) and the next tick tries again.
runtime::Task<void> run_awake_guard(std::shared_ptr<runtime::AsyncLocked<bool>> wake_lock_enabled,
                                    std::shared_ptr<runtime::Clock> clock);

// Makes `label` not closable.
void disable_close_button(ShellHost& app, std::string_view label);

// Remote-server panel (400 x 750, or 400 x 168 with the asset list hidden) or the normal,
// maximised window. Stores `enabled` in VDS_WINDOW_MODE first; no main window: nothing more.
runtime::Task<void> apply_window_mode(std::shared_ptr<ShellHost> app, bool enabled,
                                      std::optional<bool> show_assets,
                                      std::shared_ptr<runtime::Clock> clock);

// The start-up's window task: the panel when the remote-server mode is on, show and focus
// `main`, then the version check and, for a saved sign-in, the launcher version report.
struct StartupCalls {
  std::function<runtime::Task<void>()> version_check;
  std::function<runtime::Task<void>(std::string user_code)> launcher_version_report;
  std::function<std::optional<std::string>()> saved_user_code;
};
runtime::Task<void> run_startup_window_task(std::shared_ptr<ShellHost> app,
                                            std::shared_ptr<runtime::Clock> clock,
                                            StartupCalls calls);

// Starts the keep-alive pings unless they run (one task at most).
void start_window_keepalive(const WindowKeepalive& record, const runtime::Executor& executor,
                            std::shared_ptr<runtime::Clock> clock);
runtime::Task<void> run_window_keepalive(std::shared_ptr<ShellHost> app,
                                         std::shared_ptr<std::atomic<bool>> running,
                                         std::shared_ptr<std::atomic<std::int64_t>> last_ping_ms,
                                         std::shared_ptr<runtime::Clock> clock);

}  // namespace quorvel::desktop
