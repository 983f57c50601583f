// The WebSocket side of the server base, seen from a raw client that writes and reads frames
// itself: echo, pings answered and counted, silent peers, close codes, abrupt drops, the
// coroutine session style and the handshake on a byte-level connection.

#include <gtest/gtest.h>

#include <atomic>

#include "net/http_server.hpp"
#include "support/net/raw_client.hpp"
#include "support/net/script_server.hpp"
#include "support/net/test_ca.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;

constexpr int kText = 1, kClose = 8, kPing = 9, kPong = 10;

RawClient::Options client_options(bool tls) {
  RawClient::Options o;
  o.tls = tls;
  if (tls) o.ca_file = TestCa::shared().ca_file();
  return o;
}

// A ScriptServer with an echo path "/ws" that answers "echo:<text>", and commands: "close"
// closes with 4001 "done", "drop" drops the connection.
struct EchoServer {
  explicit EchoServer(bool tls, bool answer_pings = true) : server(make_options(tls)) {
    WsHandlers h;
    h.answer_pings = answer_pings;
    h.on_open = [this](std::shared_ptr<WsPeer>) { ++opened; };
    h.on_message = [](std::shared_ptr<WsPeer> peer, const std::string& m) {
      if (m == "close") {
        peer->close(4001, "done");
      } else if (m == "drop") {
        peer->drop();
      } else {
        peer->send_text("echo:" + m);
      }
    };
    h.on_close = [this](std::shared_ptr<WsPeer>) { ++closed; };
    server.websocket("/ws", h);
  }
  static ScriptServer::Options make_options(bool tls) {
    ScriptServer::Options o;
    o.tls = tls;
    return o;
  }
  std::shared_ptr<WsPeer> only_peer() {
    auto peers = server.ws_peers();
    return peers.size() == 1 ? peers[0] : nullptr;
  }

  ScriptServer server;
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
};

class WsTest : public ::testing::TestWithParam<bool> {};

TEST_P(WsTest, EchoesAndRecords) {
  EchoServer echo(GetParam());
  RawClient c;
  ASSERT_TRUE(c.connect(echo.server.port(), client_options(GetParam()))) << c.error();
  ASSERT_TRUE(c.ws_handshake("/ws?streams=btcusdt@aggTrade", {{"X-Extra", "1"}}));
  ASSERT_TRUE(c.ws_send_text("hi"));
  auto f = c.ws_read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kText);
  EXPECT_EQ(f->payload, "echo:hi");

  auto peer = echo.only_peer();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->is_open());
  EXPECT_EQ(peer->target(), "/ws?streams=btcusdt@aggTrade");
  EXPECT_EQ(peer->messages_received(), std::vector<std::string>{"hi"});
  auto reqs = echo.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/ws");
  EXPECT_EQ(reqs[0].query, "streams=btcusdt@aggTrade");
  EXPECT_EQ(reqs[0].header("x-extra"), "1");
  EXPECT_EQ(echo.opened.load(), 1);
}

TEST_P(WsTest, LargeMessagesRoundTrip) {
  EchoServer echo(GetParam());
  RawClient c;
  ASSERT_TRUE(c.connect(echo.server.port(), client_options(GetParam())));
  ASSERT_TRUE(c.ws_handshake("/ws"));
  for (std::size_t size : {125u, 126u, 65535u, 65536u, 300000u}) {
    std::string big(size, 'q');
    ASSERT_TRUE(c.ws_send_text(big));
    auto f = c.ws_read();
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->fin);
    ASSERT_EQ(f->payload.size(), size + 5);
  }
}

TEST_P(WsTest, PingsAreAnsweredWithTheirPayloadAndCounted) {
  EchoServer echo(GetParam());
  RawClient c;
  ASSERT_TRUE(c.connect(echo.server.port(), client_options(GetParam())));
  ASSERT_TRUE(c.ws_handshake("/ws"));
  ASSERT_TRUE(c.ws_send(kPing, "p1"));
  auto f = c.ws_read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kPong);
  EXPECT_EQ(f->payload, "p1");
  ASSERT_TRUE(c.ws_send(kPing, ""));
  EXPECT_EQ(c.ws_read()->opcode, kPong);
  EXPECT_EQ(echo.only_peer()->pings_received(), 2u);
}

