#pragma once
// The on-chain analyzer's kept files (onchain_data.json and onchain_settings.json) as the
// start-up reads them and the commands and the analyzer write them, and the trend outlook of
// an index, which the start-up needs for its neutral snapshot.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "onchain/index.hpp"
#include "records/onchain.hpp"

namespace quorvel::core {

inline constexpr const char* kOnChainDataFile = "onchain_data.json";
inline constexpr const char* kOnChainSettingsFile = "onchain_settings.json";

// The outlook band of the unified index, the whale trend and the taker difference.
using onchain::compute_trend_outlook;

// onchain_data.json of the data folder, else of the program's folder; none when neither reads.
std::optional<records::OnChainData> load_onchain_data(const std::optional<std::filesystem::path>& data_dir,
                                                      const std::optional<std::filesystem::path>& program_dir);

// onchain_settings.json of the data folder; none when it does not read.
std::optional<records::OnChainAlarmSettings> load_onchain_alarm_settings(
    const std::optional<std::filesystem::path>& data_dir);

// Writes the seven alarm fields to onchain_settings.json of the data folder (created when
// missing), replacing the file in one step.
Status save_onchain_alarm_settings(const records::OnChainAlarmSettings& settings,
                                   const std::filesystem::path& data_dir);
// The same in the core's local data folder.
Status save_onchain_alarm_settings(const records::OnChainAlarmSettings& settings);

// Writes the snapshot to onchain_data.json of the data folder (created when missing),
// replacing the file in one step.
Status save_onchain_data(const records::OnChainData& data, const std::filesystem::path& data_dir);
// The same in the core's local data folder.
Status save_onchain_data(const records::OnChainData& data);

}  // namespace quorvel::core
