// Cancelling a WebSocket receive() from another task (a timer racing the next message, a
// control message ending a read): the cancellation and the message arrive at nearly the same
// moment, on different threads. A cancelled receive takes nothing: the message stays queued for
// the next one. Run under AddressSanitizer and ThreadSanitizer.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/websocket.hpp"
#include "runtime/runtime.hpp"
#include "support/net/script_server.hpp"

namespace quorvel::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptServer;
using testing::WsHandlers;
using testing::WsPeer;

struct Tally {
  int received_by_raced = 0;  // the raced receive got its message
  int cancelled = 0;          // the raced receive was cancelled (the message waits)
};

// One receive, for the race below; reports through `out` (never throws).
asio::awaitable<int> receive_into(WebSocket ws, std::shared_ptr<std::optional<Result<WebSocketMessage>>> out) {
  Result<WebSocketMessage> m = co_await ws.receive(10s);
  out->emplace(std::move(m));
  co_return 0;
}

bool is_echo_of(const Result<WebSocketMessage>& m, int n) {
  return m && m->kind == WebSocketMessage::Kind::text && m->data == "echo:" + std::to_string(n);
}

// Runs on a strand: each round sends n, races a receive against a cancellation emitted from
// this strand after a short delay, and checks that echo:n arrives exactly once, either to the
// raced receive or to the next one.
asio::awaitable<Tally> cancel_receives(WebSocket ws, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  Tally tally;
  for (int n = 0; n < rounds; ++n) {
    Status sent = co_await ws.send_text(std::to_string(n));
    if (!sent) throw std::runtime_error(sent.error());

    auto signal = std::make_shared<asio::cancellation_signal>();
    auto got = std::make_shared<std::optional<Result<WebSocketMessage>>>();
    auto finished = std::make_shared<bool>(false);
    auto on_done = [signal, finished](std::exception_ptr, int) { *finished = true; };
    asio::co_spawn(ex, receive_into(ws, got), asio::bind_cancellation_slot(signal->slot(), std::move(on_done)));
    asio::steady_timer delay(ex, std::chrono::microseconds((n % 12) * 40));
    co_await delay.async_wait(asio::use_awaitable);
    signal->emit(asio::cancellation_type::terminal);
    while (!*finished) {
      asio::steady_timer tick(ex, 100us);
      co_await tick.async_wait(asio::use_awaitable);
    }

    // Cancelled before the read began, the receive ends by the cancellation itself.
    if (got->has_value()) {
      if (is_echo_of(got->value(), n)) {
        tally.received_by_raced++;
        continue;
      }
      if (got->value() || got->value().error() != "WebSocket read failed: cancelled")
        throw std::runtime_error("round " + std::to_string(n) + ": unexpected outcome");
    }
    tally.cancelled++;
    Result<WebSocketMessage> next = co_await ws.receive(10s);
    if (!is_echo_of(next, n)) throw std::runtime_error("round " + std::to_string(n) + ": echo lost or out of order");
  }
  co_return tally;
}

TEST(WebSocketCancel, ReceiveCancelledWhileItsMessageArrives) {
  ScriptServer::Options options;
  options.tls = false;
  ScriptServer server(options);
  WsHandlers echo;
  echo.on_message = [](std::shared_ptr<WsPeer> peer, const std::string& text) { peer->send_text("echo:" + text); };
  server.websocket("/echo", echo);

  runtime::Runtime rt(4);
  auto ws = rt.block_on(WebSocket::connect(rt.executor(), server.ws_url() + "/echo"));
  ASSERT_TRUE(ws) << ws.error();

  auto outcome = std::make_shared<std::promise<Tally>>();
  std::future<Tally> done = outcome->get_future();
  auto deliver = [outcome](std::exception_ptr e, Tally t) {
    if (e) outcome->set_exception(e);
    else outcome->set_value(t);
  };
  asio::co_spawn(asio::make_strand(rt.executor()), cancel_receives(*ws, 600), std::move(deliver));
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  Tally tally;
  ASSERT_NO_THROW(tally = done.get());
  EXPECT_EQ(tally.received_by_raced + tally.cancelled, 600);
  EXPECT_TRUE(ws->is_open());
}

}  // namespace
}  // namespace quorvel::net
