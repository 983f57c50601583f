#pragma once
// The seam between the tray and the desktop's window system: the tray's menu and clicks ask
// it about the mobile web app's and the desktop program's windows; the X display's windows
// (tray_x11.hpp) and the tests' doubles answer.

#include <cstdint>
#include <memory>
#include <optional>

namespace quorvel::core_tray {

// The desktop's windows as far as the tray uses them. The default knows no window system:
// no mobile web-app window is ever found and no window can be raised.
class TrayWindows {
 public:
  virtual ~TrayWindows() = default;
  // A mobile web-app window is open (one of the desktop program's own windows never counts).
  virtual bool webapp_window_open(std::optional<std::uint32_t> desktop_pid) = 0;
  // Restores and raises the first mobile web-app window; false when there is none.
  virtual bool raise_webapp_window(std::optional<std::uint32_t> desktop_pid) = 0;
  // Restores and raises the first window of the process; false when it has none.
  virtual bool raise_process_window(std::uint32_t pid) = 0;
  // Asks the first mobile web-app window to close; false when there is none.
  virtual bool close_webapp_window(std::optional<std::uint32_t> desktop_pid) = 0;
};

std::shared_ptr<TrayWindows> no_window_system();

}  // namespace quorvel::core_tray
