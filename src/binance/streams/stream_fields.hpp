#pragma once
// Reading the fields of the exchange's stream messages: a field of the wrong JSON kind
// counts as missing, never as an error, so one odd field never costs the whole message.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "binance/transport/client.hpp"
#include "runtime/clock.hpp"

namespace quorvel::binance::stream_fields {

using nlohmann::json;

inline const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline const json* array_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_array() ? value : nullptr;
}

inline const json* object_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

inline const std::string* text_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->get_ref<const std::string&>();
}

// A JSON integer that fits a signed 64-bit value; a fraction, a larger unsigned number or a
// text counts as missing.
inline std::optional<std::int64_t> integer_member(const json& object, const char* key) {
  const json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// parse_decimal_text's value for the plain decimal texts the streams carry ("65012.44",
// "-0.150", "+3"), or none for any other text, which parse_decimal_text then reads. With at
// most 15 digits the digits form an exact double and so does the power of ten under them, and
// one division rounds the quotient correctly: the same double from_chars gives. (Every price
// and volume of every frame is read through here.)
inline std::optional<double> plain_decimal(std::string_view text) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t digits = 0;
  int count = 0;
  int fraction = 0;
  const std::size_t integer_start = i;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++count) digits = digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
  if (i == integer_start) return std::nullopt;
  if (i < n && text[i] == '.') {
    const std::size_t fraction_start = ++i;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i, ++count) digits = digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
    fraction = static_cast<int>(i - fraction_start);
    if (fraction == 0) return std::nullopt;
  }
  if (i != n || count > 15) return std::nullopt;
  const double value = static_cast<double>(digits) / kPowers[fraction];
  return negative ? -value : value;
}

// The time stamped into event payloads: the emitters' clock, the system clock without one.
inline std::int64_t event_now_ms(const EventEmitters& emitters) {
  return emitters.clock ? emitters.clock->now_ms() : runtime::system_clock()->now_ms();
}

}  // namespace quorvel::binance::stream_fields
