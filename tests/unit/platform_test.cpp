#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/core_process.hpp"
#include "platform/folders.hpp"
#include "platform/machine_guid.hpp"
#include "platform/relaunch.hpp"
#include "platform/user_seal.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Folders, LocalAppDataFromXdgThenHome) {
  TempDir dir;
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir / "xdg").string()).set("HOME", (dir / "home").string());
  EXPECT_EQ(*local_app_data_dir(), dir / "xdg");
  env.set("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
  EXPECT_EQ(*local_app_data_dir(), dir / "home" / ".local" / "share");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(*local_app_data_dir(), dir / "home" / ".local" / "share");
}

TEST(Folders, ProgramDirHoldsTheRunningTest) {
  auto dir = program_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::path(QUORVEL_BINARY_DIR) / "tests");
}

// The restart's new instance: started by a helper once the process that asked has ended,
// with the arguments exactly as given (blanks, quotes, empty ones).
TEST(Relaunch, StartsTheProgramWithItsArgumentsOnceTheCallerHasEnded) {
  TempDir dir;
  const fs::path out = dir / "args.txt";
  const fs::path asked = dir / "asked.txt";
  // The new instance: writes its arguments one a line, and whether the asking process was
  // still there (its state read once: gone, or ended and not yet reaped, is "ended").
  const std::vector<std::string> args = {
      "-c",
      "s=$(grep -s '^State:' \"/proc/$(cat \"$0.pid\")/status\"); "
      "case \"$s\" in ''|*Z*) echo ended;; *) echo running;; esac > \"$0.part\"; printf '%s\\n' \"$@\" >> \"$0.part\"; "
      "mv \"$0.part\" \"$0\"",
      out.string(), "a b", "\"c\"", "'d'", "", "--lang=tr"};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream(out.string() + ".pid") << ::getpid();
    const bool started = relaunch_after_exit("/bin/sh", args).ok();
    std::ofstream(asked) << started;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(quorvel::testing::eventually([&] { return fs::exists(out); }));
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ended\na b\n\"c\"\n'd'\n\n--lang=tr\n");
  std::ifstream result(asked);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(result), {}), "1");

  auto relative = relaunch_after_exit("sh", {});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "Refusing to start a program without an absolute path");
}

TEST(MachineGuid, FirstUsableCandidateTrimmed) {
  TempDir dir;
  write_file(dir / "empty", "  \n");
  write_file(dir / "placeholder", "uninitialized\n");
  write_file(dir / "dbus", "3d1219c7c4c5404aaa1f6d2a48adfda4 \n");
  auto guid = read_machine_guid({dir / "missing", dir / "empty", dir / "placeholder", dir / "dbus"});
  ASSERT_TRUE(guid);
  EXPECT_EQ(*guid, "3d1219c7c4c5404aaa1f6d2a48adfda4");

  auto none = read_machine_guid({dir / "missing"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(default_machine_id_paths().front(), fs::path("/etc/machine-id"));
}

TEST(UserSeal, InMemoryDoubleBindsKeyAndEntropy) {
  InMemoryUserSeal seal(std::string(32, 'k'));
  auto blob = seal.protect("secret", "entropy");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->substr(0, 4), "QLS1");
  EXPECT_EQ(*seal.unprotect(*blob, "entropy"), "secret");
  EXPECT_FALSE(seal.unprotect(*blob, "other entropy"));
  InMemoryUserSeal other(std::string(32, 'o'));
  EXPECT_FALSE(other.unprotect(*blob, "entropy"));  // another user's key
  EXPECT_FALSE(seal.unprotect("", "entropy"));
  seal.set_available(false);
  EXPECT_FALSE(seal.protect("secret", "entropy"));
  EXPECT_FALSE(seal.unprotect(*blob, "entropy"));
}

TEST(UserSeal, InstalledSealReplacesThePlatformOne) {
  auto fake = std::make_shared<InMemoryUserSeal>();
  set_user_seal(fake);
  EXPECT_EQ(user_seal(), fake);
  set_user_seal(nullptr);
  EXPECT_NE(user_seal(), fake);
}

TEST(SecretServiceSeal, FailsFastWithoutASessionBus) {
  ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS").set("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
  auto seal = make_secret_service_seal();
  auto r = seal->protect("secret", "entropy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Secret Service unavailable: no session bus");
  EXPECT_FALSE(seal->unprotect("QLS1xxxx", "entropy"));
}

TEST(SecretServiceSeal, SwitchedOffBySetting) {
  ScopedEnv env("QUORVEL_SECRET_SERVICE", "off");
  auto r = make_secret_service_seal()->protect("secret", "entropy");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Secret Service disabled");
}

// Runs against a real gnome-keyring-daemon when the test is started inside a private
// session bus with an unlocked keyring (tests/unit/secret_service_session.sh does that);
// skipped otherwise, so it never touches the user's own keyring.
TEST(SecretServiceSeal, RoundTripThroughARealKeyring) {
  const char* marker = std::getenv("QUORVEL_TEST_PRIVATE_KEYRING");
  if (!marker || std::string(marker) != "1") GTEST_SKIP() << "no private keyring session";
  auto first = make_secret_service_seal();
  auto blob = first->protect("secret bytes", "entropy");
  ASSERT_TRUE(blob) << blob.error();
  // A second process (here: a second seal with no cached key) finds the same key.
  auto second = make_secret_service_seal();
  auto plain = second->unprotect(*blob, "entropy");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "secret bytes");
  EXPECT_FALSE(second->unprotect(*blob, "wrong entropy"));
}

