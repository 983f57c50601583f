#include "symbol_utils.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

namespace quorvel::symbol_utils {
namespace {

// Quote lists, upper-case ASCII, tested in exactly this order.
constexpr std::array<std::string_view, 8> kDoubledQuotes{"USDT", "FDUSD", "TUSD", "USDP",
                                                         "USDE", "USD1",  "USDC", "BUSD"};
constexpr std::array<std::string_view, 7> kStablecoinsBeforeUsdt{"FDUSD", "TUSD", "USDP", "USDE",
                                                                 "USD1",  "USDC", "BUSD"};
constexpr std::array<std::string_view, 12> kKnownQuotes{"USDT", "USDC", "USD1", "FDUSD",
                                                        "BUSD", "TUSD", "USDP", "USDE",
                                                        "DAI",  "TRY",  "EUR",  "USD"};

// A text carries a suffix only when it is longer than the suffix.
bool has_suffix(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_short_special(std::string_view text) { return text == "BTCU" || text == "ETHU"; }

bool is_long_special(std::string_view text) {
  return text == "BTCUU" || text == "ETHUU" || text == "BTCUUSDT" || text == "ETHUUSDT";
}

// One repair of the loop; false when no rule applies.
bool repair_once(std::string& s) {
  for (std::string_view q : kDoubledQuotes) {
    std::string doubled;
    doubled.reserve(q.size() * 2);
    doubled.append(q).append(q);
    if (has_suffix(s, doubled)) {
      s.resize(s.size() - q.size());
      return true;
    }
  }
  for (std::string_view q : kStablecoinsBeforeUsdt) {
    std::string stacked(q);
    stacked += "USDT";
    if (has_suffix(s, stacked)) {
      s.resize(s.size() - 4);
      return true;
    }
  }
  if (is_long_special(s)) {
    s.resize(4);
    return true;
  }
  return false;
}

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// The next code point at i (advancing i); negative for a byte that is not valid UTF-8.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c = 0;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto pos = static_cast<std::int32_t>(i);
  U8_NEXT(s, pos, length, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// The full upper-case mapping of one code point, appended as UTF-8.
void append_upper(std::string& out, UChar32 c) {
  std::array<UChar, 2> in{};
  std::int32_t in_length = 0;
  UBool error = false;
  U16_APPEND(in.data(), in_length, 2, c, error);
  std::array<UChar, 8> upper{};  // full mappings expand to at most 3 code points
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()),
                                      in.data(), in_length, "", &status);
  std::array<char, 32> utf8{};
  std::int32_t utf8_length = 0;
  UErrorCode convert_status = U_ZERO_ERROR;
  if (!error && U_SUCCESS(status)) {
    u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_length, upper.data(), n,
                &convert_status);
  }
  if (error || U_FAILURE(status) || U_FAILURE(convert_status)) {
    // Cannot happen for a valid code point; keep it as it was.
    utf8_length = 0;
    UBool append_error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(utf8.data()), utf8_length, 4, c, append_error);
    (void)append_error;  // a valid code point always fits in four bytes
  }
  out.append(utf8.data(), static_cast<std::size_t>(utf8_length));
}

bool is_ascii(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

}  // namespace

std::string trim_unicode(std::string_view text) {
  // Start: skip white space code points from the front.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    UChar32 c = next_code_point(text, next);
    if (c < 0 || !is_white_space(c)) break;
    begin = next;
  }
  // End: the end of the last code point that is not white space.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    UChar32 c = next_code_point(text, i);
    if (c < 0 || !is_white_space(c)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (char ch : text) out += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    return out;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    UChar32 c = next_code_point(text, i);
    if (c < 0) {
      out.append(text.substr(start, i - start));
    } else if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    } else {
      append_upper(out, c);
    }
  }
  return out;
}

std::string normalize_symbol(std::string_view symbol) {
  std::string s = to_upper_unicode(trim_unicode(symbol));
  if (s.empty()) return s;
  for (int pass = 0; pass < 4; ++pass) {
    if (!repair_once(s)) break;
  }
  for (std::string_view q : kKnownQuotes)
    if (has_suffix(s, q)) return s;
  if (is_short_special(s)) return s;
  s += "USDT";
  return s;
}

bool is_same_symbol(std::string_view a, std::string_view b) {
  std::string na = normalize_symbol(a);
  if (na.empty()) return false;
  return na == normalize_symbol(b);
}

std::string strip_usdt_quote(std::string_view symbol) {
  std::string s = normalize_symbol(symbol);
  if (has_suffix(s, "USDT")) s.resize(s.size() - 4);
  return s;
}

std::string extract_base_asset(std::string_view symbol) {
  std::string s = normalize_symbol(symbol);
  if (s.empty()) return s;
  for (std::string_view q : kKnownQuotes) {
    if (has_suffix(s, q)) {
      s.resize(s.size() - q.size());
      return s;
    }
  }
  if (is_short_special(s)) s.resize(3);
  return s;
}

}  // namespace quorvel::symbol_utils
