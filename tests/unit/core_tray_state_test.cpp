// The tray as the user meets it, read through its recorder: the setters, the tooltip, the
// balloons of update notices (one per notice), the menu and its commands: the update item
// calls the registered callback or opens the web site, the mobile item opens the mobile web
// app without any secret in its address, the launcher raises a running desktop program
// instead of starting a second one. Programs the tray starts are stand-ins that record the
// arguments they got.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core_tray/tray_state.hpp"
#include "core_tray/tray_window.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "unit/core_tray_support.hpp"

namespace quorvel::core_tray {
namespace {

using namespace std::chrono_literals;
using records::UpdateType;
using testing::TempDir;

// The window system as a fake: which windows exist and which were raised or closed.
class FakeWindows final : public TrayWindows {
 public:
  // Tests switch this by hand; it decides the answers of all three web-app methods below.
  bool webapp_open = false;
  std::vector<std::uint32_t> raised_processes;
  // Counts only the raises that found a window, so a failed attempt does not look like a success.
  int webapp_raises = 0;

  // The process id is ignored: the fake has one web-app window at most, whichever process is asked
  // about.
  bool webapp_window_open(std::optional<std::uint32_t>) override { return webapp_open; }
  bool raise_webapp_window(std::optional<std::uint32_t>) override {
    if (webapp_open) ++webapp_raises;
    return webapp_open;
  }
  // Reports success for any pid and records it, so a test can check which process was meant and
  // that no second program was started after the raise.
  bool raise_process_window(std::uint32_t pid) override {
    raised_processes.push_back(pid);
    return true;
  }
  // Only reports whether a window was there; webapp_open stays as it is, so a test that needs the
  // window gone must clear the flag itself.
  bool close_webapp_window(std::optional<std::uint32_t>) override { return webapp_open; }
};

// The tray is driven through free functions whose state outlives a single test, and so do
// environment variables. The fixture therefore puts both into a known condition before a test and
// clears them again afterwards.
class TrayState : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVEL_TRAY_BACKEND", "headless", 1);
    ::unsetenv("QUORVEL_TRAY_DUMP_FILE");
    ::unsetenv("QUORVEL_UPDATE_SITE_URL");
    ::unsetenv("QUORVEL_MOBILE_WEBAPP_HOST");
    ::unsetenv("DEVICE_SECRET");
    reset_tray_state();
    reset_tray_window();
    // The fake process list starts empty, so the launcher item counts as startable until a test
    // calls add_process. The machine's real processes play no part.
    std::filesystem::create_directories(dir_ / "proc");
    places_.program_dir = dir_ / "bin";
    places_.proc_root = dir_ / "proc";
    places_.url_opener = dir_ / "opener" / "xdg-open";
    testing::write_fake_program(places_.url_opener);
    windows_ = std::make_shared<FakeWindows>();
    // The fake is shared with the tray through a shared_ptr, so a test can change webapp_open
    // later and the tray sees the new value without being set up again.
    set_tray_environment(TrayEnvironment{places_, windows_});
  }
  void TearDown() override {
    reset_tray_state();
    reset_tray_window();
    ::unsetenv("QUORVEL_TRAY_BACKEND");
    ::unsetenv("QUORVEL_TRAY_DUMP_FILE");
    ::unsetenv("QUORVEL_UPDATE_SITE_URL");
    ::unsetenv("DEVICE_SECRET");
  }

  // The icon up (headless), as the tray thread does it.
  std::shared_ptr<TrayRecorder> show_icon() {
    // An empty optional is the success case here. EXPECT is used because the ASSERT macros return
    // without a value and do not compile in a function that returns one.
    EXPECT_EQ(create_tray_window(), std::nullopt);
    auto recorder = tray_recorder();
    EXPECT_NE(recorder, nullptr);
    return recorder;
  }

