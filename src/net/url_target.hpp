#pragma once
// Where a client request goes, read from its URL, and the checks that keep outside text out
// of the request line and the header fields. Small on purpose: no Asio or Beast here.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::net {

struct UrlTarget {
  bool tls = false;
  std::string host;  // for resolving, SNI and certificate checks (no brackets)
  std::string port;
  bool host_is_ip = false;
  std::string host_header;     // as in the URL, with the port when one was given
  std::string request_target;  // path?query as written in the URL
};

// A URL of the `plain` or `secure` scheme (compared case-insensitively; the secure one takes
// TLS, and port 443 by default, the plain one 80). Errors begin with `context`:
// "<context>: invalid URL: <cause>", "<context>: unsupported scheme \"<scheme>\"".
Result<UrlTarget> parse_url_target(std::string_view url, std::string_view plain, std::string_view secure,
                                   std::string_view context);

// An HTTP token (a method or a header name): visible ASCII and no separator.
bool is_http_token(std::string_view s);

// CR, LF or NUL anywhere in the text.
bool has_line_break(std::string_view s);

}  // namespace quorvel::net
