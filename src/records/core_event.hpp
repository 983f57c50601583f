#pragma once
// CoreEvent: one named event of the core (order update, fill, balance or position change,
// stream connection, ban) on the core's broadcast event channel. Each subscriber gets its
// own copy; the live event feed sends it to WebSocket clients as compact JSON text.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::records {

struct CoreEvent {
  std::string event_type;
  nlohmann::json payload;      // as a rule an object; its keys print in byte order
  std::int64_t timestamp = 0;  // ms since the Unix epoch

  bool operator==(const CoreEvent&) const = default;
};

// An event stamped with the current time.
CoreEvent make_core_event(std::string_view event_type, nlohmann::json payload);

// {"event_type":...,"payload":...,"timestamp":...}: declared order, no whitespace.
std::string serialize_core_event(const CoreEvent& event);

}  // namespace quorvel::records
