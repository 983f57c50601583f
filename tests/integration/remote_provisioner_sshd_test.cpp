// The SSH transport against a real OpenSSH server (tests/support/sshd_rig.*): both clients,
// every way of logging in, the host-key trust file, the sudo preamble's three branches,
// scripts and uploads, and the time limits on the program's clock.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "records/remote_server.hpp"
#include "remote_provisioner/builtin_ssh.hpp"
#include "remote_provisioner/checks.hpp"
#include "remote_provisioner/host_trust.hpp"
#include "remote_provisioner/remote_scripts.hpp"
#include "remote_provisioner/remote_stop.hpp"
#include "remote_provisioner/session.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_rig.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace remote_provisioner_sshd_test {

namespace fs = std::filesystem;
namespace rp = remote_provisioner;
using namespace std::chrono_literals;
using records::RemoteServerConfig;

// Reads a file as bytes. One that cannot be opened gives an empty text, which the comparisons
// below then report.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A TCP listener that accepts and never says a word.
class SilentPeer {
 public:
  // The port is left at 0 in the address, so the system picks a free one, and getsockname reads it
  // back. No accept call is needed: the kernel completes the TCP handshake for connections waiting
  // in the listen queue, so a client gets connected and then waits for a greeting that does not
  // come.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the listener comes after the tests have joined their waiting threads, as the peer is
  // declared before those threads start.
  ~SilentPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// native runs an ssh program, builtin uses the client inside the provisioner. Most rules are
// checked with both, since a server must be treated the same whichever one is used.
enum class Client { native, builtin };

// Builds configs and tools for a chosen client and runs the asynchronous calls to their end. The
// SSH server is shared between tests; the trust file, the profile and the data folder are new for
// each.
class SshTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdRig::unavailable()) GTEST_SKIP() << *why;
    // Clears what an earlier test left on the shared server.
    rig().reset();
    fs::create_directories(dir_ / "data");
  }

  static SshdRig& rig() { return shared_sshd_rig(); }

  // Holds an address and a user but no way to log in. Each test adds a key or a password, and the
  // case without either relies on this.
  RemoteServerConfig config(const std::string& user) const {
    RemoteServerConfig c;
    c.host = "127.0.0.1";
    c.port = rig().port();
    c.username = user;
    return c;
  }

  rp::RemoteTools tools(Client client) const {
    rp::RemoteTools t;
    // The name ssh is looked up as an installed program. The other path leads to nothing, and that
    // absence is what makes the provisioner take its built-in client.
    t.ssh_program = client == Client::native ? "ssh" : (dir_ / "no-ssh-here").string();
    t.trust_file = trust_file();
    // A profile inside the test's folder keeps the default keys of whoever runs the tests out of
    // the logins.
    t.profile_dir = dir_ / "home";
    // The native client gets passwords through this helper program, so the freshly built one is
    // named here instead of being searched for.
    t.find_askpass = [] { return std::optional<fs::path>(built_program("askpass/quorvel-askpass")); };
    return t;
  }

  // New for each test, so the first connection always meets an unknown server unless the test
  // writes the file itself.
  fs::path trust_file() const { return dir_ / "vds_known_hosts.json"; }

  Result<rp::RemoteSession> connect(const RemoteServerConfig& c, const rp::RemoteTools& t) {
    return rt_.block_on(rp::connect_remote_server(c, t));
  }

  // limit is in seconds, as the timeout message shows: 120 gives (120s). It runs on the clock in
  // t, so the tools passed here decide whether the time is real.
  Result<rp::RemoteScriptOutput> exec(const rp::RemoteSession& s, const std::string& script, const rp::RemoteTools& t,
                                      std::uint64_t limit = 60) {
    return rt_.block_on(rp::exec_remote_script(s, script, limit, t));
  }

  // Comes first because the data folder's variable points into it, and goes last, after the
  // runtime has ended.
  TempDir dir_;
  // The local data folder (tmp_ssh for key files) lives in the test's folder.
  ScopedEnv data_home_{"XDG_DATA_HOME", (dir_ / "data").string()};
  runtime::Runtime rt_{2};
};

