// The life-cycle, exit and settings commands through the real dispatcher, over real files in a
// temporary home and the cloud stand-in on loopback: the first run and its set-up, the launch
// context known without a core, version and platform, the language file, the autostart entry,
// the tray's language, and the two exits (the process's end and the relaunch recorded).

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/app/app_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "bin/desktop/first_run/start_flags.hpp"
#include "core_tray/tray_state.hpp"
#include "platform/folders.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "unit/desktop_shell_double.hpp"

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvel::testing::CloudOp;
using quorvel::testing::CloudSim;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("XDG_DESKTOP_DIR", (home_.path() / "Desktop").string());
    env_.set("TMPDIR", (home_.path() / "tmp").string());
    env_.set("QUORVEL_SECRET_SERVICE", "off");
    fs::create_directories(home_.path() / "tmp");
    set_command_executor(rt_->executor());
    AppCommandDeps deps;
    deps.clock = clock_;
    deps.arguments = [this] { return arguments_; };
    deps.exit_process = [this](int code) { exits_.push_back(code); };
    deps.relaunch = [this](const fs::path& program, const std::vector<std::string>& args) -> Status {
      relaunched_.emplace_back(program, args);
      return {};
    };
    deps.release_local_core_process = [this]() -> runtime::Task<void> {
      ++released_;
      co_return;
    };
    deps.stop_local_core = [this](std::optional<std::string> user, std::optional<std::string>) -> runtime::Task<void> {
      stops_.push_back(user);
      co_return;
    };
    deps.machine_id = [] { return std::optional<std::string>("m-1"); };
    register_app_commands(std::move(deps));
    auto http = net::HttpClient::create(rt_->executor());
    state_ = make_app_state(std::make_shared<DesktopExchangeClient>(), std::make_shared<EmailService>(),
                            http.value());
  }

  std::shared_ptr<testing::PendingAnswer> start(const std::string& name, json args = json::object()) {
    auto answer = std::make_shared<testing::PendingAnswer>();
    CommandCall call;
    call.name = name;
    call.args = std::move(args);
    call.origin = testing::local_origin();
    call.answer = answer->channel();
    EXPECT_TRUE(invoke_handler(*shell_, state_, std::move(call)));
    return answer;
  }

  Result<json> call(const std::string& name, json args = json::object()) {
    auto got = start(name, std::move(args))->wait(30s);
    if (!got) return Error("no answer");
    return *got;
  }

  fs::path local_data() const { return home_.path() / "data" / "QUORVEL"; }

  // A runtime per test: an exit command begins the program's stop on its runtime, after
  // which that runtime starts no more tasks, as in the program.
  std::unique_ptr<runtime::Runtime> rt_ = std::make_unique<runtime::Runtime>(2);
  quorvel::testing::ScopedEnv env_;
  quorvel::testing::TempDir home_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<WindowRecordingShell> shell_ = std::make_shared<WindowRecordingShell>();
  std::shared_ptr<AppState> state_;
  std::vector<std::string> arguments_{"/opt/quorvel/quorvel"};
  std::vector<int> exits_;
  std::vector<std::pair<fs::path, std::vector<std::string>>> relaunched_;
  int released_ = 0;
  std::vector<std::optional<std::string>> stops_;
};

TEST_F(AppCommands, FirstRunSetupWritesTheFlagAndLaterChecksSayNo) {
  EXPECT_EQ(call("check_is_first_run").value(), json(true));
  auto steps = call("run_first_run_setup");
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_EQ(*steps, json::parse(R"([{"step":"shortcut","success":true,"message":"Desktop icon ready","can_continue":true}])"));
  EXPECT_TRUE(fs::exists(home_.path() / "Desktop" / "QUORVEL.desktop"));
  EXPECT_EQ(read(home_.path() / "config" / "com.quorvel.app" / "first_run_completed"), "completed");
  EXPECT_EQ(call("check_is_first_run").value(), json(false));
}

TEST_F(AppCommands, ASetupWithoutADesktopStillCompletes) {
  // The desktop folder's place is taken by a file: no shortcut can be made.
  std::ofstream(home_.path() / "Desktop") << "not a folder";
  auto steps = call("run_first_run_setup");
  ASSERT_TRUE(steps) << steps.error();
  EXPECT_EQ((*steps)[0]["message"], "Setup completed");
  EXPECT_EQ((*steps)[0]["success"], true);
  EXPECT_EQ(call("check_is_first_run").value(), json(false));
}

