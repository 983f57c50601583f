#include "bin/core/links/core_tray_link.hpp"

#include <utility>

#include "core_tray/tray_state.hpp"
#include "core_tray/tray_window.hpp"

namespace quorvel::core {

namespace {

class ModuleTray final : public CoreTray {
 public:
  void set_tray_running(bool running) override { core_tray::set_tray_running(running); }
  void set_tray_status_text(std::string text) override { core_tray::set_core_tray_language(std::move(text)); }
  void set_update_trigger(std::function<void()> trigger) override {
    core_tray::register_tray_callback(std::move(trigger));
  }
};

}  // namespace

std::shared_ptr<CoreTray> make_module_tray() { return std::make_shared<ModuleTray>(); }

std::shared_ptr<CoreTray> start_tray_for_mode(const CoreConfig& config, SharedFlag running) {
  if (config.mode != "local") return nullptr;  // a server core has no desktop to show it on
  core_tray::start_core_tray(config.port, std::move(running), config.device_id, config.api_url, config.user_code);
  auto tray = make_module_tray();
  tray->set_tray_status_text(config.language);
  return tray;
}

}  // namespace quorvel::core
