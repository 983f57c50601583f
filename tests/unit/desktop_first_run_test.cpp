// The first-run decision over real folders (a temporary home with its configuration, data
// and temporary folders), the flag it leaves, and the desktop shortcut.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/files.hpp"
#include "bin/desktop/first_run/first_run.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/user_dirs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;

class FirstRun : public ::testing::Test {
 public:
  FirstRunContext context(std::vector<std::string> args = {}) const {
    FirstRunContext ctx;
    ctx.app_config_dir = dir_ / "config" / "com.quorvel.app";
    ctx.local_app_data = dir_ / "share";
    ctx.temp_dir = dir_ / "tmp";
    fs::create_directories(ctx.temp_dir);
    ctx.args = {"/opt/quorvel/quorvel"};
    for (auto& a : args) ctx.args.push_back(a);
    ctx.desktop_dir = dir_ / "Desktop";
    return ctx;
  }
  fs::path data() const { return dir_ / "share" / "QUORVEL"; }
  fs::path flag() const { return dir_ / "config" / "com.quorvel.app" / "first_run_completed"; }
  fs::path install_flag() const { return data() / "first_install_setup.flag"; }
  void touch(const fs::path& p) const {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  quorvel::testing::TempDir dir_;
};

TEST_F(FirstRun, DecisionTable) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void(const FirstRun&)> prepare;
    bool first_run;
    bool flag_written;
  };
  const Case cases[] = {
      {"a fresh computer", {}, [](const FirstRun&) {}, true, false},
      {"started by the tray", {"--from-tray"}, [](const FirstRun&) {}, false, true},
      {"after an update", {"--post-update"}, [](const FirstRun&) {}, false, true},
      {"auto resume", {"--auto-resume"}, [](const FirstRun&) {}, false, true},
      {"sign-in redirect", {"--redirect-login"}, [](const FirstRun&) {}, false, true},
      {"service stopped", {"--service-stopped"}, [](const FirstRun&) {}, false, true},
      {"flags compare whole arguments", {"--from-tray=1", "--FROM-TRAY"}, [](const FirstRun&) {}, true, false},
      {"first setup with post-update", {"--first-setup", "--post-update"}, [](const FirstRun&) {}, false, true},
      {"first setup alone", {"--first-setup"}, [](const FirstRun&) {}, true, false},
      {"install flag file", {}, [](const FirstRun& t) { t.touch(t.install_flag()); }, true, false},
      {"install flag file but old data",
       {},
       [](const FirstRun& t) {
         t.touch(t.install_flag());
         t.touch(t.data() / "core_last_args.txt");
       },
       true, false},
      {"update flag in the temporary folder",
       {},
       [](const FirstRun& t) { t.touch(t.dir_ / "tmp" / "quorvel_post_update.flag"); }, false, true},
      {"update flag in the data folder", {}, [](const FirstRun& t) { t.touch(t.data() / "post_update.flag"); },
       false, true},
      {"update flag in quorvel_config",
       {},
       [](const FirstRun& t) { t.touch(t.data() / "quorvel_config" / "post_update.flag"); }, false, true},
      {"an earlier update", {}, [](const FirstRun& t) { t.touch(t.data() / "update_result.json"); }, false, true},
      {"the core ran before", {}, [](const FirstRun& t) { t.touch(t.data() / "core_last_args.txt"); }, false,
       true},
      {"someone signed in", {}, [](const FirstRun& t) { t.touch(t.data() / "quorvel_config" / "auth_token.enc"); },
       false, true},
      {"credentials remain", {}, [](const FirstRun& t) { t.touch(t.data() / "quorvel_data" / "u1.enc"); }, false,
       true},
      {"quorvel_data with sub-folders only",
       {},
       [](const FirstRun& t) { fs::create_directories(t.data() / "quorvel_data" / "backup" / "old"); }, true,
       false},
      {"auth token in the wrong folder", {}, [](const FirstRun& t) { t.touch(t.data() / "auth_token.enc"); }, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    c.prepare(*this);
    auto ctx = context(c.args);
    auto answer = check_first_run_state(ctx);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, c.first_run);
    EXPECT_EQ(fs::exists(flag()), c.flag_written);
    if (c.flag_written) {
      EXPECT_EQ(*files::read_all(flag()), "completed");
      EXPECT_FALSE(fs::exists(install_flag()));
      // Every later start, with or without flags, is not a first run.
      EXPECT_FALSE(*check_first_run_state(context()));
    }
  }
}

