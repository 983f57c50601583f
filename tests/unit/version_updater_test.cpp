// The updater's shared pieces (version order, installer name, relaunch line and file, update
// result file) and the version check and watch against the cloud stand-in over TLS.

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

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // next call reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// Parts compare as numbers, so 10 beats 9 where text order would say otherwise. A missing part
// counts as 0 ("12.1" equals "12.1.0"), and so does one without leading digits ("12.x.1" equals
// "12.0.1"). Of "3-beta" only the 3 counts. Blanks around the version and any run of v or V before
// it are dropped.
TEST(VersionOrder, ComparesNumericPartsAfterPrefixes) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering expected;
  } cases[] = {
      {"12.1.10", "12.1.9", std::strong_ordering::greater},
      {"12.1", "12.1.0", std::strong_ordering::equal},
      {"V2", "1.9.9", std::strong_ordering::greater},
      {"abc", "0", std::strong_ordering::equal},
      {" v12.1.4 ", "12.1.4", std::strong_ordering::equal},
      {"vV12.1.4", "12.1.4", std::strong_ordering::equal},
      {"12.1.3-beta", "12.1.3", std::strong_ordering::equal},
      {"12.1.4", "12.1.5", std::strong_ordering::less},
      {"12.99999999999999999999.1", "12.0.1", std::strong_ordering::equal},  // beyond 64 bits: 0
      {"12.x.1", "12.0.1", std::strong_ordering::equal},
      {"", "0.0", std::strong_ordering::equal},
      {"1.2.3.4", "1.2.3", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vu::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(InstallerName, IsTheLinuxUpdatePackageOfTheVersionAsGiven) {
  EXPECT_EQ(vu::installer_file_name("12.2.0"), "QUORVEL_12.2.0_x64-setup.run");
  // The blank stays in the name. Unlike compare_versions, this function does not trim, so a caller
  // gets exactly the text it passed in.
  EXPECT_EQ(vu::installer_file_name(" 1.0"), "QUORVEL_ 1.0_x64-setup.run");
}

// A space is what triggers quoting; a tab or a quote mark alone does not. Inner quotes are escaped
// only inside a quoted argument, so a"b stays as it is. The default "--mode local" replaces a line
// that comes out empty, which covers both no arguments and one empty argument, while a single
// blank becomes a quoted blank and is kept.
TEST(RelaunchLine, QuotesOnlyArgumentsWithBlanks) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"--mode", "local", "--user-code", "USR1"}, "--mode local --user-code USR1"},
      {{}, "--mode local"},
      {{""}, "--mode local"},
      {{" "}, "\" \""},
      {{"--name", "Ann \"the\" Trader"}, "--name \"Ann \\\"the\\\" Trader\""},
      {{"--tag", "a\"b"}, "--tag a\"b"},
      {{"--tab", "a\tb"}, "--tab a\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(vu::core_relaunch_line(c.args), c.line);
}

// For the file functions that need neither an updater nor the cloud. Here XDG_DATA_HOME is the
// temporary folder itself, so the product folder lies directly below it.
class UpdaterFiles : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("XDG_DATA_HOME", dir_.path().string()); }
  std::filesystem::path product() const { return dir_.path() / "QUORVEL"; }
  TempDir dir_;
  ScopedEnv env_;
};

// The program's file name decides, in either letter case. The first argument is the program itself
// and is left out of the line: {"QUORVEL-CORE"} leaves nothing, and the default "--mode local" is
// written.
TEST_F(UpdaterFiles, TheCoreRecordsItsArgumentsAndOtherProgramsDoNot) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::optional<std::string> written;
  } cases[] = {
      {"/opt/quorvel/quorvel-core", {"/opt/quorvel/quorvel-core", "--mode", "local", "--user-code", "USR1"},
       "--mode local --user-code USR1"},
      {"/opt/QUORVEL/QUORVEL-CORE", {"QUORVEL-CORE"}, "--mode local"},
      {"/opt/quorvel/quorvel", {"/opt/quorvel/quorvel", "--mode", "vds"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this the file of the case before would remain and the last case, which expects none,
    // would fail. It also makes each save create the folder anew.
    std::filesystem::remove_all(product());
    vu::save_core_relaunch_args(c.program, c.args);
    const auto file = product() / "core_last_args.txt";
    if (c.written) {
      EXPECT_EQ(read_text(file), *c.written) << c.program;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file)) << c.program;
    }
  }
}

