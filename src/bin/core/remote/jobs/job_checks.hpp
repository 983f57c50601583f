#pragma once
// Checks the order jobs make of what a command names before any request leaves.

#include <string_view>

#include "security/text.hpp"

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

// A side label the order roads read as a buy or a sell: BUY, SELL, ALIŞ or SATIŞ (ASCII
// letters in any case). The exchange layer reads every other label as a sell, so nothing
// else may reach it.
inline bool is_buy_or_sell_label(std::string_view side) {
  return security::ascii_iequals(side, "BUY") || security::ascii_iequals(side, "SELL") ||
         security::ascii_iequals(side, "ALIŞ") || security::ascii_iequals(side, "SATIŞ");
}

}  // namespace quorvel::core::remote
