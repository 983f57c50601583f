// The HTTP/1.1 side of the server base: listener, TLS, request parsing with Beast's parser,
// answers, the byte-level connection mode. Compile-time notes: the accepted socket (plain
// or TLS) sits behind one non-template Transport whose operations take type-erased
// completion handlers (server_link.hpp), so Beast's parser and WebSocket code (the latter
// in ws_server.cpp) and Asio's SSL operations are each compiled once.

#include "net/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/log.hpp"
#include "net/http_types.hpp"
#include "net/server_link.hpp"
#include "net/socket_open.hpp"

namespace quorvel::net {

namespace {

using namespace detail;  // NOLINT: the server's own internals
namespace websocket = beast::websocket;

constexpr std::string_view kLogTarget = "quorvel_lib::net";

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(tcp::socket s) : socket_(std::move(s)) {}
  tcp::socket& socket() override { return socket_; }
  void read_some(asio::mutable_buffer buffer, ReadHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void write_some(ConstBuffers buffers, ReadHandler handler) override {
    socket_.async_write_some(std::move(buffers), std::move(handler));
  }
  void handshake(VoidHandler handler) override { complete_later(std::move(handler)); }
  void shutdown(VoidHandler handler) override { complete_later(std::move(handler)); }

 private:
  void complete_later(VoidHandler handler) {
    asio::post(socket_.get_executor(),
               [h = std::move(handler)]() mutable { std::move(h)(error_code()); });
  }
  tcp::socket socket_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket s, std::shared_ptr<asio::ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(std::move(s), *ctx_) {}
  tcp::socket& socket() override { return stream_.next_layer(); }
  void read_some(asio::mutable_buffer buffer, ReadHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(ConstBuffers buffers, ReadHandler handler) override {
    stream_.async_write_some(std::move(buffers), std::move(handler));
  }
  void handshake(VoidHandler handler) override {
    stream_.async_handshake(asio::ssl::stream_base::server, std::move(handler));
  }
  void shutdown(VoidHandler handler) override { stream_.async_shutdown(std::move(handler)); }

 private:
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<tcp::socket> stream_;
};


// Reads whatever the transport has (bypassing `pending`) and appends it to `pending`.
// false at the end of the stream, on an error or after timeout (zero: none).
asio::awaitable<bool> read_more(std::shared_ptr<Link> link, std::chrono::milliseconds timeout,
                                std::size_t max = 16 * 1024, bool* timed_out = nullptr) {
  std::string chunk(max, '\0');
  auto state = std::make_shared<int>(0);  // 0 waiting, 1 done, 2 timed out
  std::optional<asio::steady_timer> timer;
  if (timeout.count() > 0) {
    timer.emplace(link->ex);
    timer->expires_after(timeout);
    timer->async_wait([state, link](error_code ec) {
      if (!ec && *state == 0) {
        *state = 2;
        link->cancel();
      }
    });
  }
  error_code ec;
  auto token = redirect(ec);
  std::size_t n = co_await asio::async_initiate<decltype(token), void(error_code, std::size_t)>(
      [](auto handler, Link* l, asio::mutable_buffer b) {
        l->transport->read_some(b, ReadHandler(std::move(handler)));
      },
      token, link.get(), asio::buffer(chunk));
  if (*state == 0) *state = 1;
  if (timer) timer->cancel();
  if (timed_out) *timed_out = (*state == 2);
  if (ec || n == 0) co_return false;
  link->pending.append(chunk.data(), n);
  co_return true;
}

asio::awaitable<bool> write_all(std::shared_ptr<Link> link, std::string_view bytes) {
  Stream stream(link);
  error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), redirect(ec));
  co_return !ec;
}

asio::awaitable<void> sleep_for(asio::any_io_executor ex, std::chrono::milliseconds d) {
  asio::steady_timer timer(ex);
  timer.expires_after(d);
  error_code ec;
  co_await timer.async_wait(redirect(ec));
}

// The next connection queued on the (non-blocking) listener, close-on-exec from the start;
// -1 with would_block when none is queued.
int accept_close_on_exec(tcp::acceptor& acceptor, error_code& ec) {
  const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) ec = error_code(errno, boost::system::system_category());
  return fd;
}