TEST_F(FirstRun, CompletedFlagWinsAndClearsTheInstallFlag) {
  touch(flag());
  touch(install_flag());
  auto answer = check_first_run_state(context({"--first-setup"}));
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(*answer);
  EXPECT_FALSE(fs::exists(install_flag()));
}

TEST_F(FirstRun, WithoutLocalDataOnlyTheTemporaryFlagIsRead) {
  auto ctx = context();
  ctx.local_app_data.reset();
  EXPECT_TRUE(*check_first_run_state(ctx));
  EXPECT_FALSE(get_first_install_flag_path(ctx));
  touch(dir_ / "tmp" / "quorvel_post_update.flag");
  EXPECT_FALSE(*check_first_run_state(ctx));
  EXPECT_TRUE(fs::exists(flag()));
}

TEST_F(FirstRun, ConfigurationFolderErrors) {
  auto none = context();
  none.app_config_dir.reset();
  auto missing = check_first_run_state(none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "App config directory bulunamadı");
  EXPECT_EQ(first_run_check_failed(missing.error()), "First-run check failed: App config directory bulunamadı");

  // A file where the folder's parent should be: the folder cannot be created.
  touch(dir_ / "blocked");
  auto blocked = context();
  blocked.app_config_dir = dir_ / "blocked" / "com.quorvel.app";
  auto cannot = check_first_run_state(blocked);
  ASSERT_FALSE(cannot.ok());
  EXPECT_EQ(cannot.error().rfind("App config directory oluşturulamadı", 0), 0u) << cannot.error();
  auto mark = mark_first_run_completed(blocked);
  ASSERT_FALSE(mark.ok());
  EXPECT_EQ(mark.error().rfind("App config directory oluşturulamadı", 0), 0u);

  // A folder where the flag file should be: the write fails, the check stays "not a first run".
  fs::create_directories(flag() / "in-the-way");
  fs::remove_all(flag());
  fs::create_directories(flag() / "in-the-way");
  auto write = mark_first_run_completed(context());
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error().rfind("First-run flag yazılamadı", 0), 0u) << write.error();
}

TEST_F(FirstRun, FirstSetupLaunch) {
  EXPECT_FALSE(is_first_setup_launch(context()));
  EXPECT_TRUE(is_first_setup_launch(context({"--first-setup"})));
  touch(install_flag());
  EXPECT_TRUE(is_first_setup_launch(context()));
  ASSERT_TRUE(mark_first_run_completed(context()).ok());
  EXPECT_FALSE(fs::exists(install_flag()));
  EXPECT_FALSE(is_first_setup_launch(context()));
}

TEST_F(FirstRun, DesktopShortcutIsWrittenAndReplaced) {
  auto ctx = context();
  touch(dir_ / "opt" / "quor vel$" / "quorvel");
  ctx.program_path = dir_ / "opt" / "quor vel$" / "quorvel";
  auto made = create_desktop_shortcut(ctx);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, dir_ / "Desktop" / "QUORVEL.desktop");
  const std::string first = *files::read_all(*made);
  EXPECT_NE(first.find("Comment=QUORVEL - Automated Trading Bot\n"), std::string::npos) << first;
  // The blank and the dollar sign are quoted so the launcher runs exactly this file.
  EXPECT_NE(first.find("Exec=\"" + (dir_ / "opt").string() + "/quor vel\\\\$/quorvel\"\n"), std::string::npos)
      << first;
  EXPECT_NE(first.find("Path=" + (dir_ / "opt" / "quor vel$").string() + "\n"), std::string::npos) << first;
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // An existing shortcut (here pointing elsewhere) is replaced.
  ASSERT_TRUE(files::write_atomic(*made, "[Desktop Entry]\nExec=/somewhere/else\n").ok());
  ctx.program_path = dir_ / "gone" / "quorvel";  // no longer there: the resource folder's program
  ctx.resource_dir = dir_ / "res";
  ASSERT_TRUE(create_desktop_shortcut(ctx).ok());
  const std::string second = *files::read_all(*made);
  EXPECT_EQ(second.find("/somewhere/else"), std::string::npos);
  EXPECT_NE(second.find("Exec=\"" + (dir_ / "res" / "quorvel").string() + "\"\n"), std::string::npos) << second;
}