TEST_F(AppCommands, AFirstRunCheckThatCannotMakeTheConfigFolderSaysWhy) {
  std::ofstream(home_.path() / "config") << "not a folder";
  auto answer = call("check_is_first_run");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("First-run check failed: App config directory oluşturulamadı", 0), 0u) << answer.error();
  auto setup = call("run_first_run_setup");
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().rfind("First-run setup failed: App config directory oluşturulamadı", 0), 0u);
}

TEST_F(AppCommands, LaunchFlagsAndAnUpdateRuleOutTheFirstRun) {
  arguments_ = {"/opt/quorvel/quorvel", "--from-tray"};
  EXPECT_EQ(call("check_is_first_run").value(), json(false));

  // The launch context after an update: the flag file is consumed, the first run is over.
  fs::create_directories(local_data());
  std::ofstream(local_data() / "post_update.flag") << "1";
  arguments_ = {"/opt/quorvel/quorvel"};
  auto context = call("get_launcher_launch_context");
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->at("isPostUpdate"), true);
  EXPECT_EQ(context->at("isFirstRun"), false);
  EXPECT_EQ(context->at("fromTray"), false);
  EXPECT_EQ(context->at("localRunning"), false);
  EXPECT_EQ(context->at("hostType"), "LOCAL");
  EXPECT_TRUE(context->at("savedTokenData").is_null());
  EXPECT_TRUE(context->at("activePanel").is_null());
  EXPECT_FALSE(fs::exists(local_data() / "post_update.flag"));
  EXPECT_EQ(call("get_launcher_launch_context")->at("isPostUpdate"), false);
}

TEST_F(AppCommands, VersionPlatformAndTheLogCall) {
  EXPECT_EQ(call("get_app_version").value(), json("12.1.4"));
  EXPECT_EQ(call("get_platform").value(), json("linux"));
  EXPECT_EQ(call("initialize_app").value(), json(nullptr));
  for (const std::string& text : std::vector<std::string>{"", "x", std::string(100000, 'y')})
    EXPECT_EQ(call("log_message", {{"message", text}}).value(), json(nullptr));
  auto missing = call("log_message");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "command log_message missing required key message");
}

TEST_F(AppCommands, TheLanguageFileHoldsTheLastCodeTrimmedAndUpperCased) {
  const fs::path file = home_.path() / "config" / "quorvel" / "selected_lang.txt";
  ASSERT_TRUE(call("set_app_language", {{"lang", " tr "}}));
  EXPECT_EQ(read(file), "TR");
  ASSERT_TRUE(call("set_app_language", {{"lang", "pt"}}));
  EXPECT_EQ(read(file), "PT");
  ASSERT_TRUE(call("set_tray_language", {{"lang", " ru "}}));
  EXPECT_EQ(core_tray::tray_language(), "RU");
}

TEST_F(AppCommands, AutostartEntryComesAndGoes) {
  const fs::path entry = home_.path() / "config" / "autostart" / "quorvel.desktop";
  EXPECT_EQ(call("get_os_autostart").value(), json(false));
  ASSERT_TRUE(call("set_os_autostart", {{"enable", true}}));
  const std::string text = read(entry);
  const std::string program = platform::program_path()->string();
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=QUORVEL\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Exec=\"" + program + "\"\n"), std::string::npos) << text;
  EXPECT_EQ(call("get_os_autostart").value(), json(true));
  ASSERT_TRUE(call("set_os_autostart", {{"enable", false}}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call("get_os_autostart").value(), json(false));
  EXPECT_EQ(call("set_os_autostart", {{"enable", false}}).value(), json(nullptr));

  // Any entry of that name counts, whatever it starts.
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/other\n";
  EXPECT_EQ(call("get_os_autostart").value(), json(true));
  for (const json& args : {json::object(), json{{"enable", "yes"}}}) {
    auto refused = call("set_os_autostart", args);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("enable"), std::string::npos);
  }
}