// Waits until a connection is queued on the listener. Asio's reactor is edge-triggered and
// does not look before it waits: a connection that arrived after the last accept but before
// the wait was queued would wait for the next one. So once the wait is queued, a look ends it
// at once when a connection is there already.
asio::awaitable<void> wait_acceptable(tcp::acceptor& acceptor) {
  error_code ec;
  auto token = redirect(ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [](auto handler, tcp::acceptor* acc) {
        acc->async_wait(tcp::acceptor::wait_read, std::move(handler));
        pollfd p{};
        p.fd = acc->native_handle();
        p.events = POLLIN;
        if (::poll(&p, 1, 0) > 0) {
          error_code ignored;
          acc->cancel(ignored);
        }
      },
      token, &acceptor);
}

// ---------------------------------------------------------------------------------------
// Reading a request head and body with Beast's parser, fed from Link::pending.

using Parser = http::request_parser<http::string_body>;

enum class ReadResult { ok, closed, header_too_large, body_too_large, bad_request };

ReadResult classify(error_code ec) {
  if (ec == http::error::header_limit) return ReadResult::header_too_large;
  if (ec == http::error::body_limit) return ReadResult::body_too_large;
  return ReadResult::bad_request;
}

using SteadyTime = std::chrono::steady_clock::time_point;

// The wait for the next bytes: `timeout`, cut short by the request's deadline; zero once the
// deadline has passed.
std::chrono::milliseconds wait_before(SteadyTime deadline, std::chrono::milliseconds timeout) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  return timeout.count() > 0 ? std::min(left, timeout) : left;
}

// Feeds the parser until it has the whole head (head_only) or the whole message. Each wait
// for bytes lasts at most `timeout`, and all of them end at `deadline`.
asio::awaitable<ReadResult> read_message(std::shared_ptr<Link> link, Parser& parser,
                                         std::chrono::milliseconds timeout, bool head_only,
                                         SteadyTime deadline) {
  for (;;) {
    if (head_only ? parser.is_header_done() : parser.is_done()) co_return ReadResult::ok;
    bool need_read = link->pending.empty();
    if (!need_read) {
      error_code ec;
      std::size_t used = parser.put(asio::buffer(link->pending), ec);
      link->pending.erase(0, used);
      if (ec == http::error::need_more) {
        need_read = (used == 0 || link->pending.empty());
      } else if (ec) {
        ReadResult refused = classify(ec);
        co_return refused;
      } else if (used == 0) {
        need_read = true;
      }
    }
    if (need_read && !(head_only ? parser.is_header_done() : parser.is_done())) {
      std::chrono::milliseconds wait = wait_before(deadline, timeout);
      if (wait.count() <= 0) co_return ReadResult::closed;
      bool got = co_await read_more(link, wait);
      if (!got) co_return ReadResult::closed;
    }
  }
}

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string out;
  if (ep.address().is_v6()) out += '[';
  out += ep.address().to_string();
  if (ep.address().is_v6()) out += ']';
  out += ':';
  out += std::to_string(ep.port());
  return out;
}

ServerRequest to_request(const http::request<http::string_body>& msg, const Link& link) {
  ServerRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.version = static_cast<int>(msg.version());
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.remote_address = link.remote;
  r.connection_id = link.id;
  return r;
}

std::string format_response(const ServerResponse& res, bool close, bool head_request,
                            std::string* body_out, bool* chunked_out) {
  int status = res.status;
  std::string_view reason = res.reason.empty() ? reason_phrase(status) : res.reason;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  bool has_length = false, has_encoding = false, has_connection = false;
  for (const auto& [name, value] : res.headers) {
    head += name + ": " + value + "\r\n";
    has_length = has_length || ascii_iequals(name, "content-length");
    has_encoding = has_encoding || ascii_iequals(name, "transfer-encoding");
    has_connection = has_connection || ascii_iequals(name, "connection");
  }
  bool no_body = (status >= 100 && status < 200) || status == 204 || status == 304;
  bool chunked = res.chunked && !has_length && !has_encoding && !no_body;
  if (!no_body && !has_length && !has_encoding) {
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  }
  if (close && !has_connection) head += "Connection: close\r\n";
  head += "\r\n";
  *body_out = (no_body || head_request) ? std::string() : res.body;
  *chunked_out = chunked && !head_request;
  return head;
}

std::string chunk_frame(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return out;
}

