// The HTTP client's hand-back of a finished transfer to the task awaiting it, in the shape the
// exchange client uses: the client runs on a network thread of its own and serves tasks of
// runtimes that come and go. A runtime may be destroyed the moment its task has its answer, or
// while its task still waits; the network thread must never touch it afterwards. Run under
// AddressSanitizer (and ThreadSanitizer) these loops catch a hand-back that does.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/net/script_server.hpp"
#include "support/eventually.hpp"

namespace quorvel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::ScriptServer;

// A network thread like the exchange client's: one io_context on one thread, outliving every
// runtime of the test.
class NetworkThread {
 public:
  NetworkThread() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~NetworkThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Returns once everything posted to the network thread so far has run.
  void flush() {
    std::promise<void> done;
    asio::post(io_, [&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

using quorvel::testing::eventually;

ScriptServer::Options plain() {
  ScriptServer::Options o;
  o.tls = false;
  return o;
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpClient client_on(NetworkThread& net) {
  auto c = HttpClient::create(net.executor());
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return std::move(c).value();
}

TEST(HttpClientHandback, RuntimeDestroyedRightAfterItsAnswer) {
  ScriptServer server(plain());
  ScriptedResponse pong;
  pong.body = "pong";
  server.route("GET", "/ping", pong);
  NetworkThread net;
  HttpClient client = client_on(net);
  // Several drivers at once keep the network thread busy, so it is often preempted in the
  // middle of a hand-back while a runtime that has its answer is being destroyed.
  std::atomic<int> failures{0};
  std::vector<std::thread> drivers;
  for (int d = 0; d < 4; ++d) {
    drivers.emplace_back([&] {
      for (int round = 0; round < 250; ++round) {
        runtime::Runtime rt(1);
        Result<HttpResponse> r = rt.block_on(client.send(get(server.base_url() + "/ping")));
        if (!r || r->body != "pong") failures++;
      }
    });
  }
  for (auto& t : drivers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

runtime::Task<void> send_and_mark(HttpClient client, HttpRequest request, std::shared_ptr<std::atomic<bool>> resumed) {
  Result<HttpResponse> r = co_await client.send(std::move(request));
  (void)r;
  resumed->store(true);
}

// The task is torn down with its runtime; the answer that comes later is dropped.
TEST(HttpClientHandback, RuntimeDestroyedWhileItsTaskWaits) {
  ScriptServer server(plain());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  server.route("GET", "/held", [released](const RecordedRequest&) {
    released.wait();
    ScriptedResponse late;
    late.body = "late";
    return late;
  });
  NetworkThread net;
  HttpClient client = client_on(net);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  {
    runtime::Runtime rt(2);
    runtime::spawn(rt, send_and_mark(client, get(server.base_url() + "/held"), resumed), "held-request");
    ASSERT_TRUE(eventually([&] { return server.request_count() == 1; }));
  }
  release.set_value();
  // The transfer ends on the network thread after its task is gone.
  ASSERT_TRUE(eventually([&] { return client.connections_opened() == 1; }));
  net.flush();
  EXPECT_FALSE(resumed->load());

  // The client serves the next runtime as before.
  runtime::Runtime rt(2);
  Result<HttpResponse> r = rt.block_on(client.send(get(server.base_url() + "/held")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "late");
}

runtime::Task<int> answered(HttpClient client, HttpRequest request) {
  Result<HttpResponse> r = co_await client.send(std::move(request));
  co_return r ? 1 : 0;
}

// A request raced against a timer of about the same length: the answer and the cancellation
// come at nearly the same moment, from two threads.
runtime::Task<int> race_once(HttpClient client, std::string url, std::chrono::microseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto outcome = std::make_shared<std::promise<int>>();
  std::future<int> decided = outcome->get_future();
  auto on_done = [outcome](std::exception_ptr, int ok) { outcome->set_value(ok); };
  HttpRequest request = get(std::move(url));
  asio::co_spawn(ex, answered(std::move(client), std::move(request)),
                 asio::bind_cancellation_slot(cancel->slot(), std::move(on_done)));
  asio::steady_timer timer(ex, limit);
  co_await timer.async_wait(asio::use_awaitable);
  cancel->emit(asio::cancellation_type::terminal);
  while (decided.wait_for(0s) != std::future_status::ready) {
    asio::steady_timer tick(ex, 100us);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return decided.get();
}

TEST(HttpClientHandback, CancellationRacingTheAnswer) {
  ScriptServer server(plain());
  server.route("GET", "/ping", ScriptedResponse{});
  NetworkThread net;
  HttpClient client = client_on(net);
  for (int round = 0; round < 200; ++round) {
    runtime::Runtime rt(4);
    // On a strand: the cancellation is emitted where the request's task runs, as Asio needs.
    auto strand = asio::make_strand(rt.executor());
    std::chrono::microseconds limit((round % 20) * 150);
    auto outcome = std::make_shared<std::promise<int>>();
    std::future<int> done = outcome->get_future();
    auto deliver = [outcome](std::exception_ptr e, int v) {
      if (e) outcome->set_exception(e);
      else outcome->set_value(v);
    };
    asio::co_spawn(strand, race_once(client, server.base_url() + "/ping", limit), std::move(deliver));
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // Which end won is up to the machine (both do, over the rounds); what matters is that
    // every round ends and nothing touches a runtime that is gone.
    (void)done.get();
  }
  net.flush();
  Result<HttpResponse> r = runtime::Runtime(2).block_on(client.send(get(server.base_url() + "/ping")));
  EXPECT_TRUE(r) << (r ? "" : r.error());
}

}  // namespace
}  // namespace quorvel::net
