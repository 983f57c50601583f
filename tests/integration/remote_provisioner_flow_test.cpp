// The provisioning flow in process against the SSH test server and the cloud stand-in:
// what the steps put on the server, their events, the rules of server detection, the
// input checks, a detection script past its limit on the program's clock, and runs for one
// server waiting for each other.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/dotenv.hpp"
#include "records/remote_server.hpp"
#include "remote_provisioner/provision.hpp"
#include "remote_provisioner/remote_scripts.hpp"
#include "remote_provisioner/session.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/test_ca.hpp"
#include "support/remote_server_setup.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace remote_provisioner_flow_test {

namespace fs = std::filesystem;
namespace rp = remote_provisioner;
using namespace std::chrono_literals;
using records::ProvisionProgress;
using records::ProvisionResult;

// Reads the bytes unchanged. A file that is missing or cannot be opened gives an empty text, so a
// comparison with a non-empty text fails rather than throws.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the provisioning on a small runtime of its own and collects its events. The SSH server is
// shared between tests, while the folder, the environment, the cloud and the event list are new
// for each test.
class ProvisionFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // On a machine where the SSH server cannot run, the tests are skipped with the reason instead
    // of failing.
    if (auto why = SshdRig::unavailable()) GTEST_SKIP() << *why;
    // The server outlives a single test, so files, units and flags left by an earlier one are
    // cleared before anything is set up on it.
    rig().reset();
    rig().trust_ca(TestCa::shared().ca_file());
    // The cloud offers these bytes as the core build. The full run later compares the installed
    // program with the same bytes.
    publish_core_build(cloud_, stand_in_core());
  }

  static SshdRig& rig() { return shared_sshd_rig(); }

  // A valid set of inputs that logs in with the ed25519 key. No exchange keys are set, so a run
  // with it as it stands ends in paper mode. The language is in lower case on purpose: the server
  // is expected to get TR.
  rp::ProvisionInputs inputs(const std::string& user) const {
    rp::ProvisionInputs in;
    in.config.host = "127.0.0.1";
    in.config.port = rig().port();
    in.config.username = user;
    in.config.privateKeyPath = rig().key_file(RigKey::ed25519).string();
    in.user_code = "USR42";
    in.device_id = "dev-1";
    in.core_version = "12.1.4";
    in.api_base = cloud_.base_url();
    in.language = "tr";
    return in;
  }

  // Tests of time limits pass a manual clock; the others run on the system's.
  rp::ProvisionServices services(std::shared_ptr<runtime::Clock> clock = runtime::system_clock()) {
    rp::ProvisionServices s;
    s.tools.clock = std::move(clock);
    // Nothing is ever created at this path, so no installed ssh can be picked up from it.
    s.tools.ssh_program = (dir_ / "no-ssh").string();  // the built-in client: one connection
    s.tools.trust_file = dir_ / "vds_known_hosts.json";
    // Events arrive from the run while a test may be reading them or a second run may be adding
    // its own, hence the lock.
    s.emit = [this](const ProvisionProgress& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(p);
    };
    // The secret is derived from the device id, so finding secret-of-dev-1 on the server shows
    // that the lookup was made for the right device.
    s.device_secret = [](const std::string& device) -> std::optional<std::string> { return "secret-of-" + device; };
    return s;
  }

  // Blocks the calling thread until the run ends. A test that has to act during a run calls it
  // from a thread of its own.
  Result<ProvisionResult> provision(rp::ProvisionInputs in, rp::ProvisionServices s) {
    return rt_.block_on(rp::provision_remote_linux_server(std::move(in), std::move(s)));
  }

  // Returns a copy taken under the lock, so that a polling test can look at it while the run goes
  // on adding events.
  std::vector<ProvisionProgress> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The order of these members matters: the folder comes first because env_ points into it, and
  // the environment is set before the cloud and the runtime are built. Destruction goes the other
  // way round, so the runtime is gone before the variables are put back and the folder is removed.
  TempDir dir_;
  ScopedEnv env_{"XDG_DATA_HOME", (dir_ / "data").string()};
  ScopedEnv ca_{"QUORVEL_CA_BUNDLE", TestCa::shared().ca_file().string()};
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::mutex mutex_;
  std::vector<ProvisionProgress> events_;
};

