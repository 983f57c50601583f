#include "bin/desktop/startup/background.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "platform/system_awake.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using Op = WindowRequest::Op;

void request(ShellHost& app, Op op, double w = 0, double h = 0, bool flag = false) {
  WindowRequest r;
  r.op = op;
  r.width = w;
  r.height = h;
  r.flag = flag;
  app.window_request("main", std::move(r));
}

}  // namespace

runtime::Task<void> run_awake_guard(std::shared_ptr<runtime::AsyncLocked<bool>> wake_lock_enabled,
                                    std::shared_ptr<runtime::Clock> clock) {
  auto next = clock->monotonic();
  // A system that refuses once (no session service) refuses every tick: the warning goes
  // out once a minute, with its count.
  log::RepeatFilter warnings;
  for (;;) {
    co_await clock->sleep_until(next);
    next += 5s;
    bool on = false;
    {
      auto guard = co_await wake_lock_enabled->lock();
      on = *guard;
    }
    if (!on) continue;
    // The session's own answer says which way failed and why (no system bus, no logind, no
    // screen saver service): the line names it.
    // D-Bus calls block: on the worker pool.
    auto keep = [] { return platform::keep_system_awake(true); };
    Status held = co_await runtime::spawn_blocking(keep);
    if (held) {
      // The wake lock may have been switched off while the call ran, its release done before
      // this renewal took the inhibitor again: then it is given back here, or nothing would.
      bool still_on = false;
      {
        auto guard = co_await wake_lock_enabled->lock();
        still_on = *guard;
      }
      if (!still_on) {
        auto allow = [] { return platform::keep_system_awake(false); };
        (void)co_await runtime::spawn_blocking(allow);
      }
    }
    if (!held) {
      for (const std::string& line : warnings.admit(
               "⚠️ [AwakeGuard Monitor] Sleep inhibitor refresh failed: " + log::escape_for_log(held.error()),
               clock->monotonic()))
        log::warn("quorvel", "{}", line);
    }
  }
}

void disable_close_button(ShellHost& app, std::string_view label) {
  WindowRequest r;
  r.op = Op::set_closable;
  r.flag = false;
  app.window_request(label, std::move(r));
}

runtime::Task<void> apply_window_mode(std::shared_ptr<ShellHost> app, bool enabled,
                                      std::optional<bool> show_assets,
                                      std::shared_ptr<runtime::Clock> clock) {
  VDS_WINDOW_MODE.store(enabled);
  if (!app->has_window("main")) co_return;
  if (enabled) {
    const double height = show_assets.value_or(true) ? 750 : 168;
    request(*app, Op::set_min_size, 100, 100);
    request(*app, Op::set_fullscreen, 0, 0, false);
    request(*app, Op::set_resizable, 0, 0, true);
    request(*app, Op::set_maximizable, 0, 0, true);
    request(*app, Op::set_closable, 0, 0, false);
    request(*app, Op::unmaximize);
    co_await clock->sleep_for(350ms);
    request(*app, Op::set_size, 400, height);
    request(*app, Op::center);
    request(*app, Op::set_resizable, 0, 0, false);
    request(*app, Op::set_maximizable, 0, 0, false);
    co_await clock->sleep_for(50ms);
    disable_close_button(*app, "main");
    co_return;
  }
  request(*app, Op::set_fullscreen, 0, 0, false);
  request(*app, Op::set_resizable, 0, 0, true);
  request(*app, Op::set_maximizable, 0, 0, true);
  request(*app, Op::set_max_size, 0, 0);
  request(*app, Op::set_min_size, 800, 600);
  co_await clock->sleep_for(150ms);
  request(*app, Op::maximize);
  request(*app, Op::show);
  request(*app, Op::focus);
  co_await clock->sleep_for(100ms);
  disable_close_button(*app, "main");
}

runtime::Task<void> run_startup_window_task(std::shared_ptr<ShellHost> app,
                                            std::shared_ptr<runtime::Clock> clock,
                                            StartupCalls calls) {
  if (VDS_WINDOW_MODE.load()) {
    std::optional<bool> show = true;
    co_await apply_window_mode(app, true, show, clock);
  }
  if (app->has_window("main")) {
    request(*app, Op::show);
    request(*app, Op::focus);
  }
  if (calls.version_check) co_await calls.version_check();
  if (calls.saved_user_code && calls.launcher_version_report) {
    std::optional<std::string> code = calls.saved_user_code();
    if (code) {
      std::string trimmed = *code;
      auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
      while (!trimmed.empty() && is_space(trimmed.back())) trimmed.pop_back();
      std::size_t b = 0;
      while (b < trimmed.size() && is_space(trimmed[b])) ++b;
      trimmed.erase(0, b);
      if (!trimmed.empty()) co_await calls.launcher_version_report(trimmed);
    }
  }
}

void start_window_keepalive(const WindowKeepalive& record, const runtime::Executor& executor,
                            std::shared_ptr<runtime::Clock> clock) {
  if (record.running->exchange(true)) return;
  runtime::spawn(executor,
                 run_window_keepalive(record.app, record.running, record.last_ping_ms, std::move(clock)),
                 "window keep-alive");
}

runtime::Task<void> run_window_keepalive(std::shared_ptr<ShellHost> app,
                                         std::shared_ptr<std::atomic<bool>> running,
                                         std::shared_ptr<std::atomic<std::int64_t>> last_ping_ms,
                                         std::shared_ptr<runtime::Clock> clock) {
  log::info("quorvel::window_manager", "🔄 [WindowManager] Keep-alive started (10s interval)");
  while (running->load()) {
    co_await clock->sleep_for(10s);
    const std::int64_t now = clock->now_ms() > 0 ? clock->now_ms() : 0;
    last_ping_ms->store(now);
    nlohmann::json payload = {{"timestamp", now}, {"source", "window_manager"}};
    if (app) app->emit_event("window:keep-alive-ping", payload);
  }
  log::info("quorvel::window_manager", "🔄 [WindowManager] Keep-alive stopped");
}

}  // namespace quorvel::desktop
