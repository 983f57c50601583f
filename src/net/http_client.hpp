#pragma once
// The HTTP client of the whole process: libcurl's multi interface driven by Asio, so requests
// wait without blocking a runtime thread. A HttpClient is a cheap handle: copies share one
// connection pool and may be used from any thread at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "net/http_types.hpp"

namespace quorvel::net {

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};  // connect, send and the whole answer
  // "http://host:port", "https://…", "socks5h://…"; credentials may be in the URL. Unset: no
  // proxy at all, unless use_environment_proxy.
  std::optional<std::string> proxy;
  // Unset proxy: follow http_proxy / https_proxy / no_proxy of the environment instead of
  // going direct.
  bool use_environment_proxy = false;
  std::optional<std::filesystem::path> ca_file;  // PEM bundle; unset: the system's store
  // Open connections kept for reuse. curl keeps one cache per client rather than one per
  // host; the process talks to a handful of hosts, so this is sized as the per-host cap.
  std::size_t max_idle_connections = 10;
  std::size_t max_connections_per_host = 0;  // 0: no limit (requests never queue)
  // Every request but GET and HEAD on a fresh connection, closed after it: curl sends a
  // request again by itself when a reused connection turns out dead, and a write that may
  // have reached the server must never go twice. Reads keep the warm connections.
  bool fresh_connection_for_writes = false;
  std::chrono::seconds idle_timeout{90};     // a pooled connection idle longer is closed
  std::chrono::seconds tcp_keepalive{60};
  std::uint64_t max_body_bytes = 64ull << 20;  // default limit of a body kept in memory
  bool accept_compressed = true;               // gzip/br/zstd, decoded transparently
  // Cookies set by answers are sent with the client's later requests (in memory, for the
  // client's life; shared by its copies).
  bool keep_cookies = false;
  std::string user_agent = "quorvel";
};

class HttpClient {
 public:
  // Fails only on options that cannot work (a proxy that is not a URL, a CA file that does
  // not exist). Every request of this client runs on a strand of `executor`.
  static Result<HttpClient> create(boost::asio::any_io_executor executor,
                                   HttpClientOptions options = {});

  // One request. Never throws; transport failures are "HTTP request failed: <cause>", and
  // a time-out's cause contains "timed out" (is_timeout_error). Any status is a response.
  // Cancelling the awaiting coroutine (e.g. `||` with a timer) aborts the transfer.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;
  // The same, telling for a failure whether the request may have reached the server: false
  // only when curl never got as far as sending it (connect, TLS or proxy set-up failed). A
  // request on a reused connection may be sent twice by curl itself; send what must go out at
  // most once with reuse_connection = false.
  boost::asio::awaitable<SendOutcome> send_outcome(HttpRequest request) const;

  const HttpClientOptions& options() const;
  // Connections opened so far by this client (for reuse checks and benchmarks).
  std::uint64_t connections_opened() const;

  struct Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<Engine> engine_;
};

// The client that was built, or, when building it failed (options that cannot work), a
// client with the default options on the process-wide network thread; the build error is
// dropped. Never fails.
HttpClient http_client_or_default(Result<HttpClient> built);

}  // namespace quorvel::net
