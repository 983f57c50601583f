/*
 * Turns proxy settings into something a connection can be made from, and decides whether a host
 * goes through a proxy at all. The environment lookup tests the exclusion list first, so a
 * matching host gets no proxy whatever the other variables hold. Its result is the variable's raw
 * text: normalising adds a missing scheme and rejects unsupported ones, and parsing then splits
 * the URL into host, port and credentials. Nothing is cached, so each lookup reads the environment
 * afresh.
 */
#include "net/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <cstdlib>
#include <vector>

#include "net/http_types.hpp"

namespace quorvel::net {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A variable set to nothing counts as unset, so lookups fall through to the next name.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// One no_proxy entry against a host (name or IP address, brackets stripped).
bool no_proxy_entry_matches(std::string_view entry, std::string_view host) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  // The error code picks the branch: an IP host is compared only with addresses and ranges, never
  // by name suffix.
  const ip::address host_ip = ip::make_address(std::string(host), ec);
  if (!ec) {
    entry = strip_brackets(entry);
    std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) {
      ip::address e = ip::make_address(std::string(entry), ec);
      return !ec && e == host_ip;
    }
    ip::address base = ip::make_address(std::string(entry.substr(0, slash)), ec);
    if (ec) return false;
    std::string bits_text(entry.substr(slash + 1));
    // At most three digits pass, so std::stoi cannot throw; the range is checked per address
    // family below.
    if (bits_text.empty() || bits_text.size() > 3 ||
        bits_text.find_first_not_of("0123456789") != std::string::npos)
      return false;
    int bits = std::stoi(bits_text);
    if (base.is_v4() && host_ip.is_v4()) {
      if (bits > 32) return false;
      std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
      return (base.to_v4().to_uint() & mask) == (host_ip.to_v4().to_uint() & mask);
    }
    if (base.is_v6() && host_ip.is_v6()) {
      if (bits > 128) return false;
      auto a = base.to_v6().to_bytes();
      auto b = host_ip.to_v6().to_bytes();
      // Compares byte by byte while prefix bits remain: /20 uses masks 0xff, 0xff and 0xf0, then
      // stops.
      for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
        if ((a[static_cast<std::size_t>(i)] & mask) != (b[static_cast<std::size_t>(i)] & mask)) return false;
      }
      return true;
    }
    return false;
  }
  // A name: the entry itself and its subdomains; a leading dot and a trailing dot are ignored.
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (entry.empty()) return false;
  if (ascii_iequals(entry, host)) return true;
  // The dot check keeps matches on label boundaries: example.com covers api.example.com but not
  // badexample.com.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         ascii_iequals(host.substr(host.size() - entry.size()), entry);
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t end = list.find_first_of(", ", at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    // A star excludes every host only when it stands alone; beside other entries it is skipped.
    if (entry == "*" && list.find_first_not_of(" ,*") == std::string_view::npos) return true;
    if (!entry.empty() && entry != "*" && no_proxy_entry_matches(entry, host)) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

Result<std::string> normalise_proxy(const std::string& proxy) {
  // A bare host:port is taken as an HTTP proxy. The parsed view points into this string, which
  // must outlive it.
  std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  auto parsed = boost::urls::parse_uri(url);
  bool ok = parsed.has_value() && parsed->has_authority() && !parsed->host().empty();
  if (ok) {
    std::string scheme = lower(parsed->scheme());
    ok = scheme == "http" || scheme == "https" || scheme == "socks4" || scheme == "socks4a" ||
         scheme == "socks5" || scheme == "socks5h";
  }
  if (!ok) return fail("Invalid proxy URL: " + mask_url_credentials(proxy));
  return url;
}

Result<ProxyEndpoint> parse_proxy(std::string_view normalised_url) {
  auto parsed = boost::urls::parse_uri(normalised_url);
  if (!parsed || !parsed->has_authority() || parsed->host().empty())
    return fail("Invalid proxy URL: " + mask_url_credentials(normalised_url));
  const auto& u = *parsed;
  ProxyEndpoint p;
  p.scheme = lower(u.scheme());
  // Going by host type yields IPv6 addresses without their URL brackets.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      p.host = u.host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      p.host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      p.host = u.host_name();
      break;
    default:
      return fail("Invalid proxy URL: " + mask_url_credentials(normalised_url));
  }
  if (u.has_port()) {
    p.port = std::string(u.port());
  } else if (p.scheme.rfind("socks", 0) == 0) {
    p.port = "1080";
  } else {
    p.port = p.scheme == "https" ? "443" : "80";
  }
  if (u.has_userinfo()) {
    // These accessors undo percent-encoding, so p%40ss becomes p@ss.
    p.user = u.user();
    p.password = u.password();
  }
  return p;
}

std::optional<std::string> environment_proxy_for(std::string_view scheme, std::string_view host) {
  host = strip_brackets(host);
  std::optional<std::string> no_proxy = env("no_proxy");
  if (!no_proxy) no_proxy = env("NO_PROXY");
  if (no_proxy && no_proxy_matches(*no_proxy, host)) return std::nullopt;

  const std::string name = lower(scheme) + "_proxy";
  std::optional<std::string> proxy = env(name.c_str());
  // Uppercase HTTP_PROXY is never consulted, since under CGI it carries a request's Proxy header.
  // For https the order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY.
  if (!proxy && name != "http_proxy") {
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    proxy = env(upper.c_str());
  }
  if (!proxy) proxy = env("all_proxy");
  if (!proxy) proxy = env("ALL_PROXY");
  return proxy;
}

}  // namespace quorvel::net
