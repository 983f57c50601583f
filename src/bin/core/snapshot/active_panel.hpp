#pragma once
// Which controller panel is in charge: the mobile web panel ("PWA") or the desktop program
// ("DESKTOP"), from the monotonic instants at which each was last seen; "" when neither was
// seen within the last 30 s. The mobile panel wins when both are active.

#include <chrono>
#include <optional>
#include <string>

#include "bin/core/core_state.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

inline constexpr std::chrono::seconds kPanelActiveWindow{30};

// Active when seen less than 30 s before `now` (an instant after `now` counts as now).
bool panel_active(const std::optional<MonotonicInstant>& last_seen, MonotonicInstant now);

// Decides the panel, stores it in `active_panel` and prints
// "🎯 [Core Panel Detector] Active panel state change: ..." when it changed.
runtime::Task<std::string> detect_active_panel(std::shared_ptr<CoreState> state);

}  // namespace quorvel::core
