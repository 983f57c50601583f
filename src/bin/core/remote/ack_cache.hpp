#pragma once
// The acknowledgements of remote commands, kept per command id so that a command the cloud
// hands out again gets its acknowledgement again, and so that every state snapshot can carry
// them. Bounded: at capacity the oldest acknowledgement makes room for the new one, so a
// burst of commands never wipes the acknowledgements of the ones just before it.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::core::remote {

inline constexpr std::size_t kAckCacheCapacity = 31;

struct CommandAckCache {
  std::map<std::string, nlohmann::json> acks;  // command id -> acknowledgement
  std::deque<std::string> order;               // the ids, oldest first
};

// Stores the acknowledgement under the id (a newer one for the same id replaces it and counts
// as the newest); beyond the capacity the oldest entries go.
void record_ack(CommandAckCache& cache, std::string id, nlohmann::json ack);

std::optional<nlohmann::json> cached_ack(const CommandAckCache& cache, const std::string& id);

// Every cached acknowledgement as one object (id -> acknowledgement), for the snapshots.
nlohmann::json all_acks(const CommandAckCache& cache);

}  // namespace quorvel::core::remote
