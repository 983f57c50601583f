#include "records/core_event.hpp"

#include <chrono>

#include "json/writer.hpp"

namespace quorvel::records {

CoreEvent make_core_event(std::string_view event_type, nlohmann::json payload) {
  using namespace std::chrono;
  CoreEvent e;
  e.event_type = std::string(event_type);
  e.payload = std::move(payload);
  e.timestamp = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return e;
}

std::string serialize_core_event(const CoreEvent& event) {
  json::TextWriter w(json::Layout::compact);
  w.begin_object();
  w.member("event_type", event.event_type);
  w.member("payload", event.payload);
  w.member("timestamp", event.timestamp);
  w.end_object();
  return w.take();
}

}  // namespace quorvel::records
