#include "bin/desktop/commands/window/window_commands.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/dispatch/command_call.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/background.hpp"
#include "platform/process_memory.hpp"
#include "platform/system_awake.hpp"
#include "runtime/blocking.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Op = WindowRequest::Op;

constexpr std::string_view kMain = "main";
constexpr std::string_view kSplash = "splash";
constexpr std::string_view kLogTarget = "quorvel";
constexpr std::string_view kScreenshotDeprecated = "This function is deprecated. HTML2Canvas approach is used.";

void request(ShellHost& app, Op op, double w = 0, double h = 0, bool flag = false) {
  WindowRequest r;
  r.op = op;
  r.width = w;
  r.height = h;
  r.flag = flag;
  app.window_request(kMain, std::move(r));
}

std::optional<bool> opt_bool(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The shell outlives every command: a handle that owns nothing.
std::shared_ptr<ShellHost> unowned(ShellHost& app) { return std::shared_ptr<ShellHost>(std::shared_ptr<ShellHost>(), &app); }

// ---- the main window ----

runtime::Task<Result<json>> show_main_window(CommandContext& ctx, const json&) {
  if (ctx.app.has_window(kMain)) {
    request(ctx.app, Op::show);
    request(ctx.app, Op::focus);
  }
  co_return json(nullptr);
}

runtime::Task<Result<json>> hide_to_tray(CommandContext& ctx, const json&) {
  if (ctx.app.has_window(kMain)) request(ctx.app, Op::hide);
  co_return json(nullptr);
}

runtime::Task<Result<json>> maximize_window(CommandContext& ctx, const json&, std::shared_ptr<runtime::Clock> clock) {
  if (!ctx.app.has_window(kMain)) co_return json(nullptr);
  request(ctx.app, Op::show);
  request(ctx.app, Op::focus);
  request(ctx.app, Op::set_maximizable, 0, 0, true);
  request(ctx.app, Op::maximize);
  co_await clock->sleep_for(50ms);
  disable_close_button(ctx.app, kMain);
  co_return json(nullptr);
}

runtime::Task<Result<json>> is_window_maximized(CommandContext& ctx, const json&) {
  if (!ctx.app.has_window(kMain)) co_return Error("Main window not found");
  auto [tx, rx] = runtime::oneshot<std::optional<WindowInfo>>();
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  ctx.app.query_window(kMain, [sender](std::optional<WindowInfo> info) { sender->send(std::move(info)); });
  auto answer = co_await rx.wait();
  if (!answer) co_return Error("Failed to get window maximized state: " + answer.error());
  if (!*answer) co_return Error("Failed to get window maximized state: the window main is gone");
  co_return json((*answer)->maximized);
}

runtime::Task<Result<json>> set_window_title(CommandContext& ctx, const json& args) {
  if (ctx.app.has_window(kMain)) {
    WindowRequest r;
    r.op = Op::set_title;
    r.text = args.at("title").get<std::string>();
    ctx.app.window_request(kMain, std::move(r));
  }
  co_return json(nullptr);
}

runtime::Task<Result<json>> set_window_maximizable(CommandContext& ctx, const json& args) {
  if (ctx.app.has_window(kMain)) request(ctx.app, Op::set_maximizable, 0, 0, args.at("maximizable").get<bool>());
  co_return json(nullptr);
}

runtime::Task<Result<json>> disable_window_close_button(CommandContext& ctx, const json&) {
  if (ctx.app.has_window(kMain)) disable_close_button(ctx.app, kMain);
  co_return json(nullptr);
}

runtime::Task<Result<json>> close_splash_window(CommandContext& ctx, const json&) {
  if (ctx.app.has_window(kSplash)) ctx.app.close_window(kSplash, false);
  co_return json(nullptr);
}

// ---- the layouts ----

runtime::Task<Result<json>> apply_launcher_window_mode(CommandContext& ctx, const json&,
                                                       std::shared_ptr<runtime::Clock> clock) {
  if (!ctx.app.has_window(kMain)) co_return json(nullptr);
  request(ctx.app, Op::set_min_size, 100, 100);
  request(ctx.app, Op::set_fullscreen, 0, 0, false);
  request(ctx.app, Op::set_resizable, 0, 0, true);
  request(ctx.app, Op::set_maximizable, 0, 0, true);
  request(ctx.app, Op::unmaximize);
  co_await clock->sleep_for(250ms);
  request(ctx.app, Op::set_size, 435, 860);
  request(ctx.app, Op::center);
  request(ctx.app, Op::set_resizable, 0, 0, false);
  request(ctx.app, Op::set_maximizable, 0, 0, false);
  co_await clock->sleep_for(50ms);
  disable_close_button(ctx.app, kMain);
  co_return json(nullptr);
}

runtime::Task<Result<json>> apply_vds_window_mode(CommandContext& ctx, const json& args,
                                                  std::shared_ptr<runtime::Clock> clock) {
  const bool enabled = args.at("enabled").get<bool>();
  const std::optional<bool> show_assets = opt_bool(args, "showAssets");
  co_await apply_window_mode(unowned(ctx.app), enabled, show_assets, clock);
  co_return json(nullptr);
}

runtime::Task<Result<json>> resize_vds_window(CommandContext& ctx, const json& args) {
  if (!VDS_WINDOW_MODE.load() || !ctx.app.has_window(kMain)) co_return json(nullptr);
  bool shown = true;
  if (auto given = opt_bool(args, "showAssets")) shown = *given;
  else if (auto compact = opt_bool(args, "compact")) shown = !*compact;
  request(ctx.app, Op::set_min_size, 100, 100);
  request(ctx.app, Op::set_resizable, 0, 0, true);
  request(ctx.app, Op::set_size, 400, shown ? 750 : 168);
  request(ctx.app, Op::set_resizable, 0, 0, false);
  if (shown) request(ctx.app, Op::center);
  co_return json(nullptr);
}

// ---- the display ----

std::optional<platform::DisplayMode> mode_argument(const json& args) {
  return platform::DisplayMode{args.at("width").get<std::uint32_t>(), args.at("height").get<std::uint32_t>()};
}

// The X calls are short but blocking: off the runtime's threads.
runtime::Task<std::optional<platform::DisplayMode>> read_current_mode() {
  auto read = [] { return platform::current_display_mode(); };
  co_return co_await runtime::spawn_blocking(read);
}

runtime::Task<Result<json>> get_screen_resolution(CommandContext&, const json&) {
  auto mode = co_await read_current_mode();
  if (!mode) co_return Error(std::string(kResolutionUnreadable));
  co_return resolution_json(*mode);
}

runtime::Task<Result<json>> get_max_supported_resolution(CommandContext&, const json&) {
  auto read = [] { return platform::offered_display_modes(); };
  auto modes = co_await runtime::spawn_blocking(read);
  if (!modes) co_return Error(std::string(kModesUnreadable));
  auto largest = platform::largest_display_mode(*modes);
  if (!largest) co_return Error(std::string(kModesUnreadable));
  co_return resolution_json(*largest);
}

runtime::Task<Result<json>> set_screen_resolution(CommandContext&, const json& args) {
  const platform::DisplayMode wanted = *mode_argument(args);
  auto before = co_await read_current_mode();
  if (!before) co_return Error(std::string(kCurrentModeUnreadable));
  // The display is asked first whether it offers the mode; one it does not is never set.
  auto test = [wanted] { return platform::test_display_mode(wanted); };
  const platform::ModeChange offered = co_await runtime::spawn_blocking(test);
  if (offered == platform::ModeChange::not_offered)
    co_return Error(unsupported_resolution_text(wanted.width, wanted.height));
  if (offered != platform::ModeChange::done) co_return Error(std::string(kResolutionNotChanged));
  auto change = [wanted] { return platform::set_display_mode(wanted); };
  const platform::ModeChange changed = co_await runtime::spawn_blocking(change);
  if (changed != platform::ModeChange::done) co_return Error(std::string(kResolutionNotChanged));
  co_return resolution_json(*before);
}

runtime::Task<Result<json>> restore_screen_resolution(CommandContext&, const json& args) {
  const platform::DisplayMode wanted = *mode_argument(args);
  auto before = co_await read_current_mode();
  if (!before) co_return Error(std::string(kCurrentSettingsUnreadable));
  auto change = [wanted] { return platform::set_display_mode(wanted); };
  const platform::ModeChange changed = co_await runtime::spawn_blocking(change);
  if (changed != platform::ModeChange::done) co_return Error(std::string(kResolutionNotRestored));
  co_return json(nullptr);
}

// ---- the wake lock ----

runtime::Task<Result<json>> enable_wake_lock(CommandContext& ctx, const json&, std::shared_ptr<runtime::Clock> clock) {
  auto state = ctx.state;
  bool on = false;
  {
    auto flag = co_await state->wake_lock_enabled->lock();
    on = *flag;
  }
  if (on) {
    // The wake lock is on from start-up; it is on in full once its keep-alive runs too.
    auto slot = co_await state->window_keepalive->lock();
    if (slot->has_value()) co_return json(true);
  }
  auto keep = [] { return platform::keep_system_awake(true); };  // D-Bus calls block: on the worker pool
  Status held = co_await runtime::spawn_blocking(keep);
  if (!held) {
    log::warn(kLogTarget, "⚠️ [WakeLock] Sleep inhibitor not taken: {}", log::escape_for_log(held.error()));
    co_return Error("SetThreadExecutionState failed");
  }
  {
    auto slot = co_await state->window_keepalive->lock();
    if (!slot->has_value()) {
      WindowKeepalive record;
      record.app = unowned(ctx.app);
      const auto executor = co_await boost::asio::this_coro::executor;
      start_window_keepalive(record, executor, clock);
      *slot = std::move(record);
      log::info(kLogTarget, "✅ [WakeLock] Keep-alive mechanism started");
    }
  }
  {
    auto flag = co_await state->wake_lock_enabled->lock();
    *flag = true;
    log::info(kLogTarget, "✅ [WakeLock] Wake lock enabled (screen saver allowed, keep-alive active)");
  }
  co_return json(true);
}

runtime::Task<Result<json>> disable_wake_lock(CommandContext& ctx, const json&) {
  auto state = ctx.state;
  {
    // Off before the release: a renewal of the guard that is under way sees it when it is
    // done and gives its inhibitor back.
    auto flag = co_await state->wake_lock_enabled->lock();
    if (!*flag) co_return json(true);
    *flag = false;
  }
  {
    auto slot = co_await state->window_keepalive->lock();
    if (slot->has_value()) {
      (*slot)->running->store(false);
      log::info(kLogTarget, "✅ [WakeLock] Keep-alive mechanism stopped");
    }
    slot->reset();
  }
  auto allow = [] { return platform::keep_system_awake(false); };
  Status released = co_await runtime::spawn_blocking(allow);
  if (!released) {
    log::warn(kLogTarget, "⚠️ [WakeLock] Sleep inhibitor not released: {}", log::escape_for_log(released.error()));
    // Still held: the lock counts as on, as before the call.
    auto flag = co_await state->wake_lock_enabled->lock();
    *flag = true;
    co_return Error("SetThreadExecutionState reset failed");
  }
  log::info(kLogTarget, "✅ [WakeLock] Wake lock disabled");
  co_return json(true);
}

// ---- screenshots and memory ----

runtime::Task<Result<json>> take_screenshot(CommandContext&, const json&) {
  co_return Error(std::string(kScreenshotDeprecated));
}

runtime::Task<Result<json>> trim_process_memory(CommandContext&, const json&) {
  platform::trim_process_memory();
  log::debug(kLogTarget, "🧹 [Memory] Windows process memory trimmed.");
  co_return json(nullptr);
}

using Plain = runtime::Task<Result<json>> (*)(CommandContext&, const json&);
using Timed = runtime::Task<Result<json>> (*)(CommandContext&, const json&, std::shared_ptr<runtime::Clock>);

void plain(std::string_view name, Plain fn) {
  register_command(name, [fn](CommandContext& ctx, const json& args) { return fn(ctx, args); });
}

void timed(std::string_view name, Timed fn, std::shared_ptr<runtime::Clock> clock) {
  register_command(name, [fn, clock](CommandContext& ctx, const json& args) { return fn(ctx, args, clock); });
}

}  // namespace

