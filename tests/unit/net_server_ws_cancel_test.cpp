// Cancelling a server WebSocket's write_text() or read() from a task on another strand just as
// the call completes: the cancellation and the completion meet on different threads. The
// caller must not be touched after it has resumed (run under AddressSanitizer).

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "net/http_server.hpp"
#include "runtime/runtime.hpp"
#include "support/net/raw_client.hpp"

namespace quorvel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RawClient;

constexpr int kText = 1, kClose = 8;

// Runs `call` as a task of its own on `ex`, cancels it after `delay` and waits until it ended.
template <class Call>
asio::awaitable<void> cancel_after(asio::any_io_executor ex, Call call, std::chrono::microseconds delay) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto finished = std::make_shared<bool>(false);
  auto on_done = [signal, finished](std::exception_ptr) { *finished = true; };
  asio::co_spawn(ex, std::move(call), asio::bind_cancellation_slot(signal->slot(), std::move(on_done)));
  asio::steady_timer timer(ex, delay);
  co_await timer.async_wait(asio::use_awaitable);
  signal->emit(asio::cancellation_type::terminal);
  while (!*finished) {
    asio::steady_timer tick(ex, 100us);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

std::chrono::microseconds jitter(int n) { return std::chrono::microseconds((n % 12) * 40); }

asio::awaitable<void> write_one(std::shared_ptr<ServerWebSocket> ws, std::string text) {
  Status written = co_await ws->write_text(std::move(text));
  (void)written;  // cancelled or not, the frame is queued and goes out
}

asio::awaitable<void> read_one(std::shared_ptr<ServerWebSocket> ws, std::shared_ptr<std::optional<WsMessage>> out) {
  WsMessage m = co_await ws->read();
  out->emplace(std::move(m));
}

// A server on `rt` whose sessions run `driver` on a strand of the runtime's pool (not the
// connection's strand, so the calls really hop).
template <class Driver>
std::unique_ptr<HttpServer> serve(runtime::Runtime& rt, Driver driver) {
  auto bound = HttpServer::bind(HttpServer::Options{}, rt.executor());
  EXPECT_TRUE(bound) << bound.error();
  if (!bound) return nullptr;
  ServerHandlers h;
  asio::any_io_executor pool = rt.executor();
  h.websocket = [pool, driver](const ServerRequest&) {
    std::optional<WebSocketHandlers> w;
    w.emplace();
    w->session = [pool, driver](std::shared_ptr<ServerWebSocket> ws) -> asio::awaitable<void> {
      auto elsewhere = asio::make_strand(pool);
      auto run = asio::co_spawn(elsewhere, driver(elsewhere, ws), asio::use_awaitable);
      co_await std::move(run);
    };
    return w;
  };
  (*bound)->start(h);
  return std::move(*bound);
}

TEST(ServerWebSocketCancel, WriteCancelledWhileItCompletes) {
  constexpr int kRounds = 500;
  runtime::Runtime rt(4);
  auto driver = [](asio::any_io_executor ex, std::shared_ptr<ServerWebSocket> ws) -> asio::awaitable<void> {
    for (int n = 0; n < kRounds; ++n) {
      auto call = write_one(ws, std::to_string(n));
      co_await cancel_after(ex, std::move(call), jitter(n));
    }
  };
  auto server = serve(rt, driver);
  ASSERT_TRUE(server);

  RawClient c;
  ASSERT_TRUE(c.connect(server->port())) << c.error();
  ASSERT_TRUE(c.ws_handshake("/writes"));
  // Every write went out once, in order, cancelled or not.
  for (int n = 0; n < kRounds; ++n) {
    auto f = c.ws_read();
    ASSERT_TRUE(f) << "round " << n;
    ASSERT_EQ(f->opcode, kText);
    ASSERT_EQ(f->payload, std::to_string(n));
  }
}

struct ReadTally {
  std::atomic<int> read{0};       // the raced read got the client's message
  std::atomic<int> cancelled{0};  // it ended without it (the cancelled read ends the connection)
  std::atomic<int> sessions{0};
};

TEST(ServerWebSocketCancel, ReadCancelledWhileItsMessageArrives) {
  constexpr int kConnections = 150;
  runtime::Runtime rt(4);
  auto tally = std::make_shared<ReadTally>();
  auto driver = [tally](asio::any_io_executor ex,
                                    std::shared_ptr<ServerWebSocket> ws) -> asio::awaitable<void> {
    auto got = std::make_shared<std::optional<WsMessage>>();
    const int n = tally->sessions++;  // sessions run one after another (the client waits)
    auto call = read_one(ws, got);
    co_await cancel_after(ex, std::move(call), jitter(n));
    if (got->has_value() && (*got)->kind == WsMessage::Kind::text && (*got)->data == "hello")
      tally->read++;
    else
      tally->cancelled++;
  };
  auto server = serve(rt, driver);
  ASSERT_TRUE(server);

  for (int n = 0; n < kConnections; ++n) {
    RawClient c;
    ASSERT_TRUE(c.connect(server->port())) << c.error();
    ASSERT_TRUE(c.ws_handshake("/reads"));
    ASSERT_TRUE(c.ws_send_text("hello"));
    // The session ends either way: a close (answered), or the connection dropped by the
    // cancelled read.
    for (auto f = c.ws_read(); f; f = c.ws_read()) {
      if (f->opcode == kClose) c.ws_send_close(1000);
    }
    c.close();
    // The next connection's session starts only after this one's ended.
    for (int spin = 0; spin < 10'000 && tally->read + tally->cancelled <= n; ++spin)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(tally->read + tally->cancelled, n + 1);
  }
}

}  // namespace
}  // namespace quorvel::net
