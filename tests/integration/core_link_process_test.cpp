// The desktop program's hold on its local core, as real processes: quorvel-invoke runs the
// commands through the real dispatcher from a program folder with quorvel-core beside it;
// the core it starts, takes over and stops is the real one, against the exchange simulator
// and the cloud stand-in; the version feed and the downloads are the cloud stand-in's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/core_link_support.hpp"
#include "ipc_auth/auth_token.hpp"
#include "support/foreign_listener.hpp"
#include "support/net/script_server.hpp"
#include "support/scoped_env.hpp"
#include "support/update_package.hpp"

namespace quorvel::testing {
namespace core_link_process_test {

using namespace core_link_rig;

json ok(const json& v) { return json{{"ok", v}}; }

std::string cmdline_of(pid_t pid) {
  std::string out;
  for (const std::string& arg : platform::process_arguments(pid)) out += arg + ' ';
  return out;
}

class CoreLinkProcess : public CoreLinkRig {};

TEST_F(CoreLinkProcess, StartsThisUsersCoreInTheModeAskedAndStopsItOnlyForThatUser) {
  // Keys are stored: a paper request still starts a paper core.
  EXPECT_EQ(answer_of("save_user_api_credentials", {{"userCode", kUser}, {"apiKey", kApiKey}, {"secretKey", kSecretKey}}),
            "User API credentials saved");
  // A log above 10 MiB is rotated as the core starts; nothing of it is lost.
  const fs::path log = app_ / "quorvel-core.log";
  const std::string old_log(10'485'761, 'o');
  { std::ofstream(log, std::ios::binary) << old_log; }

  ProcessResult raw;
  const std::string start = json{{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}, {"language", " en "}}.dump();
  const std::vector<json> answers =
      script({"start_local_service " + start, "start_local_service " + start, "check_core_status",
              "check_local_service_status", R"(check_engine_heartbeat {"userCode":" usr38 "})",
              "get_launcher_launch_context"},
             &raw);
  ASSERT_EQ(answers.size(), 6u) << raw.out << raw.err;
  EXPECT_EQ(answers[0], ok("started")) << raw.err;
  EXPECT_EQ(answers[1], ok("resumed")) << raw.err;
  EXPECT_EQ(answers[2]["ok"]["userCode"], kUser);
  EXPECT_EQ(answers[3]["ok"]["status"], "online");
  const json heartbeat = json::parse(answers[4]["ok"].get<std::string>());
  EXPECT_EQ(heartbeat["active"], true);
  EXPECT_EQ(heartbeat["hostType"], "LOCAL");
  EXPECT_EQ(heartbeat["userCode"], kUser);
  const json context = answers[5]["ok"];
  EXPECT_EQ(context["localRunning"], true);
  EXPECT_EQ(context["userCode"], kUser);
  EXPECT_EQ(context["deviceId"], kDevice);
  EXPECT_EQ(context["hostType"], "LOCAL");
  EXPECT_EQ(context["isFirstRun"], false);
  EXPECT_TRUE(context["savedTokenData"].is_null());
  EXPECT_EQ(raw.err.find(kIpcSecret), std::string::npos);
  // Once the core's own version check has answered, the version answer comes from the core's
  // version status (the full shape).
  ASSERT_TRUE(eventually([&] {
    auto answer = core_answer(port_, kIpcSecret, "/api/version/status");
    if (!answer || !answer->ok()) return false;
    const json status = json::parse(answer->body, nullptr, false);
    return status.is_object() && status.value("lastCheckAt", std::int64_t{0}) > 0;
  }, 60s));
  const json version = answer_of("check_app_version_status");
  EXPECT_EQ(version["status"], "up_to_date");
  EXPECT_EQ(version.size(), 11u) << version;  // the feed's answer would have three keys

  // The core runs our program from the program folder, in paper mode, in its own session.
  const json status = core_status();
  EXPECT_EQ(status["isPaperTrading"], true) << status;
  const std::vector<pid_t> started = cores_on(port_);
  ASSERT_EQ(started.size(), 1u);
  const std::string cmdline = cmdline_of(started[0]);
  EXPECT_NE(cmdline.find((app_ / "quorvel-core").string() + " --mode local --user-code USR38 --device-id QV0038 "
                         "--language EN --port " + std::to_string(port_) + " --paper"),
            std::string::npos)
      << cmdline;
  EXPECT_EQ(::getsid(started[0]), started[0]);
  EXPECT_EQ(read_text(fs::path(log.string() + ".1")), old_log);
  const std::string new_log = read_text(log);
  EXPECT_EQ(new_log.rfind("--- Log rotated by quorvel ---\n", 0), 0u);
  EXPECT_NE(new_log.find("QUORVEL HEADLESS CORE ENGINE"), std::string::npos);

  // Another user's stop and an anonymous stop leave it running; the user's own stops it.
  EXPECT_EQ(answer_of("stop_local_service", {{"userCode", kOtherUser}}), "skipped_other_user");
  EXPECT_EQ(answer_of("stop_local_service"), "skipped_active_daemon");
  EXPECT_EQ(cores_on(port_), started);
  EXPECT_EQ(answer_of("stop_local_service", {{"userCode", " usr38 "}}), "stopped");
  EXPECT_TRUE(all_ended(started));
  EXPECT_TRUE(cores_on(port_).empty());
  // Nothing left to stop.
  EXPECT_EQ(answer_of("stop_local_service", {{"userCode", kUser}}), "stopped");
}

TEST_F(CoreLinkProcess, ARunningCoreIsTakenOverOnlyWhenBothItsDeviceAndUserAreTheCallers) {
  auto core = start_core(kUser, kDevice, {"--paper"});
  const std::string other_user =
      "PLATFORM_CONFLICT:Bu bilgisayarda şu anda aktif bir Quorvel servisi ('USR38') çalışmaktadır. Farklı "
      "bir kullanıcı hesabı başlatılamaz. Lütfen önce mevcut servisteki kullanıcının servisi kapatmasını "
      "sağlayın.";
  // The same user under another device id: the text says it is the device that differs.
  const std::string other_device =
      "PLATFORM_CONFLICT:Bu bilgisayarda şu anda aynı kullanıcının ('USR38') başka bir cihaz kimliğiyle ('QV0038') "
      "çalışan aktif bir Quorvel servisi var; bu cihazın kimliği ('QV0077') farklı. Lütfen önce o servisi durdurun.";
  struct Case {
    const char* user;
    const char* device;
    bool taken_over;
    std::string error;
  };
  const Case cases[] = {
      {"usr38", "qv0038", true, ""},                 // both
      {kUser, kOtherDevice, false, other_device},    // user only
      {kOtherUser, kDevice, false, other_user},      // device only
      {kOtherUser, kOtherDevice, false, other_user}, // neither
  };
  std::vector<std::string> lines;
  for (const Case& c : cases)
    lines.push_back("start_local_service " + json{{"userCode", c.user}, {"deviceId", c.device}, {"isPaper", true}}.dump());
  ProcessResult raw;
  const std::vector<json> answers = script(lines, &raw);
  ASSERT_EQ(answers.size(), 4u) << raw.err;
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(std::string(cases[i].user) + "/" + cases[i].device);
    if (cases[i].taken_over) {
      EXPECT_EQ(answers[i], ok("resumed"));
    } else {
      ASSERT_TRUE(answers[i].contains("error")) << answers[i];
      EXPECT_EQ(answers[i]["error"], cases[i].error);
    }
  }
  // Nothing was ended and nothing else started.
  EXPECT_EQ(cores_on(port_), std::vector<pid_t>{core->pid()});
  EXPECT_EQ(raw.err.find("Executing core binary"), std::string::npos);
}

TEST_F(CoreLinkProcess, AStaleCoreIsEndedOnlyWhenItIsOurs) {
  // Our core program, this user, on this port, but answering 401: ours and stale. Beside it
  // another core of ours on another port and data folder must not be touched.
  auto stale = start_core(kUser, kDevice, {"--paper"}, {{"CORE_IPC_SECRET", "a-secret-from-an-older-install-0123456789"}});
  ASSERT_EQ(core_answer(port_)->status, 401);
  const std::uint16_t side_port = free_loopback_port();
  auto side = start_core(kOtherUser, kOtherDevice, {"--paper"}, {}, side_port, dir_ / "other-data");

  const json answer = answer_of("start_local_service", {{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}});
  EXPECT_EQ(answer, "started");
  EXPECT_TRUE(eventually([&] { return platform::process_ended(stale->pid()); }));
  EXPECT_EQ(core_status()["userCode"], kUser);  // the new core, with our secret
  EXPECT_EQ(core_status(side_port)["userCode"], kOtherUser);
  EXPECT_FALSE(platform::process_ended(side->pid()));
}

TEST_F(CoreLinkProcess, SomethingElseOnThePortIsNeverEnded) {
  // Not our core program: this test's own server answers 401 on the port.
  ScriptServer::Options plain;
  plain.tls = false;
  ScriptServer foreign(plain);
  ScriptedResponse refused;
  refused.status = 401;
  refused.body = R"({"error":"Unauthorized local IPC request"})";
  foreign.route("GET", "/api/status", refused);
  ports_.insert(foreign.port());
  ProcessResult r = invoke("start_local_service", {{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}},
                           {{"QUORVEL_PORT", std::to_string(foreign.port())}});
  // The new core found its port taken and ended: the answer says so in the core's own words.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("quorvel-core exited during start-up (exit code 1): ❌ [Core Fatal] Port " +
                       std::to_string(foreign.port()) + " is already in use"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Executing core binary"), std::string::npos);
  // The server is still there, answering.
  EXPECT_EQ(core_answer(foreign.port())->status, 401);
}

// Another user of the machine bound the core's port first, with a program that answers as this
// user's core would: no request goes to it, neither the shared secret nor the exchange keys of
// a save, and the status check says whose the port is instead of reporting a core.
TEST_F(CoreLinkProcess, AProgramOfAnotherUserOnTheCorePortIsSentNothing) {
  if (!ForeignListener::can_run()) GTEST_SKIP() << "another user's listener needs root";
  ForeignListener foreign(65534, json{{"status", "online"}, {"userCode", kUser}, {"deviceId", kDevice}}.dump());
  ports_.insert(foreign.port());
  const std::string keys = json{{"userCode", kUser}, {"apiKey", kApiKey}, {"secretKey", kSecretKey}}.dump();
  ProcessResult raw;
  const std::vector<json> answers =
      script({"check_core_status", "save_user_api_credentials " + keys, "check_local_service_status"}, &raw,
             {{"QUORVEL_PORT", std::to_string(foreign.port())}});
  ASSERT_EQ(answers.size(), 3u) << raw.out << raw.err;
  const std::string refused = "HTTP request failed: not sent: the program listening on 127.0.0.1:" +
                              std::to_string(foreign.port()) + " belongs to another user (uid 65534)";
  EXPECT_EQ(answers[0], (json{{"error", refused}}));
  // The keys are saved on this machine all the same; only the hand-over is withheld.
  EXPECT_EQ(answers[1], ok("User API credentials saved"));
  EXPECT_EQ(answers[2], ok(json{{"active", false}, {"status", "offline"}}));
  EXPECT_NE(raw.err.find(refused), std::string::npos) << raw.err;
  // Every request did connect (the status check, the hand-over, two status attempts) and
  // every connection ended with nothing written to it.
  ASSERT_TRUE(eventually([&] {
    const ForeignListener::Seen seen = foreign.seen();
    return seen.accepted >= 4 && seen.closed == seen.accepted;
  }));
  const std::string seen = foreign.seen().bytes;
  EXPECT_EQ(seen, "");
  EXPECT_EQ(seen.find(kApiKey), std::string::npos);
  EXPECT_EQ(raw.err.find(kSecretKey), std::string::npos);
}

TEST_F(CoreLinkProcess, OnlyOurOwnCoreProgramIsEverStarted) {
  // No core program beside the desktop program or in the install folder; copies in the
  // working folder and in a developer's build folder under it are never started.
  fs::remove(app_ / "quorvel-core");
  place_program(core_program(), work_ / "quorvel-core");
  place_program(core_program(), work_ / "target" / "release" / "quorvel-core");
  ProcessResult r = invoke("start_local_service", {{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("quorvel-core binary not found among candidate paths"), std::string::npos) << r.err;
  EXPECT_FALSE(core_answer(port_).has_value());
  EXPECT_FALSE(fs::exists(app_ / "quorvel-core.log"));
}

TEST_F(CoreLinkProcess, AStartThatDoesNotSayPaperOrLiveStartsNothing) {
  // Keys are stored, so a core started without --paper would trade them live: a start that
  // names no mode (or names it null) is refused before anything runs.
  EXPECT_EQ(answer_of("save_user_api_credentials", {{"userCode", kUser}, {"apiKey", kApiKey}, {"secretKey", kSecretKey}}),
            "User API credentials saved");
  const json cases[] = {
      {{"userCode", kUser}, {"deviceId", kDevice}},
      {{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", nullptr}},
  };
  for (const json& args : cases) {
    SCOPED_TRACE(args.dump());
    ProcessResult r = invoke("start_local_service", args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("isPaper"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Executing core binary"), std::string::npos) << r.err;
    EXPECT_FALSE(core_answer(port_).has_value());
    EXPECT_TRUE(cores_on(port_).empty());
  }
}

TEST_F(CoreLinkProcess, ACoreThatNeverGoesIsEndedByForceOnlyWhenItIsOurs) {
  // Our core, refusing this program's secret: its interface cannot stop it and it keeps
  // answering, so it is ended by signal.
  auto core = start_core(kUser, kDevice, {"--paper"}, {{"CORE_IPC_SECRET", "a-secret-from-an-older-install-0123456789"}});
  ASSERT_EQ(core_answer(port_)->status, 401);
  ProcessResult r = invoke("stop_local_service", {{"userCode", kUser}});
  EXPECT_EQ(r.out, "\"force_stopped\"\n") << r.err;
  EXPECT_TRUE(eventually([&] { return platform::process_ended(core->pid()); }));
  EXPECT_TRUE(cores_on(port_).empty());

  // Something else that keeps answering on the port is left alone.
  ScriptServer::Options plain;
  plain.tls = false;
  ScriptServer foreign(plain);
  ScriptedResponse refused;
  refused.status = 401;
  foreign.route("*", "/api/status", refused);
  r = invoke("stop_local_service", {{"userCode", kUser}}, {{"QUORVEL_PORT", std::to_string(foreign.port())}});
  EXPECT_EQ(r.out, "\"force_stopped\"\n") << r.err;
  EXPECT_EQ(core_answer(foreign.port())->status, 401);
}

// A core of ours on the port whose owner can be read neither from its interface (it refuses
// this program's secret) nor from its command line (no user code) is never signalled: a stop
// leaves it running, and the answer says that nothing was stopped.
TEST_F(CoreLinkProcess, AStopThatLeavesAnUnidentifiedCoreRunningDoesNotSayStopped) {
  auto core = start_core(kUser, kDevice, {"--paper", "--user-code", ""},
                         {{"CORE_IPC_SECRET", "a-secret-from-an-older-install-0123456789"}});
  ASSERT_EQ(core_answer(port_)->status, 401);
  const json requests[] = {json::object(), json{{"userCode", kUser}}, json{{"userCode", kUser}, {"deviceId", kDevice}}};
  for (const json& args : requests) {
    SCOPED_TRACE(args.dump());
    ProcessResult r = invoke("stop_local_service", args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\"skipped_active_daemon\"\n") << r.err;
    EXPECT_NE(r.err.find("could not be identified as this user's core: left running"), std::string::npos) << r.err;
    EXPECT_FALSE(platform::process_ended(core->pid()));
    EXPECT_EQ(cores_on(port_), std::vector<pid_t>{core->pid()});
  }
  ASSERT_EQ(::kill(core->pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return platform::process_ended(core->pid()); }));

  // The same core with this program's secret says it serves no user: it is asked to stop, it
  // goes, and the stop says so once it has gone.
  auto open = start_core(kUser, kDevice, {"--paper", "--user-code", ""});
  ASSERT_EQ(core_status()["userCode"], "");
  ProcessResult r = invoke("stop_local_service");
  EXPECT_EQ(r.out, "\"stopped\"\n") << r.err;
  EXPECT_TRUE(eventually([&] { return platform::process_ended(open->pid()); }));
  EXPECT_TRUE(cores_on(port_).empty());
}

// Another user of this OS account runs a core on this data folder (its own port): a start and
// a stop for this user leave it running and say why nothing was done.
TEST_F(CoreLinkProcess, AnotherUsersCoreOnThisDataFolderSurvivesAStartAndAStop) {
  const std::uint16_t other_port = free_loopback_port();
  auto other = start_core(kOtherUser, kOtherDevice, {"--paper"}, {}, other_port);
  const std::string start = json{{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}}.dump();
  const std::string stop = json{{"userCode", kUser}, {"deviceId", kDevice}}.dump();
  ProcessResult raw;
  const std::vector<json> answers = script({"start_local_service " + start, "stop_local_service " + stop}, &raw);
  ASSERT_EQ(answers.size(), 2u) << raw.err;
  EXPECT_EQ(answers[0]["error"],
            "PLATFORM_CONFLICT:Bu bilgisayarda şu anda aktif bir Quorvel servisi ('USR77') çalışmaktadır. Farklı bir "
            "kullanıcı hesabı başlatılamaz. Lütfen önce mevcut servisteki kullanıcının servisi kapatmasını sağlayın.")
      << answers[0];
  EXPECT_EQ(answers[1], ok("skipped_other_user"));
  EXPECT_NE(raw.err.find("Local core belongs to user 'USR77', but stop requested for user 'USR38'"), std::string::npos)
      << raw.err;
  EXPECT_EQ(raw.err.find("Executing core binary"), std::string::npos);
  // It still runs and answers as itself; nothing else runs on this user's port.
  EXPECT_FALSE(platform::process_ended(other->pid()));
  EXPECT_EQ(core_status(other_port)["userCode"], kOtherUser);
  EXPECT_TRUE(cores_on(port_).empty());
}

// Another user's core on this user's port that answers late, or not at all: a core that does
// not answer is not proven to be this user's, so it is found by what it holds and left alone.
TEST_F(CoreLinkProcess, ASlowOrSilentCoreOfAnotherUserIsNeverEnded) {
  auto other = start_core(kOtherUser, kOtherDevice, {"--paper"});
  struct Case {
    const char* name;
    std::chrono::milliseconds silent;  // how long it gives no answer (0: for the whole call)
  } cases[] = {{"slow", 1500ms}, {"silent", 0ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::kill(other->pid(), SIGSTOP), 0);
    std::thread wake;
    if (c.silent.count() > 0) wake = std::thread([&, pid = other->pid(), after = c.silent] {
      std::this_thread::sleep_for(after);
      ::kill(pid, SIGCONT);
    });
    const std::string stop = json{{"userCode", kUser}, {"deviceId", kDevice}}.dump();
    std::vector<std::string> lines = {"stop_local_service " + stop};
    if (c.silent.count() == 0) {
      lines.push_back("start_local_service " + json{{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}}.dump());
    }
    ProcessResult raw;
    const std::vector<json> answers = script(lines, &raw);
    if (wake.joinable()) wake.join();
    ::kill(other->pid(), SIGCONT);
    ASSERT_EQ(answers.size(), lines.size()) << raw.err;
    EXPECT_EQ(answers[0], ok("skipped_other_user")) << raw.err;
    if (c.silent.count() == 0) {
      ASSERT_TRUE(answers[1].contains("error")) << answers[1];
      EXPECT_NE(answers[1]["error"].get<std::string>().find("PLATFORM_CONFLICT:"), std::string::npos);
      EXPECT_NE(answers[1]["error"].get<std::string>().find("('USR77')"), std::string::npos);
    }
    EXPECT_EQ(raw.err.find("Ending this user's core process"), std::string::npos) << raw.err;
    // Never sent a stop, never signalled: it answers again as itself.
    EXPECT_FALSE(platform::process_ended(other->pid()));
    EXPECT_TRUE(eventually([&] { return core_status()["userCode"] == kOtherUser; }, 30s));
  }
}

// This user's core under another device id: the start names the device, and neither a stop
// nor the key form for this device acts on it; a stop for its own device does.
TEST_F(CoreLinkProcess, ThisUsersCoreUnderAnotherDeviceIdIsNamedAndLeftAlone) {
  auto core = start_core(kUser, kOtherDevice, {"--paper"});
  const std::string start = json{{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}}.dump();
  const std::string stop = json{{"userCode", kUser}, {"deviceId", kDevice}}.dump();
  const std::string keys =
      json{{"userCode", kUser}, {"deviceId", kDevice}, {"apiKey", kApiKey}, {"secretKey", kSecretKey}}.dump();
  ProcessResult raw;
  const std::vector<json> answers =
      script({"start_local_service " + start, "stop_local_service " + stop, "save_user_api_credentials " + keys}, &raw);
  ASSERT_EQ(answers.size(), 3u) << raw.err;
  EXPECT_EQ(answers[0]["error"],
            "PLATFORM_CONFLICT:Bu bilgisayarda şu anda aynı kullanıcının ('USR38') başka bir cihaz kimliğiyle ('QV0077') "
            "çalışan aktif bir Quorvel servisi var; bu cihazın kimliği ('QV0038') farklı. Lütfen önce o servisi "
            "durdurun.");
  EXPECT_EQ(answers[1], ok("skipped_other_device"));
  EXPECT_EQ(answers[2], ok("User API credentials saved"));
  EXPECT_NE(raw.err.find("runs under device id 'QV0077', but stop requested for device 'QV0038'"), std::string::npos)
      << raw.err;
  // The keys stayed on this machine: the core was not switched to live trading.
  EXPECT_EQ(core_status()["isPaperTrading"], true);
  EXPECT_FALSE(platform::process_ended(core->pid()));

  // Asked for its own device, it is this user's core and stops.
  EXPECT_EQ(answer_of("stop_local_service", {{"userCode", kUser}, {"deviceId", kOtherDevice}}), "stopped");
  EXPECT_TRUE(eventually([&] { return platform::process_ended(core->pid()); }));
}

// The core the program starts dies at once (the data folder is locked by something that is
// not a core): the start says why in the core's own words and never answers "spawned".
TEST_F(CoreLinkProcess, ACoreThatDiesAtOnceGivesTheStartItsReason) {
  const fs::path lock = data_ / "data" / "QUORVEL" / "core.lock";
  fs::create_directories(lock.parent_path());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ProcessResult r = invoke("start_local_service", {{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}});
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("quorvel-core exited during start-up (exit code 1): ❌ [Core Fatal] Another core is already "
                       "running on this data folder"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(cores_on(port_).empty());
  // The same line is in the core's log, where the reason came from.
  EXPECT_NE(read_text(app_ / "quorvel-core.log").find("Another core is already running on this data folder"),
            std::string::npos);
}

// The core the program starts stays alive but never answers (the real core, stopped with
// SIGSTOP while its start-up waits on the cloud): the start still answers "spawned", and the
// status check the launcher makes once its own wait is over tells why, with the core's last
// error or warning when it wrote one. A core that ends while the launcher waits is told as an
// exit; after a stop there is nothing left to tell.
TEST_F(CoreLinkProcess, ACoreThatNeverAnswersGivesTheStatusCheckItsReason) {
  const fs::path log = app_ / "quorvel-core.log";
  struct Case {
    const char* name;
    bool refuse_assets;  // the cloud refuses the assets at once (else it holds them unanswered)
    bool live;           // with keys stored, started live (else on paper without keys)
    const char* label;   // how the reason names the core's line; none: it shows no line
    const char* said;    // what that line says
  } cases[] = {
      {"an error before it went silent", true, false, "; its last error: ", "⚠️ [Core] Remote QuorAssets load error"},
      // On paper without keys the core warns that it trades on paper: nothing worse was said.
      {"only a warning before it went silent", false, false, "; its last warning: ", "No saved Binance credentials"},
      {"silent without a word", false, true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held requests are let go of however the case ends.
    struct Release {
      CloudSim& cloud;
      ~Release() { cloud.release_requests(); }
    } release{cloud_};
    if (c.live) {
      ASSERT_EQ(answer_of("save_user_api_credentials",
                          {{"userCode", kUser}, {"apiKey", kApiKey}, {"secretKey", kSecretKey}}),
                "User API credentials saved");
    }
    // Where the core waits, unanswered, before it serves its interface.
    if (c.refuse_assets) {
      cloud_.script_fault(CloudFault::status(500).on(CloudOp::assets_get).times(10));
      cloud_.hold_requests(CloudOp::push);
    } else {
      cloud_.hold_requests(CloudOp::assets_get);
    }
    const std::size_t said_before = read_text(log).size();

    ProcessOptions o = invoke_options({"--script", "-"});
    o.keep_stdin_open = true;
    o.timeout = 240s;
    ChildProcess desk((app_ / "quorvel-invoke").string(), o);
    pid_t core = -1;
    // The answers so far; meanwhile the core is stopped once it waits on the cloud (in the
    // first case once it has written its error).
    auto answers_once = [&](std::size_t n) {
      std::vector<json> out;
      const bool got = eventually([&] {
        if (core < 0 && cloud_.requests_held() > 0) {
          const bool warned = !c.refuse_assets ||
                              read_text(log).find("Remote QuorAssets load error", said_before) != std::string::npos;
          const std::vector<pid_t> on = cores_on(port_);
          if (warned && on.size() == 1 && ::kill(on[0], SIGSTOP) == 0) core = on[0];
        }
        out.clear();
        for (const std::string& line : lines_of(desk.out_so_far())) out.push_back(json::parse(line, nullptr, false));
        return out.size() >= n;
      }, 120s);
      EXPECT_TRUE(got) << desk.err_so_far();
      return out;
    };

    const std::string start = json{{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", !c.live}}.dump();
    desk.write_input("start_local_service " + start + "\n");
    std::vector<json> answers = answers_once(1);
    ASSERT_GT(core, 0) << desk.err_so_far();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], ok("spawned"));  // what callers of the start rely on, unchanged

    desk.write_input("check_local_service_status\n");
    answers = answers_once(2);
    ASSERT_EQ(answers.size(), 2u);
    const json silent = answers[1]["ok"];
    EXPECT_EQ(silent["status"], "offline") << silent;
    EXPECT_EQ(silent["active"], false) << silent;
    const std::string reason = silent.value("reason", "");
    const std::string opening =
        "quorvel-core (process " + std::to_string(core) + ") is running but did not answer within ";
    ASSERT_EQ(reason.rfind(opening, 0), 0u) << reason;
    // At least the start's own 15 s wait has passed.
    EXPECT_GE(std::stoi(reason.substr(opening.size())), 15) << reason;
    const std::string where = " (log: " + log.string() + ")";
    ASSERT_GT(reason.size(), where.size());
    EXPECT_EQ(reason.substr(reason.size() - where.size()), where) << reason;
    const std::string of_start = " s of its start";
    const std::size_t end_of_start = reason.find(of_start) + of_start.size();
    if (!c.label) {
      EXPECT_EQ(reason.substr(end_of_start), where) << reason;  // no line of its own to show
    } else {
      // The core's own line, as its log has it since this start.
      ASSERT_EQ(reason.compare(end_of_start, std::strlen(c.label), c.label), 0) << reason;
      const std::size_t from = end_of_start + std::strlen(c.label);
      const std::string line = reason.substr(from, reason.size() - where.size() - from);
      EXPECT_NE(line.find(c.said), std::string::npos) << reason;
      EXPECT_NE(read_text(log).find(line, said_before), std::string::npos) << line;

      if (c.refuse_assets) {
        // It ends while the launcher still waits: now the check tells how it ended.
        ASSERT_EQ(::kill(core, SIGKILL), 0);
        EXPECT_TRUE(eventually([&] { return platform::process_ended(core); }, 20s));
        desk.write_input("check_local_service_status\n");
        answers = answers_once(3);
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[2]["ok"].value("reason", ""),
                  "quorvel-core exited during start-up (signal 9 (Killed)): " + line)
            << answers[2];
      }
    }
    if (c.refuse_assets) {
      // After a stop nothing is left to tell.
      desk.write_input("stop_local_service " + json{{"userCode", kUser}, {"deviceId", kDevice}}.dump() + "\n" +
                       "check_local_service_status\n");
    }
    desk.close_input();
    ProcessResult done = desk.wait(120s);
    EXPECT_EQ(done.exit_code, 0) << done.err;
    if (c.refuse_assets) {
      const std::vector<std::string> all = lines_of(done.out);
      ASSERT_EQ(all.size(), 5u) << done.out << done.err;
      EXPECT_EQ(json::parse(all[3], nullptr, false), ok("stopped"));
      EXPECT_EQ(json::parse(all[4], nullptr, false), ok(json({{"active", false}, {"status", "offline"}})));
    }
    cloud_.release_requests();
    cloud_.clear_faults();
    if (!platform::process_ended(core)) platform::kill_process(core);  // left as the start leaves it
    EXPECT_TRUE(eventually([&] { return platform::process_ended(core); }, 20s));
  }
}

TEST_F(CoreLinkProcess, TheOrderedExitStopsTheCoreOnlyWhenAsked) {
  // A log of exactly 10 MiB is not rotated: the new core's output follows it.
  const fs::path log = app_ / "quorvel-core.log";
  const std::string old_log(10'485'760, 'o');
  { std::ofstream(log, std::ios::binary) << old_log; }
  const std::string start = json{{"userCode", kUser}, {"deviceId", kDevice}, {"isPaper", true}}.dump();
  const std::string exit_keep = json{{"userCode", kUser}, {"deviceId", kDevice}}.dump();
  ProcessResult raw;
  std::vector<json> answers = script({"start_local_service " + start, "exit_app " + exit_keep}, &raw);
  ASSERT_EQ(answers.size(), 1u) << raw.err;  // the exit ends the process
  EXPECT_EQ(answers[0], ok("started"));
  const std::vector<pid_t> running = cores_on(port_);
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(raw.err.find("engine remains running"), std::string::npos);
  EXPECT_FALSE(fs::exists(log.string() + ".1"));
  const std::string kept = read_text(log);
  EXPECT_GT(kept.size(), old_log.size());
  EXPECT_EQ(kept.compare(0, old_log.size(), old_log), 0);

  const std::string exit_stop = json{{"userCode", kUser}, {"deviceId", kDevice}, {"stopService", true}}.dump();
  answers = script({"exit_app " + exit_stop}, &raw);
  EXPECT_TRUE(answers.empty()) << raw.out;
  EXPECT_NE(raw.err.find("[stop_local_service] Stopping local core engine"), std::string::npos) << raw.err;
  EXPECT_TRUE(all_ended(running));
  EXPECT_TRUE(cores_on(port_).empty());
}

TEST_F(CoreLinkProcess, TheLaunchContextUsesUpThePostUpdateFlagsAndCarriesTheSavedSignIn) {
  // An ordinary first start: no core, no sign-in, no flags.
  const json first = answer_of("get_launcher_launch_context");
  EXPECT_EQ(first, json({{"activePanel", nullptr},
                         {"deviceId", nullptr},
                         {"fromTray", false},
                         {"hostType", "LOCAL"},
                         {"isFirstRun", true},
                         {"isPostUpdate", false},
                         {"localRunning", false},
                         {"savedTokenData", nullptr},
                         {"userCode", nullptr},
                         {"userName", nullptr}}));

  // After an update: two of the three flag files, and a saved sign-in.
  const std::vector<fs::path> flags = {tmp_ / "quorvel_post_update.flag",
                                       data_ / "data" / "QUORVEL" / "quorvel_config" / "post_update.flag"};
  for (const fs::path& flag : flags) {
    fs::create_directories(flag.parent_path());
    std::ofstream(flag) << "1";
  }
  {
    ScopedEnv scoped;
    for (const auto& [n, v] : env()) scoped.set(n, v);
    for (const auto& [n, v] : data_env(data_)) scoped.set(n, v);
    ipc_auth::TokenData token;
    token.access_token = "access-usr38";
    token.refresh_token = "refresh-usr38";
    token.user_code = kUser;
    token.user_name = "Deniz";
    token.email = "deniz@example.com";
    token.is_api_key = true;
    ASSERT_TRUE(ipc_auth::save_auth_token(token));
  }
  ProcessResult raw;
  const std::vector<json> answers = script({"get_launcher_launch_context", "get_launcher_launch_context"}, &raw);
  ASSERT_EQ(answers.size(), 2u) << raw.err;
  const json after = answers[0]["ok"];
  EXPECT_EQ(after["isPostUpdate"], true);
  EXPECT_EQ(after["isFirstRun"], false);
  EXPECT_EQ(after["localRunning"], false);
  EXPECT_EQ(after["savedTokenData"], json({{"access_token", "access-usr38"},
                                           {"email", "deniz@example.com"},
                                           {"is_api_key", true},
                                           {"refresh_token", "refresh-usr38"},
                                           {"user_code", kUser},
                                           {"user_name", "Deniz"}}));
  for (const fs::path& flag : flags) EXPECT_FALSE(fs::exists(flag)) << flag;
  // The flags are used up; the sign-in marked the first run as over.
  EXPECT_EQ(answers[1]["ok"]["isPostUpdate"], false);
  EXPECT_EQ(answers[1]["ok"]["isFirstRun"], false);
  EXPECT_EQ(raw.err.find("access-usr38"), std::string::npos);
}

TEST_F(CoreLinkProcess, WithoutACoreTheQueriesSayWhyAndTheSavedResultsServe) {
  {
    std::ofstream(app_ / "opportunity_signals.json") << R"([{"symbol":"BTCUSDT"},{"symbol":"ETHUSDT"}])";
  }
  ProcessResult raw;
  const std::vector<json> answers =
      script({"get_core_market_data", "get_core_orders", "get_core_balance", "check_core_status",
              "get_core_opportunities", "get_core_onchain", "check_local_service_status"},
             &raw);
  ASSERT_EQ(answers.size(), 7u) << raw.err;
  EXPECT_EQ(answers[0], json({{"error", "Core not running or market-data unavailable"}}));
  EXPECT_EQ(answers[1], json({{"error", "Core not running or orders unavailable"}}));
  EXPECT_EQ(answers[2], json({{"error", "Core not running or balance unavailable"}}));
  EXPECT_EQ(answers[3], json({{"error", "Core not running"}}));
  const json opportunities = answers[4]["ok"];
  EXPECT_EQ(opportunities["occasionOpportunities"].size(), 2u);
  EXPECT_GT(opportunities["occasionLastScanTime"].get<std::int64_t>(), 0);
  EXPECT_EQ(opportunities["occasionThresholdLevel"], 8);
  EXPECT_EQ(answers[5], ok(json({{"data", nullptr}, {"status", "waiting"}})));
  EXPECT_EQ(answers[6], ok(json({{"active", false}, {"status", "offline"}})));
}

TEST_F(CoreLinkProcess, TheHeartbeatJudgesTheRemoteEngineAndRefusesAnAnswerThatIsNotJson) {
  EXPECT_EQ(answer_of("check_engine_heartbeat", {{"userCode", "   "}}), R"({"active":false,"status":"NO_USER"})");
  EXPECT_EQ(cloud_.request_count(CloudOp::engine_status), 0u);

  // The cloud's last heartbeat of a server core that went quiet more than 60 s ago.
  cloud_.set_engine_status(kUser, json{{"hostType", "vds"}, {"status", "running"}, {"agoSeconds", 61}, {"active", true}});
  ProcessResult stale = invoke("check_engine_heartbeat", {{"userCode", "usr38"}});
  ASSERT_EQ(stale.exit_code, 0) << stale.err;
  const json expired = json::parse(json::parse(stale.out).get<std::string>());
  EXPECT_EQ(expired["active"], false);
  EXPECT_EQ(expired["status"], "EXPIRED");
  EXPECT_NE(stale.err.find("has stale heartbeat (ago: Some(61), lastPing: None)"), std::string::npos);
  // The user code went to the cloud as this user's own, encoded.
  EXPECT_EQ(cloud_.requests(CloudOp::engine_status).back().param("userCode"), "USR38");

  // A last heartbeat as far back as the number goes is as stale as any.
  cloud_.set_engine_status(kUser, json{{"hostType", "VDS"},
                                       {"status", "RUNNING"},
                                       {"active", true},
                                       {"lastPing", std::numeric_limits<std::int64_t>::min()}});
  ProcessResult oldest = invoke("check_engine_heartbeat", {{"userCode", kUser}});
  ASSERT_EQ(oldest.exit_code, 0) << oldest.err;
  const json ancient = json::parse(json::parse(oldest.out).get<std::string>());
  EXPECT_EQ(ancient["active"], false);
  EXPECT_EQ(ancient["status"], "EXPIRED");

  // No heartbeat at all: no engine anywhere.
  cloud_.set_engine_status(kUser, std::nullopt);
  const json none = json::parse(answer_of("check_engine_heartbeat", {{"userCode", kUser}}).get<std::string>());
  EXPECT_EQ(none, json({{"active", false}, {"status", "STOPPED"}, {"success", true}}));

  cloud_.script_fault(CloudFault::not_json(200).on(CloudOp::engine_status));
  ProcessResult html = invoke("check_engine_heartbeat", {{"userCode", kUser}});
  EXPECT_EQ(html.exit_code, 1);
  EXPECT_EQ(html.out, "");
  EXPECT_NE(html.err.find("Engine status answer is not JSON: "), std::string::npos) << html.err;
}

// --- the program's own updates ----------------------------------------------------------------

class CoreLinkUpdates : public CoreLinkRig {
 protected:
  // The API host and the web site are the cloud stand-in under a trusted name.
  std::map<std::string, std::string> update_env(const std::map<std::string, std::string>& more = {}) const {
    const std::string site = "https://localhost:" + std::to_string(cloud_.port());
    std::map<std::string, std::string> e = {{"QUORVEL_UPDATE_API_URL", site},
                                            {"QUORVEL_UPDATE_SITE_URL", site},
                                            {"QUORVEL_UPDATE_TRUSTED_HOSTS", "localhost"}};
    for (const auto& [n, v] : more) e[n] = v;
    return e;
  }
  fs::path update_result() const { return data_ / "data" / "QUORVEL" / "update_result.json"; }
};

TEST_F(CoreLinkUpdates, TheVersionAnswerFromTheFeedAndAFeedThatFails) {
  CloudVersions versions;
  versions.latest_version = "12.1.5";
  versions.min_version = "12.1.4";
  cloud_.set_versions(versions);
  json optional = answer_of("check_app_version_status", {{"userCode", " usr38 "}}, update_env());
  EXPECT_EQ(optional["status"], "optional");
  EXPECT_EQ(optional["targetVersion"], "12.1.5");
  EXPECT_EQ(optional["should_display"], true);
  EXPECT_EQ(cloud_.requests(CloudOp::check_version).back().param("userCode"), "usr38");

  versions.min_version = "12.1.5";
  cloud_.set_versions(versions);
  json mandatory = answer_of("check_app_version_status", json::object(), update_env());
  EXPECT_EQ(mandatory["status"], "mandatory");
  EXPECT_EQ(mandatory["isMandatory"], true);
  EXPECT_FALSE(cloud_.requests(CloudOp::check_version).back().param("userCode").has_value());

  versions.latest_version = versions.min_version = "12.1.4";
  cloud_.set_versions(versions);
  EXPECT_EQ(answer_of("check_app_version_status", json::object(), update_env()),
            json({{"currentVersion", "12.1.4"}, {"should_display", false}, {"status", "up_to_date"}}));

  // The feed fails: "unknown" (a mandatory update may be waiting), or a pending result once.
  cloud_.script_fault(CloudFault::status(500).on(CloudOp::check_version).times(3));
  json unknown = answer_of("check_app_version_status", json::object(), update_env());
  EXPECT_EQ(unknown["status"], "unknown");
  EXPECT_EQ(unknown["error"], "Version check API error: status 500 Internal Server Error");
  fs::create_directories(update_result().parent_path());
  { std::ofstream(update_result()) << R"({"reason":"download_failed","shown":false,"status":"failed"})"; }
  json pending = answer_of("check_app_version_status", json::object(), update_env());
  EXPECT_EQ(pending["status"], "failed");
  EXPECT_EQ(pending["should_display"], true);
  EXPECT_EQ(answer_of("check_app_version_status", json::object(), update_env())["status"], "unknown");
}

// The running core's version status counts only once its own check of the feed answered:
// while that check waits, or after it failed, the program asks the feed itself, and an answer
// it cannot have is "unknown", never "up_to_date" (a mandatory update may be waiting).
TEST_F(CoreLinkUpdates, ACoreWhoseVersionCheckIsPendingOrFailedIsNeverTakenForUpToDate) {
  CloudVersions current;
  current.latest_version = current.min_version = "12.1.4";
  cloud_.set_versions(current);
  auto version_status = [&] {
    auto answer = core_answer(port_, kIpcSecret, "/api/version/status");
    return answer && answer->ok() ? json::parse(answer->body, nullptr, false) : json();
  };

  // Pending: the core's first check is held at the cloud, and so is this program's own.
  cloud_.hold_requests(CloudOp::check_version);
  auto core = start_core(kUser, kDevice, {"--paper"});
  ASSERT_TRUE(eventually([&] { return cloud_.requests_held() >= 1; }, 30s));
  EXPECT_EQ(version_status()["lastCheckAt"], 0);
  const json pending = answer_of("check_app_version_status", json::object(), update_env());
  EXPECT_EQ(pending["status"], "unknown") << pending;
  EXPECT_EQ(pending["should_display"], false);
  cloud_.release_requests();
  ASSERT_TRUE(eventually([&] { return version_status().value("lastCheckAt", std::int64_t{0}) > 0; }, 30s));
  EXPECT_EQ(answer_of("check_app_version_status", json::object(), update_env()).size(), 11u);

  // Failed: the core's next check is refused; its status keeps the old versions and says so.
  cloud_.script_fault(CloudFault::status(500).on(CloudOp::check_version).times(100'000));
  ASSERT_TRUE(eventually([&] { return version_status()["lastCheckError"].is_string(); }, 60s));
  EXPECT_EQ(version_status()["lastCheckError"], "Version check API error: status 500 Internal Server Error");
  const json failed = answer_of("check_app_version_status", json::object(), update_env());
  EXPECT_EQ(failed["status"], "unknown") << failed;
  EXPECT_EQ(failed["error"], "Version check API error: status 500 Internal Server Error");

  // The feed answers again and now requires an update: the program hears it from the feed,
  // whatever the core's last (failed) check left in its status.
  cloud_.clear_faults();
  CloudVersions mandatory;
  mandatory.latest_version = mandatory.min_version = "12.1.5";
  cloud_.set_versions(mandatory);
  const json required = answer_of("check_app_version_status", json::object(), update_env());
  EXPECT_EQ(required["status"], "mandatory") << required;
  EXPECT_EQ(required["isMandatory"], true);
}

TEST_F(CoreLinkUpdates, TheInstallerProbeLooksAtHeadsAndRangesOnly) {
  std::mt19937 random(7);
  std::string big(1'500'000, '\0');
  for (char& c : big) c = static_cast<char>(random());
  cloud_.add_download("QUORVEL_12.1.5_x64-setup.run", big);
  cloud_.add_download("QUORVEL_12.1.6_x64-setup.run", std::string(2048, 'x'));
  cloud_.add_download("QUORVEL_12.1.7_x64-setup.run", "<html>no</html>", "text/html; charset=utf-8");
  struct Case {
    const char* version;
    bool found;
    std::size_t requests;  // download requests it made
  };
  const Case cases[] = {
      {"12.1.5", true, 1},    // HEAD alone: a large file
      {"12.1.6", true, 2},    // HEAD of a small file, then the ranged GET (206)
      {"12.1.7", false, 4},   // an HTML page is never the file, on either folder
      {"12.9.9", false, 0},   // nothing there (the server's plain 404s are not logged)
      {"../12.1.5", false, 0},  // not a version: no request at all
      {" 12.1.5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    cloud_.clear_requests();
    EXPECT_EQ(answer_of("check_update_file_exists", {{"version", c.version}}, update_env()), c.found);
    EXPECT_EQ(cloud_.request_count(CloudOp::download), c.requests);
  }
  const auto ranged = [&] {
    cloud_.clear_requests();
    answer_of("check_update_file_exists", {{"version", "12.1.6"}}, update_env());
    return cloud_.requests(CloudOp::download);
  }();
  ASSERT_EQ(ranged.size(), 2u);
  EXPECT_EQ(ranged[0].method, "HEAD");
  EXPECT_EQ(ranged[1].header("Range"), "bytes=0-1024");
}

TEST_F(CoreLinkUpdates, AnUpdateThatCannotBeHadKeepsTheProgramAndIsReportedOnce) {
  for (const char* bad : {"12.1.5/../../x", " 12.1.5", "12.1.5&userCode=x"}) {
    ProcessResult r = invoke("trigger_app_update", {{"version", bad}}, update_env());
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_NE(r.err.find("Invalid update version: only digits and dots are allowed"), std::string::npos) << r.err;
  }
  EXPECT_EQ(cloud_.request_count(CloudOp::download), 0u);

  ProcessResult missing = invoke("trigger_app_update", {{"version", "12.1.9"}}, update_env());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("file_not_found_on_website"), std::string::npos) << missing.err;
  const json result = answer_of("get_update_result", json::object(), update_env());
  EXPECT_EQ(result["status"], "manual_update_required");
  EXPECT_EQ(result["reason"], "file_not_found_on_website");
  EXPECT_EQ(result["should_display"], true);
  EXPECT_EQ(answer_of("get_update_result", json::object(), update_env()), json(nullptr));
}

TEST_F(CoreLinkUpdates, ASignedUpdateRunsThePackageAndEndsTheProgram) {
  const TestReleaseKey key = make_test_release_key(dir_ / "key");
  // A stand-in package large enough to pass the size check: its install step leaves a marker.
  const fs::path filler = dir_ / "payload" / "quorvel-askpass";
  fs::create_directories(filler.parent_path());
  {
    std::mt19937 random(3);
    std::string bytes(1'500'000, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(filler, std::ios::binary) << bytes;
  }
  const fs::path step = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "support" / "update" / "fake_install_ok.sh";
  const TestUpdatePackage package = build_test_update_package(key, "12.1.5", dir_ / "out", {filler}, step);
  cloud_.add_download(package.file_name, read_test_file(package.path));
  CloudVersions versions;
  versions.latest_version = "12.1.5";
  versions.sha256_map[package.file_name] = package.sha256;
  versions.sig_map[package.file_name] = package.signature;
  cloud_.set_versions(versions);

  const fs::path marker = dir_ / "installed.txt";
  ProcessResult r = invoke("trigger_app_update", {{"version", "12.1.5"}},
                           update_env({{"QUORVEL_UPDATE_PUBLIC_KEY", key.public_key_base64},
                                       {"QUORVEL_TEST_UPDATE_MARKER", marker.string()}}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // the program ended instead of answering
  EXPECT_NE(read_text(marker).find("QUORVEL_INSTALL_DIR=" + app_.string()), std::string::npos) << read_text(marker);
  const json result = json::parse(read_text(update_result()));
  EXPECT_EQ(result["status"], "updated");
  EXPECT_EQ(result["targetVersion"], "12.1.5");
}

}  // namespace core_link_process_test
}  // namespace quorvel::testing
