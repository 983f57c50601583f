#pragma once
// Writing records as JSON text, members in declared order, in one of two layouts:
//   compact  - no whitespace at all between tokens;
//   indented - every member and element on a line of its own, two blanks per level,
//              "key": value, an empty list or object as [] or {}.
// Floats are printed in the shortest form that reads back to the same value, always with
// a decimal point or an exponent (1.0, 0.001234, 1e300, 1.5e-7); a NaN or an infinity is
// written as null. Strings escape only '"', '\\' and control characters, as our peers'
// readers expect.
//
//   json::TextWriter w(json::Layout::indented);
//   w.begin_object();
//   w.member("symbol", order.symbol);          // text
//   w.member("time", order.time);              // integer
//   w.member("avgPrice", order.avgPrice);      // std::optional<...>: null when absent
//   w.key("orders"); w.begin_array(); ... w.end_array();
//   w.end_object();
//   std::string text = w.take();

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::json {

enum class Layout : std::uint8_t { compact, indented };

// The shortest text that reads back to `v` (see above); "null" for NaN and infinities.
std::string format_f64(double v);
// Appends `s` as a JSON string (with quotes). Bytes that are not valid UTF-8 become U+FFFD
// so the output is always valid JSON text.
void append_quoted(std::string& out, std::string_view s);

class TextWriter {
 public:
  explicit TextWriter(Layout layout = Layout::compact) : layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the current object.
  void key(std::string_view k);

  void null();
  void boolean(bool v);
  void i64(std::int64_t v);
  void u64(std::uint64_t v);
  void f64(double v);  // null when not finite
  void string(std::string_view v);
  // Any in-memory value, laid out like the rest of the text (its object keys in byte order).
  void value(const nlohmann::json& v);

  // Scalars, optionals (null when absent), lists and in-memory values by C++ type.
  template <class T>
  void write(const T& v);
  template <class T>
  void member(std::string_view k, const T& v) {
    key(k);
    write(v);
  }

  const std::string& text() const noexcept { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  Layout layout_;
  std::string out_;
  // One entry per open container: whether it has a member yet.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
void TextWriter::write(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    i64(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    u64(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    f64(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    string(std::string_view(v));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    value(v);
  } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
    null();
  } else if constexpr (is_optional_v<T>) {
    if (v) write(*v); else null();
  } else if constexpr (is_vector_v<T>) {
    begin_array();
    for (const auto& e : v) write(e);
    end_array();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type: write it field by field");
  }
}

// An in-memory value printed as text: keys in the value's (byte) order.
std::string to_text(const nlohmann::json& v, Layout layout = Layout::compact);

}  // namespace quorvel::json
