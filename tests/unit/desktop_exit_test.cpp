// The ordered exit against the cloud stand-in over loopback: which user and device are
// marked inactive, when the core is stopped, the state file fallbacks, a cloud that does
// not answer, and the windows closed before the process ends.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "auth/reports.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/account/account_commands.hpp"
#include "bin/desktop/startup/ordered_exit.hpp"
#include "runtime/runtime.hpp"
#include "support/desktop_window_shell.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::CloudOp;
using quorvel::testing::CloudSim;

class DesktopExit : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.add_user("USR1", "tok-1");
    cloud_.add_device("DEV1", "", "USR1");
    for (const auto& [name, value] : cloud_.client_environment()) env_.set(name, value);
    env_.set("VDS_API_BASE", cloud_.base_url());
    env_.set("AUTH_TOKEN", "tok-1");
    env_.set("HOME", home_.path().string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("QUORVEL_SECRET_SERVICE", "off");
    auto http = net::HttpClient::create(rt_.executor());
    state_ = make_app_state(std::make_shared<DesktopExchangeClient>(),
                            std::make_shared<EmailService>(), http.value());
    shell_->windows = {"main", "news_browser"};
  }

  struct Run {
    std::vector<std::optional<std::string>> core_stops;
    int webapp_closes = 0;
    std::vector<std::string> reports;
    int exit_code = -1;
  };

  Run run(const nlohmann::json& args, std::optional<std::string> saved_user = std::nullopt) {
    Run r;
    std::mutex m;
    ExitNeighbours n;
    n.stop_local_core = [&](std::optional<std::string> user, std::optional<std::string>) -> runtime::Task<void> {
      std::lock_guard lock(m);
      r.core_stops.push_back(user);
      co_return;
    };
    n.close_webapp_windows = [&]() -> runtime::Task<void> {
      ++r.webapp_closes;
      co_return;
    };
    n.saved_user_code = [saved_user] { return saved_user; };
    n.machine_id = [] { return std::optional<std::string>("m-123"); };
    n.report_login_status = [&](std::string user, std::optional<std::string>) -> runtime::Task<void> {
      std::lock_guard lock(m);
      r.reports.push_back(user);
      co_return;
    };
    n.vds_state_file = home_.path() / "config" / "quorvel" / "vds_state.json";
    n.exit_process = [&](int code) { r.exit_code = code; };
    rt_.block_on(exit_app(shell_, state_, exit_args_from_json(args), n));
    return r;
  }

  void write_state_file(const std::string& text) {
    std::filesystem::create_directories(home_.path() / "config" / "quorvel");
    std::ofstream(home_.path() / "config" / "quorvel" / "vds_state.json") << text;
  }

  runtime::Runtime rt_{2};
  CloudSim cloud_;
  quorvel::testing::ScopedEnv env_;
  quorvel::testing::TempDir home_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<WindowRecordingShell> shell_ = std::make_shared<WindowRecordingShell>();
};

TEST_F(DesktopExit, PlainExitLeavesTheCoreAndMarksTheUserInactive) {
  auto r = run(nlohmann::json{{"userCode", "USR1"}, {"deviceId", "DEV1"}, {"isVds", false}});
  EXPECT_TRUE(r.core_stops.empty());
  EXPECT_EQ(r.webapp_closes, 0);
  auto updates = cloud_.requests(CloudOp::update_status);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].status, 200) << updates[0].refusal;
  // The body's keys in the order the cloud's handler expects them.
  EXPECT_EQ(updates[0].body,
            R"({"userCode":"USR1","UserCode":"USR1","isActive":false,"isUser":false,"force":true,"machineId":"m-123","deviceId":"DEV1"})");
  EXPECT_EQ(updates[0].header("Authorization"), std::optional<std::string>("Bearer tok-1"));
  EXPECT_EQ(r.reports, std::vector<std::string>{"USR1"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> closed = shell_->closed;
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"main", "news_browser"}));
}

