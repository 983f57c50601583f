#include "net/peer_owner.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::net {
namespace {

// An address as the kernel holds it: 4 bytes (IPv4) or 16 (IPv6), in network order.
struct Endpoint {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
  int port = 0;

  bool operator==(const Endpoint& other) const {
    return size == other.size && port == other.port && std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
  }
};

std::optional<Endpoint> parse_ip(std::string_view text, int port) {
  const std::string ip(text);
  Endpoint out;
  out.port = port;
  if (::inet_pton(AF_INET, ip.c_str(), out.bytes.data()) == 1) {
    out.size = 4;
    return out;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), out.bytes.data()) == 1) {
    out.size = 16;
    return out;
  }
  return std::nullopt;
}

// The same IPv4 address as an IPv6 socket that took the connection sees it (::ffff:a.b.c.d).
Endpoint mapped(const Endpoint& v4) {
  Endpoint out;
  out.size = 16;
  out.port = v4.port;
  out.bytes[10] = 0xff;
  out.bytes[11] = 0xff;
  std::memcpy(out.bytes.data() + 12, v4.bytes.data(), 4);
  return out;
}

// The whole text as one unsigned number of the given base, or none (a sign, a blank, a prefix
// or a value past 32 bits included).
std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_hex32(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  return parse_u32(hex, 16);
}

// "0100007F:1F90" or 32 hex digits and a port. The kernel prints each 32-bit word of the
// address as the machine reads it, so the word copied back in machine order gives the
// address bytes in network order on any byte order.
std::optional<Endpoint> parse_table_endpoint(std::string_view field) {
  const std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = field.substr(0, colon);
  const std::string_view port_hex = field.substr(colon + 1);
  if (port_hex.empty() || port_hex.size() > 4) return std::nullopt;
  const std::optional<std::uint32_t> port = parse_u32(port_hex, 16);
  if (!port) return std::nullopt;
  Endpoint out;
  out.port = static_cast<decltype(out.port)>(*port);
  if (address.size() != 8 && address.size() != 32) return std::nullopt;
  out.size = address.size() / 2;
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    const std::optional<std::uint32_t> value = parse_hex32(address.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(out.bytes.data() + word * 4, &*value, 4);
  }
  return out;
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Columns: sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
std::optional<std::uint32_t> find_in_table(const char* table, const Endpoint& local, const Endpoint& remote) {
  std::ifstream in(table);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;  // the header
  while (std::getline(in, line)) {
    const std::vector<std::string_view> fields = split_blanks(line);
    if (fields.size() < 8) continue;
    // A socket in TIME_WAIT is no program's any more and is listed with uid 0.
    if (fields[3] == "06") continue;
    const std::optional<Endpoint> l = parse_table_endpoint(fields[1]);
    if (!l || !(*l == local)) continue;
    const std::optional<Endpoint> r = parse_table_endpoint(fields[2]);
    if (!r || !(*r == remote)) continue;
    if (std::optional<std::uint32_t> uid = parse_u32(fields[7], 10)) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> tcp_peer_owner(std::string_view peer_ip, int peer_port, std::string_view local_ip,
                                            int local_port) {
  const std::optional<Endpoint> peer = parse_ip(peer_ip, peer_port);
  const std::optional<Endpoint> ours = parse_ip(local_ip, local_port);
  if (!peer || !ours || peer->size != ours->size) return std::nullopt;
  if (peer->size == 4) {
    if (auto uid = find_in_table("/proc/self/net/tcp", *peer, *ours)) return uid;
    return find_in_table("/proc/self/net/tcp6", mapped(*peer), mapped(*ours));
  }
  return find_in_table("/proc/self/net/tcp6", *peer, *ours);
}

}  // namespace quorvel::net
