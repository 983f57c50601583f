#pragma once
// The records of the HTTP client facade. Small on purpose: no curl, no Beast, no Asio here,
// so every module can include it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace quorvel::net {

// Header fields in wire order; a repeated name is kept as separate entries, in order.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of a header, name compared case-insensitively; nullopt when absent.
// ASCII letters compared without regard to case (header and scheme names).
bool ascii_iequals(std::string_view a, std::string_view b);

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);
// Every value of a header, in wire order.
std::vector<std::string> header_values(const HttpHeaders& headers, std::string_view name);

// Called while a download runs: bytes written so far, and the announced total when the
// server sent one. Runs on the client's own strand: keep it short, and thread-safe.
using ProgressCallback = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Build it as a named local before `co_await client.send(request)`: GCC 12 miscompiles
// braced temporaries inside a co_await expression.
struct HttpRequest {
  std::string method = "GET";  // any token: GET, POST, PUT, DELETE, PATCH, HEAD, ...
  std::string url;             // http:// or https:// only
  HttpHeaders headers;         // sent in this order; repeated names allowed
  std::string body;            // sent when non-empty, and always for POST/PUT/PATCH

  std::optional<std::chrono::milliseconds> timeout;          // whole exchange; else the client's
  std::optional<std::chrono::milliseconds> connect_timeout;  // else the client's
  // Largest response body accepted. Unset: the client's max_body_bytes for bodies kept in
  // memory, no limit for downloads to a file. A larger body fails the request.
  std::optional<std::uint64_t> max_body_bytes;

  // Time limits for the body, counted from the arrival of the final answer's head: of a 2xx
  // answer, and of one with any other status. Unset: only `timeout` bounds it.
  std::optional<std::chrono::milliseconds> body_timeout;
  std::optional<std::chrono::milliseconds> error_body_timeout;
  // false: a failure while the body of the final answer is read (cut off, unreadable, later
  // than its limit, too large) fails the request like a failed send. true: the answer comes
  // back with its status and headers, an empty body and `body_error` set, so the caller can
  // tell a request that was answered from one that never was.
  bool report_body_errors = false;

  bool reuse_connection = true;  // false: a fresh connection, closed after this request
  // For a peer on this machine that is trusted with a secret: once the connection stands and
  // before any byte of the request is written, the socket at its far end must belong to this
  // process's user or to root (the kernel's socket tables say whose it is). Otherwise, or
  // when its owner cannot be found, the request fails with nothing sent
  // (is_peer_owner_refusal). Another user of the machine may have bound the port first.
  // HttpClient only (KeepAliveClient does not check it).
  bool require_same_user_peer = false;
  // Off: a 3xx answer comes back as it is (the caller sees its status and Location). On: up
  // to 10, never from https to http (a request sent over TLS never goes on in clear).
  bool follow_redirects = false;

  // When set and the answer is 2xx, the body is streamed to this file (written beside it
  // under a temporary name, synced and renamed into place only when complete) and
  // HttpResponse::body stays empty. Other statuses keep their body in memory.
  std::optional<std::filesystem::path> download_to;
  ProgressCallback on_progress;
};

struct HttpResponse {
  int status = 0;
  std::string reason;    // as the server sent it; the standard phrase when it sent none (HTTP/2)
  HttpHeaders headers;   // of the final answer (after redirects), wire order, repeats kept
  std::string body;      // empty when streamed to a file
  std::uint64_t body_bytes = 0;  // size of the body received (also for downloads)
  // Only with HttpRequest::report_body_errors: why the body could not be read (a time-out's
  // text contains "timed out", see is_timeout_error).
  std::optional<std::string> body_error;

  std::optional<std::string> header(std::string_view name) const {
    return header_value(headers, name);
  }
  bool ok() const { return status >= 200 && status < 300; }
};

// One request's result, and for a failure whether the request may have reached the server.
// A request that no byte of left this machine (name resolution, connect, TLS or proxy set-up
// failed, or the connection was found dead before anything was written) can be sent again
// without risk; one that may have reached the server cannot (an order could be placed twice).
struct SendOutcome {
  Result<HttpResponse> response = fail("HTTP request failed: not sent");
  bool may_have_reached_server = false;  // meaningful for a failure only
};

// The standard reason phrase of a status code ("Too Many Requests"); empty when unknown.
std::string_view canonical_reason(int status);

// True for the error texts of requests that ran out of time (connect or total). Every
// time-out error of the facade contains the phrase "timed out".
bool is_timeout_error(std::string_view error_text);

// True for the error texts of requests refused because the program listening at the far end
// belongs to another user, or its owner could not be found (require_same_user_peer):
// "HTTP request failed: not sent: the program listening on <ip>:<port> belongs to another
// user (uid <uid>)" and "HTTP request failed: not sent: the owner of the program listening
// on <ip>:<port> could not be found".
bool is_peer_owner_refusal(std::string_view error_text);

// A URL fit for a log line: user name and password replaced by "***"
// ("http://***:***@proxy:3128"). Text that does not parse is masked as a whole.
std::string mask_url_credentials(std::string_view url);

}  // namespace quorvel::net