TEST_F(SshTransport, EveryLoginWorksWithBothClients) {
  // A key is given either as text or by path. The passphrase cases set the password as well, since
  // the config filled in here has no other field that could carry a passphrase.
  struct Case {
    const char* name;
    Client client;
    std::optional<RigKey> key;
    bool key_as_text;
    bool password;
    const char* user;
  };
  const Case cases[] = {
      {"native password", Client::native, std::nullopt, false, true, SshdRig::kSudoUser},
      {"native ed25519 file", Client::native, RigKey::ed25519, false, false, "root"},
      {"native rsa text", Client::native, RigKey::rsa, true, false, SshdRig::kPasswordSudoUser},
      {"native passphrase key", Client::native, RigKey::ed25519_passphrase, false, true, SshdRig::kSudoUser},
      {"built-in password", Client::builtin, std::nullopt, false, true, SshdRig::kPasswordSudoUser},
      {"built-in ed25519 text", Client::builtin, RigKey::ed25519, true, false, "root"},
      {"built-in rsa file", Client::builtin, RigKey::rsa, false, false, SshdRig::kSudoUser},
      {"built-in passphrase key", Client::builtin, RigKey::ed25519_passphrase, true, true, "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteServerConfig cfg = config(c.user);
    // Pasted keys often come with blanks and line breaks around them. They are added on purpose,
    // here and around the path below, so a login works just when they are trimmed.
    if (c.key && c.key_as_text) cfg.privateKeyContent = "\n  " + rig().key_text(*c.key) + "  \n";
    if (c.key && !c.key_as_text) cfg.privateKeyPath = " " + rig().key_file(*c.key).string() + " ";
    if (c.password) cfg.password = rig().password();
    const rp::RemoteTools t = tools(c.client);
    auto session = connect(cfg, t);
    ASSERT_TRUE(session) << session.error() << "\n" << rig().sshd_log();
    // Without this check a native login that quietly went over to the built-in client would still
    // pass.
    EXPECT_EQ(session->is_native(), c.client == Client::native);
    auto out = exec(*session, "id -un; echo \"args=$#\"", t);
    ASSERT_TRUE(out) << out.error();
    // args=0 shows that the script gets no arguments of its own, so nothing of the way it is
    // started leaks into its parameters.
    EXPECT_EQ(out->out, std::string(c.user) + "\nargs=0\n");
    EXPECT_EQ(out->exit_code, 0);
  }
}


TEST_F(SshTransport, LoginFailuresSayWhatWentWrong) {
  // A key the server does not know: the host key of the rig is no user's key.
  const std::string stranger = slurp(rig().server_path("/run/quorvel-rig/hostkeys/ed25519_rotated"));
  // The folder stays empty, so no default key can step in where a case expects a failure.
  fs::create_directories(dir_ / "home" / ".ssh");
  struct Case {
    const char* name;
    Client client;
    std::function<void(RemoteServerConfig&)> adjust;
    std::string error;
  };
  // Each error is compared as a beginning, because the one for the unreadable key file goes on
  // with the system's own reason. An empty error marks the closed port, whose message holds a port
  // number chosen only when the case runs.
  const Case cases[] = {
      {"native wrong password", Client::native, [&](RemoteServerConfig& c) { c.password = "wrong"; },
       "SSH kimlik doğrulama başarısız: Kullanıcı adı veya parola hatalı (Permission denied)."},
      {"built-in wrong password", Client::builtin, [&](RemoteServerConfig& c) { c.password = "wrong"; },
       "SSH kullanıcı adı veya parola hatalı: remaining methods: publickey, password; partial success: false"},
      {"built-in refused key, password not tried", Client::builtin,
       [&](RemoteServerConfig& c) {
         // The right password goes along with the refused key. If the client went on to try it,
         // the login would succeed and the case would fail.
         c.privateKeyContent = stranger;
         c.password = rig().password();
       },
       "SSH anahtarı sunucu tarafından reddedildi."},
      {"built-in key that is no key", Client::builtin, [&](RemoteServerConfig& c) { c.privateKeyContent = "not a key"; },
       "SSH Özel anahtarı çözülemedi (şifreli veya geçersiz format)."},
      {"built-in nothing to log in with", Client::builtin, [&](RemoteServerConfig&) {},
       "Kimlik doğrulama yöntemi eksik: Lütfen parola veya SSH anahtar dosyası giriniz."},
      {"built-in unreadable key file", Client::builtin,
       [&](RemoteServerConfig& c) { c.privateKeyPath = (dir_ / "missing.pem").string(); },
       "SSH Özel anahtar dosyası okunamadı (" + (dir_ / "missing.pem").string() + "): "},
      {"host with a blank", Client::native, [&](RemoteServerConfig& c) { c.host = "127.0.0.1 -oProxyCommand=x"; },
       "Geçersiz SSH sunucu adresi"},
      {"host as an option", Client::builtin, [&](RemoteServerConfig& c) { c.host = "-oProxyCommand=x"; },
       "Geçersiz SSH sunucu adresi"},
      {"user with an at sign", Client::native, [&](RemoteServerConfig& c) { c.username = "root@evil"; },
       "Invalid ssh username (must be 1..=64 ASCII [A-Za-z0-9._-])"},
      {"closed port", Client::native, [&](RemoteServerConfig& c) { c.port = free_loopback_port(); }, ""},
  };
  // The server's log also holds earlier tests, so just the part written from here on is searched.
  const std::size_t log_before = rig().sshd_log().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteServerConfig cfg = config(SshdRig::kSudoUser);
    c.adjust(cfg);
    auto session = connect(cfg, tools(c.client));
    ASSERT_FALSE(session);
    // The port is read from cfg after adjust has run, since that is where the free port was put
    // in.
    if (c.error.empty()) {
      EXPECT_EQ(session.error(),
                "Sunucuya bağlanılamadı (Port " + std::to_string(cfg.port) + " kapalı veya SSH servisi çalışmıyor).");
    } else {
      // rfind with position 0 looks at the start of the text alone, which makes it a test for a
      // prefix.
      EXPECT_EQ(session.error().rfind(c.error, 0), 0u) << session.error();
    }
  }
  // A refused key was the only thing offered: the password never reached the server.
  const std::string log = rig().sshd_log().substr(log_before);
  EXPECT_EQ(log.find("Accepted password for " + std::string(SshdRig::kSudoUser)), std::string::npos) << log;
}

