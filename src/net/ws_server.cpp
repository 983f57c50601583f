// WebSocket sessions of the server base: Beast's WebSocket stream over the connection's
// type-erased Stream, a write queue so that sends are thread-safe and ordered, and the
// callback and coroutine styles of serving a session.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <deque>
#include <exception>

#include "base/log.hpp"
#include "net/server_link.hpp"
#include "runtime/strand_handoff.hpp"

namespace quorvel::net::detail {

namespace {

namespace websocket = beast::websocket;
using WsStream = websocket::stream<Stream>;

// Log target for the two warnings about throwing handlers in run_websocket.
constexpr std::string_view kLogTarget = "quorvel_lib::net";


// One-shot signal between a coroutine waiting on the strand and the code that finishes its queue
// item. The timer is set to the end of time, so only notify()'s cancel ends the wait in the normal
// course; done covers the case where notify() ran before the wait began, since a cancel with
// nobody waiting is lost.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer timer;
  bool done = false;
  Status result;
};

// Session state changes on the connection's strand. The facade calls hop there first, then
// enqueue() fills queue_ and a single drain() coroutine empties it, while reads run beside it.
// Each coroutine or posted handler holds a shared_ptr to the session, so it outlives its own
// operations.
class WsSession final : public ServerWebSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Link> link, ServerRequest request, std::weak_ptr<const void> server,
            std::chrono::milliseconds handshake_timeout)
      : link_(link), ws_(Stream(link)), request_(std::move(request)), server_(std::move(server)) {
    // Beast applies handshake_timeout to the closing handshake as well as the opening one, which
    // also bounds the async_close in drain(). Without idle time-out and keep-alive pings a quiet
    // peer stays connected.
    websocket::stream_base::timeout t;
    t.handshake_timeout = handshake_timeout;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    // One frame per message, as the exchange and most peers send them.
    ws_.auto_fragment(false);
    // Beast runs this callback from within a read, so pings and pongs are counted and reported
    // only while somebody reads. Capturing the bare this is enough because ws_ is a member and
    // cannot outlive the session.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) ++pings_;
      if (kind == websocket::frame_type::pong) ++pongs_;
      if (kind != websocket::frame_type::close && on_control_) {
        on_control_(shared_from_this(), kind == websocket::frame_type::ping,
                    std::string(payload.data(), payload.size()));
      }
    });
  }

  // open_ turns true only after the upgrade succeeded; until then enqueue() refuses every item. A
  // failed upgrade closes the link, and accept_websocket then hands back a null pointer.
  asio::awaitable<bool> accept(const http::request<http::string_body>& msg, bool answer_pings) {
    error_code ec;
    co_await ws_.async_accept(msg, redirect(ec));
    if (ec) {
      open_ = false;
      link_->close();
      co_return false;
    }
    // After the 101 answer: from here on the writes are frames.
    link_->filter.active = !answer_pings;
    open_ = true;
    co_return true;
  }

  std::uint64_t connection_id() const override { return link_->id; }
  const ServerRequest& request() const override { return request_; }
  bool is_open() const override { return open_; }

  void send_text(std::string text) override { post_item(Item::text, std::move(text)); }
  void send_binary(std::string data) override { post_item(Item::binary, std::move(data)); }
  void send_ping(std::string payload) override { post_item(Item::ping, std::move(payload)); }
  // Through the write queue, so the switch falls between two of our frames.
  void set_answer_pings(bool answer) override { post_item(Item::answer_pings, std::string(), answer ? 1 : 0); }
  void close(int code, std::string reason) override {
    post_item(Item::close, std::move(reason), code);
  }
  // Closes the link without a close frame. Queued items are not touched here: drain() sees open_
  // false after its current step and fails the rest, so their waiters still get an answer.
  void drop() override {
    if (!alive()) return;
    asio::post(link_->ex, [self = shared_from_this()] {
      self->open_ = false;
      self->link_->close();
    });
  }

  // Both hop onto the connection's strand through the shared hand-off, not
  // `co_await co_spawn(strand, op, use_awaitable)`: with Boost 1.81 a cancellation of the
  // calling task would reach the strand as a pointer into the caller's cancellation hook and
  // could run after the caller has resumed and freed it.
  asio::awaitable<Status> write_text(std::string text) override {
    // This is the answer when the server object is gone or the session has ended; nothing is
    // handed to the strand then.
    Status result = fail("websocket: closed");
    if (alive()) {
      auto op = runtime::detail::on_strand(link_->ex, write_on_strand(shared_from_this(), std::move(text)));
      result = co_await std::move(op);
    }
    co_return result;
  }

  asio::awaitable<WsMessage> read() override {
    auto op = runtime::detail::on_strand(link_->ex, read_on_strand(shared_from_this()));
    WsMessage msg = co_await std::move(op);
    co_return msg;
  }

  std::size_t pings_received() const override { return pings_; }
  std::size_t pongs_received() const override { return pongs_; }

  // Set before the first read; called on the strand for each ping and pong received.
  void set_control_hook(
      std::function<void(const std::shared_ptr<ServerWebSocket>&, bool, const std::string&)> hook) {
    on_control_ = std::move(hook);
  }

  // Sends a close frame after everything queued and waits for the close handshake.
  asio::awaitable<void> close_and_wait() {
    if (!open_) co_return;
    auto waiter = std::make_shared<Waiter>(link_->ex);
    enqueue(Item::close, std::string(), 1000, waiter);
    if (!waiter->done) {
      error_code ec;
      co_await waiter->timer.async_wait(redirect(ec));
    }
  }

  // The end of the session: nothing more goes out.
  void finish() {
    open_ = false;
    link_->close();
  }

  // Must run on the strand, with one read at a time because rbuf_ is shared between calls. A
  // failure leaves msg.kind at its default, and run_websocket stops on Kind::closed, so that
  // default has to be closed.
  static asio::awaitable<WsMessage> read_on_strand(std::shared_ptr<WsSession> self) {
    WsMessage msg;
    if (!self->open_) {
      msg.reason = "closed";
      co_return msg;
    }
    // async_read appends to the buffer, so leftovers would end up in front of the next message.
    self->rbuf_.clear();
    error_code ec;
    co_await self->ws_.async_read(self->rbuf_, redirect(ec));
    if (!ec) {
      msg.kind = self->ws_.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
      msg.data = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.clear();
      co_return msg;
    }
    self->open_ = false;
    // error::closed means a close frame ended the connection, and only then does reason() hold the
    // peer's code. Other failures keep the default close_code and report the error text.
    if (ec == websocket::error::closed) {
      msg.close_code = static_cast<int>(self->ws_.reason().code);
      msg.reason = "closed by peer";
    } else {
      msg.reason = ec.message();
    }
    self->link_->close();
    // Releases writers whose items have not started. The item being written has already left
    // queue_ and gets its result from drain().
    self->fail_queue("websocket: closed");
    co_return msg;
  }

 private:
  struct Item {
    enum Kind { text, binary, ping, close, answer_pings };
    Kind kind;
    std::string data;
    int code = 1000;
    std::shared_ptr<Waiter> waiter;
  };

  // Gate for calls from outside: once the server object is destroyed or the session has ended,
  // sends are silently dropped. enqueue() checks open_ again, as it may change before the strand
  // gets there.
  bool alive() const {
    auto s = server_.lock();
    return s && open_;
  }

  // Dispatched: on the connection's strand the item is queued at once, so it goes out before
  // a write_text the same task starts after it.
  void post_item(Item::Kind kind, std::string data, int code = 1000) {
    if (!alive()) return;
    asio::dispatch(link_->ex, [self = shared_from_this(), kind, data = std::move(data), code]() mutable {
      self->enqueue(kind, std::move(data), code, nullptr);
    });
  }

  static asio::awaitable<Status> write_on_strand(std::shared_ptr<WsSession> self,
                                                std::string text) {
    auto waiter = std::make_shared<Waiter>(self->link_->ex);
    self->enqueue(Item::text, std::move(text), 1000, waiter);
    // enqueue() may have answered already, for instance on a closed session. Waiting on the timer
    // after that would never end, as its cancel is past.
    if (!waiter->done) {
      error_code ec;
      co_await waiter->timer.async_wait(redirect(ec));
    }
    co_return waiter->result;
  }

  // On the strand.
  void enqueue(Item::Kind kind, std::string data, int code, std::shared_ptr<Waiter> waiter) {
    // A queued close shuts the queue. With text A, close, text B, only A and the close frame go
    // out; B is refused, and its waiter, if it has one, is told so at once.
    if (!open_ || close_queued_) {
      if (waiter) notify(*waiter, fail("websocket: closed"));
      return;
    }
    if (kind == Item::close) close_queued_ = true;
    Item item;
    item.kind = kind;
    item.data = std::move(data);
    item.code = code;
    item.waiter = std::move(waiter);
    queue_.push_back(std::move(item));
    // writing_ is set before the spawn so that later items join the running drain(). Two drains
    // would overlap writes, which Beast forbids on one stream.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(link_->ex, drain(shared_from_this()), [](std::exception_ptr) {});
    }
  }

  // done and result are stored before the cancel, so the resumed coroutine finds them filled in.
  static void notify(Waiter& w, Status result) {
    w.done = true;
    w.result = std::move(result);
    w.timer.cancel();
  }

  void fail_queue(const std::string& why) {
    while (!queue_.empty()) {
      if (queue_.front().waiter) notify(*queue_.front().waiter, fail(why));
      queue_.pop_front();
    }
  }

  static asio::awaitable<void> drain(std::shared_ptr<WsSession> self) {
    while (!self->queue_.empty()) {
      // The item is moved out because its data must stay valid until the asynchronous write ends,
      // while read_on_strand may empty queue_ in the meantime.
      Item item = std::move(self->queue_.front());
      self->queue_.pop_front();
      error_code ec;
      if (!self->open_) {
        ec = websocket::error::closed;
      } else if (item.kind == Item::text || item.kind == Item::binary) {
        self->ws_.text(item.kind == Item::text);
        co_await self->ws_.async_write(asio::buffer(item.data), redirect(ec));
      } else if (item.kind == Item::answer_pings) {
        // Starts from a fresh filter, then switches it by the code post_item was given:
        // set_answer_pings(false) sends 0, which makes the filter active.
        self->link_->filter = PongFilter();
        self->link_->filter.active = item.code == 0;
      } else if (item.kind == Item::ping) {
        // RFC 6455 limits a control frame's payload to 125 bytes; a 130-byte ping goes out as its
        // first 125.
        std::string data = item.data.substr(0, 125);
        websocket::ping_data payload(beast::string_view(data.data(), data.size()));
        co_await self->ws_.async_ping(payload, redirect(ec));
      } else {
        // The close code takes two of the 125 payload bytes, which leaves 123 for the reason.
        std::string text = item.data.substr(0, 123);
        websocket::close_reason reason(static_cast<websocket::close_code>(item.code),
                                       beast::string_view(text.data(), text.size()));
        co_await self->ws_.async_close(reason, redirect(ec));
        // The session is over whether or not the peer answered; an error still reaches the waiter
        // through ec.
        self->open_ = false;
        self->link_->close();
      }
      if (ec && self->open_) {
        self->open_ = false;
        self->link_->close();
      }
      if (item.waiter) {
        notify(*item.waiter, ec ? Status(fail("websocket: " + ec.message())) : Status());
      }
      if (!self->open_) self->fail_queue("websocket: closed");
    }
    // There is no suspension between the last empty check and this line, so no enqueue() on the
    // strand can slip in and leave an item without a drain.
    self->writing_ = false;
  }

  std::shared_ptr<Link> link_;
  WsStream ws_;
  ServerRequest request_;
  std::weak_ptr<const void> server_;
  std::atomic<bool> open_{false};
  std::atomic<std::size_t> pings_{0};
  std::atomic<std::size_t> pongs_{0};
  std::function<void(const std::shared_ptr<ServerWebSocket>&, bool, const std::string&)> on_control_;
  // Strand-only.
  beast::flat_buffer rbuf_;
  std::deque<Item> queue_;
  bool writing_ = false;
  bool close_queued_ = false;
};


}  // namespace