TEST_P(WsTest, SilentPeerCountsPingsButNeverAnswers) {
  EchoServer echo(GetParam(), /*answer_pings=*/false);
  RawClient c;
  ASSERT_TRUE(c.connect(echo.server.port(), client_options(GetParam())));
  ASSERT_TRUE(c.ws_handshake("/ws"));
  // Frames of every length form go out between the pings, so the server must keep track
  // of frame boundaries to leave out exactly the pongs.
  for (std::size_t size : {3u, 200u, 70000u}) {
    ASSERT_TRUE(c.ws_send(kPing, "are you there"));
    ASSERT_TRUE(c.ws_send_text(std::string(size, 'm')));
    auto f = c.ws_read();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, kText) << "a pong came through";
    ASSERT_EQ(f->payload.size(), size + 5);
  }
  auto peer = echo.only_peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pings_received(), 3u);
  // Server pings still go out.
  peer->send_ping("still here");
  auto f = c.ws_read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kPing);
  EXPECT_EQ(f->payload, "still here");
}

TEST_P(WsTest, QueuedSendsKeepTheirOrder) {
  EchoServer echo(GetParam());
  RawClient c;
  ASSERT_TRUE(c.connect(echo.server.port(), client_options(GetParam())));
  ASSERT_TRUE(c.ws_handshake("/ws"));
  ASSERT_TRUE(wait_for([&] { return echo.only_peer() != nullptr; }));
  auto peer = echo.only_peer();
  for (int i = 0; i < 50; ++i) peer->send_text(std::to_string(i));
  peer->send_ping("end");
  for (int i = 0; i < 50; ++i) {
    auto f = c.ws_read();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->payload, std::to_string(i));
  }
  EXPECT_EQ(c.ws_read()->opcode, kPing);
}

TEST_P(WsTest, ServerCloseSendsCodeAndReason) {
  EchoServer echo(GetParam());
  RawClient c;
  ASSERT_TRUE(c.connect(echo.server.port(), client_options(GetParam())));
  ASSERT_TRUE(c.ws_handshake("/ws"));
  ASSERT_TRUE(c.ws_send_text("close"));
  auto f = c.ws_read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(f->close_code(), 4001);
  EXPECT_EQ(f->close_reason(), "done");
  ASSERT_TRUE(c.ws_send_close(4001));
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(wait_for([&] { return echo.closed == 1; }));
  EXPECT_TRUE(echo.server.ws_peers().empty());
}

TEST_P(WsTest, DropClosesWithoutCloseFrame) {
  EchoServer echo(GetParam());
  RawClient c;
  ASSERT_TRUE(c.connect(echo.server.port(), client_options(GetParam())));
  ASSERT_TRUE(c.ws_handshake("/ws"));
  ASSERT_TRUE(wait_for([&] { return echo.only_peer() != nullptr; }));
  auto peer = echo.only_peer();
  ASSERT_TRUE(c.ws_send_text("drop"));
  EXPECT_FALSE(c.ws_read());  // end of stream, no close frame
  EXPECT_TRUE(wait_for([&] { return echo.closed == 1; }));
  EXPECT_FALSE(peer->is_open());
  EXPECT_EQ(peer->messages_received(), std::vector<std::string>{"drop"});
  peer->send_text("after the end");  // a no-op
}

