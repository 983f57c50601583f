/*
 * Exercises the WebSocket client end to end against a scripted server living in the same process,
 * covering messages, pings, time-outs, closes, concurrent use, certificate checks and connect
 * failures. Test bodies are ordinary blocking code: they hand one coroutine at a time to the
 * two-threaded loop and wait for its result, or spawn several and collect them through futures.
 * The server side is steered through its peer object, which sends, pings, closes or drops on
 * demand. Client failures come back as results carrying an error text, so the tests compare texts,
 * often just a fixed prefix, instead of catching exceptions. The fixture's cases run once in plain
 * form and once over TLS.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

#include "net/websocket.hpp"
#include "net_client_support.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"
#include "support/eventually.hpp"

namespace quorvel::net {
namespace net_client_websocket_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Loop;
using testing::ScriptServer;
using testing::TestCa;
using testing::WsHandlers;
using testing::WsPeer;
using Kind = WebSocketMessage::Kind;

// Waits (bounded) for the server side to see something.
using quorvel::testing::eventually;

// Plain runs pass the test CA as well, so one set of options serves both values of the parameter.
WebSocketOptions trusting() {
  WebSocketOptions o;
  o.ca_file = TestCa::shared().ca_file();
  return o;
}

// One server per test, plain or TLS, with an echo path and a silent path.
class WebSocketTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter selects TLS. Both routes exist before a test connects; a test that needs its own
  // handler adds another route in its body.
  WebSocketTest() : server(make_options(GetParam())) {
    WsHandlers echo;
    echo.on_message = [](std::shared_ptr<WsPeer> peer, const std::string& text) {
      peer->send_text("echo:" + text);
    };
    server.websocket("/echo", echo);
    WsHandlers silent;
    // With pings unanswered, a client can ping this path and still have nothing to receive, which
    // the time-out test relies on.
    silent.answer_pings = false;
    server.websocket("/silent", silent);
  }
  // Static because it runs in the constructor's initializer list, before the server member exists.
  static ScriptServer::Options make_options(bool tls) {
    ScriptServer::Options o;
    o.tls = tls;
    return o;
  }

  // For connections that have to succeed. Tests that expect a refusal call WebSocket::connect
  // themselves and inspect the error. The default options are built afresh on each call that omits
  // them.
  WebSocket connect(const std::string& path, WebSocketOptions options = trusting()) {
    auto ws = loop.run(WebSocket::connect(loop.executor(), server.ws_url() + path, options));
    EXPECT_TRUE(ws) << (ws ? "" : ws.error());
    return std::move(ws).value();
  }

  // Waits for exactly one peer, because the client can finish connecting before the server lists
  // it. Call it while the test holds a single connection: with two open the count never matches
  // and the expectation fails. Gives null if no peer is listed.
  std::shared_ptr<WsPeer> only_peer() {
    EXPECT_TRUE(eventually([&] { return server.ws_peers().size() == 1; }));
    auto peers = server.ws_peers();
    return peers.empty() ? nullptr : peers[0];
  }

  // Declaration order matters: members are destroyed in reverse, so the server goes first and the
  // loop last. The loop's destructor then waits for its context to run out of work, up to 500
  // steps of 10 ms.
  Loop loop;
  ScriptServer server;
};

// Bool() yields false and true, and the lambda turns them into the test name suffixes ws and wss.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WebSocketTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST_P(WebSocketTest, TextEcho) {
  WebSocket ws = connect("/echo?streams=btcusdt@ticker");
  EXPECT_TRUE(ws.is_open());
  // An ordinary text, an empty one, one of 100000 bytes and one with two-, three- and four-byte
  // UTF-8 sequences.
  const std::vector<std::string> texts = {"hello", "", std::string(100000, 'x'), "ü€\xF0\x9F\x98\x80"};
  for (const std::string& text : texts) {
    ASSERT_TRUE(loop.run(ws.send_text(text)));
    auto m = loop.run(ws.receive(5s));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->kind, Kind::text);
    EXPECT_EQ(m->data, "echo:" + text);
  }
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  // The query string reaches the server untouched, although the route was registered as plain
  // /echo.
  EXPECT_EQ(peer->target(), "/echo?streams=btcusdt@ticker");
  EXPECT_EQ(peer->messages_received().size(), 4u);
}

TEST_P(WebSocketTest, MessagesArriveInOrderWhileNobodyReads) {
  WebSocket ws = connect("/silent");
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  // All 50 go out before the first receive(), so the messages have to wait somewhere and come out
  // in sending order.
  for (int i = 0; i < 50; ++i) peer->send_text(std::to_string(i));
  for (int i = 0; i < 50; ++i) {
    auto m = loop.run(ws.receive(5s));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->data, std::to_string(i));
  }
}

TEST_P(WebSocketTest, PingGetsItsPong) {
  WebSocket ws = connect("/echo");
  ASSERT_TRUE(loop.run(ws.send_ping("p1")));
  auto m = loop.run(ws.receive(5s));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, Kind::pong);
  EXPECT_EQ(m->data, "p1");
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pings_received(), 1u);
  // A control frame carries at most 125 bytes of payload, so 126 is the smallest size that has to
  // be refused.
  EXPECT_FALSE(loop.run(ws.send_ping(std::string(126, 'x'))));
}

TEST_P(WebSocketTest, ServerPingsAreAnsweredWithoutAnyReceive) {
  WebSocket ws = connect("/echo");
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  // Nobody calls receive(): the connection still answers, and stays usable.
  for (int i = 0; i < 3; ++i) peer->send_ping("srv");
  peer->send_text("after pings");
  auto m = loop.run(ws.receive(5s));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->data, "after pings");  // pings themselves are not handed out
  EXPECT_TRUE(peer->is_open());
}

TEST_P(WebSocketTest, ReadTimeOutLeavesTheConnectionUsable) {
  WebSocket ws = connect("/silent");
  ASSERT_TRUE(loop.run(ws.send_ping()));  // a silent peer: no pong either
  auto m = loop.run(ws.receive(150ms));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "WebSocket read timed out after 150 ms");
  EXPECT_TRUE(is_timeout_error(m.error()));
  EXPECT_TRUE(ws.is_open());
  // This has to come before the second connection below, since only_peer() expects a single one.
  only_peer()->send_text("late");
  auto late = loop.run(ws.receive(5s));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(late->data, "late");

  // The default limit comes from the options.
  WebSocketOptions o = trusting();
  o.read_timeout = 100ms;
  WebSocket limited = connect("/silent", o);
  auto d = loop.run(limited.receive());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "WebSocket read timed out after 100 ms");
}

TEST_P(WebSocketTest, CleanCloseFromTheServer) {
  WebSocket ws = connect("/silent");
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  peer->send_text("last words");
  // The close follows the text on the same connection, so the reader must get the text first and
  // then the close, reported as a message with its code and reason.
  peer->close(4000, "bye");
  auto text = loop.run(ws.receive(5s));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->data, "last words");
  auto m = loop.run(ws.receive(5s));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->kind, Kind::close);
  EXPECT_EQ(m->close_code, 4000);
  EXPECT_EQ(m->data, "bye");
  EXPECT_FALSE(ws.is_open());
  // Every later read fails at once instead of waiting.
  for (int i = 0; i < 2; ++i) {
    auto after = loop.run(ws.receive());
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().rfind("WebSocket read failed: ", 0), 0u) << after.error();
  }
  EXPECT_FALSE(loop.run(ws.send_text("too late")));
}

TEST_P(WebSocketTest, DroppedConnectionIsAnError) {
  WebSocket ws = connect("/silent");
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  // No close frame is sent here, so the reader gets an error where a clean close would give a
  // message of kind close.
  peer->drop();
  auto m = loop.run(ws.receive(5s));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().rfind("WebSocket read failed: ", 0), 0u) << m.error();
  EXPECT_FALSE(is_timeout_error(m.error()));
  EXPECT_FALSE(ws.is_open());
  auto again = loop.run(ws.receive(5s));
  // The failure sticks: a later read repeats the same text.
  EXPECT_EQ(again.error(), m.error());
}

TEST_P(WebSocketTest, CleanCloseFromTheClient) {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  WsHandlers h;
  // Runs on the server's side and captures the locals by reference, so the test waits for it
  // before leaving the body.
  h.on_close = [&](std::shared_ptr<WsPeer>) {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  };
  server.websocket("/watched", h);
  WebSocket ws = connect("/watched");
  ASSERT_TRUE(loop.run(ws.close(1000, "done")));
  EXPECT_FALSE(ws.is_open());
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return closed; }));
  EXPECT_TRUE(loop.run(ws.close()));  // a second close is harmless
}

TEST_P(WebSocketTest, DroppingTheLastHandleEndsTheConnection) {
  {
    WebSocket ws = connect("/silent");
    // A copy is a second handle to the same connection: the server still sees one peer, and it
    // goes away after both handles leave the scope.
    WebSocket copy = ws;
    ASSERT_TRUE(only_peer());
  }
  EXPECT_TRUE(eventually([&] { return server.ws_peers().empty(); }));
}

TEST_P(WebSocketTest, LocalDropFailsTheReader) {
  WebSocket ws = connect("/silent");
  ws.drop();
  EXPECT_FALSE(ws.is_open());
  auto m = loop.run(ws.receive(5s));
  EXPECT_FALSE(m);
  EXPECT_TRUE(eventually([&] { return server.ws_peers().empty(); }));
}

TEST_P(WebSocketTest, OversizedMessageEndsTheConnection) {
  WebSocketOptions o = trusting();
  // The limit applies to incoming messages. Sending 2000 bytes succeeds, and the echo of 2005
  // bytes ("echo:" plus the text) is what exceeds 1024.
  o.max_message_bytes = 1024;
  WebSocket ws = connect("/echo", o);
  ASSERT_TRUE(loop.run(ws.send_text(std::string(2000, 'y'))));
  auto m = loop.run(ws.receive(5s));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().rfind("WebSocket read failed: ", 0), 0u) << m.error();
}

TEST_P(WebSocketTest, UpgradeRefusedByTheServer) {
  auto ws = loop.run(WebSocket::connect(loop.executor(), server.ws_url() + "/no-such-stream", trusting()));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().rfind("WebSocket connect failed: ", 0), 0u) << ws.error();
  EXPECT_NE(ws.error().find("(HTTP 404)"), std::string::npos) << ws.error();
}

TEST_P(WebSocketTest, TwoWaitingReadersEachGetOneMessage) {
  WebSocket ws = connect("/silent");
  auto peer = only_peer();
  ASSERT_TRUE(peer);
  auto ex = loop.executor();
  std::vector<std::future<Result<WebSocketMessage>>> got;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<Result<WebSocketMessage>>>();
    got.push_back(p->get_future());
    // Spawned directly because loop.run() would block until the first reader finished, and both
    // must be pending together.
    asio::co_spawn(ex, testing::deliver_to(ws.receive(10s), p), asio::detached);
  }
  std::this_thread::sleep_for(50ms);  // let both start waiting (the test holds either way)
  peer->send_text("a");
  peer->send_text("b");
  // A set, because either reader may get either message; what counts is that neither is lost or
  // delivered twice.
  std::set<std::string> texts;
  for (auto& f : got) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto m = f.get();
    ASSERT_TRUE(m) << m.error();
    texts.insert(m->data);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"a", "b"}));
}

TEST_P(WebSocketTest, SendsFromManyTasksAtOnce) {
  WebSocket ws = connect("/echo");
  auto ex = loop.executor();
  std::vector<std::future<Status>> sent;
  for (int i = 0; i < 20; ++i) {
    auto p = std::make_shared<std::promise<Status>>();
    sent.push_back(p->get_future());
    // The 20 sends overlap on two threads, so they may reach the wire in any order.
    asio::co_spawn(ex, testing::deliver_to(ws.send_text(std::to_string(i)), p), asio::detached);
  }
  for (auto& f : sent) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  std::set<std::string> got;
  for (int i = 0; i < 20; ++i) {
    auto m = loop.run(ws.receive(5s));
    ASSERT_TRUE(m) << m.error();
    got.insert(m->data);
  }
  // Twenty receives giving twenty different texts means no echo was lost or repeated.
  EXPECT_EQ(got.size(), 20u);
}

TEST(WebSocketTls, CertificateChecks) {
  Loop loop;
  ScriptServer::Options named;
  named.names = {"stream.binance.test"};
  ScriptServer server;              // 127.0.0.1 and localhost
  ScriptServer other_name(named);   // a name that is not ours
  WsHandlers h;
  server.websocket("/ws", h);
  other_name.websocket("/ws", h);
  struct Case {
    std::string name;
    std::string url;
    // Left empty, no CA file is given, and the test CA's certificate must then be rejected.
    std::optional<std::filesystem::path> ca;
    bool ok;
  };
  const std::string port = std::to_string(server.port());
  const Case cases[] = {
      {"test CA, IP", "wss://127.0.0.1:" + port + "/ws", TestCa::shared().ca_file(), true},
      {"test CA, name (SNI)", "wss://localhost:" + port + "/ws", TestCa::shared().ca_file(), true},
      {"unrelated CA", "wss://127.0.0.1:" + port + "/ws", TestCa::other().ca_file(), false},
      {"system store", "wss://127.0.0.1:" + port + "/ws", std::nullopt, false},
      {"wrong host", other_name.ws_url() + "/ws", TestCa::shared().ca_file(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebSocketOptions o;
    o.ca_file = c.ca;
    auto ws = loop.run(WebSocket::connect(loop.executor(), c.url, o));
    ASSERT_EQ(ws.ok(), c.ok) << (ws ? "" : ws.error());
    if (!ws) {
      // The prefix pins the failure to the TLS handshake, so a refused connection or a missing
      // route cannot pass for a certificate error.
      EXPECT_EQ(ws.error().rfind("WebSocket connect failed: TLS handshake: ", 0), 0u) << ws.error();
    }
  }
}

TEST(WebSocketConnect, BadTargets) {
  Loop loop;
  // Must outlive the loop over the cases, as its full queue is what keeps the first connect
  // hanging until the 200 ms limit.
  testing::FullListener full;
  struct Case {
    std::string url;
    std::string error_start;
    bool timeout;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + std::to_string(full.port()) + "/", "WebSocket connect failed: timed out", true},
      {"ws://127.0.0.1:" + std::to_string(testing::closed_port()) + "/", "WebSocket connect failed: ", false},
      {"http://127.0.0.1/", "WebSocket connect failed: unsupported scheme \"http\"", false},
      {"not a url", "WebSocket connect failed: invalid URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WebSocketOptions o;
    o.connect_timeout = 200ms;
    auto ws = loop.run(WebSocket::connect(loop.executor(), c.url, o));
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().rfind(c.error_start, 0), 0u) << ws.error();
    // Tells the refused port from a time-out, since its expected prefix would match both.
    EXPECT_EQ(is_timeout_error(ws.error()), c.timeout) << ws.error();
  }
  WebSocketOptions bad_header;
  // The CR LF in the value would start a second header, X-B, if it were written out as it stands.
  // The exact error below shows that the header is what gets reported, not a failure to reach port
  // 1.
  bad_header.headers = {{"X-A", "1\r\nX-B: 2"}};
  auto ws = loop.run(WebSocket::connect(loop.executor(), "ws://127.0.0.1:1/", bad_header));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error(), "WebSocket connect failed: invalid header \"X-A\"");
}

TEST(WebSocketConnect, ExtraHeadersReachTheServer) {
  Loop loop;
  ScriptServer::Options o;
  o.tls = false;
  ScriptServer server(o);
  server.websocket("/feed", WsHandlers{});
  WebSocketOptions options;
  options.headers = {{"X-Core-Secret", "abc"}};
  options.user_agent = "quorvel-test";
  auto ws = loop.run(WebSocket::connect(loop.executor(), server.ws_url() + "/feed", options));
  ASSERT_TRUE(ws) << ws.error();
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);
  // Sent as X-Core-Secret and looked up in lower case, as header names ignore case.
  EXPECT_EQ(recorded[0].header("x-core-secret"), "abc");
  EXPECT_EQ(recorded[0].header("user-agent"), "quorvel-test");
  EXPECT_EQ(recorded[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

}  // namespace net_client_websocket_test
}  // namespace quorvel::net
