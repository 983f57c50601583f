#pragma once
// A scriptable loopback HTTP(S)/WS(S) server for tests: routes by method and path answer with
// a scripted status, headers, body and delay (or drop the connection), every request is
// recorded, and WebSocket paths hand each connection to the test. The exchange simulator and
// the cloud stand-in grow on it. Built on net::HttpServer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;  // "GET"
  std::string target;  // "/fapi/v1/order?symbol=BTCUSDT&..." as sent
  std::string path;    // "/fapi/v1/order"
  std::string query;   // "symbol=BTCUSDT&..." (raw, not decoded), empty when none
  HeaderList headers;  // in the order received, names as sent
  std::string body;
  std::uint64_t connection_id = 0;  // same id = same TCP connection (reuse checks)
  std::int64_t received_at_us = 0;  // wall clock (µs since the epoch) when the request was whole

  // First value of a header, compared case-insensitively; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;  // empty: the standard reason phrase
  HeaderList headers;  // sent in this order (repeated names allowed)
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before sending the head
  // Sends the head and then the body in slices of body_chunk bytes, body_chunk_interval
  // apart (0 = all at once): a slow body.
  std::size_t body_chunk = 0;
  std::chrono::milliseconds body_chunk_interval{0};
  bool drop_connection = false;  // close the socket without answering
  bool keep_alive = true;        // false: answer with Connection: close and close
};

using RouteHandler = std::function<ScriptedResponse(const RecordedRequest&)>;

// One accepted WebSocket connection. Thread-safe; calls after the peer has gone are no-ops.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_ping(std::string payload = {}) = 0;
  virtual void set_answer_pings(bool answer) = 0;  // false: swallow pings from now on
  virtual void close(int code = 1000, std::string reason = {}) = 0;  // clean close frame
  virtual void drop() = 0;                                          // abrupt TCP close
  virtual bool is_open() const = 0;
  virtual std::string target() const = 0;  // the upgrade request's target (path?query)
  virtual std::size_t pings_received() const = 0;
  virtual std::size_t pongs_received() const = 0;
  virtual std::vector<std::string> messages_received() const = 0;
};

struct WsHandlers {
  std::function<void(std::shared_ptr<WsPeer>)> on_open;
  std::function<void(std::shared_ptr<WsPeer>, const std::string&)> on_message;
  std::function<void(std::shared_ptr<WsPeer>)> on_close;
  bool answer_pings = true;  // false: swallow pings (a silent peer)
  // Each ping (true) or pong (false) the peer sends, with its payload.
  std::function<void(std::shared_ptr<WsPeer>, bool ping, const std::string& payload)> on_control;
};

class ScriptServer {
 public:
  struct Options {
    bool tls = true;
    // Names in the server certificate (issued by TestCa::shared()).
    std::vector<std::string> names{"127.0.0.1", "localhost"};
    std::size_t threads = 2;
    // A connection that sends nothing for this long is closed, also while it idles between
    // kept-alive requests (as servers drop idle connections).
    std::chrono::milliseconds idle_timeout{30000};
    // A request body longer than this is refused with 413 before any route sees it.
    std::size_t body_limit = 2 * 1024 * 1024;
  };

  ScriptServer();  // TLS with default options
  explicit ScriptServer(Options options);
  ~ScriptServer();  // stops and joins its threads
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>" (or http://)
  std::string ws_url() const;    // "wss://127.0.0.1:<port>" (or ws://)

  // Later routes with the same method and path replace earlier ones. Unrouted requests get
  // 404 with an empty body. method "*" matches any method.
  void route(std::string method, std::string path, ScriptedResponse response);
  void route(std::string method, std::string path, RouteHandler handler);
  void websocket(std::string path, WsHandlers handlers);
  // The path and every path below it ("/ws" also takes "/ws/btcusdt@ticker"); an exact
  // websocket() route wins, then the longest tree.
  void websocket_tree(std::string path, WsHandlers handlers);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  std::size_t connections_accepted() const;  // TCP connections so far
  std::vector<std::shared_ptr<WsPeer>> ws_peers() const;  // open WebSocket peers

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
