// Descriptors and the programs started beside ours. quorvel-core running live (its local API
// with a connection open, the exchange's REST and streams, the cloud, its kept files and its
// data-folder lock) holds nothing a program it starts would inherit. A program started the
// way WebKit starts its web process (inheriting every descriptor not closed on exec) beside
// the key-intake server, the HTTP server base and each of our clients, all with connections
// open, gets only the standard three; and so does one started through our launch helper.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core_tray/tray_launch.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "net/keepalive_client.hpp"
#include "net/websocket.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"
#include "support/net/raw_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "terminal_credential_server/server.hpp"

extern char** environ;

namespace quorvel::testing {
namespace child_descriptors_process_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "USR500181";
constexpr const char* kDevice = "QV5181";
constexpr const char* kToken = "child-fd-token-0123456789abcdef";
constexpr const char* kDeviceSecret = "child-fd-device-secret-0123456";
constexpr const char* kApiKey = "childFdApiKey0123456789";
constexpr const char* kSecretKey = "childFdSecretKey0123456789";

// The descriptors of the process, 3 and up, that a program it starts would inherit (not
// closed on exec), each "<fd> <what it is>".
std::vector<std::string> inheritable_descriptors(int pid) {
  std::vector<std::string> out;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(proc / "fd", ec)) {
    const std::string fd = entry.path().filename().string();
    if (std::stoi(fd) < 3) continue;
    std::ifstream info(proc / "fdinfo" / fd);
    std::string line;
    long flags = -1;
    while (std::getline(info, line))
      if (line.rfind("flags:", 0) == 0) flags = std::stol(line.substr(6), nullptr, 8);
    if (flags < 0) continue;  // closed meanwhile
    if ((flags & O_CLOEXEC) == 0) out.push_back(fd + " " + fs::read_symlink(entry.path(), ec).string());
  }
  return out;
}

