// The update's restart step, run in a program of its own (it ends its process): the restart
// file and flags it leaves, the update package it runs after the orderly stop, and the
// program it starts again with its own argument vector once the old process has ended.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"

namespace quorvel::version_updater {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::read_test_file;
using testing::TempDir;

const char* kProbe = QUORVEL_BINARY_DIR "/tests/quorvel-restart-probe";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Something listening on the core's fixed loopback port, or nothing there.
class CorePort {
 public:
  // Listens when asked; when the port is taken already, something else listens there.
  explicit CorePort(bool listen_there) {
    if (!listen_there) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8765);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~CorePort() {
    if (fd_ >= 0) ::close(fd_);
  }
  static bool someone_listens() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8765);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return open;
  }

 private:
  int fd_ = -1;
};

// One run of the step: an install folder holding the probe under the program's name, data
// and temporary folders of its own, and the probe's records.
class RestartStep : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }

  // A new sandbox, for each case of a table.
  void fresh() {
    sandbox = std::make_unique<TempDir>();
    key = testing::make_test_release_key(dir() / "key");
    fs::create_directories(install());
    fs::create_directories(data_home());
    fs::create_directories(tmp());
    fs::create_directories(state());
    // A leftover that the step removes.
    write_file(tmp() / "quorvel_updater_runner.cmd", "@echo off\r\n");
  }

  fs::path install() const { return dir() / "Install Folder"; }
  fs::path data_home() const { return dir() / "data"; }
  fs::path product() const { return data_home() / "QUORVEL"; }
  fs::path tmp() const { return dir() / "tmp"; }
  fs::path state() const { return dir() / "state"; }
  fs::path marker() const { return dir() / "marker"; }

  // The probe placed as `name` in the install folder (a hard link, else a copy).
  fs::path place_program(const std::string& name) {
    const fs::path target = install() / name;
    std::error_code ec;
    fs::create_hard_link(kProbe, target, ec);
    if (ec) fs::copy_file(kProbe, target, fs::copy_options::overwrite_existing);
    return target;
  }

  testing::ProcessResult run_step(const fs::path& program, const std::vector<std::string>& args,
                                  const std::string& package) {
    return testing::run_process(program.string(), step_options(args, package));
  }

  ProcessOptions step_options(const std::vector<std::string>& args, const std::string& package) {
    ProcessOptions o;
    o.inherit_env = true;
    o.unset = {"QUORVEL_INSTALL_DIR"};
    o.env = {{"XDG_DATA_HOME", data_home().string()},
             {"TMPDIR", tmp().string()},
             {"QUORVEL_TEST_PROBE_STATE", state().string()},
             {"QUORVEL_TEST_PROBE_PACKAGE", package},
             {"QUORVEL_TEST_PROBE_TARGET", "12.2.0"},
             {"QUORVEL_TEST_UPDATE_MARKER", marker().string()},
             {"QUORVEL_TEST_STOP_RECORD", (state() / "stopped").string()}};
    o.args = args;
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  // The restarted program's record: its argument vector and whether the first had ended.
  std::optional<std::string> restarted() const { return record("restarted"); }

  // Waits for a record of the probe's to arrive (the probe renames each into place); the
  // limit only bounds a failing run.
  std::optional<std::string> record(const std::string& name) const {
    const fs::path record = state() / name;
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0) return std::nullopt;
    ::inotify_add_watch(watch, state().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    std::optional<std::string> found;
    for (;;) {
      if (fs::exists(record)) {
        found = read_test_file(record);
        break;
      }
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 60'000) != 1) break;
      char events[4096];
      (void)::read(watch, events, sizeof events);
    }
    ::close(watch);
    return found;
  }

  static std::string ini(const char* restart_core, const std::string& core_args, const char* restart_gui) {
    return std::string("[Restart]\r\nRestartCore=") + restart_core + "\r\nCoreArgs=" + core_args +
           "\r\nRestartGui=" + restart_gui + "\r\nGuiArgs=--post-update\r\n";
  }

  const TempDir& dir() const { return *sandbox; }

  std::unique_ptr<TempDir> sandbox;
  testing::TestReleaseKey key;
};

