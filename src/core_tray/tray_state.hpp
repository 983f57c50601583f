#pragma once
// The tray's process-wide state (running flag, language, device id, update notice), changed
// by the rest of the program through these setters. Without a tray window the values are
// only stored.

#include <cstdint>
#include <optional>
#include <string>

#include "records/version_status.hpp"

namespace quorvel::core_tray {

// Stores the update notice, refreshes the icon and shows a balloon when the notice calls
// for one.
void show_update_notice(records::UpdateType update_type, std::string latest_version,
                        std::uint32_t countdown, bool timer_active, bool update_in_progress,
                        std::optional<std::string> update_result);

}  // namespace quorvel::core_tray
