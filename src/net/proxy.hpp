#pragma once
// Proxy addresses as the HTTP clients take them: the check of a configured proxy URL, its
// parts, and the proxy the environment names for a host (http_proxy, https_proxy, all_proxy
// and no_proxy, read as curl reads them).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::net {

// The proxy as the clients use it: a scheme is added when missing ("127.0.0.1:8080" becomes
// "http://127.0.0.1:8080"). Schemes: http, https, socks4, socks4a, socks5, socks5h.
// Error: "Invalid proxy URL: <url with credentials masked>".
Result<std::string> normalise_proxy(const std::string& proxy);

struct ProxyEndpoint {
  std::string scheme;    // lower case: "http", "socks5h", ...
  std::string host;      // without brackets
  std::string port;      // the scheme's default when the URL has none (1080 for SOCKS, 80/443)
  std::string user;      // percent-decoded; empty when none
  std::string password;  // percent-decoded
};

// The parts of a normalised proxy URL.
Result<ProxyEndpoint> parse_proxy(std::string_view normalised_url);

// The proxy the environment names for a request to `host` over `scheme` ("http" or "https"),
// nullopt when none applies: no_proxy (or NO_PROXY) first ("*", host names matching
// themselves and their subdomains, IP addresses and CIDR ranges); then <scheme>_proxy (for
// https also HTTPS_PROXY; HTTP_PROXY is never read), then all_proxy / ALL_PROXY.
std::optional<std::string> environment_proxy_for(std::string_view scheme, std::string_view host);

}  // namespace quorvel::net
