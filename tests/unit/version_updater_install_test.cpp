// One update attempt against the cloud stand-in over TLS: where the package is found, the
// probes, the download and its refusals (each recorded as failed, the attempt released, the
// package not run), the web site's published version and the download folder's clean-up.

#include <fstream>

#include <gtest/gtest.h>

#include "security/encoding.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "unit/version_updater_support.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace vu = version_updater;

class UpdateInstall : public UpdaterFixture {
 protected:
  Status update(std::string version, bool manual = true) {
    return run(vu::perform_update(updater_, std::move(version), manual));
  }
  bool probe(const std::string& url) { return run(vu::probe_download_url(updater_->http_client, url)); }
  std::string url(const std::string& file) const {
    return "https://localhost:" + std::to_string(cloud_.port()) + "/downloads/" + file;
  }
  std::filesystem::path downloads() const { return dir_ / "share" / "QUORVEL" / "updates"; }

  // The attempt ended as refused: the result file, the released status, nothing run, no
  // partial file left.
  void expect_refused(const char* status_text, const char* reason, const char* update_result,
                      const std::string& target) {
    auto file = result_file();
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["status"], status_text);
    EXPECT_EQ((*file)["reason"], reason);
    EXPECT_EQ((*file)["targetVersion"], target);
    EXPECT_EQ((*file)["currentVersion"], "12.1.4");
    const records::VersionStatus s = status();
    EXPECT_FALSE(s.updateInProgress);
    EXPECT_EQ(s.updateResult, update_result);
    EXPECT_TRUE(restart_calls_->empty());
    EXPECT_FALSE(std::filesystem::exists(downloads() / (vu::installer_file_name(target) + ".download.tmp")));
  }
};

TEST_F(UpdateInstall, AVerifiedPackageIsKeptRecordedAndHandedToTheRestartStep) {
  CloudVersions versions;
  versions.latest_version = "12.1.5";
  const std::string bytes = publish("12.1.5", versions);
  cloud_.set_versions(versions);
  ::testing::internal::CaptureStdout();
  Status done = update("12.1.5");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "the package was not run");
  ASSERT_EQ(restart_calls_->size(), 1u);
  const RestartCall& call = restart_calls_->front();
  EXPECT_EQ(call.target, "12.1.5");
  EXPECT_EQ(call.installer, downloads() / "QUORVEL_12.1.5_x64-setup.run");
  EXPECT_TRUE(call.installer_present);
  ASSERT_TRUE(call.result_file);
  EXPECT_EQ((*call.result_file)["status"], "updated");
  EXPECT_EQ((*call.result_file)["reason"], "success");
  EXPECT_EQ((*call.result_file)["targetVersion"], "12.1.5");
  std::ifstream in(call.installer, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);
  EXPECT_NE(out.find("🔒 [VersionUpdater] SHA-256 integrity verified: " + sha256_hex(bytes)), std::string::npos);
  EXPECT_NE(out.find("🔏 [VersionUpdater] Ed25519 release signature verified for QUORVEL_12.1.5_x64-setup.run"),
            std::string::npos);
  EXPECT_NE(out.find("Güncelleme dosyası başarıyla indirildi (1 MB) -> " + call.installer.string()), std::string::npos);
  // The restart step came back: the package did not run, so the attempt is a failed one.
  EXPECT_EQ((*result_file())["status"], "failed");
  EXPECT_EQ((*result_file())["reason"], "install_failed");
  EXPECT_FALSE(status().updateInProgress);
  EXPECT_EQ(status().updateResult, "install_failed");
}