TEST_F(SshTransport, DefaultKeysOfTheProfileComeBeforeThePassword) {
  // A default key the server accepts logs in; one it refuses falls back to the password.
  fs::create_directories(dir_ / "home" / ".ssh");
  fs::copy_file(rig().key_file(RigKey::ed25519), dir_ / "home" / ".ssh" / "id_ed25519");
  // There is no password and no key in this config, so the login can have come from the default
  // key alone.
  auto by_key = connect(config("root"), tools(Client::builtin));
  ASSERT_TRUE(by_key) << by_key.error();

  const std::string stranger = slurp(rig().server_path("/run/quorvel-rig/hostkeys/ed25519_rotated"));
  // id_ed25519 from above still lies beside this file and would be accepted. After the refused
  // id_rsa the login is nevertheless expected to go by password and not by the next key.
  std::ofstream(dir_ / "home" / ".ssh" / "id_rsa") << stranger;  // id_rsa is tried first
  RemoteServerConfig cfg = config(SshdRig::kSudoUser);
  cfg.password = rig().password();
  // Started after the first login, so the line looked for can only come from the second. The log
  // is needed because a session does not tell how it was logged in.
  log::Capture logs;
  auto by_password = connect(cfg, tools(Client::builtin));
  ASSERT_TRUE(by_password) << by_password.error();
  EXPECT_TRUE(logs.contains("SSH auth successful via password for user qvsudo"));
}

