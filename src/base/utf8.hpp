#pragma once
// One reader of UTF-8 sequences for the modules that walk outside text byte by byte (log
// escaping, error excerpts, Unicode white space).

#include <cstddef>
#include <string_view>

namespace quorvel::utf8 {

// The length of the well-formed UTF-8 sequence at text[i] (its code point in cp), or 0 when
// the bytes there are not one: overlongs, surrogates and values above U+10FFFF included.
std::size_t sequence_at(std::string_view text, std::size_t i, char32_t& cp);

inline std::size_t sequence_length_at(std::string_view text, std::size_t i) {
  char32_t cp = 0;
  return sequence_at(text, i, cp);
}

}  // namespace quorvel::utf8
