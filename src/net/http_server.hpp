#pragma once
// The loopback HTTP/1.1 and WebSocket server base: a listener on 127.0.0.1 (or ::1), plain or
// TLS, that hands each request to the application as plain records and each accepted
// WebSocket as a small facade. Beast and Asio SSL stay inside http_server.cpp.
//
// Two ways to serve a connection:
// - request level (ServerHandlers::http and ::websocket): the server parses HTTP/1.1 with
//   keep-alive, header and body limits, answers over-limit requests itself (431, 413, 400)
//   and upgrades to WebSocket on any path the application accepts;
// - connection level (ServerHandlers::raw): the application reads and writes the bytes
//   itself (peek, reads with a time limit, writes) and may still run the WebSocket server
//   handshake on the connection. For protocols whose exact wire form the application owns.
//
// Threads: every connection runs on a strand of its own. Handlers run on that strand; the
// ServerWebSocket calls are thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvel::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header in a list, names compared ignoring ASCII case.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// The standard reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view reason_phrase(int status);

// Server certificate chain (leaf first) and its unencrypted private key, as PEM text.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

struct ServerRequest {
  std::string method;  // as sent ("GET")
  std::string target;  // "/fapi/v1/order?symbol=BTCUSDT" as sent
  std::string path;    // target before the first '?'
  std::string query;   // raw text after the first '?', empty when none
  int version = 11;    // 10 or 11
  HeaderList headers;  // in the order received, names as sent
  std::string body;
  std::string remote_address;  // "127.0.0.1:53122"
  std::uint64_t connection_id = 0;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct ServerResponse {
  int status = 200;
  std::string reason;  // empty: the standard phrase
  // Sent in this order, repeated names allowed. The server adds Content-Length (or
  // Transfer-Encoding: chunked) unless the list already has one of them, and
  // Connection: close when it closes afterwards.
  HeaderList headers;
  std::string body;
  bool close = false;    // close the connection after this answer
  bool drop = false;     // close the connection at once, without answering
  bool chunked = false;  // send the body with Transfer-Encoding: chunked
  // A paced body: the head first, then slices of body_chunk bytes, body_chunk_interval
  // apart (0 = the whole body with the head).
  std::size_t body_chunk = 0;
  std::chrono::milliseconds body_chunk_interval{0};
};

struct WsMessage {
  enum class Kind { text, binary, closed };
  Kind kind = Kind::closed;
  std::string data;
  // For closed: the peer's close code (0 when the connection ended without a close frame)
  // and a description of how it ended.
  int close_code = 0;
  std::string reason;
};

// One accepted WebSocket. Thread-safe; calls after the connection has ended are no-ops
// (the awaitable ones report the end).
class ServerWebSocket {
 public:
  virtual ~ServerWebSocket() = default;

  virtual std::uint64_t connection_id() const = 0;
  virtual const ServerRequest& request() const = 0;  // the upgrade request
  virtual bool is_open() const = 0;

  // Queued and sent in call order; a call made on the connection's strand is queued before
  // it returns, so it goes out before a write_text started after it.
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void send_ping(std::string payload = {}) = 0;
  // From the next frame on, answer the peer's pings (true) or only count them (false: a
  // peer gone silent without closing, for tests of half-open connections).
  virtual void set_answer_pings(bool answer) = 0;
  virtual void close(int code = 1000, std::string reason = {}) = 0;  // close handshake
  virtual void drop() = 0;                                          // abrupt TCP close

  // Sends a text frame (after everything queued before it) and waits until it is written.
  virtual boost::asio::awaitable<Status> write_text(std::string text) = 0;
  // The next text or binary message; pings are answered (unless the WebSocket was accepted
  // as silent) and counted meanwhile. One reader at a time; not for WebSockets served
  // through the on_message callback.
  virtual boost::asio::awaitable<WsMessage> read() = 0;