TEST_F(ProvisionFlow, AFullRunSetsUpTheServiceAndReportsEachStep) {
  rp::ProvisionInputs in = inputs(SshdRig::kSudoUser);
  // A double quote, backslashes, a dollar sign and a blank are what a quoted environment file can
  // change. The same text is expected back from the file and from the started service.
  in.api_key = "AKEY \"quoted\" \\back\\ $HOME";
  // The CR LF must vanish, as a line break would end the entry, while the blank at the end must
  // stay: the expected value is "SKEY-with-linebreak " with its last blank.
  in.secret_key = "SKEY-with-line\r\nbreak ";
  in.auth_token = "tok'en";
  // An earlier stop marker goes before the service starts again.
  fs::create_directories(rig().server_path("/opt/quorvel"));
  std::ofstream(rig().server_path("/opt/quorvel/.stop_flag")) << "";

  auto result = provision(in, services());
  // Two levels of result: the outer one fails when the call itself could not be carried out, and
  // success inside it tells how the steps went.
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success) << result->message << "\n" << rig().journal();
  EXPECT_EQ(result->message, "Linux sunucu kurulumu başarıyla tamamlandı. quorvel-core servisi aktif (127.0.0.1)");
  EXPECT_EQ(result->stepsCompleted, (std::vector<std::string>{"SSH Bağlantısı", "Sunucu Tespiti", "Bağımlılıklar",
                                                              "Binary Kurulumu", "Servis Başlatma"}));
  EXPECT_FALSE(result->errorStep);

  // Ten events: running and success for each step, in order, all of this run.
  const auto ev = events();
  ASSERT_EQ(ev.size(), 10u);
  const std::string label = "127.0.0.1:" + std::to_string(rig().port());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"running", label + " sunucusuna bağlanılıyor..."},
      {"success", "✅ " + label + " bağlantısı ve yetkilendirme başarılı."},
      {"running", "İşletim sistemi ve mevcut servis durumu sorgulanıyor..."},
      {"success", "✅ Debian Linux tespit edildi."},
      {"running", "Gerekli sistem paketleri (curl, wget, ca-certificates) kontrol ediliyor ve kuruluyor..."},
      {"success", "✅ Sistem bağımlılıkları doğrulandı ve hazır."},
      {"running", "Sürüm SHA-256 doğrulama özeti alınıyor ve quorvel-core indiriliyor..."},
      {"success", "✅ /opt/quorvel/quorvel-core kuruldu ve çalıştırma izni verildi."},
      {"running", "quorvel-core ortam değişkenleri (.env) ve systemd servisi yapılandırılıyor..."},
      {"success", "✅ quorvel-core servisi başarıyla başlatıldı ve arka planda 7/24 çalışıyor."},
  };
  // Two events belong to each step: indexes 0 and 1 give step 1, and 8 and 9 give 8 / 2 + 1 = 5.
  // The same halving picks the step's name, counted from 0.
  for (std::size_t i = 0; i < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i].step, i / 2 + 1);
    EXPECT_EQ(ev[i].totalSteps, 5u);
    EXPECT_EQ(ev[i].stepName, rp::kStepNames[i / 2]);
    EXPECT_EQ(ev[i].status, expected[i].first);
    EXPECT_EQ(ev[i].message, expected[i].second);
    ASSERT_TRUE(ev[i].runId);
    // Compared with the first event's id, so events of two runs mixed together would be noticed.
    EXPECT_EQ(*ev[i].runId, *ev[0].runId);
    EXPECT_EQ(ev[i].runId->size(), 36u);
  }

  // The core program, verified and executable.
  EXPECT_EQ(rig().read_server_file("/opt/quorvel/quorvel-core"), stand_in_core());
  // All three execute bits have to be set, as the service runs the program as the login user and
  // not as root.
  EXPECT_EQ(rig().server_file_mode("/opt/quorvel/quorvel-core") & 0111, 0111u);
  EXPECT_FALSE(rig().server_file_exists("/opt/quorvel/.stop_flag"));

  // The environment file: 0600, every value quoted, read back by the core's own reader and
  // by the service manager exactly as given (line breaks removed).
  EXPECT_EQ(rig().server_file_mode("/opt/quorvel/.env"), 0600u);
  const std::string env_text = rig().read_server_file("/opt/quorvel/.env");
  const platform::DotenvParse parsed = platform::parse_dotenv(env_text);
  // An incomplete parse would leave entries out and make the checks below fail for the wrong
  // reason, so it ends the test here.
  ASSERT_TRUE(parsed.complete);
  // The map gives lookup by name but would hide a name written twice. The count of the parsed
  // entries further down covers that, and also a variable too many or too few.
  std::map<std::string, std::string> env;
  for (const auto& e : parsed.entries) env[e.key] = e.value;
  EXPECT_EQ(env["BINANCE_API_KEY"], *in.api_key);
  EXPECT_EQ(env["BINANCE_SECRET_KEY"], "SKEY-with-linebreak ");
  EXPECT_EQ(env["AUTH_TOKEN"], "tok'en");
  EXPECT_EQ(env["DEVICE_SECRET"], "secret-of-dev-1");
  EXPECT_EQ(env["QUORVEL_MODE"], "vds");
  EXPECT_EQ(env["QUORVEL_LANG"], "TR");
  EXPECT_EQ(parsed.entries.size(), 11u);
  const fs::path home = server_home(rig(), SshdRig::kSudoUser);
  // The service starts on its own after the restart, so its files may appear after the run has
  // returned. The other seen- files are read once this one exists.
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "seen-identity"); }));
  EXPECT_EQ(slurp(home / "seen-api-key"), *in.api_key);
  EXPECT_EQ(slurp(home / "seen-secret-key"), "SKEY-with-linebreak ");
  EXPECT_EQ(slurp(home / "seen-auth-token"), "tok'en");
  EXPECT_EQ(slurp(home / "seen-identity"), "USR42|dev-1|vds|TR|" + cloud_.base_url());

  // The unit, root's, started as the login user; live keys and no paper flag.
  const std::string unit = rig().read_server_file("/etc/systemd/system/quorvel-core.service");
  // The line breaks in the searched text pin the whole line, so a longer user name or an extra
  // argument, such as --paper, does not match.
  EXPECT_NE(unit.find("\nUser=qvsudo\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=/opt/quorvel/quorvel-core --mode vds --user-code USR42 --device-id dev-1 --port "
                      "8765 --language TR\n"),
            std::string::npos)
      << unit;
  // This is mode 0644: root may change the unit, everyone else may just read it.
  EXPECT_EQ(fs::status(rig().server_path("/etc/systemd/system/quorvel-core.service")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // std::filesystem does not tell the owner of a file, so stat is needed for that.
  struct stat st {};
  ASSERT_EQ(::stat(rig().server_path("/etc/systemd/system/quorvel-core.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(rig().service_state(), "active");
  EXPECT_NE(slurp(home / "core-start.txt").find("user: qvsudo\ncwd: /opt/quorvel\n"), std::string::npos);

  // The sudoers drop-in for the service commands, root's and read-only.
  const std::string drop_in = rig().read_server_file("/etc/sudoers.d/quorvel-core");
  // The whole file is compared, not a part of it: any further line or command would give the login
  // user more root rights than the service needs.
  EXPECT_EQ(drop_in, "qvsudo ALL=(root) NOPASSWD: " + rp::sudoers_command_list() + "\n");
  // Mode 0440, readable by root and its group and writable by nobody.
  EXPECT_EQ(rig().server_file_mode("/etc/sudoers.d/quorvel-core"), 0440u);

  // What the service manager and the package manager were asked, as root.
  const auto calls = rig().systemctl_calls();
  // The uid recorded with each call shows that the commands went through sudo. Just their presence
  // is checked, not their order.
  for (const char* call : {"uid=0: daemon-reload", "uid=0: enable quorvel-core.service",
                           "uid=0: restart quorvel-core.service"}) {
    EXPECT_NE(std::find(calls.begin(), calls.end(), call), calls.end()) << call;
  }
  EXPECT_NE(rig().package_manager_calls().find("uid=0: apt-get install -y -qq libssl-dev ca-certificates curl wget openssl"),
            std::string::npos);
}

TEST_F(ProvisionFlow, PaperModeFollowsTheKeysAndTheChoice) {
  // is_paper is what the caller asks for, and paper is what the unit must show in the end.
  struct Case {
    const char* name;
    std::optional<std::string> api_key, secret_key;
    bool is_paper;
    bool paper;
  };
  // Real trading needs both keys and no wish for paper. A missing key or one of blanks alone turns
  // paper on even though is_paper is false.
  const Case cases[] = {
      {"no keys", std::nullopt, std::nullopt, false, true},
      {"a blank key", "AKEY", "   ", false, true},
      {"keys, paper asked", "AKEY", "SKEY", true, true},
      {"keys", "AKEY", "SKEY", false, false},
  };
  // The cases run on the same server without a reset between them, so each run has to replace the
  // unit of the one before. The last case would fail if the --paper of the third stayed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rp::ProvisionInputs in = inputs("root");
    in.api_key = c.api_key;
    in.secret_key = c.secret_key;
    in.is_paper = c.is_paper;
    auto result = provision(in, services());
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->success) << result->message;
    const std::string unit = rig().read_server_file("/etc/systemd/system/quorvel-core.service");
    // The flag is the last argument, so the line break after it belongs to the search; the
    // comparison with c.paper checks both its presence and its absence.
    EXPECT_EQ(unit.find("--language TR --paper\n") != std::string::npos, c.paper) << unit;
    // A root login: root runs the service and no sudoers drop-in or journal group is made.
    EXPECT_NE(unit.find("\nUser=root\n"), std::string::npos);
    EXPECT_FALSE(rig().server_file_exists("/etc/sudoers.d/quorvel-core"));
    // An equal group file means that the run added no group and put nobody into one.
    EXPECT_EQ(rig().read_server_file("/etc/group"), slurp(rig().server_path("/run/quorvel-rig/group.pristine")));
    // A blank key is written as it is.
    if (c.secret_key) {
      EXPECT_NE(rig().read_server_file("/opt/quorvel/.env").find("BINANCE_SECRET_KEY=\"" + *c.secret_key + "\"\n"),
                std::string::npos);
    }
  }
}

TEST_F(ProvisionFlow, AServiceOfAnotherUserStopsTheRunAtDetection) {
  // A service of OTHER1 runs on the server.
  ASSERT_TRUE(provision(inputs("root"), services())->success);
  std::string unit = rig().read_server_file("/etc/systemd/system/quorvel-core.service");
  // The 17 characters replaced are --user-code with its blank (12) and USR42 (5). The unit now
  // names other1 while the service keeps running.
  unit.replace(unit.find("--user-code USR42"), 17, "--user-code other1");
  std::ofstream(rig().server_path("/etc/systemd/system/quorvel-core.service"), std::ios::trunc) << unit;
  // The first run has ended, so nothing else touches the list, and the count below covers the
  // refused run alone.
  events_.clear();

  auto refused = provision(inputs("root"), services());
  // A conflict is a finished run with success false, not a failed call; the step that stopped it
  // is given as the text "2".
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->success);
  EXPECT_EQ(refused->errorStep, "2");
  EXPECT_EQ(refused->stepsCompleted, std::vector<std::string>{"SSH Bağlantısı"});
  const std::string label = "127.0.0.1:" + std::to_string(rig().port());
  EXPECT_EQ(refused->message,
            "⚠️ PLATFORM ÇAKIŞMASI: Bu VDS sunucusunda (" + label +
                ") şu anda başka bir kullanıcıya (other1) ait aktif bir QUORVEL servisi çalışmaktadır! Aynı sunucu "
                "üzerinde birden fazla kullanıcının servisi çalıştırılamaz. Lütfen önce o sunucudaki servisi durdurun "
                "veya farklı bir sunucu kullanın.");
  const auto ev = events();
  // Running and success for the connection, then running and error for the detection; no later
  // step may have begun.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev.back().status, "error");
  EXPECT_EQ(ev.back().message, refused->message);

  // The same user in another letter case is no conflict.
  rp::ProvisionInputs same = inputs("root");
  // The unit holds other1 in lower case, so passing here needs a comparison that ignores case.
  same.user_code = "OTHER1";
  auto ok = provision(same, services());
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success) << ok->message;
}

