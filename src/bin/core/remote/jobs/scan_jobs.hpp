#pragma once
// The pieces of the on-chain refresh and language jobs that their tests read.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/core_state.hpp"
#include "bin/core/remote/jobs.hpp"

namespace quorvel::core::remote {

// The on-chain record keeps at most this many whale transactions and alerts, newest first.
inline constexpr std::size_t kOnchainWhaleTxLimit = 400;
inline constexpr std::size_t kOnchainAlertLimit = 50;

// Stores a cycle's readings: both ratios with their companion figures; the Fear & Greed
// history when one came; DeFi TVL and the gas price only above 0; the address and
// transaction counts only when fetched; each whale transaction not yet listed (by "id")
// put in front, the list then cut to its first 400.
void store_onchain_readings(OnChainState& onchain, OnchainReadings readings);

// The new alerts in front of the log, in the order built; the log cut to its first 50.
void prepend_onchain_alerts(records::OnChainData& data, std::vector<records::OnChainAlert> alerts);

// {"deviceInfo": {"lang", "platform"}, "lang", "language", "lastSeen",
//  "miniState": {"settings": {"language"}}}.
nlohmann::json language_push_document(const LanguagePushJob& job, std::int64_t now_ms);

}  // namespace quorvel::core::remote
