#include "core_tray/tray_recorder.hpp"

#include <utility>

#include "base/files.hpp"

namespace quorvel::core_tray {

namespace {

nlohmann::json menu_to_json(const std::vector<TrayMenuItem>& menu) {
  nlohmann::json out = nlohmann::json::array();
  for (const TrayMenuItem& item : menu) {
    if (item.separator) {
      out.push_back({{"separator", true}});
    } else {
      out.push_back({{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}});
    }
  }
  return out;
}

}  // namespace

nlohmann::json tray_record_to_json(const TrayRecord& record) {
  nlohmann::json balloons = nlohmann::json::array();
  for (const TrayBalloon& balloon : record.balloons) balloons.push_back({{"title", balloon.title}, {"text", balloon.text}});
  nlohmann::json opened = nlohmann::json::array();
  for (const auto& menu : record.menus_opened) opened.push_back(menu_to_json(menu));
  return {{"iconShown", record.icon_shown}, {"iconSource", record.icon_source}, {"backend", record.backend},
          {"tooltip", record.tooltip},      {"balloons", std::move(balloons)},  {"menu", menu_to_json(record.menu)},
          {"menusOpened", std::move(opened)}, {"mobileAddress", record.mobile_address}};
}

TrayRecorder::TrayRecorder(MenuSource menu_source, std::filesystem::path dump_file, AddressSource mobile_address)
    : menu_source_(std::move(menu_source)), mobile_address_(std::move(mobile_address)), dump_file_(std::move(dump_file)) {}

void TrayRecorder::set_icon(std::string source, std::string backend) {
  std::lock_guard lock(mutex_);
  record_.icon_shown = true;
  record_.icon_source = std::move(source);
  record_.backend = std::move(backend);
  dump_locked();
}

void TrayRecorder::set_tooltip(const std::string& text) {
  // The menu is read again with the tooltip, so one dump never shows one state's tooltip
  // beside another state's menu.
  std::vector<TrayMenuItem> menu = menu_source_ ? menu_source_() : std::vector<TrayMenuItem>{};
  std::string address = mobile_address_ ? mobile_address_() : std::string();
  std::lock_guard lock(mutex_);
  record_.tooltip = text;
  record_.menu = std::move(menu);
  record_.mobile_address = std::move(address);
  dump_locked();
}

void TrayRecorder::show_balloon(const TrayBalloon& balloon) {
  std::lock_guard lock(mutex_);
  record_.balloons.push_back(balloon);
  dump_locked();
}

void TrayRecorder::menu_changed() {
  std::vector<TrayMenuItem> menu = menu_source_ ? menu_source_() : std::vector<TrayMenuItem>{};
  std::string address = mobile_address_ ? mobile_address_() : std::string();
  std::lock_guard lock(mutex_);
  record_.menu = std::move(menu);
  record_.mobile_address = std::move(address);
  dump_locked();
}

std::optional<int> TrayRecorder::popup(const std::vector<TrayMenuItem>& menu) {
  std::lock_guard lock(mutex_);
  record_.menus_opened.push_back(menu);
  dump_locked();
  return std::exchange(next_choice_, std::nullopt);
}

void TrayRecorder::choose_next(std::optional<int> id) {
  std::lock_guard lock(mutex_);
  next_choice_ = id;
}

TrayRecord TrayRecorder::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

void TrayRecorder::dump_locked() const {
  if (dump_file_.empty()) return;
  // A failed write only leaves the previous dump; the tray goes on.
  (void)files::write_atomic(dump_file_, tray_record_to_json(record_).dump(2) + "\n");
}

}  // namespace quorvel::core_tray