TEST_F(UpdateInstall, EveryRefusedDownloadIsRecordedAndNothingRuns) {
  struct Case {
    const char* name;
    std::function<void(CloudVersions&, std::string&)> arrange;  // the bytes served may be changed
    const char* reason;
    const char* update_result;
    const char* error_start;
  } cases[] = {
      {"short file", [](CloudVersions&, std::string& b) { b.resize(999'999); }, "invalid_file_size",
       "file_not_found_on_website", "Downloaded file size is under 1MB (invalid payload)"},
      {"wrong digest",
       [](CloudVersions& v, std::string&) { v.sha256_map.begin()->second = std::string(64, '0'); },
       "sha256_mismatch", "sha256_mismatch", "SHA-256 integrity mismatch (expected 0000"},
      {"no digest anywhere", [](CloudVersions& v, std::string&) { v.sha256_map.clear(); }, "sha256_missing",
       "sha256_missing", "Missing SHA-256 digest"},
      {"wrong signature",
       [](CloudVersions& v, std::string&) {
         v.sig_map.begin()->second = security::base64_encode(std::string(64, 'x'));
       },
       "ed25519_mismatch", "ed25519_mismatch", "Ed25519 release signature verification failed for "},
      {"no signature anywhere", [](CloudVersions& v, std::string&) { v.sig_map.clear(); }, "ed25519_missing",
       "ed25519_missing", "Missing Ed25519 release signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "share");
    CloudVersions versions;
    std::string bytes = publish("12.1.5", versions);
    c.arrange(versions, bytes);
    const std::string file = vu::installer_file_name("12.1.5");
    cloud_.add_download(file, bytes);
    cloud_.set_versions(versions);
    Status done = update("12.1.5");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
    expect_refused("failed", c.reason, c.update_result, "12.1.5");
    EXPECT_FALSE(std::filesystem::exists(downloads() / file));
  }
}

// The checked file cannot take the installer's name (something there refuses both the rename
// and the copy): what stands there is not the file just checked, and nothing runs.
TEST_F(UpdateInstall, ACheckedFileThatCannotBeKeptIsNotRun) {
  CloudVersions versions;
  versions.latest_version = "12.1.5";
  publish("12.1.5", versions);
  cloud_.set_versions(versions);
  const std::filesystem::path installer = downloads() / vu::installer_file_name("12.1.5");
  std::filesystem::create_directories(installer / "in-the-way");
  Status done = update("12.1.5");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("Checked update file could not be kept as " + installer.string() + ": "))
      << done.error();
  expect_refused("failed", "install_failed", "install_failed", "12.1.5");
}

TEST_F(UpdateInstall, APackageOfExactlyOneMillionBytesPassesTheSizeCheck) {
  CloudVersions versions;
  publish("12.1.5", versions, 1'000'000);
  cloud_.set_versions(versions);
  ASSERT_FALSE(update("12.1.5"));
  ASSERT_EQ(restart_calls_->size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(restart_calls_->front().installer), 1'000'000u);
}

TEST_F(UpdateInstall, FailedDownloadsAreRecordedAsSuch) {
  struct Case {
    const char* name;
    CloudFault fault;
    const char* error_start;
  } cases[] = {
      {"404 on the download", CloudFault::status(404, "<html>gone</html>").for_method("GET"),
       "Download failed: HTTP status not OK: 404 Not Found"},
      {"500 on the download", CloudFault::status(500).for_method("GET"),
       "Download failed: HTTP status not OK: 500 Internal Server Error"},
      {"slow body", CloudFault::slow_body(100'000, 400ms).for_method("GET"), "Download failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudVersions versions;
    publish("12.1.5", versions);
    cloud_.set_versions(versions);
    updater_->download_client = sync_gateway::build_cloud_client_or_default(
        sync_gateway::cloud_client_options(std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)));
    cloud_.script_fault(c.fault.on(CloudOp::download));
    Status done = update("12.1.5");
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
    expect_refused("failed", "download_failed", "download_failed", "12.1.5");
    cloud_.clear_faults();
  }
}

TEST_F(UpdateInstall, AnHtmlPageInPlaceOfThePackageIsRefused) {
  CloudVersions versions;
  publish("12.1.5", versions);
  cloud_.set_versions(versions);
  // The probe's HEAD sees the package; the download gets a page.
  cloud_.script_fault(CloudFault::not_json(200).for_method("GET").on(CloudOp::download));
  Status done = update("12.1.5");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Downloaded file size is under 1MB (invalid payload)");
  expect_refused("failed", "invalid_file_size", "file_not_found_on_website", "12.1.5");
}

TEST_F(UpdateInstall, UntrustedHostsAreNeitherProbedNorDownloaded) {
  CloudVersions versions;
  publish("12.1.5", versions);
  cloud_.set_versions(versions);
  ScopedEnv env("QUORVEL_UPDATE_TRUSTED_HOSTS", "quorvel.com");
  ::testing::internal::CaptureStderr();
  Status done = update("12.1.5");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "file_not_found_on_website");
  EXPECT_NE(err.find("🛑 [VersionUpdater] Blocked untrusted check URL: " + url("QUORVEL_12.1.5_x64-setup.run")),
            std::string::npos);
  EXPECT_EQ(cloud_.request_count(CloudOp::download), 0u);
  expect_refused("manual_update_required", "file_not_found_on_website", "file_not_found_on_website", "12.1.5");
}

TEST_F(UpdateInstall, ASecondAttemptWhileOneRunsChangesNothing) {
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->updateInProgress = true;
    held->updateResult = "download_failed";
  }(updater_));
  Status done = update("12.1.5");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Update already in progress");
  EXPECT_TRUE(status().updateInProgress);
  EXPECT_EQ(status().updateResult, "download_failed");
  EXPECT_FALSE(result_file());
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(UpdateInstall, BlankVersionInstallsTheLatestAndOlderVersionsNeedTheUsersExactRequest) {
  CloudVersions versions;
  versions.latest_version = "12.1.6";
  publish("12.1.6", versions);
  publish("12.1.3", versions);
  cloud_.set_versions(versions);
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->latestVersion = "12.1.6";
  }(updater_));
  ASSERT_FALSE(update("  "));
  ASSERT_EQ(restart_calls_->size(), 1u);
  EXPECT_EQ(restart_calls_->back().target, "12.1.6");

  struct Case {
    const char* version;
    bool manual;
    bool runs;
  } cases[] = {{"12.1.3", false, false}, {"12.1.3", true, true}};
  for (const auto& c : cases) {
    restart_calls_->clear();
    Status done = update(c.version, c.manual);
    ASSERT_FALSE(done);
    EXPECT_EQ(restart_calls_->size(), c.runs ? 1u : 0u) << c.manual;
    if (!c.runs) {
      EXPECT_EQ(done.error(), "Update target v12.1.3 is older than the running version v12.1.4; refused");
      EXPECT_EQ(status().updateResult, "downgrade_refused");
      EXPECT_FALSE(status().updateInProgress);
    }
  }
  // The latest version older than the running one, asked for without a version: refused.
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->latestVersion = "12.1.3";
  }(updater_));
  restart_calls_->clear();
  EXPECT_FALSE(update("", true));
  EXPECT_TRUE(restart_calls_->empty());
}

