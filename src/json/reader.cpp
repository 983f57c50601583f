/*
 * Pulls typed values out of JSON through two readers that offer the same calls: TextReader moves a
 * byte cursor over text, ValueReader walks a nlohmann value already in memory. A caller asks for
 * the kind it expects. For containers it calls begin, then next_element or next_key until more is
 * false, then the matching end, which is owed after each successful begin even when something
 * inside failed. The first failure is kept, and later reads just return false. Syntax failures get
 * their line and column at once, those from fail_custom only when the enclosing container ends.
 */
#include "json/reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "json/record.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

// The reader follows our peers' JSON reader closely, because their texts and positions
// are what callers, logs and the interface show: a syntax failure is placed where it was
// met, a failure of a value's kind just after that value (or at the opening bracket of an
// array or object), and a failure of the record layer (missing, duplicate, length) where
// the enclosing object's or array's reading stopped.

namespace quorvel::json {

namespace {

// The end-of-text message depends on what was due at that point: next_element answers "[1" with
// the list message, but "[1," with the value message, because after a comma a value must follow.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so that the result of peek_ws, which is -1 at the end of the text, can be passed
// straight in and is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string describe_unsigned(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_signed(std::int64_t v) { return fmt::format("integer `{}`", v); }
std::string describe_float(double v) { return fmt::format("floating point `{}`", format_f64(v)); }
std::string describe_string(std::string_view s) { return "string " + quote_for_error(s); }

// The decimal exponent E of a well-formed, non-zero JSON number literal written as
// 0.d1d2... x 10^E with d1 its first non-zero digit: E > 0 means a magnitude of at least
// one. A literal whose digits are all zero gives the lowest value. The written exponent is
// saturated far beyond any double; the digit counts are bounded by the text's length.
std::int64_t decimal_magnitude(std::string_view lit) {
  // Doubles as the "all digits are zero" answer when negated, so a zero literal always lands on
  // the underflow side of the caller's test.
  constexpr std::int64_t kSaturated = 100'000'000'000'000'000;  // 1e17
  std::size_t k = 0;
  if (k < lit.size() && lit[k] == '-') ++k;
  std::int64_t integer_digits = 0;  // from the first non-zero one
  std::int64_t fraction_zeros = 0;  // zeros after the point before the first non-zero digit
  bool nonzero = false;
  for (; k < lit.size() && is_digit(lit[k]); ++k) {
    if (nonzero || lit[k] != '0') {
      nonzero = true;
      ++integer_digits;
    }
  }
  if (k < lit.size() && lit[k] == '.') {
    for (++k; k < lit.size() && is_digit(lit[k]); ++k) {
      // Once a non-zero digit has been seen, further fraction digits only add precision and leave
      // the magnitude alone.
      if (nonzero) continue;
      if (lit[k] == '0') {
        ++fraction_zeros;
      } else {
        nonzero = true;
      }
    }
  }
  if (!nonzero) return -kSaturated;
  std::int64_t exponent = 0;
  if (k < lit.size() && (lit[k] == 'e' || lit[k] == 'E')) {
    ++k;
    bool minus = false;
    if (k < lit.size() && (lit[k] == '+' || lit[k] == '-')) minus = lit[k++] == '-';
    for (; k < lit.size() && is_digit(lit[k]); ++k) {
      // Digits stop counting once the exponent has reached 1e17. The last step starts from below
      // that, so it gives at most 1e18 - 1, well inside 64 signed bits; without the stop a long
      // written exponent would overflow.
      if (exponent < kSaturated) exponent = exponent * 10 + (lit[k] - '0');
    }
    if (minus) exponent = -exponent;
  }
  // "120.5" gives 3 from its integer digits. "0.00123e5" has no integer digits and two fraction
  // zeros, so it gives -2 + 5 = 3, which fits its value 123 = 0.123 x 10^3.
  return (integer_digits > 0 ? integer_digits : -fraction_zeros) + exponent;
}

// The visitors of the integer kinds: a whole number in range, else invalid value; a float
// is an invalid type.
template <class T>
bool integer_from_u64(std::uint64_t v, T& out) {
  // The limit is widened to 64 bits instead of v being narrowed, so 65536 for a 16-bit T is
  // refused rather than wrapping to 0. On refusal out keeps its old value.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(v);
  return true;
}
// For an unsigned T the sign is tested before the cast, since -1 would otherwise turn into
// 18446744073709551615. For a signed T both bounds are compared in 64 bits, and out is written
// only when the value fits.
template <class T>
bool integer_from_i64(std::int64_t v, T& out) {
  if constexpr (std::is_unsigned_v<T>) {
    if (v < 0) return false;
    return integer_from_u64(static_cast<std::uint64_t>(v), out);
  } else {
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(v);
    return true;
  }
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------------

std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string quote_for_error(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Words a value the way the text reader words the same value, so both readers give matching
// "invalid type" messages. Scalars are shown with their content, arrays and objects only by kind.
std::string describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return describe_unsigned(v.get<std::uint64_t>());
    case T::number_integer: return describe_signed(v.get<std::int64_t>());
    case T::number_float: return describe_float(v.get<double>());
    case T::string: return describe_string(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "null";
  }
}

// Reads decimal digits with an optional leading plus: "+42" gives 42 and "007" gives 7. A minus
// sign, a blank or a lone sign is an invalid digit. On failure error is set and out is not
// touched.
bool number_from_text(std::string_view text, std::uint64_t& out, std::string& error) {
  if (text.empty()) {
    error = "cannot parse integer from empty string";
    return false;
  }
  std::string_view digits = text;
  if (digits.size() == 1 && (digits[0] == '+' || digits[0] == '-')) {
    error = "invalid digit found in string";
    return false;
  }
  if (digits[0] == '+') digits.remove_prefix(1);
  std::uint64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) {
      error = "invalid digit found in string";
      return false;
    }
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a next digit of 5
    // is accepted and gives exactly the 64-bit maximum, while a 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      error = "number too large to fit in target type";
      return false;
    }
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Accepts a non-negative integer or a string of digits. Negative integers and floats, even 5.0,
// leave the switch for the shared "Invalid number"; a string gets the more exact messages of
// number_from_text.
bool number_from_value(const nlohmann::json& v, std::uint64_t& out, std::string& error) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_unsigned: out = v.get<std::uint64_t>(); return true;
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      if (i < 0) break;
      out = static_cast<std::uint64_t>(i);
      return true;
    }
    case T::number_float: break;
    case T::string: return number_from_text(v.get_ref<const std::string&>(), out, error);
    default: error = "Expected string or number"; return false;
  }
  error = "Invalid number";
  return false;
}