  // A process of the given name in the fake process list.
  void add_process(const std::string& pid, const std::string& name) {
    // Follows the layout of Linux's /proc, where <pid>/comm holds the process name and a line end.
    std::filesystem::create_directories(dir_ / "proc" / pid);
    std::ofstream(dir_ / "proc" / pid / "comm") << name << "\n";
  }

  TempDir dir_;
  LaunchPlaces places_;
  std::shared_ptr<FakeWindows> windows_;
};

// Before the icon exists the setters change only the stored values. Creating the icon does not
// apply them either; the first refresh does.
TEST_F(TrayState, SettersOnlyStoreUntilTheIconExistsThenShowAtTheNextRefresh) {
  set_core_tray_language("  en ");
  set_tray_running(false);
  EXPECT_EQ(tray_language(), "EN");
  EXPECT_FALSE(tray_running());
  EXPECT_FALSE(tray_icon_installed());

  auto recorder = show_icon();
  // The icon's first tooltip is the Turkish running text, whatever is stored.
  EXPECT_EQ(recorder->record().tooltip, "QUORVEL Core Engine: ÇALIŞIYOR");
  EXPECT_EQ(recorder->record().icon_source, "embedded");
  refresh_tray();
  EXPECT_EQ(recorder->record().tooltip, "QUORVEL Core Engine: STOPPED");
  // No refresh call follows: once the icon is up, the setter itself has to update the tooltip.
  set_tray_running(true);
  EXPECT_EQ(recorder->record().tooltip, "QUORVEL Core Engine: RUNNING");
}

TEST_F(TrayState, LanguageCodesSelectTheTooltipLanguage) {
  auto recorder = show_icon();
  struct Case {
    bool running;
    std::string language;
    // The stored code is trimmed and upper-cased but not checked against the known languages: "ZH"
    // is kept as "ZH", while its tooltip falls back to Turkish.
    std::string stored;
    std::string tooltip;
  };
  const std::vector<Case> cases = {
      {true, " en ", "EN", "QUORVEL Core Engine: RUNNING"},
      {false, "ZH", "ZH", "QUORVEL Core Engine: DURDURULDU"},
      {true, "zn", "ZN", "QUORVEL Core Engine: 运行中"},
      {false, "RU", "RU", "QUORVEL Core Engine: ОСТАНОВЛЕН"},
      {true, "", "", "QUORVEL Core Engine: ÇALIŞIYOR"},
  };
  for (const Case& c : cases) {
    set_tray_state(c.running, c.language);
    EXPECT_EQ(tray_language(), c.stored) << c.language;
    EXPECT_EQ(recorder->record().tooltip, c.tooltip) << c.language;
  }
}

// The first two calls differ only in their third argument, 10 and 9, which is not part of the key,
// so one balloon is expected. The result "file_not_found_on_website" sets the manual flag and
// makes a second key for the same version; 3.0.1 makes a third.
TEST_F(TrayState, AnOptionalNoticeShowsOneBalloonPerTypeVersionAndManualFlag) {
  auto recorder = show_icon();
  set_core_tray_language("EN");
  show_update_notice(UpdateType::optional, "3.0.0", 10, true, false, std::nullopt);
  show_update_notice(UpdateType::optional, "3.0.0", 9, true, false, std::nullopt);  // same key
  // ASSERT, because the next lines index into the list and must not run when it is empty.
  ASSERT_EQ(recorder->record().balloons.size(), 1u);
  EXPECT_EQ(recorder->record().balloons[0].title, "📢 QUORVEL: New Version Available");
  EXPECT_EQ(recorder->record().balloons[0].text,
            "New version (v3.0.0) is ready. You can update anytime from the system tray menu.");
  EXPECT_EQ(recorder->record().tooltip, "QUORVEL: Yeni Sürüm Yayında (v3.0.0)");

  // A missing installer on the web site: the manual texts, and a new key.
  show_update_notice(UpdateType::optional, "3.0.0", 0, false, false, "file_not_found_on_website");
  ASSERT_EQ(recorder->record().balloons.size(), 2u);
  EXPECT_EQ(recorder->record().balloons[1].text,
            "New version (v3.0.0) is available. You can update manually from our website (www.quorvel.com).");
  EXPECT_EQ(recorder->record().tooltip, "QUORVEL: Yeni Sürüm (v3.0.0) - www.quorvel.com");

  // A newer version: another balloon.
  show_update_notice(UpdateType::optional, "3.0.1", 0, false, false, std::nullopt);
  EXPECT_EQ(recorder->record().balloons.size(), 3u);

  // A mandatory update in progress: its tooltip, no balloon.
  show_update_notice(UpdateType::mandatory, "3.0.1", 0, false, true, std::nullopt);
  EXPECT_EQ(recorder->record().tooltip, "QUORVEL: Yeni Sürüm Kuruluyor...");
  EXPECT_EQ(recorder->record().balloons.size(), 3u);
}

