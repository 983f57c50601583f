#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "net/http_client.hpp"
#include "net_body_limits.hpp"
#include "net_client_support.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::net {
namespace net_client_http_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Loop;
using testing::ScriptedResponse;
using testing::ScriptServer;
using testing::TestCa;

ScriptServer::Options plain() {
  ScriptServer::Options o;
  o.tls = false;
  return o;
}

HttpClient make_client(Loop& loop, HttpClientOptions options = {}) {
  auto c = HttpClient::create(loop.executor(), std::move(options));
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return std::move(c).value();
}

HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

class HttpClientTest : public ::testing::Test {
 protected:
  Loop loop;
};

TEST_F(HttpClientTest, AnswerArrivesExactly) {
  ScriptServer server(plain());
  ScriptedResponse answer;
  answer.status = 202;
  answer.reason = "Taken Over";
  answer.headers = {{"X-Rep", "one"}, {"Content-Type", "text/plain"}, {"x-rep", "two"},
                    {"X-Empty", ""}};
  answer.body = std::string("line1\r\nline2\0end", 16);
  server.route("GET", "/exact", answer);
  HttpClient client = make_client(loop);

  auto r = loop.run(client.send(get(server.base_url() + "/exact?a=1&b=%2F")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 202);
  EXPECT_EQ(r->reason, "Taken Over");
  EXPECT_EQ(r->body, answer.body);
  EXPECT_EQ(r->body_bytes, answer.body.size());
  EXPECT_EQ(header_values(r->headers, "X-REP"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_EQ(r->header("x-empty"), "");
  EXPECT_EQ(r->header("x-missing"), std::nullopt);
  // Our headers keep the server's order around the ones the server adds itself.
  std::vector<std::string> names;
  for (const auto& [n, v] : r->headers)
    if (n == "X-Rep" || n == "x-rep" || n == "Content-Type") names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"X-Rep", "Content-Type", "x-rep"}));

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].query, "a=1&b=%2F");
}

TEST_F(HttpClientTest, StandardReasonWhenServerSendsNone) {
  EXPECT_EQ(canonical_reason(429), "Too Many Requests");
  EXPECT_EQ(canonical_reason(418), "I'm a teapot");
  EXPECT_EQ(canonical_reason(299), "");
  ScriptServer server(plain());
  ScriptedResponse answer;
  answer.status = 429;
  server.route("GET", "/busy", answer);
  HttpClient client = make_client(loop);
  auto r = loop.run(client.send(get(server.base_url() + "/busy")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->reason, "Too Many Requests");
  EXPECT_FALSE(r->ok());
}

TEST_F(HttpClientTest, MethodsHeadersAndBodiesReachTheServer) {
  struct Case {
    std::string method;
    std::string body;
  };
  const Case cases[] = {
      {"GET", ""}, {"POST", "{\"a\":1}"}, {"POST", ""}, {"PUT", "x=1"}, {"DELETE", ""},
      {"DELETE", "gone"}, {"PATCH", "p"},
  };
  ScriptServer server(plain());
  server.route("*", "/echo", ScriptedResponse{});
  HttpClient client = make_client(loop);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " with body '" + c.body + "'");
    server.clear_requests();
    HttpRequest req = get(server.base_url() + "/echo");
    req.method = c.method;
    req.body = c.body;
    req.headers = {{"X-MBX-APIKEY", "key"}, {"X-Twice", "1"}, {"X-Twice", "2"}, {"X-Blank", ""}};
    auto r = loop.run(client.send(req));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& got = recorded[0];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("x-mbx-apikey"), "key");
    EXPECT_EQ(got.header("x-blank"), "");
    std::vector<std::string> twice;
    for (const auto& [n, v] : got.headers)
      if (n == "X-Twice") twice.push_back(v);
    EXPECT_EQ(twice, (std::vector<std::string>{"1", "2"}));
    // Nothing the caller did not ask for.
    EXPECT_EQ(got.header("content-type"), std::nullopt);
    EXPECT_EQ(got.header("expect"), std::nullopt);
    EXPECT_EQ(got.header("user-agent"), "quorvel");
  }
}

