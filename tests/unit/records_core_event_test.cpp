// CoreEvent: the compact text the live event feed sends.
#include <gtest/gtest.h>

#include <chrono>

#include "records/core_event.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

TEST(CoreEvent, CompactTextWithSortedPayloadKeys) {
  CoreEvent e;
  e.event_type = "order-update";
  e.payload = nlohmann::json::object();
  // The keys are added in an order that is not alphabetical, so the sorted output shows that
  // insertion order is not kept.
  e.payload["symbol"] = "BTCUSDT";
  e.payload["price"] = 65000.5;
  e.payload["qty"] = 1.0;
  e.payload["id"] = 42;
  // Two-element lists that start with a string make nlohmann::json build an object, and the keys
  // of this inner object are sorted as well.
  e.payload["nested"] = {{"z", 1}, {"a", nullptr}};
  e.timestamp = 1700000000123;
  EXPECT_EQ(serialize_core_event(e),
            R"({"event_type":"order-update","payload":{"id":42,"nested":{"a":null,"z":1},)"
            R"("price":65000.5,"qty":1.0,"symbol":"BTCUSDT"},"timestamp":1700000000123})");
}

TEST(CoreEvent, ScalarPayloads) {
  // A string payload is written as a JSON string with its quotes escaped; it is not taken as JSON
  // text to embed.
  CoreEvent e{"ws-connected", "text \"quoted\"", 5};
  EXPECT_EQ(serialize_core_event(e),
            R"({"event_type":"ws-connected","payload":"text \"quoted\"","timestamp":5})");
  e.payload = 3;
  EXPECT_EQ(serialize_core_event(e), R"({"event_type":"ws-connected","payload":3,"timestamp":5})");
  e.payload = nullptr;
  EXPECT_EQ(serialize_core_event(e),
            R"({"event_type":"ws-connected","payload":null,"timestamp":5})");
}

TEST(CoreEvent, StampedInMilliseconds) {
  using namespace std::chrono;
  // Readings before and after the call bracket the stamp. All three may fall in the same
  // millisecond, so equality is allowed at both ends.
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  auto e = make_core_event("api-banned", nlohmann::json::object());
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(e.timestamp, before);
  EXPECT_LE(e.timestamp, after);
  EXPECT_EQ(e.event_type, "api-banned");
  const std::string text = serialize_core_event(e);
  // Searching the whole text works because the event type and the empty payload hold no dot.
  EXPECT_EQ(text.find('.'), std::string::npos);  // an integer, never a fraction
}

}  // namespace