// A notice uses up its key even when there is no icon to show it. The same 4.1.0 notice therefore
// stays silent after the icon appears, though it does set the tooltip, while 4.2.0 is a new key
// and gets its balloon.
TEST_F(TrayState, ANoticeBeforeTheIconShowsNoBalloonThenOrLater) {
  show_update_notice(UpdateType::optional, "4.1.0", 0, false, false, std::nullopt);
  auto recorder = show_icon();
  show_update_notice(UpdateType::optional, "4.1.0", 0, false, false, std::nullopt);
  EXPECT_TRUE(recorder->record().balloons.empty());
  EXPECT_EQ(recorder->record().tooltip, "QUORVEL: Yeni Sürüm Yayında (v4.1.0)");
  show_update_notice(UpdateType::optional, "4.2.0", 0, false, false, std::nullopt);
  EXPECT_EQ(recorder->record().balloons.size(), 1u);
}

TEST_F(TrayState, ATooltipLongerThanTheDesktopTakesIsCut) {
  ::setenv("QUORVEL_UPDATE_SITE_URL", ("https://" + std::string(150, 'w') + ".example").c_str(), 1);
  auto recorder = show_icon();
  show_update_notice(UpdateType::mandatory, "5.0.0", 0, false, false, "manual_update_required");
  const std::string full = "QUORVEL: Zorunlu Sürüm (v5.0.0) - " + std::string(150, 'w') + ".example";
  // Every character is one unit: 127 units are the first 127 characters, 129 bytes with the
  // two "ü".
  EXPECT_EQ(recorder->record().tooltip, full.substr(0, 129));
}

TEST_F(TrayState, DeviceIdFromTheStartIsKeptUnlessRegistrationBringsOne) {
  struct Case {
    // No value and an empty string are different starts: without a value replace_tray_device_id is
    // not called and the slot stays unset.
    std::optional<std::string> at_start;
    std::string registered;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {" qv1a2b ", "", " qv1a2b "},          // the start's id is kept as passed
      {"QV0001", "  qv0002 ", "QV0002"},     // a registered id replaces it, trimmed and upper-cased
      {std::nullopt, " qv0003", "QV0003"},
      {std::nullopt, "", ""},                // an empty slot takes even an empty id
  };
  for (const Case& c : cases) {
    // Without this reset the id of the previous case would still fill the slot, and the cases that
    // start without one would test nothing.
    reset_tray_state();
    if (c.at_start) replace_tray_device_id(*c.at_start);
    init_tray_state(c.registered, "https://api.example", "USER1");
    EXPECT_EQ(tray_device_id(), c.expected) << c.registered;
  }
}

