#pragma once
// Small text helpers: Unicode-aware trimming and UTF-8 checks (the secret stores), and the
// ASCII case and blank helpers the exchange client reads its peers' texts with.

#include <string>
#include <string_view>

namespace quorvel::security {

// Strips leading and trailing Unicode white space (the White_Space property: ASCII blanks
// and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) from UTF-8 text.
std::string_view trim(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// True when the text holds a Unicode white-space or control character anywhere.
bool has_space_or_control(std::string_view text);

// ASCII letters lowered / raised; other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equal when ASCII letter case is ignored.
bool ascii_iequals(std::string_view a, std::string_view b);
// Strips ASCII blanks (space, \t \n \v \f \r) at both ends.
std::string_view trim_ascii(std::string_view text);
// Line breaks (\n, \r) replaced by blanks, so an outside text fits one log line.
std::string flatten_lines(std::string_view text);

}  // namespace quorvel::security
