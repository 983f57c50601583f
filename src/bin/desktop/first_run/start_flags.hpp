#pragma once
// Process-wide flags of the desktop program, read from its command line at start (false
// until then): started by the tray, started by the uninstaller's preflight.

#include <atomic>

namespace quorvel::desktop {

inline std::atomic<bool> FROM_TRAY{false};
inline std::atomic<bool> UNINSTALL_PREFLIGHT{false};

}  // namespace quorvel::desktop
