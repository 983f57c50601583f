#pragma once
// The leverage jobs: the live change of a symbol's leverage on the exchange (the asked value
// as it is, with one retry after a clock resync; a value the exchange refuses ends in a failed
// acknowledgement with its answer), and the delivery of the paper change's acknowledgement
// (the arm has already stored the paper leverage).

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

// A JSON value as the console shows the exchange's answer: Object {"k": Number(1), "s":
// String("x")}, Array [...], Bool(true), Null.
std::string json_debug_text(const nlohmann::json& value);

}  // namespace quorvel::core::remote
