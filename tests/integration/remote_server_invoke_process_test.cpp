// The remote-server commands as the user reaches them: quorvel-invoke runs them through the
// desktop program's real dispatcher, against the SSH test server (tests/support/sshd_rig.*)
// and the cloud stand-in, which serves the core build and its digest. The last test installs
// and starts the real quorvel-core on the server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "ipc_auth/auth_token.hpp"
#include "records/token_data.hpp"
#include "remote_provisioner/remote_scripts.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/test_ca.hpp"
#include "support/process.hpp"
#include "support/remote_server_setup.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"

namespace quorvel::testing {
namespace remote_server_invoke_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUser = "USR42";
constexpr const char* kToken = "tok-usr42-7f3a";
constexpr const char* kDevice = "DEV-7";
constexpr const char* kDeviceSecret = "dsec-7-\"x\"";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The progress events quorvel-invoke wrote, in order.
std::vector<json> progress_events(const ProcessResult& r) {
  std::vector<json> events;
  const std::string prefix = "event vds-provision-progress ";
  for (const std::string& line : lines_of(r.err)) {
    if (line.rfind(prefix, 0) == 0) events.push_back(json::parse(line.substr(prefix.size())));
  }
  return events;
}

std::string statuses(const std::vector<json>& events) {
  std::string out;
  for (const json& e : events) out += std::to_string(e["step"].get<int>()) + e["status"].get<std::string>()[0];
  return out;
}

// An Ed25519 release signature of the core build's digest, as the release tooling signs.
std::string sign_release(const TestReleaseKey& key, const fs::path& dir, const std::string& sha) {
  const fs::path message = dir / "message.txt";
  std::ofstream(message, std::ios::binary) << "QUORVEL-RELEASE-V1\n" << kCoreBuildFile << "\n" << sha;
  ProcessOptions o;
  o.args = {"pkeyutl", "-sign", "-rawin", "-inkey", key.private_pem.string(), "-in", message.string(),
            "-out", (dir / "sig.bin").string()};
  if (run_process("/usr/bin/openssl", o).exit_code != 0) throw std::runtime_error("openssl pkeyutl failed");
  return test_base64(slurp(dir / "sig.bin"));
}

class RemoteServerInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdRig::unavailable()) GTEST_SKIP() << *why;
    rig().reset();
    rig().trust_ca(TestCa::shared().ca_file());
    cloud_.add_user(kUser, kToken);
    cloud_.add_device(kDevice, kDeviceSecret, kUser);
    fs::create_directories(dir_ / "tmp");
    sha_ = publish_core_build(cloud_, stand_in_core());
  }

  static SshdRig& rig() { return shared_sshd_rig(); }

  json config(const std::string& user, bool password, std::optional<RigKey> key = std::nullopt) const {
    json c = {{"host", "127.0.0.1"}, {"port", rig().port()}, {"username", user}};
    if (password) c["password"] = rig().password();
    if (key) c["privateKeyContent"] = rig().key_text(*key);
    return c;
  }

  ProcessResult invoke(const std::vector<std::string>& args, bool with_openssh = true,
                       const std::map<std::string, std::string>& extra_env = {}) {
    ProcessOptions o;
    // Without OpenSSH on the PATH the built-in client connects.
    o.env["PATH"] = with_openssh ? "/usr/bin:/bin" : (dir_ / "empty-path").string();
    o.env["QUORVEL_SECRET_SERVICE"] = "off";
    o.env["TMPDIR"] = (dir_ / "tmp").string();
    for (const auto& [name, value] : cloud_.client_environment()) o.env[name] = value;
    for (const auto& [name, value] : extra_env) o.env[name] = value;
    o.cwd = dir_.path().string();
    o.args = {"--data-dir", data_.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.timeout = 300s;
    return run_process(built_program("tests/quorvel-invoke"), o);
  }

  // Runs lines as one script; one answer per line.
  std::vector<json> script(const std::vector<std::string>& lines) {
    const fs::path file = dir_ / "script.txt";
    {
      std::ofstream out(file, std::ios::trunc);
      for (const auto& line : lines) out << line << "\n";
    }
    ProcessResult r = invoke({"--script", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> answers;
    for (const auto& line : lines_of(r.out)) answers.push_back(json::parse(line));
    return answers;
  }

  // The user's own keys, and other keys in the general file.
  void store_keys(const std::string& api_key, const std::string& secret_key) {
    const auto answers = script({"save_credentials " + json{{"apiKey", api_key}, {"secretKey", secret_key}}.dump(),
                                 "migrate_legacy_credentials " + json{{"userCode", kUser}}.dump(),
                                 "save_credentials " +
                                     json{{"apiKey", "GENERAL-KEY-0001"}, {"secretKey", "GENERAL-SECRET-0001"}}.dump(),
                                 "save_device_secret_cmd " + json{{"deviceId", kDevice}, {"secret", kDeviceSecret}}.dump()});
    for (const json& a : answers) ASSERT_TRUE(a.contains("ok")) << a;
  }

  // A sign-in token saved where the program keeps it.
  void save_sign_in() {
    ScopedEnv env;
    env.set("HOME", (data_ / "home").string());
    env.set("XDG_DATA_HOME", (data_ / "data").string());
    env.set("XDG_CONFIG_HOME", (data_ / "config").string());
    env.set("QUORVEL_SECRET_SERVICE", "off");
    for (const char* sub : {"home", "data", "config"}) {
      fs::create_directories(data_ / sub);
      fs::permissions(data_ / sub, fs::perms::owner_all);
    }
    records::TokenData token;
    token.access_token = kToken;
    token.refresh_token = "refresh";
    token.user_code = kUser;
    ASSERT_TRUE(ipc_auth::save_auth_token(token));
  }

  // The core service on the server as provisioning leaves it, started for `user_code`.
  void start_service(const std::string& user_code) {
    fs::create_directories(rig().server_path("/opt/quorvel"));
    install_core(stand_in_core());
    std::ofstream(rig().server_path("/opt/quorvel/.env")) << "";
    std::ofstream(rig().server_path("/etc/systemd/system/quorvel-core.service"), std::ios::trunc)
        << "[Service]\nUser=root\nWorkingDirectory=/opt/quorvel\nEnvironmentFile=/opt/quorvel/.env\n"
           "ExecStart=/opt/quorvel/quorvel-core --mode vds --user-code " << user_code << " --port 8765\n";
    ASSERT_EQ(rig().run_on_server({"/usr/local/bin/systemctl", "start", "quorvel-core.service"}).exit_code, 0);
    ASSERT_EQ(rig().service_state(), "active");
  }

  // The program at the core's place on the server, replaced whole: a running copy keeps its own.
  void install_core(const std::string& program) const {
    const fs::path installed = rig().server_path("/opt/quorvel/quorvel-core");
    const fs::path fresh = installed.string() + ".new";
    std::ofstream(fresh, std::ios::binary | std::ios::trunc) << program;
    fs::permissions(fresh, fs::perms::owner_all);
    fs::rename(fresh, installed);
  }

  // The user runs a guide in the server's terminal.
  ProcessResult run_guide(const std::string& text) const {
    ProcessOptions o;
    o.args = {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
              "-i", rig().key_file(RigKey::ed25519).string(), "-p", std::to_string(rig().port()),
              std::string(SshdRig::kSudoUser) + "@127.0.0.1", "bash -s"};
    o.stdin_text = text;
    o.timeout = 120s;
    return run_process("/usr/bin/ssh", o);
  }

  json provision_args(const json& cfg, std::optional<bool> paper = std::nullopt) const {
    json args = {{"config", cfg}, {"userCode", kUser}, {"deviceId", kDevice}};
    if (paper) args["isPaper"] = *paper;
    return args;
  }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  CloudSim cloud_;
  std::string sha_;
};

TEST_F(RemoteServerInvoke, ProvisioningInstallsAndStartsTheCoreWithTheNamedUsersKeys) {
  store_keys("USER-KEY-0001 \"q\"", "USER-SECRET\\0001 $x");
  save_sign_in();
  // The version service signs its releases: the digest counts with a valid signature.
  const TestReleaseKey key = make_test_release_key(dir_ / "release");
  CloudVersions versions;
  versions.sha256_map[kCoreBuildFile] = sha_;
  versions.sig_map[kCoreBuildFile] = sign_release(key, dir_.path(), sha_);
  cloud_.set_versions(versions);

  // The password-sudo user over OpenSSH: sudo gets the password from the script.
  ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config(SshdRig::kPasswordSudoUser, true)).dump()},
                           true, {{"QUORVEL_UPDATE_PUBLIC_KEY", key.public_key_base64}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json answer = json::parse(r.out);
  EXPECT_EQ(answer["success"], true) << answer << r.err;
  EXPECT_EQ(answer["errorStep"], nullptr);
  EXPECT_EQ(answer["stepsCompleted"].size(), 5u);
  const auto events = progress_events(r);
  EXPECT_EQ(statuses(events), "1r1s2r2s3r3s4r4s5r5s");
  for (const json& e : events) EXPECT_EQ(e["runId"], events.front()["runId"]);

  // The named user's keys, never the general file's; the device secret and the sign-in.
  const fs::path home = server_home(rig(), SshdRig::kPasswordSudoUser);
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "seen-identity"); }));
  EXPECT_EQ(slurp(home / "seen-api-key"), "USER-KEY-0001 \"q\"");
  EXPECT_EQ(slurp(home / "seen-secret-key"), "USER-SECRET\\0001 $x");
  EXPECT_EQ(slurp(home / "seen-device-secret"), kDeviceSecret);
  EXPECT_EQ(slurp(home / "seen-auth-token"), kToken);
  EXPECT_EQ(rig().read_server_file("/opt/quorvel/.env").find("GENERAL"), std::string::npos);
  EXPECT_EQ(rig().service_state(), "active");
  // Secrets stay out of what the program writes.
  for (const char* secret : {"USER-SECRET", kDeviceSecret, "rig pass"}) EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
}