asio::awaitable<bool> write_response(std::shared_ptr<Link> link, const ServerResponse& res,
                                     bool close, bool head_request) {
  std::string body;
  bool chunked = false;
  std::string head = format_response(res, close, head_request, &body, &chunked);
  if (res.body_chunk == 0 || body.empty()) {
    std::string all = std::move(head);
    if (chunked) {
      if (!body.empty()) all += chunk_frame(body);
      all += "0\r\n\r\n";
    } else {
      all += body;
    }
    bool ok = co_await write_all(link, all);
    co_return ok;
  }
  bool head_written = co_await write_all(link, head);
  if (!head_written) co_return false;
  for (std::size_t at = 0; at < body.size(); at += res.body_chunk) {
    if (res.body_chunk_interval.count() > 0) co_await sleep_for(link->ex, res.body_chunk_interval);
    std::string_view slice = std::string_view(body).substr(at, res.body_chunk);
    std::string piece = chunked ? chunk_frame(slice) : std::string(slice);
    bool written = co_await write_all(link, piece);
    if (!written) co_return false;
  }
  bool ok = true;
  if (chunked) ok = co_await write_all(link, "0\r\n\r\n");
  co_return ok;
}

// Closes after an answer without losing it: a close with unread request bytes in the socket
// makes the kernel send a reset, which can destroy the answer before the client reads it.
// So the write side is shut down first and the rest of the request drained, for at most
// `limit` and 4 MiB: a client that keeps sending must not hold the connection longer.
asio::awaitable<void> linger_close(std::shared_ptr<Link> link, std::chrono::milliseconds limit) {
  link->lingering = true;
  link->mark_waiting();
  link->shutdown_send();
  link->pending.clear();
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  std::size_t drained = 0;
  while (drained < 4 * 1024 * 1024) {
    std::chrono::milliseconds wait = wait_before(until, limit);
    if (wait.count() <= 0) break;
    bool got = co_await read_more(link, wait);
    if (!got) break;
    drained += link->pending.size();
    link->pending.clear();
  }
  link->close();
}

ServerResponse plain_error(int status) {
  ServerResponse r;
  r.status = status;
  r.close = true;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  if (status < 100 || status > 999) return {};
  beast::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  if (r == "<unknown-status>") return {};
  return std::string_view(r.data(), r.size());
}

struct HttpServer::State : std::enable_shared_from_this<State> {
  Options options;
  asio::any_io_executor ex;
  asio::any_io_executor accept_strand;
  std::optional<tcp::acceptor> acceptor;
  tcp protocol = tcp::v4();
  std::shared_ptr<asio::ssl::context> ssl;
  ServerHandlers handlers;
  std::uint16_t port = 0;

  std::atomic<std::uint64_t> next_id{1};
  std::atomic<std::size_t> accepted{0};
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> max_connections{0};  // 0: no cap
  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<Link>> links;

  // Registers a new connection under the cap (see HttpServer::limit_connections); false
  // when it must be closed at once.
  bool admit(const std::shared_ptr<Link>& link);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(std::shared_ptr<Link> link);
  asio::awaitable<void> serve_http(std::shared_ptr<Link> link);
  asio::awaitable<void> serve_websocket(std::shared_ptr<Link> link,
                                        http::request<http::string_body> msg,
                                        ServerRequest request, WebSocketHandlers handlers);
};

namespace {

using State = HttpServer::State;

// Checks the handshake's own requirements so that a request that is not a WebSocket upgrade
// is refused without any answer.
bool is_valid_upgrade(const http::request<http::string_body>& msg) {
  return websocket::is_upgrade(msg) && !msg[http::field::sec_websocket_key].empty() &&
         msg[http::field::sec_websocket_version] == "13";
}

class RawConnection final : public ServerConnection {
 public:
  RawConnection(std::shared_ptr<Link> link, std::shared_ptr<State> server)
      : link_(std::move(link)), server_(std::move(server)) {}

  std::uint64_t id() const override { return link_->id; }
  const std::string& remote_address() const override { return link_->remote; }

  // GCC 12 miscompiles some co_return forms with temporaries: results go through named
  // locals here.
  asio::awaitable<Result<std::string>> peek(std::size_t max, std::chrono::milliseconds timeout) override {
    Result<std::string> out = std::string();
    bool got = !link_->pending.empty();
    bool timed_out = false;
    if (!got) got = co_await read_more(link_, timeout, max > 0 ? max : 1, &timed_out);
    if (got) {
      out = link_->pending.substr(0, max);
    } else if (timed_out) {
      out = fail("timed out");
    }
    co_return out;
  }

  void put_back(std::string bytes) override { link_->pending.insert(0, bytes); }