TEST_F(FirstRun, ShortcutErrorsNameTheStep) {
  auto no_desktop = context();
  no_desktop.desktop_dir.reset();
  no_desktop.resource_dir = dir_ / "res";
  auto a = create_desktop_shortcut(no_desktop);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Desktop directory bulunamadı");

  auto nothing = context();
  nothing.resource_dir.reset();
  auto b = create_desktop_shortcut(nothing);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "Resource directory bulunamadı");

  auto bad_name = context();
  bad_name.resource_dir = dir_ / "res\nExec=rm -rf ~";
  auto c = create_desktop_shortcut(bad_name);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind("Shortcut save başarısız", 0), 0u) << c.error();
  EXPECT_FALSE(fs::exists(dir_ / "Desktop" / "QUORVEL.desktop"));
}

TEST(FirstRunProcess, TheProcessLooksInTheUsersFolders) {
  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv env;
  env.set("HOME", (dir / "home").string())
      .set("XDG_CONFIG_HOME", (dir / "cfg").string())
      .set("XDG_DATA_HOME", (dir / "share").string())
      .set("TMPDIR", (dir / "tmp").string())
      .set("XDG_DESKTOP_DIR", (dir / "desk").string());
  fs::create_directories(dir / "tmp");
  auto ctx = first_run_context({"quorvel", "--from-tray"});
  EXPECT_EQ(ctx.app_config_dir, dir / "cfg" / "com.quorvel.app");
  EXPECT_EQ(ctx.local_app_data, dir / "share");
  EXPECT_EQ(ctx.temp_dir, dir / "tmp");
  EXPECT_EQ(ctx.desktop_dir, dir / "desk");
  ASSERT_TRUE(ctx.program_path);
  EXPECT_TRUE(fs::exists(*ctx.program_path));
  // A start by the tray: not a first run, and the flag lands in the shell's folder.
  EXPECT_FALSE(*check_first_run_state(ctx));
  EXPECT_EQ(*files::read_all(dir / "cfg" / "com.quorvel.app" / "first_run_completed"), "completed");
}

TEST(FirstRunSteps, KeysInTheInterfacesOrder) {
  FirstRunStep step;
  step.step = "desktop_shortcut";
  step.success = false;
  step.message = "Shortcut save başarısız: \"x\"";
  step.can_continue = true;
  EXPECT_EQ(first_run_step_json(step).dump(),
            R"({"step":"desktop_shortcut","success":false,"message":"Shortcut save başarısız: \"x\"","can_continue":true})");
}

TEST(UserDirs, FreedesktopRules) {
  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv env;
  env.set("HOME", dir.path().string())
      .set("XDG_CONFIG_HOME", (dir / "cfg").string())
      .unset("XDG_DESKTOP_DIR")
      .unset("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(platform::desktop_dir(), dir / "Desktop");
  EXPECT_EQ(platform::download_dir(), dir / "Downloads");
  EXPECT_EQ(platform::config_home(), dir / "cfg");

  fs::create_directories(dir / "cfg");
  std::ofstream(dir / "cfg" / "user-dirs.dirs") << "# comment\n"
                                                << "XDG_DESKTOP_DIR=\"$HOME/Masaüstü\"\n"
                                                << "XDG_DOWNLOAD_DIR=\"/data/in\\\"coming\"\n";
  EXPECT_EQ(platform::desktop_dir(), dir / "Masaüstü");
  EXPECT_EQ(platform::download_dir(), fs::path("/data/in\"coming"));

  env.set("XDG_DOWNLOAD_DIR", "/elsewhere/dl");
  EXPECT_EQ(platform::download_dir(), fs::path("/elsewhere/dl"));
  env.set("XDG_CONFIG_HOME", "relative/cfg");  // ignored: not absolute
  EXPECT_EQ(platform::config_home(), dir / ".config");
}

}  // namespace
}  // namespace quorvel::desktop
