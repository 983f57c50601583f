#pragma once
// The core's updater: one VersionUpdater for the core's life, its status shared with
// CoreState's version slot, its version watch started at once, and the core's orderly stop
// run before an update package replaces the programs.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bin/core/core_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "version_updater/version_updater.hpp"

namespace quorvel::core {

// Where the update's orderly stop finds the core's state, known only once the start-up has
// made it. Until then an update stops nothing of the core before its package runs.
struct UpdateStopTarget {
  std::mutex mutex;
  std::weak_ptr<CoreState> state;
  std::atomic<bool> stopped{false};  // the orderly stop ran for an update
};

struct CoreUpdaterParts {
  std::string api_url;                        // the configured cloud base address
  SharedFlag running;
  std::vector<std::string> args;              // the core's command line, program path first
  std::shared_ptr<runtime::Clock> clock;      // null: the system clock
  runtime::Executor executor;
};

class VersionCoreUpdater final : public CoreUpdater {
 public:
  VersionCoreUpdater(std::shared_ptr<version_updater::VersionUpdater> updater,
                     std::shared_ptr<UpdateStopTarget> stop_target);

  // The local user's request sets the manual flag (an older version named is installed);
  // a remote command's does not (an older version is refused as a downgrade).
  runtime::Task<Status> perform_update(std::string version, UpdateAsker asker) override;
  runtime::Task<std::optional<nlohmann::json>> read_update_result() override;
  // No web-app windows of the mobile panel are opened by a Linux core.
  // The mobile panel's web-app windows, through the tray's window search.
  void close_webapp_windows() override;

  const std::shared_ptr<version_updater::VersionUpdater>& updater() const { return updater_; }
  // The state the orderly stop acts on.
  void attach_state(const std::shared_ptr<CoreState>& state);

 private:
  std::shared_ptr<version_updater::VersionUpdater> updater_;
  std::shared_ptr<UpdateStopTarget> stop_target_;
};

// Builds the updater over the core's running flag and restart hooks (the orderly stop, the
// process's end) and wraps it.
std::shared_ptr<VersionCoreUpdater> make_core_updater(CoreUpdaterParts parts);

}  // namespace quorvel::core