TEST_F(DesktopExit, TakeoverStopsTheCoreAndSendsNothing) {
  auto r = run(nlohmann::json{{"userCode", "USR1"}, {"isSessionTakeover", true}});
  ASSERT_EQ(r.core_stops.size(), 1u);
  EXPECT_EQ(r.core_stops[0], std::optional<std::string>("USR1"));
  EXPECT_EQ(cloud_.request_count(CloudOp::update_status), 0u);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(DesktopExit, StopServiceClosesThePanelStopsTheCoreAndStillMarksInactive) {
  auto r = run(nlohmann::json{{"userCode", "USR1"}, {"stopService", true}, {"deviceId", nullptr}});
  EXPECT_EQ(r.webapp_closes, 1);
  ASSERT_EQ(r.core_stops.size(), 1u);
  EXPECT_EQ(cloud_.request_count(CloudOp::update_status), 1u);
  EXPECT_EQ(cloud_.requests(CloudOp::update_status)[0].json_body()["deviceId"], "");
}

TEST_F(DesktopExit, IdentityFallsBackToTheTokenThenTheStateFile) {
  struct Case {
    nlohmann::json args;
    std::optional<std::string> saved;
    std::string state_file;
    std::optional<std::string> user;
    std::optional<std::string> device;
  };
  const std::vector<Case> cases = {
      {{{"userCode", "  "}, {"deviceId", "cleanup_user"}}, "USR9", R"({"userCode":"USR7","deviceId":"DEV7"})",
       "USR9", "DEV7"},
      {{{"deviceId", " cleanup_user "}}, std::nullopt, R"({"userCode":"USR7","deviceId":"DEV7"})", "USR7", "DEV7"},
      {{{"deviceId", " DEV2 "}}, std::nullopt, R"({"userCode":" ","deviceId":"DEV7"})", std::nullopt, " DEV2 "},
      {nlohmann::json::object(), std::nullopt, "not json", std::nullopt, std::nullopt},
      {nlohmann::json::object(), std::nullopt, R"({"userCode":5})", std::nullopt, std::nullopt},
      {{{"userCode", " USR1 "}}, "USR9", "", " USR1 ", std::nullopt},
  };
  for (const auto& c : cases) {
    write_state_file(c.state_file);
    ExitNeighbours n;
    n.saved_user_code = [&] { return c.saved; };
    n.vds_state_file = home_.path() / "config" / "quorvel" / "vds_state.json";
    auto id = resolve_exit_identity(exit_args_from_json(c.args), n);
    EXPECT_EQ(id.user_code, c.user) << c.args.dump();
    EXPECT_EQ(id.device_id, c.device) << c.args.dump();
  }
  // The default file is the roaming folder's.
  EXPECT_EQ(default_vds_state_file(), home_.path() / "config" / "quorvel" / "vds_state.json");
}

TEST_F(DesktopExit, NoUserAnywhereSendsNothingAndStillEnds) {
  auto r = run(nlohmann::json::object());
  EXPECT_EQ(cloud_.request_count(CloudOp::update_status), 0u);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(shell_->closed.size(), 2u);
}

// The completion line is out before the first window closes: the last window's end also ends
// the toolkit's main loop, and with it the process, before the exit's own next step.
TEST_F(DesktopExit, TheCompletionLineIsOutBeforeAnyWindowCloses) {
  const std::filesystem::path log = home_.path() / "stderr.txt";
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  std::vector<bool> line_out_at_close;
  shell_->on_close = [&](const std::string&) {
    std::fflush(stderr);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    line_out_at_close.push_back(text.find("✅ Application shutdown complete - exiting process") != std::string::npos);
  };
  auto r = run(nlohmann::json{{"userCode", "USR1"}, {"deviceId", "DEV1"}});
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(line_out_at_close, (std::vector<bool>{true, true}));
}

TEST_F(DesktopExit, ACloudThatDoesNotAnswerCostsTwoSeconds) {
  cloud_.script_fault(quorvel::testing::CloudFault::delayed(10s).on(CloudOp::update_status));
  const auto start = std::chrono::steady_clock::now();
  auto r = run(nlohmann::json{{"userCode", "USR1"}});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.reports, std::vector<std::string>{"USR1"});
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 5s);
}

TEST_F(DesktopExit, ARefusedUpdateIsPassedOver) {
  env_.set("AUTH_TOKEN", "not-a-token");
  auto r = run(nlohmann::json{{"userCode", "USR1"}, {"deviceId", "DEV1"}});
  auto updates = cloud_.requests(CloudOp::update_status);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].status, 401);
  EXPECT_EQ(r.reports, std::vector<std::string>{"USR1"});
  EXPECT_EQ(r.exit_code, 0);
}

// The program's own wiring: the account module reports the user inactive, under the
// user-record lock, after the exit's first request.
TEST_F(DesktopExit, TheAccountModuleReportsTheUserInactive) {
  auto account = account_context(*state_, runtime::system_clock());
  ExitNeighbours n;
  n.saved_user_code = [] { return std::optional<std::string>(); };
  n.machine_id = [] { return std::optional<std::string>("m-123"); };
  n.report_login_status = [account](std::string user_code, std::optional<std::string> machine_id) {
    return auth::report_user_inactive(*account, std::move(user_code), std::move(machine_id));
  };
  n.vds_state_file = home_.path() / "config" / "quorvel" / "vds_state.json";
  int exit_code = -1;
  n.exit_process = [&](int code) { exit_code = code; };
  rt_.block_on(exit_app(shell_, state_, exit_args_from_json(nlohmann::json{{"userCode", "USR1"}, {"deviceId", "DEV1"}}), n));
  EXPECT_EQ(exit_code, 0);
  auto updates = cloud_.requests(CloudOp::update_status);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].status, 200) << updates[1].refusal;
  EXPECT_EQ(updates[1].json_body(), (nlohmann::json{{"userCode", "USR1"}, {"UserCode", "USR1"}, {"isActive", false},
                                                    {"isUser", false}, {"force", true}, {"machineId", "m-123"}}));
  EXPECT_EQ(updates[1].param("userCode"), "USR1");
  EXPECT_FALSE(state_->user_record_lock->is_locked());
}

TEST(DesktopExitLine, OptionalFormOfEachArgument) {
  EXPECT_EQ(exit_entry_line(exit_args_from_json(nlohmann::json{
                {"isVds", true}, {"userCode", "U\"1"}, {"lang", "TR"}, {"stopService", false}})),
            "🚪 Exit command received, shutting down application (is_vds=Some(true), "
            "is_session_takeover=None, deviceId=None, userCode=Some(\"U\\\"1\"), lang=Some(\"TR\"), "
            "stop_service=Some(false))...");
}

}  // namespace
}  // namespace quorvel::desktop
