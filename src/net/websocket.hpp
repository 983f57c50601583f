#pragma once
// WebSocket client for ws:// and wss:// (Beast underneath, kept inside websocket.cpp). A
// WebSocket is a cheap handle: copies share one connection, so one task may read while another
// sends. The connection is dropped (no closing handshake) when the last copy goes.
//
// Incoming frames are read all the time by the connection itself, so pings are answered
// even while nobody calls receive(); text, binary, pong and close arrive through receive()
// in order. Meant for one reading task (several may wait; each message goes to one of them);
// sends may come from any task.
//
// Every call may be cancelled from another task through Asio cancellation (a timer raced with
// `||`, with_timeout, a cancellation signal), also while its result is arriving: the call still
// waits for its operation to end. A cancelled receive() takes nothing ("WebSocket read failed:
// cancelled") and the message it did not take stays queued for the next one. Call it from tasks
// of the runtime the socket was connected on: results are handed back on the calling task's
// executor, so that runtime must not go away first.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_types.hpp"

namespace quorvel::net {

struct WebSocketOptions {
  std::optional<std::filesystem::path> ca_file;  // PEM bundle for wss://; unset: system store
  // Name resolution, TCP connect, TLS handshake and upgrade together.
  std::chrono::milliseconds connect_timeout{10'000};
  // Limit of receive() without an explicit one; unset: wait as long as it takes.
  std::optional<std::chrono::milliseconds> read_timeout;
  std::size_t max_message_bytes = 16u << 20;  // a larger incoming message ends the connection
  std::string user_agent = "quorvel";
  HttpHeaders headers;  // extra headers of the upgrade request
};

struct WebSocketMessage {
  enum class Kind { text, binary, pong, close };
  Kind kind = Kind::text;
  std::string data;    // payload; for close the reason the peer gave
  int close_code = 0;  // for close: the code the peer sent (1000 normal, 1005 none given)
};

class WebSocket {
 public:
  // Connects and completes the upgrade. Errors: "WebSocket connect failed: <cause>"; a
  // time-out's cause contains "timed out". wss:// checks the certificate chain and the host
  // name (or IP) and sends SNI.
  static boost::asio::awaitable<Result<WebSocket>> connect(boost::asio::any_io_executor executor,
                                                           std::string url,
                                                           WebSocketOptions options = {});

  boost::asio::awaitable<Status> send_text(std::string text) const;
  boost::asio::awaitable<Status> send_ping(std::string payload = {}) const;

  // The next message. A close from the peer arrives as Kind::close (a clean end); an abrupt
  // end, a protocol error or a message over the limit is an error "WebSocket read failed:
  // <cause>". After either, every further call fails at once. A time-out ("WebSocket read
  // timed out after <n> ms") leaves the connection as it was: the caller decides.
  boost::asio::awaitable<Result<WebSocketMessage>> receive() const;
  boost::asio::awaitable<Result<WebSocketMessage>> receive(std::chrono::milliseconds timeout) const;

  // Clean close: sends a close frame and waits (bounded) for the peer's answer.
  boost::asio::awaitable<Status> close(int code = 1000, std::string reason = {}) const;
  // Abrupt close of the TCP connection; pending and later calls fail.
  void drop() const;

  // False once the connection ended (either side, clean or not).
  bool is_open() const;

  struct Session;
  struct Owner;

 private:
  explicit WebSocket(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  boost::asio::awaitable<Result<WebSocketMessage>> receive_within(
      std::optional<std::chrono::milliseconds> limit) const;
  std::shared_ptr<Owner> owner_;
};

}  // namespace quorvel::net
