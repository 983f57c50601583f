#pragma once
// The tray's way to an update: the start-up hands the tray a callback without arguments that
// starts one update task on the core's runtime and returns at once, so the tray's own thread
// is never held up by a download. The tray may call it from any thread, any number of times;
// every call is one more task. The update task reads the latest version the updater knows and
// installs it; the core exits from within a successful update, a failed one is printed.

#include <functional>
#include <memory>

#include "bin/core/core_state.hpp"
#include "records/version_status.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

using UpdateTrigger = std::function<void()>;

// The latest version text of `version_info`, then `perform_update` to it; a failure (or no
// updater) is one line on the error stream.
runtime::Task<void> run_update_task(std::shared_ptr<CoreUpdater> updater,
                                    SharedLocked<records::VersionStatus> version_info);

// The callback: each call spawns one run_update_task on `executor` with the state's updater and
// version status. It holds those two handles only, never the state itself.
UpdateTrigger make_update_trigger(const CoreState& state, runtime::Executor executor);

// Registers make_update_trigger's callback with the state's tray; nothing without a tray.
void register_update_trigger(const CoreState& state, runtime::Executor executor);

// The process-wide slot of the tray's update item (the default home of a tray's trigger):
// replaced by each registration; an empty callback clears it.
void store_tray_update_trigger(UpdateTrigger trigger);

// The tray's update item picked: a line, then the registered callback; without one, a second
// line, on the error stream, and nothing else.
void trigger_update_from_tray();

}  // namespace quorvel::core
