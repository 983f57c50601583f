#include "bin/core/remote/arms/order_fields.hpp"

#include "base/log.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core::remote {

std::string read_side_word(const std::optional<nlohmann::json>& value) {
  std::optional<std::string> text = json_as_text(value);
  if (!text) return std::string();
  return symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(*text));
}

std::optional<std::string> read_optional_side_word(const std::optional<nlohmann::json>& value) {
  if (!json_as_text(value)) return std::nullopt;
  return read_side_word(value);
}

std::string map_order_side(std::string side) {
  if (side == "BUY") return "ALIŞ";
  if (side == "SELL") return "SATIŞ";
  return side;
}

bool is_order_side(std::string_view mapped_side) { return mapped_side == "ALIŞ" || mapped_side == "SATIŞ"; }

bool is_position_side_word(std::string_view side_word) {
  return side_word == "LONG" || side_word == "SHORT" || side_word == "BUY" || side_word == "SELL";
}

std::string optional_text_for_log(const std::optional<std::string>& text) {
  return text ? "Some(\"" + log::escape_for_log(*text) + "\")" : std::string("None");
}

runtime::Task<ArmIdentity> read_arm_identity(std::shared_ptr<CoreState> state) {
  ArmIdentity identity;
  auto config = co_await state->config->lock();
  identity.device_id = config->device_id;
  identity.user_code = config->user_code;
  identity.paper = config->paper;
  co_return identity;
}

bool command_runs_paper(const Payload& payload, bool core_paper) {
  return payload_paper_mode(payload).value_or(core_paper);
}

nlohmann::json refusal_ack(std::string error, std::int64_t at_ms) {
  nlohmann::json ack = nlohmann::json::object();
  ack["at"] = at_ms;
  ack["error"] = std::move(error);
  ack["ok"] = false;
  return ack;
}

}  // namespace quorvel::core::remote
