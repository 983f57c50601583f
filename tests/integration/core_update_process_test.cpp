// quorvel-core as a real process updating itself: the cloud stand-in offers a newer version
// with a signed stand-in update package (its install step only leaves a marker), the update is
// asked for at the local API, and the core stops, runs the package, ends, and starts again
// from its own program file with its own arguments; the new process answers at the local API
// and hands out the update result once.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"

namespace quorvel::testing {
namespace core_update_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUser = "USR500141";
constexpr const char* kDevice = "QV5141";
constexpr const char* kToken = "core-update-token-0123456789abcdef";
constexpr const char* kDeviceSecret = "core-update-device-secret-012345";
constexpr const char* kIpcSecret = "core-update-ipc-secret-0123456789abcdef";

// A process that has ended (a zombie still waiting for its parent counts as ended).
bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CoreUpdateProcess : public ::testing::Test {
 protected:
  std::optional<net::HttpResponse> local(const std::string& method, const std::string& path,
                                         const std::string& body = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + port_ + path;
    request.headers.emplace_back("X-Core-Secret", kIpcSecret);
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    request.timeout = 5s;
    auto answer = rt_.block_on(client_->send(std::move(request)));
    if (!answer) return std::nullopt;
    return *answer;
  }

  // A signed stand-in package of the version, large enough to pass the size check, offered by
  // the cloud stand-in (its digest and signature in the version answer's maps).
  TestUpdatePackage offer_package(const TestReleaseKey& signer, const std::string& version, unsigned seed) {
    const fs::path filler = dir_ / "payload" / "quorvel-askpass";
    fs::create_directories(filler.parent_path());
    {
      std::mt19937 random(seed);
      std::string bytes(1'500'000, '\0');
      for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
      std::ofstream(filler, std::ios::binary) << bytes;
    }
    const fs::path step = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "support" / "update" / "fake_install_ok.sh";
    return build_test_update_package(signer, version, dir_ / "out", {filler}, step);
  }

  void offer(CloudVersions versions, const TestUpdatePackage& package) {
    versions.sha256_map[package.file_name] = package.sha256;
    versions.sig_map[package.file_name] = package.signature;
    cloud_.set_versions(versions);
    cloud_.add_download(package.file_name, read_test_file(package.path));
  }

  // The core's options: the updater's addresses at the cloud stand-in, the trusted key, the
  // fake package's marker; remembers the local API port.
  ProcessOptions update_core_options(const CoreIdentity& identity, const TestReleaseKey& trusted,
                                     const fs::path& marker) {
    ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_, {"--paper"});
    const std::string site = "https://localhost:" + std::to_string(cloud_.port());
    options.env["CORE_IPC_SECRET"] = kIpcSecret;
    options.env["QUORVEL_UPDATE_API_URL"] = site;
    options.env["QUORVEL_UPDATE_SITE_URL"] = site;
    options.env["QUORVEL_UPDATE_TRUSTED_HOSTS"] = "localhost";
    options.env["QUORVEL_UPDATE_PUBLIC_KEY"] = trusted.public_key_base64;
    options.env["QUORVEL_TEST_UPDATE_MARKER"] = marker.string();
    for (std::size_t i = 0; i + 1 < options.args.size(); ++i)
      if (options.args[i] == "--port") port_ = options.args[i + 1];
    return options;
  }

  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{1};
  std::optional<net::HttpClient> client_;
  std::string port_;
};

