#pragma once
// Who owns the program at the far end of a TCP connection to this machine, read from the
// kernel's socket tables (/proc/net/tcp and tcp6). A connection to a loopback port reaches
// whichever program bound it first, and on a machine several users share that may be
// another user's: what is sent to a local peer with a secret is checked against this first.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::net {

// The uid of the socket whose local end is peer_ip:peer_port and whose remote end is
// local_ip:local_port (the far side of our connection from local_ip:local_port), or none
// when the tables hold no such socket or the addresses do not parse. An IPv4 connection
// is also found on an IPv6 socket that took it as an IPv4-mapped address.
std::optional<std::uint32_t> tcp_peer_owner(std::string_view peer_ip, int peer_port, std::string_view local_ip,
                                            int local_port);

}  // namespace quorvel::net
