// quorvel-core run as a real process: its .env files, environment and command line, the
// banner and identity block on standard output, and an orderly exit on SIGTERM or SIGINT.
// HOME, XDG_DATA_HOME and the working folder are temporary; the cloud address points at a
// closed loopback port (the exchange's too) so nothing ever leaves the machine, and the core's own port is a free
// one (QUORVEL_PORT) unless a case sets it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ipc_auth/auth_token.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/raw_client.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "support/slow_clients.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace core_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCloud = "https://127.0.0.1:9";
const std::string kRule(60, '-');

const std::string kBanner =
    std::string(60, '=') + "\n" +
    "       🤖 QUORVEL HEADLESS CORE ENGINE - v12.1.4            \n" + std::string(60, '=') + "\n";

const std::string kStopped =
    "\nCTRL+C signal received. Stopping QUORVEL Core...\n✅ QUORVEL Core gracefully exited.\n";

class CoreProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "project/work");
    options_.env["PATH"] = "/usr/bin:/bin";
    options_.env["HOME"] = (dir_ / "home").string();
    options_.env["XDG_DATA_HOME"] = (dir_ / "data").string();
    options_.env["QUORVEL_CLOUD_URL"] = kCloud;
    for (const char* name : {"QUORVEL_BINANCE_FUTURES_REST_HOST", "QUORVEL_BINANCE_SPOT_REST_HOST",
                             "QUORVEL_BINANCE_FUTURES_STREAM_HOST", "QUORVEL_BINANCE_SPOT_STREAM_HOST",
                             "QUORVEL_BINANCE_SPOT_WS_API_HOST"})
      options_.env[name] = "127.0.0.1:9";  // the exchange too: a closed loopback port
    options_.env["QUORVEL_SECRET_SERVICE"] = "off";  // never the desktop keyring
    use_offline_public_feeds(options_);
    port_ = std::to_string(free_loopback_port());
    options_.env["QUORVEL_PORT"] = port_;
    options_.cwd = (dir_ / "project/work").string();
  }

  // Starts the core, waits for its identity block, stops it with sig and returns the run.
  ProcessResult run_until_identity_then(int sig) {
    ChildProcess core(built_program("src/bin/core/quorvel-core"), options_);
    EXPECT_TRUE(core.wait_for_output(kRule + "\n", 20s)) << core.out_so_far();
    core.send_signal(sig);
    return core.wait(20s);
  }

  TempDir dir_;
  ProcessOptions options_;
  std::string port_;
};

// Standard output without the tray's own lines: the tray starts on a thread of its own, and
// on a loaded machine its registration line can come after a stop that began at once.
std::string without_tray_lines(const std::string& out) {
  std::string kept;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(start, end - start);
    if (line.find("[CoreTray]") == std::string::npos) kept += line;
    start = end;
  }
  return kept;
}

// The start of standard output up to the identity block, and its end after the stop.
void expect_identity_then_stop(const ProcessResult& r, const std::string& identity) {
  EXPECT_EQ(r.out.substr(0, kBanner.size() + identity.size()), kBanner + identity) << r.out;
  const std::string out = without_tray_lines(r.out);
  ASSERT_GE(out.size(), kStopped.size());
  EXPECT_EQ(out.substr(out.size() - kStopped.size()), kStopped) << r.out;
}

TEST_F(CoreProcess, StartsWithDefaultsAndExitsZeroOnSigterm) {
  ProcessResult r = run_until_identity_then(SIGTERM);

  const std::string identity = std::string("📍 Operating Mode   : LOCAL\n") +
                               "🔑 Device ID        : NONE (Awaiting Launcher Step 3)\n" +
                               "👤 User Code        : UNAUTHENTICATED\n" +
                               "🌐 Central API URL  : " + kCloud + "\n" +
                               "🔌 Local HTTP/WS    : http://127.0.0.1:" + port_ + "\n" + kRule + "\n";
  expect_identity_then_stop(r, identity);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("[Core Fatal]"), std::string::npos) << r.err;
}

