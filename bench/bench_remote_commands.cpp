// Remote commands in one process: the core's shared state with the real poll loop, dispatcher
// and arms, and the cloud stand-in over HTTPS on loopback.
//
// BM_CommandIntakeLatency: a command queued at the stand-in until its acknowledgement reaches
// the stand-in (both instants are the stand-in's own), for an inline command whose arm pushes
// its acknowledgement at once (toggleCheckedSymbol). Commands are queued at a random moment of
// the poll cycle (0 to 900 ms after the previous acknowledgement), so the wait for the next
// poll is sampled across the cycle. Manual time: the iteration time is the latency; p50, p99
// and max go out as counters (ms). Arg: 1 when the stand-in reports the mobile panel active
// (the loop polls every 500 ms), 0 when not (800 ms after an empty poll).
//
// BM_DispatcherCpu: the dispatcher's own CPU per command, process_remote_command run on a
// runtime thread of its own and timed by that thread's CPU clock (the console line written
// to /dev/null is part of it); the pushes it starts run on another runtime and reach the
// stand-in there, outside the measure. A presence command (ping) and a command the core
// refuses (closePosition without a symbol), which caches and pushes its acknowledgement;
// each with a small duplicate window and with one a burst has filled (see below).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "bin/core/core_state.hpp"
#include "bin/core/remote/command_arms.hpp"
#include "bin/core/remote/dispatcher.hpp"
#include "bin/core/remote/poll_loop.hpp"
#include "runtime/runtime.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/temp_dir.hpp"
#include "sync_gateway/gateway.hpp"

using namespace quorvel::core;
using Json = nlohmann::json;
namespace runtime = quorvel::runtime;
namespace records = quorvel::records;
namespace binance = quorvel::binance;
namespace sync_gateway = quorvel::sync_gateway;
namespace remote = quorvel::core::remote;
using quorvel::testing::CloudOp;
using quorvel::testing::CloudRequest;
using quorvel::testing::CloudSim;

namespace {

constexpr const char* kUser = "USR100001";
constexpr const char* kDevice = "QV0001";
constexpr const char* kToken = "bench-remote-token-0123456789";
constexpr const char* kDeviceSecret = "bench-remote-device-secret-0";

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

// The stand-in, the identity the core's cloud calls take from the environment, and the core's
// state with the real dispatcher and the arms of this version. `executor` runs the jobs the
// commands start (the acknowledgement pushes among them).
struct RemoteBench {
  explicit RemoteBench(runtime::Executor executor) {
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("QUORVEL_SECRET_SERVICE", "off", 1);
    setenv("AUTH_TOKEN", kToken, 1);
    setenv("DEVICE_SECRET", kDeviceSecret, 1);
    unsetenv("API_URL");
    for (const auto& [name, value] : cloud.client_environment()) setenv(name.c_str(), value.c_str(), 1);
    cloud.add_user(kUser, kToken);
    cloud.add_device(kDevice, kDeviceSecret, kUser);

    auto gateway = sync_gateway::create_sync_gateway();
    if (!gateway) throw std::runtime_error(gateway.error());
    CoreStateParts parts(binance::create_binance_client(binance::make_exchange_shared({})));
    parts.config.mode = "local";
    parts.config.device_id = kDevice;
    parts.config.user_code = kUser;
    parts.config.language = "EN";
    parts.config.api_url = cloud.base_url();
    parts.config.paper = true;
    parts.sync_gateway = *gateway;
    state = make_core_state(std::move(parts));
    remote::install_remote_dispatcher(state, nullptr, std::move(executor));
  }
  ~RemoteBench() {
    if (state) state->running->store(false);
  }

