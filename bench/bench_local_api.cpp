// Whole-process benchmark of the core's local interface: the listener runs in a process of its
// own (local_api_server.cpp, pinned to two processors when the machine has four or more) and
// a load generator of ours drives it over loopback.
//   - /api/health and /api/status: 50 clients at once, one connection per request as the
//     desktop program makes them; requests per second and latency percentiles (connect to
//     the end of the answer).
//   - event fan-out: 50 WebSocket clients on the live feed, 2,048 events published at once;
//     the time until every client has every event, and how many were lost.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int kClients = 50;
constexpr int kFanOutEvents = 2048;

// The server process, started once for the whole run.
class ServerProcess {
 public:
  ServerProcess() {
    char dir_template[] = "/tmp/quorvel-api-bench-XXXXXX";
    dir_ = mkdtemp(dir_template) ? dir_template : "/tmp";
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> env_text{"CORE_IPC_SECRET=" + std::string(kSecret), "XDG_DATA_HOME=" + dir_,
                                      "HOME=" + dir_, "QUORVEL_SECRET_SERVICE=off", "QUORVEL_LOG=warn"};
    // The listener gets two processors of its own: 0 and 1 unless QUORVEL_BENCH_SERVER_CPUS names others.
    if (const char* cpus = std::getenv("QUORVEL_BENCH_SERVER_CPUS"))
      env_text.push_back("QUORVEL_BENCH_SERVER_CPUS=" + std::string(cpus));
    else if (std::thread::hardware_concurrency() >= 4)
      env_text.push_back("QUORVEL_BENCH_SERVER_CPUS=0,1");
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string program = QUORVEL_LOCAL_API_SERVER;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, env.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // The listener's own status line comes first.
    std::string line;
    char c;
    while (line.rfind("PORT ", 0) != 0) {
      line.clear();
      while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
      if (line.empty()) std::abort();
    }
    out_fd_ = out[0];
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  }
  ~ServerProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port() const { return port_; }
  void publish_events() const { kill(pid_, SIGUSR1); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::uint16_t port_ = 0;
};

ServerProcess& server() {
  static ServerProcess process;
  return process;
}

int connect_nonblocking(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

struct LoadResult {
  double seconds = 0;
  std::size_t completed = 0;
  std::size_t failed = 0;
  std::vector<double> latencies_ms;
};

// `clients` connections at once, each sending `request`, reading the answer to the end of
// the stream, closing and starting over, for `duration`.
LoadResult run_load(std::uint16_t port, const std::string& request, int clients, std::chrono::milliseconds duration) {
  struct Slot {
    int fd = -1;
    std::size_t sent = 0;
    std::string received;
    Clock::time_point started;
  };
  LoadResult result;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(static_cast<std::size_t>(clients));
  auto open_slot = [&](std::size_t i) {
    Slot& s = slots[i];
    s.fd = connect_nonblocking(port);
    s.sent = 0;
    s.received.clear();
    s.started = Clock::now();
    if (s.fd < 0) {
      ++result.failed;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  };
  auto finish_slot = [&](std::size_t i, bool ok) {
    Slot& s = slots[i];
    epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    close(s.fd);
    s.fd = -1;
    if (ok && s.received.rfind("HTTP/1.1 200", 0) == 0) {
      ++result.completed;
      result.latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s.started).count());
    } else {
      ++result.failed;
    }
  };

  const auto start = Clock::now();
  const auto end = start + duration;
  for (std::size_t i = 0; i < slots.size(); ++i) open_slot(i);
  std::vector<epoll_event> events(static_cast<std::size_t>(clients));
  char buffer[4096];
  bool stopping = false;
  for (;;) {
    if (!stopping && Clock::now() >= end) stopping = true;
    bool any_open = false;
    for (const auto& s : slots) any_open = any_open || s.fd >= 0;
    if (stopping && !any_open) break;
    int n = epoll_wait(ep, events.data(), clients, 100);
    for (int k = 0; k < n; ++k) {
      const std::size_t i = events[k].data.u64;
      Slot& s = slots[i];
      if (s.fd < 0) continue;
      if ((events[k].events & EPOLLOUT) && s.sent < request.size()) {
        ssize_t w = send(s.fd, request.data() + s.sent, request.size() - s.sent, MSG_NOSIGNAL);
        if (w > 0) s.sent += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) {
          finish_slot(i, false);
          if (!stopping) open_slot(i);
          continue;
        }
        if (s.sent == request.size()) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = i;
          epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        }
      }
      if (events[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        bool ended = false;
        bool ok = true;
        for (;;) {
          ssize_t r = recv(s.fd, buffer, sizeof buffer, 0);
          if (r > 0) {
            s.received.append(buffer, static_cast<std::size_t>(r));
            continue;
          }
          if (r == 0) ended = true;
          if (r < 0 && errno != EAGAIN) {
            ended = true;
            ok = false;
          }
          break;
        }
        if (ended) {
          finish_slot(i, ok);
          if (!stopping) open_slot(i);
        }
      }
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(ep);
  return result;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
  return values[at];
}

void report(benchmark::State& state, const LoadResult& r) {
  state.SetIterationTime(r.seconds);
  state.counters["requests_per_second"] = static_cast<double>(r.completed) / r.seconds;
  state.counters["p50_ms"] = percentile(r.latencies_ms, 0.50);
  state.counters["p99_ms"] = percentile(r.latencies_ms, 0.99);
  state.counters["max_ms"] = percentile(r.latencies_ms, 1.0);
  state.counters["failed"] = static_cast<double>(r.failed);
}

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Core-Secret: " + kSecret + "\r\n\r\n";
}

void BM_LocalApi_Health_50Clients(benchmark::State& state) {
  const std::uint16_t port = server().port();
  run_load(port, get_request("/api/health"), kClients, 500ms);  // warm-up
  for (auto _ : state) report(state, run_load(port, get_request("/api/health"), kClients, 5s));
}
BENCHMARK(BM_LocalApi_Health_50Clients)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LocalApi_Status_50Clients(benchmark::State& state) {
  const std::uint16_t port = server().port();
  run_load(port, get_request("/api/status"), kClients, 500ms);
  for (auto _ : state) report(state, run_load(port, get_request("/api/status"), kClients, 5s));
}
BENCHMARK(BM_LocalApi_Status_50Clients)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One WebSocket client of the feed, blocking, on a thread of its own.
struct FeedClient {
  int fd = -1;
  std::string buffer;

