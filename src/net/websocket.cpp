// WebSocket client on Beast, over a raw tcp::socket or asio::ssl::stream<tcp::socket> (the
// lighter of Beast's stacks to compile). Each connection lives on a strand: a reader task
// reads frames all the time (so Beast answers pings at once) and queues them; receive(),
// sends and close hop onto the strand, so the connection's state needs no locks.
//
// The hop is runtime::detail::on_strand (runtime/strand_handoff.hpp), not
// `co_await co_spawn(strand, op, use_awaitable)`: with Boost 1.81, co_spawn forwards a
// cancellation of the calling task to the strand as a pointer into the caller's cancellation
// hook. When the operation ends first (a message arrives just as a timer cancels the read), the
// caller resumes and frees that hook, and the deferred cancellation then runs on freed memory.
// on_strand hands the cancellation over holding shared state, emits it on the strand only while
// the operation still runs, and posts the result back to the caller's executor.

#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "net/socket_open.hpp"
#include "net/url_target.hpp"
#include "runtime/strand_handoff.hpp"

namespace quorvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kQueueCapacity = 256;  // the reader pauses (TCP pushes back) beyond this
constexpr std::chrono::seconds kCloseWait{5};

using Target = UrlTarget;

Result<Target> parse_ws_url(const std::string& url) {
  return parse_url_target(url, "ws", "wss", "WebSocket connect failed");
}

struct Event {
  error_code ec;  // set: the connection failed; no more events follow
  WebSocketMessage message;
};

Result<WebSocketMessage> to_result(const Event& ev) {
  if (ev.ec) return fail("WebSocket read failed: " + ev.ec.message());
  return ev.message;
}

// Calls hop onto the connection's strand through the shared hand-off (see the top of the file).
using runtime::detail::on_strand;

}  // namespace

struct WebSocket::Session : std::enable_shared_from_this<WebSocket::Session> {
  Session(asio::strand<asio::any_io_executor> s, WebSocketOptions o,
          std::shared_ptr<ssl::context> c)
      : strand(s), options(std::move(o)), ctx(std::move(c)), resolver(s), deadline(s), room(s) {}
  virtual ~Session() = default;

  // Everything below runs on the strand.
  virtual asio::awaitable<Status> handshake(const Target& target) = 0;
  virtual asio::awaitable<void> read_frames() = 0;
  virtual asio::awaitable<error_code> write_text(const std::string& text) = 0;
  virtual asio::awaitable<error_code> write_ping(const std::string& payload) = 0;
  virtual asio::awaitable<error_code> write_close(int code, const std::string& reason) = 0;
  virtual void close_socket() = 0;