TEST_F(CoreUpdateProcess, TheCoreInstallsTheOfferedVersionAndStartsAgain) {
  client_.emplace(*net::HttpClient::create(rt_.executor()));
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
  register_core(identity, exchange_, cloud_);

  // A signed stand-in package of 12.1.5.
  const TestReleaseKey key = make_test_release_key(dir_ / "key");
  const TestUpdatePackage package = offer_package(key, "12.1.5", 7);
  ASSERT_EQ(package.file_name, "QUORVEL_12.1.5_x64-setup.run");
  CloudVersions versions;
  versions.latest_version = "12.1.5";
  versions.min_version = "12.1.4";
  offer(versions, package);

  const fs::path marker = dir_ / "installed.marker";
  ProcessOptions options = update_core_options(identity, key, marker);
  ASSERT_FALSE(port_.empty());

  auto core = launch_core(options);
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();
  const int old_pid = core->pid();

  // The cold-start check finds the optional version; the local API shows the updater's status.
  ASSERT_TRUE(core->wait_for_output("📢 [VersionUpdater] Cold Start: İsteğe bağlı yeni sürüm yayında (Aktif: v12.1.4, "
                                    "Yeni: v12.1.5)",
                                    30s))
      << core->out_so_far();
  auto version_status = local("GET", "/api/version/status");
  ASSERT_TRUE(version_status);
  const json seen = json::parse(version_status->body);
  EXPECT_EQ(seen["updateType"], "optional") << version_status->body;
  EXPECT_EQ(seen["latestVersion"], "12.1.5");
  EXPECT_EQ(seen["sha256Map"][package.file_name], package.sha256);
  EXPECT_EQ(seen["sigMap"][package.file_name], package.signature);
  EXPECT_FALSE(fs::exists(marker));  // an optional version is only announced

  // No version named: the latest one the check found.
  const auto triggered_at = std::chrono::steady_clock::now();
  auto triggered = local("POST", "/api/version/trigger", "{}");
  ASSERT_TRUE(triggered);
  EXPECT_EQ(triggered->status, 200) << triggered->body;
  EXPECT_EQ(json::parse(triggered->body)["status"], "update_triggered");

  // The package ran after the orderly stop, and the old process ended.
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 60s)) << core->out_so_far() << core->err_so_far();
  EXPECT_NE(read_test_file(marker).find("QUORVEL_INSTALL_DIR=" + fs::path(core_program()).parent_path().string()),
            std::string::npos)
      << read_test_file(marker);
  ASSERT_TRUE(eventually([&] { return process_ended(old_pid); }, 30s));
  const std::string old_out = core->out_so_far();
  EXPECT_NE(old_out.find("🔏 [VersionUpdater] Ed25519 release signature verified for QUORVEL_12.1.5_x64-setup.run"),
            std::string::npos)
      << old_out;
  EXPECT_NE(old_out.find("Graceful shutdown initiated by command..."), std::string::npos) << old_out;

  // The program starts again (its output goes where the old one's went) and answers.
  ASSERT_TRUE(eventually([&] { return occurrences(core->out_so_far(), kCoreReady) >= 2; }, 90s))
      << core->out_so_far() << core->err_so_far();
  std::optional<net::HttpResponse> status;
  ASSERT_TRUE(eventually([&] {
    status = local("GET", "/api/status");
    return status && status->status == 200;
  }, 30s));
  std::cout << "update: from the trigger to the new core answering "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - triggered_at).count()
            << " ms\n";

  auto result = local("GET", "/api/version/update_result");
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 200) << result->body;
  const json shown = json::parse(result->body);
  EXPECT_EQ(shown["status"], "updated") << result->body;
  EXPECT_EQ(shown["reason"], "success");
  EXPECT_EQ(shown["targetVersion"], "12.1.5");
  EXPECT_EQ(shown["should_display"], true);
  auto again = local("GET", "/api/version/update_result");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["should_display"], false) << again->body;

  // The restarted core stops on request; its output then closes and the old one is reaped.
  auto stopped = local("POST", "/api/shutdown", R"({"force":true})");
  ASSERT_TRUE(stopped);
  ProcessResult ended = core->wait(60s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
}

