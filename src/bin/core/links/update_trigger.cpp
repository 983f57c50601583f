#include "bin/core/links/update_trigger.hpp"

#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/jobs.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::core {

namespace {

struct TrayTriggerSlot {
  std::mutex mutex;
  UpdateTrigger trigger;
};

TrayTriggerSlot& tray_trigger_slot() {
  static TrayTriggerSlot slot;
  return slot;
}

void print_update_failure(std::string_view error) {
  log::status_err(fmt::format("⚠️ [Core] Sürüm güncelleme tetikleme hatası: {}", log::escape_for_log(error)));
}

}  // namespace

void CoreTray::set_update_trigger(std::function<void()> trigger) { store_tray_update_trigger(std::move(trigger)); }

runtime::Task<void> run_update_task(std::shared_ptr<CoreUpdater> updater,
                                    SharedLocked<records::VersionStatus> version_info) {
  std::string version;
  if (version_info) {
    auto status = co_await version_info->lock();
    version = status->latestVersion;
  }
  if (!updater) {
    print_update_failure(remote::unavailable_job_error("The updater"));
    co_return;
  }
  Status done = co_await updater->perform_update(std::move(version), UpdateAsker::local_user);
  if (!done) print_update_failure(done.error());
}

UpdateTrigger make_update_trigger(const CoreState& state, runtime::Executor executor) {
  return [executor = std::move(executor), updater = state.updater, version_info = state.version_info] {
    runtime::spawn(executor, run_update_task(updater, version_info), "run_update_task");
  };
}

void register_update_trigger(const CoreState& state, runtime::Executor executor) {
  if (!state.tray) return;
  state.tray->set_update_trigger(make_update_trigger(state, std::move(executor)));
}

void store_tray_update_trigger(UpdateTrigger trigger) {
  TrayTriggerSlot& slot = tray_trigger_slot();
  std::lock_guard lock(slot.mutex);
  slot.trigger = std::move(trigger);
}

void trigger_update_from_tray() {
  log::status("⚡ [CoreTray] Sürüm yenileme tetikleme emri alındı...");
  UpdateTrigger trigger;
  {
    TrayTriggerSlot& slot = tray_trigger_slot();
    std::lock_guard lock(slot.mutex);
    trigger = slot.trigger;
  }
  if (!trigger) {
    log::status_err("⚠️ [CoreTray] Güncelleme callback'i henüz register edilmemiş!");
    return;
  }
  trigger();
}

}  // namespace quorvel::core