TEST_F(ProvisionFlow, TheRunningServicesUserCodeIsReadWithEveryCharacterAUserCodeHolds) {
  // The service of "ab.c" runs. Only a run for that user (in any letter case) passes step 2;
  // one for a user whose code is a part of it is another user's.
  rp::ProvisionInputs first = inputs("root");
  // The dot is allowed in a user code, but a pattern made for letters and digits would stop at it
  // and read just "ab".
  first.user_code = "ab.c";
  ASSERT_TRUE(provision(first, services())->success);
  const std::string label = "127.0.0.1:" + std::to_string(rig().port());
  struct Case {
    const char* user_code;
    bool passes;
  };
  // "ab" is the beginning of the running code, and "ab.c.d" begins with it, so comparing parts of
  // the text would let them through. The refused cases come first because they check that the unit
  // still names ab.c.
  const Case cases[] = {{"ab", false}, {"ab.c.d", false}, {"ab.c", true}, {"AB.C", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_code);
    rp::ProvisionInputs in = inputs("root");
    in.user_code = c.user_code;
    auto result = provision(in, services());
    ASSERT_TRUE(result);
    if (c.passes) {
      EXPECT_TRUE(result->success) << result->message;
      continue;
    }
    EXPECT_FALSE(result->success);
    EXPECT_EQ(result->errorStep, "2");
    EXPECT_EQ(result->message,
              "⚠️ PLATFORM ÇAKIŞMASI: Bu VDS sunucusunda (" + label +
                  ") şu anda başka bir kullanıcıya (ab.c) ait aktif bir QUORVEL servisi çalışmaktadır! Aynı sunucu "
                  "üzerinde birden fazla kullanıcının servisi çalıştırılamaz. Lütfen önce o sunucudaki servisi "
                  "durdurun veya farklı bir sunucu kullanın.");
    // The blank after the code is part of the search, so a unit rewritten for ab.c.d would not
    // match.
    EXPECT_NE(rig().read_server_file("/etc/systemd/system/quorvel-core.service").find("--user-code ab.c "),
              std::string::npos);
  }
}