TEST_F(RestartStep, CoreRunsThePackageAfterItsStopAndStartsAgainWithItsArguments) {
  enum class Package { succeeds, fails, not_a_program };
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    Package package;
    std::string core_args;  // in the restart file
    std::string failure;    // the error line after a failed package
  } cases[] = {
      {"arguments kept as a vector", "quorvel-core", {"--mode", "local", "--user-code", "A B\"C"}, Package::succeeds,
       "--mode local --user-code A B\"C", ""},
      {"capitals in the name, no arguments, failing package", "QUORVEL-CORE", {}, Package::fails, "--mode local",
       "❌ [VersionUpdater] Update package failed: the update package ended with status 1. Starting the running "
       "version again.\n"},
      {"a package that is no program", "quorvel-core", {"--mode", "server"}, Package::not_a_program, "--mode server",
       "❌ [VersionUpdater] Update package failed: Failed to launch NSIS installer: Exec format error. Starting the "
       "running version again.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    const fs::path program = place_program(c.program);
    fs::path package;
    if (c.package == Package::not_a_program) {
      package = dir() / "downloads" / "QUORVEL_12.2.0_x64-setup.run";
      write_file(package, std::string("\x7f" "ELF but not really", 20));
    } else {
      package = testing::build_fake_update_package(key, "12.2.0", dir() / "downloads",
                                                   c.package == Package::succeeds).path;
    }
    fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write);  // as a download lands

    auto r = run_step(program, c.args, package.string());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_test_file(state() / "exit_code"), "0");

    EXPECT_EQ(read_test_file(product() / "update_restart.ini"), ini("1", c.core_args, "0"));
    EXPECT_FALSE(fs::exists(tmp() / "quorvel_updater_runner.cmd"));
    EXPECT_FALSE(fs::exists(tmp() / "quorvel_post_update.flag"));
    EXPECT_FALSE(fs::exists(product() / "post_update.flag"));
    EXPECT_FALSE(fs::exists(product() / "quorvel_config"));
    EXPECT_NE(r.out.find("📦 [VersionUpdater] Otomatik kurulum başlatılıyor (v12.2.0)...\n"), std::string::npos);
    EXPECT_NE(r.out.find("🚀 [VersionUpdater] NSIS kurulum paketi doğrudan başlatılıyor (/S /UPDATE): " +
                         package.string() + "\n"),
              std::string::npos);

    // The package ran after the orderly stop, with the install folder named.
    EXPECT_EQ(read_test_file(state() / "stopped"), "1");
    const std::string record = read_test_file(marker());
    switch (c.package) {
      case Package::succeeds:
        EXPECT_EQ(record, "install_dir=" + install().string() + "\nQUORVEL_INSTALL_DIR=" + install().string() +
                              "\nstopped_before=yes\n");
        EXPECT_FALSE(fs::exists(state() / "result"));
        EXPECT_NE(r.out.find("🛑 [VersionUpdater] Kurulum için mevcut süreç kapatılıyor, NSIS yeni sürümü otonom "
                             "başlatacak...\n"),
                  std::string::npos);
        break;
      case Package::fails:
        EXPECT_EQ(record, "install_dir=" + install().string() + "\nfailed=yes\n");
        break;
      case Package::not_a_program:
        EXPECT_EQ(record, "");
        break;
    }
    if (c.package != Package::succeeds) {
      EXPECT_EQ(read_test_file(state() / "result"), "failed install_failed 12.2.0");
      EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
    }

    // Started again from its own absolute path with the same argument vector, after the old
    // process had ended.
    std::string expected = program.string() + "\n";
    for (const auto& a : c.args) expected += a + "\n";
    expected += "first_process_ended=yes\n";
    EXPECT_EQ(restarted(), expected);
  }
}

TEST_F(RestartStep, RealPackageReplacesTheRunningProgramAndTheNewOneStarts) {
  const fs::path program = place_program("quorvel-core");
  // The new version: a program that records how it was started.
  write_file(dir() / "new" / "quorvel-core",
             "#!/bin/sh\n"
             "{ echo new; printf '%s\\n' \"$0\" \"$@\"; } > \"$QUORVEL_TEST_PROBE_STATE/restarted.part\"\n"
             "mv \"$QUORVEL_TEST_PROBE_STATE/restarted.part\" \"$QUORVEL_TEST_PROBE_STATE/restarted\"\n");
  auto pkg = testing::build_test_update_package(key, "12.2.0", dir() / "downloads", {dir() / "new" / "quorvel-core"});
  fs::permissions(pkg.path, fs::perms::owner_read | fs::perms::owner_write);

  auto r = run_step(program, {"--mode", "local", "--port", "9000"}, pkg.path.string());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(read_test_file(program), read_test_file(dir() / "new" / "quorvel-core"));
  EXPECT_EQ(restarted(), "new\n" + program.string() + "\n--mode\nlocal\n--port\n9000\n");
  EXPECT_FALSE(fs::exists(state() / "result"));
}