TEST_F(UpdateInstall, AVersionThatIsNotDigitsAndDotsIsRefusedBeforeAnyRequest) {
  // From the feed, a remote command or the local interface: the version becomes a file name
  // in the downloads folder, so a path in it must never reach the disk or the network.
  const std::string escaping = "12.2.0_x64-setup.run?/../../../escaped/x";
  CloudVersions versions;
  versions.latest_version = "12.2.0";
  publish("12.2.0", versions);
  cloud_.set_versions(versions);
  struct Case {
    const char* name;
    std::string asked;
    std::string latest;  // the feed's, used when nothing is asked
  } cases[] = {
      {"asked, leaving the folder", escaping, "12.2.0"},
      {"asked, a path", "../../12.2.0", "12.2.0"},
      {"asked, blanks inside", "12.2.0 x", "12.2.0"},
      {"the feed's latest", "", escaping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u, std::string latest) -> runtime::Task<void> {
      auto held = co_await u->status->lock();
      held->latestVersion = latest;
    }(updater_, c.latest));
    const std::size_t asked_before = cloud_.request_count();
    Status done = update(c.asked, true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Update target version is not digits and dots; refused");
    EXPECT_EQ(status().updateResult, "invalid_version");
    EXPECT_FALSE(status().updateInProgress);
    EXPECT_TRUE(restart_calls_->empty());
    EXPECT_EQ(cloud_.request_count(), asked_before);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "share" / "escaped"));
    if (std::filesystem::exists(downloads())) {
      for (const auto& entry : std::filesystem::directory_iterator(downloads()))
        ADD_FAILURE() << "left in the downloads folder: " << entry.path();
    }
  }
  // A plain version still goes through.
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->latestVersion = "12.2.0";
  }(updater_));
  ASSERT_FALSE(update("12.2.0"));
  EXPECT_EQ(restart_calls_->size(), 1u);
}