TEST_F(RemoteServerInvoke, TheBuildReachesTheServerByUploadWhenItsOwnDownloadFails) {
  struct Case {
    const char* name;
    bool openssh;
    std::function<void()> arrange;
    bool installed;
    std::string error;  // the start of the failure message, when the step fails
  };
  const Case cases[] = {
      {"a wrong digest downloaded", true,
       [&] {
         CloudFault wrong;
         wrong.op = CloudOp::download;
         ScriptedResponse bytes;
         bytes.status = 200;
         bytes.body = "#!/bin/bash\necho tampered\n";
         wrong.response = bytes;
         cloud_.script_fault(wrong);
       },
       true, ""},
      {"no curl and no wget", false,
       [&] {
         rig().hide_program("/usr/bin/curl");
         rig().hide_program("/usr/bin/wget");
       },
       true, ""},
      {"a truncated upload", true,
       [&] {
         rig().hide_program("/usr/bin/curl");
         rig().hide_program("/usr/bin/wget");
         rig().set_flag("truncate_upload", true);
       },
       false, "quorvel-core binary sunucuya indirilemedi (Aktarım Detayı: Binary konumlandırma hatası: FAIL_CHECKSUM:"},
  };
  // A build larger than the truncation, so the cut shows.
  std::string build = stand_in_core() + "# " + std::string(4096, 'x') + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig().reset();
    cloud_.reset();
    const std::string sha = publish_core_build(cloud_, build);
    c.arrange();
    ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config("root", false, RigKey::ed25519)).dump()},
                             c.openssh);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json answer = json::parse(r.out);
    const auto events = progress_events(r);
    if (c.installed) {
      EXPECT_EQ(answer["success"], true) << answer;
      EXPECT_EQ(statuses(events), "1r1s2r2s3r3s4r4r4s5r5s");
      EXPECT_EQ(events[7]["message"], "Sunucudan doğrudan indirme tamamlanamadı, istemci üzerinden doğrulanıp aktarılıyor...");
      EXPECT_EQ(rig().read_server_file("/opt/quorvel/quorvel-core"), build);
    } else {
      EXPECT_EQ(answer["success"], false);
      EXPECT_EQ(answer["errorStep"], "4");
      EXPECT_EQ(statuses(events), "1r1s2r2s3r3s4r4r4e");
      EXPECT_EQ(answer["message"].get<std::string>().rfind(c.error, 0), 0u) << answer;
      EXPECT_EQ(answer["message"], events.back()["message"]);
      EXPECT_FALSE(rig().server_file_exists("/opt/quorvel/quorvel-core"));
    }
    // Nothing of the upload is left behind.
    for (const auto& entry : fs::directory_iterator(rig().server_path("/tmp")))
      EXPECT_EQ(entry.path().filename().string().rfind("quorvel-core-upload-", 0), std::string::npos) << entry.path();
  }
}