  virtual std::size_t pings_received() const = 0;
  virtual std::size_t pongs_received() const = 0;
};

struct WebSocketHandlers {
  // Callback style: the server reads and calls these on the connection's strand.
  std::function<void(const std::shared_ptr<ServerWebSocket>&)> on_open;
  std::function<void(const std::shared_ptr<ServerWebSocket>&, const WsMessage&)> on_message;
  std::function<void(const std::shared_ptr<ServerWebSocket>&)> on_close;  // once, at the end
  // Coroutine style, instead of on_message: runs after on_open and owns reading (read());
  // the connection closes when it returns.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ServerWebSocket>)> session;
  // false: pings are counted but never answered (a silent peer, for tests of ping time-outs).
  bool answer_pings = true;
  // Every ping (true) or pong (false) the peer sends, with its payload, on the connection's
  // strand: a server that keeps its peers alive by pong must tell an answer from an
  // unsolicited pong, and control frames count towards an incoming message rate.
  std::function<void(const std::shared_ptr<ServerWebSocket>&, bool ping, const std::string& payload)> on_control;
};

// One accepted connection at byte level (ServerHandlers::raw). When the handler returns,
// the server shuts the write side down, drains what the client still sends (bounded, so a
// close never turns the last answer into a reset) and closes; close() closes at once.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  virtual std::uint64_t id() const = 0;
  virtual const std::string& remote_address() const = 0;
  // Waits for at least one byte and returns up to max bytes without consuming them: later
  // reads and the WebSocket handshake see them again. Empty at the end of the stream. Error
  // "timed out" after timeout (zero: no time limit).
  virtual boost::asio::awaitable<Result<std::string>> peek(
      std::size_t max, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) = 0;
  // Up to max bytes; empty at the end of the stream. Error "timed out" after timeout
  // (zero: no time limit).
  virtual boost::asio::awaitable<Result<std::string>> read_some(
      std::size_t max, std::chrono::milliseconds timeout) = 0;
  // Returns bytes already read to the front of the stream: later reads and the WebSocket
  // handshake see them first.
  virtual void put_back(std::string bytes) = 0;
  // The whole request has been read: from here until the handler returns, the connection no
  // longer gives way to a newcomer under the cap (see HttpServer::limit_connections).
  virtual void request_read() = 0;
  // Closed on this side (close(), a newcomer at the cap, the server's stop): a request cut
  // short so is not to be acted on, nothing written reaches the peer.
  virtual bool is_closed() const = 0;
  virtual boost::asio::awaitable<Status> write(std::string bytes) = 0;
  virtual void shutdown_send() = 0;
  virtual void close() = 0;
  // Runs the WebSocket server handshake; it reads the upgrade request itself from the bytes
  // not yet consumed. After it, use the returned WebSocket only (read()/write_text()).
  virtual boost::asio::awaitable<Result<std::shared_ptr<ServerWebSocket>>> accept_websocket(
      bool answer_pings = true) = 0;
};

using HttpHandler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;
// Decides on an upgrade request: handlers to accept it, nullopt to hand it to the HTTP
// handler as an ordinary request.
using WebSocketRoute = std::function<std::optional<WebSocketHandlers>(const ServerRequest&)>;
using ConnectionHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<ServerConnection>)>;

struct ServerHandlers {
  HttpHandler http;          // null: every request is answered 404
  WebSocketRoute websocket;  // null: no upgrades
  ConnectionHandler raw;     // set: takes every connection, the two above are unused
};

class HttpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // loopback only: "127.0.0.1" or "::1"
    std::uint16_t port = 0;             // 0: an ephemeral port
    std::optional<TlsIdentity> tls;
    std::size_t header_limit = 16 * 1024;       // request line and headers, bytes
    std::size_t body_limit = 2 * 1024 * 1024;  // bytes
    std::chrono::milliseconds read_timeout{30000};  // each wait for request bytes
    // The head and body of one request, from its first byte: a client that trickles bytes
    // in under read_timeout still ends here. Over it, the connection closes unanswered.
    std::chrono::milliseconds request_timeout{30000};
    // A connection waiting for its first request, or kept alive for the next one.
    std::chrono::milliseconds idle_timeout{30000};
    // After the last answer the rest of the request is drained (so the close does not turn
    // the answer into a reset) for at most this long.
    std::chrono::milliseconds linger_timeout{1000};
    std::chrono::milliseconds handshake_timeout{10000};  // TLS and WebSocket handshakes
    std::size_t threads = 1;  // own threads, when no executor is given
  };

  // Binds and listens (connections wait in the backlog until start). With an executor the
  // server runs there; without one it runs on options.threads threads of its own.
  static Result<std::unique_ptr<HttpServer>> bind(Options options,
                                                 boost::asio::any_io_executor executor = {});

  ~HttpServer();  // stop(), then joins its own threads
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void start(ServerHandlers handlers);  // once
  // Caps the connections open at once, lingering ones included (0: no cap). A connection
  // accepted at the cap takes the place of the one open longest without a whole request
  // (still reading it however many bytes have come, kept alive for the next one, or
  // lingering after its last answer), which is closed unanswered; so a client that sends a
  // whole request promptly is served however many slow ones hold the slots. With every
  // connection serving a whole request (or a WebSocket), the new one is closed at once,
  // unanswered. A byte-level handler says when its request is whole (request_read; a
  // WebSocket accepted counts too). Applies to connections accepted afterwards.
  void limit_connections(std::size_t cap);
  // Closes the listener and every connection. Handlers of connections still under way may
  // finish on the executor afterwards; with own threads they are joined by the destructor.
  void stop();

  std::uint16_t port() const;
  const std::string& address() const;
  bool tls() const;
  std::size_t connections_accepted() const;  // TCP connections so far
  std::size_t connections_open() const;

  struct State;

 private:
  struct Runner;
  HttpServer(std::unique_ptr<Runner> runner, std::shared_ptr<State> state);
  std::unique_ptr<Runner> runner_;  // own threads; declared first so it goes last
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::net
