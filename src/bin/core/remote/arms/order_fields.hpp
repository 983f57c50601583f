#pragma once
// What the order and position commands read alike: side words, the trading mode a command
// runs in, the identity it hands its jobs, and the refusal it answers bad parameters with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "bin/core/remote/payload.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

// A side or position side as sent: a JSON text trimmed of white space at both ends and
// upper-cased ("long " -> "LONG", "Sell" -> "SELL", "alış" -> "ALIŞ"); anything else "".
std::string read_side_word(const std::optional<nlohmann::json>& value);
// The same for an optional field: none when the value is not a JSON text.
std::optional<std::string> read_optional_side_word(const std::optional<nlohmann::json>& value);

// An order side word as the order jobs take it: "BUY" becomes "ALIŞ", "SELL" becomes "SATIŞ";
// every other word (an upper-cased one from read_side_word) passes unchanged.
std::string map_order_side(std::string side);

// A side an order is placed with: "ALIŞ" or "SATIŞ" as map_order_side gives a buy or a sell.
bool is_order_side(std::string_view mapped_side);

// A position side a close or a reverse names: "LONG", "SHORT", "BUY" or "SELL" as
// read_side_word gives it.
bool is_position_side_word(std::string_view side_word);

// "Some(\"<text>\")" or "None", the text escaped for a log line.
std::string optional_text_for_log(const std::optional<std::string>& text);

// The identity and mode a command reads from the core's configuration.
struct ArmIdentity {
  std::string device_id;
  std::string user_code;
  bool paper = false;
};
runtime::Task<ArmIdentity> read_arm_identity(std::shared_ptr<CoreState> state);

// Paper or live for a command: the payload's flag when it says true or false explicitly (the
// same reading the dispatcher applies to the core's mode), else the core's flag. A flag the
// core did not take ("yes", 1) never moves an order between paper and real money.
bool command_runs_paper(const Payload& payload, bool core_paper);

// The refusal of bad parameters: {"at", "error", "ok": false}.
nlohmann::json refusal_ack(std::string error, std::int64_t at_ms);

}  // namespace quorvel::core::remote