TEST_F(RemoteServerInvoke, WithoutATrustedDigestNothingIsDownloaded) {
  const TestReleaseKey key = make_test_release_key(dir_ / "release");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"no digest", [&] { cloud_.set_versions(CloudVersions{}); },
       "Sunucuda 'quorvel-core-linux-amd64-v12.1.4' için geçerli SHA-256 sağlama toplamı bulunamadı (fail-closed)."},
      {"a digest of 63 digits",
       [&] {
         CloudVersions v;
         v.sha256 = sha_.substr(1);
         cloud_.set_versions(v);
       },
       "Sunucuda 'quorvel-core-linux-amd64-v12.1.4' için geçerli SHA-256 sağlama toplamı bulunamadı (fail-closed)."},
      {"a signature that does not match",
       [&] {
         CloudVersions v;
         v.sha256 = " " + std::string(sha_.size(), 'A') + " ";
         v.sig = sign_release(key, dir_.path(), sha_);
         cloud_.set_versions(v);
       },
       "Ed25519 release signature verification failed for quorvel-core-linux-amd64-v12.1.4"},
      {"the version service refuses",
       [&] {
         CloudFault refused = CloudFault::status(404).on(CloudOp::check_version);
         cloud_.script_fault(refused);
       },
       "Sürüm SHA-256 sunucu yanıtı hatalı: HTTP 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig().reset();
    cloud_.reset();
    publish_core_build(cloud_, stand_in_core());
    c.arrange();
    ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config("root", false, RigKey::rsa)).dump()},
                             false, {{"QUORVEL_UPDATE_PUBLIC_KEY", key.public_key_base64}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json answer = json::parse(r.out);
    EXPECT_EQ(answer["errorStep"], "4") << answer;
    EXPECT_EQ(answer["message"], "Sürüm SHA-256 doğrulama özeti alınamadı: " + c.reason);
    EXPECT_EQ(cloud_.requests(CloudOp::download).size(), 0u);
    EXPECT_FALSE(rig().server_file_exists("/opt/quorvel/quorvel-core"));
  }
}

TEST_F(RemoteServerInvoke, ASudoersDropInThatVisudoRefusesIsRemoved) {
  rig().set_flag("visudo_refuse", true);
  ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config(SshdRig::kSudoUser, false, RigKey::ed25519)).dump()},
                           false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["success"], true) << r.out << r.err;
  EXPECT_FALSE(rig().server_file_exists("/etc/sudoers.d/quorvel-core"));
  EXPECT_NE(r.err.find("visudo refused the sudoers drop-in for qvsudo; it was removed"), std::string::npos) << r.err;
}

// A cloud address may carry percent-encoded characters, and systemd reads "%" in a unit as a
// specifier ("%b" the boot id, "%a" the architecture): the unit written by the install, and
// the one in the install guide, hold the address itself, each "%" doubled. The address
// takes a dot segment back to the stand-in's own routes, so the whole install runs.
TEST_F(RemoteServerInvoke, ACloudAddressWithPercentSignsReachesTheUnitAsItIs) {
  const std::string base = cloud_.base_url() + "/x%2541%ab/..";
  const std::string unit_line = "\nEnvironment=API_URL=" + cloud_.base_url() + "/x%%2541%%ab/..\n";
  const std::map<std::string, std::string> env = {{"QUORVEL_CLOUD_URL", base}};
  ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config("root", false, RigKey::ed25519)).dump()},
                           false, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["success"], true) << r.out << r.err;
  const std::string unit = rig().read_server_file("/etc/systemd/system/quorvel-core.service");
  EXPECT_NE(unit.find(unit_line), std::string::npos) << unit;
  // The environment file is no unit: systemd reads no specifiers there.
  EXPECT_NE(rig().read_server_file("/opt/quorvel/.env").find("\nAPI_URL=\"" + base + "\"\n"), std::string::npos);

  ProcessResult guide = invoke({"generate_vds_install_guide", json{{"userCode", kUser}, {"deviceId", kDevice}}.dump()},
                               false, env);
  ASSERT_EQ(guide.exit_code, 0) << guide.err;
  const std::string text = slurp(json::parse(guide.out).get<std::string>());
  EXPECT_NE(text.find(unit_line), std::string::npos) << text;
  EXPECT_NE(text.find("# API URL               : " + base + "\n"), std::string::npos) << text;
}

TEST_F(RemoteServerInvoke, AServiceThatDoesNotStartFailsWithItsJournal) {
  publish_core_build(cloud_, stand_in_core(3, "boom: the configuration is missing"));
  ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config("root", false, RigKey::ed25519)).dump()},
                           false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json answer = json::parse(r.out);
  EXPECT_EQ(answer["success"], false);
  EXPECT_EQ(answer["errorStep"], "5");
  EXPECT_EQ(answer["stepsCompleted"].size(), 4u);
  EXPECT_EQ(answer["message"], "quorvel-core servisi başlatılamadı: boom: the configuration is missing") << answer;
  EXPECT_EQ(statuses(progress_events(r)), "1r1s2r2s3r3s4r4s5r5e");
}

// The service manager starts the core again as the unit's Restart=always asks. A core that
// ends 1.5 s after each start is up at the first poll after the restart, and down again 3 s
// later: the install is no success, and its failure carries what the core said. A core
// that stays up still is one.
TEST_F(RemoteServerInvoke, ACoreThatKeepsEndingIsNotReportedStarted) {
  struct Case {
    const char* name;
    std::string core;
    bool success;
  };
  const Case cases[] = {
      {"ends after 1.5 s",
       "#!/bin/bash\necho \"boom: the exchange refused the keys\" >&2\nsleep 1.5\nexit 1\n", false},
      {"stays up", stand_in_core(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig().reset();
    rig().set_flag("auto_restart", true);
    cloud_.reset();
    publish_core_build(cloud_, c.core);
    ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config("root", false, RigKey::ed25519)).dump()},
                             false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json answer = json::parse(r.out);
    EXPECT_EQ(answer["success"], c.success) << answer;
    if (c.success) {
      EXPECT_EQ(statuses(progress_events(r)), "1r1s2r2s3r3s4r4s5r5s");
      EXPECT_EQ(rig().service_state(), "active");
      continue;
    }
    EXPECT_EQ(answer["errorStep"], "5");
    EXPECT_EQ(statuses(progress_events(r)), "1r1s2r2s3r3s4r4s5r5e");
    const std::string message = answer["message"].get<std::string>();
    EXPECT_EQ(message.rfind("quorvel-core servisi başlatılamadı: ", 0), 0u) << message;
    EXPECT_NE(message.find("boom: the exchange refused the keys"), std::string::npos) << message;
  }
}

// The connection is cut while the package manager runs (step 3): the step fails and the run
// stops there, with either client; nothing is installed after it.
TEST_F(RemoteServerInvoke, AConnectionCutDuringTheDependenciesFailsTheStep) {
  struct Case {
    const char* name;
    bool openssh;
    std::string message;  // how the failure message begins
  } cases[] = {
      // OpenSSH ends with 255 when its connection is lost.
      {"OpenSSH", true, "Sistem bağımlılıkları kurulamadı: SSH bağlantısı adım sırasında kesildi (çıkış kodu: 255)"},
      // The built-in client loses its session: no exit status, or the library's error.
      {"built-in client", false, "Sistem bağımlılıkları kurulamadı"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig().reset();
    rig().set_flag("apt_cut_connection", true);
    ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config("root", false, RigKey::ed25519)).dump()},
                             c.openssh);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json answer = json::parse(r.out);
    EXPECT_EQ(answer["success"], false) << answer;
    EXPECT_EQ(answer["errorStep"], "3");
    EXPECT_EQ(answer["stepsCompleted"], json::array({"SSH Bağlantısı", "Sunucu Tespiti"}));
    const std::string message = answer["message"].get<std::string>();
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    const auto events = progress_events(r);
    EXPECT_EQ(statuses(events), "1r1s2r2s3r3e");
    EXPECT_EQ(events.back()["message"], message);
    EXPECT_EQ(r.err.find("Sistem bağımlılıkları doğrulandı ve hazır"), std::string::npos);
    EXPECT_FALSE(rig().server_file_exists("/opt/quorvel/quorvel-core"));
  }
}