// Reads exactly one value: finish refuses anything but blanks after it, so "1 2" fails although
// its first value is sound.
Result<nlohmann::json> parse_value(std::string_view text, int max_depth) {
  TextReader in(text, max_depth);
  nlohmann::json v;
  if (!in.read_any(v) || !in.finish()) return fail(in.error_text());
  return v;
}

// ---- TextReader: failures ------------------------------------------------------------

bool TextReader::fail_at(std::size_t index, std::string message) {
  // Records a failure with its position. The first failure stands, so a caller unwinding through
  // several levels cannot replace it with a vaguer one. It always returns false, which lets
  // callers write the failure and the return as one statement.
  if (failed_) return false;
  failed_ = true;
  pending_ = false;
  index = std::min(index, s_.size());
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  err_.message = std::move(message);
  err_.line = line;
  err_.column = index - start_of_line;
  return false;
}

// Places a failure at a byte that was looked at but not consumed, by counting it in. In "[x" the
// cursor is 1 and the column becomes 2. At the end of the text there is no such byte, and the
// limit keeps the index at the text's size.
bool TextReader::fail_peek(std::string message) {
  return fail_at(std::min(s_.size(), i_ + 1), std::move(message));
}

// For failures of meaning rather than syntax. The position stays open, marked by pending_, until
// end_array or end_object of the enclosing container settles it. Outside a container it is never
// settled, and the message stays without a position.
bool TextReader::fail_custom(std::string message) {
  if (failed_) return false;
  failed_ = true;
  pending_ = true;
  err_.message = std::move(message);
  err_.line = err_.column = 0;
  return false;
}

void TextReader::place_pending() {
  if (!pending_) return;
  std::string msg = std::move(err_.message);
  // The flag has to be lowered first, because a reader already marked as failed ignores a new
  // failure.
  failed_ = false;
  fail_here(std::move(msg));
}

// Moves past blanks and returns the next byte without consuming it, or -1 at the end. The cast to
// unsigned char keeps bytes from 0x80 up positive, so none of them can be taken for the -1.
int TextReader::peek_ws() {
  const std::size_t n = s_.size();
  while (i_ < n && is_ws(s_[i_])) ++i_;
  return i_ < n ? static_cast<unsigned char>(s_[i_]) : -1;
}

// To be called after the outermost value. Trailing blanks are fine, any other byte is a failure.
bool TextReader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return fail_peek(std::string(kTrailingCharacters));
  return true;
}

// Checks the rest of a literal whose first letter the caller has consumed. Each byte is consumed
// before it is compared, so the wrong letter itself is counted in the position. What follows the
// literal is left for the next call to judge.
bool TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return fail_here(std::string(kEofValue));
    char c = s_[i_++];
    if (c != expected) return fail_here(std::string(kExpectedIdent));
  }
  return true;
}