TEST_F(HttpClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  ScriptServer server(plain());
  HttpClient client = make_client(loop);
  HttpRequest req = get(server.base_url() + "/x");
  req.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  auto r = loop.run(client.send(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP request failed: invalid header \"X-Evil\"");
  req.headers = {{"Bad Name", "v"}};
  EXPECT_FALSE(loop.run(client.send(req)));
  req.headers.clear();
  req.method = "GET /other";
  EXPECT_FALSE(loop.run(client.send(req)));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsUrls) {
  testing::TempDir dir;
  std::ofstream(dir / "secret.txt") << "secret";
  HttpClient client = make_client(loop);
  for (std::string url : {"file://" + (dir / "secret.txt").string(), std::string("ftp://127.0.0.1/"),
                          std::string("not a url")}) {
    SCOPED_TRACE(url);
    auto r = loop.run(client.send(get(url)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("HTTP request failed: ", 0), 0u) << r.error();
  }
}

// A 3xx answer comes back as it is unless the caller asks to follow; even then a request
// sent over TLS is never carried on in clear.
TEST_F(HttpClientTest, RedirectsAreNotFollowedAndNeverFromHttpsToHttp) {
  ScriptServer elsewhere(plain());
  ScriptedResponse there;
  there.body = "elsewhere";
  elsewhere.route("*", "/there", there);
  ScriptServer tls;
  ScriptedResponse moved;
  moved.status = 302;
  moved.headers = {{"Location", elsewhere.base_url() + "/there"}};
  moved.body = "moved";
  tls.route("*", "/moved", moved);
  ScriptServer clear(plain());
  clear.route("*", "/moved", moved);
  HttpClientOptions options;
  options.ca_file = TestCa::shared().ca_file();
  HttpClient client = make_client(loop, options);

  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    HttpRequest request = get(tls.base_url() + "/moved");
    request.method = method;
    request.headers = {{"X-Device-Secret", "secret"}};
    auto r = loop.run(client.send(request));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->body, "moved");
    EXPECT_EQ(r->header("Location"), elsewhere.base_url() + "/there");

    request.follow_redirects = true;
    auto followed = loop.run(client.send(request));
    EXPECT_FALSE(followed && followed->body == "elsewhere");
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(tls.request_count(), 4u);

  // Asked for, and within plain http, a redirect is followed.
  HttpRequest request = get(clear.base_url() + "/moved");
  request.follow_redirects = true;
  auto followed = loop.run(client.send(request));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "elsewhere");
}

TEST_F(HttpClientTest, ConnectionsAreReusedUnlessAskedNotTo) {
  ScriptServer server(plain());
  server.route("GET", "/r", ScriptedResponse{});
  HttpClient client = make_client(loop);
  HttpClient copy = client;  // copies share the pool
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/r"))));
  ASSERT_TRUE(loop.run(copy.send(get(server.base_url() + "/r"))));
  HttpRequest fresh = get(server.base_url() + "/r");
  fresh.reuse_connection = false;
  ASSERT_TRUE(loop.run(client.send(fresh)));
  HttpClient other = make_client(loop);
  ASSERT_TRUE(loop.run(other.send(get(server.base_url() + "/r"))));

  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 5u);
  EXPECT_EQ(recorded[0].connection_id, recorded[1].connection_id);
  EXPECT_EQ(recorded[1].connection_id, recorded[2].connection_id);
  EXPECT_NE(recorded[3].connection_id, recorded[0].connection_id);
  EXPECT_NE(recorded[4].connection_id, recorded[0].connection_id);
  EXPECT_NE(recorded[4].connection_id, recorded[3].connection_id);
  EXPECT_EQ(client.connections_opened(), 2u);
  EXPECT_EQ(other.connections_opened(), 1u);
  EXPECT_EQ(server.connections_accepted(), 3u);
}

