#pragma once
// Name resolution and a plain TCP connect as a connectivity check sees them: the resolved
// addresses as text and the two ends of a test connection, each step under a time limit of
// the injectable clock. When the limit runs out first the step is abandoned at once (the
// resolver or the connect is cancelled behind it) and the answer says it timed out.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::net {

// The two ends of a connection, "address:port" ("[v6]:port"), or "unknown" when unreadable.
struct TcpEnds {
  std::string local;
  std::string peer;
};

// The system resolver's socket addresses of host and port, as text, in the resolver's order
// (empty when it found none). An error is the resolver's own message.
runtime::Task<runtime::Timed<Result<std::vector<std::string>>>> resolve_addresses(
    runtime::Clock& clock, std::string host, std::uint16_t port, runtime::Clock::duration limit);

// Resolves host and port again and connects (first address that takes it), reads both ends
// and closes the connection. An error is the resolver's or the connect's own message.
runtime::Task<runtime::Timed<Result<TcpEnds>>> probe_tcp_connect(runtime::Clock& clock, std::string host,
                                                                 std::uint16_t port, runtime::Clock::duration limit);

}  // namespace quorvel::net