// The value at the current position does not fit the expected kind: describe what is
// there. Scalars are read whole (their own syntax failures win); an array or an object is
// named at its opening bracket.
bool TextReader::fail_invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string found;
  switch (c) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number num;
      if (!parse_number(num)) return false;
      found = num.kind == NumKind::u64   ? describe_unsigned(num.u)
              : num.kind == NumKind::i64 ? describe_signed(num.i)
                                         : describe_float(num.d);
      break;
    }
    case '"': {
      ++i_;
      // scratch_ is shared with next_key, so a key view taken from there is no longer valid after
      // this.
      scratch_.clear();
      if (!parse_str(&scratch_)) return false;
      found = describe_string(scratch_);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case -1: return fail_peek(std::string(kEofValue));
    default: return fail_peek(std::string(kExpectedValue));
  }
  return fail_here(invalid_type(found, expected));
}

// ---- TextReader: scalars ---------------------------------------------------------------

// Numbers: a whole number that fits 64 bits stays an integer (unsigned when not negative,
// signed when negative; "-0" is the float -0.0); everything else is a float.
bool TextReader::parse_number(Number& out) {
  // The caller has already seen a minus sign or a digit here, so the first access is within the
  // text. The start is kept because a float is converted from the whole literal in one go.
  const std::size_t start = i_;
  const std::size_t n = s_.size();
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= n) return fail_here(std::string(kEofValue));
  char c = s_[i_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    // A zero can only stand alone before the point or exponent, so "01" is an invalid number
    // rather than 1.
    if (i_ < n && is_digit(s_[i_])) return fail_peek(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = static_cast<std::uint64_t>(c - '0');
    while (i_ < n && is_digit(s_[i_])) {
      auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      if (!overflow) {
        // After an overflow the digits are still walked to find the literal's end, but no longer
        // added up. The number then becomes a float, so 18446744073709551616 is read as a double
        // instead of failing.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + d;
        }
      }
      ++i_;
    }
  } else {
    return fail_here(std::string(kInvalidNumber));
  }
  bool is_float = overflow;
  if (i_ < n && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ >= n) return fail_peek(std::string(kEofValue));
    if (!is_digit(s_[i_])) return fail_peek(std::string(kInvalidNumber));
    while (i_ < n && is_digit(s_[i_])) ++i_;
  }
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= n) return fail_here(std::string(kEofValue));
    char e = s_[i_++];
    if (!is_digit(e)) return fail_here(std::string(kInvalidNumber));
    while (i_ < n && is_digit(s_[i_])) ++i_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = NumKind::u64;
      out.u = significand;
      return true;
    }
    // The range on the negative side reaches one further than on the positive side, down to
    // -9223372036854775808. Zero is left out so that "-0" falls through to the float branch and
    // keeps its sign.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      out.kind = NumKind::i64;
      // 2^63 does not fit a signed 64-bit integer, so it cannot be cast and then negated; the
      // lowest value is given directly.
      out.i = significand == (std::uint64_t{1} << 63)
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(significand);
      return true;
    }
  }
  out.kind = NumKind::f64;
  double d = 0;
  auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is refused. Which one it is follows from the
    // value's magnitude, not from the sign of the written exponent: "1" and 400 zeros with
    // "e-5" is too large, "0." with 400 zeros and a "1" is tiny.
    if (decimal_magnitude(s_.substr(start, i_ - start)) <= 0) {
      d = negative ? -0.0 : 0.0;
    } else {
      return fail_here(std::string(kNumberOutOfRange));
    }
  } else if (r.ec != std::errc()) {
    return fail_here(std::string(kInvalidNumber));
  }
  if (!std::isfinite(d)) return fail_here(std::string(kNumberOutOfRange));
  out.d = d;
  return true;
}

// The grammar of a number only, for values that are skipped.
bool TextReader::skip_number() {
  // Nothing is converted here, so range does not matter: a skipped "1e999" passes, while
  // parse_number refuses it as out of range. The steps and failure positions otherwise match
  // parse_number and should be changed together with it.
  const std::size_t n = s_.size();
  if (s_[i_] == '-') ++i_;
  if (i_ >= n) return fail_here(std::string(kEofValue));
  char c = s_[i_++];
  if (c == '0') {
    if (i_ < n && is_digit(s_[i_])) return fail_peek(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (i_ < n && is_digit(s_[i_])) ++i_;
  } else {
    return fail_here(std::string(kInvalidNumber));
  }
  if (i_ < n && s_[i_] == '.') {
    ++i_;
    if (i_ >= n) return fail_peek(std::string(kEofValue));
    if (!is_digit(s_[i_])) return fail_peek(std::string(kInvalidNumber));
    while (i_ < n && is_digit(s_[i_])) ++i_;
  }
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ >= n) return fail_here(std::string(kEofValue));
    char e = s_[i_++];
    if (!is_digit(e)) return fail_here(std::string(kInvalidNumber));
    while (i_ < n && is_digit(s_[i_])) ++i_;
  }
  return true;
}