TEST_F(HttpClientTest, CookiesOnlyForAClientThatKeepsThem) {
  ScriptServer server(plain());
  ScriptedResponse sets;
  sets.headers = {{"Set-Cookie", "session=s-1; Path=/; HttpOnly"}};
  server.route("GET", "/set", sets);
  server.route("GET", "/next", ScriptedResponse{});
  HttpClientOptions keeping;
  keeping.keep_cookies = true;
  HttpClient keeps = make_client(loop, keeping);
  HttpClient copy = keeps;  // copies share the store
  HttpClient forgets = make_client(loop);
  for (HttpClient* c : {&keeps, &forgets}) ASSERT_TRUE(loop.run(c->send(get(server.base_url() + "/set"))));
  server.clear_requests();
  HttpRequest fresh = get(server.base_url() + "/next");
  fresh.reuse_connection = false;
  ASSERT_TRUE(loop.run(copy.send(fresh)));
  ASSERT_TRUE(loop.run(forgets.send(get(server.base_url() + "/next"))));
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].header("Cookie"), "session=s-1");
  EXPECT_EQ(recorded[1].header("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, ServerClosingAfterAnAnswerIsNotReused) {
  ScriptServer server(plain());
  ScriptedResponse closing;
  closing.keep_alive = false;
  server.route("GET", "/close", closing);
  HttpClient client = make_client(loop);
  ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/close"))));
  ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/close"))));
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_NE(recorded[0].connection_id, recorded[1].connection_id);
}

TEST_F(HttpClientTest, ConnectTimeOut) {
  testing::FullListener listener;
  HttpClientOptions options;
  options.connect_timeout = 200ms;
  HttpClient client = make_client(loop, options);
  auto r = loop.run(client.send(get("http://127.0.0.1:" + std::to_string(listener.port()) + "/")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout_error(r.error())) << r.error();
  EXPECT_EQ(r.error().rfind("HTTP request failed: ", 0), 0u) << r.error();

  // The per-request setting wins over the client's.
  HttpClient slow = make_client(loop);
  HttpRequest req = get("http://127.0.0.1:" + std::to_string(listener.port()) + "/");
  req.connect_timeout = 150ms;
  auto r2 = loop.run(slow.send(req));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(is_timeout_error(r2.error())) << r2.error();
}

TEST_F(HttpClientTest, RefusedConnectionIsNotATimeOut) {
  HttpClient client = make_client(loop);
  auto r = loop.run(client.send(get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/")));
  ASSERT_FALSE(r);
  EXPECT_FALSE(is_timeout_error(r.error())) << r.error();
  EXPECT_EQ(r.error().rfind("HTTP request failed: ", 0), 0u) << r.error();
}

TEST_F(HttpClientTest, TotalTimeOut) {
  ScriptServer server(plain());
  ScriptedResponse slow;
  slow.delay = 1500ms;
  server.route("GET", "/slow", slow);
  ScriptedResponse trickle;
  trickle.body = std::string(40, 'x');
  trickle.body_chunk = 1;
  trickle.body_chunk_interval = 50ms;
  server.route("GET", "/trickle", trickle);
  HttpClient client = make_client(loop);

  for (std::string path : {"/slow", "/trickle"}) {
    SCOPED_TRACE(path);
    HttpRequest req = get(server.base_url() + path);
    req.timeout = 200ms;
    auto r = loop.run(client.send(req));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_timeout_error(r.error())) << r.error();
  }
  HttpClientOptions options;
  options.total_timeout = 200ms;
  HttpClient impatient = make_client(loop, options);
  auto r = loop.run(impatient.send(get(server.base_url() + "/slow")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_timeout_error(r.error())) << r.error();
}

TEST_F(HttpClientTest, BodyReadLimit) {
  ScriptServer server(plain());
  ScriptedResponse big;
  big.body = std::string(1000, 'b');
  server.route("GET", "/big", big);

  struct Case {
    std::optional<std::uint64_t> request_limit;
    std::uint64_t client_limit;
    bool ok;
  };
  const Case cases[] = {
      {1000, 64, true},   // the request's limit wins; exactly at the limit is fine
      {999, 1 << 20, false},
      {std::nullopt, 999, false},
      {std::nullopt, 1000, true},
  };
  for (const auto& c : cases) {
    HttpClientOptions options;
    options.max_body_bytes = c.client_limit;
    HttpClient client = make_client(loop, options);
    HttpRequest req = get(server.base_url() + "/big");
    req.max_body_bytes = c.request_limit;
    auto r = loop.run(client.send(req));
    EXPECT_EQ(r.ok(), c.ok);
    if (r) {
      EXPECT_EQ(r->body, big.body);
    } else {
      EXPECT_NE(r.error().find("response body larger than"), std::string::npos) << r.error();
      EXPECT_FALSE(is_timeout_error(r.error()));
    }
  }
}

// The body's own time limits and body failures (net_body_limits.hpp).
TEST_F(HttpClientTest, BodyTimeLimitsAndBodyFailures) {
  HttpClient client = make_client(loop);
  testing::check_body_time_limits(loop, [&client](HttpRequest r) { return client.send(std::move(r)); });
}

TEST_F(HttpClientTest, DroppedConnectionIsAnError) {
  ScriptServer server(plain());
  ScriptedResponse drop;
  drop.drop_connection = true;
  server.route("GET", "/drop", drop);
  HttpClient client = make_client(loop);
  auto r = loop.run(client.send(get(server.base_url() + "/drop")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("HTTP request failed: ", 0), 0u) << r.error();
}

// Whether a failed request may have reached the server: not when curl never got as far as
// sending it.
TEST_F(HttpClientTest, OutcomeTellsWhetherAFailedRequestMayHaveLeft) {
  ScriptServer server(plain());
  ScriptedResponse drop;
  drop.drop_connection = true;
  server.route("POST", "/drop", drop);
  testing::FullListener full;
  HttpClient client = make_client(loop);

  HttpRequest lost = get(server.base_url() + "/drop");
  lost.method = "POST";
  lost.reuse_connection = false;
  SendOutcome dropped = loop.run(client.send_outcome(lost));
  ASSERT_FALSE(dropped.response);
  EXPECT_TRUE(dropped.may_have_reached_server);
  EXPECT_EQ(server.request_count(), 1u);

  HttpRequest refused = get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
  HttpRequest hanging = get("http://127.0.0.1:" + std::to_string(full.port()) + "/");
  hanging.connect_timeout = 200ms;
  for (HttpRequest r : {refused, hanging}) {
    r.method = "POST";
    SendOutcome never = loop.run(client.send_outcome(r));
    ASSERT_FALSE(never.response);
    EXPECT_FALSE(never.may_have_reached_server) << never.response.error();
  }
}

TEST_F(HttpClientTest, TlsIsVerifiedAgainstTheConfiguredCa) {
  ScriptServer server;  // TLS, certificate for 127.0.0.1 and localhost
  ScriptedResponse hello;
  hello.body = "secure";
  server.route("GET", "/tls", hello);
  struct Case {
    std::string name;
    std::optional<std::filesystem::path> ca;
    std::string host;
    bool ok;
  };
  const Case cases[] = {
      {"test CA", TestCa::shared().ca_file(), "127.0.0.1", true},
      {"test CA by name", TestCa::shared().ca_file(), "localhost", true},
      {"unrelated CA", TestCa::other().ca_file(), "127.0.0.1", false},
      {"system store", std::nullopt, "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions options;
    options.ca_file = c.ca;
    HttpClient client = make_client(loop, options);
    auto r = loop.run(client.send(get("https://" + c.host + ":" + std::to_string(server.port()) + "/tls")));
    ASSERT_EQ(r.ok(), c.ok) << (r ? "" : r.error());
    if (r) EXPECT_EQ(r->body, "secure");
    else EXPECT_EQ(r.error().rfind("HTTP request failed: ", 0), 0u) << r.error();
  }
}

TEST_F(HttpClientTest, TlsHostNameMustMatchTheCertificate) {
  ScriptServer::Options o;
  o.names = {"fapi.binance.test"};
  ScriptServer server(o);
  server.route("GET", "/x", ScriptedResponse{});
  HttpClientOptions options;
  options.ca_file = TestCa::shared().ca_file();
  HttpClient client = make_client(loop, options);
  auto r = loop.run(client.send(get(server.base_url() + "/x")));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, TlsConnectionsAreReusedToo) {
  ScriptServer server;
  server.route("GET", "/r", ScriptedResponse{});
  HttpClientOptions options;
  options.ca_file = TestCa::shared().ca_file();
  HttpClient client = make_client(loop, options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.run(client.send(get(server.base_url() + "/r"))));
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].connection_id, recorded[2].connection_id);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, CreateRefusesOptionsThatCannotWork) {
  HttpClientOptions bad_proxy;
  bad_proxy.proxy = "ftp://user:hunter2@proxy:21";
  auto c = HttpClient::create(loop.executor(), bad_proxy);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "Invalid proxy URL: ftp://***:***@proxy:21");

  HttpClientOptions missing_ca;
  missing_ca.ca_file = "/nonexistent/ca.pem";
  auto d = HttpClient::create(loop.executor(), missing_ca);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "CA bundle not found: /nonexistent/ca.pem");

  HttpClientOptions bare;
  bare.proxy = "127.0.0.1:3128";  // no scheme: taken as http://
  EXPECT_TRUE(HttpClient::create(loop.executor(), bare));
}

TEST(MaskUrlCredentials, HidesUserAndPassword) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"http://user:pass@proxy:3128", "http://***:***@proxy:3128"},
      {"socks5h://user@proxy:1080/", "socks5h://***@proxy:1080/"},
      {"user:p%40ss@10.0.0.1:8080", "***:***@10.0.0.1:8080"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://u:p@q@host", "http://***:***@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.in;
}

TEST_F(HttpClientTest, DownloadStreamsToTheFileWithProgress) {
  ScriptServer server(plain());
  std::string payload;
  for (int i = 0; payload.size() < (1 << 20); ++i) payload += std::to_string(i) + ",";
  ScriptedResponse file;
  file.body = payload;
  file.body_chunk = 64 * 1024;
  file.body_chunk_interval = 1ms;
  server.route("GET", "/installer", file);
  ScriptedResponse missing;
  missing.status = 404;
  missing.body = "no such file";
  server.route("GET", "/missing", missing);
  server.route("GET", "/empty", ScriptedResponse{});

  testing::TempDir dir;
  HttpClient client = make_client(loop);
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  HttpRequest req = get(server.base_url() + "/installer");
  req.download_to = dir / "setup.exe";
  req.on_progress = [&progress](std::uint64_t got, std::optional<std::uint64_t> total) {
    progress.emplace_back(got, total);
  };
  auto r = loop.run(client.send(req));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->body_bytes, payload.size());
  EXPECT_EQ(read_file(dir / "setup.exe"), payload);
  ASSERT_GE(progress.size(), 2u);  // streamed in pieces, not handed over at the end
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  EXPECT_EQ(progress.back().first, payload.size());
  EXPECT_EQ(progress.back().second, payload.size());
  EXPECT_EQ(leftovers(dir.path()), (std::vector<std::string>{"setup.exe"}));

  // An error answer keeps its body in memory and writes no file.
  HttpRequest gone = get(server.base_url() + "/missing");
  gone.download_to = dir / "missing.bin";
  auto m = loop.run(client.send(gone));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->status, 404);
  EXPECT_EQ(m->body, "no such file");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.bin"));

  // An empty body still gives a (empty) file.
  HttpRequest empty = get(server.base_url() + "/empty");
  empty.download_to = dir / "empty.bin";
  ASSERT_TRUE(loop.run(client.send(empty)));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.bin"), 0u);
}