// What the probe wrote: its descriptors, "<fd> <target>" a line.
std::vector<std::string> probe_report(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> standard_three(const std::vector<std::string>& report) {
  std::vector<std::string> fds;
  for (const std::string& line : report) fds.push_back(line.substr(0, line.find(' ')));
  return fds;
}

std::string probe_program() { return built_program("tests/quorvel-fd-probe"); }

class CoreDescriptors : public CoreProcessTest {};

TEST_F(CoreDescriptors, EveryDescriptorOfALiveCoreIsClosedOnExec) {
  const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret, kApiKey, kSecretKey};
  register_core(identity, exchange_, cloud_);
  ProcessOptions options = core_process_options(dir_.path(), identity, exchange_, cloud_);
  const auto port = static_cast<std::uint16_t>(std::stoi(options.args.at(5)));
  core_ = launch_core(options);
  ASSERT_TRUE(core_->wait_for_output(kCoreReady, 60s)) << core_->out_so_far();
  device_ = kDevice;

  // Both streams up, the cloud reached, and a local API connection accepted and in the middle
  // of its request (the kernel hands connections over in order: once the later one is
  // answered, the earlier one has been accepted).
  ASSERT_TRUE(eventually([&] { return exchange_.stream_connections() >= 2; }, 30s));
  ASSERT_TRUE(eventually([&] { return !cloud_.pushes(kDevice).empty(); }, 30s));
  RawClient held;
  ASSERT_TRUE(held.connect(port));
  ASSERT_TRUE(held.send("GET /api/health HTTP/1.1\r\n"));
  RawClient asked;
  ASSERT_TRUE(asked.connect(port));
  ASSERT_TRUE(asked.send("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto answer = asked.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  const std::vector<std::string> leaking = inheritable_descriptors(core_->pid());
  EXPECT_TRUE(leaking.empty()) << ::testing::PrintToString(leaking);
  // The check saw the core's sockets and files at all.
  std::size_t sockets = 0;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(core_->pid()) / "fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) == 0) ++sockets;
  }
  EXPECT_GE(sockets, 5u);
}

TEST(ProgramsStartedBesideOurs, InheritOnlyTheStandardDescriptors) {
  // What this test program itself was started with beyond the standard three is its
  // starter's, not ours: the probe is started without those.
  std::vector<int> not_ours;
  for (const std::string& line : inheritable_descriptors(::getpid())) not_ours.push_back(std::stoi(line));
  TempDir dir;
  runtime::Runtime rt{2};

  // The key-intake server, one of its connections in the middle of a request.
  terminal_credential_server::SetupTokenSlot tokens;
  terminal_credential_server::IntakeServices services;
  services.tokens = &tokens;
  std::atomic<std::uint16_t> intake_port{0};
  const std::uint16_t free_port = free_loopback_port();
  auto intake = terminal_credential_server::run_terminal_credential_server(services, rt.executor(), free_port,
                                                                          free_port, &intake_port);
  ASSERT_TRUE(intake) << intake.error();
  RawClient held;
  ASSERT_TRUE(held.connect(intake_port.load()));
  ASSERT_TRUE(held.send("GET /api/status HTTP/1.1\r\n"));

  // The server base with a route and a WebSocket, each of our clients kept connected to it.
  auto bound = net::HttpServer::bind(net::HttpServer::Options{}, rt.executor());
  ASSERT_TRUE(bound) << bound.error();
  std::unique_ptr<net::HttpServer> server = std::move(*bound);
  net::ServerHandlers handlers;
  handlers.http = [](net::ServerRequest) -> boost::asio::awaitable<net::ServerResponse> {
    net::ServerResponse ok;
    ok.body = "ok";
    co_return ok;
  };
  handlers.websocket = [](const net::ServerRequest&) {
    return std::optional<net::WebSocketHandlers>(net::WebSocketHandlers{});
  };
  server->start(handlers);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());

  auto curl_client = net::HttpClient::create(rt.executor());
  ASSERT_TRUE(curl_client) << curl_client.error();
  net::HttpRequest get;
  get.url = base + "/";
  auto by_curl = rt.block_on(curl_client->send(get));
  ASSERT_TRUE(by_curl) << by_curl.error();
  EXPECT_EQ(by_curl->body, "ok");

  auto kept_client = net::KeepAliveClient::create(rt.executor());
  ASSERT_TRUE(kept_client) << kept_client.error();
  auto by_keepalive = rt.block_on(kept_client->send(get));
  ASSERT_TRUE(by_keepalive) << by_keepalive.error();
  EXPECT_EQ(by_keepalive->body, "ok");

  auto ws = rt.block_on(net::WebSocket::connect(rt.executor(), "ws://127.0.0.1:" + std::to_string(server->port()) + "/"));
  ASSERT_TRUE(ws) << ws.error();
  // Both pooled connections and the WebSocket are open on the server's side too.
  ASSERT_TRUE(eventually([&] { return server->connections_open() == 3; }));
  ASSERT_TRUE(eventually([&] { return (*intake)->connections_open() == 1; }));

  // As WebKit starts its web process: whatever is not closed on exec passes on.
  const fs::path inherited = dir / "inherited";
  std::vector<std::string> args{probe_program(), inherited.string()};
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : not_ours) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> report = probe_report(inherited);
  EXPECT_EQ(standard_three(report), (std::vector<std::string>{"0", "1", "2"})) << ::testing::PrintToString(report);

  // Through the tray's launch helper.
  const fs::path launched = dir / "launched";
  ASSERT_TRUE(core_tray::spawn_detached(probe_program(), {launched.string()}));
  ASSERT_TRUE(eventually([&] { return fs::exists(launched); }));
  EXPECT_EQ(standard_three(probe_report(launched)), (std::vector<std::string>{"0", "1", "2"}));
}

}  // namespace child_descriptors_process_test
}  // namespace quorvel::testing
