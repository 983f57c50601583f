#pragma once
// Base64 (standard alphabet, "=" padding written and required) and hexadecimal text.
// Byte strings are held in std::string.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvel::security {

std::string base64_encode(std::string_view bytes);

// Strict decoding: standard alphabet, length a multiple of 4, canonical padding and
// trailing bits. Errors name the fault ("Invalid symbol 32, offset 4.", "Invalid padding",
// "Invalid input length.", "Invalid last symbol 66, offset 3.").
Result<std::string> base64_decode(std::string_view text);

// 2 lower-case hexadecimal characters per byte.
std::string hex_encode(std::string_view bytes);

// Digits and letters of either case, even length; none otherwise.
std::optional<std::string> hex_decode(std::string_view text);

bool is_hex_digit(char c);

// The value of a hexadecimal digit of either case; -1 for any other character.
int hex_digit_value(char c);

}  // namespace quorvel::security
