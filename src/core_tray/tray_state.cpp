#include "core_tray/tray_state.hpp"

#include <mutex>
#include <utility>

#include <boost/url/parse.hpp>

#include "settings.hpp"

namespace quorvel::core_tray {

namespace {

template <typename T>
struct Slot {
  std::mutex mutex;
  T value;
};

struct IconSlot {
  std::mutex mutex;
  int state = 0;  // 0 until the tray has tried to add its icon, 1 afterwards
  std::vector<std::shared_ptr<TrayView>> views;
};

// Created on first use; never destroyed, so a late setter on another thread at the end of
// the process finds them alive.
struct TraySlots {
  Slot<bool> running{{}, true};
  Slot<std::string> language{{}, "TR"};
  Slot<std::optional<std::string>> device_id;
  Slot<std::optional<TrayUpdateInfo>> notice;
  Slot<std::optional<std::string>> last_notice_key;
  IconSlot icon;
};

TraySlots& slots() {
  static auto* all = new TraySlots();
  return *all;
}

template <typename T>
T read(Slot<T>& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

template <typename T>
void write(Slot<T>& slot, T value) {
  std::lock_guard lock(slot.mutex);
  slot.value = std::move(value);
}

}  // namespace

void set_tray_running(bool running) {
  write(slots().running, running);
  refresh_tray();
}

void set_core_tray_language(std::string language) {
  write(slots().language, trim_upper(language));
  refresh_tray();
}

void set_tray_state(bool running, std::string language) {
  write(slots().running, running);
  write(slots().language, trim_upper(language));
  refresh_tray();
}

void init_tray_state(std::string device_id, std::string /*cloud_base*/, std::string /*user_code*/) {
  Slot<std::optional<std::string>>& slot = slots().device_id;
  const std::string id = trim_upper(device_id);
  std::lock_guard lock(slot.mutex);
  if (!slot.value || !id.empty()) slot.value = id;
}

void replace_tray_device_id(std::string device_id) { write(slots().device_id, std::optional<std::string>(device_id)); }

bool tray_running() { return read(slots().running); }
std::string tray_language() { return read(slots().language); }
std::optional<std::string> tray_device_id() { return read(slots().device_id); }
std::optional<TrayUpdateInfo> tray_update_notice() { return read(slots().notice); }

// The host of the vendor's web site, the one the updater also uses.
std::string tray_site_host() {
  const std::string site = settings::update_site_url();
  auto url = boost::urls::parse_absolute_uri(site);
  if (url && url->has_authority() && !url->encoded_host().empty()) return std::string(url->encoded_host());
  return site;
}

void refresh_tray() {
  IconSlot& icon = slots().icon;
  std::lock_guard lock(icon.mutex);
  if (icon.state != 1) return;
  const bool running = read(slots().running);
  const std::string language = read(slots().language);
  const std::optional<TrayUpdateInfo> notice = read(slots().notice);
  const std::string tooltip =
      cut_to_utf16_units(tray_tooltip_for(running, language, notice, tray_site_host()), kTooltipUnits);
  for (const auto& view : icon.views) view->set_tooltip(tooltip);
}

void show_update_notice(records::UpdateType update_type, std::string latest_version, std::uint32_t countdown,
                        bool timer_active, bool update_in_progress, std::optional<std::string> update_result) {
  TrayUpdateInfo notice;
  notice.latest_version = std::move(latest_version);
  notice.update_type = update_type;
  notice.countdown = countdown;
  notice.timer_active = timer_active;
  notice.update_in_progress = update_in_progress;
  notice.update_result = std::move(update_result);
  write(slots().notice, std::optional<TrayUpdateInfo>(notice));
  refresh_tray();

  Slot<std::optional<std::string>>& last_key = slots().last_notice_key;
  std::lock_guard key_lock(last_key.mutex);
  const std::string key = notice_key(notice);
  if (last_key.value == key) return;  // the same notice never shows a second balloon
  last_key.value = key;
  IconSlot& icon = slots().icon;
  std::lock_guard icon_lock(icon.mutex);
  if (icon.state != 1) return;
  const std::optional<TrayBalloon> balloon = update_balloon_for(notice, read(slots().language), tray_site_host());
  if (!balloon) return;
  for (const auto& view : icon.views) view->show_balloon(*balloon);
}

void install_tray_icon(std::vector<std::shared_ptr<TrayView>> views, const std::string& first_tooltip) {
  IconSlot& icon = slots().icon;
  std::lock_guard lock(icon.mutex);
  icon.views = std::move(views);
  icon.state = 1;
  const std::string tooltip = cut_to_utf16_units(first_tooltip, kTooltipUnits);
  for (const auto& view : icon.views) view->set_tooltip(tooltip);
}

bool tray_icon_installed() {
  IconSlot& icon = slots().icon;
  std::lock_guard lock(icon.mutex);
  return icon.state == 1;
}

void notify_tray_menu_changed() {
  IconSlot& icon = slots().icon;
  std::lock_guard lock(icon.mutex);
  for (const auto& view : icon.views) view->menu_changed();
}

void reset_tray_state() {
  std::vector<std::shared_ptr<TrayView>> dropped;
  {
    Slot<std::optional<std::string>>& last_key = slots().last_notice_key;
    std::lock_guard key_lock(last_key.mutex);
    last_key.value.reset();
    IconSlot& icon = slots().icon;
    std::lock_guard icon_lock(icon.mutex);
    dropped = std::move(icon.views);
    icon.views.clear();
    icon.state = 0;
  }
  write(slots().running, true);
  write(slots().language, std::string("TR"));
  write(slots().device_id, std::optional<std::string>());
  write(slots().notice, std::optional<TrayUpdateInfo>());
}

}  // namespace quorvel::core_tray
