#include "bin/core/remote/ack_cache.hpp"

#include <algorithm>

namespace quorvel::core::remote {

void record_ack(CommandAckCache& cache, std::string id, nlohmann::json ack) {
  if (auto it = cache.acks.find(id); it != cache.acks.end()) {
    it->second = std::move(ack);
    cache.order.erase(std::find(cache.order.begin(), cache.order.end(), id));
    cache.order.push_back(std::move(id));
    return;
  }
  while (cache.acks.size() >= kAckCacheCapacity && !cache.order.empty()) {
    cache.acks.erase(cache.order.front());
    cache.order.pop_front();
  }
  cache.acks.emplace(id, std::move(ack));
  cache.order.push_back(std::move(id));
}

std::optional<nlohmann::json> cached_ack(const CommandAckCache& cache, const std::string& id) {
  auto it = cache.acks.find(id);
  if (it == cache.acks.end()) return std::nullopt;
  return it->second;
}

nlohmann::json all_acks(const CommandAckCache& cache) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, ack] : cache.acks) out[id] = ack;
  return out;
}

}  // namespace quorvel::core::remote
