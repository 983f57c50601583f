// The core link's decisions that need no peer: the version answer, the remote engine's
// heartbeat, the update version check, who owns a running core, the launch's arguments, the
// core's log rotation and which program files may be started.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core_client/app_update.hpp"
#include "core_client/heartbeat.hpp"
#include "core_client/local_core.hpp"
#include "core_client/uninstall.hpp"
#include "records/version_status.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core_client {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

constexpr const char* kOwn = "12.1.4";

TEST(VersionAnswer, FromTheCoresStatus) {
  struct Case {
    const char* name;
    json core;
    const char* status;
    const char* type;
    bool mandatory;
    std::uint64_t countdown;
    bool timer;
  };
  const Case cases[] = {
      {"optional with equal versions", json{{"currentVersion", "12.1.4"}, {"latestVersion", "12.1.4"}, {"updateType", "optional"}},
       "optional", "optional", false, 0, false},
      {"none but minimum above current", json{{"currentVersion", "12.1.4"}, {"minVersion", "12.2"}, {"updateType", "none"}},
       "mandatory", "mandatory", true, 0, false},
      {"mandatory drops the countdown",
       json{{"updateType", "mandatory"}, {"countdown", 300}, {"timerActive", true}}, "mandatory", "mandatory", true, 0,
       false},
      {"optional keeps the countdown's low 32 bits",
       json{{"updateType", "optional"}, {"countdown", 4294967296ull + 5}, {"timerActive", true}}, "optional",
       "optional", false, 5, true},
      {"newer latest, no file on the site",
       json{{"currentVersion", "12.1.4"}, {"latestVersion", "v12.1.5"}, {"updateResult", "file_not_found_on_website"}},
       "manual_update_required", "optional", false, 0, false},
      {"mandatory stays mandatory", json{{"updateType", "mandatory"}, {"updateResult", "manual_update_required"}},
       "mandatory", "mandatory", true, 0, false},
      {"12.1 equals 12.1.0", json{{"currentVersion", "12.1.0"}, {"latestVersion", "12.1"}}, "up_to_date", "none",
       false, 0, false},
      {"an empty object", json::object(), "up_to_date", "none", false, 0, false},
      {"not an object", json::array({1}), "up_to_date", "none", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json out = version_answer_from_core(c.core, kOwn);
    EXPECT_EQ(out["status"], c.status);
    EXPECT_EQ(out["updateType"], c.type);
    EXPECT_EQ(out["isMandatory"], c.mandatory);
    EXPECT_EQ(out["countdown"], c.countdown);
    EXPECT_EQ(out["timerActive"], c.timer);
    EXPECT_EQ(out["should_display"], std::string(c.status) != "up_to_date");
    EXPECT_EQ(out.size(), 11u) << out;
  }
  const json empty = version_answer_from_core(json::object(), kOwn);
  EXPECT_EQ(empty["currentVersion"], kOwn);
  EXPECT_EQ(empty["targetVersion"], kOwn);
  EXPECT_EQ(empty["minVersion"], kOwn);
  EXPECT_TRUE(empty["updateResult"].is_null());
}

TEST(AppVersion, TheCoresStatusCountsOnlyOnceItsOwnCheckAnswered) {
  struct Case {
    const char* name;
    json core;
    bool checked;
  } cases[] = {
      {"checked", json{{"lastCheckAt", 1700000000000}, {"lastCheckError", nullptr}}, true},
      {"checked, no error member", json{{"lastCheckAt", 1700000000000}}, true},
      {"still waiting for its first check", json{{"lastCheckAt", 0}, {"lastCheckError", nullptr}}, false},
      {"its last check failed", json{{"lastCheckAt", 1700000000000}, {"lastCheckError", "Version check HTTP error: x"}},
       false},
      {"its first check failed", json{{"lastCheckAt", 0}, {"lastCheckError", "Version check API error: status 500"}},
       false},
      {"a core that does not tell", json{{"updateType", "none"}}, false},
      {"a time that is not a number", json{{"lastCheckAt", "1700000000000"}}, false},
      {"not an object", json::array(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(core_version_checked(c.core), c.checked) << c.name;
}

TEST(VersionAnswer, FromTheFeedAndWhenTheFeedFails) {
  records::VersionStatus status;
  status.currentVersion = "12.1.4";
  status.latestVersion = "12.1.5";
  status.minVersion = "12.1.4";
  json optional = version_answer_from_feed(status, kOwn);
  EXPECT_EQ(optional["status"], "optional");
  EXPECT_EQ(optional["targetVersion"], "12.1.5");
  EXPECT_TRUE(optional["updateResult"].is_null());
  status.minVersion = "12.1.5";
  EXPECT_EQ(version_answer_from_feed(status, kOwn)["status"], "mandatory");
  EXPECT_EQ(version_answer_from_feed(status, kOwn)["isMandatory"], true);
  status.latestVersion = status.minVersion = "12.1.4";
  EXPECT_EQ(version_answer_from_feed(status, kOwn),
            json({{"currentVersion", "12.1.4"}, {"should_display", false}, {"status", "up_to_date"}}));
  // A feed that failed never says "up to date": a mandatory update may be waiting.
  const json unknown = version_unknown_answer(kOwn, "Version check HTTP error: refused");
  EXPECT_EQ(unknown, json({{"currentVersion", kOwn},
                           {"error", "Version check HTTP error: refused"},
                           {"should_display", false},
                           {"status", "unknown"}}));
}

TEST(UpdateVersion, OnlyDigitsAndDotsReachTheUpdater) {
  for (const char* good : {"12.1.5", "1", "12.10.0.3"}) EXPECT_TRUE(is_valid_update_version(good)) << good;
  for (const char* bad : {"", " 12.1.5", "12.1.5 ", "v12.1.5", "12..1", ".12", "12.", "../../x", "12.1.5/..",
                          "12.1.5&x=1", "12.1.5%2F", "1e3"})
    EXPECT_FALSE(is_valid_update_version(bad)) << bad;
}

TEST(RemoteEngine, HeartbeatDecisionMatrix) {
  constexpr std::int64_t now = 1'700'000'100'000;
  struct Case {
    const char* name;
    json answer;
    json active;  // null: the key as the cloud sent it (or absent)
    const char* status;
    bool warned;
  };
  const Case cases[] = {
      {"stale by agoSeconds", json{{"hostType", "vds"}, {"status", "running"}, {"agoSeconds", 61}, {"active", true}},
       false, "EXPIRED", true},
      {"fresh at 60 s", json{{"hostType", "vds"}, {"status", "running"}, {"agoSeconds", 60}, {"active", true}}, true,
       "running", false},
      {"decimal ago falls back to lastPing (exactly 60 s)",
       json{{"hostType", "VDS"}, {"status", "RUNNING"}, {"agoSeconds", 75.5}, {"lastPing", now - 60000}, {"active", true}},
       true, "RUNNING", false},
      {"lastPing 60001 ms old",
       json{{"hostType", "VDS"}, {"status", "RUNNING"}, {"lastPing", now - 60001}, {"active", true}}, false, "EXPIRED",
       true},
      {"service stopped keeps its status",
       json{{"hostType", "pi"}, {"status", "RUNNING"}, {"serviceStopped", true}, {"active", true}}, false, "RUNNING",
       false},
      {"stopped", json{{"hostType", "VDS"}, {"status", " stopped "}, {"active", true}}, false, " stopped ", false},
      {"platform local_pc", json{{"platform", "local_pc"}, {"active", true}}, false, "STOPPED", false},
      {"hostType wins over platform", json{{"hostType", "LOCAL"}, {"platform", "VDS"}, {"active", true}}, false,
       "STOPPED", false},
      {"401 error object", json{{"error", "Unauthorized"}}, false, "STOPPED", false},
      {"null", json(nullptr), false, "STOPPED", false},
      {"no times at all", json{{"hostType", "VDS"}, {"status", "RUNNING"}, {"active", true}}, true, "RUNNING", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineDecision d = decide_remote_engine(c.answer, "USR1", now);
    EXPECT_EQ(d.result["active"], c.active) << d.result;
    EXPECT_EQ(d.result["status"], c.status) << d.result;
    EXPECT_EQ(d.warning.has_value(), c.warned);
  }
  EngineDecision stale = decide_remote_engine(
      json{{"hostType", "vds"}, {"status", "running"}, {"agoSeconds", 61}, {"keep", 1}}, "USR1", now);
  EXPECT_EQ(*stale.warning,
            "⚠️ Remote engine for user 'USR1' on VDS has stale heartbeat (ago: Some(61), lastPing: None). "
            "Overriding active to false!");
  EXPECT_EQ(stale.result["keep"], 1);  // every other key unchanged
}

TEST(LaunchRequest, LanguageAndArguments) {
  EXPECT_EQ(launch_language(std::nullopt), "TR");
  EXPECT_EQ(launch_language(std::string("")), "TR");
  EXPECT_EQ(launch_language(std::string("   ")), "TR");
  EXPECT_EQ(launch_language(std::string(" en ")), "EN");
  LaunchRequest r;
  r.user_code = " USR1 ";
  r.device_id = " ";
  r.is_paper = true;
  EXPECT_EQ(core_arguments(r, 18765),
            (std::vector<std::string>{"--mode", "local", "--user-code", "USR1", "--device-id", "", "--language", "TR",
                                      "--port", "18765", "--paper"}));
  r.is_paper = false;
  EXPECT_EQ(core_arguments(r, 8765).back(), "8765");
}

TEST(LaunchRequest, ARunningCoreIsTheCallersOnlyWhenDeviceAndUserBothMatch) {
  LaunchRequest r;
  r.user_code = "usr1";
  r.device_id = "qv0001";
  struct Case {
    const char* name;
    json status;
    bool callers;
  };
  const Case cases[] = {
      {"both (any case, blanks)", json{{"userCode", " USR1"}, {"deviceId", "QV0001 "}}, true},
      {"user only", json{{"userCode", "USR1"}, {"deviceId", "QV0002"}}, false},
      {"device only", json{{"userCode", "USR2"}, {"deviceId", "QV0001"}}, false},
      {"neither", json{{"userCode", "USR2"}, {"deviceId", "QV0002"}}, false},
      {"user name is not the user code", json{{"userCode", "USR2"}, {"userName", "usr1"}, {"deviceId", "QV0001"}}, false},
      {"an anonymous core", json{{"userCode", ""}, {"deviceId", "QV0001"}}, false},
      {"not an object", json("USR1"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core_is_callers(c.status, r), c.callers);
  }
  LaunchRequest anonymous;
  EXPECT_FALSE(core_is_callers(json{{"userCode", ""}, {"deviceId", ""}}, anonymous));
  EXPECT_EQ(platform_conflict_text("Abc"),
            "PLATFORM_CONFLICT:Bu bilgisayarda şu anda aktif bir Quorvel servisi ('Abc') çalışmaktadır. Farklı bir "
            "kullanıcı hesabı başlatılamaz. Lütfen önce mevcut servisteki kullanıcının servisi kapatmasını sağlayın.");
}

TEST(CoreOwner, ACoreIsTheRequestersOnlyWhenItsOwnWordsOrItsCommandLineSaySo) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> user;  // none: no owner read from the line
    std::string device;
  };
  const Case cases[] = {
      {"as the desktop starts it", {"/opt/q/quorvel-core", "--mode", "local", "--user-code", "USR1", "--device-id", "QV1"},
       "USR1", "QV1"},
      {"with equals signs", {"quorvel-core", "--user-code=usr1", "--device-id=qv1"}, "usr1", "qv1"},
      {"no device", {"quorvel-core", "--user-code", "USR1"}, "USR1", ""},
      {"no user code", {"quorvel-core", "--device-id", "QV1"}, std::nullopt, ""},
      {"a blank user code", {"quorvel-core", "--user-code", " ", "--device-id", "QV1"}, std::nullopt, ""},
      {"the option without its value", {"quorvel-core", "--user-code"}, std::nullopt, ""},
      {"after the end of the options", {"quorvel-core", "--", "--user-code", "USR1"}, std::nullopt, ""},
      {"a look-alike option", {"quorvel-core", "--user-codes", "USR1"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<CoreOwner> owner = owner_from_arguments(c.args);
    ASSERT_EQ(owner.has_value(), c.user.has_value());
    if (!owner) continue;
    EXPECT_EQ(owner->user_code, *c.user);
    EXPECT_EQ(owner->device_id, c.device);
    EXPECT_EQ(owner->source, "command line");
  }
  EXPECT_FALSE(owner_from_status(json{{"userCode", " "}, {"deviceId", "QV1"}}));
  EXPECT_FALSE(owner_from_status(json("USR1")));
  EXPECT_EQ(owner_from_status(json{{"userCode", "USR1"}, {"deviceId", "QV1"}})->source, "status");

  CoreRequester with_device{"usr1", std::string("qv1")};
  CoreRequester without_device{"usr1", std::nullopt};
  struct Owned {
    const char* name;
    CoreOwner owner;
    OwnerDifference with_device, without_device;
  } owned[] = {
      {"both", {"USR1", "QV1", "status"}, OwnerDifference::none, OwnerDifference::none},
      {"another device", {"USR1", "QV2", "status"}, OwnerDifference::device, OwnerDifference::none},
      {"no device known", {"USR1", "", "command line"}, OwnerDifference::device, OwnerDifference::none},
      {"another user", {"USR2", "QV1", "status"}, OwnerDifference::user, OwnerDifference::user},
  };
  for (const Owned& o : owned) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(owner_difference(o.owner, with_device), o.with_device);
    EXPECT_EQ(owner_difference(o.owner, without_device), o.without_device);
  }
  EXPECT_EQ(owner_conflict_text({"USR1", "QV2", "status"}, with_device), device_conflict_text("USR1", "QV2", "qv1"));
  EXPECT_EQ(owner_conflict_text({"USR2", "QV1", "status"}, with_device), platform_conflict_text("USR2"));
  EXPECT_EQ(owner_difference({"USR1", "QV1", "status"}, CoreRequester{"", std::nullopt}), OwnerDifference::user);
}

TEST(CoreOutput, TheLineThatSaysWhyTheCoreEndedIsFound) {
  struct Case {
    const char* name;
    std::string output;
    std::string line;
  } cases[] = {
      {"the marked line before the exit line",
       "🚀 starting\n❌ [Core Fatal] Port 8765 is already in use: busy.\n🛑 [Core Fatal] Exiting immediately\n",
       "❌ [Core Fatal] Port 8765 is already in use: busy."},
      {"a log line at error level", "2026-01-01T00:00:00.000Z info  a: fine\n2026-01-01T00:00:01.000Z error b: broke\n\n",
       "2026-01-01T00:00:01.000Z error b: broke"},
      {"nothing that reads as an error", "one\r\ntwo  \n", "two"},
      {"nothing at all", " \n\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(last_error_line(c.output), c.line) << c.name;
  EXPECT_LT(last_error_line("❌ " + std::string(5000, 'x')).size(), 500u);
}

TEST(CoreOutput, TheLineThatSaysWhatTroublesASilentCoreIsFound) {
  struct Case {
    const char* name;
    std::string output;
    std::string line;
    bool warning;
  } cases[] = {
      {"a warning after info lines",
       "2026-01-01T00:00:00.000Z info  📡 [Core] bound\n2026-01-01T00:00:01.000Z warning [SyncGateway] Cloud slow\n"
       "2026-01-01T00:00:02.000Z info  🔄 retrying\n",
       "2026-01-01T00:00:01.000Z warning [SyncGateway] Cloud slow", true},
      {"the core's warning mark", "🚀 starting\n⚠️ No saved Binance credentials found.\n📡 bound\n",
       "⚠️ No saved Binance credentials found.", true},
      {"an error outranks a later warning",
       "2026-01-01T00:00:00.000Z error a: broke\n⚠️ [Core] later warning\n", "2026-01-01T00:00:00.000Z error a: broke",
       false},
      {"the marked line outranks both", "❌ [Core] lost\n2026-01-01T00:00:00.000Z error b\n", "❌ [Core] lost", false},
      // A silent core's last ordinary line says nothing about why it is silent.
      {"only ordinary lines", "🚀 starting\n📡 [Core] bound\n", "", false},
      {"nothing at all", "\n \n", "", false},
  };
  for (const Case& c : cases) {
    const TroubleLine found = last_trouble_line(c.output);
    EXPECT_EQ(found.text, c.line) << c.name;
    EXPECT_EQ(found.warning, c.warning) << c.name;
  }
  EXPECT_LT(last_trouble_line("⚠️ " + std::string(5000, 'x')).text.size(), 500u);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CoreLog, RotatedAboveTenMebibytesWithoutLosingALine) {
  TempDir dir;
  struct Case {
    std::uint64_t size;
    bool rotated;
  };
  for (const Case c : {Case{10'485'760, false}, Case{10'485'761, true}}) {
    SCOPED_TRACE(c.size);
    const fs::path log = dir.path() / ("core" + std::to_string(c.size) + ".log");
    std::string content(c.size - 1, 'x');
    content += '\n';
    { std::ofstream(log, std::ios::binary) << content; }
    rotate_core_log(log);
    const int fd = open_core_log(log);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new line\n", 9), 9);
    ::close(fd);
    fs::path kept = log;
    kept += ".1";
    if (c.rotated) {
      EXPECT_EQ(read_all(log), std::string(kLogRotatedLine) + "new line\n");
      EXPECT_EQ(read_all(kept), content);  // the newest lines kept whole
    } else {
      EXPECT_EQ(fs::file_size(log), c.size + 9);
      EXPECT_FALSE(fs::exists(kept));
    }
  }
  // A missing log is created for the core's output (0600).
  const fs::path fresh = dir.path() / "fresh.log";
  rotate_core_log(fresh);
  const int fd = open_core_log(fresh);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

void make_program(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, perms);
}

TEST(CoreProgram, OnlyOurOwnFileBesideTheProgramOrInTheInstallFolder) {
  TempDir dir;
  CorePlaces places;
  places.program_dir = dir.path() / "app";
  places.local_app_data = dir.path() / "data";
  const auto candidates = core_program_candidates(places);
  ASSERT_EQ(candidates.size(), 5u);
  EXPECT_EQ(candidates[0], dir.path() / "app" / "quorvel-core");
  EXPECT_EQ(candidates[2], dir.path() / "app" / "bin" / "quorvel-core");
  EXPECT_EQ(candidates[3], dir.path() / "data" / "QUORVEL" / "quorvel-core");

  // Only the install folder's file: it is taken.
  make_program(candidates[3]);
  EXPECT_EQ(trusted_core_programs(places), std::vector<fs::path>({candidates[3]}));
  // The one in resources/ beside the program comes first, however new the other is.
  make_program(candidates[1]);
  fs::last_write_time(candidates[1], fs::last_write_time(candidates[3]) - std::chrono::hours(24));
  EXPECT_EQ(trusted_core_programs(places).front(), candidates[1]);

  // A link, a file that is not executable and a folder are never started.
  const fs::path target = dir.path() / "elsewhere" / "quorvel-core";
  make_program(target);
  fs::create_directories(candidates[0].parent_path());
  fs::create_symlink(target, candidates[0]);
  EXPECT_FALSE(is_trusted_core_program(candidates[0]));
  make_program(candidates[2], fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(is_trusted_core_program(candidates[2]));
  fs::create_directories(dir.path() / "dir" / "quorvel-core");
  EXPECT_FALSE(is_trusted_core_program(dir.path() / "dir" / "quorvel-core"));
  EXPECT_FALSE(is_trusted_core_program("quorvel-core"));  // never from the working folder
  EXPECT_EQ(trusted_core_programs(places), std::vector<fs::path>({candidates[1], candidates[3]}));

  // Without a program folder or data folder there is nothing to start.
  EXPECT_TRUE(core_program_candidates(CorePlaces{}).empty());
}

TEST(UninstallIdentity, ArgumentsThenTheSavedSignInThenTheRemoteStateFile) {
  TempDir dir;
  UninstallPlaces places;
  places.vds_state_file = dir.path() / "vds_state.json";
  std::optional<std::string> token_user;
  int token_reads = 0;
  places.saved_user_code = [&] {
    ++token_reads;
    return token_user;
  };
  // Nothing anywhere: both empty.
  UninstallIdentity none = load_vds_state_file(std::nullopt, std::nullopt, places);
  EXPECT_EQ(none.user_code, "");
  EXPECT_EQ(none.device_id, "");

  { std::ofstream(*places.vds_state_file) << R"({"userCode":" FILEUSER ","deviceId":" QVFILE "})"; }
  // A user code given: trimmed, the token not read; the device id from the file.
  token_reads = 0;
  UninstallIdentity given = load_vds_state_file(std::string("  usr1 "), std::nullopt, places);
  EXPECT_EQ(given.user_code, "usr1");
  EXPECT_EQ(given.device_id, "QVFILE");
  EXPECT_EQ(token_reads, 0);
  // The token's user code wins over the file's; the file still gives the device id.
  token_user = " TOKENUSER ";
  UninstallIdentity from_token = load_vds_state_file(std::nullopt, std::string(""), places);
  EXPECT_EQ(from_token.user_code, "TOKENUSER");
  EXPECT_EQ(from_token.device_id, "QVFILE");
  // No token: the file's user code.
  token_user.reset();
  EXPECT_EQ(load_vds_state_file(std::nullopt, std::string("QV0001"), places).user_code, "FILEUSER");
  // A file that is not JSON changes nothing.
  { std::ofstream(*places.vds_state_file, std::ios::trunc) << "not json"; }
  EXPECT_EQ(load_vds_state_file(std::nullopt, std::nullopt, places).user_code, "");
}

TEST(UninstallIdentity, TheUninstallerBesideTheProgramComesFirst) {
  TempDir dir;
  UninstallPlaces places;
  places.program_dir = dir.path() / "app";
  places.local_app_data = dir.path() / "data";
  EXPECT_FALSE(find_uninstaller(places));
  make_program(dir.path() / "data" / "QUORVEL" / "uninstall");
  EXPECT_EQ(find_uninstaller(places), dir.path() / "data" / "QUORVEL" / "uninstall");
  make_program(dir.path() / "app" / "uninstall");
  EXPECT_EQ(find_uninstaller(places), dir.path() / "app" / "uninstall");
  // Only a file that may be run.
  fs::permissions(dir.path() / "app" / "uninstall", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(find_uninstaller(places), dir.path() / "data" / "QUORVEL" / "uninstall");
}

}  // namespace
}  // namespace quorvel::core_client
