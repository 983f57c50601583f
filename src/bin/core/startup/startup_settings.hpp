#pragma once
// The pieces of the settings stage: the built-in trading parameters and the kept
// opportunity file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/opportunity_signal.hpp"

namespace quorvel::core {

inline constexpr const char* kOpportunityFile = "opportunity_signals.json";

// The 22 built-in trading parameters; the four volume members are 80 in paper mode, else 50.
nlohmann::json default_trading_params(bool paper);

// The position managers' warm-up in ms from the autonomous_warmup_seconds setting's text:
// whole seconds from 1 to 3600; any other text gives none (the built-in five minutes).
std::optional<std::int64_t> parse_autonomous_warmup_ms(std::string_view text);

// The setting in force: its value, or the built-in warm-up with a warning when the text is
// not one; a value other than the built-in one is said at start.
std::int64_t autonomous_warmup_from_settings();

// opportunity_signals.json of the folder as a list; empty when the folder is unknown or the
// file does not read or parse.
std::vector<records::OpportunitySignal> load_kept_opportunities(const std::optional<std::filesystem::path>& dir);

}  // namespace quorvel::core