TEST_F(SshTransport, HostKeysAreTrustedOnFirstUseAndCheckedAfter) {
  // The trust file uses host and port together as its key, so two servers behind one host do not
  // share an entry.
  const std::string address = "127.0.0.1:" + std::to_string(rig().port());
  for (Client client : {Client::native, Client::builtin}) {
    SCOPED_TRACE(client == Client::native ? "native" : "built-in");
    // Each client has to start with a first use; the entry stored by the client before it would
    // otherwise count.
    fs::remove(trust_file());
    RemoteServerConfig cfg = config("root");
    cfg.privateKeyPath = rig().key_file(RigKey::ed25519).string();

    // First use: written down.
    ASSERT_TRUE(connect(cfg, tools(client)));
    auto stored = nlohmann::json::parse(slurp(trust_file()));
    // An object with exactly one member. Comparing the whole document also rules out entries under
    // other names.
    EXPECT_EQ(stored, nlohmann::json({{address, rig().host_fingerprint()}}));

    // Another key for the same server: refused before any login, the file kept.
    const std::string first = rig().host_fingerprint();
    rig().rotate_host_key();
    const std::string before = rig().sshd_log();
    auto refused = connect(cfg, tools(client));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), rp::host_key_mismatch_text(address, first, rig().host_fingerprint(), trust_file()));
    // Compared as text in the form it was stored, indented by two, so even a rewrite with the same
    // content in another layout would be noticed.
    EXPECT_EQ(slurp(trust_file()), stored.dump(2));
    const std::string during = rig().sshd_log().substr(before.size());
    // The server logs Accepted or Failed for a login attempt. With neither, the client gave up at
    // the host key and sent no password or key.
    EXPECT_EQ(during.find("Accepted"), std::string::npos) << during;
    EXPECT_EQ(during.find("Failed"), std::string::npos) << during;

    // The user removes the entry: the next connection trusts the new key.
    std::ofstream(trust_file(), std::ios::trunc) << "{}";
    ASSERT_TRUE(connect(cfg, tools(client)));
    EXPECT_EQ(nlohmann::json::parse(slurp(trust_file())), nlohmann::json({{address, rig().host_fingerprint()}}));
    // Puts the first host key back, for the second client's turn and for later tests on the shared
    // server.
    rig().restore_host_key();
  }
}

TEST_F(SshTransport, ACorruptTrustFileRefusesAndIsNeverReplaced) {
  for (Client client : {Client::native, Client::builtin}) {
    SCOPED_TRACE(client == Client::native ? "native" : "built-in");
    // JSON cut off in the middle, as an interrupted write would leave it. Treating it as empty
    // would trust whatever key the server shows next.
    const std::string corrupt = "{\"127.0.0.1:22\": \"SHA256:abc\", ";
    std::ofstream(trust_file(), std::ios::trunc) << corrupt;
    RemoteServerConfig cfg = config("root");
    cfg.privateKeyPath = rig().key_file(RigKey::ed25519).string();
    auto refused = connect(cfg, tools(client));
    ASSERT_FALSE(refused);
    // The parser's own reason follows the colon, so the text is compared up to there.
    EXPECT_EQ(refused.error().rfind("🚨 SSH sunucu anahtarı güven dosyası okunamadı (" + trust_file().string() + "): ", 0),
              0u)
        << refused.error();
    // The user may still be able to repair the entries, so the broken text has to stay byte for
    // byte.
    EXPECT_EQ(slurp(trust_file()), corrupt);
  }
}

TEST_F(SshTransport, AnOpenSshHostKeyRefusalNeverFallsThroughToTheBuiltInClient) {
  // An OpenSSH that refuses the server's key (the key changed between the check and its
  // login); the built-in client would get in with the password.
  const fs::path fake = dir_ / "ssh";
  // Answers the version question like a real OpenSSH, on standard error and with status 0, so the
  // provisioner accepts it as the native client. Any other call prints the warning of a changed
  // host key and ends with 255, the status ssh uses for its own errors.
  std::ofstream(fake) << "#!/bin/bash\n"
                         "if [ \"$1\" = -V ]; then echo 'OpenSSH_9.2p1' >&2; exit 0; fi\n"
                         "echo '@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@' >&2\n"
                         "echo 'The fingerprint for the ED25519 key sent by the remote host is' >&2\n"
                         "echo 'SHA256:presentedpresentedpresented.' >&2\n"
                         "echo 'Host key verification failed.' >&2\n"
                         "exit 255\n";
  // The script has just been written as a plain file; without the execute bit it could not be
  // started.
  fs::permissions(fake, fs::perms::owner_all);
  rp::RemoteTools t = tools(Client::native);
  t.ssh_program = fake.string();
  RemoteServerConfig cfg = config(SshdRig::kSudoUser);
  cfg.password = rig().password();
  auto refused = connect(cfg, t);
  ASSERT_FALSE(refused);
  const std::string address = "127.0.0.1:" + std::to_string(rig().port());
  // The known fingerprint is the server's real one, while the presented one is taken from what ssh
  // printed, without the full stop that ends the sentence there.
  EXPECT_EQ(refused.error(), rp::host_key_mismatch_text(address, rig().host_fingerprint(),
                                                        "SHA256:presentedpresentedpresented", trust_file()));
}

