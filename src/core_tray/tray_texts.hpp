#pragma once
// The tray's texts and its menu as pure functions of the tray's state: no slot, no thread,
// no window. The tray window and the tests build the same menu from the same inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/version_status.hpp"

namespace quorvel::core_tray {

// The four text languages of the tray; every code but EN, RU and ZN reads Turkish.
enum class TrayLanguage { tr, en, ru, zn };

// Trimmed and upper-cased, then exactly "EN", "RU" or "ZN"; anything else (also "ZH") is
// Turkish.
TrayLanguage tray_language_of(std::string_view code);

// ASCII blanks trimmed, ASCII letters upper-cased (the form the language slot keeps).
std::string trim_upper(std::string_view text);

// A copy of the updater's version status as the tray last received it.
struct TrayUpdateInfo {
  std::string latest_version;
  records::UpdateType update_type = records::UpdateType::none;
  std::uint32_t countdown = 0;
  bool timer_active = false;
  bool update_in_progress = false;
  std::optional<std::string> update_result;
};

// The tooltip's and the balloon's test: the last attempt could not install by itself.
bool is_manual_update(const std::optional<std::string>& update_result);

// The plain tooltip: "QUORVEL Core Engine: " and the running or stopped word.
std::string tray_tooltip_text(bool running, std::string_view language);

// The tooltip for the state: the plain one without an update notice, else the notice's
// Turkish text with the web site host where the update is manual.
std::string tray_tooltip_for(bool running, std::string_view language, const std::optional<TrayUpdateInfo>& notice,
                             std::string_view site);

struct TrayBalloon {
  std::string title;
  std::string text;
};

// The balloon of an optional update, in the language; none for other notices.
std::optional<TrayBalloon> update_balloon_for(const TrayUpdateInfo& notice, std::string_view language,
                                              std::string_view site);

// The key that tells one notice from the next for the balloon: type, version, manual flag.
std::string notice_key(const TrayUpdateInfo& notice);

// Menu command ids.
inline constexpr int kStatusItem = 2001;
inline constexpr int kLauncherItem = 2002;
inline constexpr int kMobileItem = 2003;
inline constexpr int kUpdateItem = 2005;

struct TrayMenuItem {
  int id = 0;              // 0 for a separator
  std::string label;
  bool enabled = false;
  bool separator = false;

  bool operator==(const TrayMenuItem&) const = default;
};

struct TrayMenuInput {
  bool running = true;
  std::string language = "TR";
  std::optional<TrayUpdateInfo> notice;
  bool desktop_running = false;  // the desktop program's process was found
  bool webapp_open = false;      // a mobile web-app window is open
  std::string site;              // the vendor's web site host
};

// The menu in its order: status line (greyed), separator, the update item and a separator
// when one is due, the launcher, the mobile web app.
std::vector<TrayMenuItem> build_tray_menu(const TrayMenuInput& input);

// The update item's text, when the notice calls for one. Only "manual_update_required" counts
// as manual here (a missing file on the web site still offers the ordinary update).
std::optional<std::string> update_item_text(const TrayUpdateInfo& notice, std::string_view language,
                                            std::string_view site);

// The first code points of text that fit in max_units UTF-16 code units (a pair never cut
// in half).
std::string cut_to_utf16_units(std::string_view text, std::size_t max_units);

// Tooltip, balloon title and balloon text limits, in UTF-16 code units.
inline constexpr std::size_t kTooltipUnits = 127;
inline constexpr std::size_t kBalloonTitleUnits = 63;
inline constexpr std::size_t kBalloonTextUnits = 255;

}  // namespace quorvel::core_tray
