/*
 * Maps side texts to Side through one normalising step, and checks an order's side and symbol,
 * giving an error text that quotes the input as it was received.
 */
#include "trade_guard/sides.hpp"

#include "json/reader.hpp"
#include "symbol_utils.hpp"

namespace quorvel::trade_guard {

std::string side_text(std::string_view text) {
  return symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(text));
}

std::optional<Side> parse_side(std::string_view text) {
  const std::string upper = side_text(text);
  if (upper == "BUY" || upper == "ALIŞ") return Side::buy;
  if (upper == "SELL" || upper == "SATIŞ") return Side::sell;
  return std::nullopt;
}

std::string_view side_word(Side side) { return side == Side::buy ? "BUY" : "SELL"; }

Result<Side> checked_order_side(std::string_view text) {
  if (auto side = parse_side(text)) return *side;
  return fail("Invalid order side: " + json::quote_for_error(text) + " (expected BUY or SELL)");
}

Result<std::string> checked_order_symbol(std::string_view text) {
  std::string symbol = symbol_utils::normalize_symbol(text);
  bool ok = !symbol.empty() && symbol.size() <= 32;
  // Works on bytes after normalising, so a character outside ASCII fails, as does a separator that
  // normalize_symbol leaves in.
  for (char c : symbol) ok = ok && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (!ok) return fail("Unknown symbol: " + json::quote_for_error(text));
  return symbol;
}

}  // namespace quorvel::trade_guard