// A key login whose stored password sudo refuses: step 3 says so and the run stops there,
// before any step that would pay sudo's failed-login delay on each privileged command.
TEST_F(RemoteServerInvoke, AStoredSudoPasswordSudoRefusesFailsTheFirstPrivilegedStep) {
  json cfg = config(SshdRig::kPasswordSudoUser, false, RigKey::ed25519);
  cfg["password"] = "not the sudo password";
  ProcessResult r = invoke({"provision_remote_vds_server", provision_args(cfg).dump()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json answer = json::parse(r.out);
  EXPECT_EQ(answer["success"], false) << answer;
  EXPECT_EQ(answer["errorStep"], "3");
  EXPECT_EQ(answer["message"],
            "Sistem bağımlılıkları kurulamadı: kayıtlı sudo parolası sunucu tarafından reddedildi, sunucu "
            "bilgilerindeki parolayı güncelleyin");
  EXPECT_EQ(statuses(progress_events(r)), "1r1s2r2s3r3e");
  EXPECT_EQ(rig().package_manager_calls(), "");
  EXPECT_FALSE(rig().server_file_exists("/opt/quorvel/quorvel-core"));
  EXPECT_EQ(r.err.find("not the sudo password"), std::string::npos);
}

// A server that prints 2 MB on each stream of a step: the run succeeds and the desktop's log
// keeps the first and last 4 KiB of each output, not the megabytes.
TEST_F(RemoteServerInvoke, AServersHugeOutputIsCutInTheLog) {
  rig().set_flag("apt_loud", true);
  ProcessResult r = invoke({"provision_remote_vds_server", provision_args(config("root", false, RigKey::ed25519)).dump()});
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
  EXPECT_EQ(json::parse(r.out)["success"], true) << r.out;
  std::cerr << "desktop log of the run: " << r.err.size() << " bytes (the server printed 4 MB on each stream)\n";
  EXPECT_LT(r.err.size(), 200'000u);
  std::string step3;
  for (const std::string& line : lines_of(r.err))
    if (line.find("[VDS Step 3] Dependencies result: code=0") != std::string::npos) step3 = line;
  ASSERT_FALSE(step3.empty()) << r.err.substr(0, 4000);
  EXPECT_NE(step3.find("out='" + std::string(4096, 'o') + " …["), std::string::npos);
  EXPECT_NE(step3.find(" bytes left out]… " + std::string(4000, 'o')), std::string::npos);
  EXPECT_NE(step3.find("err='" + std::string(4096, 'e') + " …["), std::string::npos);
  EXPECT_LT(step3.size(), 20'000u);
}

TEST_F(RemoteServerInvoke, RemoteStatusComesFromTheCloudAndARefusalIsAnError) {
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> answer;
    json args;
    std::optional<json> status;  // the answer's JSON text, parsed
    std::string error;
  };
  auto body = [](int status, std::string text) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(text);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  };
  const Case cases[] = {
      {"online", body(200, R"({"active":true,"platform":"VDS","version":"12.1.4","uptimeSeconds":12.5})"),
       {{"userCode", " usr42 "}, {"deviceId", kDevice}},
       json{{"isOnline", true}, {"hostType", "VDS"}, {"userCode", " usr42 "}, {"version", "12.1.4"}, {"uptimeSeconds", nullptr}},
       ""},
      {"active as text", body(200, R"({"active":"true","hostType":7,"platform":"VDS","uptimeSeconds":30})"),
       {{"userCode", kUser}, {"deviceId", "   "}},
       json{{"isOnline", false}, {"hostType", nullptr}, {"userCode", kUser}, {"version", nullptr}, {"uptimeSeconds", 30}},
       ""},
      {"unknown to the cloud", body(404, R"({"error":"not found"})"), {{"userCode", kUser}}, std::nullopt,
       "Status check failed: HTTP 404 Not Found"},
      {"refused", body(401, R"({"error":"Invalid token"})"), {{"userCode", kUser}}, std::nullopt,
       "Status check failed: HTTP 401 Unauthorized"},
      {"not JSON", body(200, "<html>"), {{"userCode", kUser}}, std::nullopt, "Status check failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.reset();
    CloudFault scripted;
    scripted.response = c.answer;
    cloud_.script_fault(scripted);
    ProcessResult r = invoke({"check_remote_core_status", c.args.dump()}, true, {{"AUTH_TOKEN", kToken}});
    if (c.status) {
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(json::parse(json::parse(r.out).get<std::string>()), *c.status);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    const auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/sync");
    EXPECT_EQ(requests[0].param("op"), "engineStatus");
    EXPECT_EQ(requests[0].param("userCode"), std::string(c.args["userCode"].get<std::string>() == " usr42 " ? "usr42" : kUser));
    EXPECT_EQ(requests[0].param("hostType"), "VDS");
    const bool with_device = c.args.contains("deviceId") && c.args["deviceId"] == kDevice;
    EXPECT_EQ(requests[0].param("deviceId").has_value(), with_device);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kToken));
  }
}

class RemoteStop : public RemoteServerInvoke {
 protected:
  // A fresh cloud that takes the stop command, the offline state and the stopped heartbeat.
  void cloud_takes_the_stop() {
    cloud_.reset();
    ScriptedResponse ok;
    ok.status = 200;
    ok.body = "{}";
    CloudFault taken;
    taken.response = ok;
    taken.count = 3;
    cloud_.script_fault(taken);
  }

  // A service on the server as provisioning leaves it, and a process that merely carries the
  // core's path in its command line.
  void SetUp() override {
    RemoteServerInvoke::SetUp();
    if (IsSkipped()) return;
    start_service(kUser);
    if (HasFatalFailure()) return;
    ASSERT_EQ(rig().run_on_server({"/usr/bin/setsid", "-f", "/usr/bin/bash", "-c",
                                   "exec -a /opt/quorvel/quorvel-core-decoy sleep 100000 </dev/null >/dev/null 2>&1"})
                  .exit_code,
              0);
  }

  bool decoy_alive() const {
    return rig().run_on_server({"/usr/bin/pgrep", "-f", "quorvel-core-decoy"}).exit_code == 0;
  }

  // A core root started by hand beside the service, as the install guide's foreground test
  // run is started; its PID. The installed core is a real program here (a copy of sleep), so
  // the process runs the installed file itself, as a real core does.
  std::string start_core_outside_the_service() const {
    install_core(slurp("/usr/bin/sleep"));
    ProcessResult r = rig().run_on_server(
        {"/usr/bin/bash", "-c", "setsid /opt/quorvel/quorvel-core 100000 </dev/null >/dev/null 2>&1 & echo $!"});
    std::string pid = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(eventually([&] { return runs_the_core(pid); })) << pid << r.err;
    return pid;
  }

  bool runs_the_core(const std::string& pid) const {
    ProcessResult r = rig().run_on_server({"/usr/bin/readlink", "/proc/" + pid + "/exe"});
    return r.exit_code == 0 && r.out == "/opt/quorvel/quorvel-core\n";
  }

  json stop(const json& cfg, bool with_openssh = true) {
    const json args = {{"config", cfg}, {"userCode", kUser}};
    ProcessResult r = invoke({"stop_remote_vds_server", args.dump()}, with_openssh, {{"AUTH_TOKEN", kToken}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out);
  }
};

TEST_F(RemoteStop, StopsTheServiceThroughTheCloudAndOverSsh) {
  // The cloud takes the stop command, the offline state and the stopped heartbeat.
  ScriptedResponse ok;
  ok.status = 200;
  ok.body = R"({"success":true})";
  CloudFault taken;
  taken.response = ok;
  taken.count = 3;
  cloud_.script_fault(taken);
  const json args = {{"config", config("root", false, RigKey::ed25519)}, {"userCode", kUser}, {"deviceId", kDevice}};
  ProcessResult r = invoke({"stop_remote_vds_server", args.dump()}, true, {{"AUTH_TOKEN", kToken}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out),
            json({{"success", true},
                  {"message", "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı."},
                  {"isActive", false}}));
  EXPECT_EQ(rig().service_state(), "inactive");
  // Only the core's own processes ended, not one that merely names the core's path; the stop
  // marker is not writable by others.
  EXPECT_TRUE(decoy_alive());
  EXPECT_EQ(rig().server_file_mode("/opt/quorvel/.stop_flag"), 0644u);

  const auto requests = cloud_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].query, std::string("op=command&deviceId=") + kDevice);
  const json command = requests[0].json_body();
  EXPECT_EQ(command["cmd"], "STOP_SERVICE");
  EXPECT_EQ(command["payload"]["reason"], "user_stop_service");
  EXPECT_EQ(command["payload"]["targetPlatform"], "VDS");
  EXPECT_EQ(command["payload"]["userCode"], kUser);
  EXPECT_EQ(requests[1].query, std::string("op=push&deviceId=") + kDevice);
  EXPECT_EQ(requests[1].json_body()["status"], "offline");
  EXPECT_EQ(requests[2].query,
            std::string("op=heartbeat&userCode=") + kUser + "&hostType=VDS&status=STOPPED&deviceId=" + kDevice);
  for (const auto& req : requests) EXPECT_EQ(req.header("Authorization"), "Bearer " + std::string(kToken));
}

TEST_F(RemoteStop, TellsWhatItCouldNotDo) {
  struct Case {
    const char* name;
    json args;
    int cloud_status;
    bool success;
    std::string message;
    std::size_t cloud_requests = 3;
  };
  json wrong = config("root", true);
  wrong["password"] = "wrong";
  const Case cases[] = {
      {"the cloud refuses, SSH stops it",
       {{"config", config("root", false, RigKey::ed25519)}, {"userCode", kUser}, {"deviceId", kDevice}}, 401, true,
       "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı. ⚠️ Bulut isteklerinde hata: "
       "durdurma komutu: HTTP 401 Unauthorized; çevrimdışı durum: HTTP 401 Unauthorized; durdu sinyali: HTTP 401 "
       "Unauthorized."},
      {"the cloud takes it, SSH cannot log in", {{"config", wrong}, {"userCode", kUser}, {"deviceId", kDevice}}, 200,
       true,
       "✅ Bulut sunucuya servis durdurma sinyali iletildi ve oturum başarıyla sonlandırıldı. (SSH ile doğrudan "
       "durdurma yapılamadı: SSH kimlik doğrulama başarısız: Kullanıcı adı veya parola hatalı (Permission denied).)"},
      {"neither", {{"config", wrong}, {"userCode", kUser}, {"deviceId", kDevice}}, 500, false,
       "❌ Servis durdurulamadı: SSH ile durdurma yapılamadı (SSH kimlik doğrulama başarısız: Kullanıcı adı veya parola "
       "hatalı (Permission denied).) ve bulut durdurma komutu iletilemedi. ⚠️ Bulut isteklerinde hata: durdurma "
       "komutu: HTTP 500 Internal Server Error; çevrimdışı durum: HTTP 500 Internal Server Error; durdu sinyali: HTTP "
       "500 Internal Server Error."},
      {"no device id: SSH alone", {{"config", config("root", false, RigKey::ed25519)}, {"userCode", kUser}}, 200, true,
       "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı.", 0},
      {"no device id, SSH cannot log in", {{"config", wrong}, {"userCode", kUser}}, 200, false,
       "❌ Servis durdurulamadı: SSH ile durdurma yapılamadı (SSH kimlik doğrulama başarısız: Kullanıcı adı veya parola "
       "hatalı (Permission denied).); bulut durdurması için cihaz kimliği verilmedi.",
       0},
      {"a device id without a user code: no stopped heartbeat",
       {{"config", config("root", false, RigKey::ed25519)}, {"deviceId", kDevice}}, 200, true,
       "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.reset();
    ScriptedResponse answer;
    answer.status = c.cloud_status;
    answer.body = "{}";
    CloudFault scripted;
    scripted.response = answer;
    scripted.count = 3;
    cloud_.script_fault(scripted);
    ProcessResult r = invoke({"stop_remote_vds_server", c.args.dump()}, true, {{"AUTH_TOKEN", kToken}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json result = json::parse(r.out);
    EXPECT_EQ(result["success"], c.success);
    EXPECT_EQ(result["message"], c.message);
    EXPECT_EQ(result["isActive"], false);
    EXPECT_EQ(cloud_.requests().size(), c.cloud_requests);
  }
}

// A key login whose stored password sudo refuses: the stop says so, well inside its 6 s (each
// privileged step would pay sudo's failed-login delay, and the answer would be a time-out),
// and does nothing on the server.
TEST_F(RemoteStop, AStoredSudoPasswordSudoRefusesIsSaid) {
  json cfg = config(SshdRig::kPasswordSudoUser, false, RigKey::ed25519);
  cfg["password"] = "not the sudo password";
  struct Case {
    const char* name;
    json args;
    bool success;
    std::string message;
  };
  const Case cases[] = {
      {"no device id", {{"config", cfg}, {"userCode", kUser}}, false,
       "❌ Servis durdurulamadı: SSH ile durdurma yapılamadı (kayıtlı sudo parolası sunucu tarafından reddedildi, "
       "sunucu bilgilerindeki parolayı güncelleyin); bulut durdurması için cihaz kimliği verilmedi."},
      {"the cloud takes the stop", {{"config", cfg}, {"userCode", kUser}, {"deviceId", kDevice}}, true,
       "✅ Bulut sunucuya servis durdurma sinyali iletildi ve oturum başarıyla sonlandırıldı. (SSH ile doğrudan "
       "durdurma yapılamadı: kayıtlı sudo parolası sunucu tarafından reddedildi, sunucu bilgilerindeki parolayı "
       "güncelleyin)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_takes_the_stop();
    ProcessResult r = invoke({"stop_remote_vds_server", c.args.dump()}, true, {{"AUTH_TOKEN", kToken}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json({{"success", c.success}, {"message", c.message}, {"isActive", false}}));
    EXPECT_EQ(rig().service_state(), "active");
    EXPECT_FALSE(rig().server_file_exists("/opt/quorvel/.stop_flag"));
    EXPECT_EQ(r.err.find("not the sudo password"), std::string::npos);
  }
}

// The same login with the sudoers drop-in the install writes: the service commands it lets
// the user run without a password still stop the service, and the answer says the password
// was refused. The stop marker is written too, with the rights the install gave the login
// user on /opt/quorvel (the drop-in lets it run no `touch`).
TEST_F(RemoteStop, WithARefusedSudoPasswordTheInstallsRulesStillStopTheService) {
  ASSERT_EQ(rig().run_on_server({"/usr/bin/chown", "-R", SshdRig::kPasswordSudoUser, "/opt/quorvel"}).exit_code, 0);
  // The rig's service manager lives in /usr/local/bin: the rule names it there.
  const std::string commands = std::regex_replace(remote_provisioner::sudoers_command_list(),
                                                  std::regex("(/usr)?/bin/systemctl "), "/usr/local/bin/systemctl ");
  const std::string rule = std::string(SshdRig::kPasswordSudoUser) + " ALL=(root) NOPASSWD: " + commands + "\n";
  ASSERT_EQ(rig().run_on_server({"/usr/bin/bash", "-c",
                                 "cat > /etc/sudoers.d/quorvel-core && chmod 440 /etc/sudoers.d/quorvel-core"},
                                rule)
                .exit_code,
            0);
  json cfg = config(SshdRig::kPasswordSudoUser, false, RigKey::ed25519);
  cfg["password"] = "not the sudo password";
  const json args = {{"config", cfg}, {"userCode", kUser}};
  ProcessResult r = invoke({"stop_remote_vds_server", args.dump()}, true, {{"AUTH_TOKEN", kToken}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out),
            json({{"success", true},
                  {"message",
                   "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı. (⚠️ kayıtlı sudo "
                   "parolası sunucu tarafından reddedildi, sunucu bilgilerindeki parolayı güncelleyin)"},
                  {"isActive", false}}));
  EXPECT_EQ(rig().service_state(), "inactive");
  ASSERT_TRUE(rig().server_file_exists("/opt/quorvel/.stop_flag"));
  EXPECT_EQ(rig().server_file_mode("/opt/quorvel/.stop_flag"), 0644u);
  EXPECT_EQ(r.err.find("not the sudo password"), std::string::npos);
}

TEST_F(RemoteStop, EndsACoreStartedOutsideTheService) {
  struct Case {
    const char* name;
    json config;
    bool with_openssh;
  };
  const Case cases[] = {
      {"root", config("root", false, RigKey::ed25519), true},
      {"passwordless sudo, built-in client", config(SshdRig::kSudoUser, false, RigKey::ed25519), false},
      {"sudo with the login password", config(SshdRig::kPasswordSudoUser, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (rig().service_state() != "active") start_service(kUser);
    ASSERT_FALSE(HasFatalFailure());
    const std::string pid = start_core_outside_the_service();
    ASSERT_TRUE(runs_the_core(pid));
    EXPECT_EQ(stop(c.config, c.with_openssh),
              json({{"success", true},
                    {"message", "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı."},
                    {"isActive", false}}));
    EXPECT_FALSE(runs_the_core(pid));
    EXPECT_EQ(rig().service_state(), "inactive");
    EXPECT_TRUE(decoy_alive());
  }
}

TEST_F(RemoteStop, ACoreTheLoginCannotEndFailsTheStop) {
  // The service is stopped already; a core root started by hand runs on. The login user's sudo
  // asks for a password the stop does not have (a key login), so that core is out of its reach.
  ASSERT_EQ(rig().run_on_server({"/usr/local/bin/systemctl", "stop", "quorvel-core.service"}).exit_code, 0);
  const std::string pid = start_core_outside_the_service();
  EXPECT_EQ(stop(config(SshdRig::kPasswordSudoUser, false, RigKey::ed25519)),
            json({{"success", false},
                  {"message", "❌ quorvel-core tamamen durdurulamadı: sunucuda hâlâ çalışan quorvel-core süreçleri "
                              "sonlandırılamadı (PID: " + pid + "). Bu süreçleri sunucuda yetkili bir kullanıcıyla "
                              "sonlandırın."},
                  {"isActive", false}}));
  EXPECT_TRUE(runs_the_core(pid));
  EXPECT_TRUE(decoy_alive());
}

// A host with systemctl whose systemd is not running (a container): no service manager runs
// the core there or starts it again, so what the stop reports is what its process scan found.
TEST_F(RemoteStop, WithoutARunningSystemdTheProcessScanTellsTheOutcome) {
  struct Case {
    const char* name;
    json config;
    json expected;
    bool core_left;
  };
  const Case cases[] = {
      {"root ends the core", config("root", false, RigKey::ed25519),
       json({{"success", true},
             {"message", "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı."},
             {"isActive", false}}),
       false},
      // The login user's sudo asks for a password the stop does not have.
      {"the login cannot end root's core", config(SshdRig::kPasswordSudoUser, false, RigKey::ed25519),
       json({{"success", false},
             {"message", "❌ quorvel-core tamamen durdurulamadı: sunucuda hâlâ çalışan quorvel-core süreçleri "
                         "sonlandırılamadı (PID: PID). Bu süreçleri sunucuda yetkili bir kullanıcıyla sonlandırın."},
             {"isActive", false}}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig().reset();
    fs::create_directories(rig().server_path("/opt/quorvel"));
    const std::string pid = start_core_outside_the_service();
    rig().stop_service_manager();
    json expected = c.expected;
    expected["message"] = std::regex_replace(expected["message"].get<std::string>(), std::regex("PID: PID"), "PID: " + pid);
    EXPECT_EQ(stop(c.config), expected);
    EXPECT_EQ(runs_the_core(pid), c.core_left);
    if (c.core_left) rig().run_on_server({"/usr/bin/kill", "-KILL", pid});
  }
}

// The service as the install writes it: run by the login user, started again by systemd
// 3 s after its main process ends unasked. The installed core is a real program here (a
// copy of sleep), so the stop's own scan finds the main process by its executable.
class RemoteStopRestarting : public RemoteStop {
 protected:
  void SetUp() override {
    RemoteStop::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rig().set_flag("auto_restart", true);
    ASSERT_EQ(rig().run_on_server({"/usr/local/bin/systemctl", "stop", "quorvel-core.service"}).exit_code, 0);
    install_core(slurp("/usr/bin/sleep"));
    fs::permissions(rig().server_path("/opt/quorvel/quorvel-core"), fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    std::ofstream(rig().server_path("/etc/systemd/system/quorvel-core.service"), std::ios::trunc)
        << "[Service]\nType=simple\nUser=" << SshdRig::kPasswordSudoUser
        << "\nWorkingDirectory=/opt/quorvel\nExecStart=/opt/quorvel/quorvel-core 100000\n"
           "Restart=always\nRestartSec=3\nRestartPreventExitStatus=0 143\n";
    ASSERT_EQ(rig().run_on_server({"/usr/local/bin/systemctl", "daemon-reload"}).exit_code, 0);
    ASSERT_EQ(rig().run_on_server({"/usr/local/bin/systemctl", "start", "quorvel-core.service"}).exit_code, 0);
    ASSERT_EQ(rig().service_state(), "active");
  }

  std::string main_pid() const {
    ProcessResult r =
        rig().run_on_server({"/usr/local/bin/systemctl", "show", "-p", "MainPID", "--value", "quorvel-core.service"});
    return r.out.substr(0, r.out.find('\n'));
  }
};

// A login whose sudo cannot stop the service: the stop's scan, run as the login user, still
// ends the service's main process, and systemd starts it again. The answer does not call
// that a stop: the core is back within seconds and trades on.
TEST_F(RemoteStopRestarting, AServiceSystemdStartsAgainIsNotReportedStopped) {
  json refused = config(SshdRig::kPasswordSudoUser, false, RigKey::ed25519);
  refused["password"] = "not the sudo password";
  struct Case {
    const char* name;
    json args;
    bool success;
    std::string message;
    bool is_active;
  };
  const Case cases[] = {
      {"the stored sudo password is refused", {{"config", refused}, {"userCode", kUser}}, false,
       "❌ Servis durdurulamadı: SSH ile durdurma yapılamadı (kayıtlı sudo parolası sunucu tarafından reddedildi, "
       "sunucu bilgilerindeki parolayı güncelleyin); bulut durdurması için cihaz kimliği verilmedi.",
       false},
      {"the stored sudo password is refused, the cloud takes the stop",
       {{"config", refused}, {"userCode", kUser}, {"deviceId", kDevice}}, true,
       "✅ Bulut sunucuya servis durdurma sinyali iletildi ve oturum başarıyla sonlandırıldı. (SSH ile doğrudan "
       "durdurma yapılamadı: kayıtlı sudo parolası sunucu tarafından reddedildi, sunucu bilgilerindeki parolayı "
       "güncelleyin)",
       false},
      {"a key login without usable sudo",
       {{"config", config(SshdRig::kPasswordSudoUser, false, RigKey::ed25519)}, {"userCode", kUser}}, false,
       "⚠️ Servis kapatma komutu iletildi, motor durduruluyor.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(eventually([] { return rig().service_state() == "active"; }));
    const std::string before = main_pid();
    cloud_takes_the_stop();
    ProcessResult r = invoke({"stop_remote_vds_server", c.args.dump()}, true, {{"AUTH_TOKEN", kToken}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json({{"success", c.success}, {"message", c.message}, {"isActive", c.is_active}}));
    // The main process was ended and another one runs in its place.
    EXPECT_TRUE(eventually([] { return rig().service_state() == "active"; })) << rig().service_state();
    EXPECT_NE(main_pid(), before);
    EXPECT_NE(main_pid(), "0");
  }
}

// A stop that can stop the service while systemd waits to start it again cancels the restart.
TEST_F(RemoteStopRestarting, AStopDuringTheRestartDelayKeepsTheServiceDown) {
  ASSERT_EQ(rig().run_on_server({"/usr/bin/kill", "-KILL", main_pid()}).exit_code, 0);
  ASSERT_TRUE(eventually([] { return rig().service_state() == "activating"; })) << rig().service_state();
  EXPECT_EQ(stop(config("root", false, RigKey::ed25519)),
            json({{"success", true},
                  {"message", "✅ quorvel-core servisi bulut sunucuda başarıyla durduruldu ve sonlandırıldı."},
                  {"isActive", false}}));
  EXPECT_EQ(rig().service_state(), "inactive");
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(rig().service_state(), "inactive");
}

TEST_F(RemoteServerInvoke, TheInstallGuideReadsTheRunningServicesUserCodeWhole) {
  // A service of "ab.c" runs: the guide for "ab" stops at its check, the one for "AB.C" (the same
  // user) goes on.
  start_service("ab.c");
  ASSERT_FALSE(HasFatalFailure());
  auto guide_for = [&](const std::string& user_code) {
    ProcessResult r = invoke({"generate_vds_install_guide", json{{"userCode", user_code}, {"deviceId", kDevice}}.dump()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return slurp(json::parse(r.out).get<std::string>());
  };
  ProcessResult refused = run_guide(guide_for("ab"));
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("❌ Bu sunucuda şu anda 'ab.c' kullanıcısına ait aktif bir QUORVEL servisi çalışmaktadır."),
            std::string::npos)
      << refused.out;
  EXPECT_NE(rig().read_server_file("/etc/systemd/system/quorvel-core.service").find("--user-code ab.c "),
            std::string::npos);

  ProcessResult same = run_guide(guide_for("AB.C"));
  EXPECT_EQ(same.exit_code, 0) << same.out << same.err;
  EXPECT_EQ(same.out.find("CONFLICT"), std::string::npos) << same.out;
  EXPECT_NE(rig().read_server_file("/etc/systemd/system/quorvel-core.service").find("--user-code AB.C "),
            std::string::npos);
}

TEST_F(RemoteServerInvoke, TheInstallGuideRunOnTheServerBringsTheCoreUp) {
  store_keys("GUIDE-KEY-0001", "GUIDE-SECRET 0001");
  const json args = {{"userCode", " " + std::string(kUser) + " "}, {"deviceId", kDevice}, {"language", "en"}};
  ProcessResult r = invoke({"generate_vds_install_guide", args.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path guide = json::parse(r.out).get<std::string>();
  EXPECT_EQ(guide, data_ / "data" / "QUORVEL" / "guides" / "quorvel_linux_install_USR42.sh");
  EXPECT_EQ(fs::status(guide).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(guide.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string text = slurp(guide);
  EXPECT_NE(text.find("# Paper Trading          : Disabled\n"), std::string::npos);
  EXPECT_NE(text.find("EXPECTED_SHA=\"" + sha_ + "\"\n"), std::string::npos);

  // The user runs it in the server's terminal.
  ProcessResult ran = run_guide(text);
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_EQ(rig().service_state(), "active") << ran.out << ran.err;
  EXPECT_EQ(rig().server_file_mode("/opt/quorvel/.env"), 0600u);
  const fs::path home = server_home(rig(), SshdRig::kSudoUser);
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "seen-identity"); }));
  EXPECT_EQ(slurp(home / "seen-secret-key"), "GUIDE-SECRET 0001");
  EXPECT_NE(slurp(home / "core-start.txt").find("args: --mode vds --user-code USR42 --device-id DEV-7 --port "),
            std::string::npos);

  // A build that is not the published one is never installed by the guide.
  rig().reset();
  CloudFault tampered;
  tampered.op = CloudOp::download;
  ScriptedResponse other;
  other.status = 200;
  other.body = "#!/bin/bash\necho tampered\n";
  tampered.response = other;
  cloud_.script_fault(tampered);
  ProcessResult refused = run_guide(text);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.out.find("❌ SHA-256 verification failed! The downloaded file was not installed."), std::string::npos)
      << refused.out;
  EXPECT_FALSE(rig().server_file_exists("/opt/quorvel/quorvel-core"));
}

TEST_F(RemoteServerInvoke, GuidesAndTheKeyScriptAreWrittenForTheUser) {
  // An identifier that could change the guide is refused before anything is written.
  ProcessResult bad = invoke({"generate_vds_install_guide", json{{"userCode", "usr/42"}, {"deviceId", kDevice}}.dump()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Guide generation failed: Invalid user_code (must be 1..=64 ASCII [A-Za-z0-9._-])"),
            std::string::npos)
      << bad.err;
  EXPECT_FALSE(fs::exists(data_ / "data" / "QUORVEL" / "guides" / "quorvel_linux_install_usr42.sh"));

  ProcessResult stop = invoke({"generate_vds_stop_guide", json{{"userCode", ".."}, {"deviceId", kDevice}}.dump()});
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  const fs::path stop_guide = json::parse(stop.out).get<std::string>();
  EXPECT_EQ(stop_guide.filename(), "quorvel_vds_stop_guide_user.txt");
  const std::string stop_text = slurp(stop_guide);
  EXPECT_NE(stop_text.find("# Kullanıcı Kodu : \n# Cihaz Kimliği  : DEV-7\n"), std::string::npos) << stop_text;

  ProcessResult keys = invoke({"generate_api_keys_script", json{{"userCode", "abc-12"}, {"language", "EN"}}.dump()});
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  const fs::path script = json::parse(keys.out).get<std::string>();
  EXPECT_EQ(script, dir_ / "tmp" / "quorvel_api_setup_ABC-12.txt");
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const auto lines = lines_of(slurp(script));
  EXPECT_EQ(lines.size(), 97u);
  EXPECT_EQ(lines[4], "USER CODE    : ABC-12");
  EXPECT_EQ(lines[54], "$userCode = \"ABC-12\"");
  EXPECT_EQ(lines.back(), "Read-Host \"Press Enter to exit...\"");

  ProcessResult empty = invoke({"generate_api_keys_script", json{{"userCode", " .. "}}.dump()});
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("userCode cannot be empty"), std::string::npos);
}

TEST_F(RemoteServerInvoke, VdsStateIsSavedAndReadBack) {
  const auto answers = script({"load_vds_state",
                               "save_vds_state " + json{{"userCode", " usr42 "}, {"vdsModeEnabled", false}}.dump(),
                               "load_vds_state"});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], json({{"error", "VDS state file not found"}}));
  EXPECT_EQ(answers[1]["ok"], (data_ / "config" / "quorvel" / "vds_state.json").string());
  const json state = json::parse(answers[2]["ok"].get<std::string>());
  EXPECT_EQ(state["userCode"], " usr42 ");
  EXPECT_EQ(state["userName"], "");
  EXPECT_EQ(state["deviceId"], "");
  EXPECT_EQ(state["vdsModeEnabled"], false);
  EXPECT_TRUE(state["savedAt"].is_number_unsigned());
}

// Done: a provisioning run through quorvel-invoke installs the real core and starts it.
TEST_F(RemoteServerInvoke, TheRealCoreIsInstalledAndStartsOnTheServer) {
  ExchangeSim exchange;
  store_keys("REAL-KEY-0001", "REAL-SECRET-0001");
  save_sign_in();
  const std::string core = slurp(core_program());
  ASSERT_FALSE(core.empty());
  publish_core_build(cloud_, core);
  // What the server's service manager gives every service: the stand-ins' addresses, the
  // public feeds closed, no desktop secret store.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : exchange.client_environment()) env[name] = value;
  for (const auto& [name, value] : cloud_.client_environment()) env[name] = value;
  env["QUORVEL_CA_BUNDLE"] = std::string(SshdRig::kServerRoot) + "/ca.pem";
  env["QUORVEL_SECRET_SERVICE"] = "off";
  env["QUORVEL_TRAY_BACKEND"] = "headless";
  ProcessOptions feeds;
  use_offline_public_feeds(feeds);
  for (const auto& [name, value] : feeds.env) env[name] = value;
  rig().set_service_environment(env);
  exchange.add_api_key("REAL-KEY-0001", "REAL-SECRET-0001");
  // The core takes only a device id of six letters and digits.
  constexpr const char* kCoreDevice = "QV0042";
  cloud_.add_device(kCoreDevice, kDeviceSecret, kUser);
  const auto saved = script({"save_device_secret_cmd " + json{{"deviceId", kCoreDevice}, {"secret", kDeviceSecret}}.dump()});
  ASSERT_TRUE(saved.at(0).contains("ok")) << saved.at(0);

  json args = provision_args(config(SshdRig::kSudoUser, true), true);
  args["deviceId"] = kCoreDevice;
  ProcessResult r = invoke({"provision_remote_vds_server", args.dump()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["success"], true) << r.out << r.err;
  // The server downloaded and checked the build itself.
  EXPECT_EQ(statuses(progress_events(r)), "1r1s2r2s3r3s4r4s5r5s") << r.err;
  EXPECT_EQ(rig().read_server_file("/opt/quorvel/quorvel-core").size(), core.size());
  ASSERT_TRUE(eventually([&] { return rig().journal().find(kCoreReady) != std::string::npos; }, 180s))
      << rig().journal();
  EXPECT_EQ(rig().service_state(), "active");
  EXPECT_NE(rig().journal().find("USR42"), std::string::npos);
  // The core on the server reports to the cloud as the device.
  EXPECT_TRUE(eventually([&] {
    for (const auto& h : cloud_.heartbeats())
      if (h.device_id == kCoreDevice) return true;
    return false;
  }, 120s));
  rig().reset();
}

}  // namespace remote_server_invoke_process_test
}  // namespace quorvel::testing
