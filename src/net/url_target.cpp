#include "net/url_target.hpp"

#include <boost/url/parse.hpp>

#include <cctype>
#include <cstring>

namespace quorvel::net {

Result<UrlTarget> parse_url_target(std::string_view url, std::string_view plain, std::string_view secure,
                                   std::string_view context) {
  const std::string prefix(context);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(prefix + ": invalid URL: " + parsed.error().message());
  const auto& u = *parsed;
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  UrlTarget t;
  if (scheme == secure) {
    t.tls = true;
  } else if (scheme != plain) {
    return fail(prefix + ": unsupported scheme \"" + scheme + "\"");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host_name();
      break;
    default:
      return fail(prefix + ": invalid URL: no usable host");
  }
  if (t.host.empty()) return fail(prefix + ": invalid URL: no host");
  t.port = u.has_port() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  t.request_target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    t.request_target += '?';
    t.request_target += u.encoded_query();
  }
  return t;
}

bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace quorvel::net
