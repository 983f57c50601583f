// The HTTP side of the server base, seen from a raw loopback client: TLS with the test CA,
// keep-alive and connection ids, limits, scripted answers (delay, drop, slow and chunked
// bodies, repeated headers), the raw connection mode and stop.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "net/http_server.hpp"
#include "support/net/raw_client.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;

ScriptServer::Options plain() {
  ScriptServer::Options o;
  o.tls = false;
  return o;
}

ScriptedResponse text(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// ---------------------------------------------------------------------------------------
// TLS

struct TlsCase {
  const char* name;
  bool other_ca;
  const char* host;
  bool expect_ok;
};

class TlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsTest, HandshakeChecksCaAndName) {
  const TlsCase& c = GetParam();
  ScriptServer::Options o;
  o.names = {"127.0.0.1", "localhost"};
  ScriptServer server(o);
  server.route("GET", "/ping", text(200, "pong"));

  RawClient client;
  RawClient::Options co;
  co.tls = true;
  co.ca_file = (c.other_ca ? TestCa::other() : TestCa::shared()).ca_file();
  co.host = c.host;
  bool ok = client.connect(server.port(), co);
  ASSERT_EQ(ok, c.expect_ok) << client.error();
  if (!ok) {
    EXPECT_NE(client.error().find("TLS handshake failed"), std::string::npos) << client.error();
    EXPECT_EQ(server.request_count(), 0u);
    return;
  }
  auto r = client.get("/ping");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "pong");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsTest,
    ::testing::Values(TlsCase{"TrustedIp", false, "127.0.0.1", true},
                      TlsCase{"TrustedDnsName", false, "localhost", true},
                      TlsCase{"OtherCa", true, "127.0.0.1", false},
                      TlsCase{"NameNotInCertificate", false, "fapi.binance.test", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetServerHttp, PlainClientAgainstTlsServerGetsNoAnswer) {
  ScriptServer server;
  server.route("GET", "/ping", text(200, "pong"));
  RawClient client;
  ASSERT_TRUE(client.connect(server.port()));
  client.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(client.read_response());
  EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------
// Keep-alive, recording, routing

TEST(NetServerHttp, KeepAliveReusesOneConnection) {
  ScriptServer server(plain());
  server.route("GET", "/a", text(200, "A"));
  RawClient first;
  ASSERT_TRUE(first.connect(server.port()));
  ASSERT_EQ(first.get("/a")->body, "A");
  ASSERT_EQ(first.get("/a?x=1")->body, "A");
  RawClient second;
  ASSERT_TRUE(second.connect(server.port()));
  ASSERT_EQ(second.get("/a")->body, "A");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection_id, reqs[1].connection_id);
  EXPECT_NE(reqs[1].connection_id, reqs[2].connection_id);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(NetServerHttp, RecordsRequestsAsSent) {
  ScriptServer server(plain());
  server.route("POST", "/fapi/v1/order", text(200, "{}"));
  RawClient client;
  ASSERT_TRUE(client.connect(server.port()));
  client.send(
      "POST /fapi/v1/order?symbol=BTCUSDT&side=BUY%20X HTTP/1.1\r\nHost: h\r\n"
      "X-MBX-APIKEY: key\r\nX-Twice: 1\r\nx-twice: 2\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_EQ(client.read_response()->status, 200);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/fapi/v1/order?symbol=BTCUSDT&side=BUY%20X");
  EXPECT_EQ(r.path, "/fapi/v1/order");
  EXPECT_EQ(r.query, "symbol=BTCUSDT&side=BUY%20X");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.header("x-mbx-apikey"), "key");
  EXPECT_EQ(r.header("X-TWICE"), "1");
  HeaderList expected{{"Host", "h"},    {"X-MBX-APIKEY", "key"},  {"X-Twice", "1"},
                      {"x-twice", "2"}, {"Content-Length", "5"}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_FALSE(r.header("absent"));
}

TEST(NetServerHttp, RoutesByMethodAndPath) {
  ScriptServer server(plain());
  server.route("GET", "/x", text(200, "get"));
  server.route("*", "/x", text(200, "any"));
  server.route("GET", "/y", text(200, "old"));
  server.route("GET", "/y", text(201, "new"));  // replaces
  server.route("GET", "/fn", RouteHandler([](const RecordedRequest& r) {
                 return text(200, "query=" + r.query);
               }));
  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  EXPECT_EQ(c.get("/x")->body, "get");
  c.send("DELETE /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read_response()->body, "any");
  auto y = c.get("/y");
  EXPECT_EQ(y->status, 201);
  EXPECT_EQ(y->reason, "Created");
  EXPECT_EQ(c.get("/fn?a=1")->body, "query=a=1");
  auto missing = c.get("/nothing");
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  EXPECT_EQ(server.request_count(), 5u);
  server.clear_requests();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(NetServerHttp, PipelinedRequestsAreAnsweredInOrder) {
  ScriptServer server(plain());
  server.route("GET", "/1", text(200, "one"));
  server.route("GET", "/2", text(200, "two"));
  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  c.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(c.read_response()->body, "one");
  EXPECT_EQ(c.read_response()->body, "two");
}

// ---------------------------------------------------------------------------------------
// Scripted answers

TEST(NetServerHttp, RepeatedHeadersAndReasonGoOutInOrder) {
  ScriptServer server(plain());
  ScriptedResponse r = text(418, "teapot");
  r.reason = "Banned Until 123";
  r.headers = {{"Set-Cookie", "a=1"}, {"x-mbx-used-weight-1m", "7"}, {"Set-Cookie", "b=2"}};
  server.route("GET", "/h", r);
  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  auto got = c.get("/h");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 418);
  EXPECT_EQ(got->reason, "Banned Until 123");
  ASSERT_GE(got->headers.size(), 4u);
  EXPECT_EQ(got->headers[0], (std::pair<std::string, std::string>{"Set-Cookie", "a=1"}));
  EXPECT_EQ(got->headers[1], (std::pair<std::string, std::string>{"x-mbx-used-weight-1m", "7"}));
  EXPECT_EQ(got->headers[2], (std::pair<std::string, std::string>{"Set-Cookie", "b=2"}));
  EXPECT_EQ(got->header("content-length"), "6");
}

TEST(NetServerHttp, ConnectionCloseIsAnnouncedAndHonoured) {
  ScriptServer server(plain());
  ScriptedResponse r = text(200, "bye");
  r.keep_alive = false;
  server.route("GET", "/close", r);
  server.route("GET", "/open", text(200, "hi"));

  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  auto got = c.get("/close");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->header("connection"), "close");
  EXPECT_TRUE(c.wait_closed());

  // The client's own Connection: close.
  RawClient d;
  ASSERT_TRUE(d.connect(server.port()));
  auto got2 = d.get("/open", {{"Connection", "close"}});
  ASSERT_TRUE(got2);
  EXPECT_EQ(got2->body, "hi");
  EXPECT_TRUE(d.wait_closed());
}

TEST(NetServerHttp, DroppedConnectionGetsNoAnswer) {
  ScriptServer server(plain());
  ScriptedResponse r;
  r.drop_connection = true;
  server.route("GET", "/drop", r);
  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  EXPECT_FALSE(c.get("/drop"));
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(NetServerHttp, DelayedAnswerDoesNotHoldOtherConnections) {
  ScriptServer server(plain());
  ScriptedResponse slow = text(200, "slow");
  slow.delay = std::chrono::milliseconds(1500);
  server.route("GET", "/slow", slow);
  server.route("GET", "/fast", text(200, "fast"));

  RawClient a, b;
  ASSERT_TRUE(a.connect(server.port()));
  ASSERT_TRUE(b.connect(server.port()));
  ASSERT_TRUE(a.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(wait_for([&] { return server.request_count() == 1; }));
  auto fast = b.get("/fast");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "fast");
  // The slow answer was not there yet when the fast one came back.
  EXPECT_EQ(server.request_count(), 2u);
  auto late = a.read_response();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "slow");
}

struct BodyCase {
  const char* name;
  bool chunked;
  std::size_t slice;
};

class BodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyTest, SlowAndChunkedBodiesArriveWhole) {
  const BodyCase& c = GetParam();
  ScriptServer server(plain());
  ScriptedResponse r = text(200, std::string(1000, 'x') + "end");
  r.body_chunk = c.slice;
  r.body_chunk_interval = std::chrono::milliseconds(c.slice ? 5 : 0);
  server.route("GET", "/body", r);
  // ScriptedResponse has no chunked flag: use the server directly for the chunked cases.
  net::HttpServer::Options o;
  auto direct = net::HttpServer::bind(o);
  ASSERT_TRUE(direct) << direct.error();
  net::ServerHandlers h;
  h.http = [&](net::ServerRequest) -> asio::awaitable<net::ServerResponse> {
    net::ServerResponse out;
    out.body = std::string(1000, 'x') + "end";
    out.chunked = true;
    out.body_chunk = c.slice;
    co_return out;
  };
  (*direct)->start(h);

  RawClient client;
  ASSERT_TRUE(client.connect(c.chunked ? (*direct)->port() : server.port()));
  auto got = client.get("/body");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, std::string(1000, 'x') + "end");
  EXPECT_EQ(got->chunked, c.chunked);
  if (!c.chunked) {
    EXPECT_EQ(got->header("content-length"), "1003");
  }
  // Still usable afterwards.
  auto again = client.get("/body");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.size(), 1003u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BodyTest,
                         ::testing::Values(BodyCase{"Whole", false, 0},
                                           BodyCase{"Slices", false, 97},
                                           BodyCase{"ChunkedWhole", true, 0},
                                           BodyCase{"ChunkedSlices", true, 250}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Limits

struct LimitCase {
  const char* name;
  std::string request;
  int status;         // expected answer, 0: none (connection closed)
  bool closes;        // connection closed after the answer
  std::size_t body;   // body size the handler saw when answered 200
};

std::string with_header_bytes(std::size_t n) {
  return "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(n, 'p') + "\r\n\r\n";
}
std::string with_body(std::size_t n) {
  return "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(n, 'b');
}

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitTest, OverLimitRequestsAreRefusedAndClosed) {
  const LimitCase& c = GetParam();
  net::HttpServer::Options o;
  o.header_limit = 1024;
  o.body_limit = 4096;
  auto server = net::HttpServer::bind(o);
  ASSERT_TRUE(server) << server.error();
  std::atomic<std::size_t> seen{0};
  net::ServerHandlers h;
  h.http = [&](net::ServerRequest r) -> asio::awaitable<net::ServerResponse> {
    seen = r.body.size();
    net::ServerResponse out;
    out.body = "ok";
    co_return out;
  };
  (*server)->start(h);

  RawClient client;
  ASSERT_TRUE(client.connect((*server)->port()));
  client.send(c.request);
  auto got = client.read_response();
  if (c.status == 0) {
    EXPECT_FALSE(got);
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(seen.load(), c.body);
    }
    if (c.closes) {
      EXPECT_EQ(got->header("connection"), "close");
    }
  }
  if (c.closes) {
    EXPECT_TRUE(client.wait_closed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LimitTest,
    ::testing::Values(
        LimitCase{"SmallHeader", with_header_bytes(100), 200, false, 0},
        LimitCase{"HeaderOverLimit", with_header_bytes(2000), 431, true, 0},
        LimitCase{"HugeHeader", with_header_bytes(100000), 431, true, 0},
        LimitCase{"BodyAtLimit", with_body(4096), 200, false, 4096},
        LimitCase{"BodyOverLimit", with_body(4097), 413, true, 0},
        LimitCase{"ChunkedBodyOverLimit",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "800\r\n" + std::string(2048, 'a') + "\r\n800\r\n" + std::string(2048, 'a') +
                      "\r\n1\r\na\r\n0\r\n\r\n",
                  413, true, 0},
        LimitCase{"ChunkedBodyWithinLimit",
                  "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
                  200, false, 5},
        LimitCase{"GarbageRequestLine", "NOT HTTP AT ALL\r\n\r\n", 400, true, 0},
        LimitCase{"Http10ClosesAfterAnswer", "GET / HTTP/1.0\r\n\r\n", 200, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetServerHttp, DefaultLimitsAreThoseOfTheLocalApi) {
  // 16 KiB of head, 2 MiB of body.
  ScriptServer server(plain());
  server.route("POST", "/", text(200, "ok"));
  RawClient a;
  ASSERT_TRUE(a.connect(server.port()));
  a.send(with_body(2 * 1024 * 1024));
  EXPECT_EQ(a.read_response()->status, 200);
  a.send(with_body(2 * 1024 * 1024 + 1));
  EXPECT_EQ(a.read_response()->status, 413);
  RawClient b;
  ASSERT_TRUE(b.connect(server.port()));
  b.send(with_header_bytes(17 * 1024));
  EXPECT_EQ(b.read_response()->status, 431);
}

TEST(NetServerHttp, ExpectContinueGetsAnInterimAnswer) {
  ScriptServer server(plain());
  server.route("POST", "/up", RouteHandler([](const RecordedRequest& r) {
                 return text(200, std::to_string(r.body.size()));
               }));
  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  c.send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(c.receive_some(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("abc");
  EXPECT_EQ(c.read_response()->body, "3");
}

// ---------------------------------------------------------------------------------------
// Raw connections, external executors, stop

TEST(NetServerHttp, RawConnectionPeeksReadsWithTimeLimitAndWrites) {
  asio::io_context ioc;
  auto server = net::HttpServer::bind(net::HttpServer::Options{}, ioc.get_executor());
  ASSERT_TRUE(server) << server.error();
  net::ServerHandlers h;
  h.raw = [](std::shared_ptr<net::ServerConnection> c) -> asio::awaitable<void> {
    auto peeked = co_await c->peek(4096);
    auto first = co_await c->read_some(2, std::chrono::milliseconds(1000));
    auto rest = co_await c->read_some(100, std::chrono::milliseconds(1000));
    auto silent = co_await c->read_some(100, std::chrono::milliseconds(50));
    std::string answer = *peeked + "|" + *first + "|" + *rest + "|" +
                         (silent ? "data" : silent.error()) + "|" + std::to_string(c->id());
    co_await c->write(answer);
    c->shutdown_send();
  };
  (*server)->start(h);
  std::thread runner([&] { ioc.run(); });

  RawClient client;
  ASSERT_TRUE(client.connect((*server)->port()));
  client.send("hello");
  std::string got;
  for (std::string part = client.receive_some(); !part.empty(); part = client.receive_some())
    got += part;
  EXPECT_EQ(got, "hello|he|llo|timed out|1");

  (*server)->stop();
  runner.join();  // the server's work ends with stop
}

TEST(NetServerHttp, RawConnectionPeekHasATimeLimitAndBytesPutBackComeFirst) {
  asio::io_context ioc;
  auto server = net::HttpServer::bind(net::HttpServer::Options{}, ioc.get_executor());
  ASSERT_TRUE(server) << server.error();
  net::ServerHandlers h;
  h.raw = [](std::shared_ptr<net::ServerConnection> c) -> asio::awaitable<void> {
    auto silent = co_await c->peek(10, std::chrono::milliseconds(50));
    auto peeked = co_await c->peek(10, std::chrono::milliseconds(5000));
    auto first = co_await c->read_some(3, std::chrono::milliseconds(1000));
    c->put_back("XY" + *first);
    auto again = co_await c->read_some(100, std::chrono::milliseconds(1000));
    std::string answer = (silent ? "data" : silent.error()) + "|" + *peeked + "|" + *first + "|" + *again;
    co_await c->write(answer);
    c->shutdown_send();
  };
  (*server)->start(h);
  std::thread runner([&] { ioc.run(); });

  RawClient client;
  ASSERT_TRUE(client.connect((*server)->port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  client.send("world");
  std::string got;
  for (std::string part = client.receive_some(); !part.empty(); part = client.receive_some()) got += part;
  EXPECT_EQ(got, "timed out|world|wor|XYworld");

  (*server)->stop();
  runner.join();
}

TEST(NetServerHttp, StopClosesListenerAndConnections) {
  ScriptServer server(plain());
  server.route("GET", "/a", text(200, "A"));
  auto direct = net::HttpServer::bind(net::HttpServer::Options{});
  ASSERT_TRUE(direct);
  net::ServerHandlers h;
  h.http = [](net::ServerRequest) -> asio::awaitable<net::ServerResponse> {
    co_return net::ServerResponse();
  };
  (*direct)->start(h);
  RawClient c;
  ASSERT_TRUE(c.connect((*direct)->port()));
  ASSERT_EQ(c.get("/")->status, 200);
  EXPECT_EQ((*direct)->connections_open(), 1u);
  (*direct)->stop();
  EXPECT_TRUE(c.wait_closed());
  RawClient d;
  EXPECT_FALSE(d.connect((*direct)->port()));
}

TEST(NetServerHttp, BindRefusesNonLoopbackAndTakenPorts) {
  net::HttpServer::Options o;
  o.address = "0.0.0.0";
  auto wild = net::HttpServer::bind(o);
  ASSERT_FALSE(wild);
  EXPECT_NE(wild.error().find("non-loopback"), std::string::npos) << wild.error();

  auto first = net::HttpServer::bind(net::HttpServer::Options{});
  ASSERT_TRUE(first);
  net::HttpServer::Options same;
  same.port = (*first)->port();
  auto second = net::HttpServer::bind(same);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("cannot listen on 127.0.0.1:"), std::string::npos)
      << second.error();
}

// ---------------------------------------------------------------------------------------
// Time limits and the connection cap

// A server whose handler answers "ok" (and Connection: close when the path is /close).
std::unique_ptr<net::HttpServer> ok_server(net::HttpServer::Options o) {
  auto server = net::HttpServer::bind(o);
  EXPECT_TRUE(server) << server.error();
  if (!server) return nullptr;
  net::ServerHandlers h;
  h.http = [](net::ServerRequest r) -> asio::awaitable<net::ServerResponse> {
    net::ServerResponse out;
    out.body = "ok";
    out.close = r.path == "/close";
    co_return out;
  };
  (*server)->start(h);
  return std::move(*server);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(NetServerHttp, ATrickledRequestEndsAtItsDeadlineAndAnIdleOneAtItsLimit) {
  net::HttpServer::Options o;
  o.read_timeout = milliseconds(2000);  // never reached by a byte every 100 ms
  o.request_timeout = milliseconds(400);
  o.idle_timeout = milliseconds(400);
  auto server = ok_server(o);
  ASSERT_TRUE(server);

  // A byte every 100 ms: each read is well inside its limit, the request is not.
  RawClient slow;
  ASSERT_TRUE(slow.connect(server->port()));
  const auto started = Clock::now();
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
  bool cut = false;
  for (char byte : head) {
    if (!slow.send(std::string(1, byte))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(milliseconds(100));
    if (server->connections_open() == 0) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - started, milliseconds(1500));
  EXPECT_EQ(slow.receive_some(), "");  // closed unanswered

  // Kept alive after an answer, then silent: closed at the idle limit.
  RawClient idle;
  ASSERT_TRUE(idle.connect(server->port()));
  ASSERT_EQ(idle.get("/")->body, "ok");
  const auto answered = Clock::now();
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_GE(Clock::now() - answered, milliseconds(300));
  EXPECT_LT(Clock::now() - answered, milliseconds(1500));
}

TEST(NetServerHttp, ALingeringClientEndsWithinItsLimitAndCountsTowardTheCap) {
  net::HttpServer::Options o;  // the default linger: 1 s
  auto server = ok_server(o);
  ASSERT_TRUE(server);
  server->limit_connections(1);

  // Answered with Connection: close, the client goes on sending: the server drains it for
  // at most a second, and the connection holds its place under the cap meanwhile.
  RawClient lingering;
  ASSERT_TRUE(lingering.connect(server->port()));
  ASSERT_TRUE(lingering.send("GET /close HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = lingering.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("connection"), "close");
  const auto answered = Clock::now();
  std::atomic<bool> stop{false};
  std::thread junk([&] {
    while (!stop && lingering.send(std::string(512, 'j'))) std::this_thread::sleep_for(milliseconds(20));
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(server->connections_open(), 1u);
  EXPECT_TRUE(wait_for([&] { return server->connections_open() == 0; }, milliseconds(3000)));
  EXPECT_LT(Clock::now() - answered, milliseconds(1500));
  stop = true;
  junk.join();
}

TEST(NetServerHttp, AtTheCapTheConnectionOpenLongestWithoutAWholeRequestGivesWay) {
  auto server = ok_server(net::HttpServer::Options{});
  ASSERT_TRUE(server);
  server->limit_connections(2);

  // Two kept-alive connections, idle after their answers; the older one gives way.
  RawClient first, second;
  ASSERT_TRUE(first.connect(server->port()));
  ASSERT_EQ(first.get("/")->body, "ok");
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(second.connect(server->port()));
  ASSERT_EQ(second.get("/")->body, "ok");
  RawClient third;
  ASSERT_TRUE(third.connect(server->port()));
  auto got = third.get("/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "ok");
  EXPECT_TRUE(first.wait_closed());
  EXPECT_EQ(second.get("/")->body, "ok");
  EXPECT_EQ(server->connections_open(), 2u);

  // Both in the middle of a request: the bytes they sent hold no slot. The one open longer
  // gives way, unanswered; the newcomer and the other one are answered.
  second.close();
  third.close();
  ASSERT_TRUE(wait_for([&] { return server->connections_open() == 0; }));
  RawClient a, b;
  ASSERT_TRUE(a.connect(server->port()));
  ASSERT_TRUE(a.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(wait_for([&] { return server->connections_open() == 1; }));
  ASSERT_TRUE(b.connect(server->port()));
  ASSERT_TRUE(b.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(wait_for([&] { return server->connections_open() == 2; }));
  RawClient late;
  ASSERT_TRUE(late.connect(server->port()));
  late.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto late_answer = late.read_response();
  ASSERT_TRUE(late_answer);
  EXPECT_EQ(late_answer->body, "ok");
  EXPECT_TRUE(a.wait_closed());
  EXPECT_EQ(a.receive_some(), "");
  ASSERT_TRUE(b.send("Host: h\r\n\r\n"));
  EXPECT_EQ(b.read_response()->body, "ok");
}

TEST(NetServerHttp, AtTheCapConnectionsServingAWholeRequestKeepTheirPlace) {
  auto bound = net::HttpServer::bind(net::HttpServer::Options{});
  ASSERT_TRUE(bound);
  std::unique_ptr<net::HttpServer> server = std::move(*bound);
  net::ServerHandlers h;
  h.websocket = [](const net::ServerRequest&) { return std::optional<net::WebSocketHandlers>(net::WebSocketHandlers{}); };
  server->start(h);
  server->limit_connections(2);

  // Two WebSockets (each a whole request, served for as long as it lasts): a newcomer is
  // closed at once, unanswered, and both stay open.
  RawClient ws1, ws2;
  ASSERT_TRUE(ws1.connect(server->port()));
  ASSERT_TRUE(ws1.ws_handshake("/"));
  ASSERT_TRUE(ws2.connect(server->port()));
  ASSERT_TRUE(ws2.ws_handshake("/"));
  RawClient late;
  ASSERT_TRUE(late.connect(server->port()));
  late.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(late.wait_closed());
  EXPECT_EQ(late.receive_some(), "");
  EXPECT_EQ(server->connections_open(), 2u);
}

TEST(NetServerHttp, HandlerExceptionAnswers500) {
  auto server = net::HttpServer::bind(net::HttpServer::Options{});
  ASSERT_TRUE(server);
  net::ServerHandlers h;
  h.http = [](net::ServerRequest) -> asio::awaitable<net::ServerResponse> {
    throw std::runtime_error("boom");
    co_return net::ServerResponse();
  };
  (*server)->start(h);
  RawClient c;
  ASSERT_TRUE(c.connect((*server)->port()));
  auto got = c.get("/");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 500);
  EXPECT_TRUE(c.wait_closed());
}

}  // namespace
}  // namespace quorvel::testing
