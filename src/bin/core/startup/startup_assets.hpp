#pragma once
// The pieces of the tracked-assets phase: which list of an assets document names the
// tracked symbols, how they are cleaned and capped, and the local mirror's file name.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::core {

inline constexpr std::size_t kMaxTrackedAssets = 6;

// The list at /checked/futures, or at /checked when that path is missing; none when the
// path found first holds something other than a list.
std::optional<nlohmann::json> usable_asset_list(const nlohmann::json& document);

// The text elements of the list, normalised, empty and repeated results skipped, the first 6.
std::vector<std::string> tracked_symbols_from(const nlohmann::json& list);

// ["BTCUSDT", "ETHUSDT"]: each symbol in double quotes, ", " between, in brackets.
std::string format_symbol_list(const std::vector<std::string>& symbols);

// "user_active_assets_<user code>.json" with the code through sanitize_identifier; none when
// nothing of the code is left.
std::optional<std::string> local_assets_file_name(std::string_view user_code);

// The local copy of an assets document: `local_assets_file_name` of the user code in the
// folder (created when missing), the document pretty-printed with a two-space indent,
// replacing the file. Nothing without a folder or a usable user code; every failure is
// dropped. Blocking file work.
void write_local_mirror(const std::optional<std::filesystem::path>& dir, std::string_view user_code,
                        const nlohmann::json& document);

// The tracked symbols followed by the text entries of /nonchecked/futures, normalised, empty
// and repeated ones skipped (no cap on the watch list).
std::vector<std::string> first_market_symbols(std::vector<std::string> tracked, const nlohmann::json& assets);

}  // namespace quorvel::core