// Values are trimmed, and a flag with a blank or missing value falls back to USER_CODE. Only the
// first --user-code counts: with " " followed by a second flag and USR2, the search does not go
// on, and without an environment value the result is empty.
TEST_F(UpdaterFiles, UserCodeFromTheCommandLineElseTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  } cases[] = {
      {{"core", "--user-code", " USR1 "}, "ENV1", "USR1"},
      {{"core", "--user-code"}, " ENV1 ", "ENV1"},
      {{"core", "--user-code", "  "}, "ENV1", "ENV1"},
      {{"core", "--user-code", " ", "--user-code", "USR2"}, std::nullopt, std::nullopt},
      {{"core"}, "  ", std::nullopt},
      {{"core", "--mode", "local"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Lives for one iteration, so a value from one case does not reach the next.
    ScopedEnv env("USER_CODE", c.env);
    EXPECT_EQ(vu::updater_user_code(c.args), c.expected);
  }
}

// The stored shown flag carries the state: writing sets it to false, the first read hands the
// result out and sets it to true, and later reads return nothing until another write resets it.
TEST_F(UpdaterFiles, UpdateResultIsHandedOutOnceUntilTheNextAttempt) {
  vu::write_update_result("updated", "success", "12.1.5", "12.1.4");
  const std::string written = read_text(product() / "update_result.json");
  // Compact, keys in byte order.
  EXPECT_EQ(written.find(' '), std::string::npos);
  EXPECT_EQ(written.back(), '}');
  json file = json::parse(written);
  // The first 35 characters end just after the key "reason", which proves that currentVersion
  // comes directly before it and pins the spacing as well.
  EXPECT_EQ(written.substr(0, 35), "{\"currentVersion\":\"12.1.4\",\"reason\"");
  EXPECT_EQ(file["shown"], false);
  EXPECT_EQ(file["status"], "updated");
  EXPECT_EQ(file["targetVersion"], "12.1.5");
  EXPECT_TRUE(file["timestamp"].is_number_integer());
  EXPECT_TRUE(file["websiteUrl"].get<std::string>().starts_with("https://"));

  auto first = vu::read_update_result();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["should_display"], true);
  EXPECT_EQ((*first)["shown"], true);
  EXPECT_EQ((*first)["reason"], "success");
  // should_display belongs to the returned copy only. The file keeps the changed shown flag and
  // nothing else new.
  json stored = json::parse(read_text(product() / "update_result.json"));
  EXPECT_EQ(stored["shown"], true);
  EXPECT_FALSE(stored.contains("should_display"));

  EXPECT_FALSE(vu::read_update_result());
  vu::write_update_result("failed", "sha256_mismatch", "12.1.6", "12.1.4");
  auto again = vu::read_update_result();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["reason"], "sha256_mismatch");
}

