#pragma once
// Client order ids the core makes for its own orders: the badge prefix, the time in ms, "_"
// and a sequence number of this process. The time keeps the order's age readable from its id
// (get_order_time_ms takes the first 13-digit piece); the sequence keeps two orders made in
// one millisecond apart, which the exchange would otherwise refuse as a duplicate (-4116).
//
// The exchange takes 1 to 36 characters of A-Z a-z 0-9 . : / _ - as newClientOrderId; an id
// made here always fits.
//
// Header-only: the remote order jobs and the engine use it alike.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::order_badges {

inline constexpr std::size_t kMaxClientOrderIdLength = 36;

// The exchange's rule for newClientOrderId: ^[\.A-Z\:/a-z0-9_-]{1,36}$.
inline bool is_valid_client_order_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxClientOrderIdLength) return false;
  for (char c : id) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != ':' && c != '/' && c != '_' && c != '-') return false;
  }
  return true;
}

// The next number of the process-wide sequence, from 1; never the same twice in a process.
inline std::uint64_t next_client_order_sequence() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// prefix + now_ms + "_" + the next sequence number, e.g. "quor_man_1700000000000_7". The
// prefix is one of ours (letters, digits and '_', at most 21 characters), so the id holds at
// least one digit of sequence within 36 characters; the sequence is cut to the digits left
// (12 for the longest prefix in use), which a process never runs through.
inline std::string make_client_order_id(std::string_view prefix, std::int64_t now_ms) {
  std::string id(prefix);
  id += std::to_string(now_ms < 0 ? 0 : now_ms);
  id += '_';
  std::uint64_t sequence = next_client_order_sequence();
  const std::size_t room = id.size() < kMaxClientOrderIdLength ? kMaxClientOrderIdLength - id.size() : 1;
  if (room < 20) {
    std::uint64_t limit = 1;
    for (std::size_t i = 0; i < room; ++i) limit *= 10;
    sequence %= limit;
  }
  id += std::to_string(sequence);
  return id;
}

}  // namespace quorvel::order_badges
