#include "core_tray/tray_indicator.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "core_tray/tray_icon.hpp"
#include "core_tray/tray_launch.hpp"

namespace quorvel::core_tray {

namespace {

namespace fs = std::filesystem;

// The few GTK, GLib and AppIndicator entry points the tray uses, looked up at run time.
// Every object is opaque here.
using Widget = void;
struct Api {
  int (*gtk_init_check)(int*, char***) = nullptr;
  void (*gtk_main)() = nullptr;
  Widget* (*gtk_menu_new)() = nullptr;
  Widget* (*gtk_menu_item_new_with_label)(const char*) = nullptr;
  Widget* (*gtk_separator_menu_item_new)() = nullptr;
  void (*gtk_menu_shell_append)(Widget*, Widget*) = nullptr;
  void (*gtk_widget_show_all)(Widget*) = nullptr;
  void (*gtk_widget_set_sensitive)(Widget*, int) = nullptr;
  unsigned long (*g_signal_connect_data)(void*, const char*, void (*)(), void*, void (*)(void*, void*), int) = nullptr;
  unsigned (*g_idle_add)(int (*)(void*), void*) = nullptr;
  unsigned (*g_timeout_add)(unsigned, int (*)(void*), void*) = nullptr;
  void* (*app_indicator_new)(const char*, const char*, int) = nullptr;
  void (*app_indicator_set_status)(void*, int) = nullptr;
  void (*app_indicator_set_menu)(void*, Widget*) = nullptr;
  void (*app_indicator_set_title)(void*, const char*) = nullptr;
  void (*app_indicator_set_icon_full)(void*, const char*, const char*) = nullptr;
  void (*app_indicator_set_secondary_activate_target)(void*, Widget*) = nullptr;
};

template <typename F>
bool find(void* library, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  if (!slot) missing = name;
  return slot != nullptr;
}

bool load_api(Api& api, std::string& why_not) {
  void* indicator = ::dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!indicator) {
    const char* error = ::dlerror();
    why_not = error ? error : "libayatana-appindicator3.so.1 not found";
    return false;
  }
  // GTK and GLib came in with the indicator library; these handles only look them up.
  void* gtk = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
  void* gobject = ::dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!gtk || !gobject || !glib) {
    why_not = "GTK 3 libraries not found";
    return false;
  }
  std::string missing;
  const bool all = find(gtk, "gtk_init_check", api.gtk_init_check, missing) && find(gtk, "gtk_main", api.gtk_main, missing) &&
                   find(gtk, "gtk_menu_new", api.gtk_menu_new, missing) &&
                   find(gtk, "gtk_menu_item_new_with_label", api.gtk_menu_item_new_with_label, missing) &&
                   find(gtk, "gtk_separator_menu_item_new", api.gtk_separator_menu_item_new, missing) &&
                   find(gtk, "gtk_menu_shell_append", api.gtk_menu_shell_append, missing) &&
                   find(gtk, "gtk_widget_show_all", api.gtk_widget_show_all, missing) &&
                   find(gtk, "gtk_widget_set_sensitive", api.gtk_widget_set_sensitive, missing) &&
                   find(gobject, "g_signal_connect_data", api.g_signal_connect_data, missing) &&
                   find(glib, "g_idle_add", api.g_idle_add, missing) &&
                   find(glib, "g_timeout_add", api.g_timeout_add, missing) &&
                   find(indicator, "app_indicator_new", api.app_indicator_new, missing) &&
                   find(indicator, "app_indicator_set_status", api.app_indicator_set_status, missing) &&
                   find(indicator, "app_indicator_set_menu", api.app_indicator_set_menu, missing) &&
                   find(indicator, "app_indicator_set_title", api.app_indicator_set_title, missing) &&
                   find(indicator, "app_indicator_set_icon_full", api.app_indicator_set_icon_full, missing) &&
                   find(indicator, "app_indicator_set_secondary_activate_target",
                        api.app_indicator_set_secondary_activate_target, missing);
  if (!all) why_not = "missing symbol " + missing;
  return all;
}

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr unsigned kMenuRefreshMs = 2000;  // the launcher item greys while the desktop program runs

// The running indicator; lives for the rest of the process once shown.
struct Indicator {
  Api api;
  void* handle = nullptr;
  IndicatorSetup setup;
};

Indicator* g_indicator = nullptr;

void on_item_activate(void* /*item*/, void* data) {
  if (g_indicator && g_indicator->setup.on_command) {
    g_indicator->setup.on_command(static_cast<int>(reinterpret_cast<std::intptr_t>(data)));
  }
}