// Only a shown that is the boolean true holds a result back, so "yes" still counts as not shown
// and is replaced by true. A null document is treated as an empty object and gains the flag.
// Arrays, strings and broken text give nothing and must stay byte for byte as they were.
TEST_F(UpdaterFiles, UpdateResultFileOfOtherShapes) {
  const auto path = product() / "update_result.json";
  struct Case {
    const char* content;
    std::optional<json> handed_out;  // without should_display
    const char* file_after;          // null: unchanged
  } cases[] = {
      {"{\"shown\":\"yes\",\"status\":\"failed\"}", json{{"shown", true}, {"status", "failed"}},
       "{\"shown\":true,\"status\":\"failed\"}"},
      {"null", json{{"shown", true}}, "{\"shown\":true}"},
      {"[1,2]", std::nullopt, nullptr},
      {"\"text\"", std::nullopt, nullptr},
      {"not json", std::nullopt, nullptr},
      {"{\"shown\":true}", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    write_text(path, c.content);
    auto out = vu::read_update_result();
    if (c.handed_out) {
      ASSERT_TRUE(out) << c.content;
      json expected = *c.handed_out;
      expected["should_display"] = true;
      EXPECT_EQ(*out, expected) << c.content;
    } else {
      EXPECT_FALSE(out) << c.content;
    }
    // A null file_after means the read must not have rewritten the file, so the original content
    // is the expected one.
    EXPECT_EQ(read_text(path), c.file_after ? c.file_after : c.content) << c.content;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(vu::read_update_result());
}

// --- The version check against the stand-in ---------------------------------------------------

class VersionCheck : public UpdaterFixture {
 protected:
  Result<records::VersionStatus> check() { return run(vu::check_version(updater_)); }
  // Scripts the whole response instead of using CloudVersions, so a body can leave keys out or
  // give them the wrong type.
  void answer_with(json body) {
    ScriptedResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    CloudFault f;
    f.response = r;
    cloud_.script_fault(f.on(CloudOp::check_version));
  }
};

// The own version, 12.1.4, stands in for each version that is missing or not a string. A minimum
// above the current version makes the update mandatory even if latest is no newer; otherwise a
// newer latest makes it optional. In the last case the service reports 12.2.0 as current, which is
// above 12.1.9, so nothing is due although the own version is older.
TEST_F(VersionCheck, DecidesTheUpdateTypeFromTheAnswer) {
  struct Case {
    const char* name;
    json answer;
    records::UpdateType type;
    const char* latest;
    const char* min;
  } cases[] = {
      {"no versions: all current", json::object(), records::UpdateType::none, "12.1.4", "12.1.4"},
      {"versions of another type", json{{"latestVersion", 13}, {"minVersion", nullptr}}, records::UpdateType::none,
       "12.1.4", "12.1.4"},
      {"newer latest", json{{"latestVersion", "12.1.5"}, {"minVersion", "12.1.0"}}, records::UpdateType::optional,
       "12.1.5", "12.1.0"},
      {"min above, latest not", json{{"latestVersion", "12.1.4"}, {"minVersion", "12.1.5"}},
       records::UpdateType::mandatory, "12.1.4", "12.1.5"},
      {"the service's current version counts",
       json{{"currentVersion", "12.2.0"}, {"latestVersion", "12.1.9"}, {"minVersion", "12.1.9"}},
       records::UpdateType::none, "12.1.9", "12.1.9"},
  };
  // One updater goes through all cases, so each answer must fully replace the versions and type
  // left by the one before.
  for (const auto& c : cases) {
    answer_with(c.answer);
    auto checked = check();
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    EXPECT_EQ(checked->updateType, c.type) << c.name;
    EXPECT_EQ(checked->latestVersion, c.latest) << c.name;
    EXPECT_EQ(checked->minVersion, c.min) << c.name;
    // The returned value and the stored status have to agree, since other readers see only the
    // stored one.
    EXPECT_EQ(status().updateType, c.type) << c.name;
  }
}

// A digest must be 64 hex digits after trimming and is stored in lower case. A signature must
// decode to exactly 64 bytes: short_sig is valid base64 but holds 63. Bad map entries are dropped
// one by one, without failing the check or losing the good entry beside them.
TEST_F(VersionCheck, KeepsOnlyWellFormedDigestsAndSignatures) {
  const std::string good_sig = security::base64_encode(std::string(64, 'S'));
  const std::string short_sig = security::base64_encode(std::string(63, 'S'));
  const std::string digest(64, 'a');
  answer_with(json{
      {"latestVersion", "12.1.5"},
      {"sha256", "  " + std::string(64, 'A') + " "},
      {"sha256Map", {{"ok.run", " " + std::string(32, 'B') + std::string(32, 'c') + " "},
                     {"short.run", std::string(63, 'a')},
                     {"letter.run", std::string(63, 'a') + "g"},
                     {"number.run", 5}}},
      {"sig", " " + good_sig + " "},
      {"sigMap", {{"ok.run", good_sig}, {"short.run", short_sig}, {"number.run", 7}, {"junk.run", "@@@"}}},
  });
  auto checked = check();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->expectedSha256, std::string(64, 'a'));
  EXPECT_EQ(checked->sha256Map, (std::map<std::string, std::string>{{"ok.run", std::string(32, 'b') + std::string(32, 'c')}}));
  EXPECT_EQ(checked->expectedSig, good_sig);
  EXPECT_EQ(checked->sigMap, (std::map<std::string, std::string>{{"ok.run", good_sig}}));

  // This answer has no maps and only malformed single values. The digests and signature of the
  // first answer must be gone, as they could belong to another package.
  answer_with(json{{"sha256", std::string(63, 'a')}, {"sig", short_sig}});
  checked = check();
  ASSERT_TRUE(checked);
  EXPECT_FALSE(checked->expectedSha256);
  EXPECT_FALSE(checked->expectedSig);
  EXPECT_TRUE(checked->sha256Map.empty());
}

TEST_F(VersionCheck, AddressCarriesTheUserCodeOnlyWhenNotBlank) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> user_code;
  } cases[] = {{"USR7", "USR7"}, {"   ", std::nullopt}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    ScopedEnv env("USER_CODE", c.env);
    // Made anew for each case, after USER_CODE has changed, so that the updater is created under
    // the value being tested.
    updater_ = make_updater();
    // Leaves only this case's request to count and inspect below.
    cloud_.clear_requests();
    ASSERT_TRUE(check());
    auto seen = cloud_.requests(CloudOp::check_version);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].param("userCode"), c.user_code);
    EXPECT_EQ(seen[0].param("currentVersion"), "12.1.4");
    EXPECT_EQ(seen[0].param("file"), "QUORVEL_12.1.4_x64-setup.run");
    // The expected stamp can be compared exactly because it comes from the manual clock, which
    // stands still unless the test moves it.
    EXPECT_EQ(seen[0].param("_t"), std::to_string(clock_->now_ms()));
    if (c.user_code) {
      // Beyond its presence, the position is fixed: the user code is the first parameter of the
      // query.
      EXPECT_TRUE(seen[0].query.starts_with("userCode=" + *c.user_code + "&currentVersion="));
    }
  }
}

