// quorvel-core as a real process with its tray headless (no desktop session in its
// environment) and the tray's dump file set: the tray shows the engine's state in the core's
// language from the start, takes the device id after the registration, follows a language
// command and a resume queued at the cloud stand-in, and its mobile item's address carries the
// device id and never the device secret. On a desktop (Xvfb with a session bus of its own)
// the same tray comes up as an indicator with the embedded icon. A core in server mode shows
// no tray at all.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_tray_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kUser = "USR500071";
constexpr const char* kDevice = "QV5071";
constexpr const char* kToken = "core-tray-token-0123456789";
constexpr const char* kDeviceSecret = "core-tray-device-secret-01";

// A program of the test's own whose first line of output is what the test needs (a display
// number, a bus address).
std::unique_ptr<ChildProcess> start_reporting(const std::string& program, std::vector<std::string> args,
                                              std::string& first_line) {
  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.args = std::move(args);
  auto child = std::make_unique<ChildProcess>(program, options);
  eventually([&] { return child->out_so_far().find('\n') != std::string::npos; }, 20s);
  const std::string out = child->out_so_far();
  first_line = out.substr(0, out.find('\n'));
  return child;
}

// A desktop session for the core: an X server and a session bus, ended after the core.
struct Desktop {
  Desktop() {
    xvfb = start_reporting("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp"}, display);
    bus = start_reporting("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"}, bus_address);
    display = ":" + display;
  }
  std::string display;
  std::string bus_address;
  std::unique_ptr<ChildProcess> xvfb;
  std::unique_ptr<ChildProcess> bus;
};

class CoreTrayProcess : public CoreProcessTest {
 protected:
  // Starts the core with the tray's dump file (and the extra environment) and waits for it.
  void start_with_tray(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    device_ = identity.device;
    ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_, args);
    options.env.erase("DISPLAY");
    options.env.erase("WAYLAND_DISPLAY");
    options.env["QUORVEL_TRAY_DUMP_FILE"] = dump_.string();
    for (const auto& [name, value] : env) options.env[name] = value;
    core_ = launch_core(options);
    ASSERT_TRUE(core_->wait_for_output(kCoreReady, 60s)) << core_->out_so_far();
    net::HttpClientOptions client_options;
    client_options.ca_file = cloud_.ca_file().string();
    auto client = net::HttpClient::create(rt_.executor(), client_options);
    ASSERT_TRUE(client) << client.error();
    client_ = std::make_unique<net::HttpClient>(std::move(*client));
  }

  std::optional<json> dump() const {
    std::ifstream in(dump_);
    if (!in) return std::nullopt;
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded()) return std::nullopt;
    return doc;
  }

  bool dump_shows(const std::string& key, const json& value) const {
    const auto doc = dump();
    return doc && doc->contains(key) && (*doc)[key] == value;
  }

  std::filesystem::path dump_ = dir_ / "tray.json";
  std::optional<Desktop> desktop_;  // ended after the core (TearDown stops the core first)
};

