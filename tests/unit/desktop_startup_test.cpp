// The desktop program's start-up without a display: start flags, .env rules, the cloud
// address of the ordered exit, the listeners' payloads, the second start, the watchdog
// and the background tasks on the manual clock, and the set-up hook against a recording
// shell.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/shell/app_config.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "bin/desktop/startup/background.hpp"
#include "bin/desktop/startup/entry.hpp"
#include "bin/desktop/startup/listeners.hpp"
#include "bin/desktop/startup/second_start.hpp"
#include "bin/desktop/startup/setup_app.hpp"
#include "bin/desktop/startup/uninstall_handback.hpp"
#include "bin/desktop/startup/watchdog.hpp"
#include "platform/system_awake.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using Op = WindowRequest::Op;

using quorvel::testing::ScopedEnv;

// The mode is set after writing because a newly created file gets its rights from the process's
// umask. The .env tests depend on the exact bits: 0600 is accepted, and 0664 makes the loader
// ignore the file. The stream is a temporary, so the text is on disk before chmod runs.
void write_file(const std::filesystem::path& p, const std::string& text, mode_t mode = 0600) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
  ::chmod(p.c_str(), mode);
}

// ---- start flags ----

TEST(DesktopStartFlags, OnlyWholeCaseSensitiveFlagsCount) {
  struct Case {
    std::vector<std::string> args;
    bool from_tray;
    bool preflight;
    bool automation = false;
  };
  // An argument must equal the flag as a whole. A different case, a value after an equals sign,
  // extra letters or missing dashes make it an unknown argument, which sets nothing. The flags are
  // independent of each other and of their order, as the two rows with both flags show.
  const std::vector<Case> cases = {
      {{"quorvel"}, false, false},
      {{"quorvel", "--from-tray", "--uninstall-preflight"}, true, true},
      {{"quorvel", "--uninstall-preflight", "--from-tray"}, true, true},
      {{"quorvel", "--FROM-TRAY"}, false, false},
      {{"quorvel", "--from-tray=1"}, false, false},
      {{"quorvel", "--from-trayx", "--uninstall-preflightx"}, false, false},
      {{"quorvel", "--crash-recovery"}, false, false},
      {{"quorvel", "--uninstall-preflight"}, false, true},
      {{"quorvel", "--automation"}, false, false, true},
      {{"quorvel", "--from-tray", "--automation"}, true, false, true},
      {{"quorvel", "--AUTOMATION", "--automation=1", "-automation", "automation"}, false, false, false},
  };
  for (const auto& c : cases) {
    const auto flags = scan_start_flags(c.args);
    EXPECT_EQ(flags.from_tray, c.from_tray) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.uninstall_preflight, c.preflight) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flags.automation, c.automation) << ::testing::PrintToString(c.args);
  }
  // Pins the size, so a change that adds to or takes from these arguments has to be made here too.
  EXPECT_EQ(kBrowserArguments.size(), 151u);
}

// ---- .env files ----

TEST(DesktopEnvFiles, EnvironmentWinsThenWorkingFolderThenProgramFolder) {
  // Three sources give ADMIN_EMAIL, two give API_URL and one gives VDS_API_BASE, so each check
  // below shows one step of the precedence. The start folder is work/sub while the file lies in
  // work, which makes the loader climb to a parent.
  quorvel::testing::TempDir tmp;
  const auto work = tmp.path() / "work" / "sub";
  const auto program = tmp.path() / "bin";
  std::filesystem::create_directories(work);
  // The working folder's file is found in a parent.
  write_file(tmp.path() / "work" / ".env",
             "API_URL=https://api.from-work.example\nADMIN_EMAIL=work@example.com\nHOME=/evil\n"
             "CORE_IPC_SECRET=0123456789abcdef0123456789abcdef0123\n");
  write_file(program / ".env",
             "API_URL=https://api.from-program.example\nVDS_API_BASE=https://api.quorvel.com\n"
             "ADMIN_EMAIL=program@example.com\nDEVICE_SECRET=s3cret\n");
  // An absent value removes the variable for the test. Without that, a value from the shell that
  // runs the tests would win over both files and the checks would say nothing about them.
  ScopedEnv api("API_URL", std::nullopt);
  ScopedEnv admin("ADMIN_EMAIL", std::string("env@example.com"));
  ScopedEnv vds("VDS_API_BASE", std::nullopt);
  ScopedEnv secret("DEVICE_SECRET", std::nullopt);
  ScopedEnv ipc("CORE_IPC_SECRET", std::nullopt);
  // Taken before the load, to be compared after it. The working folder's file tries to set HOME,
  // and the variable must keep its value.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  load_desktop_env_files(work, program);
  EXPECT_STREQ(std::getenv("ADMIN_EMAIL"), "env@example.com");             // environment wins
  EXPECT_STREQ(std::getenv("API_URL"), "https://api.from-work.example");    // working folder next
  EXPECT_STREQ(std::getenv("VDS_API_BASE"), "https://api.quorvel.com");     // program folder only
  EXPECT_STREQ(std::getenv("DEVICE_SECRET"), "s3cret");
  // The same kind of file may set DEVICE_SECRET, checked above, but not this name. The loader thus
  // decides by the variable's name and does not take over a file's lines wholesale.
  EXPECT_EQ(std::getenv("CORE_IPC_SECRET"), nullptr);                       // not a file's to set
  EXPECT_EQ(std::string(std::getenv("HOME") ? std::getenv("HOME") : ""), home);
}

