#pragma once
// The pieces of the settings stage: the built-in trading parameters and the kept
// opportunity file.

#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/opportunity_signal.hpp"

namespace quorvel::core {

inline constexpr const char* kOpportunityFile = "opportunity_signals.json";

// The 22 built-in trading parameters; the four volume members are 80 in paper mode, else 50.
nlohmann::json default_trading_params(bool paper);

// opportunity_signals.json of the folder as a list; empty when the folder is unknown or the
// file does not read or parse.
std::vector<records::OpportunitySignal> load_kept_opportunities(const std::optional<std::filesystem::path>& dir);

}  // namespace quorvel::core
