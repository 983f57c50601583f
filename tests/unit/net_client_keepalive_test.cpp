// The kept-alive HTTP client against loopback servers (plain and TLS with the test CA):
// answers as sent, one warm connection per host and more only under concurrency, idle
// connections the server closes, requests that may have reached the server never sent again
// (reads are), time limits, certificate and host checks, proxies (HTTP CONNECT, SOCKS5), and
// cancellation at any moment.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "net/keepalive_client.hpp"
#include "net_body_limits.hpp"
#include "net_client_support.hpp"
#include "support/eventually.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/net/tunnel_proxy.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::net {
namespace net_client_keepalive_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::Loop;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScriptedResponse;
using testing::ScriptServer;
using testing::TestCa;
using testing::TunnelProxy;

ScriptServer::Options plain() {
  ScriptServer::Options o;
  o.tls = false;
  return o;
}

KeepAliveOptions trusting() {
  KeepAliveOptions o;
  o.ca_file = TestCa::shared().ca_file();
  return o;
}

KeepAliveClient make_client(Loop& loop, KeepAliveOptions options = trusting()) {
  auto c = KeepAliveClient::create(loop.executor(), std::move(options));
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return std::move(c).value();
}

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

HttpRequest get(std::string url) { return request("GET", std::move(url)); }

ScriptedResponse answer(std::string body) {
  ScriptedResponse r;
  r.body = std::move(body);
  return r;
}

std::vector<RecordedRequest> to_path(const ScriptServer& server, const std::string& path) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

class KeepAliveTest : public ::testing::Test {
 protected:
  Loop loop;
};

