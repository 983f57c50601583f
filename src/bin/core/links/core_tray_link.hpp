#pragma once
// The core's tray: the CoreTray that commands and the supervisor use, over the tray module's
// process-wide state, and the start-up's step that shows it (local mode only).

#include <memory>

#include "bin/core/startup/config.hpp"
#include "bin/core/core_state.hpp"

namespace quorvel::core {

// The setters of the tray module; the update item's callback goes to its slot.
std::shared_ptr<CoreTray> make_module_tray();

// In mode "local" (exactly): starts the tray with the configuration's device id, then hands it
// the configured language, and returns the tray; in any other mode none.
std::shared_ptr<CoreTray> start_tray_for_mode(const CoreConfig& config, SharedFlag running);

}  // namespace quorvel::core
