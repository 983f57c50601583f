#pragma once
// The leverage jobs: the live change of a symbol's leverage on the exchange (capped at the
// symbol's highest leverage bracket, with one retry after a clock resync), and the delivery of
// the paper change's acknowledgement (the arm has already stored the paper leverage).

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bin/core/remote/acknowledge.hpp"
#include "bin/core/remote/jobs.hpp"
#include "runtime/task.hpp"

namespace quorvel::core::remote {

runtime::Task<void> set_leverage_real_job(CommandContext ctx, LeverageJob job);
runtime::Task<void> set_leverage_paper_job(CommandContext ctx, PaperLeverageAckJob job);

// The highest "initialLeverage" of the symbol's brackets in a /fapi/v1/leverageBracket
// answer (a list of symbols, or one symbol's object); none when it names no bracket.
std::optional<std::uint32_t> max_bracket_leverage(const nlohmann::json& answer, const std::string& symbol);

// A JSON value as the console shows the exchange's answer: Object {"k": Number(1), "s":
// String("x")}, Array [...], Bool(true), Null.
std::string json_debug_text(const nlohmann::json& value);

}  // namespace quorvel::core::remote
