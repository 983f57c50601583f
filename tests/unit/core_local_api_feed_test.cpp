// The live event feed over a real WebSocket: the upgrade's origin and secret checks on the
// whole head, the welcome frame, events in channel order, pings, ignored frames, the end of a
// session, and a client that fell behind told how many events it lost.

#include <chrono>
#include <thread>

#include "base/log.hpp"
#include "bin/core/local_api/event_feed.hpp"
#include "core_local_api_support.hpp"
#include "support/eventually.hpp"
#include "support/net/raw_client.hpp"

namespace quorvel::core::local_api::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

records::CoreEvent event(int n, std::string blob = {}) {
  records::CoreEvent e;
  e.event_type = "backend-order-filled";
  e.payload = json::object();
  e.payload["n"] = n;
  if (!blob.empty()) e.payload["blob"] = std::move(blob);
  e.timestamp = 1700000000000 + n;
  return e;
}

class LocalApiFeedTest : public LocalApiTest {
 protected:
  // An upgraded client with the secret in a header; asserts the welcome frame.
  RawClient subscriber() {
    RawClient c = connect();
    EXPECT_TRUE(c.ws_handshake("/", {{"X-Core-Secret", kSecret}})) << c.handshake_response().status;
    auto welcome = c.ws_read();
    EXPECT_TRUE(welcome);
    if (welcome) {
      EXPECT_EQ(welcome->opcode, 1);
      EXPECT_EQ(json::parse(welcome->payload),
                json::parse(R"({"message":"QUORVEL Headless Core Event Stream v10.0.4","timestamp":1700000000000,"type":"welcome"})"));
    }
    return c;
  }
  std::string upgrade(const std::string& target, const std::string& extra_headers) {
    return "GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extra_headers + "\r\n";
  }
};

TEST_F(LocalApiFeedTest, WelcomeThenEveryLaterEventInOrder) {
  start();
  events->send(event(0));  // nobody listens yet: dropped
  RawClient a = subscriber();
  RawClient b = subscriber();
  for (int n = 1; n <= 300; ++n) events->send(event(n));
  for (RawClient* c : {&a, &b}) {
    for (int n = 1; n <= 300; ++n) {
      auto frame = c->ws_read();
      ASSERT_TRUE(frame) << n;
      EXPECT_EQ(frame->opcode, 1);
      ASSERT_EQ(frame->payload, records::serialize_core_event(event(n)));
    }
  }
}

TEST_F(LocalApiFeedTest, PingsAreAnsweredAndOtherFramesIgnored) {
  start();
  RawClient c = subscriber();
  ASSERT_TRUE(c.ws_send(9, "are you there"));
  auto pong = c.ws_read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 10);
  EXPECT_EQ(pong->payload, "are you there");
  ASSERT_TRUE(c.ws_send_text("hello core"));
  ASSERT_TRUE(c.ws_send(2, "binary"));
  events->send(event(7));
  auto next = c.ws_read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, records::serialize_core_event(event(7)));
}

TEST_F(LocalApiFeedTest, AClosingClientEndsItsSessionOnce) {
  start();
  log::Capture capture;
  {
    RawClient c = subscriber();
    ASSERT_TRUE(c.ws_send_close(1000, "bye"));
    auto answer = c.ws_read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, 8);
  }
  RawClient dropped = subscriber();
  dropped.close();
  auto disconnects = [&] {
    int n = 0;
    for (const auto& r : capture.records())
      if (r.message == "🔌 [Local WebSocket] Client disconnected" && r.target == "quorvel_core") ++n;
    return n;
  };
  ASSERT_TRUE(testing::eventually([&] { return disconnects() == 2; }));
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 0; }));
  EXPECT_EQ(disconnects(), 2);
  EXPECT_EQ(events->receiver_count(), 0u);
  EXPECT_TRUE(capture.contains("🔌 [Local WebSocket] Client connected to live event feed"));
}

TEST_F(LocalApiFeedTest, ALaggingClientIsToldHowManyEventsItLost) {
  events = std::make_shared<runtime::Broadcast<records::CoreEvent>>(4);
  start();
  RawClient c = subscriber();
  // The first event is far larger than the socket buffers: its write holds the session up
  // until the client reads, while seven more arrive in a channel that keeps four.
  const std::string blob(16 * 1024 * 1024, 'x');
  events->send(event(1, blob));
  ASSERT_TRUE(testing::eventually([&] { return c.bytes_waiting() > 0; }));
  for (int n = 2; n <= 8; ++n) events->send(event(n));

  auto first = c.ws_read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, records::serialize_core_event(event(1, blob)));
  auto lag = c.ws_read();
  ASSERT_TRUE(lag);
  EXPECT_EQ(json::parse(lag->payload),
            json::parse(R"({"lost":3,"message":"Event stream fell behind: 3 events were dropped",)"
                        R"("timestamp":1700000000000,"type":"lagged"})"));
  for (int n = 5; n <= 8; ++n) {
    auto frame = c.ws_read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, records::serialize_core_event(event(n)));
  }
}

TEST_F(LocalApiFeedTest, UpgradesAreCheckedOnTheirWholeHead) {
  start();
  const std::string refused_401 =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 38\r\n"
      "Connection: close\r\n\r\n{\"error\":\"Unauthorized WebSocket IPC\"}";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int status;          // 101, or 0 for the exact refusal below / a silent close
    std::string exact;
  } cases[] = {
      {"no secret", {upgrade("/", "")}, 0, refused_401},
      {"query secret", {upgrade(std::string("/?secret=") + kSecret, "")}, 101, ""},
      {"bearer token", {upgrade("/", std::string("Authorization: Bearer ") + kToken + "\r\n")}, 101, ""},
      {"refused origin with a valid secret",
       {upgrade("/", std::string("X-Core-Secret: ") + kSecret + "\r\nOrigin: https://evil.example\r\n")},
       0,
       std::string(kRawForbidden)},
      // The secret arrives after the first bytes: the whole head decides.
      {"secret in a later piece",
       {upgrade("/", "").substr(0, 60), upgrade("/", std::string("X-Core-Secret: ") + kSecret + "\r\n").substr(60)},
       101,
       ""},
      // A secret in a body is no part of the head.
      {"secret only after the head", {upgrade("/", "") + "X-Core-Secret: " + kSecret + "\r\n\r\n"}, 0, refused_401},
      // An ordinary request that mentions the upgrade in its body takes the WebSocket path
      // and its handshake fails without an answer.
      {"upgrade mentioned in a body",
       {std::string("POST /api/command HTTP/1.1\r\nX-Core-Secret: ") + kSecret +
        "\r\nContent-Length: 18\r\n\r\nupgrade: websocket"},
       0,
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c = connect();
    for (std::size_t i = 0; i < k.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      c.send(k.pieces[i]);
    }
    if (k.status == 101) {
      auto answer = c.read_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 101);
      auto welcome = c.ws_read();
      ASSERT_TRUE(welcome);
      EXPECT_EQ(json::parse(welcome->payload)["type"], "welcome");
    } else {
      EXPECT_EQ(all_bytes(c), k.exact);
    }
  }
  EXPECT_TRUE(dispatcher->commands().empty());
}

}  // namespace
}  // namespace quorvel::core::local_api::test