TEST_F(ProvisionFlow, ADetectionScriptPastItsLimitFailsTheStep) {
  // Time on this clock moves when the test advances it, so the 60 seconds pass without a real
  // wait.
  auto clock = std::make_shared<runtime::ManualClock>();
  // The service manager hangs when asked whether the service runs.
  rig().set_flag("systemctl_hang", true);
  std::optional<Result<ProvisionResult>> result;
  // The run blocks its thread, so it gets its own. The result is read after join, when that thread
  // no longer writes it.
  std::thread run([&] { result.emplace(provision(inputs("root"), services(clock))); });
  // Three events mean that step 1 is done and step 2 has begun. The single sleeper with a deadline
  // exactly 60 seconds away is the script's limit; advancing earlier could miss it or set off
  // another timer.
  ASSERT_TRUE(eventually([&] { return events().size() >= 3 && clock->sleepers() == 1 && clock->next_deadline() &&
                                      *clock->next_deadline() - clock->monotonic() == std::chrono::seconds(60); },
                         60s));
  // The system query has answered; the detection script waits.
  clock->advance(std::chrono::seconds(60));
  run.join();
  // Taken back before the checks, since a failing ASSERT would leave the test with the shared
  // server still hanging.
  rig().set_flag("systemctl_hang", false);
  // The first test is whether the thread stored anything, the second whether the call went
  // through. Running out of time is reported as a failed step within a good result.
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->success);
  EXPECT_EQ((*result)->errorStep, "2");
  EXPECT_EQ((*result)->message, "Sunucu tespiti tamamlanamadı: SSH komutu zaman aşımına uğradı (60s)");
}