TEST_F(UpdateInstall, TheWebSitesPublishedVersionStandsInForAMissingOne) {
  struct Case {
    const char* name;
    std::optional<std::string> version_file;
    std::string home_page;
    std::optional<std::string> installed;  // none: manual update required
  } cases[] = {
      {"newer version file", "12.1.7", "", "12.1.7"},
      {"version file with v.", " v.12.1.7 ", "", "12.1.7"},
      {"home page name", std::nullopt, "<a href=\"/downloads/QUORVEL_12.1.7_x64-setup.run\">get</a>", "12.1.7"},
      {"home page loose name", std::nullopt, "<p>QUORVEL-v12.1.7 is out</p>", "12.1.7"},
      {"own version published", "12.1.4", "", std::nullopt},
      {"nothing published", std::nullopt, "<html>welcome</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "share");
    restart_calls_->clear();
    CloudVersions versions;
    publish("12.1.7", versions);
    publish("12.1.4", versions);
    cloud_.set_versions(versions);
    if (c.version_file) cloud_.set_published_version(*c.version_file);
    else cloud_.set_published_version("");
    cloud_.set_home_page(c.home_page);
    Status done = update("12.1.5");
    ASSERT_FALSE(done);
    if (c.installed) {
      ASSERT_EQ(restart_calls_->size(), 1u);
      EXPECT_EQ(restart_calls_->front().target, *c.installed);
      EXPECT_EQ((*restart_calls_->front().result_file)["targetVersion"], *c.installed);
    } else {
      EXPECT_EQ(done.error(), "file_not_found_on_website");
      expect_refused("manual_update_required", "file_not_found_on_website", "file_not_found_on_website", "12.1.5");
    }
  }
}

TEST_F(UpdateInstall, OnlyTheUpdatersOwnLeftoversAreCleanedBeforeTheDownload) {
  std::filesystem::create_directories(downloads());
  const std::vector<std::string> gone = {"QUORVEL_12.1.3_x64-setup.run", "QUORVEL_12.1.3_x64-setup.exe",
                                         "QUORVEL_12.1.2_x64-setup.run.download.tmp"};
  const std::vector<std::string> kept = {"notes.exe", "other.tmp", "QUORVEL_notes.txt", "quorvel_x.run"};
  for (const auto& name : gone) std::ofstream(downloads() / name) << "old";
  for (const auto& name : kept) std::ofstream(downloads() / name) << "theirs";
  std::ofstream(downloads() / "QUORVEL_12.1.5_x64-setup.run") << "stale copy";
  CloudVersions versions;
  const std::string bytes = publish("12.1.5", versions);
  cloud_.set_versions(versions);
  ASSERT_FALSE(update("12.1.5"));
  for (const auto& name : gone) EXPECT_FALSE(std::filesystem::exists(downloads() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(downloads() / name)) << name;
  EXPECT_EQ(std::filesystem::file_size(downloads() / "QUORVEL_12.1.5_x64-setup.run"), bytes.size());
}

TEST_F(UpdateInstall, DigestAndSignatureSourcesInOrder) {
  CloudVersions versions;
  const std::string bytes = publish("12.1.5", versions);
  const std::string file = vu::installer_file_name("12.1.5");
  const std::string digest = versions.sha256_map[file];
  const std::string sig = versions.sig_map[file];

  // The status's maps: the version service is not asked.
  CloudVersions none;
  cloud_.set_versions(none);
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u, std::string f, std::string d,
                  std::string s) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->sha256Map[f] = d;
    held->sigMap[f] = s;
  }(updater_, file, digest, sig));
  ASSERT_FALSE(update("12.1.5"));
  EXPECT_EQ(restart_calls_->size(), 1u);
  EXPECT_EQ(cloud_.request_count(CloudOp::check_version), 0u);

  // The service's map entry of 63 characters is ignored; its plain "sha256" is not the next
  // source (the map entry exists), so the status's own value for the latest version serves.
  updater_ = make_updater();
  restart_calls_->clear();
  CloudVersions odd;
  odd.sha256_map[file] = digest.substr(1);
  odd.sig_map[file] = sig;
  cloud_.set_versions(odd);
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u, std::string d) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->latestVersion = "12.1.5";
    held->expectedSha256 = d;
  }(updater_, digest));
  ASSERT_FALSE(update("12.1.5"));
  EXPECT_EQ(restart_calls_->size(), 1u);
  EXPECT_EQ(cloud_.request_count(CloudOp::check_version), 2u);  // digest, then signature
  for (const auto& r : cloud_.requests(CloudOp::check_version)) {
    EXPECT_FALSE(r.header("Authorization"));
    EXPECT_EQ(r.param("file"), file);
  }
}

