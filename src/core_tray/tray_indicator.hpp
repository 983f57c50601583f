#pragma once
// The tray as a desktop indicator (Ayatana AppIndicator over GTK 3), loaded at run time so
// the core carries no GTK dependency where no desktop session exists.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_tray/tray_state.hpp"
#include "core_tray/tray_texts.hpp"

namespace quorvel::core_tray {

// DISPLAY or WAYLAND_DISPLAY is set (not blank).
bool desktop_session_present();

struct IndicatorSetup {
  std::function<std::vector<TrayMenuItem>()> menu_source;
  std::function<void(int)> on_command;  // a menu item chosen (on the indicator's thread)
  // The icon is up: the view that shows tooltip, menu and balloons, and where the icon
  // image came from.
  std::function<void(std::shared_ptr<TrayView>, const std::string& icon_source)> on_shown;
};

// On the calling thread: loads the libraries, shows the indicator, calls on_shown and runs
// the GTK loop for the rest of the process. Returns false at once, with the reason, when the
// libraries cannot be loaded or GTK cannot start; nothing was shown then.
bool run_desktop_indicator(const IndicatorSetup& setup, std::string& why_not);

}  // namespace quorvel::core_tray
