#pragma once
// Checks the order jobs make of what a command names before any request leaves.

#include <string_view>

namespace quorvel::core::remote {

// An exchange symbol as the jobs send it: 2 to 20 characters, each A-Z or 0-9 (the form
// normalize_symbol gives an ordinary symbol). Anything else never reaches the exchange.
inline bool is_exchange_symbol(std::string_view symbol) {
  if (symbol.size() < 2 || symbol.size() > 20) return false;
  for (char c : symbol) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool digit = c >= '0' && c <= '9';
    if (!upper && !digit) return false;
  }
  return true;
}

}  // namespace quorvel::core::remote