TEST_F(HttpClientTest, FailedDownloadLeavesNothingBehind) {
  ScriptServer server(plain());
  ScriptedResponse file;
  file.body = std::string(256 * 1024, 'z');
  file.body_chunk = 16 * 1024;
  file.body_chunk_interval = 1ms;
  server.route("GET", "/f", file);
  testing::TempDir dir;
  std::ofstream(dir / "keep.bin") << "old";
  HttpClient client = make_client(loop);

  HttpRequest limited = get(server.base_url() + "/f");
  limited.download_to = dir / "keep.bin";
  limited.max_body_bytes = 100 * 1024;
  auto r = loop.run(client.send(limited));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("response body larger than 102400 bytes"), std::string::npos) << r.error();

  HttpRequest throwing = get(server.base_url() + "/f");
  throwing.download_to = dir / "keep.bin";
  throwing.on_progress = [](std::uint64_t got, std::optional<std::uint64_t>) {
    if (got > 50 * 1024) throw std::runtime_error("user cancelled");
  };
  auto t = loop.run(client.send(throwing));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "HTTP request failed: download aborted: user cancelled");

  HttpRequest nowhere = get(server.base_url() + "/f");
  nowhere.download_to = dir / "no-such-folder" / "f.bin";
  auto n = loop.run(client.send(nowhere));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().find("cannot write"), std::string::npos) << n.error();

  // The old file is untouched and no temporary file is left.
  EXPECT_EQ(read_file(dir / "keep.bin"), "old");
  EXPECT_EQ(leftovers(dir.path()), (std::vector<std::string>{"keep.bin"}));
}