  asio::awaitable<Status> connect(Target target) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto self = shared_from_this();
    deadline.expires_after(options.connect_timeout);
    deadline.async_wait([self](error_code ec) {
      if (ec) return;
      self->timed_out = true;
      self->resolver.cancel();
      self->close_socket();
    });
    Status st = co_await handshake(target);
    deadline.cancel();
    if (!st && timed_out)
      st = fail("WebSocket connect failed: timed out after " +
                std::to_string(options.connect_timeout.count()) + " ms");
    if (st) open = true;
    co_return st;
  }

  void push(Event ev) {
    queue.push_back(std::move(ev));
    wake_receivers();
  }

  void wake_receivers() {
    for (auto& r : receivers) r->cancel();
  }

  // The reader's last word: the close the peer sent, or the failure.
  void end(error_code ec, const websocket::close_reason& reason) {
    open = false;
    Event last;
    if (ec == websocket::error::closed) {
      last.message.kind = WebSocketMessage::Kind::close;
      // Beast reports a close frame without a code as 0; on the wire that is 1005.
      last.message.close_code = reason.code == 0 ? 1005 : reason.code;
      last.message.data = std::string(reason.reason.data(), reason.reason.size());
    } else {
      last.ec = ec;
    }
    terminal = ec;
    push(std::move(last));
  }

  asio::awaitable<void> wait_for_room() {
    while (queue.size() >= kQueueCapacity && !stopping) {
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  // Optional only because co_spawn needs a default-constructible result.
  asio::awaitable<std::optional<Result<WebSocketMessage>>> receive(std::optional<std::chrono::milliseconds> limit) {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto until = limit ? std::chrono::steady_clock::now() + *limit
                       : asio::steady_timer::time_point::max();
    for (;;) {
      if (!queue.empty()) {
        Event ev = std::move(queue.front());
        queue.pop_front();
        room.cancel();
        co_return to_result(ev);
      }
      if (terminal) co_return fail("WebSocket read failed: " + terminal.message());
      if (std::chrono::steady_clock::now() >= until)
        co_return fail("WebSocket read timed out after " + std::to_string(limit->count()) + " ms");
      // Each receiver sleeps on a timer of its own, so two of them never cancel each other.
      auto sleeper = std::make_shared<asio::steady_timer>(strand, until);
      receivers.push_back(sleeper);
      co_await sleeper->async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(receivers, sleeper);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return fail("WebSocket read failed: cancelled");
    }
  }

  // One frame on the wire at a time from our side (text, ping, close).
  asio::awaitable<bool> acquire_write() {
    while (writing) {
      auto turn = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
      write_waiters.push_back(turn);
      co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(write_waiters, turn);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
    writing = true;
    co_return true;
  }

  void release_write() {
    writing = false;
    // The woken waiter takes itself off the list.
    if (!write_waiters.empty()) write_waiters.front()->cancel();
  }

  asio::awaitable<Status> send(int kind, std::string payload, std::string context) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!open) co_return fail(context + ": connection closed");
    if (!co_await acquire_write()) co_return fail(context + ": cancelled");
    error_code ec = kind == 0 ? co_await write_text(payload) : co_await write_ping(payload);
    release_write();
    if (ec) co_return fail(context + ": " + ec.message());
    co_return Status{};
  }

  asio::awaitable<Status> close(int code, std::string reason) {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!open) co_return Status{};
    if (!co_await acquire_write()) co_return fail("WebSocket close failed: cancelled");
    // A peer that never answers the close frame must not hold us: drop after a while.
    auto self = shared_from_this();
    deadline.expires_after(kCloseWait);
    deadline.async_wait([self](error_code ec) {
      if (!ec) self->close_socket();
    });
    error_code ec = co_await write_close(code, reason);
    deadline.cancel();
    release_write();
    open = false;
    if (ec && ec != websocket::error::closed && ec != asio::error::operation_aborted)
      co_return fail("WebSocket close failed: " + ec.message());
    co_return Status{};
  }

  void shutdown() {
    stopping = true;
    open = false;
    if (!terminal) terminal = asio::error::operation_aborted;
    resolver.cancel();
    close_socket();
    room.cancel();
    wake_receivers();
  }

  asio::strand<asio::any_io_executor> strand;
  WebSocketOptions options;
  std::shared_ptr<ssl::context> ctx;
  tcp::resolver resolver;
  asio::steady_timer deadline;
  asio::steady_timer room;  // the reader sleeps on it while the queue is full
  std::deque<Event> queue;
  std::vector<std::shared_ptr<asio::steady_timer>> receivers;  // sleeping receive() calls
  error_code terminal;  // set once the reader ended
  bool timed_out = false;
  bool stopping = false;
  bool writing = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters;
  std::atomic<bool> open{false};
};

namespace {

template <class NextLayer>
struct SessionOn final : WebSocket::Session {
  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;

  template <class... A>
  SessionOn(asio::strand<asio::any_io_executor> s, WebSocketOptions o,
            std::shared_ptr<ssl::context> c, A&&... next_layer_args)
      : Session(s, std::move(o), std::move(c)), ws(s, std::forward<A>(next_layer_args)...) {}

  asio::awaitable<Status> handshake(const Target& target) override {
    auto [rec, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return fail("WebSocket connect failed: " + rec.message());
    auto& socket = beast::get_lowest_layer(ws);
    auto [cec, endpoint] = co_await detail::connect_close_on_exec(socket, endpoints);
    if (cec) co_return fail("WebSocket connect failed: " + cec.message());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    if constexpr (kTls) {
      auto& tls = ws.next_layer();
      // SNI only for names; the certificate is checked against the name or the IP address.
      if (!target.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
        co_return fail("WebSocket connect failed: cannot set the TLS server name");
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(target.host));
      auto [hec] = co_await tls.async_handshake(ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
      if (hec) co_return fail("WebSocket connect failed: TLS handshake: " + hec.message());
    }

    std::string agent = options.user_agent;
    HttpHeaders extra = options.headers;
    ws.set_option(websocket::stream_base::decorator([agent, extra](websocket::request_type& req) {
      if (!agent.empty()) req.set(beast::http::field::user_agent, agent);
      for (const auto& [name, value] : extra) req.insert(name, value);
    }));
    ws.read_message_max(options.max_message_bytes);
    ws.auto_fragment(false);
    websocket::response_type response;
    auto [wec] = co_await ws.async_handshake(response, target.host_header, target.request_target,
                                             asio::as_tuple(asio::use_awaitable));
    if (wec) {
      std::string text = "WebSocket connect failed: " + wec.message();
      if (response.result_int() != 0 && response.result_int() != 101)
        text += " (HTTP " + std::to_string(response.result_int()) + ")";
      co_return fail(text);
    }
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      Event ev;
      ev.message.kind = WebSocketMessage::Kind::pong;
      ev.message.data = std::string(payload.data(), payload.size());
      push(std::move(ev));
    });
    co_return Status{};
  }