  asio::awaitable<Result<std::string>> read_some(std::size_t max,
                                                 std::chrono::milliseconds timeout) override {
    Result<std::string> out = std::string();
    if (max == 0) co_return out;
    bool got = !link_->pending.empty();
    bool timed_out = false;
    if (!got) got = co_await read_more(link_, timeout, max, &timed_out);
    if (got) {
      std::string bytes = link_->pending.substr(0, max);
      link_->pending.erase(0, bytes.size());
      out = std::move(bytes);
    } else if (timed_out) {
      out = fail("timed out");
    }
    co_return out;
  }

  asio::awaitable<Status> write(std::string bytes) override {
    bool ok = co_await write_all(link_, bytes);
    Status result;
    if (!ok) result = fail("write failed");
    co_return result;
  }

  void request_read() override { link_->mark_serving(); }
  bool is_closed() const override { return link_->closed; }
  void shutdown_send() override { link_->shutdown_send(); }
  void close() override { link_->close(); }

  asio::awaitable<Result<std::shared_ptr<ServerWebSocket>>> accept_websocket(
      bool answer_pings) override {
    Result<std::shared_ptr<ServerWebSocket>> out = fail("websocket handshake failed");
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(server_->options.header_limit));
    parser.body_limit(0);
    const SteadyTime deadline = std::chrono::steady_clock::now() + server_->options.request_timeout;
    ReadResult got = co_await read_message(link_, parser, server_->options.read_timeout, true, deadline);
    if (got != ReadResult::ok || !is_valid_upgrade(parser.get())) {
      link_->close();
      out = fail("websocket handshake failed: not a WebSocket upgrade");
      co_return out;
    }
    auto msg = parser.release();
    std::shared_ptr<ServerWebSocket> ws =
        co_await detail::accept_websocket(link_, msg, to_request(msg, *link_), server_,
                                  server_->options.handshake_timeout, answer_pings);
    if (ws) {
      link_->mark_serving();
      out = std::move(ws);
    }
    co_return out;
  }

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<State> server_;
};

}  // namespace

// ---------------------------------------------------------------------------------------

bool State::admit(const std::shared_ptr<Link>& link) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  const std::size_t cap = max_connections.load();
  if (cap > 0) {
    std::size_t open = 0;
    std::shared_ptr<Link> longest_waiting;
    std::int64_t longest_since = 0;
    for (auto& [id, weak] : links) {
      auto l = weak.lock();
      if (!l || l->evicted) continue;
      ++open;
      std::int64_t since = l->waiting_since.load();
      if (since != 0 && (!longest_waiting || since < longest_since)) {
        longest_waiting = l;
        longest_since = since;
      }
    }
    if (open >= cap) {
      if (!longest_waiting) return false;
      longest_waiting->evicted = true;
      asio::post(longest_waiting->ex, [longest_waiting] { longest_waiting->close(); });
    }
  }
  links[link->id] = link;
  return true;
}

asio::awaitable<void> State::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    if (stopping || !acceptor->is_open()) co_return;
    error_code ec;
    const int fd = accept_close_on_exec(*acceptor, ec);
    if (fd < 0) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        co_await wait_acceptable(*acceptor);
      } else if (ec != asio::error::connection_aborted && ec != asio::error::interrupted &&
                 ec.value() != EPROTO && ec.value() != EPERM) {
        log::debug(kLogTarget, "accept failed: {}", ec.message());
        // Out of descriptors and the like: do not spin.
        co_await sleep_for(accept_strand, std::chrono::milliseconds(10));
      }
      continue;
    }
    asio::any_io_executor strand = asio::make_strand(ex);
    tcp::socket socket(strand);
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    ++accepted;
    std::uint64_t id = next_id++;
    socket.set_option(tcp::no_delay(true), ec);
    auto remote = socket.remote_endpoint(ec);
    std::string remote_text = ec ? std::string() : endpoint_text(remote);
    std::unique_ptr<Transport> transport;
    if (ssl)
      transport = std::make_unique<TlsTransport>(std::move(socket), ssl);
    else
      transport = std::make_unique<PlainTransport>(std::move(socket));
    auto link = std::make_shared<Link>(strand, std::move(transport), id, std::move(remote_text));
    link->mark_waiting();  // nothing asked yet
    if (!admit(link)) {
      link->close();
      continue;
    }
    asio::co_spawn(strand, self->serve_connection(std::move(link)),
                   [](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       log::warn(kLogTarget, "connection task failed: {}", ex.what());
                     } catch (...) {
                     }
                   });
  }
}