TEST_F(CoreProcess, EnvironmentBeatsParentEnvFileAndFlagsBeatBoth) {
  // The working folder has no .env: its parent's is read.
  std::ofstream(dir_ / "project/.env") << "\xEF\xBB\xBF"
                                       << "QUORVEL_MODE=vds\n"
                                          "QUORVEL_DEVICE_ID=ab-12-cd\n"
                                          "QUORVEL_USER_CODE=USR_FROM_FILE\n"
                                          "QUORVEL_PORT=1\n"
                                          "API_URL=http://evil.example/\n";
  options_.env["QUORVEL_USER_CODE"] = "USR77";
  options_.env.erase("QUORVEL_PORT");
  const std::string port = std::to_string(free_loopback_port());
  options_.args = {"--port", port};

  ProcessResult r = run_until_identity_then(SIGINT);

  const std::string identity = std::string("📍 Operating Mode   : VDS\n") +
                               "🔑 Device ID        : AB12CD\n" +
                               "👤 User Code        : USR77\n" +
                               "🌐 Central API URL  : " + kCloud + "\n" +
                               "🔌 Local HTTP/WS    : http://127.0.0.1:" + port + "\n" + kRule + "\n";
  expect_identity_then_stop(r, identity);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The refused address is reported once, on the log (standard error).
  EXPECT_NE(r.err.find(std::string("🚫 Untrusted API_URL 'http://evil.example' rejected; locked to ") +
                       kCloud),
            std::string::npos)
      << r.err;
}

