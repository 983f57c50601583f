// The tray's menu and texts as pure functions of its state: the menu per language, running
// state, update notice, desktop program and mobile web-app window; the tooltip and the
// balloon texts; the cut of long texts to the desktop's limits.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_tray/tray_texts.hpp"

namespace quorvel::core_tray {
namespace {

using records::UpdateType;

// The four values are id, label, enabled and the separator flag, in that order. The enabled flag
// is part of the expected entry, so an item with the right text but the wrong grey state still
// fails its case.
TrayMenuItem item(int id, std::string label, bool enabled) { return {id, std::move(label), enabled, false}; }
// A separator has id 0, an empty label and is not enabled; only the last flag tells it from a
// greyed item without text.
TrayMenuItem sep() { return {0, "", false, true}; }

// The version is fixed so that the expected texts can spell out "(v2.4.1)". Left at their
// defaults, the arguments describe an update that is waiting: nothing is being installed and no
// earlier attempt left a result.
TrayUpdateInfo notice(UpdateType type, bool in_progress = false, std::optional<std::string> result = std::nullopt) {
  TrayUpdateInfo info;
  info.latest_version = "2.4.1";
  info.update_type = type;
  info.update_in_progress = in_progress;
  info.update_result = std::move(result);
  return info;
}

// The name is printed when a case fails, which matters because all cases share one loop and one
// assertion.
struct MenuCase {
  std::string name;
  TrayMenuInput input;
  std::vector<TrayMenuItem> expected;
};

// The defaults stand for no update notice, no desktop program and no web-app window, so a case
// names only what differs. The site is the same in all cases, but it shows up only in the label
// for a manual update.
TrayMenuInput input(bool running, std::string language, std::optional<TrayUpdateInfo> update = std::nullopt,
                    bool desktop = false, bool webapp = false) {
  TrayMenuInput in;
  in.running = running;
  in.language = std::move(language);
  in.notice = std::move(update);
  in.desktop_running = desktop;
  in.webapp_open = webapp;
  in.site = "www.example-vendor.com";
  return in;
}

// The expected order is the greyed state line (2001), a separator, the launcher (2002) and the
// mobile item (2003). An offered update puts item 2005 and a second separator before the launcher.
// Item 2002 is enabled exactly when the desktop program is not running, and 2003 exactly when no
// web-app window is open.
TEST(TrayMenu, ItemsFollowLanguageStateNoticeAndOpenPrograms) {
  // An optional or mandatory notice gives an update item, and it stays enabled during an
  // installation. Type none gives one only with the result "manual_update_required"; with
  // "download_failed" the menu keeps its four entries. A language code is trimmed and matched
  // without regard to case, so "  en\t" is English, while an unknown code such as "ZH" falls back
  // to Turkish.
  const std::vector<MenuCase> cases = {
      {"english running, nothing open", input(true, "EN"),
       {item(2001, "● QUORVEL: RUNNING", false), sep(), item(2002, "🚀 Open QUORVEL Launcher", true),
        item(2003, "📱 Open Quormob PWA Control Panel", true)}},
      {"turkish stopped, desktop program running", input(false, "TR", std::nullopt, true),
       {item(2001, "● QUORVEL: DURDURULDU", false), sep(), item(2002, "🚀 QUORVEL Launcher'ı Aç", false),
        item(2003, "📱 Quormob PWA Kumanda Panelini Aç", true)}},
      {"russian running, web app open", input(true, "RU", std::nullopt, false, true),
       {item(2001, "● QUORVEL: РАБОТАЕТ", false), sep(), item(2002, "🚀 Открыть QUORVEL Launcher", true),
        item(2003, "📱 Открыть панель управления Quormob PWA", false)}},
      {"chinese stopped", input(false, "ZN"),
       {item(2001, "● QUORVEL: 已暂停", false), sep(), item(2002, "🚀 打开 QUORVEL 启动器", true),
        item(2003, "📱 打开 Quormob PWA 控制面板", true)}},
      {"ZH is not a code of the tray: Turkish", input(true, "ZH"),
       {item(2001, "● QUORVEL: ÇALIŞIYOR", false), sep(), item(2002, "🚀 QUORVEL Launcher'ı Aç", true),
        item(2003, "📱 Quormob PWA Kumanda Panelini Aç", true)}},
      {"lower case between blanks", input(false, "  en\t"),
       {item(2001, "● QUORVEL: STOPPED", false), sep(), item(2002, "🚀 Open QUORVEL Launcher", true),
        item(2003, "📱 Open Quormob PWA Control Panel", true)}},
      {"optional update", input(true, "EN", notice(UpdateType::optional)),
       {item(2001, "● QUORVEL: RUNNING", false), sep(), item(2005, "⚡ New Version (v2.4.1) - Update Now", true),
        sep(), item(2002, "🚀 Open QUORVEL Launcher", true), item(2003, "📱 Open Quormob PWA Control Panel", true)}},
      {"optional update being installed", input(true, "RU", notice(UpdateType::optional, true)),
       {item(2001, "● QUORVEL: РАБОТАЕТ", false), sep(), item(2005, "⏳ Установка новой версии...", true), sep(),
        item(2002, "🚀 Открыть QUORVEL Launcher", true), item(2003, "📱 Открыть панель управления Quormob PWA", true)}},
      {"mandatory update", input(true, "TR", notice(UpdateType::mandatory)),
       {item(2001, "● QUORVEL: ÇALIŞIYOR", false), sep(), item(2005, "⚡ Zorunlu Güncelleme (v2.4.1) - Şimdi Kur", true),
        sep(), item(2002, "🚀 QUORVEL Launcher'ı Aç", true), item(2003, "📱 Quormob PWA Kumanda Panelini Aç", true)}},
      {"mandatory update in progress stays choosable", input(true, "ZN", notice(UpdateType::mandatory, true)),
       {item(2001, "● QUORVEL: 运行中", false), sep(), item(2005, "⏳ 正在安装新版本...", true), sep(),
        item(2002, "🚀 打开 QUORVEL 启动器", true), item(2003, "📱 打开 Quormob PWA 控制面板", true)}},
      {"type none with a manual result still offers the web site",
       input(false, "EN", notice(UpdateType::none, false, "manual_update_required")),
       {item(2001, "● QUORVEL: STOPPED", false), sep(), item(2005, "📢 New Version (v2.4.1) - www.example-vendor.com", true),
        sep(), item(2002, "🚀 Open QUORVEL Launcher", true), item(2003, "📱 Open Quormob PWA Control Panel", true)}},
      {"a file missing on the web site is not manual in the menu",
       input(true, "EN", notice(UpdateType::optional, false, "file_not_found_on_website")),
       {item(2001, "● QUORVEL: RUNNING", false), sep(), item(2005, "⚡ New Version (v2.4.1) - Update Now", true), sep(),
        item(2002, "🚀 Open QUORVEL Launcher", true), item(2003, "📱 Open Quormob PWA Control Panel", true)}},
      {"type none: no update item", input(true, "EN", notice(UpdateType::none, false, "download_failed")),
       {item(2001, "● QUORVEL: RUNNING", false), sep(), item(2002, "🚀 Open QUORVEL Launcher", true),
        item(2003, "📱 Open Quormob PWA Control Panel", true)}},
  };
  for (const MenuCase& c : cases) {
    // Whole vectors are compared, so a missing separator or a swapped order fails as surely as a
    // wrong label. EXPECT lets the remaining cases run after a failure.
    EXPECT_EQ(build_tray_menu(c.input), c.expected) << c.name;
  }
}

// The texts follow a precedence: a manual result comes first, then a running installation, and
// only then does the type choose between the optional and the mandatory wording. Changing the
// order of these checks changes what the user is told.
TEST(TrayMenu, UpdateItemTextsPerLanguage) {
  struct Case {
    TrayUpdateInfo notice;
    std::string language;
    std::string expected;
  };
  // The third case pins the first step of that order: the notice is optional, in progress and
  // manual at once, and the expected label is the web-site text with 📢, not the ⏳ text.
  const std::vector<Case> cases = {
      {notice(UpdateType::none, false, "manual_update_required"), "TR", "📢 Yeni Sürüm Yayında (v2.4.1) - example.org"},
      {notice(UpdateType::mandatory, false, "manual_update_required"), "RU", "📢 Новая версия (v2.4.1) - example.org"},
      {notice(UpdateType::optional, true, "manual_update_required"), "ZN", "📢 新版本发布 (v2.4.1) - example.org"},
      {notice(UpdateType::optional), "TR", "⚡ Yeni Sürüm Yayında (v2.4.1) - Güncelle"},
      {notice(UpdateType::optional), "RU", "⚡ Доступна новая версия (v2.4.1) - Обновить"},
      {notice(UpdateType::optional), "ZN", "⚡ 新版本 (v2.4.1) - 立即更新"},
      {notice(UpdateType::mandatory), "EN", "⚡ Mandatory Update (v2.4.1) - Install Now"},
      {notice(UpdateType::mandatory), "RU", "⚡ Обязательное обновление (v2.4.1) - Установить сейчас"},
      {notice(UpdateType::mandatory), "ZN", "⚡ 强制更新 (v2.4.1) - 立即安装"},
      {notice(UpdateType::optional, true), "TR", "⏳ Yeni Sürüm Kuruluyor..."},
      {notice(UpdateType::mandatory, true), "EN", "⏳ Installing New Version..."},
  };
  for (const Case& c : cases) {
    // The site differs from the one in the menu test, so a label with a fixed host would fail. The
    // case has no name, so the expected text identifies it on failure.
    EXPECT_EQ(update_item_text(c.notice, c.language, "example.org"), c.expected) << c.expected;
  }
}

// The tooltip ranks its inputs differently from the menu item. For a mandatory update a running
// installation wins over a manual result; for an optional one the progress flag changes nothing.
// The result "file_not_found_on_website" counts as manual here, though it does not in the menu.
TEST(TrayTexts, TooltipPerLanguageStateAndNotice) {
  struct Case {
    bool running;
    std::string language;
    // Without a notice, or with one of type none, the tooltip shows the engine state in the chosen
    // language. An optional or mandatory notice replaces that text entirely, so the stopped "ZN"
    // case with a mandatory update mentions neither the state nor Chinese.
    std::optional<TrayUpdateInfo> notice;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {true, "EN", std::nullopt, "QUORVEL Core Engine: RUNNING"},
      {false, "EN", std::nullopt, "QUORVEL Core Engine: STOPPED"},
      {true, "RU", std::nullopt, "QUORVEL Core Engine: РАБОТАЕТ"},
      {false, "RU", std::nullopt, "QUORVEL Core Engine: ОСТАНОВЛЕН"},
      {true, "ZN", std::nullopt, "QUORVEL Core Engine: 运行中"},
      {false, "ZN", std::nullopt, "QUORVEL Core Engine: 已暂停"},
      {true, "TR", std::nullopt, "QUORVEL Core Engine: ÇALIŞIYOR"},
      {false, "DE", std::nullopt, "QUORVEL Core Engine: DURDURULDU"},
      {false, "EN", notice(UpdateType::none, false, "manual_update_required"), "QUORVEL Core Engine: STOPPED"},
      // Update texts are Turkish in every language.
      {true, "EN", notice(UpdateType::optional), "QUORVEL: Yeni Sürüm Yayında (v2.4.1)"},
      {true, "EN", notice(UpdateType::optional, true), "QUORVEL: Yeni Sürüm Yayında (v2.4.1)"},
      {true, "RU", notice(UpdateType::optional, false, "file_not_found_on_website"),
       "QUORVEL: Yeni Sürüm (v2.4.1) - site.test"},
      {true, "EN", notice(UpdateType::optional, false, "manual_update_required"),
       "QUORVEL: Yeni Sürüm (v2.4.1) - site.test"},
      {true, "EN", notice(UpdateType::mandatory, true, "manual_update_required"), "QUORVEL: Yeni Sürüm Kuruluyor..."},
      {true, "EN", notice(UpdateType::mandatory, false, "file_not_found_on_website"),
       "QUORVEL: Zorunlu Sürüm (v2.4.1) - site.test"},
      {false, "ZN", notice(UpdateType::mandatory), "QUORVEL: Zorunlu Sürüm (v2.4.1)"},
  };
  for (const Case& c : cases) {
    // The site is expected only in the tooltips of manual updates, after the version and a dash;
    // the plain update texts end with the version.
    EXPECT_EQ(tray_tooltip_for(c.running, c.language, c.notice, "site.test"), c.expected) << c.expected;
  }
}

// Both result strings, "manual_update_required" and "file_not_found_on_website", select the text
// that points to the web site. The title depends on the language alone.
TEST(TrayTexts, BalloonOnlyForOptionalUpdatesInTheLanguage) {
  struct Case {
    TrayUpdateInfo notice;
    std::string language;
    // An empty value means that no balloon may be shown, as expected for the types mandatory and
    // none.
    std::optional<TrayBalloon> expected;
  };
  const std::vector<Case> cases = {
      {notice(UpdateType::optional), "EN",
       TrayBalloon{"📢 QUORVEL: New Version Available",
                   "New version (v2.4.1) is ready. You can update anytime from the system tray menu."}},
      {notice(UpdateType::optional, false, "file_not_found_on_website"), "EN",
       TrayBalloon{"📢 QUORVEL: New Version Available",
                   "New version (v2.4.1) is available. You can update manually from our website (site.test)."}},
      {notice(UpdateType::optional, false, "manual_update_required"), "RU",
       TrayBalloon{"📢 QUORVEL: Доступна новая версия",
                   "Доступна новая версия (v2.4.1). Вы можете обновиться вручную на нашем сайте (site.test)."}},
      {notice(UpdateType::optional), "RU",
       TrayBalloon{"📢 QUORVEL: Доступна новая версия",
                   "Новая версия (v2.4.1) готова к использованию. Вы можете обновить её в любое время через меню в "
                   "трее."}},
      {notice(UpdateType::optional, false, "manual_update_required"), "ZN",
       TrayBalloon{"📢 QUORVEL: 新版本已发布", "新版本 (v2.4.1) 已发布。您可以通过我们的官网 (site.test) 手动更新。"}},
      {notice(UpdateType::optional), "ZN",
       TrayBalloon{"📢 QUORVEL: 新版本已发布", "新版本 (v2.4.1) 已就绪。您可以随时通过系统托盘菜单进行更新。"}},
      {notice(UpdateType::optional, false, "file_not_found_on_website"), "ZH",
       TrayBalloon{"📢 QUORVEL: Yeni Sürüm Yayında",
                   "Yeni sürüm (v2.4.1) yayında. Web sitemizden (site.test) manuel olarak güncelleyebilirsiniz."}},
      {notice(UpdateType::optional), "TR",
       TrayBalloon{"📢 QUORVEL: Yeni Sürüm Yayında",
                   "Yeni sürüm (v2.4.1) kullanıma hazır. Sistem tepsisi menüsünden dilediğiniz an "
                   "güncelleyebilirsiniz."}},
      {notice(UpdateType::mandatory), "EN", std::nullopt},
      {notice(UpdateType::none), "EN", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto balloon = update_balloon_for(c.notice, c.language, "site.test");
    // This has to be an ASSERT: the lines below read c.expected whenever a balloon came back, and
    // reading an empty optional is undefined behaviour. The price is that a mismatch ends the test
    // and skips the remaining cases.
    ASSERT_EQ(balloon.has_value(), c.expected.has_value()) << c.language;
    if (balloon) {
      EXPECT_EQ(balloon->title, c.expected->title);
      EXPECT_EQ(balloon->text, c.expected->text);
    }
  }
}

TEST(TrayTexts, LongTextsAreCutInUtf16UnitsWithoutSplittingAPair) {
  struct Case {
    std::string text;
    // This is an upper bound, not an exact length: the result may be one unit shorter when a pair
    // would straddle the limit.
    std::size_t units;
    std::string expected;
  };
  // Round brackets are needed for these repeated strings. With braces, std::string would take the
  // two values as a list of characters instead of a count and a character.
  const std::string ascii_200(200, 'a');
  // "运" is one UTF-16 unit (3 UTF-8 bytes); "📢" is a pair (4 bytes).
  const std::vector<Case> cases = {
      {ascii_200, 127, std::string(127, 'a')},
      {"QUORVEL", 127, "QUORVEL"},
      {std::string(126, 'a') + "📢b", 127, std::string(126, 'a')},
      {std::string(125, 'a') + "📢b", 127, std::string(125, 'a') + "📢"},
      {std::string(126, 'a') + "运行", 127, std::string(126, 'a') + "运"},
  };
  // With 126 letters before "📢" one unit is left but the pair needs two, so the whole sign is
  // dropped and 126 units remain. With 125 letters the pair fills units 126 and 127 and stays.
  // After 126 letters "运" takes the last unit and "行" is cut.
  for (const Case& c : cases) EXPECT_EQ(cut_to_utf16_units(c.text, c.units), c.expected) << c.text;
}

}  // namespace
}  // namespace quorvel::core_tray
