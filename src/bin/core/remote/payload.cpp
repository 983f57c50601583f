#include "bin/core/remote/payload.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "security/text.hpp"

namespace quorvel::core::remote {
namespace {

template <class T>
std::optional<T> integer_text(std::string_view text, bool allow_minus) {
  bool plus = false;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    plus = true;
  }
  if (text.empty() || text.front() == '+') return std::nullopt;
  if (text.front() == '-' && (plus || !allow_minus)) return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The whole text as a double; a leading "+" is taken as the standard reader takes it.
std::optional<double> float_text(std::string_view text) {
  bool plus = false;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    plus = true;
  }
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  double out = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<nlohmann::json> first_present(const Payload& payload, std::initializer_list<std::string_view> keys) {
  if (!payload || !payload->is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = payload->find(std::string(key));
    if (it != payload->end()) return *it;
  }
  return std::nullopt;
}

std::optional<bool> json_as_bool_lenient(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return security::ascii_iequals(value->get_ref<const std::string&>(), "true");
  return std::nullopt;
}

std::optional<bool> json_as_bool_explicit(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (security::ascii_iequals(text, "true")) return true;
  if (security::ascii_iequals(text, "false")) return false;
  return std::nullopt;
}

std::optional<std::int64_t> json_as_i64_lenient(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
  }
  if (value->is_string()) return integer_text<std::int64_t>(value->get_ref<const std::string&>(), true);
  return std::nullopt;
}

std::optional<std::uint64_t> json_as_u64_lenient(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto i = value->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (!text.empty() && text.front() == '-') return std::nullopt;
    return integer_text<std::uint64_t>(text, false);
  }
  return std::nullopt;
}

std::optional<double> json_as_f64_lenient(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  return float_text(value->get_ref<const std::string&>());
}

std::optional<bool> is_f64_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return float_text(*text).has_value();
}

std::optional<bool> json_as_bool_strict_text(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) return value->get_ref<const std::string&>() == "true";
  return std::nullopt;
}

bool json_is_number(const std::optional<nlohmann::json>& value) { return value && value->is_number(); }

std::optional<std::string> json_as_text(const std::optional<nlohmann::json>& value) {
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> get_payload_force(const Payload& payload) {
  if (!payload) return std::nullopt;
  auto force = first_present(payload, {"force"});
  return force && force->is_boolean() && force->get<bool>();
}

std::optional<std::uint64_t> get_payload_order_id(const Payload& payload) {
  return json_as_u64_lenient(first_present(payload, {"orderId"}));
}

std::optional<nlohmann::json> get_payload_version(const Payload& payload) {
  return first_present(payload, {"version", "latestVersion"});
}
std::optional<nlohmann::json> get_payload_target_platform(const Payload& payload) {
  return first_present(payload, {"targetPlatform", "platform"});
}
std::optional<nlohmann::json> get_payload_action_type(const Payload& payload) {
  return first_present(payload, {"actionType", "type"});
}
std::optional<nlohmann::json> get_payload_cancel_orders(const Payload& payload) {
  return first_present(payload, {"cancelOrders", "cancel_orders"});
}
std::optional<nlohmann::json> get_payload_cancel_opposite_orders(const Payload& payload) {
  return first_present(payload, {"cancelOppositeOrders", "cancelOrders"});
}
std::optional<nlohmann::json> get_payload_panic_type(const Payload& payload) {
  return first_present(payload, {"panicType", "actionType"});
}

std::optional<nlohmann::json> get_payload_paper_flag(const Payload& payload) {
  return first_present(payload, {"isPaperTrading", "paperTradingMode", "isPaper"});
}

std::optional<bool> payload_paper_mode(const Payload& payload) {
  return json_as_bool_explicit(get_payload_paper_flag(payload));
}

std::optional<std::int64_t> get_payload_timestamp(const records::RemoteCommand& command) {
  if (command.timestamp) return command.timestamp;
  return json_as_i64_lenient(first_present(command.payload, {"timestamp"}));
}

}  // namespace quorvel::core::remote