TEST_F(SshTransport, AUserNameThatSshWouldReadAsAnOptionIsRefusedBeforeAnyProgramRuns) {
  // `ssh` records how it was called, then runs as itself.
  const fs::path calls = dir_ / "ssh-calls.txt";
  // Adds its arguments as one line to the list and then becomes the real ssh, so a call is
  // recorded and still works as usual.
  const fs::path recording = dir_ / "ssh";
  std::ofstream(recording) << "#!/bin/bash\n"
                              "printf '%s\\n' \"$*\" >> '" << calls.string() << "'\n"
                              "exec /usr/bin/ssh \"$@\"\n";
  fs::permissions(recording, fs::perms::owner_all);
  for (Client client : {Client::native, Client::builtin}) {
    SCOPED_TRACE(client == Client::native ? "native" : "built-in");
    rp::RemoteTools t = tools(client);
    // The built-in case keeps its path to nothing. In both cases a missing list of calls then
    // means that the recording program did not run.
    if (client == Client::native) t.ssh_program = recording.string();
    // An ssh that got this as its destination would read -F with the value x, another
    // configuration file, instead of a user name.
    RemoteServerConfig cfg = config("-Fx");
    cfg.privateKeyPath = rig().key_file(RigKey::ed25519).string();
    const std::size_t log_before = rig().sshd_log().size();
    auto refused = connect(cfg, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Geçersiz SSH kullanıcı adı");
    EXPECT_FALSE(fs::exists(calls));  // not even `ssh -V`
    // The server writes Connection from for each TCP connection it takes, so its absence shows
    // that the check comes before the network is used.
    EXPECT_EQ(rig().sshd_log().substr(log_before).find("Connection from"), std::string::npos);
  }

  // An ordinary name still logs in, with "--" right before the destination.
  rp::RemoteTools t = tools(Client::native);
  // The first part shows a refusal without any call. This one shows that the recording works, as
  // an empty list would otherwise prove nothing.
  t.ssh_program = recording.string();
  RemoteServerConfig cfg = config(SshdRig::kSudoUser);
  cfg.privateKeyPath = rig().key_file(RigKey::ed25519).string();
  auto session = connect(cfg, t);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->is_native());
  auto out = exec(*session, "id -un", t);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, std::string(SshdRig::kSudoUser) + "\n");
  const std::string recorded = slurp(calls);
  // Everything after the two dashes is an operand for ssh, so a destination starting with a dash
  // could not be taken for an option. The blank at the end of the search means that the remote
  // command follows the destination.
  EXPECT_NE(recorded.find(" -- " + std::string(SshdRig::kSudoUser) + "@127.0.0.1 "), std::string::npos) << recorded;
}

