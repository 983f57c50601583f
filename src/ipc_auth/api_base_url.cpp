#include "ipc_auth/api_base_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/log.hpp"
#include "ipc_auth/env_value.hpp"
#include "security/text.hpp"
#include "settings.hpp"

namespace quorvel::ipc_auth {
namespace {

constexpr std::string_view log_target = "quorvel_lib::ipc_auth";

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The schemes whose addresses always have a host (file aside, which has rules of its own).
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// An address as far as the cloud check needs it. The parse follows the URL Standard: what
// it refuses is refused here, and every path, query and fragment it takes is taken.
// Two forms it would repair are refused instead, because the address is then used as
// written and other clients read them differently: a web address without "//" before its
// host ("https:api.quorvel.com"), and a backslash before the path.
struct Address {
  std::string scheme;  // lower-cased
  bool has_host = false;
  bool has_userinfo = false;
  std::string_view host;  // as written
};

// A port: digits only (none is allowed), at most 65535.
bool valid_port(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// One part of a host that ends in a number: decimal, octal after a leading 0, hex after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const bool ok = radix == 16 ? is_ascii_hex(c) : is_ascii_digit(c) && (radix == 10 || c < '8');
    if (!ok) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(hex_value(c));
    if (value > 0xFFFF'FFFFull) value = 0x1'0000'0000ull;  // too large either way
  }
  return value;
}

// A host whose last label is a number is an IPv4 address and must be a valid one.
bool valid_if_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? host.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool all_digits = !last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit);
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                   std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
  if (!all_digits && !hex) return true;  // a domain name
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return false;
    const std::uint64_t limit = i + 1 < parts.size() ? 255 : (1ull << (8 * (5 - parts.size()))) - 1;
    if (*n > limit) return false;
  }
  return true;
}

// The host of a web address: not empty, percent-escapes decoded, none of the code points a
// domain may not hold, and a valid IPv4 address when it ends in a number. Names outside
// ASCII are left to the host comparison, which never accepts them.
bool valid_special_host(std::string_view host) {
  if (host.empty()) return false;
  std::string decoded;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && is_ascii_hex(host[i + 1]) &&
        is_ascii_hex(host[i + 2])) {
      decoded += static_cast<char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2]));
      i += 2;
    } else {
      decoded += host[i];
    }
  }
  constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || forbidden.find(c) != std::string_view::npos) return false;
  }
  return valid_if_ipv4(security::ascii_lower(decoded));
}

// An opaque host (schemes other than the web ones): no code point a host may not hold.
bool valid_opaque_host(std::string_view host) {
  constexpr std::string_view forbidden = " #/:<>?@[\\]^|";
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || forbidden.find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::optional<Address> parse_address(std::string_view text) {
  Address out;
  if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && text[colon] != ':') {
    const char c = text[colon];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
    ++colon;
  }
  if (colon >= text.size()) return std::nullopt;
  out.scheme = security::ascii_lower(text.substr(0, colon));
  const bool special = is_special_scheme(out.scheme);
  const bool file = out.scheme == "file";
  std::string_view rest = text.substr(colon + 1);

  if (!rest.starts_with("//")) {
    if (special) return std::nullopt;
    return out;  // a path only: no host
  }
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('\\') != std::string_view::npos) return std::nullopt;

  std::string_view host_port = authority;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    if (file) return std::nullopt;
    out.has_userinfo = true;
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return std::nullopt;
  }

  std::string_view host = host_port;
  std::optional<std::string_view> port;
  if (host_port.starts_with("[")) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host_port.substr(0, close + 1);
    const std::string_view after = host_port.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    const std::string inside(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, inside.c_str(), &addr) != 1) return std::nullopt;
  } else if (const auto c = host_port.find(':'); c != std::string_view::npos) {
    host = host_port.substr(0, c);
    port = host_port.substr(c + 1);
  }
  if (port && (file || !valid_port(*port))) return std::nullopt;
  if (!host.starts_with("[")) {
    if (special && !valid_special_host(host)) return std::nullopt;
    if (!special && !valid_opaque_host(host)) return std::nullopt;
  }
  out.host = host;
  out.has_host = !host.empty();
  return out;
}

bool is_accepted_host(std::string_view host) {
  const std::string lowered = security::ascii_lower(host);
  const std::string domain = security::ascii_lower(settings::vendor_domain());
  return lowered == domain || lowered == "www." + domain || lowered == "api." + domain;
}

}  // namespace

std::string default_api_base_url() {
  return std::string(strip_trailing_slashes(settings::cloud_url()));
}

std::string get_api_base_url(std::optional<std::string_view> explicit_value) {
  std::string candidate;
  if (explicit_value && !security::trim(*explicit_value).empty()) {
    candidate = security::trim(*explicit_value);
  } else if (auto from_env = env_text("API_URL")) {
    candidate = security::trim(*from_env);
  }
  candidate = strip_trailing_slashes(candidate);

  if (candidate.empty() || security::has_space_or_control(candidate)) return default_api_base_url();
  // The configured address itself is always the right one.
  if (candidate == default_api_base_url()) return candidate;

  // A query or a fragment would end up in front of every request's own path and query
  // ("https://host#x" + "/api/sync?..." sends everything to "/" of the host).
  const bool has_query_or_fragment = candidate.find_first_of("?#") != std::string::npos;
  const auto address = has_query_or_fragment ? std::nullopt : parse_address(candidate);
  if (!address) {
    const std::string fallback = default_api_base_url();
    log::warn(log_target, "⚠️ Invalid API_URL rejected; falling back to {}", fallback);
    return fallback;
  }
  // Any user information is refused, even an empty one: a cloud address never carries it.
  if (!address->has_host || address->has_userinfo) {
    const std::string fallback = default_api_base_url();
    log::warn(log_target, "⚠️ Unsafe API_URL authority rejected; falling back to {}", fallback);
    return fallback;
  }
  if (address->scheme != "https" || !is_accepted_host(address->host)) {
    const std::string fallback = default_api_base_url();
    log::warn(log_target, "🚫 Untrusted API_URL '{}' rejected; locked to {}", candidate, fallback);
    return fallback;
  }
  return candidate;
}

}  // namespace quorvel::ipc_auth