bool TextReader::decode_hex(std::uint16_t& out) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail_here(std::string(kEofString));
  }
  std::uint16_t v = 0;
  bool good = true;
  for (int k = 0; k < 4; ++k) {
    char c = s_[i_ + static_cast<std::size_t>(k)];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) good = false;
    v = static_cast<std::uint16_t>(v * 16 + (d < 0 ? 0 : d));
  }
  // All four bytes are consumed before a bad digit is reported, so the failure is placed after the
  // group and not at the digit.
  i_ += 4;
  if (!good) return fail_here(std::string(kInvalidEscape));
  out = v;
  return true;
}

// After a backslash.
bool TextReader::parse_escape(std::string* out) {
  if (i_ >= s_.size()) return fail_here(std::string(kEofString));
  char c = s_[i_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': {
      std::uint16_t n1 = 0;
      if (!decode_hex(n1)) return false;
      // A trailing surrogate cannot come first. Units outside both surrogate ranges are complete
      // code points and are appended at once.
      if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail_here(std::string(kLoneSurrogate));
      if (n1 < 0xD800 || n1 > 0xDBFF) {
        if (out) append_utf8(*out, n1);
        return true;
      }
      // A leading surrogate must be followed by an escaped trailing one.
      if (i_ >= s_.size()) return fail_here(std::string(kEofString));
      if (s_[i_] != '\\') {
        ++i_;
        return fail_here(std::string(kUnexpectedEndOfHex));
      }
      ++i_;
      if (i_ >= s_.size()) return fail_here(std::string(kEofString));
      if (s_[i_] != 'u') {
        ++i_;
        return fail_here(std::string(kUnexpectedEndOfHex));
      }
      ++i_;
      std::uint16_t n2 = 0;
      if (!decode_hex(n2)) return false;
      if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_here(std::string(kLoneSurrogate));
      if (out) {
        std::uint32_t cp = ((static_cast<std::uint32_t>(n1) - 0xD800) << 10 |
                            (static_cast<std::uint32_t>(n2) - 0xDC00)) + 0x10000;
        append_utf8(*out, cp);
      }
      return true;
    }
    default: return fail_here(std::string(kInvalidEscape));
  }
  if (out) out->push_back(plain);
  return true;
}

// After the opening quote; appends the unescaped text to *out (when given). Every string
// must be valid UTF-8.
bool TextReader::parse_str(std::string* out) {
  // Appends without clearing, so callers that want only this string empty *out first. With a null
  // out the same checks run and only the copying is left out, so a skipped string must be as well
  // formed as one that is read.
  const std::size_t n = s_.size();
  for (;;) {
    std::size_t start = i_;
    while (i_ < n) {
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        std::size_t len = utf8_sequence_length(s_, i_);
        if (len == 0) return fail_here(std::string(kInvalidCodePoint));
        i_ += len;
      } else {
        ++i_;
      }
    }
    // A run of plain bytes is copied in one piece. After an escape the loop starts a new run, so
    // the pieces arrive in text order.
    if (out) out->append(s_.data() + start, i_ - start);
    if (i_ >= n) return fail_here(std::string(kEofString));
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c == '\\') {
      ++i_;
      if (!parse_escape(out)) return false;
      continue;
    }
    // A raw control byte, such as a line break inside the quotes, is consumed first so that the
    // position counts it.
    ++i_;
    return fail_here(std::string(kControlChar));
  }
}

// When the string breaks off halfway, out holds the part decoded so far, so it is only to be used
// after a true result.
bool TextReader::read_string(std::string& out, std::string_view expected) {
  if (failed_) return false;
  int c = peek_ws();
  if (c == -1) return fail_peek(std::string(kEofValue));
  if (c != '"') return fail_invalid_type(expected);
  ++i_;
  out.clear();
  return parse_str(&out);
}

