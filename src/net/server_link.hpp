#pragma once
// Internal to the server base (http_server.cpp, ws_server.cpp): one accepted connection's
// I/O state behind a non-template transport, and the stream type Beast reads and writes
// through. Not a facade: includes Asio; include it only from those two files.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "net/http_server.hpp"

namespace quorvel::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using ReadHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using VoidHandler = asio::any_completion_handler<void(error_code)>;
using ConstBuffers = std::vector<asio::const_buffer>;
using HttpRequestMessage = http::request<http::string_body>;

// Transport: the accepted socket, plain or TLS.

class Transport {
 public:
  virtual ~Transport() = default;
  virtual tcp::socket& socket() = 0;
  virtual void read_some(asio::mutable_buffer buffer, ReadHandler handler) = 0;
  virtual void write_some(ConstBuffers buffers, ReadHandler handler) = 0;
  virtual void handshake(VoidHandler handler) = 0;  // TLS server handshake
  virtual void shutdown(VoidHandler handler) = 0;   // TLS close_notify
};

// Follows the WebSocket frames the server writes, so that a silent peer can leave out its
// pong frames (Beast answers every ping itself). Server frames are never masked.
class PongFilter {
 public:
  bool active = false;

  bool at_frame_start() const { return payload_left_ == 0 && have_ == 0 && swallow_left_ == 0; }
  std::size_t swallow_left() const { return swallow_left_; }

  // Bytes of a pong frame at the start of buffers (0: not a pong).
  static std::size_t pong_size(const ConstBuffers& buffers) {
    std::array<unsigned char, 2> b{};
    std::size_t got = 0;
    for (const auto& buf : buffers) {
      auto* p = static_cast<const unsigned char*>(buf.data());
      for (std::size_t i = 0; i < buf.size() && got < 2; ++i) b[got++] = p[i];
      if (got == 2) break;
    }
    if (got < 2 || (b[0] & 0x0f) != 0x0a) return 0;
    return 2 + (b[1] & 0x7f) + ((b[1] & 0x80) ? 4 : 0);
  }

  std::size_t swallow(std::size_t total, std::size_t frame) {
    std::size_t n = std::min(total, frame);
    swallow_left_ = frame - n;
    return n;
  }
  std::size_t continue_swallow(std::size_t total) {
    std::size_t n = std::min(total, swallow_left_);
    swallow_left_ -= n;
    return n;
  }

  // Accounts for n bytes written from the front of buffers.
  void written(const ConstBuffers& buffers, std::size_t n) {
    for (const auto& buf : buffers) {
      auto* p = static_cast<const unsigned char*>(buf.data());
      std::size_t len = std::min(buf.size(), n);
      n -= len;
      std::size_t i = 0;
      while (i < len) {
        if (payload_left_ > 0) {
          std::size_t k = static_cast<std::size_t>(
              std::min<std::uint64_t>(payload_left_, len - i));
          payload_left_ -= k;
          i += k;
          continue;
        }
        header_[have_++] = p[i++];
        if (have_ == 2) {
          unsigned len7 = header_[1] & 0x7f;
          need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
        }
        if (have_ >= 2 && have_ == need_) {
          unsigned len7 = header_[1] & 0x7f;
          std::uint64_t payload = len7;
          if (len7 == 126) payload = (std::uint64_t(header_[2]) << 8) | header_[3];
          if (len7 == 127) {
            payload = 0;
            for (int k = 0; k < 8; ++k) payload = (payload << 8) | header_[2 + k];
          }
          payload_left_ = payload;
          have_ = 0;
          need_ = 2;
        }
      }
      if (n == 0) break;
    }
  }

 private:
  std::uint64_t payload_left_ = 0;
  std::array<unsigned char, 14> header_{};
  std::size_t have_ = 0;
  std::size_t need_ = 2;
  std::size_t swallow_left_ = 0;
};

// Everything one connection's I/O shares. Used only on the connection's strand.
struct Link : std::enable_shared_from_this<Link> {
  Link(asio::any_io_executor strand, std::unique_ptr<Transport> t, std::uint64_t id_,
       std::string remote_)
      : ex(std::move(strand)), transport(std::move(t)), id(id_), remote(std::move(remote_)) {}

  asio::any_io_executor ex;
  std::unique_ptr<Transport> transport;
  std::uint64_t id;
  std::string remote;
  std::string pending;  // bytes read but not consumed yet; served first by reads
  PongFilter filter;
  bool closed = false;
  bool lingering = false;  // the last answer is out; what still comes is drained
  // Read by the accept loop under the cap: since when the connection has been open without a
  // whole request (accepted, or kept alive or lingering after an answer; steady clock ticks),
  // 0 while a whole request is being served; and whether the cap has already chosen it to
  // give way. Bytes of a request do not count until the request is whole: a client that
  // trickles them must not hold its place against one that asks promptly.
  std::atomic<std::int64_t> waiting_since{0};
  std::atomic<bool> evicted{false};