// Racing a request against a timer (the way a caller bounds a read) aborts the transfer.
asio::awaitable<int> race(HttpClient client, HttpRequest request, std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto send_boxed = [](HttpClient c, HttpRequest r) -> asio::awaitable<std::optional<Result<HttpResponse>>> {
    co_return co_await c.send(std::move(r));
  };
  auto request_op = send_boxed(client, request);
  auto timer_op = timer.async_wait(asio::use_awaitable);
  auto winner = co_await (std::move(request_op) || std::move(timer_op));
  co_return static_cast<int>(winner.index());
}

TEST_F(HttpClientTest, CancelledRequestIsAbortedAndTheClientGoesOn) {
  ScriptServer server(plain());
  ScriptedResponse slow;
  slow.delay = 1000ms;
  server.route("GET", "/slow", slow);
  server.route("GET", "/fast", ScriptedResponse{});
  HttpClient client = make_client(loop);
  EXPECT_EQ(loop.run(race(client, get(server.base_url() + "/slow"), 50ms)), 1);
  auto r = loop.run(client.send(get(server.base_url() + "/fast")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

asio::awaitable<std::vector<int>> many(HttpClient client, std::string url, int count) {
  // Start all, then collect: they run at the same time on the client's one multi handle.
  std::vector<std::shared_ptr<std::promise<Result<HttpResponse>>>> promises;
  std::vector<std::future<Result<HttpResponse>>> futures;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto p = std::make_shared<std::promise<Result<HttpResponse>>>();
    futures.push_back(p->get_future());
    HttpRequest req = get(url + "?n=" + std::to_string(i));
    asio::co_spawn(ex, testing::deliver_to(client.send(req), p), asio::detached);
  }
  std::vector<int> statuses;
  for (auto& f : futures) {
    while (f.wait_for(0s) != std::future_status::ready) {
      asio::steady_timer t(ex, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    auto r = f.get();
    statuses.push_back(r ? r->status : -1);
  }
  co_return statuses;
}

TEST_F(HttpClientTest, ManyRequestsAtOnce) {
  ScriptServer server(plain());
  ScriptedResponse a;
  a.delay = 20ms;
  a.body = "ok";
  server.route("GET", "/m", a);
  HttpClient client = make_client(loop);
  auto statuses = loop.run(many(client, server.base_url() + "/m", 40));
  EXPECT_EQ(statuses, std::vector<int>(40, 200));
  EXPECT_EQ(server.request_count(), 40u);
}

// A forward proxy that answers one request itself and records what it was sent.
class TinyProxy {
 public:
  TinyProxy() {
    fd_ = testing::listen_loopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TinyProxy() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        head_ = got;
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string head_;
  std::thread thread_;
};

TEST_F(HttpClientTest, ProxyCarriesTheRequestWithItsCredentials) {
  TinyProxy proxy;
  HttpClientOptions options;
  options.proxy = "http://trader:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  HttpClient client = make_client(loop, options);
  auto r = loop.run(client.send(get("http://fapi.binance.test/fapi/v1/time")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "proxied");
  std::string head = proxy.head();
  EXPECT_EQ(head.rfind("GET http://fapi.binance.test/fapi/v1/time HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dHJhZGVyOnMzY3JldA=="), std::string::npos) << head;
}

TEST_F(HttpClientTest, EnvironmentProxyOnlyWhenAskedFor) {
  TinyProxy proxy;
  ScriptServer server(plain());
  ScriptedResponse direct;
  direct.body = "direct";
  server.route("GET", "/d", direct);
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  HttpClient ignoring = make_client(loop);
  auto r = loop.run(ignoring.send(get(server.base_url() + "/d")));
  HttpClientOptions options;
  options.use_environment_proxy = true;
  HttpClient following = make_client(loop, options);
  auto p = loop.run(following.send(get(server.base_url() + "/d")));
  ::unsetenv("http_proxy");

  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "direct");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->body, "proxied");
}

}  // namespace net_client_http_test
}  // namespace quorvel::net