TEST_F(CoreTrayProcess, TheTrayFollowsLanguageAndResumeCommandsQueuedAtTheCloud) {
  start_with_tray({"--paper", "--lang", "TR"});
  ASSERT_TRUE(eventually([&] { return dump_shows("tooltip", "QUORVEL Core Engine: DURDURULDU"); }, 30s))
      << (dump() ? dump()->dump(2) : "no dump") << core_->out_so_far();
  json doc = *dump();
  EXPECT_EQ(doc["backend"], "headless");
  EXPECT_EQ(doc["iconShown"], true);
  EXPECT_EQ(doc["menu"][0], (json{{"id", 2001}, {"label", "● QUORVEL: DURDURULDU"}, {"enabled", false}}));
  EXPECT_NE(core_->out_so_far().find("✅ [CoreTray] System Tray icon registered for quorvel-core (attempt 1)"),
            std::string::npos);

  // The registered device id reaches the mobile item; the device secret never does.
  ASSERT_TRUE(eventually([&] {
    return dump_shows("mobileAddress", std::string("https://m.quorvel.com/?id=") + kDevice + "&lang=TR");
  }, 30s)) << (dump() ? dump()->dump(2) : "no dump");
  EXPECT_EQ(dump()->dump().find(kDeviceSecret), std::string::npos);

  queue(json::array({{{"cmd", "SET_LANGUAGE"}, {"cmdId", "lang-1"}, {"timestamp", wall_ms()},
                      {"payload", {{"language", "en"}}}}}));
  ASSERT_TRUE(eventually([&] { return dump_shows("tooltip", "QUORVEL Core Engine: STOPPED"); }, 30s))
      << (dump() ? dump()->dump(2) : "no dump");

  queue(json::array({{{"cmd", "RESUME_BOT"}, {"cmdId", "resume-1"}, {"timestamp", wall_ms()}}}));
  ASSERT_TRUE(eventually([&] { return dump_shows("tooltip", "QUORVEL Core Engine: RUNNING"); }, 30s))
      << (dump() ? dump()->dump(2) : "no dump");
  EXPECT_EQ((*dump())["menu"][0]["label"], "● QUORVEL: RUNNING");
  EXPECT_EQ((*dump())["mobileAddress"], std::string("https://m.quorvel.com/?id=") + kDevice + "&lang=EN");
}

TEST_F(CoreTrayProcess, OnADesktopTheTrayIsAnIndicatorWithTheEmbeddedIcon) {
  desktop_.emplace();
  ASSERT_NE(desktop_->display, ":");
  ASSERT_FALSE(desktop_->bus_address.empty());
  const auto runtime_dir = dir_ / "runtime";
  std::filesystem::create_directories(runtime_dir);
  start_with_tray({"--paper", "--lang", "EN"}, {{"DISPLAY", desktop_->display},
                                                {"DBUS_SESSION_BUS_ADDRESS", desktop_->bus_address},
                                                {"XDG_RUNTIME_DIR", runtime_dir.string()},
                                                {"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(eventually([&] { return dump_shows("tooltip", "QUORVEL Core Engine: STOPPED"); }, 30s))
      << (dump() ? dump()->dump(2) : "no dump") << core_->out_so_far() << core_->err_so_far();
  const json doc = *dump();
  EXPECT_EQ(doc["backend"], "indicator");
  EXPECT_EQ(doc["iconSource"], (runtime_dir / "quorvel-core" / "quorvel-tray.png").string());
  EXPECT_TRUE(std::filesystem::exists(runtime_dir / "quorvel-core" / "quorvel-tray.png"));
  EXPECT_NE(core_->out_so_far().find("✅ [CoreTray] Loaded embedded QUORVEL logo icon (32x32)"), std::string::npos);

  queue(json::array({{{"cmd", "RESUME_BOT"}, {"cmdId", "resume-2"}, {"timestamp", wall_ms()}}}));
  ASSERT_TRUE(eventually([&] { return dump_shows("tooltip", "QUORVEL Core Engine: RUNNING"); }, 30s))
      << (dump() ? dump()->dump(2) : "no dump");
  EXPECT_EQ(core_->err_so_far().find("CRITICAL"), std::string::npos) << core_->err_so_far();
}

TEST_F(CoreTrayProcess, AServerCoreShowsNoTray) {
  start_with_tray({"--paper", "--mode", "vds"});
  // The supervisor, which hands the engine's state to a tray on each cycle, has pushed.
  ASSERT_TRUE(eventually([&] {
    for (const json& doc : cloud_.pushes(kDevice)) {
      if (doc.contains("miniState")) return true;
    }
    return false;
  }, 30s)) << core_->out_so_far();
  EXPECT_FALSE(std::filesystem::exists(dump_));
  EXPECT_EQ(core_->out_so_far().find("[CoreTray]"), std::string::npos);
}

}  // namespace core_tray_process_test
}  // namespace quorvel::testing