TEST_F(VersionCheck, ErrorsLeaveTheStatusAlone) {
  // A successful check first, so the failures below have a known status, 12.1.5 and optional, that
  // they could damage.
  answer_with(json{{"latestVersion", "12.1.5"}});
  ASSERT_TRUE(check());
  struct Case {
    CloudFault fault;
    const char* error_start;
  } cases[] = {
      {CloudFault::status(500), "Version check API error: status 500 Internal Server Error"},
      {CloudFault::not_json(200), "Version check JSON parse error: "},
  };
  for (const auto& c : cases) {
    cloud_.script_fault(c.fault.on(CloudOp::check_version));
    auto checked = check();
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with(c.error_start)) << checked.error();
    EXPECT_EQ(status().latestVersion, "12.1.5");
    EXPECT_EQ(status().updateType, records::UpdateType::optional);
  }
  // Nobody listens there.
  updater_->base_url = "https://127.0.0.1:1";
  // The changed base_url takes effect on the same updater. The connection itself fails here, so
  // the error has the transport prefix and not the one for a bad status or body.
  auto unsent = check();
  ASSERT_FALSE(unsent);
  EXPECT_TRUE(unsent.error().starts_with("Version check HTTP error: HTTP request failed: ")) << unsent.error();
  EXPECT_EQ(status().latestVersion, "12.1.5");
}

