#pragma once
// Lookups over the user's loosely shaped settings: the same value may stand under a
// camelCase or a snake_case key, inside "tradingParams" or at the top level, as a JSON
// number or a number written as text, as a JSON boolean or the text "true" / "false".
//
// Each lookup searches the objects in list order and, within one object, the keys in list
// order; an absent object, a missing key and a member that does not qualify are passed
// over. The first qualifying member gives the result. Plain functions: no lock, no failure.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/engine_settings.hpp"

namespace quorvel::sync_gateway {

// The objects searched, in order; a null pointer (or a value that is not an object) is
// passed over.
using LookupObjects = std::vector<const nlohmann::json*>;
using LookupKeys = std::vector<std::string_view>;

// The first value above 0: a JSON number, or a text that parses in full as a floating
// number (no blanks around it). Zero, negatives and anything else do not qualify; nor does
// an infinite text (no setting of the settings sync is infinite).
std::optional<double> json_has_positive_number(const LookupObjects& objects, const LookupKeys& keys);

// The same search, where an infinite value qualifies too ("inf", "Infinity", or a text too
// large for a double, such as "1e999", read as infinity): it is above 0. NaN never
// qualifies. For callers that check the value against a range of their own and name it
// when it is out of range, instead of passing over it silently.
std::optional<double> json_find_positive_number(const LookupObjects& objects, const LookupKeys& keys);

// The first JSON boolean, or text equal to "true" / "false" in any letter case (no blanks).
std::optional<bool> json_find_bool(const LookupObjects& objects, const LookupKeys& keys);

// The first text that is not blank, trimmed.
std::optional<std::string> json_find_string(const LookupObjects& objects, const LookupKeys& keys);

// Resets the freshness fields (1 minute, 1.0), sets the four take-profit and stop-loss
// scales from the settings (clamped to 1..9; a scale not found keeps its value) and, when
// `target` is a JSON object, writes freshnessDuration 3, assetFreshnessDuration 1,
// freshnessCountdownInitial 1 and the four scales into it. The caller holds the
// configuration's lock and, when it passes the target, the settings document's lock.
void apply_scale_settings(const LookupObjects& objects, records::TradingEngineConfig& config,
                          nlohmann::json* target);

}  // namespace quorvel::sync_gateway