TEST_F(SshTransport, SudoRunsAsRootInAllThreeBranches) {
  struct Case {
    const char* user;
    Client client;
    bool password;
    std::string expected;  // id -u under run_sudo
  };
  // The three ways are: already root, sudo without a password, and sudo with the stored password.
  // Each expected text is what the script prints, a user id or the word refused.
  const Case cases[] = {
      {"root", Client::native, false, "0"},
      {SshdRig::kSudoUser, Client::builtin, true, "0"},
      {SshdRig::kSudoUser, Client::native, true, "0"},
      // The password (with a quote, a backslash, a dollar and blanks) reaches sudo unchanged.
      {SshdRig::kPasswordSudoUser, Client::native, true, "0"},
      // The built-in client holds no password: sudo cannot ask for it.
      {SshdRig::kPasswordSudoUser, Client::builtin, true, "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.client == Client::native ? " native" : " built-in"));
    RemoteServerConfig cfg = config(c.user);
    // The account that needs a password for sudo logs in with that same password, which lets the
    // native session pass it on; root logs in with the key.
    if (c.password) cfg.password = rig().password();
    else cfg.privateKeyPath = rig().key_file(RigKey::ed25519).string();
    const rp::RemoteTools t = tools(c.client);
    auto session = connect(cfg, t);
    ASSERT_TRUE(session) << session.error();
    // The preamble defines run_sudo for this session. Input comes from /dev/null so that sudo
    // cannot take its answer from there, and the fallback word turns a refusal into output that
    // can be compared.
    const std::string script = rp::build_sudo_preamble(*session, "run_sudo id -u </dev/null 2>/dev/null || echo refused");
    auto out = exec(*session, script, t);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, c.expected + "\n");
  }
}

// sudo_password_refused answers yes only where sudo reads the stored password and refuses it.
TEST_F(SshTransport, OnlyAStoredPasswordSudoRefusesCountsAsRefused) {
  struct Case {
    const char* name;
    const char* user;
    Client client;
    // Empty means that none is stored, which must not be reported as a refused one.
    std::optional<std::string> password;  // besides the key the login uses
    const char* expected;
  };
  const std::string right = rig().password();
  // The answer is yes in a single case, where four things come together: the user is not root,
  // sudo asks for a password, the session holds one, and it is wrong. Each other case takes away
  // one of these.
  const Case cases[] = {
      {"root", "root", Client::native, std::string("wrong"), "no"},
      {"passwordless sudo", SshdRig::kSudoUser, Client::native, std::string("wrong"), "no"},
      {"the right password", SshdRig::kPasswordSudoUser, Client::native, right, "no"},
      {"a wrong password", SshdRig::kPasswordSudoUser, Client::native, std::string("wrong"), "yes"},
      {"no password stored", SshdRig::kPasswordSudoUser, Client::native, std::nullopt, "no"},
      {"the built-in client holds none", SshdRig::kPasswordSudoUser, Client::builtin, std::string("wrong"), "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteServerConfig cfg = config(c.user);
    // Login goes by key in all cases, so a wrong password does not already end the connection and
    // is left for sudo to judge.
    cfg.privateKeyPath = rig().key_file(RigKey::ed25519).string();
    cfg.password = c.password;
    const rp::RemoteTools t = tools(c.client);
    auto session = connect(cfg, t);
    ASSERT_TRUE(session) << session.error();
    const std::string script =
        rp::build_sudo_preamble(*session, "if sudo_password_refused; then echo yes; else echo no; fi");
    auto out = exec(*session, script, t);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, std::string(c.expected) + "\n");
    // The stored password must not turn up in the error output of the script.
    EXPECT_EQ(out->err.find("wrong"), std::string::npos) << out->err;
  }
}

// Covers scripts written with Windows line ends, which a shell on the server would otherwise take
// as part of values and commands.
TEST_F(SshTransport, ScriptsKeepTheirOutputsAndExitStatusAndLoseCrLf) {
  for (Client client : {Client::native, Client::builtin}) {
    SCOPED_TRACE(client == Client::native ? "native" : "built-in");
    RemoteServerConfig cfg = config(SshdRig::kSudoUser);
    cfg.privateKeyContent = rig().key_text(RigKey::rsa);
    const rp::RemoteTools t = tools(client);
    auto session = connect(cfg, t);
    ASSERT_TRUE(session) << session.error();
    // With its CR kept, X would hold one more character and the brackets would not close right
    // after it. The \r inside printf is a backslash and a letter in the script, not a line end, so
    // it has to survive and come out as a real CR. Without the removal, exit would also get a 7
    // followed by a CR.
    auto out = exec(*session, "X=one\r\necho \"[$X]\"\r\necho err >&2\r\nprintf 'a\\rb\\n'\r\nexit 7\r\n", t);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "[one]\na\rb\n");
    EXPECT_EQ(out->err, "err\n");
    // A status other than 0 is part of a good result; the call fails when the script could not be
    // run to its end.
    EXPECT_EQ(out->exit_code, 7);
  }
}

