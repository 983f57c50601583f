#pragma once
// A tiny blocking loopback client for tests that must control the exact bytes on the wire:
// plain TCP or TLS (OpenSSL, certificate and host checked against a given CA), HTTP/1.1
// requests written by hand, answers parsed leniently, and WebSocket frames (masked, as a
// client sends them). Every read and write has a time limit, so a broken server fails the
// test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;  // de-chunked when the answer was chunked
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const;
};

struct WsFrame {
  int opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool fin = true;
  std::string payload;
  // For close frames.
  int close_code() const;
  std::string close_reason() const;
};

class RawClient {
 public:
  struct Options {
    bool tls = false;
    std::filesystem::path ca_file;  // trusted roots for TLS
    std::string host = "127.0.0.1";  // name or IP checked against the certificate
    std::chrono::milliseconds timeout{5000};  // each read and write
  };

  RawClient() = default;
  ~RawClient();
  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Connects to 127.0.0.1:port (and runs the TLS handshake). false with error() on failure.
  bool connect(std::uint16_t port, Options options);
  bool connect(std::uint16_t port) { return connect(port, Options{}); }
  const std::string& error() const { return error_; }

  bool send(std::string_view bytes);
  // What has arrived (waiting up to the time limit for something); empty at the end of the
  // stream, on an error or after the time limit.
  std::string receive_some();
  // true when the server has closed the connection (end of stream or reset) before the
  // time limit, with no further bytes; bytes still buffered count as "not closed".
  bool wait_closed();
  // Bytes the kernel holds for this client that it has not read yet (plain TCP), without
  // reading them: tells a test that the server has started writing.
  std::size_t bytes_waiting() const;

  // Reads one answer. head_request: the answer has no body.
  std::optional<RawResponse> read_response(bool head_request = false);
  // A GET with Host, Connection: keep-alive and the extra headers; then read_response().
  std::optional<RawResponse> get(const std::string& target,
                                 const std::vector<std::pair<std::string, std::string>>& headers =
                                     {});

  // WebSocket: sends the upgrade request and reads the answer; true on 101. The answer is
  // kept in handshake_response().
  bool ws_handshake(const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});
  const RawResponse& handshake_response() const { return handshake_; }
  bool ws_send(int opcode, std::string_view payload, bool fin = true);
  bool ws_send_text(std::string_view text) { return ws_send(1, text); }
  bool ws_send_close(int code, std::string_view reason = {});
  std::optional<WsFrame> ws_read();

  void close();

 private:
  bool fill();  // reads more into buffer_
  bool read_exact(std::size_t n);
  std::optional<std::string> read_line();

  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
  std::string buffer_;
  std::string error_;
  RawResponse handshake_;
};

// Waits (polling, bounded) until pred() is true; false after the limit.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace quorvel::testing

#include <thread>

namespace quorvel::testing {
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace quorvel::testing
