#pragma once
// The core's own data handed on to the interface: its market data, open orders and balance
// (or the reason they cannot be had), and its opportunity scan and on-chain analysis, which
// fall back to the last result saved beside the program and then to a fixed empty answer.

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core_client/link.hpp"
#include "runtime/task.hpp"

namespace quorvel::core_client {

inline constexpr std::string_view kOpportunityFile = "opportunity_signals.json";
inline constexpr std::string_view kOnchainFile = "onchain_data.json";

// fetch_core_json with 2 s and "Core not running or market-data unavailable", "... orders
// unavailable", "... balance unavailable".
runtime::Task<Result<nlohmann::json>> get_core_market_data(CoreLink link);
runtime::Task<Result<nlohmann::json>> get_core_orders(CoreLink link);
runtime::Task<Result<nlohmann::json>> get_core_balance(CoreLink link);

// Never fail. `program_dir` is the folder of the program's file (none: unknown).
runtime::Task<nlohmann::json> get_core_opportunities(CoreLink link, std::optional<std::filesystem::path> program_dir);
runtime::Task<nlohmann::json> get_core_onchain(CoreLink link, std::optional<std::filesystem::path> program_dir);

}  // namespace quorvel::core_client
