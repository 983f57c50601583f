#include "bin/core/links/core_updater.hpp"

#include "core_tray/tray_window.hpp"

#include "base/log.hpp"
#include "bin/core/startup/run_core.hpp"
#include "bin/core/startup/shutdown.hpp"
#include "version_updater/update_install.hpp"

namespace quorvel::core {

namespace {

runtime::Task<void> orderly_stop_for_update(std::shared_ptr<UpdateStopTarget> target) {
  std::shared_ptr<CoreState> state;
  {
    std::lock_guard lock(target->mutex);
    state = target->state.lock();
  }
  if (!state) co_return;
  target->stopped.store(true);
  co_await stop_before_update(std::move(state));
}

// The restart step; when it comes back after the core stopped for it (the program could not
// be started again), nothing of the core is left to go on with: the process ends.
runtime::Task<std::string> restart_after_stop(std::shared_ptr<UpdateStopTarget> target, std::string target_version,
                                              std::filesystem::path installer, version_updater::RestartHooks hooks) {
  std::string error = co_await version_updater::run_update_restart_step(target_version, installer, hooks);
  if (target->stopped.load()) {
    log::status_err("⚠️ [Core] " + log::escape_for_log(error));
    exit_process(1);
  }
  co_return error;
}

}  // namespace

VersionCoreUpdater::VersionCoreUpdater(std::shared_ptr<version_updater::VersionUpdater> updater,
                                       std::shared_ptr<UpdateStopTarget> stop_target)
    : updater_(std::move(updater)), stop_target_(std::move(stop_target)) {}

runtime::Task<Status> VersionCoreUpdater::perform_update(std::string version, UpdateAsker asker) {
  const bool manual = asker == UpdateAsker::local_user;
  co_return co_await version_updater::perform_update(updater_, std::move(version), manual);
}

runtime::Task<std::optional<nlohmann::json>> VersionCoreUpdater::read_update_result() {
  co_return version_updater::read_update_result();
}

void VersionCoreUpdater::attach_state(const std::shared_ptr<CoreState>& state) {
  std::lock_guard lock(stop_target_->mutex);
  stop_target_->state = state;
}

std::shared_ptr<VersionCoreUpdater> make_core_updater(CoreUpdaterParts parts) {
  auto target = std::make_shared<UpdateStopTarget>();
  version_updater::VersionUpdaterOptions options;
  options.base_url = parts.api_url;
  options.running = parts.running;
  options.args = std::move(parts.args);
  options.clock = parts.clock;
  options.executor = parts.executor;
  options.restart_hooks.orderly_stop = [target] { return orderly_stop_for_update(target); };
  options.restart_hooks.exit_process = [](int status) { exit_process(status); };
  auto updater = version_updater::create_version_updater(std::move(options));
  updater->restart_step = [target](std::string version, std::filesystem::path installer,
                                   version_updater::RestartHooks hooks) {
    return restart_after_stop(target, std::move(version), std::move(installer), std::move(hooks));
  };
  return std::make_shared<VersionCoreUpdater>(std::move(updater), std::move(target));
}

void VersionCoreUpdater::close_webapp_windows() { core_tray::close_webapp_windows(); }

}  // namespace quorvel::core