TEST_F(RestartStep, DesktopProgramLeavesFlagsAndTestsTheCorePort) {
  struct Case {
    const char* what;
    std::optional<std::string> saved_core_args;  // core_last_args.txt
    bool core_listens;
    std::string core_args;
    const char* restart_core;
  } cases[] = {
      {"saved core arguments, a core listening", std::string("  --mode server --user-code U1 \r\n"), true,
       "--mode server --user-code U1", "1"},
      {"no saved arguments, no core", std::nullopt, false, "--mode local", "0"},
      {"blank saved arguments", std::string(" \n"), true, "--mode local", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    if (!c.core_listens && CorePort::someone_listens()) {
      // A core of this machine's own holds the fixed port: the case cannot be set up here.
      std::cout << "[ SKIPPED  ] " << c.what << ": something listens on 127.0.0.1:8765\n";
      continue;
    }
    CorePort port(c.core_listens);
    if (c.saved_core_args) write_file(product() / "core_last_args.txt", *c.saved_core_args);
    // A flag from an earlier run is replaced.
    write_file(product() / "post_update.flag", "old content");
    const fs::path program = place_program("quorvel");
    auto pkg = testing::build_fake_update_package(key, "12.2.0", dir() / "downloads", true);

    auto r = run_step(program, {"--from-tray"}, pkg.path.string());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_test_file(product() / "update_restart.ini"), ini(c.restart_core, c.core_args, "1"));
    EXPECT_EQ(read_test_file(tmp() / "quorvel_post_update.flag"), "1");
    EXPECT_EQ(read_test_file(product() / "quorvel_config" / "post_update.flag"), "1");
    EXPECT_EQ(read_test_file(product() / "post_update.flag"), "1");
    EXPECT_FALSE(fs::exists(tmp() / "quorvel_updater_runner.cmd"));
    EXPECT_NE(read_test_file(marker()).find("stopped_before=yes"), std::string::npos);
    EXPECT_EQ(read_test_file(state() / "exit_code"), "0");
    EXPECT_EQ(restarted(), program.string() + "\n--post-update\nfirst_process_ended=yes\n");
  }
}

// The kernel closes an ending process's descriptors a moment before the process has ended;
// here the first process closes them all and lives on until the test ends it. The program
// started again must not start in between (it would meet a process that still runs).
TEST_F(RestartStep, TheProgramStartsAgainOnlyOnceTheProcessHasEndedNotWhenItsDescriptorsClose) {
  const fs::path program = place_program("quorvel-core");
  auto pkg = testing::build_fake_update_package(key, "12.2.0", dir() / "downloads", true);
  auto o = step_options({"--mode", "local"}, pkg.path.string());
  o.env["QUORVEL_TEST_PROBE_LINGER"] = "1";
  testing::ChildProcess first(program.string(), o);
  ASSERT_TRUE(record("lingering").has_value()) << first.err_so_far();
  EXPECT_FALSE(fs::exists(state() / "restarted"));
  first.send_signal(SIGKILL);
  first.wait(std::chrono::seconds(60));
  EXPECT_EQ(restarted(), program.string() + "\n--mode\nlocal\nfirst_process_ended=yes\n");
}

TEST_F(RestartStep, PackageThatCannotRunIsRefusedBeforeTheStop) {
  const fs::path program = place_program("quorvel-core");
  write_file(dir() / "downloads" / "a folder.run" / "x", "");
  struct Case {
    const char* what;
    std::string package;
    std::string error;
  } cases[] = {
      {"missing", (dir() / "downloads" / "QUORVEL_12.2.0_x64-setup.run").string(),
       "Failed to launch NSIS installer: No such file or directory"},
      {"relative", "QUORVEL_12.2.0_x64-setup.run",
       "Failed to launch NSIS installer: the update package path is not absolute: QUORVEL_12.2.0_x64-setup.run"},
      {"a folder", (dir() / "downloads" / "a folder.run").string(),
       "Failed to launch NSIS installer: the update package is not a regular file: " +
           (dir() / "downloads" / "a folder.run").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_step(program, {"--mode", "local"}, c.package);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find("step returned: ")), "step returned: " + c.error + "\n");
    // The restart file is written; nothing stopped, ran, ended or started again.
    EXPECT_EQ(read_test_file(product() / "update_restart.ini"), ini("1", "--mode local", "0"));
    EXPECT_FALSE(fs::exists(state() / "stopped"));
    EXPECT_FALSE(fs::exists(state() / "exit_code"));
    EXPECT_FALSE(fs::exists(state() / "restarted"));
    EXPECT_FALSE(fs::exists(marker()));
    fs::remove(state() / "first_pid");
  }
}

}  // namespace
}  // namespace quorvel::version_updater
