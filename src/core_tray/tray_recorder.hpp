#pragma once
// The tray as a record: what it shows (icon, tooltip, menu, balloons) kept in memory and,
// when a dump file is set, written there as JSON after each change. It is the whole tray
// where no desktop session exists (a service, a test run) and stands beside a desktop
// indicator otherwise, so a test can always read what the user would see.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core_tray/tray_state.hpp"
#include "core_tray/tray_texts.hpp"

namespace quorvel::core_tray {

struct TrayRecord {
  bool icon_shown = false;
  std::string icon_source;  // "embedded", a file path, or the standard icon's name
  std::string backend;      // "headless" or "indicator"
  std::string tooltip;
  std::vector<TrayBalloon> balloons;
  std::vector<TrayMenuItem> menu;                       // the menu as it stands now
  std::string mobile_address;                           // what the mobile item would open now
  std::vector<std::vector<TrayMenuItem>> menus_opened;  // each menu opened by a click
};

nlohmann::json tray_record_to_json(const TrayRecord& record);

class TrayRecorder final : public TrayView {
 public:
  using MenuSource = std::function<std::vector<TrayMenuItem>()>;
  using AddressSource = std::function<std::string()>;

  TrayRecorder(MenuSource menu_source, std::filesystem::path dump_file, AddressSource mobile_address = {});

  void set_icon(std::string source, std::string backend);
  void set_tooltip(const std::string& text) override;
  void show_balloon(const TrayBalloon& balloon) override;
  void menu_changed() override;

  // A menu opened by a click: recorded; the item chosen is the one scripted with
  // choose_next (none: the menu was dismissed).
  std::optional<int> popup(const std::vector<TrayMenuItem>& menu);
  void choose_next(std::optional<int> id);

  TrayRecord record() const;

 private:
  void dump_locked() const;

  MenuSource menu_source_;
  AddressSource mobile_address_;
  std::filesystem::path dump_file_;
  mutable std::mutex mutex_;
  TrayRecord record_;
  std::optional<int> next_choice_;
};

}  // namespace quorvel::core_tray