  quorvel::testing::TempDir dir;
  CloudSim cloud;
  std::shared_ptr<CoreState> state;
};

// The stand-in's log: when the command was queued (the control request) and when the push
// carrying its acknowledgement arrived, µs.
std::optional<std::int64_t> ack_arrival_us(const CloudSim& cloud, const std::string& id) {
  for (const CloudRequest& r : cloud.requests(CloudOp::push)) {
    Json doc = r.json_body();
    if (doc.is_object() && doc.contains("commandAcks") && doc["commandAcks"].contains(id)) return r.received_at_us;
  }
  return std::nullopt;
}

void BM_CommandIntakeLatency(benchmark::State& bench) {
  runtime::Runtime rt(2);
  RemoteBench core(rt.executor());
  core.cloud.set_pwa_active(kDevice, bench.range(0) == 1);
  runtime::spawn(rt.executor(), remote::poll_remote_commands(core.state), "poll_remote_commands");
  std::mt19937 random(20);
  std::uniform_int_distribution<int> gap_ms(0, 900);
  std::vector<double> latencies_ms;
  int n = 0;
  for (auto _ : bench) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(random)));
    const std::string id = fmt::format("lat-{}", ++n);
    Json command = {{"cmd", "toggleCheckedSymbol"},
                    {"cmdId", id},
                    {"timestamp", wall_ms()},
                    {"payload", {{"symbol", "BTCUSDT"}, {"checked", true}}}};
    const std::int64_t queued_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
    core.cloud.queue_command(kDevice, std::move(command));
    std::optional<std::int64_t> arrived;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(arrived = ack_arrival_us(core.cloud, id))) {
      if (std::chrono::steady_clock::now() > give_up) {
        bench.SkipWithError("no acknowledgement within 10 s");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double seconds = static_cast<double>(*arrived - queued_us) / 1e6;
    bench.SetIterationTime(seconds);
    latencies_ms.push_back(seconds * 1e3);
    core.cloud.clear_requests();
  }
  bench.counters["p50_ms"] = percentile(latencies_ms, 0.50);
  bench.counters["p99_ms"] = percentile(latencies_ms, 0.99);
  bench.counters["max_ms"] = percentile(latencies_ms, 1.0);
  core.state->running->store(false);
}
BENCHMARK(BM_CommandIntakeLatency)->Arg(0)->Arg(1)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One command on the dispatcher's thread, timed by that thread's CPU clock; whether the
// command left an acknowledgement in the cache (so a push of it is on its way).
struct Timed {
  double cpu_seconds = 0;
  bool acknowledged = false;
};
runtime::Task<Timed> timed_command(std::shared_ptr<CoreState> state, records::RemoteCommand command) {
  const std::string id = *command.cmdId;
  const double start = thread_cpu_seconds();
  co_await state->dispatcher->process_remote_command(std::move(command));
  Timed out;
  out.cpu_seconds = thread_cpu_seconds() - start;
  auto acks = co_await state->command_acks->lock();
  out.acknowledged = remote::cached_ack(*acks, id).has_value();
  co_return out;
}

// The ids of the duplicate window back to `kept` entries, all seen just now.
runtime::Task<void> keep_seen_ids(std::shared_ptr<CoreState> state, std::int64_t kept) {
  const std::int64_t now = wall_ms();
  auto seen = co_await state->command_ids_seen->lock();
  seen->clear();
  for (std::int64_t i = 0; i < kept; ++i) (*seen)[fmt::format("seen-{}", i)] = now;
}

// Arg 0: 0 a presence command (ping), 1 a refused one (closePosition without a symbol), 2 a
// name the table does not know (the frame alone: its lines, the presence stamp, the
// duplicate check and the name match).
// Arg 1: the ids the duplicate window holds when a block of 64 commands starts (all younger
// than its 120 s age limit): 30 stays below the 101 at which each check scans the window for
// old ids; 1000 is a window a burst of commands has filled, scanned by every check.
void BM_DispatcherCpu(benchmark::State& bench) {
  runtime::Runtime jobs_rt(2);      // the pushes and the other jobs
  runtime::Runtime dispatch_rt(1);  // the dispatcher alone
  RemoteBench core(jobs_rt.executor());
  const std::int64_t kind = bench.range(0);
  const bool refused = kind == 1;
  const std::int64_t kept = bench.range(1);

  // The console lines go to /dev/null while measuring (they are written, as in the core).
  std::fflush(stdout);
  const int saved_stdout = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  double cpu_total = 0;
  std::int64_t n = 0;
  std::size_t pushes_expected = 0;
  for (auto _ : bench) {
    if (n % 64 == 0) {
      // Outside the measure: the window back to its size, and the pushes started so far
      // (nearly) all through, so they do not pile up behind the commands.
      dispatch_rt.block_on(keep_seen_ids(core.state, kept));
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (core.cloud.request_count(CloudOp::push) + 8 < pushes_expected &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    records::RemoteCommand command;
    command.cmd = kind == 0 ? "ping" : kind == 1 ? "closePosition" : "noSuchCommand";
    command.cmdId = fmt::format("cpu-{}", ++n);
    command.timestamp = wall_ms();
    command.payload = refused ? Json{{"ratio", 1}} : Json::object();
    const Timed timed = dispatch_rt.block_on(timed_command(core.state, std::move(command)));
    bench.SetIterationTime(timed.cpu_seconds);
    cpu_total += timed.cpu_seconds;
    if (timed.acknowledged) ++pushes_expected;
  }
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(null_fd);
  bench.counters["cpu_us_per_command"] = n ? cpu_total / static_cast<double>(n) * 1e6 : 0;
  bench.counters["acks_pushed"] = static_cast<double>(pushes_expected);
}
BENCHMARK(BM_DispatcherCpu)
    ->Args({0, 30})
    ->Args({1, 30})
    ->Args({2, 30})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