TEST_F(KeepAliveTest, AnswersArriveExactlyAndRequestsAsSent) {
  ScriptServer server;
  ScriptedResponse teapot;
  teapot.status = 418;
  teapot.reason = "I'm a teapot";
  teapot.headers = {{"X-MBX-USED-WEIGHT-1M", "7"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  teapot.body = "{\"code\":-1003}";
  server.route("POST", "/fapi/v1/order", teapot);
  server.route("GET", "/empty", ScriptedResponse{});
  KeepAliveClient client = make_client(loop);

  HttpRequest order = request("POST", server.base_url() + "/fapi/v1/order?symbol=BTCUSDT&price=1%2E5&signature=ab");
  order.headers = {{"X-MBX-APIKEY", "key"}, {"X-Empty", ""}};
  SendOutcome sent = loop.run(client.send_outcome(order));
  ASSERT_TRUE(sent.response) << sent.response.error();
  EXPECT_EQ(sent.response->status, 418);
  EXPECT_EQ(sent.response->reason, "I'm a teapot");
  EXPECT_EQ(sent.response->body, teapot.body);
  EXPECT_EQ(sent.response->header("x-mbx-used-weight-1m"), "7");
  EXPECT_EQ(header_values(sent.response->headers, "set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  auto body = request("PUT", server.base_url() + "/empty");
  body.body = "payload";
  auto del = request("DELETE", server.base_url() + "/empty?orderId=1");
  for (const auto& r : {body, del}) ASSERT_TRUE(loop.run(client.send(r)));
  auto empty = loop.run(client.send(get(server.base_url() + "/empty")));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->reason, "OK");
  EXPECT_EQ(empty->body, "");

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].target, "/fapi/v1/order?symbol=BTCUSDT&price=1%2E5&signature=ab");  // as written
  EXPECT_EQ(recorded[0].header("X-MBX-APIKEY"), "key");
  EXPECT_EQ(recorded[0].header("X-Empty"), "");
  EXPECT_EQ(recorded[0].header("Content-Length"), "0");  // a POST always carries its length
  EXPECT_EQ(recorded[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(recorded[0].header("User-Agent"), "quorvel");
  EXPECT_EQ(recorded[1].method, "PUT");
  EXPECT_EQ(recorded[1].body, "payload");
  EXPECT_EQ(recorded[2].method, "DELETE");
  EXPECT_EQ(recorded[2].query, "orderId=1");
  EXPECT_EQ(recorded[3].header("Content-Length"), std::nullopt);
}

TEST_F(KeepAliveTest, RefusesWhatCannotBeSent) {
  testing::TempDir dir;
  KeepAliveClient client = make_client(loop);
  HttpRequest split = get("http://127.0.0.1:1/");
  split.headers = {{"X-A", "a\r\nX-Injected: 1"}};
  HttpRequest bad_method = request("GE T", "http://127.0.0.1:1/");
  HttpRequest download = get("http://127.0.0.1:1/");
  download.download_to = dir / "f";
  for (const HttpRequest& r : {get("ftp://127.0.0.1/"), get("file:///etc/passwd"), get("not a url"), split, bad_method,
                               download}) {
    SCOPED_TRACE(r.url);
    SendOutcome sent = loop.run(client.send_outcome(r));
    ASSERT_FALSE(sent.response);
    EXPECT_EQ(sent.response.error().rfind("HTTP request failed: ", 0), 0u) << sent.response.error();
    EXPECT_FALSE(sent.may_have_reached_server);
  }
  EXPECT_EQ(client.connections_opened(), 0u);
}

TEST_F(KeepAliveTest, OneWarmConnectionPerHostMoreOnlyUnderConcurrency) {
  ScriptServer server;
  ScriptedResponse slow = answer("slow");
  slow.delay = 150ms;
  server.route("GET", "/slow", slow);
  server.route("*", "/fast", answer("fast"));
  KeepAliveOptions options = trusting();
  options.max_idle_per_host = 3;
  KeepAliveClient client = make_client(loop, options);
  KeepAliveClient copy = client;  // copies share the pool

  for (const char* method : {"GET", "POST", "DELETE", "GET", "PUT"})
    ASSERT_TRUE(loop.run(copy.send(request(method, server.base_url() + "/fast"))));
  EXPECT_EQ(server.connections_accepted(), 1u);
  EXPECT_EQ(client.idle_connections(), 1u);

  // Five at once need five connections; three of them stay warm.
  std::vector<std::future<Result<HttpResponse>>> running;
  for (int i = 0; i < 5; ++i)
    running.push_back(std::async(std::launch::async, [&] { return loop.run(client.send(get(server.base_url() + "/slow"))); }));
  for (auto& f : running) EXPECT_TRUE(f.get());
  EXPECT_EQ(server.connections_accepted(), 5u);
  EXPECT_EQ(client.idle_connections(), 3u);

  // Back to one at a time: no new connection.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/fast"))));
  EXPECT_EQ(server.connections_accepted(), 5u);
  EXPECT_EQ(client.connections_opened(), 5u);

  // A connection of its own when asked for, closed afterwards.
  HttpRequest fresh = get(server.base_url() + "/fast");
  fresh.reuse_connection = false;
  ASSERT_TRUE(loop.run(client.send(fresh)));
  EXPECT_EQ(server.connections_accepted(), 6u);
  EXPECT_EQ(to_path(server, "/fast").back().header("Connection"), "close");
  EXPECT_EQ(client.idle_connections(), 3u);
}

TEST_F(KeepAliveTest, ConnectionsTheServerEndsAreNotReused) {
  ScriptServer::Options o;
  o.idle_timeout = 300ms;  // the server drops connections idle that long
  ScriptServer server(o);
  ScriptedResponse closing = answer("bye");
  closing.keep_alive = false;
  server.route("GET", "/close", closing);
  server.route("*", "/r", answer("ok"));
  KeepAliveClient client = make_client(loop);

  ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/close"))));
  EXPECT_EQ(client.idle_connections(), 0u);

  // Idle too long: the server closes; the next request (an order, say) goes out once, on a
  // new connection.
  ASSERT_TRUE(loop.run(client.send(request("POST", server.base_url() + "/r"))));
  EXPECT_EQ(client.idle_connections(), 1u);
  EXPECT_TRUE(eventually([&] { return client.idle_connections() == 0; }));  // noticed while idle
  SendOutcome order = loop.run(client.send_outcome(request("POST", server.base_url() + "/r")));
  ASSERT_TRUE(order.response) << order.response.error();
  auto posts = to_path(server, "/r");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].connection_id, posts[1].connection_id);
  EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST_F(KeepAliveTest, IdleConnectionsExpire) {
  ScriptServer server(plain());
  server.route("GET", "/r", answer("ok"));
  KeepAliveOptions options = trusting();
  options.idle_timeout = 0s;
  KeepAliveClient client = make_client(loop, options);
  ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/r"))));
  ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/r"))));
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// The server reads the whole request and drops the connection without answering, on a
// connection that was warm. A request that may have reached it is never sent again; a read
// is, once, on a new connection.
TEST_F(KeepAliveTest, LostAnswerIsNeverResentExceptForReads) {
  for (const char* method : {"POST", "DELETE", "PUT", "GET", "HEAD"}) {
    SCOPED_TRACE(method);
    ScriptServer server;
    server.route("*", "/warm", answer("warm"));
    std::atomic<int> seen{0};
    server.route(method, "/lost", [&seen](const RecordedRequest&) {
      ScriptedResponse r = answer("late");
      r.drop_connection = seen++ == 0;  // the first one is lost
      return r;
    });
    KeepAliveClient client = make_client(loop);
    ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/warm"))));

    SendOutcome sent = loop.run(client.send_outcome(request(method, server.base_url() + "/lost")));
    const bool read = std::string(method) == "GET" || std::string(method) == "HEAD";
    auto arrived = to_path(server, "/lost");
    if (read) {
      ASSERT_TRUE(sent.response) << sent.response.error();
      EXPECT_EQ(sent.response->status, 200);
      ASSERT_EQ(arrived.size(), 2u);
      EXPECT_NE(arrived[0].connection_id, arrived[1].connection_id);
    } else {
      ASSERT_FALSE(sent.response);
      EXPECT_EQ(sent.response.error().rfind("HTTP request failed: ", 0), 0u) << sent.response.error();
      EXPECT_TRUE(sent.may_have_reached_server);
      EXPECT_EQ(arrived.size(), 1u);
    }
    // The client goes on with a new connection.
    ASSERT_TRUE(loop.run(client.send(request(method, server.base_url() + "/warm"))));
  }
}

TEST_F(KeepAliveTest, ReadLostOnAFreshConnectionIsNotRepeated) {
  ScriptServer server(plain());
  ScriptedResponse drop;
  drop.drop_connection = true;
  server.route("GET", "/drop", drop);
  KeepAliveClient client = make_client(loop);
  SendOutcome sent = loop.run(client.send_outcome(get(server.base_url() + "/drop")));
  ASSERT_FALSE(sent.response);
  EXPECT_TRUE(sent.may_have_reached_server);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(KeepAliveTest, TimeLimits) {
  ScriptServer server;
  ScriptedResponse slow = answer("slow");
  slow.delay = 1500ms;
  server.route("*", "/slow", slow);
  ScriptedResponse trickle;
  trickle.body = std::string(40, 'x');
  trickle.body_chunk = 1;
  trickle.body_chunk_interval = 50ms;
  server.route("GET", "/trickle", trickle);

  KeepAliveClient client = make_client(loop);
  for (std::string path : {"/slow", "/trickle"}) {
    SCOPED_TRACE(path);
    HttpRequest req = request("POST", server.base_url() + path);
    if (path == "/trickle") req.method = "GET";
    req.timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    SendOutcome sent = loop.run(client.send_outcome(req));
    ASSERT_FALSE(sent.response);
    EXPECT_TRUE(is_timeout_error(sent.response.error())) << sent.response.error();
    EXPECT_TRUE(sent.may_have_reached_server);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
  }
  KeepAliveOptions impatient = trusting();
  impatient.total_timeout = 200ms;
  auto r = loop.run(make_client(loop, impatient).send(get(server.base_url() + "/slow")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout_error(r.error())) << r.error();

  // Connecting: a listener that never accepts, and a TLS server that never answers the
  // handshake. Nothing was sent.
  testing::FullListener full;
  std::uint16_t mute_port = 0;
  int mute = testing::listen_loopback(8, mute_port);
  for (std::string url : {"http://127.0.0.1:" + std::to_string(full.port()) + "/",
                          "https://127.0.0.1:" + std::to_string(mute_port) + "/"}) {
    SCOPED_TRACE(url);
    HttpRequest req = request("POST", url);
    req.connect_timeout = 200ms;
    SendOutcome sent = loop.run(client.send_outcome(req));
    ASSERT_FALSE(sent.response);
    EXPECT_TRUE(is_timeout_error(sent.response.error())) << sent.response.error();
    EXPECT_FALSE(sent.may_have_reached_server);
  }
  ::close(mute);

  SendOutcome refused =
      loop.run(client.send_outcome(request("POST", "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/")));
  ASSERT_FALSE(refused.response);
  EXPECT_FALSE(is_timeout_error(refused.response.error())) << refused.response.error();
  EXPECT_FALSE(refused.may_have_reached_server);
}

TEST_F(KeepAliveTest, BodyLimit) {
  ScriptServer server(plain());
  server.route("GET", "/big", answer(std::string(1000, 'b')));
  KeepAliveOptions options = trusting();
  options.max_body_bytes = 999;
  KeepAliveClient client = make_client(loop, options);
  auto r = loop.run(client.send(get(server.base_url() + "/big")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("response body larger than 999 bytes"), std::string::npos) << r.error();
  HttpRequest exact = get(server.base_url() + "/big");
  exact.max_body_bytes = 1000;
  EXPECT_TRUE(loop.run(client.send(exact)));
}

// The body's own time limits and body failures, as the HTTP client has them (net_body_limits.hpp).
TEST_F(KeepAliveTest, BodyTimeLimitsAndBodyFailures) {
  KeepAliveClient client = make_client(loop);
  testing::check_body_time_limits(loop, [&client](HttpRequest r) { return client.send(std::move(r)); });
}

// A body that fails after its head on a warm connection: the request was answered, so it is
// never sent again (an order least of all), and the connection with half a body in it is
// never used again.
TEST_F(KeepAliveTest, BodyFailureEndsItsConnectionAndIsNeverResent) {
  ScriptServer server;
  server.route("GET", "/warm", answer("warm"));
  ScriptedResponse cut;  // announces 100 bytes, sends 10 and closes
  cut.headers = {{"Content-Length", "100"}};
  cut.body = std::string(10, 'c');
  cut.keep_alive = false;
  server.route("POST", "/cut", cut);
  ScriptedResponse slow;  // the head at once, then a byte every 100 ms
  slow.status = 400;
  slow.body = std::string(20, 's');
  slow.body_chunk = 1;
  slow.body_chunk_interval = 100ms;
  server.route("POST", "/slow", slow);
  KeepAliveClient client = make_client(loop);
  ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/warm"))));

  HttpRequest reported = request("POST", server.base_url() + "/cut");
  reported.report_body_errors = true;
  SendOutcome cut_off = loop.run(client.send_outcome(reported));
  ASSERT_TRUE(cut_off.response) << cut_off.response.error();
  EXPECT_EQ(cut_off.response->status, 200);
  ASSERT_TRUE(cut_off.response->body_error);
  EXPECT_FALSE(is_timeout_error(*cut_off.response->body_error)) << *cut_off.response->body_error;
  EXPECT_EQ(to_path(server, "/cut").size(), 1u);

  HttpRequest limited = request("POST", server.base_url() + "/slow");
  limited.error_body_timeout = 150ms;
  const auto start = std::chrono::steady_clock::now();
  SendOutcome late = loop.run(client.send_outcome(limited));
  ASSERT_FALSE(late.response);
  EXPECT_EQ(late.response.error(), "HTTP request failed: timed out reading the response body after 150 ms");
  EXPECT_TRUE(late.may_have_reached_server);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(to_path(server, "/slow").size(), 1u);

  // The warm connection went with the cut body, the next with the late one.
  ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/warm"))));
  EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST_F(KeepAliveTest, CertificateAndHostNameAreChecked) {
  ScriptServer::Options only_localhost;
  only_localhost.names = {"localhost"};
  ScriptServer named(only_localhost);
  named.route("GET", "/tls", answer("secure"));
  ScriptServer server;
  server.route("GET", "/tls", answer("secure"));

  struct Case {
    std::string url;
    std::optional<std::filesystem::path> ca;
    bool ok;
  } cases[] = {
      {server.base_url() + "/tls", TestCa::shared().ca_file(), true},
      {server.base_url() + "/tls", TestCa::other().ca_file(), false},
      {server.base_url() + "/tls", std::nullopt, false},  // the system's store does not know the test CA
      {"https://localhost:" + std::to_string(named.port()) + "/tls", TestCa::shared().ca_file(), true},
      {"https://127.0.0.1:" + std::to_string(named.port()) + "/tls", TestCa::shared().ca_file(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    KeepAliveOptions options;
    options.ca_file = c.ca;
    SendOutcome sent = loop.run(make_client(loop, options).send_outcome(request("POST", c.url)));
    ASSERT_EQ(sent.response.ok(), c.ok) << (sent.response ? "" : sent.response.error());
    if (!c.ok) {
      EXPECT_NE(sent.response.error().find("TLS handshake"), std::string::npos) << sent.response.error();
      EXPECT_FALSE(sent.may_have_reached_server);
    }
  }
  EXPECT_EQ(to_path(server, "/tls").size(), 1u);
  EXPECT_EQ(to_path(named, "/tls").size(), 1u);

  KeepAliveOptions missing;
  missing.ca_file = "/nonexistent/ca.pem";
  EXPECT_FALSE(KeepAliveClient::create(loop.executor(), missing));
}

TEST_F(KeepAliveTest, ThroughProxies) {
  ScriptServer server;
  server.route("*", "/p", answer("through"));
  TunnelProxy::Options http_login{TunnelProxy::Kind::http_connect, std::make_pair(std::string("trader"), std::string("s3cr:t"))};
  TunnelProxy::Options socks_login{TunnelProxy::Kind::socks5, std::make_pair(std::string("trader"), std::string("pw"))};
  TunnelProxy http_proxy(http_login);
  TunnelProxy socks_proxy(socks_login);
  TunnelProxy socks_open(TunnelProxy::Options{TunnelProxy::Kind::socks5, std::nullopt});
  const std::string port = std::to_string(server.port());

  struct Case {
    std::string proxy;
    TunnelProxy* seen;
    std::string target;
    bool ok;
  } cases[] = {
      {"http://trader:s3cr%3At@127.0.0.1:" + std::to_string(http_proxy.port()), &http_proxy, "localhost:" + port, true},
      {"http://trader:wrong@127.0.0.1:" + std::to_string(http_proxy.port()), &http_proxy, "", false},
      {socks_proxy.url(), &socks_proxy, "localhost:" + port, true},  // socks5h: the proxy resolves
      {"socks5://trader:pw@127.0.0.1:" + std::to_string(socks_proxy.port()), &socks_proxy, "127.0.0.1:" + port, true},
      {"socks5://trader:no@127.0.0.1:" + std::to_string(socks_proxy.port()), &socks_proxy, "", false},
      {"socks5h://127.0.0.1:" + std::to_string(socks_open.port()), &socks_open, "localhost:" + port, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    KeepAliveOptions options = trusting();
    options.proxy = c.proxy;
    KeepAliveClient client = make_client(loop, options);
    const std::size_t before = c.seen->targets().size();
    for (int i = 0; i < 2; ++i) {  // twice, on one tunnel
      SendOutcome sent = loop.run(client.send_outcome(request("POST", "https://localhost:" + port + "/p")));
      ASSERT_EQ(sent.response.ok(), c.ok) << (sent.response ? "" : sent.response.error());
      if (!c.ok) {
        EXPECT_FALSE(sent.may_have_reached_server);
        break;
      }
      EXPECT_EQ(sent.response->body, "through");
    }
    auto targets = c.seen->targets();
    if (c.ok) {
      ASSERT_EQ(targets.size(), before + 1);
      EXPECT_EQ(targets.back(), c.target);
      EXPECT_EQ(client.connections_opened(), 1u);
    }
  }
}

TEST_F(KeepAliveTest, ProxiesItCannotSpeakAreLeftToTheCaller) {
  ScopedEnv env;
  env.unset("no_proxy").unset("NO_PROXY").unset("https_proxy").unset("HTTPS_PROXY").unset("all_proxy")
      .unset("ALL_PROXY").unset("http_proxy");
  struct Case {
    std::optional<std::string> proxy;
    std::optional<std::string> https_env;
    std::optional<std::string> no_proxy;
    bool carried;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {"http://127.0.0.1:3128", std::nullopt, std::nullopt, true},
      {"127.0.0.1:3128", std::nullopt, std::nullopt, true},
      {"socks5h://127.0.0.1:1080", std::nullopt, std::nullopt, true},
      {"https://127.0.0.1:3128", std::nullopt, std::nullopt, false},
      {"socks4://127.0.0.1:1080", std::nullopt, std::nullopt, false},
      {std::nullopt, "https://127.0.0.1:3128", std::nullopt, false},
      {std::nullopt, "http://127.0.0.1:3128", std::nullopt, true},
      {std::nullopt, "socks4a://127.0.0.1:1080", "fapi.binance.test", true},  // not for this host
  };
  for (const auto& c : cases) {
    ScopedEnv local;
    local.set("https_proxy", c.https_env).set("no_proxy", c.no_proxy);
    KeepAliveOptions options = trusting();
    options.proxy = c.proxy;
    options.use_environment_proxy = true;
    KeepAliveClient client = make_client(loop, options);
    EXPECT_EQ(client.carries("https://fapi.binance.test/fapi/v1/time"), c.carried)
        << c.proxy.value_or("-") << " " << c.https_env.value_or("-");
  }
  KeepAliveOptions bad;
  bad.proxy = "ftp://127.0.0.1:21";
  EXPECT_FALSE(KeepAliveClient::create(loop.executor(), bad));
}

// HTTP proxies are spoken to with CONNECT (the exchange is reached over https only).
TEST_F(KeepAliveTest, EnvironmentProxyOnlyWhenAskedFor) {
  ScriptServer server;
  server.route("GET", "/d", answer("direct"));
  TunnelProxy proxy(TunnelProxy::Options{TunnelProxy::Kind::http_connect, std::nullopt});
  ScopedEnv env;
  env.set("https_proxy", proxy.url()).unset("HTTPS_PROXY").unset("no_proxy").unset("NO_PROXY");

  KeepAliveClient ignoring = make_client(loop);
  ASSERT_TRUE(loop.run(ignoring.send(get(server.base_url() + "/d"))));
  EXPECT_EQ(proxy.tunnels_opened(), 0u);
  KeepAliveOptions options = trusting();
  options.use_environment_proxy = true;
  auto r = loop.run(make_client(loop, options).send(get(server.base_url() + "/d")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "direct");
  EXPECT_EQ(proxy.tunnels_opened(), 1u);
}

// Cancelled while the answer is on its way, or at any moment around it: the waiting task
// resumes at once, the connection is dropped (never reused with an answer it did not read),
// and the next request gets its own answer.
TEST_F(KeepAliveTest, CancelledRequestIsAbandonedAndTheClientGoesOn) {
  ScriptServer server;
  server.route("GET", "/echo", [](const RecordedRequest& r) { return answer(r.query); });
  KeepAliveClient client = make_client(loop);
  ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/echo?warm"))));

  int cancelled = 0;
  for (int i = 0; i < 100; ++i) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto done = std::make_shared<std::promise<SendOutcome>>();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto result = done->get_future();
    auto task = [](KeepAliveClient c, std::string url, std::shared_ptr<std::atomic<bool>> go,
                   std::shared_ptr<std::promise<SendOutcome>> out) -> asio::awaitable<void> {
      // Boost 1.81 throws a cancellation out of co_spawn's entry point unless it is off (and
      // the test cancels only once the task runs).
      co_await asio::this_coro::throw_if_cancelled(false);
      *go = true;
      HttpRequest r = get(std::move(url));
      SendOutcome got = co_await c.send_outcome(std::move(r));
      out->set_value(std::move(got));
    };
    // The task and the emit share one strand: a cancellation signal must not be emitted while
    // the task's own thread clears or runs its hook (the loop has two threads).
    auto strand = asio::make_strand(loop.executor());
    asio::co_spawn(strand, task(client, server.base_url() + "/echo?n=" + std::to_string(i), started, done),
                   asio::bind_cancellation_slot(signal->slot(), asio::detached));
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    std::this_thread::sleep_for(std::chrono::microseconds((i % 20) * 50));
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    SendOutcome sent = result.get();
    if (sent.response) {
      EXPECT_EQ(sent.response->body, "n=" + std::to_string(i));
    } else {
      EXPECT_EQ(sent.response.error(), "HTTP request failed: cancelled");
      ++cancelled;
    }
    auto next = loop.run(client.send(get(server.base_url() + "/echo?after=" + std::to_string(i))));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->body, "after=" + std::to_string(i));
  }
  EXPECT_GT(cancelled, 0);
}

// The client's engine on a network thread of its own, its callers on runtimes that come and
// go: a runtime destroyed right after its answer, or while its task still waits, is never
// touched again (AddressSanitizer catches a hand-back that does).
// With io_on_callers_context each runtime has a pool of its own, closed with it, and the
// requests under way end with the runtime's handlers.
class KeepAliveHandback : public ::testing::TestWithParam<bool> {};

TEST_P(KeepAliveHandback, RuntimesComeAndGo) {
  asio::io_context net{1};
  auto guard = asio::make_work_guard(net);
  std::thread network([&] { net.run(); });
  {
    ScriptServer server(plain());
    server.route("GET", "/fast", answer("fast"));
    ScriptedResponse slow = answer("slow");
    slow.delay = 300ms;
    server.route("GET", "/slow", slow);
    KeepAliveOptions options = trusting();
    options.io_on_callers_context = GetParam();
    auto made = KeepAliveClient::create(net.get_executor(), options);
    ASSERT_TRUE(made);
    KeepAliveClient client = *made;

    for (int i = 0; i < 100; ++i) {
      const bool wait_for_it = i % 2 == 0;
      asio::io_context rt{1};
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto task = [](KeepAliveClient c, std::string url, std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
        HttpRequest r = get(std::move(url));
        Result<HttpResponse> got = co_await c.send(std::move(r));
        *d = got.ok();
      };
      asio::co_spawn(rt, task(client, server.base_url() + (wait_for_it ? "/fast" : "/slow"), done), asio::detached);
      if (wait_for_it) {
        // Until the task has its answer (a pool of the runtime keeps it busy afterwards).
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!*done && std::chrono::steady_clock::now() < until) rt.run_one_for(100ms);
        EXPECT_TRUE(*done);
      } else {
        rt.run_for(std::chrono::milliseconds(i % 7));  // the task still waits when rt goes
      }
    }
    // Abandoned answers still arrive on the network thread; the client keeps working.
    asio::io_context rt{1};
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto task = [](KeepAliveClient c, std::string url, std::shared_ptr<std::atomic<bool>> d) -> asio::awaitable<void> {
      HttpRequest r = get(std::move(url));
      *d = (co_await c.send(std::move(r))).ok();
    };
    asio::co_spawn(rt, task(client, server.base_url() + "/fast", done), asio::detached);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!*done && std::chrono::steady_clock::now() < until) rt.run_one_for(100ms);
    EXPECT_TRUE(*done);
  }
  guard.reset();
  net.stop();
  network.join();
}
INSTANTIATE_TEST_SUITE_P(EngineOnANetworkThreadOrOnTheCallers, KeepAliveHandback, ::testing::Bool());

}  // namespace net_client_keepalive_test
}  // namespace quorvel::net
