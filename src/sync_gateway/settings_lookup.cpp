#include "sync_gateway/settings_lookup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "security/text.hpp"

namespace quorvel::sync_gateway {
namespace {

// Every member found under the keys, objects first, in search order.
template <class Qualify>
auto first_qualifying(const LookupObjects& objects, const LookupKeys& keys, Qualify qualify)
    -> decltype(qualify(std::declval<const nlohmann::json&>())) {
  for (const nlohmann::json* object : objects) {
    if (!object || !object->is_object()) continue;
    for (std::string_view key : keys) {
      auto it = object->find(key);
      if (it == object->end()) continue;
      if (auto found = qualify(*it)) return found;
    }
  }
  return std::nullopt;
}

// A text that is a floating number from its first to its last byte.
std::optional<double> parse_float_text(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // The number syntax takes no leading "+"; allow one, as number texts from forms carry it.
  if (*first == '+') ++first;
  double value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A well-formed number beyond a double: the C reader's value (±HUGE_VAL, or 0 or a
    // subnormal for a tiny one), as a reader of floating texts would give it.
    const std::string whole(first, last);
    return std::strtod(whole.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// A JSON number or a floating text above 0 (NaN never is).
std::optional<double> positive_number_of(const nlohmann::json& v) {
  double number = 0;
  if (v.is_number()) {
    number = v.get<double>();
  } else if (v.is_string()) {
    number = parse_float_text(v.get_ref<const std::string&>()).value_or(0.0);
  }
  if (number > 0) return number;
  return std::nullopt;
}

}  // namespace

std::optional<double> json_has_positive_number(const LookupObjects& objects, const LookupKeys& keys) {
  return first_qualifying(objects, keys, [](const nlohmann::json& v) -> std::optional<double> {
    auto number = positive_number_of(v);
    // An infinite value is refused too (no setting is infinite).
    if (number && std::isfinite(*number)) return number;
    return std::nullopt;
  });
}

std::optional<double> json_find_positive_number(const LookupObjects& objects, const LookupKeys& keys) {
  return first_qualifying(objects, keys, positive_number_of);
}

std::optional<bool> json_find_bool(const LookupObjects& objects, const LookupKeys& keys) {
  return first_qualifying(objects, keys, [](const nlohmann::json& v) -> std::optional<bool> {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
      const auto& text = v.get_ref<const std::string&>();
      if (security::ascii_iequals(text, "true")) return true;
      if (security::ascii_iequals(text, "false")) return false;
    }
    return std::nullopt;
  });
}

std::optional<std::string> json_find_string(const LookupObjects& objects, const LookupKeys& keys) {
  return first_qualifying(objects, keys, [](const nlohmann::json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    std::string_view trimmed = security::trim(v.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  });
}

void apply_scale_settings(const LookupObjects& objects, records::TradingEngineConfig& config,
                          nlohmann::json* target) {
  config.freshness_duration_mins = 1;
  config.initial_freshness = 1.0;

  struct Scale {
    double* field;
    std::string_view camel;
    std::string_view snake;
  };
  const Scale scales[] = {
      {&config.tp_timing_scale, "tpTimingScale", "tp_timing_scale"},
      {&config.tp_power_scale, "tpPowerScale", "tp_power_scale"},
      {&config.sl_timing_scale, "slTimingScale", "sl_timing_scale"},
      {&config.sl_power_scale, "slPowerScale", "sl_power_scale"},
  };
  for (const Scale& s : scales) {
    if (auto found = json_has_positive_number(objects, {s.camel, s.snake})) {
      *s.field = std::clamp(*found, 1.0, 9.0);
    }
  }

  if (!target || !target->is_object()) return;
  (*target)["freshnessDuration"] = 3;
  (*target)["assetFreshnessDuration"] = 1;
  (*target)["freshnessCountdownInitial"] = 1;
  (*target)["tpTimingScale"] = config.tp_timing_scale;
  (*target)["tpPowerScale"] = config.tp_power_scale;
  (*target)["slTimingScale"] = config.sl_timing_scale;
  (*target)["slPowerScale"] = config.sl_power_scale;
}

}  // namespace quorvel::sync_gateway