  bool open(std::uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string upgrade = std::string("GET /?secret=") + kSecret +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) return false;
    while (buffer.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return false;
    if (buffer.rfind("HTTP/1.1 101", 0) != 0) return false;
    buffer.erase(0, buffer.find("\r\n\r\n") + 4);
    std::string welcome;
    return next_text(welcome) && welcome.find("\"welcome\"") != std::string::npos;
  }
  bool fill() {
    char chunk[65536];
    ssize_t r = recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(r));
    return true;
  }
  // The payload of the next text frame (the server's frames are unmasked and unfragmented).
  bool next_text(std::string& out) {
    for (;;) {
      while (buffer.size() < 2)
        if (!fill()) return false;
      const auto b1 = static_cast<unsigned char>(buffer[1]);
      std::size_t header = 2;
      std::uint64_t len = b1 & 0x7f;
      if (len == 126) header = 4;
      if (len == 127) header = 10;
      while (buffer.size() < header)
        if (!fill()) return false;
      if (len == 126) len = (static_cast<unsigned char>(buffer[2]) << 8) | static_cast<unsigned char>(buffer[3]);
      if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buffer[2 + i]);
      }
      while (buffer.size() < header + len)
        if (!fill()) return false;
      const int opcode = static_cast<unsigned char>(buffer[0]) & 0x0f;
      std::string payload = buffer.substr(header, len);
      buffer.erase(0, header + len);
      if (opcode == 1) {
        out = std::move(payload);
        return true;
      }
    }
  }
  ~FeedClient() {
    if (fd >= 0) close(fd);
  }
};

void BM_LocalApi_EventFanOut_50Clients(benchmark::State& state) {
  const std::uint16_t port = server().port();
  for (auto _ : state) {
    std::vector<std::unique_ptr<FeedClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      auto c = std::make_unique<FeedClient>();
      if (!c->open(port)) {
        state.SkipWithError("feed client could not connect");
        return;
      }
      clients.push_back(std::move(c));
    }
    std::atomic<std::size_t> delivered{0};
    std::atomic<std::size_t> lost{0};
    std::atomic<int> finished{0};
    std::vector<double> done_ms(kClients, 0);
    const auto start = Clock::now();
    server().publish_events();
    std::vector<std::thread> readers;
    for (int i = 0; i < kClients; ++i) {
      readers.emplace_back([&, i] {
        std::size_t got = 0;
        std::string frame;
        while (got < static_cast<std::size_t>(kFanOutEvents) && clients[i]->next_text(frame)) {
          if (frame.find("\"lagged\"") != std::string::npos) {
            const auto at = frame.find("\"lost\":");
            const std::size_t n = std::stoul(frame.substr(at + 7));
            lost += n;
            got += n;
            continue;
          }
          ++got;
          ++delivered;
        }
        done_ms[i] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++finished;
      });
    }
    for (auto& t : readers) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["events_delivered"] = static_cast<double>(delivered.load());
    state.counters["events_lost"] = static_cast<double>(lost.load());
    state.counters["frames_per_second"] = static_cast<double>(delivered.load()) / seconds;
    state.counters["last_client_ms"] = *std::max_element(done_ms.begin(), done_ms.end());
  }
}
BENCHMARK(BM_LocalApi_EventFanOut_50Clients)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