TEST_F(VersionCheck, AnOptionalVersionIsAnnouncedOnce) {
  ::testing::internal::CaptureStdout();
  answer_with(json{{"latestVersion", "12.1.5"}});
  ASSERT_TRUE(check());
  // The same version again: the second check succeeds but must stay quiet about it.
  answer_with(json{{"latestVersion", "12.1.5"}});
  ASSERT_TRUE(check());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string line = "İSTEĞE BAĞLI YENİ SÜRÜM MEVCUT: Aktif=12.1.4, Hedef=12.1.5";
  const auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  // Searching from one byte past the first match finds a second announcement wherever it stands in
  // the output.
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

TEST_F(VersionCheck, AMandatoryCheckClearsTheLastResultAndStopsTheTimer) {
  // Plants the leftovers of an earlier attempt. The updater is passed as a parameter, not
  // captured, so the coroutine frame owns its reference; the lock is released when the coroutine
  // ends.
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->updateResult = "download_failed";
    held->countdown = 30;
    held->timerActive = true;
  }(updater_));
  // The own 12.1.4 is below the minimum 12.1.5, which makes this check mandatory.
  answer_with(json{{"latestVersion", "12.1.6"}, {"minVersion", "12.1.5"}});
  ASSERT_TRUE(check());
  const records::VersionStatus s = status();
  EXPECT_EQ(s.updateType, records::UpdateType::mandatory);
  EXPECT_FALSE(s.updateResult);
  EXPECT_EQ(s.countdown, 0u);
  EXPECT_FALSE(s.timerActive);
  json shown = rt_.block_on(vu::get_version_status(updater_));
  EXPECT_EQ(shown["updateType"], "mandatory");
  EXPECT_EQ(shown["updateResult"], nullptr);
}

// The watch: the cold start announces, the periodic cycle installs a mandatory version.
TEST_F(VersionCheck, WatchStartsTheMandatoryUpdateOnlyFromThePeriodicCycle) {
  CloudVersions versions;
  versions.latest_version = "12.1.4";
  versions.min_version = "12.1.5";
  cloud_.set_versions(versions);
  runtime::spawn(rt_, vu::run_version_watch(updater_), "watch");
  // The watch must be asleep before the clock moves. Advancing earlier would let it set its
  // deadline from the later time and sleep on.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(vu::kColdStartDelay);
  // The cold check is done once the watch sleeps for its interval.
  ASSERT_TRUE(eventually([&] { return cloud_.request_count(CloudOp::check_version) == 1 && clock_->sleepers() == 1; }));
  // The cold check has already found the version mandatory, yet no update may be running and no
  // result written.
  EXPECT_FALSE(status().updateInProgress);
  EXPECT_FALSE(result_file());
  EXPECT_EQ(status().updateType, records::UpdateType::mandatory);

  clock_->advance(vu::kWatchInterval);
  // The mandatory task probes for latestVersion (the own version here) and finds nothing.
  ASSERT_TRUE(eventually([&] {
    // Steps only over short waits, up to kProbePassPause. Later deadlines are left alone, so
    // hurrying the probe along does not also fire sleeps that are further off.
    if (clock_->sleepers() > 0 && clock_->next_deadline() &&
        *clock_->next_deadline() - clock_->monotonic() <= vu::kProbePassPause) {
      clock_->advance_to_next_deadline();
    }
    auto file = result_file();
    return file && (*file)["status"] == "manual_update_required";
  }, 30s));
  // The target is latestVersion, 12.1.4, even though the minimum that forced the update is 12.1.5.
  EXPECT_EQ((*result_file())["targetVersion"], "12.1.4");
  EXPECT_EQ((*result_file())["reason"], "file_not_found_on_website");
  // The result file can appear before the task has cleared its flag, so the end of the update is
  // awaited separately before the status is read.
  ASSERT_TRUE(eventually([&] { return !status().updateInProgress; }));
  EXPECT_EQ(status().updateResult, "file_not_found_on_website");
  // Cleared before the clock moves: the watch wakes from its interval, sees the flag and ends.
  // With the order reversed it could begin another cycle. No sleepers left means it has finished
  // before the fixture is torn down.
  updater_->running->store(false);
  clock_->advance(vu::kWatchInterval);
  EXPECT_TRUE(eventually([&] { return clock_->sleepers() == 0; }));
}

TEST_F(VersionCheck, AMandatoryTaskDuringAnUpdateEndsSilently) {
  // Marks an update as already running, which is the state the task has to respect.
  rt_.block_on([](std::shared_ptr<vu::VersionUpdater> u) -> runtime::Task<void> {
    auto held = co_await u->status->lock();
    held->updateInProgress = true;
  }(updater_));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Returns normally and without a word on either stream. The download count below shows that it
  // stopped before asking for a package.
  run(vu::run_mandatory_update(updater_, "12.1.5", "12.1.6"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cloud_.request_count(CloudOp::download), 0u);
}

}  // namespace
}  // namespace quorvel::testing
