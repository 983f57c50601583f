#include "core_tray/tray_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "core_tray/tray_icon.hpp"
#include "core_tray/tray_indicator.hpp"
#include "core_tray/tray_state.hpp"
#include "core_tray/tray_x11.hpp"
#include "settings.hpp"

namespace quorvel::core_tray {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kMenuPause{350};

struct WindowSlots {
  std::mutex menu_mutex;
  Clock::time_point last_menu = Clock::now() - std::chrono::seconds(10);
  std::mutex callback_mutex;
  std::shared_ptr<std::function<void()>> callback;
  std::mutex environment_mutex;
  std::optional<TrayEnvironment> environment;
  std::mutex recorder_mutex;
  std::shared_ptr<TrayRecorder> recorder;
};

WindowSlots& window_slots() {
  static auto* all = new WindowSlots();
  return *all;
}

// A thread the program cannot do without: failing to start one ends the program.
template <typename F>
void spawn_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

void keep_recorder(std::shared_ptr<TrayRecorder> recorder) {
  std::lock_guard lock(window_slots().recorder_mutex);
  window_slots().recorder = std::move(recorder);
}

}  // namespace

void set_tray_environment(TrayEnvironment environment) {
  if (!environment.windows) environment.windows = no_window_system();
  std::lock_guard lock(window_slots().environment_mutex);
  window_slots().environment = std::move(environment);
}

TrayEnvironment tray_environment() {
  std::lock_guard lock(window_slots().environment_mutex);
  if (!window_slots().environment) {
    window_slots().environment = TrayEnvironment{default_launch_places(), x11_window_system()};
  }
  return *window_slots().environment;
}

void start_core_tray(std::uint16_t /*port*/, std::shared_ptr<std::atomic<bool>> /*running*/, std::string device_id,
                     std::string /*cloud_base*/, std::string /*user_code*/) {
  replace_tray_device_id(std::move(device_id));
  spawn_thread([] {
    if (auto error = create_tray_window()) {
      log::status_err("⚠️ [CoreTray] Tray event loop error: " + log::escape_for_log(*error));
    }
  });
}

std::optional<std::string> create_tray_window() {
  auto recorder = std::make_shared<TrayRecorder>([] { return current_tray_menu(); }, settings::tray_dump_file(),
                                                 [] { return mobile_webapp_url(tray_device_id(), tray_language()); });
  const std::string first_tooltip = tray_tooltip_text(true, "TR");

  if (settings::tray_backend() != "headless" && desktop_session_present()) {
    IndicatorSetup setup;
    setup.menu_source = [] { return current_tray_menu(); };
    setup.on_command = [](int id) { handle_tray_command(id); };
    setup.on_shown = [recorder, first_tooltip](std::shared_ptr<TrayView> view, const std::string& icon_source) {
      recorder->set_icon(icon_source, "indicator");
      keep_recorder(recorder);
      install_tray_icon({recorder, std::move(view)}, first_tooltip);
      log::status("✅ [CoreTray] System Tray icon registered for quorvel-core (attempt 1)");
    };
    std::string why_not;
    if (run_desktop_indicator(setup, why_not)) return std::nullopt;
    log::status_err("⚠️ [CoreTray] Desktop tray indicator unavailable, tray runs headless: " +
                    log::escape_for_log(why_not));
  }

  log::status(fmt::format("✅ [CoreTray] Loaded embedded QUORVEL logo icon ({}x{})", kTrayIconSize, kTrayIconSize));
  recorder->set_icon("embedded", "headless");
  keep_recorder(recorder);
  install_tray_icon({recorder}, first_tooltip);
  log::status("✅ [CoreTray] System Tray icon registered for quorvel-core (attempt 1)");
  return std::nullopt;
}

std::shared_ptr<TrayRecorder> tray_recorder() {
  std::lock_guard lock(window_slots().recorder_mutex);
  return window_slots().recorder;
}