TEST_F(SshTransport, ATemporaryKeyFileIsTheOwnersAloneAndGoesWithTheSession) {
  RemoteServerConfig cfg = config("root");
  cfg.privateKeyContent = rig().key_text(RigKey::ed25519);
  // data_home_ points the local data folder here, so the key file is written inside the test's own
  // folder.
  const fs::path folder = dir_ / "data" / "QUORVEL" / "tmp_ssh";
  {
    // The inner block ends the session's life while the folder can still be looked at.
    auto session = connect(cfg, tools(Client::native));
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(session->native_kind()->key_path);
    const fs::path key = *session->native_kind()->key_path;
    EXPECT_EQ(key.parent_path(), folder);
    EXPECT_EQ(key.filename().string().rfind("quorvel_key_", 0), 0u);
    // Mode 0600. OpenSSH ignores a private key that others can read, so wider rights would also
    // break the login.
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Mode 0700 on the folder keeps other users from even listing the key files.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  EXPECT_TRUE(fs::is_empty(folder));
  // A key named by path is used in place and left alone.
  cfg.privateKeyContent.reset();
  cfg.privateKeyPath = rig().key_file(RigKey::ed25519).string();
  { ASSERT_TRUE(connect(cfg, tools(Client::native))); }
  // Removing the session's key file must be limited to the ones it wrote; this one belongs to the
  // user.
  EXPECT_TRUE(fs::exists(rig().key_file(RigKey::ed25519)));
}

TEST_F(SshTransport, UploadsArriveWholeOrFail) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919) % 251);
  for (Client client : {Client::native, Client::builtin}) {
    SCOPED_TRACE(client == Client::native ? "native" : "built-in");
    RemoteServerConfig cfg = config(SshdRig::kSudoUser);
    cfg.password = rig().password();
    const rp::RemoteTools t = tools(client);
    auto session = connect(cfg, t);
    ASSERT_TRUE(session) << session.error();
    // The target is then read on the server's side and compared byte for byte, so lost, doubled or
    // converted bytes would show, not just a wrong length.
    Status sent = rt_.block_on(rp::upload_remote_file(*session, "/tmp/upload.bin", bytes, t));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(rig().read_server_file("/tmp/upload.bin"), bytes);
    // The remote command's failure is the upload's failure.
    Status refused = rt_.block_on(rp::upload_remote_file(*session, "/nowhere/upload.bin", bytes, t));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Dosya yükleme hatası: ", 0), 0u) << refused.error();
    EXPECT_NE(refused.error().find("No such file or directory"), std::string::npos) << refused.error();
  }
}

TEST_F(SshTransport, AScriptThatOutlivesItsLimitIsEndedAndReportedAsTimedOut) {
  for (Client client : {Client::native, Client::builtin}) {
    SCOPED_TRACE(client == Client::native ? "native" : "built-in");
    // A new clock for each client, so the time advanced for the first does not count for the
    // second.
    auto clock = std::make_shared<runtime::ManualClock>();
    rp::RemoteTools t = tools(client);
    t.clock = clock;
    RemoteServerConfig cfg = config("root");
    cfg.privateKeyPath = rig().key_file(RigKey::ed25519).string();
    // Connecting uses the same clock, which stands still meanwhile, so its own limit cannot run
    // out however slow the machine is.
    auto session = connect(cfg, t);
    ASSERT_TRUE(session) << session.error();
    std::optional<Result<rp::RemoteScriptOutput>> result;
    // The script would run for 600 seconds against a limit of 120. The call blocks, so it gets a
    // thread, and this one stays free to move the clock.
    std::thread waiter([&] { result.emplace(exec(*session, "echo started; sleep 600; echo never", t, 120)); });
    // The limit has to be waiting on the clock before time moves; otherwise it would be counted
    // from the later time and not run out.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // At 119 of 120 seconds the script must still be running. One second more reaches the limit
    // exactly, so the two steps pin it from both sides.
    clock->advance(std::chrono::seconds(119));
    EXPECT_FALSE(result.has_value());
    clock->advance(std::chrono::seconds(1));
    waiter.join();
    ASSERT_TRUE(result.has_value());
    // Unlike a script that ends with an error status, one that is cut off gives no output to the
    // caller, just the error.
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "SSH komutu zaman aşımına uğradı (120s)");
  }
}