asio::awaitable<void> State::serve_connection(std::shared_ptr<Link> link) {
  auto self = shared_from_this();
  asio::any_io_executor strand = link->ex;
  struct Unregister {
    State* s;
    std::uint64_t id;
    ~Unregister() {
      std::lock_guard lock(s->mu);
      s->links.erase(id);
    }
  } unregister{this, link->id};
  // Closed by the cap or by stop() before this task ran.
  if (link->evicted || stopping) {
    link->close();
    co_return;
  }

  if (ssl) {
    auto state = std::make_shared<int>(0);
    asio::steady_timer timer(strand);
    timer.expires_after(options.handshake_timeout);
    timer.async_wait([state, link](error_code e) {
      if (!e && *state == 0) link->close();
    });
    error_code hs;
    auto token = redirect(hs);
    co_await asio::async_initiate<decltype(token), void(error_code)>(
        [](auto handler, Link* l) { l->transport->handshake(VoidHandler(std::move(handler))); },
        token, link.get());
    *state = 1;
    timer.cancel();
    if (hs) {
      log::debug(kLogTarget, "TLS handshake failed: {}", hs.message());
      link->close();
      co_return;
    }
  }

  bool raw = static_cast<bool>(handlers.raw);
  try {
    if (raw) {
      co_await handlers.raw(std::make_shared<RawConnection>(link, self));
    } else {
      co_await serve_http(link);
    }
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "connection handler failed: {}", e.what());
  }
  // A raw handler that returns leaves the close to us: unread request bytes must not turn
  // its last answer into a reset.
  if (raw && !link->closed && !stopping) co_await linger_close(link, options.linger_timeout);
  link->close();
}

asio::awaitable<void> State::serve_http(std::shared_ptr<Link> link) {
  for (;;) {
    // Idle until the next request's first byte (pipelined bytes may be here already); from
    // that byte on, the whole request has request_timeout. Under the cap the connection gives
    // way to a newcomer until its request is whole.
    link->mark_waiting();
    if (link->pending.empty()) {
      bool got_first = co_await read_more(link, options.idle_timeout);
      if (!got_first) co_return;
    }
    const SteadyTime deadline = std::chrono::steady_clock::now() + options.request_timeout;
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, 0xffffffffu)));
    parser.body_limit(options.body_limit);
    ReadResult got = co_await read_message(link, parser, options.read_timeout, true, deadline);
    if (got == ReadResult::closed) co_return;
    if (got != ReadResult::ok) {
      int status = got == ReadResult::header_too_large ? 431
                   : got == ReadResult::body_too_large ? 413
                                                       : 400;
      ServerResponse refusal = plain_error(status);
      co_await write_response(link, refusal, true, false);
      co_await linger_close(link, options.linger_timeout);
      co_return;
    }

    ServerRequest request = to_request(parser.get(), *link);
    if (handlers.websocket && websocket::is_upgrade(parser.get())) {
      std::optional<WebSocketHandlers> accepted_ws = handlers.websocket(request);
      if (accepted_ws) {
        link->mark_serving();
        co_await serve_websocket(link, parser.release(), std::move(request),
                                 std::move(*accepted_ws));
        co_return;
      }
    }

    if (!parser.is_done()) {
      auto expect = request.header("expect");
      if (expect && ascii_iequals(*expect, "100-continue") && parser.get().version() >= 11) {
        bool written = co_await write_all(link, "HTTP/1.1 100 Continue\r\n\r\n");
        if (!written) co_return;
      }
      parser.eager(true);
      got = co_await read_message(link, parser, options.read_timeout, false, deadline);
      if (got == ReadResult::closed) co_return;
      if (got != ReadResult::ok) {
        int status = got == ReadResult::body_too_large ? 413 : 400;
        ServerResponse refusal = plain_error(status);
        co_await write_response(link, refusal, true, false);
        co_await linger_close(link, options.linger_timeout);
        co_return;
      }
    }
    link->mark_serving();
    request.body = std::move(parser.get().body());
    bool keep_alive = parser.get().keep_alive();
    bool head_request = request.method == "HEAD";

    ServerResponse response;
    if (!handlers.http) {
      response.status = 404;
    } else {
      try {
        response = co_await handlers.http(std::move(request));
      } catch (const std::exception& e) {
        log::warn(kLogTarget, "request handler failed: {}", e.what());
        response = plain_error(500);
      }
    }
    if (response.drop || link->closed) co_return;
    bool close = response.close || !keep_alive || stopping;
    bool written = co_await write_response(link, response, close, head_request);
    if (!written) co_return;
    if (close) {
      co_await linger_close(link, options.linger_timeout);
      co_return;
    }
  }
}