std::vector<TrayMenuItem> current_tray_menu() {
  TrayMenuInput input;
  input.running = tray_running();
  input.language = tray_language();
  input.notice = tray_update_notice();
  input.site = tray_site_host();
  const TrayEnvironment env = tray_environment();
  const std::optional<std::uint32_t> desktop = find_process(env.places);
  input.desktop_running = desktop.has_value();
  input.webapp_open = env.windows->webapp_window_open(desktop);
  return build_tray_menu(input);
}

void tray_icon_clicked(TrayClick click, Clock::time_point now) {
  switch (click) {
    case TrayClick::context_menu:
    case TrayClick::right_down:
    case TrayClick::right_up:
      show_tray_menu(now);
      return;
    case TrayClick::left_up:
    case TrayClick::left_double:
    case TrayClick::select:
      open_desktop_from_tray();
      return;
    case TrayClick::other: return;
  }
}

void show_tray_menu(Clock::time_point now) {
  {
    // One right click arrives as up to three messages: one menu.
    WindowSlots& slots = window_slots();
    std::lock_guard lock(slots.menu_mutex);
    if (now - slots.last_menu < kMenuPause) return;
    slots.last_menu = now;
  }
  const std::vector<TrayMenuItem> menu = current_tray_menu();
  std::shared_ptr<TrayRecorder> recorder = tray_recorder();
  if (!recorder) return;
  if (std::optional<int> chosen = recorder->popup(menu)) handle_tray_command(*chosen);
}

void open_desktop_from_tray() {
  const TrayEnvironment env = tray_environment();
  if (std::optional<std::uint32_t> pid = find_process(env.places)) {
    env.windows->raise_process_window(*pid);  // never a second copy
    return;
  }
  launch_desktop_app(env.places);
}

void handle_tray_command(int id) {
  switch (id) {
    case kLauncherItem:
      open_desktop_from_tray();
      return;
    case kMobileItem: {
      const TrayEnvironment env = tray_environment();
      if (env.windows->raise_webapp_window(find_process(env.places))) return;
      open_mobile_webapp(mobile_webapp_url(tray_device_id(), tray_language()), env.places);
      return;
    }
    case kUpdateItem: {
      log::status("⚡ [CoreTray] Tray menüsünden sürüm güncelleme seçildi!");
      const std::optional<TrayUpdateInfo> notice = tray_update_notice();
      if (notice && notice->update_result == std::optional<std::string>("manual_update_required")) {
        open_website(tray_environment().places);  // the user updates by hand from the web site
        return;
      }
      trigger_update_from_tray();
      return;
    }
    default: return;
  }
}

void register_tray_callback(std::function<void()> callback) {
  WindowSlots& slots = window_slots();
  std::lock_guard lock(slots.callback_mutex);
  slots.callback = callback ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr;
}

void trigger_update_from_tray() {
  log::status("⚡ [CoreTray] Sürüm yenileme tetikleme emri alındı...");
  std::shared_ptr<std::function<void()>> callback;
  {
    WindowSlots& slots = window_slots();
    std::lock_guard lock(slots.callback_mutex);
    callback = slots.callback;
  }
  if (!callback) {
    log::status_err("⚠️ [CoreTray] Güncelleme callback'i henüz register edilmemiş!");
    return;
  }
  spawn_thread([callback] { (*callback)(); });
}

bool close_webapp_windows() {
  log::status("🛑 [PWA] Closing PWA application window(s)...");
  const TrayEnvironment env = tray_environment();
  if (env.windows->close_webapp_window(find_process(env.places))) {
    log::status("✅ [PWA] Window close message sent via Win32 API");
  }
  return true;
}

void reset_tray_window() {
  WindowSlots& slots = window_slots();
  {
    std::lock_guard lock(slots.menu_mutex);
    slots.last_menu = Clock::now() - std::chrono::seconds(10);
  }
  {
    std::lock_guard lock(slots.callback_mutex);
    slots.callback.reset();
  }
  {
    std::lock_guard lock(slots.environment_mutex);
    slots.environment.reset();
  }
  keep_recorder(nullptr);
}

}  // namespace quorvel::core_tray