// Starts this test program again inside a private session bus with a fresh, unlocked
// gnome-keyring whose files live in a temporary HOME, and runs the round trip above there.
// Skipped where dbus-run-session or gnome-keyring-daemon is missing or cannot start.
TEST(SecretServiceSeal, PrivateKeyringSession) {
  if (std::getenv("QUORVEL_TEST_PRIVATE_KEYRING")) GTEST_SKIP() << "already inside the session";
  const fs::path runner = "/usr/bin/dbus-run-session";
  const fs::path daemon = "/usr/bin/gnome-keyring-daemon";
  if (!fs::exists(runner) || !fs::exists(daemon)) GTEST_SKIP() << "no dbus-run-session/gnome-keyring";
  auto self = fs::read_symlink("/proc/self/exe");

  TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  quorvel::testing::ProcessOptions o;
  o.env = {{"HOME", (dir / "home").string()},
           {"XDG_DATA_HOME", (dir / "home" / "share").string()},
           {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
           {"XDG_RUNTIME_DIR", (dir / "run").string()},
           {"PATH", "/usr/bin:/bin"},
           {"QUORVEL_TEST_PRIVATE_KEYRING", "1"}};
  o.args = {"--", "/bin/sh", "-c",
            "printf test-pass | " + daemon.string() +
                " --unlock --components=secrets >/dev/null 2>&1 || exit 77; exec \"$0\" "
                "--gtest_filter=SecretServiceSeal.RoundTripThroughARealKeyring",
            self.string()};
  o.timeout = std::chrono::seconds(60);
  auto r = quorvel::testing::run_process(runner.string(), o);
  if (r.exit_code == 77) GTEST_SKIP() << "gnome-keyring-daemon did not start: " << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(dir / "home" / "share" / "keyrings")) << "keyring outside the temp HOME";
}

TEST(CoreProcess, AProcessThatEndsWhileItIsReadReadsAsGone) {
  // Children that end at once and are reaped while their /proc files are being read: a read
  // that the ended process fails (ESRCH) makes the process read as gone, never an error.
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    std::thread reaper([child] {
      int status = 0;
      ::waitpid(child, &status, 0);
    });
    for (int i = 0; i < 20; ++i) {
      EXPECT_NO_THROW({
        (void)process_arguments(child);
        (void)process_name(child);
        (void)runs_program(child, {"/nonexistent/quorvel-core"});
      });
    }
    reaper.join();
  }
}

}  // namespace
}  // namespace quorvel::platform
