#include "bin/core/remote/ack_cache.hpp"

#include <algorithm>

#include "base/text_cut.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kCutMark = "…";

void cut_texts(Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kAckTextMaxBytes) value = cut_ack_text(text);
  } else if (value.is_array()) {
    for (Json& item : value) cut_texts(item);
  } else if (value.is_object()) {
    bool long_key = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      cut_texts(it.value());
      if (it.key().size() > kAckTextMaxBytes) long_key = true;
    }
    if (long_key) {
      Json rebuilt = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) rebuilt[cut_ack_text(it.key())] = std::move(it.value());
      value = std::move(rebuilt);
    }
  }
}

std::size_t written_size(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace).size();
}

// Halves every list in the value; true when one of them lost an element.
bool halve_lists(Json& value) {
  bool shortened = false;
  if (value.is_array()) {
    if (!value.empty()) {
      value.get_ref<Json::array_t&>().resize(value.size() / 2);
      shortened = true;
    }
    for (Json& item : value) shortened = halve_lists(item) || shortened;
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) shortened = halve_lists(it.value()) || shortened;
  }
  return shortened;
}

}  // namespace

std::string cut_ack_text(std::string_view text) {
  if (text.size() <= kAckTextMaxBytes) return std::string(text);
  const std::size_t room = kAckTextMaxBytes - kCutMark.size();
  std::string out(text.substr(0, text_cut::whole_characters_within(text, room)));
  out += kCutMark;
  return out;
}

Json bound_ack(Json ack) {
  cut_texts(ack);
  while (written_size(ack) > kAckMaxBytes) {
    if (!halve_lists(ack)) break;
  }
  if (written_size(ack) > kAckMaxBytes && ack.is_object()) {
    Json kept = Json::object();
    for (auto it = ack.begin(); it != ack.end(); ++it)
      if (!it->is_array() && !it->is_object()) kept[it.key()] = std::move(it.value());
    ack = std::move(kept);
  }
  return ack;
}

void record_ack(CommandAckCache& cache, std::string id, nlohmann::json ack) {
  ack = bound_ack(std::move(ack));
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