TEST_F(UpdateInstall, CandidatesFromTheCloudBaseTheApiHostAndTheWebSite) {
  ScopedEnv env;
  env.set("QUORVEL_UPDATE_API_URL", "https://api.example.test/").set("QUORVEL_UPDATE_SITE_URL", "https://www.example.test");
  for (const char* base : {"https://api.quorvel.com", "https://api.quorvel.com/", "https://api.quorvel.com//"}) {
    updater_->base_url = base;
    EXPECT_EQ(vu::download_candidates(*updater_, "F.run"),
              (std::vector<std::string>{"https://api.quorvel.com/downloads/F.run",
                                        "https://api.example.test/downloads/F.run",
                                        "https://www.example.test/downloads/F.run"}));
  }
}

TEST_F(UpdateInstall, AnUntrustedCloudBaseFailsOnlyTheFirstCandidate) {
  CloudVersions versions;
  publish("12.1.5", versions);
  cloud_.set_versions(versions);
  updater_->base_url = "https://elsewhere.test";
  // The version service lives at the cloud base too: the status holds what it told before.
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u, CloudVersions v) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->sha256Map = v.sha256_map;
    held->sigMap = v.sig_map;
  }(updater_, versions));
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(update("12.1.5"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Blocked untrusted check URL: https://elsewhere.test/downloads/"), std::string::npos);
  ASSERT_EQ(restart_calls_->size(), 1u);
}

TEST_F(UpdateInstall, ProbesAskWithHeadAndThenWithARange) {
  cloud_.add_download("big.run", std::string(1'200'000, 'b'));
  cloud_.add_download("small.run", std::string(500'000, 's'));
  cloud_.add_download("page.run", std::string(1'200'000, 'h'), "text/html; charset=utf-8");
  cloud_.add_download("empty.run", "");
  struct Case {
    const char* name;
    std::string file;
    std::optional<CloudFault> fault;
    bool found;
    std::vector<std::string> methods;  // what the stand-in saw
  } cases[] = {
      {"large binary", "big.run", std::nullopt, true, {"HEAD"}},
      {"HEAD refused, range answered", "big.run", CloudFault::status(405).for_method("HEAD"), true,
       {"HEAD", "GET"}},
      {"length 500000: the range decides", "small.run", std::nullopt, true, {"HEAD", "GET"}},
      {"an HTML type with a charset", "page.run", std::nullopt, false, {"HEAD", "GET"}},
      {"range answered with a page", "small.run", CloudFault::not_json(206).for_method("GET"), false,
       {"HEAD", "GET"}},
      {"empty range: 416", "empty.run", std::nullopt, true, {"HEAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.clear_requests();
    if (c.fault) cloud_.script_fault(c.fault->on(CloudOp::download));
    EXPECT_EQ(probe(url(c.file)), c.found);
    std::vector<std::string> methods;
    for (const auto& r : cloud_.requests(CloudOp::download)) {
      methods.push_back(r.method);
      if (r.method == "GET") { EXPECT_EQ(r.header("Range"), "bytes=0-1024"); }
    }
    EXPECT_EQ(methods, c.methods);
    cloud_.clear_faults();
  }
  EXPECT_FALSE(probe("http://localhost:" + std::to_string(cloud_.port()) + "/downloads/big.run"));
  EXPECT_FALSE(probe(cloud_.base_url() + "/downloads/big.run"));  // an IP address
}

}  // namespace
}  // namespace quorvel::testing
