#pragma once
// An HTTP/1.1 client that keeps its connections warm and never sends a request twice behind
// the caller's back: the exchange client's road for every REST request, orders included.
// Beast and Asio SSL stay inside keepalive_client.cpp.
//
// Connections are pooled per host (and proxy): a request takes the most recently used idle
// connection, or opens a new one when none is idle (so one connection per host, more only
// while requests run at once). An idle connection is dropped when the server closes it, after
// `idle_timeout`, and beyond `max_idle_per_host`.
//
// Sending again: a request goes out a second time only when the reused connection it was
// sent on turned out dead and
//   - no byte of the request was written to it (it provably never left), or
//   - it is a GET or HEAD and no byte of the answer had arrived (reads are safe to repeat).
// Anything else that fails after a byte of it was written is reported with
// SendOutcome::may_have_reached_server set: the caller decides (an order is settled by a read,
// never sent again). Redirects are not followed: a 3xx answer is handed back as it is.
//
// A KeepAliveClient is a cheap handle: copies share its pools and may be used from any thread.
// Its I/O runs on a strand of the executor given to create(), or (io_on_callers_context) of the
// awaiting task's io_context; the awaiting task may run on any context (its answer is handed
// back through a gate of that context, so a runtime that goes away while its task waits is
// never touched again). Cancelling the awaiting task abandons the request: its connection is
// closed, never reused.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/http_types.hpp"

namespace quorvel::net {

struct KeepAliveOptions {
  std::chrono::milliseconds connect_timeout{10'000};  // resolve, TCP, proxy and TLS set-up
  std::chrono::milliseconds total_timeout{30'000};    // connect, send and the whole answer
  std::chrono::seconds idle_timeout{90};              // an idle connection older is closed
  std::size_t max_idle_per_host = 10;                 // idle connections kept per host
  std::chrono::seconds tcp_keepalive{60};             // TCP keep-alive idle time and interval
  std::optional<std::filesystem::path> ca_file;       // PEM bundle; unset: the system's store
  // "http://host:port" (HTTP CONNECT), "socks5://" or "socks5h://" (remote name resolution);
  // credentials may be in the URL. Other schemes cannot be carried (see carries()).
  std::optional<std::string> proxy;
  // No proxy set: follow http_proxy / https_proxy / all_proxy / no_proxy of the environment.
  bool use_environment_proxy = false;
  std::uint64_t max_body_bytes = 64ull << 20;  // default limit of an answer's body
  std::string user_agent = "quorvel";
  // true: a request runs its I/O on the awaiting task's own io_context, with a pool of that
  // context (no hand-over to another thread and back: lower latency), closed when the context
  // shuts down. The executor given to create() serves tasks on other kinds of context.
  bool io_on_callers_context = false;
};

class KeepAliveClient {
 public:
  // Fails on options that cannot work: a proxy that is not a URL, a CA file that does not
  // exist or does not load.
  static Result<KeepAliveClient> create(boost::asio::any_io_executor executor, KeepAliveOptions options = {});

  // Whether this client can carry a request to `url`: http:// or https://, reached directly
  // or through a proxy it speaks (HTTP CONNECT, SOCKS5). Callers send the rest another way.
  bool carries(std::string_view url) const;

  // One request; any status is an answer. Failures are "HTTP request failed: <cause>"; a
  // time-out's cause contains "timed out" (is_timeout_error). The body's own time limits
  // (HttpRequest::body_timeout, error_body_timeout) count from the arrival of the answer's
  // head, and with report_body_errors an answer whose body fails after its head comes back
  // with body_error, as HttpClient does. Downloads to a file are not supported.
  // HttpRequest::reuse_connection = false opens a fresh connection and closes it afterwards;
  // follow_redirects is ignored (never followed).
  boost::asio::awaitable<SendOutcome> send_outcome(HttpRequest request) const;
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request) const;

  const KeepAliveOptions& options() const;
  // Connections opened so far, and connections idle in the pool now (for reuse checks).
  std::uint64_t connections_opened() const;
  std::size_t idle_connections() const;

  struct Engine;
  struct Owner;

 private:
  explicit KeepAliveClient(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace quorvel::net
