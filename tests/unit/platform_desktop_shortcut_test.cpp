// The desktop shortcut: the entry's text with awkward program paths, and where it lands.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/desktop_shortcut.hpp"
#include "platform/folders.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

TEST(DesktopShortcut, ExecQuotesThePathAndNoValueBreaksALine) {
  struct Case {
    std::string target;
    std::string exec_line;
  };
  const std::vector<Case> cases = {
      {"/opt/quorvel/quorvel", "Exec=\"/opt/quorvel/quorvel\""},
      {"/home/a b/quorvel", "Exec=\"/home/a b/quorvel\""},
      {"/x/$HOME`id`\"q\"/quorvel", "Exec=\"/x/\\\\$HOME\\\\`id\\\\`\\\\\"q\\\\\"/quorvel\""},
      {"/x/back\\slash", "Exec=\"/x/back\\\\\\\\slash\""},
      {"/x/new\nline", "Exec=\"/x/newline\""},
  };
  for (const auto& c : cases) {
    ShortcutSpec spec;
    spec.target = c.target;
    spec.description = "QUORVEL - Automated Trading Bot\nExec=/bin/evil";
    const std::string text = desktop_entry_text(spec);
    EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nExec=/bin/evil"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  }
}

TEST(DesktopShortcut, LandsInTheUsersDesktopFolderExecutable) {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", (home.path() / "config").string());
  ShortcutSpec spec;
  spec.target = "/opt/quorvel/quorvel";
  spec.description = "QUORVEL - Automated Trading Bot";
  // No user-dirs file: ~/Desktop.
  auto made = create_desktop_shortcut(spec);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made.value(), home.path() / "Desktop" / "QUORVEL.desktop");
  struct stat st {};
  ASSERT_EQ(::stat(made.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The user's own desktop folder name.
  std::filesystem::create_directories(home.path() / "config");
  std::ofstream(home.path() / "config" / "user-dirs.dirs") << "# xdg\nXDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n";
  EXPECT_EQ(desktop_dir(), home.path() / "Masaüstü");
  auto again = create_desktop_shortcut(spec);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), home.path() / "Masaüstü" / "QUORVEL.desktop");
  EXPECT_EQ(roaming_app_data_dir(), home.path() / "config");
}

}  // namespace
}  // namespace quorvel::platform