TEST(DesktopEnvFiles, FilesOthersMayWriteAreIgnoredAndMissingFilesAreFine) {
  quorvel::testing::TempDir tmp;
  // The file's line is well formed, and its mode 0664 lets the group write to it. The mode is then
  // what keeps API_URL unset below.
  write_file(tmp.path() / "w" / ".env", "API_URL=https://api.group-writable.example\n", 0664);
  ScopedEnv api("API_URL", std::nullopt);
  load_desktop_env_files(tmp.path() / "w", std::nullopt);
  EXPECT_EQ(std::getenv("API_URL"), nullptr);
  // No .env anywhere below an empty folder and no program folder: nothing happens.
  load_desktop_env_files(tmp.path() / "nothing", tmp.path() / "missing");
  EXPECT_EQ(std::getenv("API_URL"), nullptr);
  // A malformed line ends the file; the lines before it stay applied.
  write_file(tmp.path() / "m" / ".env", "API_URL=https://api.first.example\nthis is not a line\nADMIN_EMAIL=x@y\n");
  // Starts absent so that the line after the malformed one can be observed: API_URL stands before
  // the break and is applied, ADMIN_EMAIL stands after it and stays unset.
  ScopedEnv admin("ADMIN_EMAIL", std::nullopt);
  load_desktop_env_files(tmp.path() / "m", std::nullopt);
  EXPECT_STREQ(std::getenv("API_URL"), "https://api.first.example");
  EXPECT_EQ(std::getenv("ADMIN_EMAIL"), nullptr);
}

TEST(DesktopEnvFiles, ServiceMarkersAndAdminAddress) {
  {
    // Presence counts here, not the value. Each block fixes both variables, because a test run
    // started by systemd would inherit an INVOCATION_ID of its own.
    ScopedEnv inv("INVOCATION_ID", std::string(""));
    ScopedEnv sd("IS_SYSTEMD_SERVICE", std::nullopt);
    EXPECT_TRUE(runs_as_service());  // present though empty
  }
  {
    ScopedEnv inv("INVOCATION_ID", std::nullopt);
    ScopedEnv sd("IS_SYSTEMD_SERVICE", std::string("1"));
    EXPECT_TRUE(runs_as_service());
  }
  {
    ScopedEnv inv("INVOCATION_ID", std::string("\xff\xfe"));  // not UTF-8: counts as absent
    ScopedEnv sd("IS_SYSTEMD_SERVICE", std::nullopt);
    EXPECT_FALSE(runs_as_service());
  }
  runtime::Runtime rt(2);
  {
    ScopedEnv admin("ADMIN_EMAIL", std::nullopt);
    ScopedEnv api("API_URL", std::nullopt);
    // A missing admin address is no error: the service is still built, with its HTTP client and a
    // send address. With API_URL unset the send address is made from the default base.
    auto email = build_email_service(rt.executor());
    ASSERT_TRUE(email);
    EXPECT_FALSE(email->admin_email);
    EXPECT_TRUE(email->http.has_value());
    EXPECT_EQ(email->send_url, "https://api.quorvel.com/api/email?op=send");
  }
  {
    ScopedEnv admin("ADMIN_EMAIL", std::string("ops@example.com"));
    auto email = build_email_service(rt.executor());
    EXPECT_EQ(email->admin_email, std::optional<std::string>("ops@example.com"));
  }
}

// ---- the cloud address of the ordered exit ----