TEST_P(WsTest, ClientCloseIsEchoedAndEndsTheSession) {
  EchoServer echo(GetParam());
  RawClient c;
  ASSERT_TRUE(c.connect(echo.server.port(), client_options(GetParam())));
  ASSERT_TRUE(c.ws_handshake("/ws"));
  ASSERT_TRUE(c.ws_send_close(1000, "bye"));
  auto f = c.ws_read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(f->close_code(), 1000);
  EXPECT_TRUE(c.wait_closed());
  EXPECT_TRUE(wait_for([&] { return echo.closed == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Transport, WsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

TEST(NetServerWs, UpgradeToAnUnknownPathIsAnOrdinaryRequest) {
  ScriptServer::Options o;
  o.tls = false;
  ScriptServer server(o);
  RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  EXPECT_FALSE(c.ws_handshake("/nowhere"));
  EXPECT_EQ(c.handshake_response().status, 404);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(NetServerWs, StopClosesOpenWebSockets) {
  auto server = net::HttpServer::bind(net::HttpServer::Options{});
  ASSERT_TRUE(server);
  std::atomic<int> closes{0};
  net::ServerHandlers h;
  h.websocket = [&](const net::ServerRequest&) {
    net::WebSocketHandlers w;
    w.on_close = [&](const std::shared_ptr<net::ServerWebSocket>&) { ++closes; };
    return std::optional<net::WebSocketHandlers>(w);
  };
  (*server)->start(h);
  RawClient c;
  ASSERT_TRUE(c.connect((*server)->port()));
  ASSERT_TRUE(c.ws_handshake("/any"));
  (*server)->stop();
  EXPECT_FALSE(c.ws_read());
  EXPECT_TRUE(wait_for([&] { return closes == 1; }));
}

// The coroutine style: the application reads and writes itself.
asio::awaitable<void> echo_session(std::shared_ptr<net::ServerWebSocket> ws) {
  ws->send_ping("hello?");
  for (;;) {
    net::WsMessage m = co_await ws->read();
    if (m.kind == net::WsMessage::Kind::closed) break;
    std::string reply = "got " + m.data + " pongs=" + std::to_string(ws->pongs_received());
    Status sent = co_await ws->write_text(reply);
    if (!sent) break;
    if (m.data == "last") break;  // returning closes with 1000
  }
}

TEST(NetServerWs, CoroutineSessionReadsAndWrites) {
  auto server = net::HttpServer::bind(net::HttpServer::Options{});
  ASSERT_TRUE(server);
  net::ServerHandlers h;
  h.websocket = [](const net::ServerRequest& r) {
    std::optional<net::WebSocketHandlers> w;
    if (r.path != "/feed") return w;
    w.emplace();
    w->session = echo_session;
    return w;
  };
  (*server)->start(h);
  RawClient c;
  ASSERT_TRUE(c.connect((*server)->port()));
  ASSERT_TRUE(c.ws_handshake("/feed"));
  auto ping = c.ws_read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, kPing);
  ASSERT_TRUE(c.ws_send(kPong, ping->payload));
  ASSERT_TRUE(c.ws_send_text("one"));
  EXPECT_EQ(c.ws_read()->payload, "got one pongs=1");
  ASSERT_TRUE(c.ws_send_text("last"));
  EXPECT_EQ(c.ws_read()->payload, "got last pongs=1");
  auto close = c.ws_read();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
  EXPECT_EQ(close->close_code(), 1000);
  ASSERT_TRUE(c.ws_send_close(1000));
  EXPECT_TRUE(c.wait_closed());
}

// The byte-level mode: peek, decide, then run the handshake on the untouched bytes.
asio::awaitable<void> raw_handler(std::shared_ptr<net::ServerConnection> c) {
  auto peeked = co_await c->peek(4096);
  if (!peeked || peeked->find("websocket") == std::string::npos) {
    auto line = co_await c->read_some(4096, std::chrono::milliseconds(1000));
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain";
    co_await c->write(answer);
    c->shutdown_send();
    co_return;
  }
  auto ws = co_await c->accept_websocket(true);
  if (!ws) co_return;
  std::shared_ptr<net::ServerWebSocket> socket = *ws;
  Status sent = co_await socket->write_text("welcome " + socket->request().target);
  if (!sent) co_return;
  net::WsMessage m = co_await socket->read();
  if (m.kind != net::WsMessage::Kind::closed) {
    Status echoed = co_await socket->write_text(m.data);
    (void)echoed;
  }
}

TEST(NetServerWs, HandshakeOnARawConnection) {
  auto server = net::HttpServer::bind(net::HttpServer::Options{});
  ASSERT_TRUE(server);
  net::ServerHandlers h;
  h.raw = raw_handler;
  (*server)->start(h);

  RawClient ws;
  ASSERT_TRUE(ws.connect((*server)->port()));
  ASSERT_TRUE(ws.ws_handshake("/live?secret=s"));
  EXPECT_EQ(ws.ws_read()->payload, "welcome /live?secret=s");
  ASSERT_TRUE(ws.ws_send(kPing, "x"));
  ASSERT_TRUE(ws.ws_send_text("echo me"));
  auto pong = ws.ws_read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, kPong);
  EXPECT_EQ(ws.ws_read()->payload, "echo me");
  EXPECT_TRUE(ws.wait_closed());

  RawClient plain;
  ASSERT_TRUE(plain.connect((*server)->port()));
  auto r = plain.get("/api/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "plain");

  // Mentions "websocket" but is no upgrade: the handshake fails without any answer.
  RawClient fake;
  ASSERT_TRUE(fake.connect((*server)->port()));
  ASSERT_TRUE(fake.send("POST /api/command HTTP/1.1\r\nContent-Length: 17\r\n\r\nupgrade: websocket"));
  EXPECT_EQ(fake.receive_some(), "");
  EXPECT_TRUE(fake.wait_closed());
}

}  // namespace
}  // namespace quorvel::testing