// A cloud address with a query or a fragment would send every request to "/" of the host:
// refused with a warning, from the environment and from the command line alike.
TEST_F(CoreProcess, CloudAddressWithAQueryOrFragmentIsRefused) {
  struct Case {
    const char* env;
    const char* flag;
  } cases[] = {{"https://api.quorvel.com#x", nullptr}, {nullptr, "https://www.quorvel.com/v1?x=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : c.flag);
    options_.env.erase("API_URL");
    options_.args.clear();
    if (c.env) options_.env["API_URL"] = c.env;
    if (c.flag) options_.args = {"--api-url", c.flag};
    ProcessResult r = run_until_identity_then(SIGTERM);
    EXPECT_NE(r.out.find(std::string("🌐 Central API URL  : ") + kCloud + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(std::string("⚠️ Invalid API_URL rejected; falling back to ") + kCloud), std::string::npos)
        << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST_F(CoreProcess, SavedSignInTokenGivesTheUserCode) {
  // Saved by this test into the same temporary local data folder the core will use.
  ScopedEnv env;
  for (const char* name : {"XDG_DATA_HOME", "HOME", "QUORVEL_SECRET_SERVICE"})
    env.set(name, options_.env[name]);
  records::TokenData token;
  token.access_token = "access";
  token.refresh_token = "refresh";
  token.user_code = "USR42";
  token.user_name = "Ada";
  token.email = "ada@example.test";
  ASSERT_TRUE(ipc_auth::save_auth_token(token));
  options_.args = {"--device-id", "zx98qw"};

  ProcessResult r = run_until_identity_then(SIGTERM);

  EXPECT_NE(r.out.find("🔑 Device ID        : ZX98QW\n👤 User Code        : USR42\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(CoreProcess, OutputReaderGoingAwayDoesNotEndTheCore) {
  // As in `quorvel-core | head -n 1`: the reader takes its lines and leaves, and the core's
  // next lines (here its stop lines) meet a closed pipe. It stops as usual, with 0.
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options_);
  ASSERT_TRUE(core.wait_for_output(kRule + "\n", 20s)) << core.out_so_far();
  core.close_output();
  core.send_signal(SIGTERM);
  ProcessResult r = core.wait(20s);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 0);
}

// Saves a sign-in token for user_code in the local data folder that data_home selects.
void save_token_in(const fs::path& data_home, const fs::path& home, const std::string& user_code) {
  ScopedEnv env;
  env.set("XDG_DATA_HOME", data_home.string())
      .set("HOME", home.string())
      .set("QUORVEL_SECRET_SERVICE", "off");
  records::TokenData token;
  token.access_token = "access-" + user_code;
  token.refresh_token = "refresh";
  token.user_code = user_code;
  token.user_name = "Ada";
  token.email = "ada@example.test";
  ASSERT_TRUE(ipc_auth::save_auth_token(token));
}

TEST_F(CoreProcess, EnvFileCannotMoveTheSecretStores) {
  // The real local data folder is HOME's. A .env above the working folder points
  // XDG_DATA_HOME and HOME at a folder of its own that holds another user's token.
  options_.env.erase("XDG_DATA_HOME");
  const fs::path home = dir_ / "home";
  save_token_in(home / ".local/share", home, "USR_REAL");
  save_token_in(dir_ / "planted", dir_ / "planted", "USR_PLANTED");
  std::ofstream(dir_ / "project/.env") << "XDG_DATA_HOME=" << (dir_ / "planted").string() << "\n"
                                       << "HOME=" << (dir_ / "planted").string() << "\n"
                                       << "QUORVEL_LANG=EN\n";

  ProcessResult r = run_until_identity_then(SIGTERM);

  EXPECT_NE(r.out.find("👤 User Code        : USR_REAL\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(CoreProcess, EnvFileOthersMayWriteIsIgnoredWithAWarning) {
  const fs::path file = dir_ / "project/work/.env";
  std::ofstream(file) << "QUORVEL_USER_CODE=USR_FROM_FILE\n";
  ::chmod(file.c_str(), 0666);

  ProcessResult r = run_until_identity_then(SIGTERM);

  EXPECT_NE(r.out.find("👤 User Code        : UNAUTHENTICATED\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("⚠️ Ignoring " + file.string() + ": others may write to it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(CoreProcess, LeftoverTemporaryFilesOfACrashAreRemovedAtStart) {
  // Left by a writer that has ended, in each folder the core keeps secrets and state in,
  // beside files that only look alike.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ::waitpid(ended, &status, 0);
  const std::string suffix = ".tmp-" + std::to_string(ended) + "-00112233445566ff";
  const fs::path root = dir_ / "data/QUORVEL";
  const std::vector<fs::path> leftovers = {root / ("user_settings_USR1.json" + suffix),
                                           root / "quorvel_config" / ("auth_token.enc" + suffix),
                                           root / "quorvel_config" / (".master_key" + suffix),
                                           root / "quorvel_data" / ("credentials.enc" + suffix)};
  const std::vector<fs::path> kept = {root / "quorvel_config" / "auth_token.enc.tmp",
                                      root / "quorvel_data" / ("credentials.enc" + suffix + ".bak"),
                                      dir_ / "data" / ("elsewhere.json" + suffix),
                                      dir_ / "project/work" / ("state.json" + suffix)};
  for (const auto& path : leftovers) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "MK_V2:key material";
  }
  for (const auto& path : kept) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "kept";
  }

  ProcessResult r = run_until_identity_then(SIGTERM);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_NE(r.err.find("Removed a leftover temporary file: " + leftovers[1].string()),
            std::string::npos)
      << r.err;
}

TEST_F(CoreProcess, EnvFileLinkPlantedByAnotherUserIsIgnoredWithAWarning) {
  // The link leads to a private file of this user; whoever made the link chose it.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  const fs::path target = dir_ / "elsewhere/.env";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "QUORVEL_USER_CODE=USR_FROM_LINK\n";
  ::chmod(target.c_str(), 0600);
  const fs::path link = dir_ / "project/work/.env";
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, static_cast<gid_t>(-1)), 0);

  ProcessResult r = run_until_identity_then(SIGTERM);

  EXPECT_NE(r.out.find("👤 User Code        : UNAUTHENTICATED\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("⚠️ Ignoring " + link.string() + ": it belongs to another user"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(CoreProcess, SecondCoreOnTheSameDataFolderStopsAndTheFirstKeepsRunning) {
  ChildProcess first(built_program("src/bin/core/quorvel-core"), options_);
  ASSERT_TRUE(first.wait_for_output(kRule + "\n", 20s)) << first.out_so_far();
  // A leftover of a crashed writer, placed once the first core has cleared its own: the
  // second core must not get as far as clearing it.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ::waitpid(ended, &status, 0);
  const fs::path leftover =
      dir_ / "data/QUORVEL" / ("auth_token.enc.tmp-" + std::to_string(ended) + "-00112233445566ff");
  std::ofstream(leftover) << "x";

  ProcessOptions second_options = options_;
  second_options.env["QUORVEL_PORT"] = std::to_string(free_loopback_port());  // another port
  ProcessResult second = run_process(built_program("src/bin/core/quorvel-core"), second_options);

  EXPECT_EQ(second.exit_code, 1) << second.out << second.err;
  EXPECT_NE(second.err.find("❌ [Core Fatal] Another core is already running on this data folder (" +
                            (dir_ / "data/QUORVEL").string() + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(fs::exists(leftover));

  EXPECT_EQ(::kill(first.pid(), 0), 0) << "the first core still runs";
  first.send_signal(SIGTERM);
  ProcessResult r = first.wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string out = without_tray_lines(r.out);
  ASSERT_GE(out.size(), kStopped.size());
  EXPECT_EQ(out.substr(out.size() - kStopped.size()), kStopped) << r.out;

  // Its lock ends with it: the next core on the folder starts.
  ProcessResult next = run_until_identity_then(SIGTERM);
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

// The data folder's lock file cannot be taken: the start stops before anything is read or
// written, with the fatal line and status 1. Never a second core on one folder.
TEST_F(CoreProcess, ALockFileThatCannotBeTakenStopsTheStartWithStatusOne) {
  const fs::path folder = dir_ / "data/QUORVEL";
  const fs::path lock = folder / "core.lock";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string cause;
    bool unprivileged;  // run the core as an account that may not open the file
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [&] { fs::create_symlink(dir_ / "elsewhere", lock); },
       "Failed to open " + lock.string() + ": it is a symbolic link", false},
      {"a folder", [&] { fs::create_directory(lock); }, "Failed to open " + lock.string() + ": Is a directory", false},
      {"no permission",
       [&] {
         std::ofstream(lock) << "";
         ::chmod(lock.c_str(), 0);
       },
       "Failed to open " + lock.string() + ": Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    c.plant();

    ProcessOptions options = options_;
    std::string program = built_program("src/bin/core/quorvel-core");
    if (c.unprivileged && ::geteuid() == 0) {
      // Root opens any file: the core runs as nobody, who owns everything of the test but the
      // lock file.
      for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        if (entry.path() != lock) ::lchown(entry.path().c_str(), 65534, 65534);
      ::chown(dir_.path().c_str(), 65534, 65534);
      options.args.insert(options.args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
      program = "/usr/bin/setpriv";
    }
    ProcessResult r = run_process(program, options);

    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("❌ [Core Fatal] Cannot lock the data folder (" + folder.string() + "): " + c.cause),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  }
}

// More slow clients than the local API has slots, each trickling its head and connecting
// again the moment it is cut: a request sent whole at once is answered every time.
TEST_F(CoreProcess, SlowClientsThatReconnectWhenCutNeverKeepAPromptRequestOut) {
  ChildProcess core(built_program("src/bin/core/quorvel-core"), options_);
  ASSERT_TRUE(core.wait_for_output("📡 [Core] Local HTTP and WebSocket IPC active and listening for clients", 30s))
      << core.out_so_far();
  const auto port = static_cast<std::uint16_t>(std::stoi(port_));

  SlowClients slow(port, 72, "GET /api/health HTTP/1.1\r\nX-Pad: ");
  ASSERT_TRUE(eventually([&] { return slow.ever_connected() == 72; }, 20s));
  int answered = 0;
  for (int i = 0; i < 80; ++i) {
    slow.trickle();
    RawClient prompt;
    if (!prompt.connect(port)) continue;
    prompt.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto reply = prompt.read_response();
    if (reply && reply->status == 200) ++answered;
  }
  EXPECT_EQ(answered, 80);
  EXPECT_GE(slow.cuts(), 80u);

  core.send_signal(SIGTERM);
  EXPECT_EQ(core.wait(20s).exit_code, 0);
}

TEST_F(CoreProcess, ClosedStandardErrorAndInputAreOpenedOnDevNull) {
  // A core started with standard input and error closed. Its log lines (here the warning
  // about a .env others may write) go nowhere: not into the first files it opens.
  const fs::path env_file = dir_ / "project/work/.env";
  std::ofstream(env_file) << "QUORVEL_LANG=EN\n";
  ::chmod(env_file.c_str(), 0666);
  options_.closed_fds = {0, 2};
  options_.env["QUORVEL_LOG"] = "trace";  // as many log lines as the core has

  ChildProcess core(built_program("src/bin/core/quorvel-core"), options_);
  ASSERT_TRUE(core.wait_for_output(kRule + "\n", 20s)) << core.out_so_far();
  for (const char* fd : {"0", "1", "2"}) {
    std::error_code ec;
    const fs::path opened = fs::read_symlink(fs::path("/proc") / std::to_string(core.pid()) / "fd" / fd, ec);
    if (std::string(fd) == "1") {
      EXPECT_NE(opened.string().find("pipe:"), std::string::npos) << opened;
    } else {
      EXPECT_EQ(opened, fs::path("/dev/null")) << fd;
    }
  }
  core.send_signal(SIGTERM);
  ProcessResult r = core.wait(20s);
  EXPECT_EQ(r.exit_code, 0);

  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("quorvel_core:"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("Ignoring"), std::string::npos) << entry.path();
  }
}

}  // namespace core_process_test
}  // namespace quorvel::testing