// Returns null when the upgrade fails. Otherwise the session is open and its first read is still
// to come, which leaves room for run_websocket to install the control hook.
asio::awaitable<std::shared_ptr<ServerWebSocket>> accept_websocket(
    std::shared_ptr<Link> link, const HttpRequestMessage& msg, ServerRequest request,
    std::weak_ptr<const void> server_alive, std::chrono::milliseconds handshake_timeout,
    bool answer_pings) {
  auto session = std::make_shared<WsSession>(link, std::move(request), std::move(server_alive),
                                             handshake_timeout);
  bool accepted = co_await session->accept(msg, answer_pings);
  std::shared_ptr<ServerWebSocket> out;
  if (accepted) out = session;
  co_return out;
}

asio::awaitable<void> run_websocket(std::shared_ptr<ServerWebSocket> facade,
                                    WebSocketHandlers h) {
  // The cast is unchecked, so facade must come from accept_websocket, which creates a WsSession.
  auto session = std::static_pointer_cast<WsSession>(facade);
  if (h.on_control) session->set_control_hook(h.on_control);
  try {
    if (h.on_open) h.on_open(facade);
    if (h.session) {
      // In this style the handler does its own reading through read(). If it throws, the close
      // handshake is skipped and finish() closes the link directly.
      co_await h.session(facade);
      co_await session->close_and_wait();
    } else {
      for (;;) {
        // Skips the strand hop that read() makes, so run_websocket itself has to run on the
        // connection's strand.
        WsMessage m = co_await WsSession::read_on_strand(session);
        if (m.kind == WsMessage::Kind::closed) break;
        if (h.on_message) h.on_message(facade, m);
      }
    }
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "websocket handler failed: {}", e.what());
  }
  // Reached after a normal end and after a caught exception alike. on_close therefore sees
  // is_open() false, and anything it sends is dropped.
  session->finish();
  if (h.on_close) {
    try {
      h.on_close(facade);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "websocket close handler failed: {}", e.what());
    }
  }
}

}  // namespace quorvel::net::detail
