#pragma once
// The core's tray icon and its menu. A thread of its own shows the icon (a desktop indicator
// when a desktop session runs and its library loads, else the recorder alone) and answers the
// menu: the engine's state, the update when one is announced, the desktop program, the mobile
// web app. The tray never starts an update itself: the core registers a callback, and the
// update item calls it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_tray/tray_launch.hpp"
#include "core_tray/tray_recorder.hpp"
#include "core_tray/tray_texts.hpp"
#include "core_tray/tray_windows.hpp"

namespace quorvel::core_tray {

// What the tray reaches outside the process: launch places and the window system. Defaults:
// default_launch_places() and the X display's windows (tray_x11.hpp). Tests replace both.
struct TrayEnvironment {
  LaunchPlaces places;
  std::shared_ptr<TrayWindows> windows;
};
void set_tray_environment(TrayEnvironment environment);
TrayEnvironment tray_environment();

// Stores the device id as passed, starts the tray thread and returns at once. The other
// values play no part in the tray.
void start_core_tray(std::uint16_t port, std::shared_ptr<std::atomic<bool>> running, std::string device_id,
                     std::string cloud_base, std::string user_code);

// The tray thread's body: shows the icon, then runs the desktop indicator's loop when there
// is one; an error text when nothing could be shown.
std::optional<std::string> create_tray_window();

// The recorder of the running tray (null before the tray has shown its icon).
std::shared_ptr<TrayRecorder> tray_recorder();

// The menu for the state as it is now (slots, desktop program, mobile web-app window).
std::vector<TrayMenuItem> current_tray_menu();

// A click on the icon as the desktop reports it.
enum class TrayClick { context_menu, right_down, right_up, left_up, left_double, select, other };

// Right-button and context clicks open the menu (at most one within 350 ms); left clicks and
// selection raise the desktop program or start it. `now` is the monotonic time of the click.
void tray_icon_clicked(TrayClick click, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Builds the menu, hands it to the recorder's popup, and runs the chosen item.
void show_tray_menu(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Performs menu command id (2002 launcher, 2003 mobile web app, 2005 update; others: none).
void handle_tray_command(int id);

// Opens the desktop program: raises its window when it runs, else starts it.
void open_desktop_from_tray();

// Replaces the update callback; an empty one clears it.
void register_tray_callback(std::function<void()> callback);

// Starts the update through the registered callback on a short-lived thread of its own;
// without one, a warning and nothing else.
void trigger_update_from_tray();

// Asks the first mobile web-app window to close. Always true.
bool close_webapp_windows();

// The window slots (menu time, callback) and the environment back to their start values.
void reset_tray_window();

}  // namespace quorvel::core_tray