// On the GTK thread: a new menu from the tray's state.
void rebuild_menu() {
  Indicator& ind = *g_indicator;
  const Api& api = ind.api;
  Widget* menu = api.gtk_menu_new();
  Widget* launcher = nullptr;
  for (const TrayMenuItem& item : ind.setup.menu_source()) {
    Widget* widget = item.separator ? api.gtk_separator_menu_item_new() : api.gtk_menu_item_new_with_label(item.label.c_str());
    if (!item.separator) {
      api.gtk_widget_set_sensitive(widget, item.enabled ? 1 : 0);
      api.g_signal_connect_data(widget, "activate", reinterpret_cast<void (*)()>(&on_item_activate),
                                reinterpret_cast<void*>(static_cast<std::intptr_t>(item.id)), nullptr, 0);
      if (item.id == kLauncherItem) launcher = widget;
    }
    api.gtk_menu_shell_append(menu, widget);
  }
  api.gtk_widget_show_all(menu);
  // The old target goes with the old menu: let go of it before the menu is replaced.
  api.app_indicator_set_secondary_activate_target(ind.handle, nullptr);
  api.app_indicator_set_menu(ind.handle, menu);
  // The middle click (the indicator's "activate") opens the desktop program.
  if (launcher) api.app_indicator_set_secondary_activate_target(ind.handle, launcher);
}

int run_posted(void* data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  delete work;
  return 0;  // once
}

int refresh_tick(void*) {
  rebuild_menu();
  return 1;  // again
}

void post(std::function<void()> work) {
  g_indicator->api.g_idle_add(&run_posted, new std::function<void()>(std::move(work)));
}

class IndicatorView final : public TrayView {
 public:
  void set_tooltip(const std::string& text) override {
    // An indicator has no tooltip of its own; its title is what the desktop shows for it.
    post([text] {
      g_indicator->api.app_indicator_set_title(g_indicator->handle, text.c_str());
      rebuild_menu();
    });
  }
  void show_balloon(const TrayBalloon& balloon) override {
    const fs::path notifier = "/usr/bin/notify-send";
    std::error_code ec;
    if (!fs::exists(notifier, ec)) return;
    const std::vector<std::string> args{"--app-name=QUORVEL", balloon.title, balloon.text};
    (void)spawn_detached(notifier, args);
  }
  void menu_changed() override { post([] { rebuild_menu(); }); }
};

// Where the icon image comes from: the embedded image written to the user's runtime folder,
// else an icon file beside the program, else the desktop's standard application icon.
std::string icon_for_indicator() {
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir == '/') {
    if (auto written = write_tray_icon(fs::path(runtime_dir) / "quorvel-core")) return written->string();
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    if (auto file = tray_icon_fallback(self.parent_path())) return file->string();
  }
  return "application-x-executable";
}

}  // namespace

bool desktop_session_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && std::string_view(value).find_first_not_of(" \t") != std::string_view::npos) return true;
  }
  return false;
}

bool run_desktop_indicator(const IndicatorSetup& setup, std::string& why_not) {
  static std::mutex once;
  std::unique_lock lock(once);
  if (g_indicator) {
    why_not = "the indicator already runs";
    return false;
  }
  auto indicator = std::make_unique<Indicator>();
  if (!load_api(indicator->api, why_not)) return false;
  if (!indicator->api.gtk_init_check(nullptr, nullptr)) {
    why_not = "GTK could not open the display";
    return false;
  }
  const std::string icon = icon_for_indicator();
  indicator->setup = setup;
  indicator->handle = indicator->api.app_indicator_new("quorvel-core", icon.c_str(), kCategoryApplicationStatus);
  if (!indicator->handle) {
    why_not = "Failed to create hidden tray window";
    return false;
  }
  g_indicator = indicator.release();
  const Api& api = g_indicator->api;
  api.app_indicator_set_icon_full(g_indicator->handle, icon.c_str(), "QUORVEL");
  api.app_indicator_set_status(g_indicator->handle, kStatusActive);
  rebuild_menu();
  if (fs::path(icon).filename() == "quorvel-tray.png") {
    log::status(fmt::format("✅ [CoreTray] Loaded embedded QUORVEL logo icon ({}x{})", kTrayIconSize, kTrayIconSize));
  }
  if (setup.on_shown) setup.on_shown(std::make_shared<IndicatorView>(), icon);
  api.g_timeout_add(kMenuRefreshMs, &refresh_tick, nullptr);
  lock.unlock();
  api.gtk_main();
  return true;
}

}  // namespace quorvel::core_tray