// A remote update command whose package fails its signature check: acknowledged with the
// check's message, recorded as failed, and the core goes on running the old version.
TEST_F(CoreUpdateProcess, ARefusedRemoteUpdateIsAcknowledgedAndTheCoreGoesOn) {
  client_.emplace(*net::HttpClient::create(rt_.executor()));
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
  register_core(identity, exchange_, cloud_);
  const TestReleaseKey key = make_test_release_key(dir_ / "key");
  const TestReleaseKey other = make_test_release_key(dir_ / "other");
  // Signed with a key the core does not trust.
  const TestUpdatePackage package = offer_package(other, "12.1.6", 9);
  offer(CloudVersions{}, package);

  const fs::path marker = dir_ / "installed.marker";
  ProcessOptions options = update_core_options(identity, key, marker);
  auto core = launch_core(options);
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();

  net::HttpClientOptions control_options;
  control_options.ca_file = cloud_.ca_file().string();
  auto control = net::HttpClient::create(rt_.executor(), control_options);
  ASSERT_TRUE(control);
  queue_at_cloud(rt_, *control, cloud_, kDevice,
                 json::array({{{"cmd", "triggerUpdate"},
                               {"cmdId", "update-e2e-1"},
                               {"timestamp", wall_ms()},
                               {"payload", {{"version", "12.1.6"}}}}}));
  std::optional<json> ack = wait_for_ack(cloud_, kDevice, "update-e2e-1", 60s);
  ASSERT_TRUE(ack) << core->out_so_far() << core->err_so_far();
  EXPECT_EQ((*ack)["ok"], false) << ack->dump();
  EXPECT_EQ((*ack)["reason"], "Ed25519 release signature verification failed for QUORVEL_12.1.6_x64-setup.run");
  EXPECT_FALSE(fs::exists(marker));

  auto status = local("GET", "/api/version/status");
  ASSERT_TRUE(status);
  const json seen = json::parse(status->body);
  EXPECT_EQ(seen["updateInProgress"], false) << status->body;
  EXPECT_EQ(seen["updateResult"], "ed25519_mismatch");
  auto result = local("GET", "/api/version/update_result");
  ASSERT_TRUE(result);
  const json shown = json::parse(result->body);
  EXPECT_EQ(shown["status"], "failed") << result->body;
  EXPECT_EQ(shown["reason"], "ed25519_mismatch");
  EXPECT_EQ(shown["targetVersion"], "12.1.6");
  stop_core(*core);
}

// An older signed release offered: a queued triggerUpdate naming it is refused as a downgrade
// before anything is downloaded; the user at this machine may still ask for it (here the
// package's signature then fails the check, so the core stays as it is).
TEST_F(CoreUpdateProcess, ARemoteCommandIsRefusedAnOlderVersionTheLocalUserIsNot) {
  client_.emplace(*net::HttpClient::create(rt_.executor()));
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
  register_core(identity, exchange_, cloud_);
  const TestReleaseKey key = make_test_release_key(dir_ / "key");
  const TestReleaseKey other = make_test_release_key(dir_ / "other");
  const TestUpdatePackage package = offer_package(other, "12.1.3", 11);
  offer(CloudVersions{}, package);

  const fs::path marker = dir_ / "installed.marker";
  ProcessOptions options = update_core_options(identity, key, marker);
  auto core = launch_core(options);
  ASSERT_TRUE(core->wait_for_output(kCoreReady, 60s)) << core->out_so_far();

  net::HttpClientOptions control_options;
  control_options.ca_file = cloud_.ca_file().string();
  auto control = net::HttpClient::create(rt_.executor(), control_options);
  ASSERT_TRUE(control);
  queue_at_cloud(rt_, *control, cloud_, kDevice,
                 json::array({{{"cmd", "triggerUpdate"},
                               {"cmdId", "downgrade-1"},
                               {"timestamp", wall_ms()},
                               {"payload", {{"version", "12.1.3"}}}}}));
  std::optional<json> ack = wait_for_ack(cloud_, kDevice, "downgrade-1", 60s);
  ASSERT_TRUE(ack) << core->out_so_far() << core->err_so_far();
  const std::string refusal = "Update target v12.1.3 is older than the running version v12.1.4; refused";
  EXPECT_EQ((*ack)["ok"], false) << ack->dump();
  EXPECT_EQ((*ack)["error"], refusal);
  EXPECT_EQ((*ack)["reason"], refusal);
  EXPECT_NE(core->err_so_far().find("🛑 [VersionUpdater] " + refusal), std::string::npos) << core->err_so_far();
  EXPECT_TRUE(cloud_.requests(CloudOp::download).empty());
  auto status = local("GET", "/api/version/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(status->body)["updateResult"], "downgrade_refused") << status->body;

  // The local user names the same version: past the version check, to the download and its
  // signature check.
  auto triggered = local("POST", "/api/version/trigger", R"({"version":"12.1.3"})");
  ASSERT_TRUE(triggered);
  EXPECT_EQ(triggered->status, 200) << triggered->body;
  ASSERT_TRUE(eventually([&] {
    auto now = local("GET", "/api/version/status");
    return now && json::parse(now->body)["updateResult"] == "ed25519_mismatch";
  }, 60s)) << core->out_so_far() << core->err_so_far();
  EXPECT_FALSE(cloud_.requests(CloudOp::download).empty());
  EXPECT_FALSE(fs::exists(marker));
  stop_core(*core);
}

}  // namespace core_update_process_test
}  // namespace quorvel::testing