// The TCP connection succeeds, so it is the SSH greeting that is missing: a limit on the TCP
// connect alone would not catch this.
TEST_F(SshTransport, ASilentPeerFailsConnectingWithinTwelveSeconds) {
  SilentPeer peer;
  struct Case {
    Client client;
    std::string error;
  };
  // The limit is the same for both clients but the texts differ: the built-in client names the
  // seconds and the address, the native one does not.
  const Case cases[] = {
      {Client::builtin, "Sunucuya bağlantı zaman aşımına uğradı (12s): 127.0.0.1:" + std::to_string(peer.port()) +
                            ". Güvenlik duvarı veya IP adresini kontrol edin."},
      {Client::native, "Sunucuya bağlantı zaman aşımına uğradı. IP adresini ve güvenlik duvarını kontrol edin."},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<runtime::ManualClock>();
    rp::RemoteTools t = tools(c.client);
    t.clock = clock;
    RemoteServerConfig cfg = config("root");
    cfg.port = peer.port();
    // Gives the client something to log in with, so it does not stop at a missing login method
    // before it connects.
    cfg.password = "x";
    std::optional<Result<rp::RemoteSession>> result;
    std::thread waiter([&] { result.emplace(connect(cfg, t)); });
    // The version check of `ssh` ends on its own; then the connection waits on the clock.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1 && clock->next_deadline() &&
                                        *clock->next_deadline() - clock->monotonic() == std::chrono::seconds(12); },
                           30s));
    clock->advance(std::chrono::seconds(12));
    waiter.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
  }
}

TEST_F(SshTransport, TheSshStopIsBoundedBySixSeconds) {
  // The same silent server as above, but the stop must give up earlier than the 12 seconds a
  // connection may take by itself.
  SilentPeer peer;
  auto clock = std::make_shared<runtime::ManualClock>();
  rp::RemoteTools t = tools(Client::native);
  t.clock = clock;
  RemoteServerConfig cfg = config("root");
  cfg.port = peer.port();
  cfg.password = "x";
  std::optional<records::RemoteStopResult> result;
  log::Capture logs;
  std::thread waiter([&] {
    // The two empty arguments leave the cloud stop without a device id, which the expected message
    // names as the second reason for the failure.
    result = rt_.block_on(rp::stop_remote_linux_service(cfg, "https://127.0.0.1:9", std::nullopt, std::nullopt, t));
  });
  // Waits until the six-second limit is the next thing due on the clock; advancing before it is
  // set would leave the stop waiting.
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1 && clock->next_deadline() &&
                                      *clock->next_deadline() - clock->monotonic() == std::chrono::seconds(6); },
                         30s));
  clock->advance(std::chrono::seconds(6));
  waiter.join();
  ASSERT_TRUE(result.has_value());
  // Running out of time gives a normal result with success false and a text for the user, not an
  // exception or an empty value.
  EXPECT_FALSE(result->success);
  EXPECT_FALSE(result->isActive);
  EXPECT_EQ(result->message,
            "❌ Servis durdurulamadı: SSH ile durdurma yapılamadı (zaman aşımı (6s)); bulut durdurması için cihaz "
            "kimliği verilmedi.");
  // The log is captured from before the thread starts, so this line comes from the stop under
  // test.
  EXPECT_TRUE(logs.contains(
      "⚠️ [stop_remote_linux_service] SSH connection timed out (6s). Central API stop already active."));
}
}  // namespace remote_provisioner_sshd_test
}  // namespace quorvel::testing