std::string unsupported_resolution_text(std::uint32_t width, std::uint32_t height) {
  return fmt::format("{}x{} çözünürlüğü bu ekran tarafından desteklenmiyor", width, height);
}

json resolution_json(const platform::DisplayMode& mode) { return json::array({mode.width, mode.height}); }

void register_window_commands(WindowCommandDeps deps) {
  auto clock = deps.clock ? deps.clock : runtime::system_clock();
  plain("show_main_window", show_main_window);
  plain("hide_to_tray", hide_to_tray);
  timed("maximize_window", maximize_window, clock);
  plain("is_window_maximized", is_window_maximized);
  plain("set_window_title", set_window_title);
  plain("set_window_maximizable", set_window_maximizable);
  plain("disable_window_close_button", disable_window_close_button);
  plain("close_splash_window", close_splash_window);
  timed("apply_launcher_window_mode", apply_launcher_window_mode, clock);
  timed("apply_vds_window_mode", apply_vds_window_mode, clock);
  plain("resize_vds_window", resize_vds_window);
  plain("get_screen_resolution", get_screen_resolution);
  plain("get_max_supported_resolution", get_max_supported_resolution);
  plain("set_screen_resolution", set_screen_resolution);
  plain("restore_screen_resolution", restore_screen_resolution);
  timed("enable_wake_lock", enable_wake_lock, clock);
  plain("disable_wake_lock", disable_wake_lock);
  plain("take_monitor_screenshot", take_screenshot);
  plain("take_window_screenshot", take_screenshot);
  plain("trim_process_memory", trim_process_memory);
}

}  // namespace quorvel::desktop
