#pragma once
// Answers whose head arrives but whose body does not, as the exchange reads tell them apart
// from requests that never got an answer: a body cut off halfway (SimFault::cut) and one
// that trickles in slower than the client's time limit (slowly).

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/log.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::testing {

// The fault's answer with its body sent a byte every 1.5 s: later than any short time limit
// a test client sets, while its head comes at once.
inline SimFault slowly(SimFault fault) {
  fault.body_chunk = 1;
  fault.body_chunk_interval = std::chrono::milliseconds(1500);
  return fault;
}

// Error-level log lines that begin with `prefix`.
inline std::size_t error_lines_starting(const log::Capture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : capture.records())
    if (r.level == log::Level::error && std::string_view(r.message).substr(0, prefix.size()) == prefix) ++n;
  return n;
}

}  // namespace quorvel::testing
