#pragma once
// The tray's process-wide state (running flag, language, device id, update notice), changed
// by the rest of the program through these setters. Without a tray window the values are
// only stored.
//
// Each slot has a lock of its own. Lock order: last notice key, notify icon, then running
// flag, language or update notice (never two of the last three at once).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_tray/tray_texts.hpp"
#include "records/version_status.hpp"

namespace quorvel::core_tray {

// What shows the tray to the user: the recorder always, a desktop indicator where one runs.
// Called under the notify icon lock; a view must not call back into the setters.
class TrayView {
 public:
  virtual ~TrayView() = default;
  // The tray's state changed: the new tooltip; a view that keeps a standing menu rebuilds it.
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void show_balloon(const TrayBalloon& balloon) = 0;
  // Only what is behind the menu changed (a desktop program or window came or went).
  virtual void menu_changed() {}
};

// Stores the flag, then refresh_tray. The core's command handling: true when the engine
// starts, false when it stops.
void set_tray_running(bool running);

// Stores the trimmed, upper-cased code, then refresh_tray.
void set_core_tray_language(std::string language);

// Both values, then one refresh_tray.
void set_tray_state(bool running, std::string language);

// After the device's registration: an empty slot takes the trimmed, upper-cased id; a set one
// is replaced only by an id that is not blank. The cloud address and user code play no part.
void init_tray_state(std::string device_id, std::string cloud_base, std::string user_code);

// The tray's start: the id exactly as passed.
void replace_tray_device_id(std::string device_id);

bool tray_running();
std::string tray_language();
std::optional<std::string> tray_device_id();
std::optional<TrayUpdateInfo> tray_update_notice();

// The vendor's web site host shown in the update texts and opened by the manual update.
std::string tray_site_host();

// Recomputes the tooltip and hands it to the views; nothing until the icon exists.
void refresh_tray();

// Stores the update notice, refreshes the icon and shows a balloon when the notice calls
// for one.
void show_update_notice(records::UpdateType update_type, std::string latest_version,
                        std::uint32_t countdown, bool timer_active, bool update_in_progress,
                        std::optional<std::string> update_result);

// The tray's icon now exists (whether every view could show it or not): the views are kept,
// each is given the first tooltip, and the setters show their values from now on.
void install_tray_icon(std::vector<std::shared_ptr<TrayView>> views, const std::string& first_tooltip);

// Whether install_tray_icon has run.
bool tray_icon_installed();

// Calls menu_changed on every view (under the notify icon lock).
void notify_tray_menu_changed();

// Every slot back to its start value, the views dropped (a test between cases).
void reset_tray_state();

}  // namespace quorvel::core_tray