TEST_F(ProvisionFlow, InputChecksEndTheCallBeforeAnyEvent) {
  // adjust spoils a single field of a request that is otherwise valid, so the error can be put
  // down to that field.
  struct Case {
    std::function<void(rp::ProvisionRequest&)> adjust;
    std::string error;
  };
  // The texts pin which check refused: 65 letters are one over the limit of 64, while -Fx has
  // nothing but allowed characters and so needs the separate check on user names, with its own
  // message.
  const Case cases[] = {
      {[](rp::ProvisionRequest& r) { r.user_code = "USR 42"; },
       "Provisioning failed: Invalid user_code (must be 1..=64 ASCII [A-Za-z0-9._-])"},
      {[](rp::ProvisionRequest& r) { r.user_code = std::string(65, 'U'); },
       "Provisioning failed: Invalid user_code (must be 1..=64 ASCII [A-Za-z0-9._-])"},
      {[](rp::ProvisionRequest& r) { r.device_id = "dev/1"; },
       "Provisioning failed: Invalid device_id (must be 1..=64 ASCII [A-Za-z0-9._-])"},
      {[](rp::ProvisionRequest& r) { r.config.username = "qv sudo"; },
       "Provisioning failed: Invalid ssh username (must be 1..=64 ASCII [A-Za-z0-9._-])"},
      {[](rp::ProvisionRequest& r) { r.config.username = "-Fx"; }, "Provisioning failed: Geçersiz SSH kullanıcı adı"},
  };
  for (const Case& c : cases) {
    rp::ProvisionRequest request;
    request.config = inputs("root").config;
    request.user_code = "USR42";
    request.device_id = "dev-1";
    c.adjust(request);
    auto result = rt_.block_on(rp::provision_remote_vds_server(request, services(), nullptr));
    // Here the call itself fails, unlike a failed step, which gives a result with success false.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(ProvisionFlow, RunsForOneServerWaitForEachOther) {
  std::optional<Result<ProvisionResult>> first, second;
  // Both runs use the same host and port and write to the same event list, so any overlap would
  // show in the order of the events.
  std::thread a([&] { first.emplace(provision(inputs("root"), services())); });
  std::thread b([&] { second.emplace(provision(inputs("root"), services())); });
  a.join();
  b.join();
  ASSERT_TRUE(first && *first && (*first)->success);
  ASSERT_TRUE(second && *second && (*second)->success);
  // All events of one run come before any of the other's.
  const auto ev = events();
  // Ten events for each run. Which run goes first is open, so the loops compare ids within each
  // half: index 0 stands for the first ten and index 10 for the rest.
  ASSERT_EQ(ev.size(), 20u);
  for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ(ev[i].runId, ev[0].runId);
  for (std::size_t i = 11; i < 20; ++i) EXPECT_EQ(ev[i].runId, ev[10].runId);
  EXPECT_NE(ev[0].runId, ev[10].runId);
}

}  // namespace remote_provisioner_flow_test
}  // namespace quorvel::testing