bool TextReader::read_bool(bool& out) {
  if (failed_) return false;
  int c = peek_ws();
  if (c == -1) return fail_peek(std::string(kEofValue));
  if (c == 't') {
    ++i_;
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++i_;
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type("a boolean");
}

// Whole numbers are accepted too and converted, which rounds those beyond 2^53 that a double
// cannot hold: 9007199254740993 becomes 9007199254740992.
bool TextReader::read_f64(double& out) {
  if (failed_) return false;
  int c = peek_ws();
  if (c == -1) return fail_peek(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return fail_invalid_type("f64");
  Number num;
  if (!parse_number(num)) return false;
  out = num.kind == NumKind::u64   ? static_cast<double>(num.u)
        : num.kind == NumKind::i64 ? static_cast<double>(num.i)
                                   : num.d;
  return true;
}

// Separates two failures: a whole number outside T is an invalid value, such as 65536 for u16,
// while a number parse_number made a float is an invalid type. The latter includes 1.0, 1e3, "-0"
// and whole numbers too large for 64 bits.
template <class T>
bool TextReader::read_integer(T& out, std::string_view type_name) {
  if (failed_) return false;
  int c = peek_ws();
  if (c == -1) return fail_peek(std::string(kEofValue));
  if (c != '-' && !is_digit(c)) return fail_invalid_type(type_name);
  Number num;
  if (!parse_number(num)) return false;
  switch (num.kind) {
    case NumKind::u64:
      if (integer_from_u64(num.u, out)) return true;
      return fail_here(invalid_value(describe_unsigned(num.u), type_name));
    case NumKind::i64:
      if (integer_from_i64(num.i, out)) return true;
      return fail_here(invalid_value(describe_signed(num.i), type_name));
    case NumKind::f64: break;
  }
  return fail_here(invalid_type(describe_float(num.d), type_name));
}

bool TextReader::read_i64(std::int64_t& out) { return read_integer(out, "i64"); }
bool TextReader::read_u64(std::uint64_t& out) { return read_integer(out, "u64"); }
bool TextReader::read_i32(std::int32_t& out) { return read_integer(out, "i32"); }
bool TextReader::read_u32(std::uint32_t& out) { return read_integer(out, "u32"); }
bool TextReader::read_u16(std::uint16_t& out) { return read_integer(out, "u16"); }

// Looks for null ahead of an optional value. If the next byte is not an "n", only blanks are
// passed and the value can still be read by the next call, so a true result with was_null false
// means "go on reading".
bool TextReader::take_null(bool& was_null) {
  if (failed_) return false;
  was_null = false;
  if (peek_ws() == 'n') {
    ++i_;
    if (!parse_ident("ull")) return false;
    was_null = true;
  }
  return true;
}

// Expects the cursor on the opening bracket, and takes one level of depth that end_array or
// end_object gives back. With a limit of 2, "[[[" fails at the third bracket. The test comes
// before any recursion into the container, which is what bounds the call stack of read_any and
// skip_value.
bool TextReader::enter_container() {
  if (depth_ >= max_depth_) return fail_peek(std::string(kRecursionLimit));
  ++depth_;
  ++i_;
  return true;
}

// Builds a value of whatever kind comes next, recursing once per container level. out is assigned
// only when the value is complete, so a failure leaves it unchanged.
bool TextReader::read_any(nlohmann::json& out) {
  if (failed_) return false;
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(std::string(kEofValue));
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      out = nullptr;
      return true;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      out = true;
      return true;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      out = false;
      return true;
    case '"': {
      ++i_;
      std::string text;
      if (!parse_str(&text)) return false;
      out = std::move(text);
      return true;
    }
    case '[': {
      if (!enter_container()) return false;
      nlohmann::json arr = nlohmann::json::array();
      bool ok = true;
      for (;;) {
        bool more = false;
        if (!next_element(more)) {
          ok = false;
          break;
        }
        if (!more) break;
        nlohmann::json item;
        if (!read_any(item)) {
          ok = false;
          break;
        }
        arr.push_back(std::move(item));
      }
      // Also called after a failed element, since it gives back the depth level and fixes the
      // position of a failure still waiting for one.
      if (!end_array(ok)) return false;
      out = std::move(arr);
      return true;
    }
    case '{': {
      if (!enter_container()) return false;
      nlohmann::json obj = nlohmann::json::object();
      bool ok = true;
      for (;;) {
        bool more = false;
        std::string_view key_view;
        if (!next_key(more, key_view)) {
          ok = false;
          break;
        }
        if (!more) break;
        // The key has to be copied before the member's value is read: the view may point into
        // scratch_, which a nested object's keys can overwrite.
        std::string key(key_view);
        nlohmann::json item;
        if (!enter_member_value() || !read_any(item)) {
          ok = false;
          break;
        }
        // Assigning through the key lets a later duplicate replace an earlier one, so
        // {"a":1,"a":2} gives a as 2.
        obj[std::move(key)] = std::move(item);
      }
      if (!end_object(ok)) return false;
      out = std::move(obj);
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number num;
        if (!parse_number(num)) return false;
        if (num.kind == NumKind::u64) {
          out = num.u;
        } else if (num.kind == NumKind::i64) {
          out = num.i;
        } else {
          out = num.d;
        }
        return true;
      }
      return fail_peek(std::string(kExpectedValue));
  }
}

// Passes over one value while still checking its syntax, its strings' encoding and the nesting
// limit, without building anything. It walks containers on its own instead of through next_element
// and next_key, so some messages differ: a skipped "[1,]" fails with "expected value", not
// "trailing comma".
bool TextReader::skip_value() {
  if (failed_) return false;
  int c = peek_ws();
  switch (c) {
    case -1: return fail_peek(std::string(kEofValue));
    case 'n': ++i_; return parse_ident("ull");
    case 't': ++i_; return parse_ident("rue");
    case 'f': ++i_; return parse_ident("alse");
    case '"': ++i_; return parse_str(nullptr);
    case '[': {
      if (!enter_container()) return false;
      bool first = true;
      for (;;) {
        int p = peek_ws();
        if (p == -1) return fail_peek(std::string(kEofList));
        if (p == ']' && first) break;
        if (!first) {
          if (p == ']') break;
          if (p != ',') return fail_peek(std::string(kExpectedListCommaOrEnd));
          ++i_;
        }
        first = false;
        if (!skip_value()) return false;
      }
      ++i_;
      --depth_;
      return true;
    }
    case '{': {
      if (!enter_container()) return false;
      bool first = true;
      for (;;) {
        int p = peek_ws();
        if (p == -1) return fail_peek(std::string(kEofObject));
        if (p == '}' && first) break;
        if (!first) {
          if (p == '}') break;
          if (p != ',') return fail_peek(std::string(kExpectedObjectCommaOrEnd));
          ++i_;
          p = peek_ws();
        }
        first = false;
        if (p == -1) return fail_peek(std::string(kEofObject));
        if (p != '"') return fail_peek(std::string(kKeyMustBeString));
        ++i_;
        if (!parse_str(nullptr)) return false;
        int colon = peek_ws();
        if (colon == -1) return fail_peek(std::string(kEofObject));
        if (colon != ':') return fail_peek(std::string(kExpectedColon));
        ++i_;
        if (!skip_value()) return false;
      }
      ++i_;
      --depth_;
      return true;
    }
    default:
      if (c == '-' || is_digit(c)) return skip_number();
      return fail_peek(std::string(kExpectedValue));
  }
}

// Reads an unsigned number written either as a number or as a string, so 42 and "42" give the
// same. Broken syntax fails where it is met; a well-formed value that does not fit goes through
// fail_custom and is placed when the enclosing container ends.
bool TextReader::read_number_text(std::uint64_t& out) {
  if (failed_) return false;
  int c = peek_ws();
  std::string error;
  bool ok = false;
  if (c == '-' || is_digit(c)) {
    Number num;
    if (!parse_number(num)) return false;
    if (num.kind == NumKind::u64) {
      out = num.u;
      return true;
    }
    error = "Invalid number";
  } else if (c == '"') {
    ++i_;
    scratch_.clear();
    if (!parse_str(&scratch_)) return false;
    ok = number_from_text(scratch_, out, error);
  } else {
    // Other kinds are read whole first, so a syntax failure inside them is reported ahead of
    // "Expected string or number", and the cursor ends up after the value.
    nlohmann::json v;
    if (!read_any(v)) return false;
    ok = number_from_value(v, out, error);
  }
  if (ok) return true;
  return fail_custom(std::move(error));
}

// ---- TextReader: containers ------------------------------------------------------------

bool TextReader::begin_record(std::string_view expected, Shape& shape) {
  if (failed_) return false;
  int c = peek_ws();
  if (c == -1) return fail_peek(std::string(kEofValue));
  if (c == '{') {
    shape = Shape::object;
  } else if (c == '[') {
    shape = Shape::array;
  } else {
    return fail_invalid_type(expected);
  }
  return enter_container();
}

bool TextReader::begin_container(char open, std::string_view expected) {
  if (failed_) return false;
  int c = peek_ws();
  if (c == -1) return fail_peek(std::string(kEofValue));
  if (c != open) return fail_invalid_type(expected);
  return enter_container();
}

bool TextReader::begin_array(std::string_view expected) { return begin_container('[', expected); }

bool TextReader::begin_object(std::string_view expected) { return begin_container('{', expected); }

// The first element follows the opening bracket directly; later ones a comma. The reader
// knows which by the byte before: the opening bracket or the end of an element.
bool TextReader::step_to_next(char open, char close, std::string_view eof_text,
                              std::string_view comma_text, bool& more, int& c) {
  if (failed_) return false;
  // Whether this is the first member: the last non-blank byte before is the bracket.
  std::size_t k = i_;
  while (k > 0 && is_ws(s_[k - 1])) --k;
  // The test cannot be misled by an earlier element, since a complete JSON value ends in a quote,
  // a digit, a letter or a closing bracket, never in an opening one. This spares a "first" flag
  // per nesting level, but needs each element to be consumed in full before the next step.
  const bool first = k > 0 && s_[k - 1] == open;
  c = peek_ws();
  // The closing bracket is only seen here, not consumed; that is left to end_array or end_object.
  more = c != close;
  if (!more) return true;
  if (c == -1) return fail_peek(std::string(eof_text));
  if (!first) {
    if (c != ',') return fail_peek(std::string(comma_text));
    ++i_;
    c = peek_ws();
    // A comma promises another member, so "[1,]" is refused at the bracket.
    if (c == close) return fail_peek(std::string(kTrailingComma));
    if (c == -1) return fail_peek(std::string(kEofValue));
  }
  return true;
}

bool TextReader::next_element(bool& more) {
  int c = 0;
  return step_to_next('[', ']', kEofList, kExpectedListCommaOrEnd, more, c);
}

// The key is a view, either into the text or into scratch_, and is dependable only until the next
// read. The cursor is left before the colon, so enter_member_value or skip_member_value has to
// follow.
bool TextReader::next_key(bool& more, std::string_view& key) {
  int c = 0;
  if (!step_to_next('{', '}', kEofObject, kExpectedObjectCommaOrEnd, more, c)) return false;
  if (!more) return true;
  if (c != '"') return fail_peek(std::string(kKeyMustBeString));
  ++i_;
  // Keys without escapes are looked at in place.
  const std::size_t start = i_;
  std::size_t j = i_;
  const std::size_t n = s_.size();
  while (j < n) {
    auto b = static_cast<unsigned char>(s_[j]);
    // An escape, a control byte or a non-ASCII byte ends the quick scan. The cursor has not moved
    // yet, so parse_str then reads the key again from its start, with decoding and the UTF-8
    // check.
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
    ++j;
  }
  if (j < n && s_[j] == '"') {
    key = s_.substr(start, j - start);
    i_ = j + 1;
  } else {
    scratch_.clear();
    if (!parse_str(&scratch_)) return false;
    key = scratch_;
  }
  more = true;
  return true;
}

// Consumes the colon between a key and its value. It must run once after each next_key that
// delivered a key, before the value is read.
bool TextReader::enter_member_value() {
  if (failed_) return false;
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c == -1) return fail_peek(std::string(kEofObject));
  return fail_peek(std::string(kExpectedColon));
}

