// What the pages may call: plug-in commands by window and content, the program's own
// commands by content, and the file-system scope over real folders.

#include <gtest/gtest.h>

#include <fstream>

#include "bin/desktop/access/access_rules.hpp"
#include "desktop_shell_double.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::local_origin;
using testing::remote_origin;

TEST(AccessRules, PluginCommandsByWindowAndContent) {
  struct Case {
    const char* key;
    CallOrigin origin;
    bool admitted;
  } cases[] = {
      {"plugin:window|set_size", local_origin("main"), true},
      {"plugin:window|center", local_origin("main"), true},
      {"plugin:window|hide", local_origin("main"), true},
      {"plugin:window|maximize", local_origin("main"), true},
      {"plugin:path|resolve_directory", local_origin("main"), true},
      {"plugin:dialog|save", local_origin("main"), true},
      {"plugin:dialog|ask", local_origin("main"), true},
      {"plugin:app|version", local_origin("main"), true},
      {"plugin:fs|exists", local_origin("main"), true},
      {"plugin:fs|read_text_file", local_origin("main"), true},
      {"plugin:window|set_maximizable", local_origin("main"), false},
      {"plugin:window|set_closable", local_origin("main"), false},
      {"plugin:window|set_title", local_origin("main"), false},
      {"plugin:window|unmaximize", local_origin("main"), false},
      {"plugin:window|create", local_origin("main"), false},
      {"plugin:webview|create_webview", local_origin("main"), false},
      {"plugin:store|load", local_origin("main"), false},
      {"plugin:store|get", local_origin("main"), false},
      {"plugin:store|save", local_origin("main"), false},
      {"plugin:fs|remove", local_origin("main"), false},
      {"plugin:fs|read_dir", local_origin("main"), false},
      {"plugin:fs|write_file", local_origin("main"), false},
      // No page of the interface writes files: the write grant is withheld.
      {"plugin:fs|write_text_file", local_origin("main"), false},
      {"plugin:event|listen", local_origin("splash"), false},
      {"plugin:event|listen", local_origin("news_browser"), false},
      {"plugin:event|listen", remote_origin("news_browser", "https://news.example.com/"), false},
      {"plugin:dialog|message", remote_origin("main", "https://evil.example.com/"), false},
      {"plugin:event|listen", local_origin("main"), true},
      {"plugin:dialog|message", local_origin("main"), true},
      // Labels are matched whole.
      {"plugin:event|emit", local_origin("main2"), false},
      {"plugin:event|emit", local_origin("Main"), false},
      {"plugin:window", local_origin("main"), false},
      {"", local_origin("main"), false},
  };
  for (const auto& c : cases) {
    auto verdict = check_plugin_command(c.key, c.origin);
    EXPECT_EQ(verdict.ok(), c.admitted) << c.key << " from " << c.origin.window_label;
    if (!c.admitted && !verdict.ok()) {
      EXPECT_EQ(verdict.error(), std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(AccessRules, EveryStoreCommandIsRefused) {
  for (std::string command : {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys",
                              "values", "entries", "length", "reload", "save"}) {
    const std::string key = "plugin:store|" + command;
    auto verdict = check_plugin_command(key, local_origin("main"));
    ASSERT_FALSE(verdict.ok()) << key;
    EXPECT_EQ(verdict.error(), "Command " + key + " not allowed by ACL");
  }
}

TEST(AccessRules, DoubleGrantsDecideOnce) {
  // Two identical grants on one key: the caller is admitted, and one grant is enough.
  auto grants = matching_grants(access_rules(), "plugin:event|listen", local_origin("main"));
  EXPECT_FALSE(grants.empty());
  EXPECT_TRUE(check_plugin_command("plugin:event|listen", local_origin("main")).ok());
  EXPECT_TRUE(access_rules().denied_commands.empty());
  EXPECT_FALSE(access_rules().covers_program_commands);
}

TEST(AccessRules, ProgramCommandsByContent) {
  struct Case {
    const char* name;
    CallOrigin origin;
    bool admitted;
  } cases[] = {
      {"show_main_window", local_origin("splash"), true},
      {"show_main_window", local_origin("main"), true},
      {"open_in_app_browser", local_origin("news_browser"), true},
      {"show_main_window", remote_origin("news_browser", "https://news.example.com/"), false},
      {"save_credentials", remote_origin("main", "https://evil.example.com/"), false},
      {"get_core_ipc_secret", local_origin("main"), true},
      {"get_core_ipc_secret", local_origin("splash"), false},
      {"get_core_ipc_secret", remote_origin("news_browser", "https://news.example.com/"), false},
      {"get_device_secret_cmd", local_origin("news_browser"), false},
      {"get_device_secret_cmd", remote_origin("main", "https://evil.example.com/"), false},
      // The launch context carries the saved sign-in's tokens.
      {"get_launcher_launch_context", local_origin("main"), true},
      {"get_launcher_launch_context", local_origin("in_app_browser"), false},
      {"get_launcher_launch_context", remote_origin("main", "https://evil.example.com/"), false},
      {"not_a_command", local_origin("main"), true},  // left to the dispatcher's not-found
  };
  for (const auto& c : cases) {
    auto verdict = check_program_command(c.name, c.origin);
    EXPECT_EQ(verdict.ok(), c.admitted) << c.name << " from " << c.origin.window_label;
    if (!verdict.ok()) {
      EXPECT_EQ(verdict.error(), std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
}

TEST(AccessRules, FileSystemScopeIsTheDownloadFolder) {
  quorvel::testing::TempDir dir;
  const fs::path downloads = dir / "Downloads";
  const fs::path documents = dir / "Documents";
  fs::create_directories(downloads / "a" / "b");
  fs::create_directories(documents);
  std::ofstream(downloads / "a" / "b" / "trades.csv") << "x";
  std::ofstream(documents / "secret.txt") << "x";
  fs::create_directory_symlink(documents, downloads / "docs-link");

  struct Case {
    fs::path path;
    bool admitted;
  } cases[] = {
      {downloads, true},
      {downloads / "new.txt", true},
      {downloads / "a" / "b" / "trades.csv", true},
      {downloads / "a" / "b" / "not-yet" / "file.txt", true},
      {documents / "secret.txt", false},
      {downloads / ".." / "Documents" / "secret.txt", false},
      {downloads / "docs-link" / "secret.txt", false},  // a link out of the folder
      {dir / "Downloads-other" / "x.txt", false},        // a sibling sharing the prefix
      {fs::path("Downloads/x.txt"), false},               // relative
      {fs::path("/etc/passwd"), false},
  };
  for (const auto& c : cases) {
    auto verdict = check_fs_path(c.path, downloads);
    EXPECT_EQ(verdict.ok(), c.admitted) << c.path;
    if (!verdict.ok()) {
      EXPECT_EQ(verdict.error(), "forbidden path: " + c.path.string());
    }
  }
}

TEST(AccessRules, FileSystemScopeFollowsTheUsersDownloadFolder) {
  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv env;
  env.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", (dir / "cfg").string()).unset("XDG_DOWNLOAD_DIR");
  fs::create_directories(dir / "cfg");
  std::ofstream(dir / "cfg" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                  << "XDG_DOWNLOAD_DIR=\"$HOME/Indirilenler\"\n";
  EXPECT_TRUE(check_fs_path(dir / "Indirilenler" / "x.csv").ok());
  EXPECT_FALSE(check_fs_path(dir / "Downloads" / "x.csv").ok());
}

}  // namespace
}  // namespace quorvel::desktop
