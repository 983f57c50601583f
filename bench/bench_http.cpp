// HTTP round trips through HttpClient to a loopback server, plain and TLS, with pooled
// connections and with a fresh connection per request. The ratio of the two shows what the
// pool saves (above all the TLS handshake). items_per_second is round trips per second;
// "connects/req" is the share of requests that opened a connection. The same through the
// kept-alive client of the exchange, its engine on a network thread of its own (as the
// exchange client keeps it) or on the caller's own thread.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "net/keepalive_client.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"

using namespace quorvel;
namespace asio = boost::asio;

namespace {

// The client's runtime: one io_context on one thread, as small as the core's smallest pool.
struct Runtime {
  Runtime() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Runtime() {
    guard.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

struct Servers {
  Servers() : plain(plain_options()), tls() {
    testing::ScriptedResponse pong;
    pong.headers = {{"Content-Type", "application/json"}};
    pong.body = R"({"serverTime":1700000000000})";
    plain.route("GET", "/fapi/v1/time", pong);
    tls.route("GET", "/fapi/v1/time", pong);
  }
  static testing::ScriptServer::Options plain_options() {
    testing::ScriptServer::Options o;
    o.tls = false;
    return o;
  }
  testing::ScriptServer plain;
  testing::ScriptServer tls;
};

Servers& servers() {
  static Servers s;
  return s;
}

Runtime& runtime() {
  static Runtime r;
  return r;
}

// `batch` round trips one after the other; the number that failed.
asio::awaitable<int> round_trips(net::HttpClient client, std::string url, bool reuse, int batch) {
  int failed = 0;
  for (int i = 0; i < batch; ++i) {
    net::HttpRequest req;
    req.url = url;
    req.reuse_connection = reuse;
    auto r = co_await client.send(req);
    if (!r || r->status != 200) ++failed;
  }
  co_return failed;
}

asio::awaitable<void> run_into(asio::awaitable<int> work, std::shared_ptr<std::promise<int>> out) {
  out->set_value(co_await std::move(work));
}

void BM_HttpRoundTrip(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const bool reuse = state.range(1) != 0;
  const int in_flight = static_cast<int>(state.range(2));
  constexpr int kBatch = 16;  // per task and iteration, to keep the thread hand-over small

  net::HttpClientOptions options;
  options.ca_file = testing::TestCa::shared().ca_file();
  auto created = net::HttpClient::create(runtime().io.get_executor(), options);
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  net::HttpClient client = *created;
  const std::string url = (tls ? servers().tls.base_url() : servers().plain.base_url()) + "/fapi/v1/time";

  std::uint64_t requests = 0;
  for (auto _ : state) {
    std::vector<std::future<int>> done;
    for (int t = 0; t < in_flight; ++t) {
      auto p = std::make_shared<std::promise<int>>();
      done.push_back(p->get_future());
      asio::co_spawn(runtime().io, run_into(round_trips(client, url, reuse, kBatch), p), asio::detached);
    }
    int failed = 0;
    for (auto& f : done) failed += f.get();
    if (failed > 0) {
      state.SkipWithError("requests failed");
      break;
    }
    requests += static_cast<std::uint64_t>(kBatch) * in_flight;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(requests));
  if (requests > 0)
    state.counters["connects/req"] =
        static_cast<double>(client.connections_opened()) / static_cast<double>(requests);
}

asio::awaitable<int> keepalive_round_trips(net::KeepAliveClient client, std::string url, int batch) {
  int failed = 0;
  for (int i = 0; i < batch; ++i) {
    net::HttpRequest req;
    req.url = url;
    auto r = co_await client.send(req);
    if (!r || r->status != 200) ++failed;
  }
  co_return failed;
}

void BM_KeepAliveRoundTrip(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const bool own_thread = state.range(1) != 0;
  constexpr int kBatch = 16;
  static Runtime network;

  net::KeepAliveOptions options;
  options.ca_file = testing::TestCa::shared().ca_file();
  auto created = net::KeepAliveClient::create(own_thread ? network.io.get_executor() : runtime().io.get_executor(), options);
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  net::KeepAliveClient client = *created;
  const std::string url = (tls ? servers().tls.base_url() : servers().plain.base_url()) + "/fapi/v1/time";
  std::uint64_t requests = 0;
  for (auto _ : state) {
    auto p = std::make_shared<std::promise<int>>();
    auto done = p->get_future();
    asio::co_spawn(runtime().io, run_into(keepalive_round_trips(client, url, kBatch), p), asio::detached);
    if (done.get() > 0) {
      state.SkipWithError("requests failed");
      break;
    }
    requests += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(requests));
  if (requests > 0)
    state.counters["connects/req"] = static_cast<double>(client.connections_opened()) / static_cast<double>(requests);
}
BENCHMARK(BM_KeepAliveRoundTrip)->ArgNames({"tls", "network_thread"})->Args({0, 1})->Args({1, 1})->Args({1, 0})->UseRealTime();

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tls", "reuse", "in_flight"});
  for (int tls : {0, 1})
    for (int reuse : {1, 0}) b->Args({tls, reuse, 1});
  b->Args({0, 1, 8});
  b->Args({1, 1, 8});
  b->UseRealTime();
}

}  // namespace

BENCHMARK(BM_HttpRoundTrip)->Apply(Args);
