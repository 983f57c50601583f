// Whole-process benchmark of the core's start-up: quorvel-core started in paper mode with 6
// tracked symbols against the exchange simulator and the cloud stand-in (in this process).
// Reported per run:
//   settings_to_listening_ms  from the cloud's settings answer (the last cloud step before the
//                             listener; the core prints its line right after it) to the local
//                             API answering /api/health
//   start_to_listening_ms     from the process start to the same answer
//   idle_rss_mb               the core's resident memory 5 s after its tasks are running
// Targets: listening under 300 ms after the cloud answers; idle RSS under 30 MB.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "USR700001";
constexpr const char* kDevice = "QV7001";
constexpr const char* kToken = "bench-startup-token-0123456789";
constexpr const char* kSecret = "bench-startup-device-secret-0001";

// True once GET /api/health is answered on the port (any status: the listener serves).
bool health_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[16];
      answered = ::read(fd, buffer, sizeof buffer) > 0;
    }
  }
  ::close(fd);
  return answered;
}

double rss_mb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_CoreStartup(benchmark::State& state) {
  quorvel::testing::ExchangeSim exchange;
  quorvel::testing::CloudSim cloud;
  cloud.add_user(kUser, kToken);
  cloud.add_device(kDevice, kSecret, kUser);
  cloud.set_settings(kUser, {{"botActive", true}, {"autoOrderEnabled", true}, {"isAgingOrderPriceCheckEnabled", true}});
  const nlohmann::json symbols = {"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"};
  const nlohmann::json empty = {{"futures", nlohmann::json::array()}, {"spot", nlohmann::json::array()}};
  cloud.set_assets(kUser, nlohmann::json({{"checked", {{"futures", symbols}, {"spot", nlohmann::json::array()}}},
                                          {"nonchecked", empty},
                                          {"traded", empty}})
                              .dump());

  double settings_to_listening = 0, start_to_listening = 0, rss = 0;
  for (auto _ : state) {
    quorvel::testing::TempDir dir;
    fs::create_directories(dir.path() / "home");
    fs::create_directories(dir.path() / "data");
    const std::uint16_t port = quorvel::testing::free_loopback_port();
    quorvel::testing::ProcessOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.env["HOME"] = (dir.path() / "home").string();
    options.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
    options.env["QUORVEL_SECRET_SERVICE"] = "off";
    options.env["AUTH_TOKEN"] = kToken;
    options.env["DEVICE_SECRET"] = kSecret;
    for (const auto& [name, value] : exchange.client_environment()) options.env[name] = value;
    for (const auto& [name, value] : cloud.client_environment()) options.env[name] = value;
    options.cwd = dir.path().string();
    options.args = {"--paper", "--user-code", kUser, "--device-id", kDevice, "--port", std::to_string(port)};

    const auto started = Clock::now();
    ChildProcess core(quorvel::testing::built_program("src/bin/core/quorvel-core"), options);
    if (!core.wait_for_output("User tradingParams loaded", 60s)) {
      state.SkipWithError("the core did not fetch its settings");
      break;
    }
    const auto settings_seen = Clock::now();
    while (!health_answers(port) && Clock::now() - started < 60s) std::this_thread::sleep_for(200us);
    const auto listening = Clock::now();
    settings_to_listening = std::chrono::duration<double, std::milli>(listening - settings_seen).count();
    start_to_listening = std::chrono::duration<double, std::milli>(listening - started).count();

    state.PauseTiming();
    core.wait_for_output("All engine background tasks successfully running.", 60s);
    std::this_thread::sleep_for(5s);
    rss = rss_mb(core.pid());
    core.send_signal(SIGTERM);
    core.wait(30s);
    state.ResumeTiming();
  }
  state.counters["settings_to_listening_ms"] = settings_to_listening;
  state.counters["start_to_listening_ms"] = start_to_listening;
  state.counters["idle_rss_mb"] = rss;
}
BENCHMARK(BM_CoreStartup)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
