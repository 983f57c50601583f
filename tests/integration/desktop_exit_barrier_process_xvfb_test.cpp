// The desktop program's ordered exit as one barrier, on a virtual display against the cloud
// stand-in: the page asks for exit_app (when a second start hands the program --from-tray)
// while the set-up's start-up window task still waits for the cloud's version answer (held
// at the stand-in). Once the exit has begun that task goes no further: when its answer
// comes, no token renewal and no launcher-version report follow it, while the exit's own
// report that the user went inactive does reach the cloud, and the program ends with 0.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "ipc_auth/auth_token.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_exit_barrier_process_xvfb_test {

using namespace std::chrono_literals;

constexpr const char* kUser = "USR530001";
constexpr const char* kDevice = "QV5301";
constexpr const char* kToken = "desktop-exit-barrier-token-0123";
constexpr const char* kDeviceSecret = "desktop-exit-barrier-secret-012";
constexpr const char* kExitLine = "🚪 Exit command received, shutting down application";

bool have_display() { return std::getenv("DISPLAY") && *std::getenv("DISPLAY"); }

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The pages' console lines and the program's own both reach the error stream.
bool wait_for_error_text(ChildProcess& child, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (child.err_so_far().find(text) != std::string::npos) return true;
    child.wait_for_output("\x01", 20ms);  // pumps both streams
  }
  return child.err_so_far().find(text) != std::string::npos;
}

class DesktopExitBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display: run under xvfb-run (not installed?)";
    CloudSim::Options cloud_options;
    cloud_options.threads = 4;  // one held answer and one slow one leave room for the rest
    cloud_ = std::make_unique<CloudSim>(cloud_options);
    cloud_->add_user(kUser, kToken);
    cloud_->add_device(kDevice, kDeviceSecret, kUser);

    // A saved sign-in: the start-up window task reports the launcher's version after the
    // version check.
    std::filesystem::create_directories(home_.path() / "data");
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (home_.path() / "data").string())
        .set("HOME", home_.path().string())
        .set("QUORVEL_SECRET_SERVICE", "off");
    records::TokenData token;
    token.access_token = kToken;
    token.refresh_token = "desktop-exit-barrier-refresh";
    token.user_code = kUser;
    token.user_name = "Ada";
    token.email = "ada@example.test";
    ASSERT_TRUE(ipc_auth::save_auth_token(token));
  }

  ProcessOptions options(std::chrono::milliseconds exit_after) {
    std::ofstream(pages_.path() / "launcher.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head>"
           "<body><h1>QUORVEL</h1><script src=\"/page.js\"></script></body></html>";
    std::ofstream(pages_.path() / "page.js", std::ios::trunc)
        << "window.handleLaunchedFromTray = () => setTimeout(() => window.quorvel.invoke('exit_app', {userCode: '"
        << kUser << "', deviceId: '" << kDevice << "'}), " << exit_after.count() << ");\n"
           "console.log('PAGE READY ' + typeof window.quorvel);\n";
    ProcessOptions o;
    o.inherit_env = true;
    o.env["HOME"] = home_.path().string();
    o.env["XDG_DATA_HOME"] = (home_.path() / "data").string();
    o.env["XDG_CACHE_HOME"] = (home_.path() / "cache").string();
    o.env["XDG_CONFIG_HOME"] = (home_.path() / "config").string();
    o.env["QUORVEL_SECRET_SERVICE"] = "off";
    o.env["QUORVEL_DESKTOP_TEST_PAGES"] = pages_.path().string();
    o.env["DEVICE_SECRET"] = kDeviceSecret;
    for (const auto& [name, value] : cloud_->client_environment()) o.env[name] = value;
    o.env["VDS_API_BASE"] = cloud_->base_url();
    o.unset = {"INVOCATION_ID", "IS_SYSTEMD_SERVICE", "API_URL", "AUTH_TOKEN"};
    o.cwd = home_.path().string();
    o.timeout = 60s;
    return o;
  }

  TempDir home_;
  TempDir pages_;
  std::unique_ptr<CloudSim> cloud_;
};

TEST_F(DesktopExitBarrier, AfterTheExitBeginsTheStartUpTasksSendNothingMore) {
  for (const auto exit_after : {0ms, 300ms, 1200ms}) {
    SCOPED_TRACE("exit_app " + std::to_string(exit_after.count()) + " ms after the hand-over");
    // The last run's held request may not have left the stand-in yet: it must not pass for
    // this run's.
    ASSERT_TRUE(eventually([&] { return cloud_->requests_held() == 0; }, 30s));
    cloud_->reset();
    cloud_->add_user(kUser, kToken);
    cloud_->add_device(kDevice, kDeviceSecret, kUser);
    cloud_->hold_requests(CloudOp::check_version);
    // The exit's own report waits a while at the cloud: the exit lasts long enough for a task
    // that still ran to be seen.
    cloud_->script_fault(CloudFault::delayed(1500ms).on(CloudOp::update_status));

    ChildProcess app(built_program("src/bin/desktop/quorvel"), options(exit_after));
    ASSERT_TRUE(eventually([&] { return cloud_->requests_held() == 1; }, 60s)) << app.err_so_far();
    ASSERT_TRUE(wait_for_error_text(app, "PAGE READY object", 60s)) << app.err_so_far();
    // A second start hands --from-tray to the running program; its page then asks for the exit.
    ProcessOptions second = options(exit_after);
    second.args = {"--from-tray"};
    ProcessResult handed = run_process(built_program("src/bin/desktop/quorvel"), second);
    EXPECT_EQ(handed.exit_code, 0) << handed.err;
    ASSERT_TRUE(wait_for_error_text(app, kExitLine, 60s)) << app.err_so_far();
    const std::int64_t exit_seen_us = wall_us();
    // The version answer comes now, in the middle of the exit.
    cloud_->release_requests();
    ProcessResult r = app.wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("✅ Application shutdown complete - exiting process"), std::string::npos) << r.err;

    bool inactive_reported = false;
    for (const CloudRequest& req : cloud_->requests()) {
      if (req.received_at_us <= exit_seen_us) continue;
      const nlohmann::json body = req.json_body();
      const bool exit_report = req.op == CloudOp::update_status && body.is_object() &&
                               body.value("isActive", true) == false;
      if (exit_report) {
        inactive_reported = true;
        continue;
      }
      ADD_FAILURE() << "cloud request after the exit began: " << req.method << " " << req.path << "?" << req.query
                    << " " << req.body;
    }
    EXPECT_TRUE(inactive_reported);
  }
}

}  // namespace desktop_exit_barrier_process_xvfb_test
}  // namespace quorvel::testing
