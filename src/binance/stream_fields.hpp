#pragma once
// Reading the fields of the exchange's stream messages: a field of the wrong JSON kind
// counts as missing, never as an error, so one odd field never costs the whole message.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "binance/client.hpp"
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

// The time stamped into event payloads: the emitters' clock, the system clock without one.
inline std::int64_t event_now_ms(const EventEmitters& emitters) {
  return emitters.clock ? emitters.clock->now_ms() : runtime::system_clock()->now_ms();
}

}  // namespace quorvel::binance::stream_fields
