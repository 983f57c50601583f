#pragma once
// The byte-level rules of the core's local interface, free of any network code: where a
// request head ends, its request line and header values, the CORS lines of an origin, the
// query string, the body a route receives and the fixed answer frame. The connection task
// (listener.cpp) reads and writes the bytes; everything it decides on goes through here.
//
// Texts are the request's bytes decoded as UTF-8, an invalid byte becoming U+FFFD; the
// markers searched for ("\r\n\r\n", "\n\n", ':') are ASCII and keep their places under that
// decoding, so offsets found in the raw buffer and in the text agree up to the head end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::core::local_api {

// Limits of one connection.
inline constexpr std::size_t kPeekBytes = 4096;
inline constexpr std::size_t kReadChunk = 4096;
// Reading of the head stops once more than this many bytes are buffered.
inline constexpr std::size_t kHeadLimit = 16383;
inline constexpr std::uint64_t kMaxBodyBytes = 2'097'152;

// The raw answers written before a request is routed.
inline constexpr std::string_view kRawForbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kRawHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The bytes as UTF-8, each byte that does not start a well-formed sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The offset just after the head: after the first "\r\n\r\n", else after the first "\n\n".
std::optional<std::size_t> find_head_end(std::string_view bytes);

// True when the lower-cased bytes hold "upgrade: websocket" (the WebSocket path).
bool mentions_websocket_upgrade(std::string_view bytes);

struct RequestLine {
  std::string method;
  std::string path;  // with its query string
};
// The first two blank-separated words of the first line (up to the first line feed); none
// when it has fewer than two.
std::optional<RequestLine> parse_request_line(std::string_view head);

// The trimmed value of the first header line whose name equals `name` ignoring ASCII case,
// looked for in the head part of `text` (before the first "\r\n\r\n", else "\n\n").
std::optional<std::string> find_header_value(std::string_view text, std::string_view name);

// The CORS lines for an answer: none when the origin is refused (an empty Origin header
// included), "" when no Origin header was sent, else the four lines, each ending "\r\n".
std::optional<std::string> cors_headers_for_origin(const std::optional<std::string>& origin);

// A declared Content-Length: the trimmed value as an unsigned decimal integer (one leading
// "+" allowed); none when it is missing or does not read as one.
std::optional<std::uint64_t> parse_content_length(const std::optional<std::string>& value);

// The part of the path after its first "?", split at "&", each piece at its first "=" (a
// piece without one has an empty value). Nothing is decoded.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view path);

// %XX sequences decoded (hex digits of either case); a "%" not followed by two hex digits
// stays as it is, and so does "+". None when the result is not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// The value of the first "secret" query key, percent-decoded (a value that does not decode
// is empty); none when there is no such key.
std::optional<std::string> query_secret(std::string_view path);

// The token of an Authorization value: the rest after "Bearer " or "bearer ", else the
// whole value; trimmed.
std::string authorization_token(std::string_view value);

// The body as the order and command routes receive it: the text after the first
// "\r\n\r\n", else after the first "\n\n"; none without either.
std::optional<std::string> request_body(std::string_view request_text);

// The body as the settings and assets routes cut it: after the first "\r\n\r\n" and before
// the next one (or the end); empty without a "\r\n\r\n".
std::string settings_body(std::string_view request_text);

// Requests that pass without a secret: OPTIONS to any path, GET of /api/health...
bool is_open_request(std::string_view method, std::string_view path);

// Whether a request marks the desktop program as present: panel=DESKTOP anywhere in the
// path, /api/desktop_heartbeat, and /api/orders or /api/balance without panel=PWA.
bool stamps_desktop_presence(std::string_view path);

// One routed answer: "HTTP/1.1 <status>", the JSON content type, the CORS lines, the length,
// Connection: close, an empty line and the body.
std::string frame_answer(std::string_view status, std::string_view cors_lines, std::string_view body);

// The answer for a request refused before it was routed (no CORS lines).
std::string frame_plain_answer(std::string_view status, std::string_view body);

// {"error":"<text>"} with the text escaped as JSON.
std::string error_body(std::string_view text);

}  // namespace quorvel::core::local_api