  void mark_waiting() {
    std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    waiting_since.store(now > 0 ? now : 1);
  }
  void mark_serving() { waiting_since.store(0); }

  void read_some(asio::mutable_buffer buffer, ReadHandler handler) {
    if (!pending.empty() && buffer.size() > 0) {
      std::size_t n = std::min(buffer.size(), pending.size());
      std::memcpy(buffer.data(), pending.data(), n);
      pending.erase(0, n);
      complete_later(std::move(handler), error_code(), n);
      return;
    }
    transport->read_some(buffer, std::move(handler));
  }

  void write_some(ConstBuffers buffers, ReadHandler handler) {
    if (!filter.active) {
      transport->write_some(std::move(buffers), std::move(handler));
      return;
    }
    std::size_t total = asio::buffer_size(buffers);
    if (filter.swallow_left() > 0) {
      complete_later(std::move(handler), error_code(), filter.continue_swallow(total));
      return;
    }
    if (filter.at_frame_start()) {
      if (std::size_t frame = PongFilter::pong_size(buffers); frame > 0) {
        complete_later(std::move(handler), error_code(), filter.swallow(total, frame));
        return;
      }
    }
    auto self = shared_from_this();
    ConstBuffers copy = buffers;
    transport->write_some(
        std::move(buffers),
        asio::bind_executor(ex, [self, copy = std::move(copy), h = std::move(handler)](
                                    error_code ec, std::size_t n) mutable {
          self->filter.written(copy, n);
          std::move(h)(ec, n);
        }));
  }

  void complete_later(ReadHandler handler, error_code ec, std::size_t n) {
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  void cancel() {
    error_code ec;
    transport->socket().cancel(ec);
  }
  void shutdown_send() {
    error_code ec;
    transport->socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() {
    closed = true;
    error_code ec;
    transport->socket().close(ec);
  }
};

template <class Buffers>
asio::mutable_buffer first_mutable(const Buffers& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::mutable_buffer b(*it);
    if (b.size() > 0) return b;
  }
  return asio::mutable_buffer();
}

template <class Buffers>
ConstBuffers gather(const Buffers& buffers) {
  ConstBuffers out;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer b(*it);
    if (b.size() > 0) out.push_back(b);
  }
  return out;
}

// The stream Beast reads and writes: a handle on the Link.
class Stream {
 public:
  using executor_type = asio::any_io_executor;
  explicit Stream(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  executor_type get_executor() const noexcept { return link_->ex; }
  Link& link() const { return *link_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Link* link, asio::mutable_buffer b) {
          link->read_some(b, ReadHandler(std::move(handler)));
        },
        token, link_.get(), first_mutable(buffers));
  }

  template <class ConstBufferSeq, class Token>
  auto async_write_some(const ConstBufferSeq& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Link* link, ConstBuffers b) {
          link->write_some(std::move(b), ReadHandler(std::move(handler)));
        },
        token, link_.get(), gather(buffers));
  }

 private:
  std::shared_ptr<Link> link_;
};

// Beast's customisation points for a stream type of our own.
inline void beast_close_socket(Stream& s) { s.link().close(); }

inline void teardown(beast::role_type, Stream& s, error_code& ec) {
  s.link().close();
  ec = {};
}

// After the close handshake: TLS close_notify, then the socket closes. A peer that never
// answers the close_notify gets a second, then the socket closes anyway.
template <class TeardownHandler>
void async_teardown(beast::role_type, Stream& s, TeardownHandler&& handler) {
  Link* link = &s.link();
  VoidHandler done(std::forward<TeardownHandler>(handler));
  auto timer = std::make_shared<asio::steady_timer>(link->ex);
  timer->expires_after(std::chrono::seconds(1));
  timer->async_wait([self = link->shared_from_this()](error_code ec) {
    if (!ec) self->close();
  });
  link->transport->shutdown(asio::bind_executor(
      link->ex, [self = link->shared_from_this(), timer, done = std::move(done)](error_code) mutable {
        timer->cancel();
        self->shutdown_send();
        self->close();
        std::move(done)(error_code());
      }));
}


inline auto redirect(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// ws_server.cpp: the WebSocket handshake on a connection whose upgrade request has been
// parsed (nullptr when it fails; the connection is then closed), and the session loop of a
// WebSocket served through WebSocketHandlers. server_alive expires with the server: calls
// on the WebSocket are then no-ops.
asio::awaitable<std::shared_ptr<ServerWebSocket>> accept_websocket(
    std::shared_ptr<Link> link, const HttpRequestMessage& msg, ServerRequest request,
    std::weak_ptr<const void> server_alive, std::chrono::milliseconds handshake_timeout,
    bool answer_pings);
asio::awaitable<void> run_websocket(std::shared_ptr<ServerWebSocket> ws,
                                    WebSocketHandlers handlers);

}  // namespace quorvel::net::detail