asio::awaitable<void> State::serve_websocket(std::shared_ptr<Link> link,
                                             http::request<http::string_body> msg,
                                             ServerRequest request, WebSocketHandlers h) {
  std::shared_ptr<ServerWebSocket> ws = co_await accept_websocket(
      link, msg, std::move(request), weak_from_this(), options.handshake_timeout,
      h.answer_pings);
  if (!ws) co_return;
  co_await run_websocket(std::move(ws), std::move(h));
}

// ---------------------------------------------------------------------------------------

struct HttpServer::Runner {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  explicit Runner(std::size_t n) : ioc(static_cast<int>(std::max<std::size_t>(n, 1))) {
    work.emplace(ioc.get_executor());
    for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i)
      threads.emplace_back([this] { ioc.run(); });
  }
  void stop_and_join() {
    work.reset();
    ioc.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
  }
  ~Runner() { stop_and_join(); }
};

HttpServer::HttpServer(std::unique_ptr<Runner> runner, std::shared_ptr<State> state)
    : runner_(std::move(runner)), state_(std::move(state)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::bind(Options options,
                                                     asio::any_io_executor executor) {
  error_code ec;
  auto address = asio::ip::make_address(options.address, ec);
  if (ec) return fail("http server: bad address " + options.address + ": " + ec.message());
  if (!address.is_loopback())
    return fail("http server: refusing to listen on a non-loopback address " + options.address);

  // Declared before the state so that on failure the state (an acceptor on the runner's
  // io_context) goes first.
  std::unique_ptr<Runner> runner;
  auto state = std::make_shared<State>();
  std::shared_ptr<asio::ssl::context> ssl;
  if (options.tls) {
    ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    ssl->use_certificate_chain(asio::buffer(options.tls->cert_pem), ec);
    if (ec) return fail("http server: bad TLS certificate: " + ec.message());
    ssl->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) return fail("http server: bad TLS key: " + ec.message());
  }

  if (!executor) {
    runner = std::make_unique<Runner>(options.threads);
    executor = runner->ioc.get_executor();
  }
  state->ex = executor;
  state->accept_strand = asio::make_strand(executor);
  state->ssl = std::move(ssl);
  state->acceptor.emplace(state->accept_strand);
  tcp::endpoint endpoint(address, options.port);
  auto& acc = *state->acceptor;
  state->protocol = endpoint.protocol();
  open_close_on_exec(acc, endpoint.protocol(), ec);
  // Accepts are made here with accept4 (close-on-exec) and must never block the loop.
  if (!ec) acc.non_blocking(true, ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string text = "http server: cannot listen on " + endpoint_text(endpoint) + ": " +
                       ec.message();
    state->acceptor.reset();
    return fail(text);
  }
  state->port = acc.local_endpoint(ec).port();
  state->options = std::move(options);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(runner), std::move(state)));
}

HttpServer::~HttpServer() {
  stop();
  if (runner_) runner_->stop_and_join();
  // The state goes before the io_context it was made on (members are destroyed in reverse
  // order: state_, then runner_).
}

void HttpServer::start(ServerHandlers handlers) {
  if (state_->started.exchange(true)) return;
  state_->handlers = std::move(handlers);
  asio::co_spawn(state_->accept_strand, state_->accept_loop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error(kLogTarget, "accept loop failed: {}", ex.what());
    } catch (...) {
    }
  });
}

void HttpServer::limit_connections(std::size_t cap) { state_->max_connections = cap; }

void HttpServer::stop() {
  auto state = state_;
  std::vector<std::shared_ptr<Link>> open;
  {
    std::lock_guard lock(state->mu);
    if (state->stopping.exchange(true)) return;
    for (auto& [id, weak] : state->links)
      if (auto l = weak.lock()) open.push_back(std::move(l));
  }
  asio::post(state->accept_strand, [state] {
    error_code ec;
    if (state->acceptor) state->acceptor->close(ec);
  });
  for (auto& l : open) asio::post(l->ex, [l] { l->close(); });
}

std::uint16_t HttpServer::port() const { return state_->port; }
const std::string& HttpServer::address() const { return state_->options.address; }
bool HttpServer::tls() const { return state_->ssl != nullptr; }
std::size_t HttpServer::connections_accepted() const { return state_->accepted; }
std::size_t HttpServer::connections_open() const {
  std::lock_guard lock(state_->mu);
  return state_->links.size();
}

}  // namespace quorvel::net
