#include "core_tray/tray_texts.hpp"

#include <array>

namespace quorvel::core_tray {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One text in the four languages, in the order of TrayLanguage.
using Texts = std::array<std::string_view, 4>;

std::string_view pick(const Texts& texts, TrayLanguage language) { return texts[static_cast<std::size_t>(language)]; }

std::string fill(std::string_view pattern, std::string_view version, std::string_view site) {
  std::string out;
  out.reserve(pattern.size() + version.size() + site.size());
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern.substr(i, 9) == "{version}") {
      out += version;
      i += 9;
    } else if (pattern.substr(i, 6) == "{site}") {
      out += site;
      i += 6;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

//                          TR                          EN                      RU                          ZN
constexpr Texts kTipRunning{"QUORVEL Core Engine: ÇALIŞIYOR", "QUORVEL Core Engine: RUNNING",
                            "QUORVEL Core Engine: РАБОТАЕТ", "QUORVEL Core Engine: 运行中"};
constexpr Texts kTipStopped{"QUORVEL Core Engine: DURDURULDU", "QUORVEL Core Engine: STOPPED",
                            "QUORVEL Core Engine: ОСТАНОВЛЕН", "QUORVEL Core Engine: 已暂停"};

constexpr Texts kMenuRunning{"● QUORVEL: ÇALIŞIYOR", "● QUORVEL: RUNNING", "● QUORVEL: РАБОТАЕТ",
                             "● QUORVEL: 运行中"};
constexpr Texts kMenuStopped{"● QUORVEL: DURDURULDU", "● QUORVEL: STOPPED", "● QUORVEL: ОСТАНОВЛЕН",
                             "● QUORVEL: 已暂停"};
constexpr Texts kMenuLauncher{"🚀 QUORVEL Launcher'ı Aç", "🚀 Open QUORVEL Launcher", "🚀 Открыть QUORVEL Launcher",
                              "🚀 打开 QUORVEL 启动器"};
constexpr Texts kMenuMobile{"📱 Quormob PWA Kumanda Panelini Aç", "📱 Open Quormob PWA Control Panel",
                            "📱 Открыть панель управления Quormob PWA", "📱 打开 Quormob PWA 控制面板"};
constexpr Texts kMenuManual{"📢 Yeni Sürüm Yayında (v{version}) - {site}", "📢 New Version (v{version}) - {site}",
                            "📢 Новая версия (v{version}) - {site}", "📢 新版本发布 (v{version}) - {site}"};
constexpr Texts kMenuInstalling{"⏳ Yeni Sürüm Kuruluyor...", "⏳ Installing New Version...",
                                "⏳ Установка новой версии...", "⏳ 正在安装新版本..."};
constexpr Texts kMenuOptional{"⚡ Yeni Sürüm Yayında (v{version}) - Güncelle", "⚡ New Version (v{version}) - Update Now",
                              "⚡ Доступна новая версия (v{version}) - Обновить", "⚡ 新版本 (v{version}) - 立即更新"};
constexpr Texts kMenuMandatory{"⚡ Zorunlu Güncelleme (v{version}) - Şimdi Kur",
                               "⚡ Mandatory Update (v{version}) - Install Now",
                               "⚡ Обязательное обновление (v{version}) - Установить сейчас",
                               "⚡ 强制更新 (v{version}) - 立即安装"};

constexpr Texts kBalloonTitle{"📢 QUORVEL: Yeni Sürüm Yayında", "📢 QUORVEL: New Version Available",
                              "📢 QUORVEL: Доступна новая версия", "📢 QUORVEL: 新版本已发布"};
constexpr Texts kBalloonManual{
    "Yeni sürüm (v{version}) yayında. Web sitemizden ({site}) manuel olarak güncelleyebilirsiniz.",
    "New version (v{version}) is available. You can update manually from our website ({site}).",
    "Доступна новая версия (v{version}). Вы можете обновиться вручную на нашем сайте ({site}).",
    "新版本 (v{version}) 已发布。您可以通过我们的官网 ({site}) 手动更新。"};
constexpr Texts kBalloonReady{
    "Yeni sürüm (v{version}) kullanıma hazır. Sistem tepsisi menüsünden dilediğiniz an güncelleyebilirsiniz.",
    "New version (v{version}) is ready. You can update anytime from the system tray menu.",
    "Новая версия (v{version}) готова к использованию. Вы можете обновить её в любое время через меню в трее.",
    "新版本 (v{version}) 已就绪。您可以随时通过系统托盘菜单进行更新。"};

std::string_view type_name(records::UpdateType type) {
  switch (type) {
    case records::UpdateType::optional: return "optional";
    case records::UpdateType::mandatory: return "mandatory";
    case records::UpdateType::none: break;
  }
  return "none";
}

}  // namespace

std::string trim_upper(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

TrayLanguage tray_language_of(std::string_view code) {
  const std::string upper = trim_upper(code);
  if (upper == "EN") return TrayLanguage::en;
  if (upper == "RU") return TrayLanguage::ru;
  if (upper == "ZN") return TrayLanguage::zn;
  return TrayLanguage::tr;
}

bool is_manual_update(const std::optional<std::string>& update_result) {
  return update_result && (*update_result == "manual_update_required" || *update_result == "file_not_found_on_website");
}

std::string tray_tooltip_text(bool running, std::string_view language) {
  return std::string(pick(running ? kTipRunning : kTipStopped, tray_language_of(language)));
}

std::string tray_tooltip_for(bool running, std::string_view language, const std::optional<TrayUpdateInfo>& notice,
                             std::string_view site) {
  if (!notice || notice->update_type == records::UpdateType::none) return tray_tooltip_text(running, language);
  const bool manual = is_manual_update(notice->update_result);
  const std::string& version = notice->latest_version;
  if (notice->update_type == records::UpdateType::optional) {
    return manual ? fill("QUORVEL: Yeni Sürüm (v{version}) - {site}", version, site)
                  : fill("QUORVEL: Yeni Sürüm Yayında (v{version})", version, site);
  }
  if (notice->update_in_progress) return "QUORVEL: Yeni Sürüm Kuruluyor...";
  return manual ? fill("QUORVEL: Zorunlu Sürüm (v{version}) - {site}", version, site)
                : fill("QUORVEL: Zorunlu Sürüm (v{version})", version, site);
}

std::optional<TrayBalloon> update_balloon_for(const TrayUpdateInfo& notice, std::string_view language,
                                              std::string_view site) {
  if (notice.update_type != records::UpdateType::optional) return std::nullopt;
  const TrayLanguage lang = tray_language_of(language);
  const Texts& body = is_manual_update(notice.update_result) ? kBalloonManual : kBalloonReady;
  TrayBalloon balloon;
  balloon.title = cut_to_utf16_units(pick(kBalloonTitle, lang), kBalloonTitleUnits);
  balloon.text = cut_to_utf16_units(fill(pick(body, lang), notice.latest_version, site), kBalloonTextUnits);
  return balloon;
}

std::string notice_key(const TrayUpdateInfo& notice) {
  return std::string(type_name(notice.update_type)) + "_" + notice.latest_version + "_" +
         (is_manual_update(notice.update_result) ? "true" : "false");
}

std::optional<std::string> update_item_text(const TrayUpdateInfo& notice, std::string_view language,
                                            std::string_view site) {
  const TrayLanguage lang = tray_language_of(language);
  const std::string& version = notice.latest_version;
  if (notice.update_result && *notice.update_result == "manual_update_required") {
    return fill(pick(kMenuManual, lang), version, site);
  }
  switch (notice.update_type) {
    case records::UpdateType::optional:
      return fill(pick(notice.update_in_progress ? kMenuInstalling : kMenuOptional, lang), version, site);
    case records::UpdateType::mandatory:
      return fill(pick(notice.update_in_progress ? kMenuInstalling : kMenuMandatory, lang), version, site);
    case records::UpdateType::none: break;
  }
  return std::nullopt;
}

std::vector<TrayMenuItem> build_tray_menu(const TrayMenuInput& input) {
  const TrayLanguage lang = tray_language_of(input.language);
  std::vector<TrayMenuItem> menu;
  const TrayMenuItem separator{0, "", false, true};
  menu.push_back({kStatusItem, std::string(pick(input.running ? kMenuRunning : kMenuStopped, lang)), false, false});
  menu.push_back(separator);
  if (input.notice) {
    if (auto text = update_item_text(*input.notice, input.language, input.site)) {
      menu.push_back({kUpdateItem, std::move(*text), true, false});
      menu.push_back(separator);
    }
  }
  menu.push_back({kLauncherItem, std::string(pick(kMenuLauncher, lang)), !input.desktop_running, false});
  menu.push_back({kMobileItem, std::string(pick(kMenuMobile, lang)), !input.webapp_open, false});
  return menu;
}

std::string cut_to_utf16_units(std::string_view text, std::size_t max_units) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    length = std::min(length, text.size() - i);
    const std::size_t need = length == 4 ? 2 : 1;  // a code point above the BMP is a pair
    if (units + need > max_units) break;
    units += need;
    i += length;
  }
  return std::string(text.substr(0, i));
}

}  // namespace quorvel::core_tray
