#pragma once
// The desktop's windows through the X protocol (libxcb, loaded at run time): the windows the
// window manager lists, their titles and processes, and the standard requests that raise or
// close one. Without a display or the library, the tray knows no windows.

#include <memory>
#include <string>
#include <string_view>

#include "core_tray/tray_windows.hpp"

namespace quorvel::core_tray {

// Windows of the display named by DISPLAY; no_window_system() when DISPLAY is blank or libxcb
// cannot be loaded. Each call opens its own connection for its duration.
std::shared_ptr<TrayWindows> x11_window_system();

// Whether a window title names the mobile web app (lower-cased: "quorvel mobile",
// "quorvel remote", "quormob" or the mobile web app's host).
bool is_webapp_title(std::string_view title);

}  // namespace quorvel::core_tray
