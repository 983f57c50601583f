#pragma once
// Whether this machine reaches the internet: the exchange's futures ping, its spot ping and
// the root of a large public web site (the connectivity_probe_url setting), tried one after
// another, each under its own 5 s limit of the client's clock, until one answers 2xx. The
// probes are unsigned, each on a fresh connection, skip the weight gate and the ban
// bookkeeping, and keep no body.
//
// While the exchange ban is in force nothing is sent: the answer is the ban and its time
// left (a ban without a usable end counts as 300 s), so a refusal by the exchange is never
// reported as a missing connection, nor as a working one.

#include <cstdint>
#include <optional>

#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

struct ConnectionTestResult {
  bool connected = false;
  // Set while the exchange ban is in force (no probe was sent): milliseconds left.
  std::optional<std::int64_t> ban_remaining_ms;
};

runtime::Task<ConnectionTestResult> test_connection(const BinanceClient& client);

}  // namespace quorvel::binance
