#pragma once
// The acknowledgements of remote commands, kept per command id so that a command the cloud
// hands out again gets its acknowledgement again, and so that every state snapshot can carry
// them. Bounded: at capacity the oldest acknowledgement makes room for the new one, so a
// burst of commands never wipes the acknowledgements of the ones just before it.
//
// An acknowledgement echoes what the command asked for (a symbol, an error text quoting it),
// and every cached one travels in every state snapshot: so each text in it is cut to 200
// bytes, and one that is still large (long lists) is shortened to 8 KiB, and no command can
// make the snapshots too large for the cloud.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::core::remote {

inline constexpr std::size_t kAckCacheCapacity = 31;
// The most of a text an acknowledgement carries, in bytes ("…" included when cut).
inline constexpr std::size_t kAckTextMaxBytes = 200;
// The most an acknowledgement takes written as JSON.
inline constexpr std::size_t kAckMaxBytes = 8 * 1024;
// The longest command id the core takes: the id is the acknowledgement's key.
inline constexpr std::size_t kCommandIdMaxBytes = kAckTextMaxBytes;

struct CommandAckCache {
  std::map<std::string, nlohmann::json> acks;  // command id -> acknowledgement
  std::deque<std::string> order;               // the ids, oldest first
};

// The text cut to kAckTextMaxBytes, never inside a UTF-8 character, "…" at the end when cut.
std::string cut_ack_text(std::string_view text);

// The acknowledgement as it is cached and pushed: every text (keys too) cut with
// cut_ack_text; when it still takes more than kAckMaxBytes, its lists are halved until it
// fits, and in the end only its top-level members that are neither lists nor objects stay.
nlohmann::json bound_ack(nlohmann::json ack);

// Stores the acknowledgement (bounded) under the id (a newer one for the same id replaces it
// and counts as the newest); beyond the capacity the oldest entries go.
void record_ack(CommandAckCache& cache, std::string id, nlohmann::json ack);

std::optional<nlohmann::json> cached_ack(const CommandAckCache& cache, const std::string& id);

// Every cached acknowledgement as one object (id -> acknowledgement), for the snapshots.
nlohmann::json all_acks(const CommandAckCache& cache);

}  // namespace quorvel::core::remote