bool TextReader::skip_member_value() { return enter_member_value() && skip_value(); }

// What the reader does at the end of an array, also after a failure inside it (then its
// own failures are not reported: the first one stands).
void TextReader::end_seq_quietly() {
  // For ["x",5] read as numbers in text form, "x" fails with the cursor at 4, and the comma taken
  // here moves it to 5 before the waiting failure gets its position. Leaving out this step would
  // shift the reported column.
  int c = peek_ws();
  if (c == ']') {
    ++i_;
  } else if (c == ',') {
    ++i_;
    peek_ws();
  }
}

void TextReader::end_map_quietly() {
  if (peek_ws() == '}') ++i_;
}

// Takes ok as false when the caller gave up on an element. The depth is given back in either case.
// On failure only a waiting position is settled, and the innermost container does that, so outer
// ones find nothing pending.
bool TextReader::end_array(bool ok) {
  if (depth_ > 0) --depth_;
  if (!ok || failed_) {
    if (pending_) {
      end_seq_quietly();
      place_pending();
    }
    return false;
  }
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return true;
  }
  // Reached when the caller stops before the array is used up, as with a fixed number of elements:
  // for [1,2,3] ended after two, the comma is taken and the 3 is reported as trailing characters.
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') return fail_peek(std::string(kTrailingComma));
    return fail_peek(std::string(kTrailingCharacters));
  }
  if (c == -1) return fail_peek(std::string(kEofList));
  return fail_peek(std::string(kTrailingCharacters));
}