  asio::awaitable<void> read_frames() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        end(ec, ws.reason());
        break;
      }
      Event ev;
      ev.message.kind = ws.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
      ev.message.data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      push(std::move(ev));
      co_await wait_for_room();
      if (stopping) break;
    }
    open = false;
    close_socket();
  }

  asio::awaitable<error_code> write_text(const std::string& text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<error_code> write_ping(const std::string& payload) override {
    websocket::ping_data data(payload.data(), payload.size());
    auto [ec] = co_await ws.async_ping(data, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  asio::awaitable<error_code> write_close(int code, const std::string& reason) override {
    websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
    auto [ec] = co_await ws.async_close(cr, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  void close_socket() override {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  websocket::stream<NextLayer> ws;
};

using PlainSession = SessionOn<tcp::socket>;
using TlsSession = SessionOn<ssl::stream<tcp::socket>>;

Result<std::shared_ptr<ssl::context>> make_tls_context(const WebSocketOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  if (options.ca_file) {
    ctx->load_verify_file(options.ca_file->string(), ec);
    if (ec)
      return fail("WebSocket connect failed: cannot load CA bundle " + options.ca_file->string() +
                  ": " + ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return fail("WebSocket connect failed: cannot load the system CA store: " + ec.message());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

asio::awaitable<void> run_reader(std::shared_ptr<WebSocket::Session> session) {
  co_await session->read_frames();
}

}  // namespace

// Dropping the last handle ends the connection; the reader task then ends by itself.
struct WebSocket::Owner {
  explicit Owner(std::shared_ptr<Session> s) : session(std::move(s)) {}
  ~Owner() {
    auto s = session;
    asio::dispatch(s->strand, [s] { s->shutdown(); });
  }
  std::shared_ptr<Session> session;
};

asio::awaitable<Result<WebSocket>> WebSocket::connect(asio::any_io_executor executor, std::string url,
                                                      WebSocketOptions options) {
  auto target = parse_ws_url(url);
  if (!target) co_return target.take_error();
  for (const auto& [name, value] : options.headers)
    if (name.empty() || has_line_break(name) || has_line_break(value))
      co_return fail("WebSocket connect failed: invalid header \"" + name + "\"");

  auto strand = asio::make_strand(executor);
  std::shared_ptr<Session> session;
  if (target->tls) {
    auto ctx = make_tls_context(options);
    if (!ctx) co_return ctx.take_error();
    std::shared_ptr<ssl::context> c = *ctx;
    session = std::make_shared<TlsSession>(strand, std::move(options), c, *c);
  } else {
    session = std::make_shared<PlainSession>(strand, std::move(options), nullptr);
  }

  Status st;
  try {
    st = co_await on_strand(strand, session->connect(std::move(*target)));
  } catch (const std::exception& e) {
    st = fail(std::string("WebSocket connect failed: ") + e.what());
  }
  if (!st) {
    asio::dispatch(strand, [session] { session->shutdown(); });
    co_return st.take_error();
  }
  asio::co_spawn(strand, run_reader(session), asio::detached);
  co_return WebSocket(std::make_shared<Owner>(session));
}

asio::awaitable<Status> WebSocket::send_text(std::string text) const {
  auto s = owner_->session;
  try {
    co_return co_await on_strand(s->strand, s->send(0, std::move(text), "WebSocket send failed"));
  } catch (const std::exception& e) {
    co_return fail(std::string("WebSocket send failed: ") + e.what());
  }
}

asio::awaitable<Status> WebSocket::send_ping(std::string payload) const {
  if (payload.size() > 125) co_return fail("WebSocket ping failed: payload longer than 125 bytes");
  auto s = owner_->session;
  try {
    co_return co_await on_strand(s->strand, s->send(1, std::move(payload), "WebSocket ping failed"));
  } catch (const std::exception& e) {
    co_return fail(std::string("WebSocket ping failed: ") + e.what());
  }
}

asio::awaitable<Result<WebSocketMessage>> WebSocket::receive() const {
  co_return co_await receive_within(owner_->session->options.read_timeout);
}

asio::awaitable<Result<WebSocketMessage>> WebSocket::receive(std::chrono::milliseconds timeout) const {
  co_return co_await receive_within(timeout);
}

asio::awaitable<Result<WebSocketMessage>> WebSocket::receive_within(
    std::optional<std::chrono::milliseconds> limit) const {
  auto s = owner_->session;
  try {
    auto r = co_await on_strand(s->strand, s->receive(limit));
    co_return std::move(*r);
  } catch (const std::exception& e) {
    co_return fail(std::string("WebSocket read failed: ") + e.what());
  }
}

asio::awaitable<Status> WebSocket::close(int code, std::string reason) const {
  auto s = owner_->session;
  try {
    co_return co_await on_strand(s->strand, s->close(code, std::move(reason)));
  } catch (const std::exception& e) {
    co_return fail(std::string("WebSocket close failed: ") + e.what());
  }
}

void WebSocket::drop() const {
  auto s = owner_->session;
  s->open = false;
  asio::dispatch(s->strand, [s] { s->close_socket(); });
}

bool WebSocket::is_open() const { return owner_->session->open.load(); }

}  // namespace quorvel::net