TEST(DesktopVdsApiBase, OnlyTheVendorOverHttpsOrLoopback) {
  struct Case {
    std::string value;
    std::optional<std::string> accepted;
  };
  // Accepted text comes back with a trailing slash removed, and with its path and letter case
  // kept; the host is compared without regard to case. Plain http passes for loopback hosts alone.
  // The vendor's name must be the whole host or follow a dot, so evilquorvel.com fails. User
  // information, a query or a fragment refuses the address, and so does port 99999, which is above
  // 65535.
  const std::vector<Case> cases = {
      {"https://api.quorvel.com", "https://api.quorvel.com"},
      {"https://api.quorvel.com/", "https://api.quorvel.com"},
      {"https://quorvel.com/base", "https://quorvel.com/base"},
      {"https://API.QUORVEL.COM", "https://API.QUORVEL.COM"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://localhost:9443/x", "https://localhost:9443/x"},
      {"http://[::1]:7000", "http://[::1]:7000"},
      {"http://api.quorvel.com", std::nullopt},          // vendor, but in clear
      {"https://evilquorvel.com", std::nullopt},         // not a subdomain
      {"https://quorvel.com.evil.net", std::nullopt},
      {"https://user@api.quorvel.com", std::nullopt},    // user information
      {"https://api.quorvel.com?x=1", std::nullopt},
      {"https://api.quorvel.com#f", std::nullopt},
      {"ftp://api.quorvel.com", std::nullopt},
      {"http://127.0.0.1.evil.net", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"https://api.quorvel.com:99999", std::nullopt},
      {"", std::nullopt},
      {"api.quorvel.com", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accepted_vds_api_base(c.value, "quorvel.com"), c.accepted) << c.value;

  ScopedEnv unset("VDS_API_BASE", std::nullopt);
  EXPECT_EQ(resolve_vds_api_base(), "https://api.quorvel.com");
  // A refused value does not stop the program: the default address is used instead. Each of these
  // objects replaces the value that the one before it set for the same variable.
  ScopedEnv bad("VDS_API_BASE", std::string("https://attacker.example"));
  EXPECT_EQ(resolve_vds_api_base(), "https://api.quorvel.com");
  // An accepted value goes through the same clean-up as in the table, so its trailing slash is
  // gone in the result.
  ScopedEnv good("VDS_API_BASE", std::string("http://127.0.0.1:4100/"));
  EXPECT_EQ(resolve_vds_api_base(), "http://127.0.0.1:4100");
}

// ---- listeners ----

TEST(DesktopListeners, BanUntilIsSecondsBelowTenToTheEleventh) {
  struct Case {
    std::string payload;
    std::optional<std::int64_t> ms;
  };
  // From 1 up to 99999999999 the number is taken as seconds and multiplied by 1000. From
  // 100000000000 on it is already milliseconds and stays as it is. Zero and negative numbers are
  // not scaled either: -7 stays -7. The largest signed 64-bit value still passes, one more is
  // refused. A text, a fraction, null, a missing field and broken JSON give no value.
  const std::vector<Case> cases = {
      {R"({"banUntil":5})", 5000},
      {R"({"banUntil":99999999999})", 99'999'999'999'000},
      {R"({"banUntil":100000000000})", 100'000'000'000},
      {R"({"banUntil":999999999999})", 999'999'999'999},
      {R"({"banUntil":1000000000000})", 1'000'000'000'000},
      {R"({"banUntil":0})", 0},
      {R"({"banUntil":-7})", -7},
      {R"({"banUntil":9223372036854775807})", 9'223'372'036'854'775'807},
      {R"({"banUntil":9223372036854775808})", std::nullopt},
      {R"({"banUntil":"5"})", std::nullopt},
      {R"({"banUntil":5.5})", std::nullopt},
      {R"({"banUntil":null})", std::nullopt},
      {R"({"other":5})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ban_until_ms(c.payload), c.ms) << c.payload;
}

TEST(DesktopListeners, LanguageCodesAndTheirHook) {
  struct Case {
    std::string payload;
    std::optional<std::string> code;
  };
  // Spaces around the code are dropped and its case is ignored. Both zh and zn give ZN, the form
  // the page's hook expects. A longer code such as ENG is not cut down to a known one, and a value
  // that is not a text gives nothing.
  const std::vector<Case> cases = {
      {R"({"language":" zh "})", "ZN"}, {R"({"language":"tr"})", "TR"},
      {R"({"language":"EN"})", "EN"},   {R"({"language":"ru"})", "RU"},
      {R"({"language":"zn"})", "ZN"},   {R"({"language":"de"})", std::nullopt},
      {R"({"language":"ENG"})", std::nullopt}, {R"({"language":5})", std::nullopt},
      {R"({})", std::nullopt},          {"{", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_code(c.payload), c.code) << c.payload;
  // The script tests for the hook before calling it, so a page that has not defined it yet ignores
  // the change without a script error.
  EXPECT_EQ(language_hook_script("ZN"),
            "if (window.__quorvel_update_target_lang) { window.__quorvel_update_target_lang('ZN'); }");
}

// ---- the uninstaller's hand-back file ----

TEST(DesktopUninstallHandback, OnlyAFileOfThisUsersIsTakenLockedAndToldTheOutcome) {
  quorvel::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "handback";
  std::ofstream(file) << "earlier";
  // The link points at a file that is accepted further down. The link itself is therefore the
  // reason for its refusal in the table.
  std::filesystem::create_symlink(file, dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "folder");
  const std::filesystem::path held = dir.path() / "held";
  std::ofstream(held) << "";
  // A flock lock belongs to the open file description, not to the process. That is why a lock
  // taken through this descriptor can stand in for another program's, although the code under test
  // opens the file in the same process.
  const int holder = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  const std::string arg = "--uninstall-handback=";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // These cases come before the successful one, which keeps its lock until the process ends. Each
  // of them gives false, without waiting: the file locked by another must not block the start.
  const Case refused[] = {
      {"no argument", {"quorvel", "--uninstall-preflight"}},
      {"an empty path", {"quorvel", arg}},
      {"no such file", {"quorvel", arg + (dir.path() / "missing").string()}},
      {"a symbolic link", {"quorvel", arg + (dir.path() / "link").string()}},
      {"a folder", {"quorvel", arg + (dir.path() / "folder").string()}},
      {"locked by another", {"quorvel", arg + held.string()}},
  };
  for (const Case& c : refused) EXPECT_FALSE(take_uninstall_handback(c.args)) << c.name;
  ::close(holder);

  ASSERT_TRUE(take_uninstall_handback({"quorvel", "--uninstall-preflight", arg + file.string()}));
  // Held for the process's life: the uninstaller's lock waits until it ends.
  const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A second description asks for a shared lock without waiting, and the exclusive one held since
  // the take refuses it. This is the state in which the uninstaller's own lock request would wait.
  EXPECT_NE(::flock(reader, LOCK_SH | LOCK_NB), 0);
  ::close(reader);
  tell_uninstall_handback("handed-back");
  std::ifstream in(file);
  // The file held an older text. The exact comparison shows that the outcome stands at the start
  // of the file, since an append would have left that text in front of it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "handed-back");
}

// ---- second start ----

TEST(DesktopSecondStart, FirstReasonWinsAndOnlyItsFlagIsSet) {
  struct Case {
    std::vector<std::string> args;
    std::optional<SecondStartReason> reason;
  };
  // The reason is chosen by rank and not by position. The uninstall request beats the others, then
  // come service-stopped and redirect-login with the same result, and from-tray counts when
  // neither is there. Misspelt flags give no reason at all.
  const std::vector<Case> cases = {
      {{"quorvel"}, std::nullopt},
      {{"quorvel", "--from-tray", "--uninstall-preflight"}, SecondStartReason::uninstall_preflight},
      {{"quorvel", "--from-tray", "--service-stopped"}, SecondStartReason::return_to_login},
      {{"quorvel", "--redirect-login"}, SecondStartReason::return_to_login},
      {{"quorvel", "--from-tray"}, SecondStartReason::from_tray},
      {{"quorvel", "--FROM-TRAY", "--from-tray=1", "--Service-Stopped"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto action = second_start_action(c.args);
    // Stops the test when the two sides differ in having a reason. The comparison inside the if
    // can then read the expected value without checking it again.
    ASSERT_EQ(action.has_value(), c.reason.has_value()) << ::testing::PrintToString(c.args);
    if (action) {
      EXPECT_EQ(action->reason, *c.reason);
    }
  }

  // Both flags are global to the process, so another test may have left them set. They are cleared
  // to make the checks below speak of this call alone.
  FROM_TRAY.store(false);
  UNINSTALL_PREFLIGHT.store(false);
  WindowRecordingShell shell;
  on_second_instance(shell, {"quorvel", "--from-tray", "--uninstall-preflight"}, "/tmp");
  // Two flags were passed, but the winning reason sets its own one and leaves the other untouched.
  // The page gets a single script to match.
  EXPECT_TRUE(UNINSTALL_PREFLIGHT.load());
  EXPECT_FALSE(FROM_TRAY.load());
  ASSERT_EQ(shell.evals.size(), 1u);
  EXPECT_EQ(shell.evals[0].script,
            "if (window.openSafeUninstallModal) { window.openSafeUninstallModal({ fromNsisPreflight: true }); }");
  // The order is part of the check: a window is shown and unminimised before it is given the
  // focus.
  ASSERT_EQ(shell.requests.size(), 3u);
  EXPECT_EQ(shell.requests[0].op, Op::show);
  EXPECT_EQ(shell.requests[1].op, Op::unminimize);
  EXPECT_EQ(shell.requests[2].op, Op::focus);

  // Without the login hook the page reloads.
  WindowRecordingShell stopped;
  on_second_instance(stopped, {"quorvel", "--service-stopped"}, "/");
  ASSERT_EQ(stopped.evals.size(), 1u);
  EXPECT_NE(stopped.evals[0].script.find("else { window.location.reload(); }"), std::string::npos);

  // No arguments: only raised.
  WindowRecordingShell plain;
  on_second_instance(plain, {"quorvel"}, "/");
  EXPECT_TRUE(plain.evals.empty());
  EXPECT_EQ(plain.requests.size(), 3u);

  // The main window is gone: nothing at all, not even a flag.
  FROM_TRAY.store(false);
  WindowRecordingShell gone;
  // Without its main window the shell has nothing to raise. Clearing the recorder's window set
  // brings that about, and from-tray must then not be remembered for a window that is not there.
  gone.windows.clear();
  on_second_instance(gone, {"quorvel", "--from-tray"}, "/");
  EXPECT_FALSE(FROM_TRAY.load());
  EXPECT_TRUE(gone.evals.empty());
  EXPECT_TRUE(gone.requests.empty());

  // The line quotes each argument and puts the list in brackets, so an argument with a space or an
  // empty one can still be told apart. The folder follows without quotes.
  EXPECT_EQ(second_start_line({"quorvel", "--from-tray"}, "/home/u"),
            "QUORVEL, [\"quorvel\", \"--from-tray\"], /home/u");
}

// ---- watchdog ----

TEST(DesktopWatchdog, SilenceThresholdAndEscalationTable) {
  // The check is fed two clocks: a steady time point for measuring how long something lasts, and
  // wall-clock milliseconds in which the heartbeat's stamp is written. Passing both in lets the
  // table below try clock changes without waiting.
  const runtime::Clock::time_point t0{};
  const std::int64_t wall0 = 1'700'000'000'000;
  struct Case {
    std::uint64_t age_ms;
    WatchdogAction action;
  };
  // A fresh state per row: the first sighting of a stamp of that age.
  for (const Case& c : std::vector<Case>{{179'999, WatchdogAction::none},
                                         {180'000, WatchdogAction::reload},
                                         {5'000, WatchdogAction::none}}) {
    WatchdogState state;
    state.started = t0;
    const auto now = t0 + 300s;
    // The stamp is the wall time minus the row's age. At 179999 ms nothing happens, at 180000 ms
    // the first reload is due, so the limit itself already counts as silent.
    auto step = watchdog_check(state, static_cast<std::uint64_t>(wall0) - c.age_ms, wall0, now);
    EXPECT_EQ(step.action, c.action) << c.age_ms;
  }
  // No heartbeat yet: warning only from 181 s after the start, never an escalation.
  WatchdogState state;
  state.started = t0;
  // A stamp of 0 means that no heartbeat has come yet. The time since the start is used then: 180
  // s is still quiet and 181 s warns. The attempts stay at 0, so a slow first start does not bring
  // the page closer to a reload.
  EXPECT_EQ(watchdog_check(state, 0, wall0, t0 + 180s).action, WatchdogAction::none);
  EXPECT_EQ(watchdog_check(state, 0, wall0, t0 + 181s).action, WatchdogAction::startup_warning);
  EXPECT_EQ(state.attempts, 0u);
  // A stamp from the future (clock set back) is fresh; the clock set back after a
  // heartbeat does not make it silent, and set forward does not either.
  WatchdogState back;
  // The stamp lies an hour ahead of the wall clock. It is first seen at 75 s, and from then on its
  // age runs on the steady clock. At 90 s the wall clock has jumped two hours ahead, yet just 15 s
  // have passed. At 255 s the same stamp is 180 s old and a reload is due, although the wall clock
  // is still behind it.
  back.started = t0;
  EXPECT_EQ(watchdog_check(back, wall0 + 3'600'000, wall0, t0 + 75s).action, WatchdogAction::none);
  EXPECT_EQ(watchdog_check(back, wall0 + 3'600'000, wall0 + 7'200'000, t0 + 90s).action,
            WatchdogAction::none);
  EXPECT_EQ(watchdog_check(back, wall0 + 3'600'000, wall0, t0 + 75s + 180s).action,
            WatchdogAction::reload);
}

TEST(DesktopWatchdog, SilentPageIsReloadedThenNavigatedThenTheProcessEnds) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto shell = std::make_shared<WindowRecordingShell>();
  auto heartbeat = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<int> exit_code{-1};
  // Stands in for ending the process, so the test can watch the last stage and carry on.
  auto exit_fn = [&exit_code](int code) { exit_code.store(code); };
  log::Capture capture;
  runtime::spawn(rt.executor(), run_frontend_watchdog(shell, heartbeat, clock, exit_fn), "watchdog");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(60s);  // grace
  // A heartbeat arrives; then the page goes silent.
  heartbeat->store(static_cast<std::uint64_t>(clock->now_ms()));
  // Checks at 15 s steps: the first at which 180 s passed is the 12th (180 s).
  for (int i = 0; i < 11; ++i) {
    // Each advance waits for the watchdog to be asleep again, so one step of 15 s makes one check.
    // These eleven bring the silence to 165 s, which is still too short for an action.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(15s);
  }
  EXPECT_TRUE(shell->evals_copy().empty());
  // The stages by silence: reload at 180 s and 195 s, navigate at 210 s and 225 s, then the end of
  // the process at 240 s. A page that is merely stuck gets two chances at the milder step before
  // the stronger one.
  std::vector<std::string> expected = {std::string(kReloadScript), std::string(kReloadScript),
                                       std::string(kNavigateScript), std::string(kNavigateScript)};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(15s);
    auto evals = shell->evals_copy();
    ASSERT_EQ(evals.size(), i + 1);
    EXPECT_EQ(evals[i].script, expected[i]);
    EXPECT_EQ(evals[i].label, "main");
  }
  // After four attempts the process is still meant to run. The fifth silent check below is the one
  // that calls the exit function, with code 1.
  EXPECT_EQ(exit_code.load(), -1);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(15s);
  EXPECT_TRUE(quorvel::testing::eventually([&] { return exit_code.load() == 1; }));
  bool saw_stage3 = false, saw_attempt1 = false;
  // The log must carry the silence in seconds, 180 with the first attempt and 240 at the last
  // stage. The stage 3 message is matched by its beginning, the first attempt by its full text.
  for (const auto& r : capture.records()) {
    if (r.message.find("❌ [WATCHDOG Aşama 3] WebProcess 240 saniyedir kilitli/çökmüş!") == 0) saw_stage3 = true;
    if (r.message == "⚠️ [WATCHDOG] Frontend heartbeat eksik (180 saniyedir yanıt yok, Deneme: 1)!")
      saw_attempt1 = true;
  }
  EXPECT_TRUE(saw_stage3);
  EXPECT_TRUE(saw_attempt1);
}

TEST(DesktopWatchdog, FreshHeartbeatResetsTheCount) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto shell = std::make_shared<WindowRecordingShell>();
  auto heartbeat = std::make_shared<std::atomic<std::uint64_t>>(0);
  log::Capture capture;
  runtime::spawn(rt.executor(), run_frontend_watchdog(shell, heartbeat, clock, [](int) {}), "watchdog");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(60s);
  heartbeat->store(static_cast<std::uint64_t>(clock->now_ms()));
  // The stamp is as old as the clock has moved since it was stored. Thirteen steps make 195 s, and
  // the last two of them, at 180 s and 195 s, are the silent ones that give two reloads.
  for (int i = 0; i < 13; ++i) {  // two silent checks: 180 s and 195 s
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(15s);
  }
  EXPECT_EQ(shell->evals_copy().size(), 2u);
  // The new stamp is set 4 s in the past. The next check comes 15 s later and sees it 19 s old,
  // which is the delay the recovery message names.
  heartbeat->store(static_cast<std::uint64_t>(clock->now_ms() - 4'000));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(15s);
  bool recovered = false;
  for (const auto& r : capture.records())
    if (r.message == "✅ [WATCHDOG] Frontend canlılığı başarıyla geri geldi (Gecikme 19s idi).") recovered = true;
  EXPECT_TRUE(recovered);
  // Silent again (the stamp was 19 s old): stage 1 again at 184 s, a reload.
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(15s);
  }
  auto evals = shell->evals_copy();
  // Eleven steps after the stamp was 19 s old make 184 s, the tenth having reached just 169 s. Had
  // the count not been reset, this third attempt would have been a navigate; a reload shows that
  // the stages began again.
  ASSERT_EQ(evals.size(), 3u);
  EXPECT_EQ(evals[2].script, kReloadScript);
}

// ---- wake-lock guard, window modes, keep-alive ----

TEST(DesktopAwakeGuard, RenewsEveryFiveSecondsOnlyWhileOn) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
  // The backend is global to the process and refers to locals of this test. It has to be taken out
  // again at the end, before those locals go away.
  platform::set_system_awake_backend([&](bool keep) {
    EXPECT_TRUE(keep);
    ++calls;
    return !refuse.load();
  });
  auto enabled = std::make_shared<runtime::AsyncLocked<bool>>(true);
  log::Capture capture;
  runtime::spawn(rt.executor(), run_awake_guard(enabled, clock), "awake guard");
  // A sleeper on the clock means that the guard has finished its first tick, so the call count can
  // be read without a race.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(calls.load(), 1);  // the first tick fires at once
  clock->advance(5s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(calls.load(), 2);
  {
    // The lock is held in a block of its own and released before the clock moves. The guard needs
    // the same lock to read the switch on its next tick.
    auto g = rt.block_on(enabled->lock());
    *g = false;
  }
  clock->advance(5s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(5s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(calls.load(), 2);  // off: no system call at all
  {
    auto g = rt.block_on(enabled->lock());
    *g = true;
  }
  // From here the backend says no. The first refusal is call 3 and is logged at once.
  refuse.store(true);
  clock->advance(5s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(calls.load(), 3);
  // A system that keeps refusing (no session service): the warning once, then once a minute
  // with the count of the refusals it stands for.
  for (int i = 0; i < 12; ++i) {
    clock->advance(5s);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  // Twelve more ticks of 5 s make 60 s and bring the calls from 3 to 15. The guard thus keeps
  // trying every time; it is the logging that is held back. The second warning comes with the
  // twelfth of these refusals and names that number.
  EXPECT_EQ(calls.load(), 15);
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.message.starts_with("⚠️ [AwakeGuard Monitor]")) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "⚠️ [AwakeGuard Monitor] Sleep inhibitor refresh failed: the system refused",
                          "⚠️ [AwakeGuard Monitor] Sleep inhibitor refresh failed: the system refused (repeated 12 "
                          "times)"}));
  platform::set_system_awake_backend(nullptr);
}

TEST(DesktopAwakeGuard, ARenewalThatMetASwitchOffGivesItsInhibitorBack) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto enabled = std::make_shared<runtime::AsyncLocked<bool>>(true);
  std::mutex mutex;
  std::vector<bool> calls;
  // The user switches the wake lock off while the guard's renewal is in the system call (the
  // switch-off's own release already done): the renewal's inhibitor must not stay held.
  platform::set_system_awake_backend([&](bool keep) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(keep);
    }
    if (keep) {
      // This runs inside the guard's own system call, so waiting for the lock here could block for
      // good if the guard held it. try_lock does not wait, and it succeeds when the guard has let
      // go of the switch before calling the system.
      auto flag = enabled->try_lock();
      if (flag) *flag = false;
    }
    return true;
  });
  runtime::spawn(rt.executor(), run_awake_guard(enabled, clock), "awake guard");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  {
    std::lock_guard lock(mutex);
    // The first call is the renewal. The second, with false, follows because the guard looks at
    // the switch again after the call, finds it off and gives back what it has just taken.
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  }
  // Off from then on: nothing more is asked.
  clock->advance(5s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  }
  platform::set_system_awake_backend(nullptr);
}

// No backend of a test's: the guard asks the session itself. With neither bus reachable the
// warning names both ways (logind's lock, the screen saver's inhibit) and why each failed.
TEST(DesktopAwakeGuard, NamesWhatTheSessionRefused) {
  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv env;
  // Both addresses name sockets in an empty temporary folder. The connections fail at once,
  // whatever buses the machine running the test has.
  env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string());
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-session-bus").string());
  // Null takes out a backend set by a test, so the guard uses its own way of asking the system.
  platform::set_system_awake_backend(nullptr);
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto enabled = std::make_shared<runtime::AsyncLocked<bool>>(true);
  log::Capture capture;
  runtime::spawn(rt.executor(), run_awake_guard(enabled, clock), "awake guard");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  std::vector<std::string> warnings;
  for (const auto& r : capture.records())
    if (r.message.starts_with("⚠️ [AwakeGuard Monitor]")) warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 1u);
  // The two attempts are joined in one warning: the logind failure comes first, the screen saver's
  // after the semicolon. The reasons themselves differ from system to system and are not compared.
  EXPECT_EQ(warnings[0].rfind("⚠️ [AwakeGuard Monitor] Sleep inhibitor refresh failed: logind Inhibit failed: ", 0), 0u)
      << warnings[0];
  EXPECT_NE(warnings[0].find("; org.freedesktop.ScreenSaver.Inhibit failed: "), std::string::npos) << warnings[0];
  // That is the name of the Windows call for the same purpose, which has no place in a message on
  // this platform.
  EXPECT_EQ(warnings[0].find("SetThreadExecutionState"), std::string::npos);
}

TEST(DesktopWindowModes, PanelAndNormalLayouts) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  struct Case {
    bool enabled;
    std::optional<bool> show_assets;
    double height;
  };
  // The rows vary just the choice about the assets: false gives the height 168, true and no choice
  // give 750. The width is 400 in each of them.
  for (const Case& c : std::vector<Case>{{true, false, 168}, {true, true, 750}, {true, std::nullopt, 750}}) {
    auto shell = std::make_shared<WindowRecordingShell>();
    std::atomic<bool> done{false};
    // The coroutine reaches its captures through this closure object. The closure is therefore a
    // named local, and each round waits for done before it goes out of scope.
    auto run = [&]() -> runtime::Task<void> {
      co_await apply_window_mode(shell, c.enabled, c.show_assets, clock);
      done.store(true);
    };
    runtime::spawn(rt.executor(), run(), "mode");
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The flag is already set while the function is in its first pause, before the layout is
    // finished. The pauses are then released one by one, 350 ms and 50 ms.
    EXPECT_TRUE(VDS_WINDOW_MODE.load());
    clock->advance(350ms);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(50ms);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return done.load(); }));
    auto r = shell->requests_copy();
    // Searches from the end, so the last request of a kind is found. That is the one whose value
    // the window is left with if the layout sends the same kind more than once.
    auto find = [&](Op op) {
      for (auto it = r.rbegin(); it != r.rend(); ++it)
        if (it->op == op) return std::optional<WindowRequest>(*it);
      return std::optional<WindowRequest>();
    };
    ASSERT_TRUE(find(Op::set_size));
    EXPECT_EQ(find(Op::set_size)->width, 400);
    EXPECT_EQ(find(Op::set_size)->height, c.height);
    EXPECT_TRUE(find(Op::center));
    EXPECT_FALSE(find(Op::set_resizable)->flag);
    EXPECT_FALSE(find(Op::set_maximizable)->flag);
    EXPECT_FALSE(find(Op::set_closable)->flag);
    EXPECT_EQ(find(Op::set_min_size)->width, 100);
  }
  // Normal mode: maximised, resizable, no maximum, 800 x 600 minimum, shown and focused.
  auto shell = std::make_shared<WindowRecordingShell>();
  std::atomic<bool> done{false};
  auto run = [&]() -> runtime::Task<void> {
    co_await apply_window_mode(shell, false, std::nullopt, clock);
    done.store(true);
  };
  runtime::spawn(rt.executor(), run(), "normal");
  // The normal layout pauses twice as well, for 150 ms and 100 ms. An advance of less than the
  // pause would leave the function asleep and done would stay false.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(150ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(100ms);
  ASSERT_TRUE(quorvel::testing::eventually([&] { return done.load(); }));
  EXPECT_FALSE(VDS_WINDOW_MODE.load());
  std::vector<Op> ops;
  for (const auto& r : shell->requests_copy()) ops.push_back(r.op);
  const std::vector<Op> expected = {Op::set_fullscreen, Op::set_resizable, Op::set_maximizable,
                                    Op::set_max_size,   Op::set_min_size,  Op::maximize,
                                    Op::show,           Op::focus,         Op::set_closable};
  // The full sequence is compared, not just its members. The size limits are set before the window
  // is maximised, and showing comes before focusing.
  EXPECT_EQ(ops, expected);
  // Index 4 is the set_min_size entry of the sequence checked just above. A change to that order
  // has to move this index as well.
  EXPECT_EQ(shell->requests_copy()[4].width, 800);
  EXPECT_EQ(shell->requests_copy()[4].height, 600);
  // No main window: the flag is stored and nothing else happens.
  auto none = std::make_shared<WindowRecordingShell>();
  none->windows.clear();
  // Nobody moves the manual clock here, so a pause inside the function would keep this call from
  // returning. Coming back shows that it stops right after storing the flag.
  rt.block_on(apply_window_mode(none, true, std::nullopt, clock));
  EXPECT_TRUE(VDS_WINDOW_MODE.load());
  EXPECT_TRUE(none->requests_copy().empty());
  // The flag is global to the process and the last call left it set, so it is cleared for the
  // tests that follow.
  VDS_WINDOW_MODE.store(false);
}

TEST(DesktopKeepalive, OneTaskPingsEveryTenSecondsUntilStopped) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto shell = std::make_shared<WindowRecordingShell>();
  WindowKeepalive record;
  record.app = shell;
  start_window_keepalive(record, rt.executor(), clock);
  start_window_keepalive(record, rt.executor(), clock);  // already running: no second task
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Each running task would sleep on the clock by itself. One sleeper after two starts shows that
  // the second start added nothing.
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(10s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  {
    // The task emits its events on a runtime thread, so the recorder's list is read under the
    // recorder's own mutex.
    std::lock_guard lock(shell->mutex);
    ASSERT_EQ(shell->events.size(), 1u);
    EXPECT_EQ(shell->events[0].first, "window:keep-alive-ping");
    EXPECT_EQ(shell->events[0].second["source"], "window_manager");
    EXPECT_EQ(shell->events[0].second["timestamp"], clock->now_ms());
  }
  EXPECT_EQ(record.last_ping_ms->load(), clock->now_ms());
  // The task is asleep when the flag changes and looks at it after waking. The clock therefore has
  // to move once more, and no sleeper left on it shows that the task has ended.
  record.running->store(false);
  clock->advance(10s);  // one more ping at most, then it ends
  EXPECT_TRUE(quorvel::testing::eventually([&] { return clock->sleepers() == 0; }));
}

// ---- the set-up hook ----

TEST(DesktopSetup, StartsTasksPreparesMainAndWiresTheListeners) {
  runtime::Runtime rt(2);
  auto clock = std::make_shared<runtime::ManualClock>();
  auto shell = std::make_shared<WindowRecordingShell>();
  // The set-up closes the splash window, so the recorder is given one to close. The check on the
  // closed list below expects exactly that one.
  shell->windows.insert("splash");
  auto http = net::HttpClient::create(rt.executor());
  ASSERT_TRUE(http);
  auto state = make_app_state(std::make_shared<DesktopExchangeClient>(), std::make_shared<EmailService>(),
                              http.value(), clock);
  // The request queue as the set-up leaves it: worker started, handle attached.
  auto queue_ready = [&] {
    // try_lock keeps this probe from blocking on the set-up's own work. When the lock is taken the
    // result is empty and counts as not ready, and eventually asks again.
    auto manager = state->order_manager->try_lock();
    return manager && manager->processor_running->get() && manager->app_handle->get() != nullptr;
  };
  std::atomic<int> awake_calls{0};
  platform::set_system_awake_backend([&](bool) {
    ++awake_calls;
    return true;
  });
  std::atomic<int> exit_code{-1};
  std::atomic<bool> core_released{false};
  std::atomic<bool> version_checked{false};
  SetupServices services;
  services.executor = rt.executor();
  services.clock = clock;
  // Replaces the real end of the process, which would take the test down with it, by a stored
  // code.
  services.exit_process = [&](int code) { exit_code.store(code); };
  services.release_core_process = [&] { core_released.store(true); };
  services.startup_calls.version_check = [&]() -> runtime::Task<void> {
    version_checked.store(true);
    co_return;
  };
  setup_app(shell, state, services);

  // The queue, the wake lock and the version check are started as separate tasks with no fixed
  // order, so the three are polled together until each has been seen.
  EXPECT_TRUE(quorvel::testing::eventually([&] {
    return queue_ready() && awake_calls.load() >= 1 && version_checked.load();
  }));
  auto requests = shell->requests_copy();
  // The two requests read below must exist, and further ones may follow them. The main window gets
  // its title first and is then made not closable.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].op, Op::set_title);
  EXPECT_EQ(requests[0].text, "QUORVEL - Binance Grid Bot Trading Platform");
  EXPECT_EQ(requests[1].op, Op::set_closable);
  EXPECT_FALSE(requests[1].flag);
  EXPECT_EQ(shell->closed, std::vector<std::string>{"splash"});
  EXPECT_EQ(rt.block_on(state->grid_manager->lock())->app, shell);

  // Ban events reach the request queue in milliseconds (seconds below 10^11); a payload
  // that is not an integer is dropped. Of two bans the longer stands, whatever the order
  // the two tasks run in; the interface hears of each one stored.
  const std::int64_t now = clock->now_ms();
  // The division drops the part below a second, so the time stored for this ban is first_s * 1000
  // and can be up to 999 ms short of now plus 60 s. The second ban is given in milliseconds and
  // keeps its full value.
  const std::int64_t first_s = (now + 60'000) / 1000;
  const std::int64_t second_ms = now + 120'000;
  shell->emit_event("sync-ban-from-binance", nlohmann::json{{"banUntil", first_s}});
  shell->emit_event("sync-ban-from-binance", nlohmann::json::parse(R"({"banUntil":"5"})"));
  shell->emit_event("sync-ban-from-binance", nlohmann::json{{"banUntil", second_ms}});
  // A fill reported by the account stream becomes one line of the order flow.
  shell->emit_event("backend-order-filled",
                    nlohmann::json(R"({"X":"FILLED","s":"BTCUSDT","S":"BUY","L":"42000.5","z":"0.001","i":7})"));
  // Collects the payloads of one event by name under the recorder's lock. The copies can be looked
  // at afterwards while tasks go on emitting.
  auto events_named = [&](const std::string& name) {
    std::vector<nlohmann::json> out;
    std::lock_guard lock(shell->mutex);
    for (const auto& [event, payload] : shell->events)
      if (event == name) out.push_back(payload);
    return out;
  };
  EXPECT_TRUE(quorvel::testing::eventually([&] {
    auto manager = state->order_manager->try_lock();
    // An empty result of try_lock counts as not yet. Both conditions are awaited together because
    // the ban and the order line are handled independently of each other.
    return manager && order_manager::ban_end(*manager) == second_ms && !events_named("order-flow-log").empty();
  }));
  for (const auto& detected : events_named("ban-detected")) {
    // One or two of these events can come. If the longer ban is stored first, the shorter one
    // changes nothing and is not announced, so the check accepts either value and does not count
    // them.
    const std::int64_t until = detected.at("bannedUntil").get<std::int64_t>();
    EXPECT_TRUE(until == first_s * 1000 || until == second_ms) << detected.dump();
  }
  // The fill was emitted as a JSON text holding the object, not as the object itself, so the
  // listener has to parse that text. The message is then put together from its values FILLED,
  // BTCUSDT, BUY and 42000.5.
  EXPECT_EQ(events_named("order-flow-log").front(),
            (nlohmann::json{{"level", "info"}, {"message", "FILLED: BTCUSDT BUY @ 42000.5"}}));

  // A close request leaves the core running, asks the shell to exit with 0 and ends the
  // process 200 ms later in any case.
  ASSERT_EQ(shell->close_handlers.size(), 1u);
  // The close is the program's stop: the set-up's tasks end and their sleeps go with them, so
  // what is left on the clock is the close's own 200 ms.
  const auto closing_at = clock->monotonic();
  shell->close_handlers[0]();
  // Polled because the background tasks end on runtime threads, one after the other. As long as
  // one of them still sleeps with an earlier deadline, the next deadline is not the close's own
  // 200 ms.
  ASSERT_TRUE(quorvel::testing::eventually([&] {
    const auto next = clock->next_deadline();
    return next && *next == closing_at + 200ms;
  })) << clock->sleepers();
  EXPECT_TRUE(core_released.load());
  {
    std::lock_guard lock(shell->mutex);
    // The shell is asked to exit at once and a single time, while the forced end of the process is
    // still pending.
    EXPECT_EQ(shell->exit_codes, std::vector<int>{0});
  }
  EXPECT_EQ(exit_code.load(), -1);
  // At 199 ms the process must still be left to the shell's orderly exit. One more millisecond
  // completes the 200 and the forced end follows, also with code 0.
  clock->advance(199ms);
  EXPECT_EQ(exit_code.load(), -1);
  clock->advance(1ms);
  EXPECT_TRUE(quorvel::testing::eventually([&] { return exit_code.load() == 0; }));
  // The backend above counts into a local of this test, so it is removed before the test returns.
  platform::set_system_awake_backend(nullptr);
}

TEST(DesktopConfig, PolicyAndWindowSettings) {
  // The same function gives both policies. The development one adds unsafe-eval and the addresses
  // on port 1420. The shell test sees the release side in a real page, where eval is refused and a
  // fetch to that port is blocked.
  const std::string release = content_security_policy(false);
  const std::string dev = content_security_policy(true);
  EXPECT_EQ(release.rfind("default-src 'self' quorvel://localhost http://quorvel.localhost https://quorvel.localhost asset://localhost", 0), 0u)
      << release;
  // The neighbouring separators are part of the searched text. Finding it shows that the directive
  // holds these sources and nothing more, so an added unsafe-eval would fail the check.
  EXPECT_NE(release.find("; script-src 'self' 'unsafe-inline'; style-src"), std::string::npos);
  EXPECT_NE(dev.find("; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src"), std::string::npos);
  EXPECT_EQ(release.find("1420"), std::string::npos);
  EXPECT_NE(dev.find("https://ipc.localhost quorvel://localhost http://quorvel.localhost https://quorvel.localhost "
                     "http://127.0.0.1:1420 ws://127.0.0.1:1420 http://localhost:1420 ws://localhost:1420 "
                     "http://127.0.0.1:8765"),
            std::string::npos);
  EXPECT_NE(release.find("ws://localhost:8765 https://api.quorvel.com"), std::string::npos);
  const std::string last = "base-uri 'self'";
  // The policy ends with the last directive itself, without a closing semicolon. The loop below
  // relies on this to know where to stop.
  EXPECT_EQ(release.substr(release.size() - last.size()), last);
  EXPECT_NE(release.find("; object-src 'none'; base-uri 'self'"), std::string::npos);
  // Twelve directives, in order.
  std::vector<std::string> names;
  std::size_t pos = 0;
  // Cuts the policy at each semicolon and space and keeps the word before the first space as the
  // directive's name. When no further separator is found, the rest of the text is the last
  // directive and the loop ends. Otherwise the search goes on two characters later, past the
  // separator.
  while (pos < release.size()) {
    std::size_t end = release.find("; ", pos);
    std::string d = release.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    names.push_back(d.substr(0, d.find(' ')));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  const std::vector<std::string> expected = {"default-src", "script-src", "style-src", "font-src",
                                             "img-src",     "media-src",  "worker-src", "child-src",
                                             "frame-src",   "connect-src", "object-src", "base-uri"};
  // Comparing the list as a whole catches a directive that was lost, added twice or moved, which
  // the single searches above would not.
  EXPECT_EQ(names, expected);
  // The length stands in for the text here. The set-up test compares the full title that is sent
  // to the main window, and that title has these 43 characters.
  EXPECT_EQ(kMainWindowSettings.title.size(), 43u);
  // The shell test measures the same 435 x 860 inside the real page, so a change to these settings
  // has to be made in both places.
  EXPECT_EQ(kMainWindowSettings.width, 435);
  EXPECT_EQ(kMainWindowSettings.height, 860);
  EXPECT_EQ(app_page_url("launcher.html"), "quorvel://localhost/launcher.html");
}

}  // namespace
}  // namespace quorvel::desktop
