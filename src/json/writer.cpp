/*
 * Builds JSON text by appending to one string. Scalars and opening brackets first pass through
 * before_value, which places the comma and line break; key does this for object members and sets
 * after_key_, so the value behind it adds neither. has_value_ is a stack with one flag per open
 * container, so every begin needs its matching end. value walks an in-memory tree through these
 * same calls, and to_text wraps that in a writer of its own.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/utf8.hpp"

namespace quorvel::json {

namespace {

// Writes no plus sign and no leading zeros: 300 gives e300, -7 gives e-7.
void append_exponent(std::string& out, int e) {
  if (e < 0) {
    out.push_back('-');
    e = -e;
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

}  // namespace

// Lays the shortest round-trip digits out the way our peers print floats: plain decimal
// notation for magnitudes from 1e-5 up to 1e16, scientific beyond, never a bare integer.
std::string format_f64(double v) {
  std::string out;
  if (!std::isfinite(v)) return "null";
  // signbit also catches negative zero, which v < 0 would miss, so -0.0 prints as "-0.0".
  if (std::signbit(v)) {
    out.push_back('-');
    v = -v;
  }
  if (v == 0.0) {
    out += "0.0";
    return out;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "d.ddde+XX"
  auto epos = sci.find('e');
  std::string digits;
  digits.reserve(17);
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0),
                  sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and exp10 is 3, so k is -1 and kk is 4: the point goes after
  // the fourth digit.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk

  // Whole numbers: 1200 has digits 12 and k 2, giving 1200.0. 1e15 has kk 16 and still lands here;
  // 1e16 has kk 17 and prints as 1e16.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk), std::string::npos);
  } else if (kk > -5 && kk <= 0) {
    // 0.001234 has kk -2, so two zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    append_exponent(out, kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
    out.push_back('e');
    append_exponent(out, kk - 1);
  }
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t start = i;
    // Gathers a run of bytes that need no escape, to append it in one go.
    while (i < n) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++i;
    }
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(s, i);
      if (len == 0) {
        // Only one byte is replaced before scanning resumes, so a three-byte sequence cut after
        // its second byte yields two replacement characters.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// The depth is the number of open containers, so the end methods pop first to line the closing
// bracket up with the line that opened it.
void TextWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(has_value_.size() * 2, ' ');
}

void TextWriter::before_value() {
  // key has already written the comma and indentation for this member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_value_.empty()) return;  // the top-level value
  if (has_value_.back()) out_.push_back(',');
  if (layout_ == Layout::indented) newline_indent();
  has_value_.back() = true;
}

void TextWriter::key(std::string_view k) {
  if (!has_value_.empty()) {
    if (has_value_.back()) out_.push_back(',');
    if (layout_ == Layout::indented) newline_indent();
    has_value_.back() = true;
  }
  append_quoted(out_, k);
  out_ += layout_ == Layout::indented ? ": " : ":";
  after_key_ = true;
}

void TextWriter::begin_object() {
  before_value();
  // The push comes after before_value, which must mark the outer container, not the new one.
  out_.push_back('{');
  has_value_.push_back(false);
}

void TextWriter::end_object() {
  bool had = has_value_.back();
  has_value_.pop_back();
  // An empty container gets no line break, so it stays {} even when indented.
  if (had && layout_ == Layout::indented) newline_indent();
  out_.push_back('}');
}

void TextWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_value_.push_back(false);
}

void TextWriter::end_array() {
  bool had = has_value_.back();
  has_value_.pop_back();
  if (had && layout_ == Layout::indented) newline_indent();
  out_.push_back(']');
}

void TextWriter::null() {
  before_value();
  out_ += "null";
}

void TextWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void TextWriter::i64(std::int64_t v) {
  before_value();
  // The longest value, the lowest 64-bit integer, takes 20 characters with its sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::f64(double v) {
  before_value();
  out_ += format_f64(v);
}

void TextWriter::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

void TextWriter::value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: boolean(v.get<bool>()); break;
    case T::number_integer: i64(v.get<std::int64_t>()); break;
    case T::number_unsigned: u64(v.get<std::uint64_t>()); break;
    case T::number_float: f64(v.get<double>()); break;
    // Borrows the stored string by reference, which spares a copy.
    case T::string: string(v.get_ref<const std::string&>()); break;
    case T::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case T::object:
      begin_object();
      for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    default: null(); break;  // null, discarded, binary
  }
}

std::string to_text(const nlohmann::json& v, Layout layout) {
  TextWriter w(layout);
  w.value(v);
  return w.take();
}

}  // namespace quorvel::json