TEST_F(TrayState, ThreeMessagesOfOneRightClickOpenOneMenu) {
  auto recorder = show_icon();
  // The click times are passed in, so the test needs no sleeping. The messages at 40 ms and 90 ms
  // belong to the first click, and the one at 500 ms opens a new menu; where the limit lies
  // between them is left open.
  const auto t0 = std::chrono::steady_clock::now();
  tray_icon_clicked(TrayClick::right_down, t0);
  tray_icon_clicked(TrayClick::right_up, t0 + 40ms);
  tray_icon_clicked(TrayClick::context_menu, t0 + 90ms);
  ASSERT_EQ(recorder->record().menus_opened.size(), 1u);
  const std::vector<TrayMenuItem> expected = {{2001, "● QUORVEL: ÇALIŞIYOR", false, false},
                                              {0, "", false, true},
                                              {2002, "🚀 QUORVEL Launcher'ı Aç", true, false},
                                              {2003, "📱 Quormob PWA Kumanda Panelini Aç", true, false}};
  EXPECT_EQ(recorder->record().menus_opened[0], expected);
  tray_icon_clicked(TrayClick::right_up, t0 + 500ms);
  EXPECT_EQ(recorder->record().menus_opened.size(), 2u);
}

// The recorder stands in for the user: choose_next names the item that the next opened menu
// returns as chosen.
TEST_F(TrayState, TheUpdateItemCallsTheRegisteredCallbackAgainWhileInstalling) {
  auto recorder = show_icon();
  show_update_notice(UpdateType::mandatory, "6.0.0", 0, false, true, std::nullopt);
  // Chosen before anything is registered: only the warning.
  recorder->choose_next(kUpdateItem);
  show_tray_menu(std::chrono::steady_clock::now());

  std::atomic<int> calls{0};
  // The callback holds a reference to the local counter, so it has to be unregistered before the
  // test ends. The counter is atomic and is polled below, so the callback may run on another
  // thread.
  register_tray_callback([&calls] { ++calls; });
  recorder->choose_next(kUpdateItem);
  // The time lies a second ahead so that this opening is not taken for a repeat of the one just
  // before.
  show_tray_menu(std::chrono::steady_clock::now() + 1s);
  EXPECT_TRUE(testing::eventually([&] { return calls.load() == 1; }));
  const auto menu = recorder->record().menus_opened.back();
  ASSERT_GE(menu.size(), 3u);
  // Index 2 is the update item, after the state line and the first separator; the size check above
  // guards the access.
  EXPECT_EQ(menu[2], (TrayMenuItem{2005, "⏳ Yeni Sürüm Kuruluyor...", true, false}));
  EXPECT_FALSE(testing::wait_for_args(places_.url_opener, 100ms));  // no web site opened
  register_tray_callback(nullptr);
}

// Even type none leads to the web site when the result asks for a manual update. The callback is
// registered on purpose, so that a call to it would be noticed.
TEST_F(TrayState, AManualUpdateOpensTheWebSiteInsteadOfTheCallback) {
  show_icon();
  std::atomic<int> calls{0};
  register_tray_callback([&calls] { ++calls; });
  show_update_notice(UpdateType::none, "6.1.0", 0, false, false, "manual_update_required");
  handle_tray_command(kUpdateItem);
  const auto args = testing::wait_for_args(places_.url_opener);
  ASSERT_TRUE(args);
  EXPECT_EQ(args->at(0), "https://www.quorvel.com");
  EXPECT_EQ(calls.load(), 0);
  register_tray_callback(nullptr);
}

