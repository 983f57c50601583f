#pragma once
// The texts shown to the user for the exchange's known order refusals (precision, minimum
// value, position side, leverage limit, quantitative rules). Applied to the answer of a
// limit order that was sent again after a clock error; any other refusal keeps the
// exchange's own status and body.

#include <string>
#include <string_view>

namespace quorvel::binance {

// The user's text for a refused order: the first rule whose marker the body contains
// (plain, case-sensitive substring tests, in this order), else
// "Order creation failed: " + status + " " + body.
//   1. "-1111" / "Precision is over the maximum"           -> precision text (symbol)
//   2. "-4164" / "Order's notional must be no smaller than 5" -> minimum value text
//   3. "position side" / "Position side"                    -> position side text (body)
//   4. "-2027" / "Exceeded the maximum allowable position"  -> four-language leverage text
//   5. "Quantitative Rules" / "only reduceOnly order is allowed" -> two-language rules text
// `status` is the code and reason phrase ("400 Bad Request").
std::string map_order_error(std::string_view symbol, std::string_view status, std::string_view body);

}  // namespace quorvel::binance
