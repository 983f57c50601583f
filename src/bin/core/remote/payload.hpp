#pragma once
// Readers of a remote command's payload. Payloads are read leniently: a field may have
// several keys and the first present key decides (even when its value is unusable); numbers
// may come as JSON numbers or as texts; missing or unusable values give none, and each
// command picks its own default.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/remote_command.hpp"

namespace quorvel::core::remote {

using Payload = std::optional<nlohmann::json>;

// The value of the first of `keys` present in the payload object; none without a payload,
// for a payload that is not an object, or when no key is present.
std::optional<nlohmann::json> first_present(const Payload& payload, std::initializer_list<std::string_view> keys);

// A JSON boolean as it is; a text equal to "true" in any letter case true, any other text
// false; anything else none.
std::optional<bool> json_as_bool_lenient(const std::optional<nlohmann::json>& value);
// A JSON boolean as it is, or the text "true" or "false" in any letter case; anything else
// (other texts, numbers, null) none. The reader for switches that change the trading mode,
// where "yes" or 1 must not decide between paper and real money.
std::optional<bool> json_as_bool_explicit(const std::optional<nlohmann::json>& value);
// An integer within the signed 64-bit range, or a text of an optional sign and decimal
// digits within it; fractions, a lone sign, spaces and anything else none.
std::optional<std::int64_t> json_as_i64_lenient(const std::optional<nlohmann::json>& value);
// A non-negative integer within the unsigned 64-bit range, or a text of an optional "+" and
// decimal digits within it.
std::optional<std::uint64_t> json_as_u64_lenient(const std::optional<nlohmann::json>& value);
// A JSON boolean as it is; a text true only when exactly "true", any other text false;
// anything else none.
std::optional<bool> json_as_bool_strict_text(const std::optional<nlohmann::json>& value);
// Whether the value is a JSON number.
bool json_is_number(const std::optional<nlohmann::json>& value);
// A number as a double, or a text the standard floating-point reader takes whole.
std::optional<double> json_as_f64_lenient(const std::optional<nlohmann::json>& value);

// Whether the standard floating-point reader takes the whole text ("1e3", "-0.5", "+2");
// none without a text.
std::optional<bool> is_f64_text(const std::optional<std::string>& text);

// "isPaperTrading", "paperTradingMode", "isPaper": the first present key's value.
std::optional<nlohmann::json> get_payload_paper_flag(const Payload& payload);
// "force": the JSON boolean; a missing key or another value false; no payload none.
std::optional<bool> get_payload_force(const Payload& payload);
// "orderId": a non-negative integer or a digit text ("+" allowed).
std::optional<std::uint64_t> get_payload_order_id(const Payload& payload);
// The value of the first present key of each: "version"/"latestVersion";
// "targetPlatform"/"platform"; "actionType"/"type"; "cancelOrders"/"cancel_orders";
// "cancelOppositeOrders"/"cancelOrders"; "panicType"/"actionType".
std::optional<nlohmann::json> get_payload_version(const Payload& payload);
std::optional<nlohmann::json> get_payload_target_platform(const Payload& payload);
std::optional<nlohmann::json> get_payload_action_type(const Payload& payload);
std::optional<nlohmann::json> get_payload_cancel_orders(const Payload& payload);
std::optional<nlohmann::json> get_payload_cancel_opposite_orders(const Payload& payload);
std::optional<nlohmann::json> get_payload_panic_type(const Payload& payload);
// The value as a text when it is a JSON text; none otherwise.
std::optional<std::string> json_as_text(const std::optional<nlohmann::json>& value);

// The paper flag the frame applies: only an explicit boolean or the texts "true"/"false".
std::optional<bool> payload_paper_mode(const Payload& payload);
// The command's issue time: the record's own, else the payload's "timestamp" (integer or
// integer text).
std::optional<std::int64_t> get_payload_timestamp(const records::RemoteCommand& command);

}  // namespace quorvel::core::remote
