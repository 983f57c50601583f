// The tray's launches against real programs: stand-ins that record the arguments they got
// prove that every launch is an argument vector (an argument with blanks, quotes or shell
// signs arrives whole and nothing interprets it), that the desktop program is looked up by
// absolute paths only, and that the mobile web app's address is checked before a browser or
// the desktop's opener sees it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_tray/tray_launch.hpp"
#include "support/temp_dir.hpp"
#include "unit/core_tray_support.hpp"

namespace quorvel::core_tray {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(TrayLaunch, ArgumentsArriveWholeInTheRequestedFolder) {
  TempDir dir;
  const auto program = dir / "tools" / "recorder";
  testing::write_fake_program(program);
  const std::vector<std::string> args = {"two words", "it's \"quoted\"", "$(touch pwned); echo $HOME | cat", "",
                                         "--flag=a b"};
  auto started = spawn_detached(program, args, dir.path());
  ASSERT_TRUE(started) << started.error();
  const auto got = testing::wait_for_args(program);
  ASSERT_TRUE(got);
  std::vector<std::string> expected = args;
  expected.push_back("cwd=" + dir.path().string());
  EXPECT_EQ(*got, expected);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(TrayLaunch, OnlyAbsoluteExistingProgramsStart) {
  TempDir dir;
  EXPECT_FALSE(spawn_detached("relative/program", {}));
  auto missing = spawn_detached(dir / "missing", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Failed to start"), std::string::npos);
}

TEST(TrayLaunch, TheDesktopProgramIsFoundBesideTheCoreThenOnAbsolutePathFolders) {
  struct Case {
    std::string name;
    std::vector<std::string> present;  // relative to the temp folder
    std::optional<std::string> started;
  };
  const std::vector<Case> cases = {
      {"beside the core first", {"core/quorvel", "path1/quorvel"}, "core/quorvel"},
      {"the build tree's desktop folder next", {"desktop/quorvel", "path1/quorvel"}, "desktop/quorvel"},
      {"then PATH in order", {"path2/quorvel", "path1/quorvel"}, "path1/quorvel"},
      {"nothing found: nothing starts", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& file : c.present) testing::write_fake_program(dir / file);
    LaunchPlaces places;
    places.program_dir = dir / "core";
    places.path_dirs = {dir / "path1", dir / "path2"};
    EXPECT_EQ(launch_desktop_app(places), c.started.has_value()) << c.name;
    for (const auto& file : c.present) {
      const bool expected = c.started && *c.started == file;
      const auto args = testing::wait_for_args(dir / file, expected ? 10000ms : 200ms);
      EXPECT_EQ(args.has_value(), expected) << c.name << " " << file;
      if (args && expected) {
        EXPECT_EQ(*args, (std::vector<std::string>{"--from-tray", "cwd=" + (dir / file).parent_path().string()}));
      }
    }
  }
}

TEST(TrayLaunch, RelativePathFoldersAreNeverSearched) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", ".:bin::/usr/local/bin:/usr/bin", 1);
  const LaunchPlaces places = default_launch_places();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(places.path_dirs, (std::vector<std::filesystem::path>{"/usr/local/bin", "/usr/bin"}));
  EXPECT_TRUE(places.program_dir.is_absolute());
  for (const auto& candidate : desktop_program_candidates(places)) EXPECT_TRUE(candidate.is_absolute()) << candidate;
}

TEST(TrayLaunch, ProcessesAreFoundByNameInTheProcessList) {
  TempDir dir;
  auto add = [&](const std::string& pid, const std::string& name) {
    std::filesystem::create_directories(dir / pid);
    std::ofstream(dir / pid / "comm") << name << "\n";
  };
  LaunchPlaces places;
  places.proc_root = dir.path();
  add("17", "bash");
  add("self", "quorvel");  // not a process entry
  add("23", "quorvel-core");
  EXPECT_EQ(find_process(places), std::nullopt);
  add("31", "Quorvel.EXE");
  EXPECT_EQ(find_process(places), 31u);
  places.proc_root = dir / "missing";
  EXPECT_EQ(find_process(places), std::nullopt);
}

TEST(TrayLaunch, MobileWebAppAddressesAreCheckedAndNormalised) {
  struct Case {
    std::string address;
    std::string expected;  // the address, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://m.quorvel.com/?id=QV1&lang=EN", "https://m.quorvel.com/?id=QV1&lang=EN", true},
      {"  HTTPS://M.Quorvel.COM  ", "https://m.quorvel.com/", true},
      {"", "https://m.quorvel.com/", true},
      {"https://quorvel.com/panel?a=1&b=2", "https://quorvel.com/panel?a=1&b=2", true},
      {"https://www.quorvel.com", "https://www.quorvel.com/", true},
      {"http://localhost:5173/?view=wide", "http://localhost:5173/?view=wide", true},
      {"https://127.0.0.1:9443/x", "https://127.0.0.1:9443/x", true},
      {"https://m.quorvel.com/a b", "Unsafe characters in PWA URL", false},
      {"https://m.quorvel.com/?x=$HOME", "Unsafe characters in PWA URL", false},
      {"https://m.quorvel.com/|cat", "Unsafe characters in PWA URL", false},
      {"https://m.quorvel.com/\xC2\xA0", "Unsafe characters in PWA URL", false},
      {"https://m.quorvel.com/\xE3\x80\x80", "Unsafe characters in PWA URL", false},
      {"https://m.quorvel.com/\x7F", "Unsafe characters in PWA URL", false},
      {"http://m.quorvel.com/", "Disallowed PWA host or scheme: http://m.quorvel.com/", false},
      {"https://evil.example/?k=1", "Disallowed PWA host or scheme: https://evil.example/?k=1", false},
      {"https://m.quorvel.com.evil.example/", "Disallowed PWA host or scheme: https://m.quorvel.com.evil.example/", false},
      {"javascript:alert(1)", "Disallowed PWA host or scheme: javascript:alert(1)", false},
      {"file:///etc/passwd", "Disallowed PWA host or scheme: file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    auto checked = check_mobile_webapp_address(c.address);
    ASSERT_EQ(checked.ok(), c.ok) << c.address << " -> " << (checked ? *checked : checked.error());
    EXPECT_EQ(checked ? *checked : checked.error(), c.expected) << c.address;
  }
  for (const std::string address : {"https://[::1/", "https://m.quorvel.com:80a/", "https://m.quorvel.com:65536/"}) {
    auto unparsable = check_mobile_webapp_address(address);
    ASSERT_FALSE(unparsable) << address;
    EXPECT_EQ(unparsable.error().rfind("Invalid PWA URL: ", 0), 0u) << unparsable.error();
  }
}

TEST(TrayLaunch, TheWebAppOpensInABrowserWindowElseThroughTheOpener) {
  struct Case {
    std::string name;
    bool browser;
    std::string address;
    std::vector<std::string> browser_args;  // empty: the opener got the address
  };
  const std::vector<Case> cases = {
      {"phone-sized window", true, "https://m.quorvel.com/?id=QV1&lang=EN",
       {"--app=https://m.quorvel.com/?id=QV1&lang=EN", "--window-size=412,892"}},
      {"wide view maximised", true, "https://m.quorvel.com/?view=wide", {"--app=https://m.quorvel.com/?view=wide", "--start-maximized"}},
      {"tablet view maximised", true, "https://m.quorvel.com/t?view=tablet",
       {"--app=https://m.quorvel.com/t?view=tablet", "--start-maximized"}},
      {"no browser: the opener", false, "https://m.quorvel.com/?lang=TR", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    LaunchPlaces places;
    places.url_opener = dir / "xdg-open";
    testing::write_fake_program(places.url_opener);
    places.browsers = {dir / "absent-browser", dir / "chromium"};
    if (c.browser) testing::write_fake_program(dir / "chromium");
    EXPECT_TRUE(open_mobile_webapp(c.address, places)) << c.name;
    if (c.browser) {
      const auto args = testing::wait_for_args(dir / "chromium");
      ASSERT_TRUE(args) << c.name;
      EXPECT_EQ(std::vector<std::string>(args->begin(), args->end() - 1), c.browser_args) << c.name;
      EXPECT_FALSE(testing::wait_for_args(places.url_opener, 100ms)) << c.name;
    } else {
      const auto args = testing::wait_for_args(places.url_opener);
      ASSERT_TRUE(args) << c.name;
      EXPECT_EQ(args->at(0), c.address) << c.name;
    }
  }
}

TEST(TrayLaunch, InstalledWebAppShortcutsMatchByNameAndFolder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to the temp folder
    std::optional<std::string> found;
  };
  // Folders in order: a browser's apps folder, then the desktop.
  const std::vector<Case> cases = {
      {"quorvel mobile in any letter case on the desktop", {"Desktop/Open QUORVEL Mobile.desktop"},
       "Desktop/Open QUORVEL Mobile.desktop"},
      {"just remote matches only in an apps folder", {"Desktop/remote.desktop"}, std::nullopt},
      {"remote in the apps folder", {"Chrome Apps/Remote.desktop", "Desktop/quormob.desktop"}, "Chrome Apps/Remote.desktop"},
      {"quor in a Turkish apps folder", {"Chrome Uygulamaları/Quorvel.DESKTOP"}, "Chrome Uygulamaları/Quorvel.DESKTOP"},
      {"other kinds of files never match", {"Desktop/quormob.lnk", "Desktop/pwa.txt"}, std::nullopt},
      {"a plain program shortcut on the desktop does not match", {"Desktop/QUORVEL.desktop"}, std::nullopt},
      {"names in order within a folder", {"Desktop/b pwa.desktop", "Desktop/a pwa.desktop"}, "Desktop/a pwa.desktop"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const auto& file : c.files) {
      std::filesystem::create_directories((dir / file).parent_path());
      std::ofstream(dir / file) << "[Desktop Entry]\n";
    }
    LaunchPlaces places;
    places.shortcut_dirs = {dir / "Chrome Apps", dir / "Chrome Uygulamaları", dir / "Desktop"};
    const auto found = find_webapp_shortcut(places);
    EXPECT_EQ(found, c.found ? std::optional<std::filesystem::path>(dir / *c.found) : std::nullopt) << c.name;
  }
}

TEST(TrayLaunch, AnAddressWithoutQueryOpensTheInstalledShortcut) {
  TempDir dir;
  LaunchPlaces places;
  places.shortcut_dirs = {dir / "Desktop"};
  std::filesystem::create_directories(dir / "Desktop");
  std::ofstream(dir / "Desktop" / "Quormob.desktop") << "[Desktop Entry]\n";
  places.shortcut_launcher = dir / "gio";
  testing::write_fake_program(places.shortcut_launcher);
  places.browsers = {dir / "chromium"};
  testing::write_fake_program(dir / "chromium");

  EXPECT_TRUE(open_mobile_webapp("https://m.quorvel.com/panel", places));
  const auto launched = testing::wait_for_args(places.shortcut_launcher);
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->at(0), "launch");
  EXPECT_EQ(launched->at(1), (dir / "Desktop" / "Quormob.desktop").string());
  EXPECT_FALSE(testing::wait_for_args(dir / "chromium", 100ms));

  // Any query goes straight to the browser.
  std::filesystem::remove(places.shortcut_launcher.string() + ".args");
  EXPECT_TRUE(open_mobile_webapp("https://m.quorvel.com/panel?lang=EN", places));
  const auto browser = testing::wait_for_args(dir / "chromium");
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->at(0), "--app=https://m.quorvel.com/panel?lang=EN");
  EXPECT_FALSE(testing::wait_for_args(places.shortcut_launcher, 100ms));
}

TEST(TrayLaunch, ARefusedAddressOpensNothing) {
  TempDir dir;
  LaunchPlaces places;
  places.url_opener = dir / "xdg-open";
  testing::write_fake_program(places.url_opener);
  for (const std::string address : {"https://m.quorvel.com/; rm -rf ~", "http://m.quorvel.com/", "https://evil.example/"}) {
    EXPECT_FALSE(open_mobile_webapp(address, places)) << address;
  }
  EXPECT_FALSE(testing::wait_for_args(places.url_opener, 200ms));
}

TEST(TrayLaunch, AddressesInLogLinesLeaveOutTheKValue) {
  EXPECT_EQ(address_for_log("https://m.quorvel.com/?id=QV1&k=s3cret&lang=EN"), "https://m.quorvel.com/?id=QV1&k=&lang=EN");
  EXPECT_EQ(address_for_log("https://m.quorvel.com/?k=s3cret#top"), "https://m.quorvel.com/?k=#top");
  EXPECT_EQ(address_for_log("https://m.quorvel.com/?kk=1"), "https://m.quorvel.com/?kk=1");
  EXPECT_EQ(address_for_log("https://m.quorvel.com/"), "https://m.quorvel.com/");
  // In the fragment as well, with or without a query before it.
  EXPECT_EQ(address_for_log("https://m.quorvel.com/#k=s3cret"), "https://m.quorvel.com/#k=");
  EXPECT_EQ(address_for_log("https://m.quorvel.com/?id=QV1#id=QV1&k=s3cret"), "https://m.quorvel.com/?id=QV1#id=QV1&k=");
  EXPECT_EQ(address_for_log("https://m.quorvel.com/#/pair?k=s3cret&lang=EN"), "https://m.quorvel.com/#/pair?k=&lang=EN");
}

}  // namespace
}  // namespace quorvel::core_tray