TEST_F(AppCommands, ExitLauncherOnlyLetsTheCoreGoAndEndsAfterItsDelay) {
  auto answer = start("exit_launcher_only");
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(released_, 1);
  EXPECT_EQ(shell_->exit_codes, std::vector<int>{0});
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_TRUE(exits_.empty());
  clock_->advance(200ms);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

class ExitAndRestart : public AppCommands {
 protected:
  void SetUp() override {
    AppCommands::SetUp();
    cloud_.add_user("USR1", "tok-1");
    cloud_.add_device("DEV1", "", "USR1");
    for (const auto& [name, value] : cloud_.client_environment()) env_.set(name, value);
    env_.set("VDS_API_BASE", cloud_.base_url());
    env_.set("AUTH_TOKEN", "tok-1");
    shell_->windows = {"main", "news_browser"};
    arguments_ = {"/opt/quorvel/quorvel", "--lang", "a b \"c\" 'd'", ""};
  }
  CloudSim cloud_;
};

TEST_F(ExitAndRestart, WithoutArgumentsOnlyTheCoreStopsBeforeTheRelaunch) {
  ASSERT_TRUE(call("exit_and_restart_desktop"));
  EXPECT_EQ(stops_, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(cloud_.request_count(CloudOp::push) + cloud_.request_count(CloudOp::heartbeat) +
                cloud_.request_count(CloudOp::update_status),
            0u);
  std::vector<std::string> closed = shell_->closed;
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"main", "news_browser"}));
  // The new instance starts as at an ordinary start: none of this one's arguments.
  ASSERT_EQ(relaunched_.size(), 1u);
  EXPECT_EQ(relaunched_[0].first, *platform::program_path());
  EXPECT_EQ(relaunched_[0].second, std::vector<std::string>{});
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(ExitAndRestart, TheStartFlagsOfThisInstanceDoNotReachTheNewOne) {
  // Started from the tray, after an update or for the uninstall's preflight: a log-out's
  // restart must not take the same road again (polling the core just stopped, the uninstall
  // dialog, the resume of the session the user just left).
  arguments_ = {"/opt/quorvel/quorvel", "--from-tray", "--uninstall-preflight", "--post-update", "--auto-resume"};
  ASSERT_TRUE(call("exit_and_restart_desktop"));
  ASSERT_EQ(relaunched_.size(), 1u);
  EXPECT_EQ(relaunched_[0].second, std::vector<std::string>{});
}

TEST_F(ExitAndRestart, TheDeviceGoesOfflineAndTheUserInactive) {
  ASSERT_TRUE(call("exit_and_restart_desktop", {{"userCode", "USR1"}, {"deviceId", "DEV1"}}));
  auto pushes = cloud_.requests(CloudOp::push);
  ASSERT_EQ(pushes.size(), 1u);
  const json offline = pushes[0].json_body();
  EXPECT_EQ(offline["status"], "offline");
  EXPECT_EQ(offline["active"], false);
  EXPECT_EQ(offline["userCode"], "USR1");
  EXPECT_EQ(offline["lastSeen"], clock_->now_ms());
  EXPECT_EQ(pushes[0].param("deviceId"), std::optional<std::string>("DEV1"));
  auto beats = cloud_.requests(CloudOp::heartbeat);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].param("status"), std::optional<std::string>("STOPPED"));
  EXPECT_EQ(beats[0].param("hostType"), std::optional<std::string>("LOCAL"));
  auto updates = cloud_.requests(CloudOp::update_status);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].body,
            R"({"userCode":"USR1","UserCode":"USR1","isActive":false,"isUser":false,"force":true,"machineId":"m-1","deviceId":"DEV1"})");
  EXPECT_EQ(stops_, (std::vector<std::optional<std::string>>{"USR1"}));
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(ExitAndRestart, ABlankDeviceSendsNoPushAndNoHeartbeat) {
  ASSERT_TRUE(call("exit_and_restart_desktop", {{"userCode", "USR1"}, {"deviceId", "   "}}));
  EXPECT_EQ(cloud_.request_count(CloudOp::push), 0u);
  EXPECT_EQ(cloud_.request_count(CloudOp::heartbeat), 0u);
  auto updates = cloud_.requests(CloudOp::update_status);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].json_body()["deviceId"], "");
}

TEST_F(ExitAndRestart, AForeignCloudAddressGivesWayToTheBuiltInOne) {
  // The built-in address is the cloud setting, which points at the stand-in here.
  env_.set("VDS_API_BASE", "https://evil.example");
  ASSERT_TRUE(call("exit_and_restart_desktop", {{"userCode", "USR1"}, {"deviceId", "DEV1"}}));
  EXPECT_EQ(cloud_.request_count(CloudOp::update_status), 1u);
  EXPECT_EQ(cloud_.request_count(CloudOp::push), 1u);
  EXPECT_EQ(relaunched_.size(), 1u);
  EXPECT_EQ(exits_, std::vector<int>{0});
}

}  // namespace
}  // namespace quorvel::desktop
