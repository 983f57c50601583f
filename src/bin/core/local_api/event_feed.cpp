#include "bin/core/local_api/event_feed.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "records/core_event.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"

namespace quorvel::core::local_api {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "quorvel_core";

// Shared by the session and its event forwarder; touched only on the connection's strand.
// The forwarder is cancelled only while its body runs (started, not ended): a cancellation
// that reaches a co_spawn'd coroutine outside that window is unsafe with Boost 1.81 (see
// runtime/timeout.cpp); before the start a flag keeps it from starting at all.
struct FeedState {
  asio::cancellation_signal stop_events;
  bool started = false;
  bool ended = false;
  bool stop_requested = false;
};

std::string frame_of(const runtime::Received<records::CoreEvent>& got, runtime::Clock& clock) {
  if (got.lagged()) return lagged_frame(got.lag(), clock.now_ms());
  return records::serialize_core_event(*got);
}

// Sends every event as it arrives, one frame per event. The events already waiting are queued
// together and only the last of them is awaited, so a burst costs one wait, not one per
// frame; a client that does not keep up holds the next round back and falls behind in the
// channel, not in memory. Ends when a send fails (the connection is then dropped, so the
// session's read ends too), when the channel closes (the client may stay connected), or when
// the session cancels it because the client left.
runtime::Task<void> forward_events(std::shared_ptr<net::ServerWebSocket> ws,
                                   runtime::BroadcastReceiver<records::CoreEvent> events,
                                   std::shared_ptr<runtime::Clock> clock) {
  for (;;) {
    runtime::Received<records::CoreEvent> got = co_await events.recv();
    if (got.closed()) co_return;
    std::string frame = frame_of(got, *clock);
    for (;;) {
      runtime::Received<records::CoreEvent> more = events.try_recv();
      if (!more.ok() && !more.lagged()) break;
      ws->send_text(std::move(frame));
      frame = frame_of(more, *clock);
    }
    Status sent = co_await ws->write_text(std::move(frame));
    if (!sent) {
      ws->drop();
      co_return;
    }
  }
}

runtime::Task<void> run_forwarder(std::shared_ptr<FeedState> feed, std::shared_ptr<net::ServerWebSocket> ws,
                                  runtime::BroadcastReceiver<records::CoreEvent> events,
                                  std::shared_ptr<runtime::Clock> clock) {
  if (!feed->stop_requested) {
    feed->started = true;
    try {
      co_await forward_events(ws, std::move(events), clock);
    } catch (...) {
      // Cancelled because the client left (or the runtime is going down).
    }
    feed->ended = true;
  }
  co_await asio::this_coro::throw_if_cancelled(false);
}

void stop_forwarder(FeedState& feed) {
  feed.stop_requested = true;
  if (feed.started && !feed.ended) feed.stop_events.emit(asio::cancellation_type::terminal);
}

}  // namespace

std::string welcome_frame(std::int64_t now_ms) {
  return fmt::format(R"({{"message":"{}","timestamp":{},"type":"welcome"}})", kWelcomeMessage, now_ms);
}

std::string lagged_frame(std::uint64_t lost, std::int64_t now_ms) {
  return fmt::format(
      R"({{"lost":{},"message":"Event stream fell behind: {} events were dropped","timestamp":{},"type":"lagged"}})",
      lost, lost, now_ms);
}

runtime::Task<void> run_ipc_websocket_session(std::shared_ptr<net::ServerWebSocket> ws,
                                              std::shared_ptr<CoreState> state) {
  // Subscribed before anything else: only events published from now on reach the client.
  runtime::BroadcastReceiver<records::CoreEvent> events;
  if (state->event_sender) events = state->event_sender->subscribe();
  log::info(kLogTarget, "🔌 [Local WebSocket] Client connected to live event feed");
  ws->send_text(welcome_frame(state->clock->now_ms()));

  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto feed = std::make_shared<FeedState>();
  auto [done_tx, done_rx] = runtime::oneshot<bool>();
  auto on_done = [tx = std::move(done_tx)](std::exception_ptr) mutable { tx.send(true); };
  asio::co_spawn(executor, run_forwarder(feed, ws, std::move(events), state->clock),
                 asio::bind_cancellation_slot(feed->stop_events.slot(), std::move(on_done)));

  // The client's side: pings are answered while reading; text, binary and pong frames are
  // ignored; a close frame, the end of the stream or a broken connection end the session.
  for (;;) {
    net::WsMessage message = co_await ws->read();
    if (message.kind == net::WsMessage::Kind::closed) break;
  }
  stop_forwarder(*feed);
  auto finished = co_await done_rx.wait();
  (void)finished;
  log::info(kLogTarget, "🔌 [Local WebSocket] Client disconnected");
}

}  // namespace quorvel::core::local_api