// The id is trimmed and upper-cased for the address, and the parameter is left out when the id is
// missing or empty. An unknown language is sent as the fallback, so "DE" becomes lang=TR.
// Comparing the full address also shows that the secret set below is not in it.
TEST_F(TrayState, TheMobileItemOpensTheWebAppWithIdAndLanguageOnly) {
  struct Case {
    std::optional<std::string> device;
    std::string language;
    std::string expected;
  };
  ::setenv("DEVICE_SECRET", "a-device-secret-never-in-an-address", 1);
  const std::vector<Case> cases = {
      {"QV7788", "DE", "https://m.quorvel.com/?id=QV7788&lang=TR"},
      {" qv7788 ", " en ", "https://m.quorvel.com/?id=QV7788&lang=EN"},
      {std::nullopt, "ZN", "https://m.quorvel.com/?lang=ZN"},
      {"", "RU", "https://m.quorvel.com/?lang=RU"},
  };
  show_icon();
  for (const Case& c : cases) {
    // wait_for_args returns as soon as the file exists, so a file left by the previous case would
    // be read as this case's result.
    std::filesystem::remove(places_.url_opener.string() + ".args");
    reset_tray_state();
    if (c.device) replace_tray_device_id(*c.device);
    set_core_tray_language(c.language);
    handle_tray_command(kMobileItem);
    const auto args = testing::wait_for_args(places_.url_opener);
    ASSERT_TRUE(args) << c.expected;
    EXPECT_EQ(args->at(0), c.expected);
  }
}

TEST_F(TrayState, AnOpenWebAppWindowIsRaisedAndItsItemGreyed) {
  auto recorder = show_icon();
  windows_->webapp_open = true;
  // Changing the fake tells the tray nothing; this call makes it build the menu again with the
  // item greyed.
  notify_tray_menu_changed();
  EXPECT_EQ(recorder->record().menu.back(), (TrayMenuItem{2003, "📱 Quormob PWA Kumanda Panelini Aç", false, false}));
  // The command is sent directly although the item is greyed, and it must raise the existing
  // window instead of opening the address.
  handle_tray_command(kMobileItem);
  EXPECT_EQ(windows_->webapp_raises, 1);
  EXPECT_FALSE(testing::wait_for_args(places_.url_opener, 100ms));
}

TEST_F(TrayState, ARunningDesktopProgramIsRaisedNotStartedAgain) {
  const auto desktop = places_.program_dir / "quorvel";
  testing::write_fake_program(desktop);
  auto recorder = show_icon();

  add_process("4242", "quorvel");
  notify_tray_menu_changed();
  EXPECT_EQ(recorder->record().menu[2], (TrayMenuItem{2002, "🚀 QUORVEL Launcher'ı Aç", false, false}));
  tray_icon_clicked(TrayClick::left_up);
  // The pid comes from the folder name in the fake process list, and exactly one raise is
  // expected.
  EXPECT_EQ(windows_->raised_processes, std::vector<std::uint32_t>{4242});
  // A missing launch can only be checked by waiting a while, so the limit is kept short here; the
  // default of ten seconds would be spent in full.
  EXPECT_FALSE(testing::wait_for_args(desktop, 200ms));

  // With the process gone, the same launcher action has to start the program. The double click is
  // expected to behave like the single one above.
  std::filesystem::remove_all(dir_ / "proc" / "4242");
  tray_icon_clicked(TrayClick::left_double);
  const auto args = testing::wait_for_args(desktop);
  ASSERT_TRUE(args);
  // The last entry is the working folder that the script reports, not an argument: the program
  // gets only "--from-tray" and starts in its own folder.
  EXPECT_EQ(*args, (std::vector<std::string>{"--from-tray", "cwd=" + places_.program_dir.string()}));
}

TEST_F(TrayState, TheDumpFileHoldsWhatTheTrayShows) {
  ::setenv("QUORVEL_TRAY_DUMP_FILE", (dir_ / "tray.json").c_str(), 1);
  show_icon();
  set_tray_state(false, "RU");
  // The file is read without waiting, so the dump has to be complete by the time set_tray_state
  // returns.
  std::ifstream in(dir_ / "tray.json");
  const nlohmann::json dump = nlohmann::json::parse(in);
  EXPECT_EQ(dump["tooltip"], "QUORVEL Core Engine: ОСТАНОВЛЕН");
  EXPECT_EQ(dump["backend"], "headless");
  EXPECT_EQ(dump["menu"][0]["label"], "● QUORVEL: ОСТАНОВЛЕН");
  EXPECT_EQ(dump["menu"][0]["enabled"], false);
}

}  // namespace
}  // namespace quorvel::core_tray