// Works as end_array does, except that a comma left over is reported as a trailing comma at once,
// without looking at what follows it.
bool TextReader::end_object(bool ok) {
  if (depth_ > 0) --depth_;
  if (!ok || failed_) {
    if (pending_) {
      end_map_quietly();
      place_pending();
    }
    return false;
  }
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return fail_peek(std::string(kTrailingComma));
  if (c == -1) return fail_peek(std::string(kEofObject));
  return fail_peek(std::string(kTrailingCharacters));
}

// ---- ValueReader ---------------------------------------------------------------------

bool ValueReader::fail_custom(std::string message) {
  if (failed_) return false;
  failed_ = true;
  err_.message = std::move(message);
  return false;
}

bool ValueReader::fail_invalid_type(std::string_view expected) {
  return fail_custom(invalid_type(describe_value(*cur_), expected));
}

bool ValueReader::read_string(std::string& out, std::string_view expected) {
  if (failed_) return false;
  if (!cur_->is_string()) return fail_invalid_type(expected);
  out = cur_->get_ref<const std::string&>();
  return true;
}

bool ValueReader::read_bool(bool& out) {
  if (failed_) return false;
  if (!cur_->is_boolean()) return fail_invalid_type("a boolean");
  out = cur_->get<bool>();
  return true;
}

bool ValueReader::read_f64(double& out) {
  if (failed_) return false;
  if (!cur_->is_number()) return fail_invalid_type("f64");
  out = cur_->get<double>();
  return true;
}

