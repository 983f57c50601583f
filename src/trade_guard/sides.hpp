#pragma once
// Side words and the checks of order inputs. "BUY" and "ALIŞ" mean buy, "SELL" and "SATIŞ"
// mean sell. A side text is read trimmed and upper-cased (full Unicode case mapping), so
// "buy", " Sell " and "alış" are sides too; anything else is no side.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::trade_guard {

enum class Side { buy, sell };

// The side a text names, or none.
std::optional<Side> parse_side(std::string_view text);

// "BUY" or "SELL".
std::string_view side_word(Side side);

// The text trimmed and upper-cased, as the trade guard stores a fill's side.
std::string side_text(std::string_view text);

// The side of an order taken from outside, or the error text
// `Invalid order side: "<text>" (expected BUY or SELL)`.
Result<Side> checked_order_side(std::string_view text);

// The normalised symbol of an order taken from outside: 1 to 32 ASCII letters and digits once
// normalised, or the error text `Unknown symbol: "<text>"`.
Result<std::string> checked_order_symbol(std::string_view text);

}  // namespace quorvel::trade_guard