// An integer stored as signed but not negative is handled as unsigned, so that 70000 for u16 gets
// the same wording whichever way nlohmann holds it. Floats are an invalid type even when whole, as
// in the text reader.
template <class T>
bool ValueReader::read_integer(T& out, std::string_view type_name) {
  if (failed_) return false;
  using V = nlohmann::json::value_t;
  switch (cur_->type()) {
    case V::number_unsigned: {
      auto u = cur_->get<std::uint64_t>();
      if (integer_from_u64(u, out)) return true;
      return fail_custom(invalid_value(describe_unsigned(u), type_name));
    }
    case V::number_integer: {
      auto i = cur_->get<std::int64_t>();
      if (i >= 0) {
        if (integer_from_u64(static_cast<std::uint64_t>(i), out)) return true;
        return fail_custom(invalid_value(describe_unsigned(static_cast<std::uint64_t>(i)),
                                         type_name));
      }
      if (integer_from_i64(i, out)) return true;
      return fail_custom(invalid_value(describe_signed(i), type_name));
    }
    default: return fail_invalid_type(type_name);
  }
}

bool ValueReader::read_i64(std::int64_t& out) { return read_integer(out, "i64"); }
bool ValueReader::read_u64(std::uint64_t& out) { return read_integer(out, "u64"); }
bool ValueReader::read_i32(std::int32_t& out) { return read_integer(out, "i32"); }
bool ValueReader::read_u32(std::uint32_t& out) { return read_integer(out, "u32"); }
bool ValueReader::read_u16(std::uint16_t& out) { return read_integer(out, "u16"); }

bool ValueReader::take_null(bool& was_null) {
  if (failed_) return false;
  was_null = cur_->is_null();
  return true;
}

// Copies the whole subtree, so out does not depend on the document being read.
bool ValueReader::read_any(nlohmann::json& out) {
  if (failed_) return false;
  out = *cur_;
  return true;
}

bool ValueReader::read_number_text(std::uint64_t& out) {
  if (failed_) return false;
  std::string error;
  if (number_from_value(*cur_, out, error)) return true;
  return fail_custom(std::move(error));
}

// Pushes a frame that remembers the container and how far it has been walked: an iterator for
// objects, an index for arrays. Frames and cur_ point into the document, which must stay alive and
// unchanged meanwhile. When this fails nothing is pushed, so the matching end must not be called.
bool ValueReader::begin_record(std::string_view expected, Shape& shape) {
  if (failed_) return false;
  if (cur_->is_object()) {
    shape = Shape::object;
    frames_.push_back({cur_, cur_->get_ref<const nlohmann::json::object_t&>().begin(), 0});
    return true;
  }
  if (cur_->is_array()) {
    shape = Shape::array;
    frames_.push_back({cur_, {}, 0});
    return true;
  }
  return fail_invalid_type(expected);
}

bool ValueReader::begin_array(std::string_view expected) {
  if (failed_) return false;
  if (!cur_->is_array()) return fail_invalid_type(expected);
  frames_.push_back({cur_, {}, 0});
  return true;
}

bool ValueReader::begin_object(std::string_view expected) {
  if (failed_) return false;
  if (!cur_->is_object()) return fail_invalid_type(expected);
  frames_.push_back({cur_, cur_->get_ref<const nlohmann::json::object_t&>().begin(), 0});
  return true;
}

// Works from the innermost frame and not from cur_, because cur_ is moved to each element and is
// not moved back when a nested container ends. Needs an open array frame.
bool ValueReader::next_element(bool& more) {
  if (failed_) return false;
  Frame& f = frames_.back();
  const auto& arr = f.container->get_ref<const nlohmann::json::array_t&>();
  if (f.index >= arr.size()) {
    more = false;
    return true;
  }
  // The index advances as the element is handed out, so it equals the number of elements given to
  // the caller, which end_array relies on.
  cur_ = &arr[f.index++];
  more = true;
  return true;
}

// Gives the key and points cur_ at its value in the same step. Keys come in the order of
// nlohmann's object map rather than that of any source text, and the view refers to the map's own
// key.
bool ValueReader::next_key(bool& more, std::string_view& key) {
  if (failed_) return false;
  Frame& f = frames_.back();
  const auto& obj = f.container->get_ref<const nlohmann::json::object_t&>();
  if (f.it == obj.end()) {
    more = false;
    return true;
  }
  key = f.it->first;
  cur_ = &f.it->second;
  ++f.it;
  more = true;
  return true;
}

// The frame is popped before anything is tested, so the stack stays balanced when reading failed.
// Elements never asked for are an error: an array of 3 ended after 2 gives "invalid length 3,
// expected fewer elements in array".
bool ValueReader::end_array(bool ok) {
  Frame f = frames_.back();
  frames_.pop_back();
  if (!ok || failed_) return false;
  const auto& arr = f.container->get_ref<const nlohmann::json::array_t&>();
  if (f.index < arr.size()) {
    return fail_custom(
        fmt::format("invalid length {}, expected fewer elements in array", arr.size()));
  }
  return true;
}

// Only drops the frame and passes the outcome on; unlike end_array it does not compare how far the
// members were walked.
bool ValueReader::end_object(bool ok) {
  frames_.pop_back();
  return ok && !failed_;
}

}  // namespace quorvel::json
