// The local interface seen from a raw loopback socket: how heads and bodies are read (split,
// slow, over-long, short), every way to authenticate, origins and CORS, the body limit, the
// order of the checks, desktop presence and the connection cap.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core_local_api_support.hpp"
#include "support/net/raw_client.hpp"
#include "support/eventually.hpp"

namespace quorvel::core::local_api::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LocalApiConnectionTest : public LocalApiTest {
 protected:
  void SetUp() override {
    LocalApiTest::SetUp();
    start();
  }

  // Sends the pieces with a pause between them; returns every byte the server sent until it
  // closed the connection.
  std::string converse(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 0ms) {
    RawClient c = connect();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
      c.send(pieces[i]);
    }
    return all_bytes(c);
  }

  static int status_of(const std::string& bytes) {
    if (bytes.rfind("HTTP/1.1 ", 0) != 0 || bytes.size() < 12) return 0;
    return std::stoi(bytes.substr(9, 3));
  }
  static std::string body_of(const std::string& bytes) {
    auto at = bytes.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : bytes.substr(at + 4);
  }
};

TEST_F(LocalApiConnectionTest, HeadsInAnyShapeUpToTheLimit) {
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string pad_line = "X-Pad: " + std::string(90, 'a') + "\r\n";
  auto padded_head = [&](std::size_t total) {
    std::string head = "GET /api/health HTTP/1.1\r\n";
    while (head.size() + pad_line.size() + 2 <= total) head += pad_line;
    head += std::string(total - head.size() - 4, 'b') + "\r\n\r\n";
    return head;
  };
  const std::string raw_431 = std::string(kRawHeadTooLarge);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause;
    int status;  // 0: closed without an answer
    std::string exact;
  } cases[] = {
      {"whole", {health}, 0ms, 200, ""},
      {"split in three", {"GET /api/he", "alth HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, 40ms, 200, ""},
      {"byte by byte at first", {"G", "E", "T", " /api/health HTTP/1.1\r\n\r\n"}, 20ms, 200, ""},
      {"bare line feeds", {"GET /api/health HTTP/1.1\nHost: x\n\n"}, 0ms, 200, ""},
      // The empty line comes in the read that takes the buffer past 16,383 bytes.
      {"end in the last read", {padded_head(16300)}, 0ms, 200, ""},
      {"end one read too late", {padded_head(16500)}, 0ms, 431, raw_431},
      {"no end in 20,000 bytes", {"GET /api/health HTTP/1.1\r\n" + std::string(20000, 'a')}, 0ms, 431, raw_431},
      {"one word", {"GARBAGE\r\n\r\n"}, 0ms, 0, ""},
      {"incomplete then silent", {"GET /api/health HTTP/1.1\r\nHost"}, 0ms, 0, ""},
      {"nothing at all", {}, 0ms, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = converse(c.pieces, c.pause);
    EXPECT_EQ(status_of(got), c.status) << got.substr(0, 200);
    if (!c.exact.empty()) {
      EXPECT_EQ(got, c.exact);
    }
    if (c.status == 200) {
      EXPECT_EQ(body_of(got), R"({"ok":true})");
    }
  }
}

TEST_F(LocalApiConnectionTest, BodiesShorterOrLongerThanDeclared) {
  // Declared 30, sent 11: answered once the read times out, with what arrived.
  const auto started = std::chrono::steady_clock::now();
  std::string head = "POST /api/command HTTP/1.1\r\nX-Core-Secret: " + std::string(kSecret) +
                     "\r\nContent-Length: 30\r\n\r\n";
  auto reply = exchange(head + R"({"cmd":"A"})");
  ASSERT_TRUE(reply);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->json(), json::parse(R"({"command":"A","status":"executed"})"));

  // Declared 2, sent 11 with the head: the route sees all that came with it.
  head = "POST /api/command HTTP/1.1\r\nX-Core-Secret: " + std::string(kSecret) + "\r\nContent-Length: 2\r\n\r\n";
  reply = exchange(head + R"({"cmd":"B"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json()["command"], "B");

  // A length that is not a number counts as absent.
  head = "POST /api/command HTTP/1.1\r\nX-Core-Secret: " + std::string(kSecret) + "\r\nContent-Length: ten\r\n\r\n";
  reply = exchange(head + R"({"cmd":"C"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->json()["command"], "C");

  ASSERT_EQ(dispatcher->commands().size(), 3u);
  EXPECT_EQ(dispatcher->commands()[0].cmd, "A");
}

TEST_F(LocalApiConnectionTest, BodyLimitAndTheOrderOfChecks) {
  // Exactly 2 MiB is accepted.
  std::string body = R"({"BTCUSDT":[]})";
  body += std::string(kMaxBodyBytes - body.size(), ' ');
  auto reply = exchange(request_bytes("POST", "/api/executed-orders", body));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->json(), json::parse(R"({"count":1,"success":true})"));

  auto oversized = [](const std::string& method, std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Content-Length", "2097153");
    std::string out = method + " /api/executed-orders HTTP/1.1\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    return out + "\r\n";
  };
  reply = exchange(oversized("POST", {{"X-Core-Secret", kSecret}, {"Origin", kDesktopOrigin}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  EXPECT_EQ(reply->reason, "Payload Too Large");
  EXPECT_EQ(reply->json(), json::parse(R"({"error":"IPC body exceeds 2MB limit"})"));
  EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), kDesktopOrigin);

  // Origin, then secret, then size.
  reply = exchange(oversized("POST", {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  reply = exchange(oversized("OPTIONS", {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);
  reply = exchange(oversized("POST", {{"X-Core-Secret", kSecret}, {"Origin", "https://evil.example"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403);

  // Nothing was stored by the refused requests.
  EXPECT_EQ(call("GET", "/api/executed-orders").json(), json::parse(R"({"BTCUSDT":[]})"));
}

TEST_F(LocalApiConnectionTest, EveryWayToAuthenticate) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::string secret = kSecret;
  struct Case {
    const char* name;
    std::string method, path;
    Headers headers;
    int status;
  } cases[] = {
      {"no secret", "GET", "/api/status", {}, 401},
      {"core secret", "GET", "/api/status", {{"X-Core-Secret", secret}}, 200},
      {"core secret padded", "GET", "/api/status", {{"x-core-secret", "  " + secret + " "}}, 200},
      {"wrong core secret", "GET", "/api/status", {{"X-Core-Secret", secret + "0"}}, 401},
      {"empty core secret", "GET", "/api/status", {{"X-Core-Secret", ""}}, 401},
      {"query secret", "GET", "/api/status?secret=" + secret, {}, 200},
      {"query secret with more keys", "GET", "/api/status?panel=DESKTOP&secret=" + secret, {}, 200},
      {"only the first query secret", "GET", "/api/status?secret=wrong&secret=" + secret, {}, 401},
      {"device secret", "GET", "/api/status", {{"X-Device-Secret", std::string(" ") + kDeviceSecret}}, 200},
      {"wrong device secret", "GET", "/api/status", {{"X-Device-Secret", "nope"}}, 401},
      {"bearer token", "GET", "/api/status", {{"Authorization", std::string("Bearer ") + kToken}}, 200},
      {"lower-case bearer", "GET", "/api/status", {{"Authorization", std::string("bearer ") + kToken}}, 200},
      {"bare token", "GET", "/api/status", {{"Authorization", kToken}}, 200},
      {"capital BEARER", "GET", "/api/status", {{"Authorization", std::string("BEARER ") + kToken}}, 401},
      {"health without secret", "GET", "/api/health?x=1", {}, 200},
      {"health by POST", "POST", "/api/health", {}, 401},
      {"health by POST with secret", "POST", "/api/health", {{"X-Core-Secret", secret}}, 404},
      {"lower-case method", "get", "/api/status", {{"X-Core-Secret", secret}}, 404},
      {"capital path", "GET", "/API/STATUS", {{"X-Core-Secret", secret}}, 404},
      {"unknown route", "GET", "/api/nothing", {{"X-Core-Secret", secret}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = exchange(request_bytes(c.method, c.path, "", c.headers));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(reply->body, R"({"error":"Unauthorized local IPC request"})");
    }
    if (c.status == 404) {
      EXPECT_EQ(reply->body, R"({"error":"Endpoint not found"})");
    }
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_EQ(reply->header("Content-Type"), "application/json");
  }
}

TEST_F(LocalApiConnectionTest, OriginsAndThePreflight) {
  // The desktop's preflight passes without a secret: 204, empty, with the CORS lines.
  RawClient c = connect();
  c.send(std::string("OPTIONS /api/status HTTP/1.1\r\nOrigin: ") + kDesktopOrigin +
         "\r\nAccess-Control-Request-Method: GET\r\n\r\n");
  EXPECT_EQ(all_bytes(c),
            std::string("HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\n"
                        "Access-Control-Allow-Origin: ") +
                kDesktopOrigin +
                "\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n"
                "Access-Control-Allow-Headers: Content-Type, Authorization, X-Core-Secret, X-Device-Secret\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");

  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string path;
    Headers headers;
    int status;
    bool cors;
  } cases[] = {
      {"no origin", "/api/status", {{"X-Core-Secret", kSecret}}, 200, false},
      {"desktop origin", "/api/status", {{"X-Core-Secret", kSecret}, {"Origin", kDesktopOrigin}}, 200, true},
      {"vendor origin", "/api/status", {{"X-Core-Secret", kSecret}, {"Origin", "https://m.quorvel.com/"}}, 200, true},
      {"foreign origin", "/api/status", {{"X-Core-Secret", kSecret}, {"Origin", "https://evil.example"}}, 403, false},
      {"foreign origin, open route", "/api/health", {{"Origin", "https://evil.example"}}, 403, false},
      {"empty origin", "/api/status", {{"X-Core-Secret", kSecret}, {"Origin", ""}}, 403, false},
      {"unauthorised desktop", "/api/status", {{"Origin", kDesktopOrigin}}, 401, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto reply = exchange(request_bytes("GET", k.path, "", k.headers));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, k.status);
    EXPECT_EQ(reply->header("Access-Control-Allow-Origin").has_value(), k.cors);
    if (k.status == 403) {
      EXPECT_EQ(reply->body, R"({"error":"Origin not allowed"})");
    }
  }
}

TEST_F(LocalApiConnectionTest, DesktopPresenceIsStampedByTheRightRequests) {
  struct Case {
    std::string path;
    bool authorised;
    bool stamps;
  } cases[] = {
      {"/api/positions?panel=DESKTOP", true, true}, {"/api/orders?panel=PWA", true, false},
      {"/api/balance", true, true},                 {"/api/status", true, false},
      {"/api/nowhere?panel=DESKTOP", true, true},   {"/api/balance", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
      auto seen = co_await s->desktop_last_seen->lock();
      seen->reset();
    }(state));
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorised) headers.emplace_back("X-Core-Secret", kSecret);
    auto reply = exchange(request_bytes("GET", c.path, "", headers));
    ASSERT_TRUE(reply);
    EXPECT_EQ(state->desktop_last_seen->try_lock()->has_value(), c.stamps);
  }
}

TEST_F(LocalApiConnectionTest, AtTheCapTheOldestConnectionWithoutAWholeRequestGivesWayElseTheNewOneIsClosed) {
  api.reset();
  LocalApiOptions options = test_options();
  options.max_connections = 2;
  options.read_timeout = 10s;
  options.request_deadline = 10s;
  start(nullptr, options);

  // Two connections that have asked nothing yet: the older one gives way to a newcomer.
  RawClient first = connect();
  std::this_thread::sleep_for(20ms);
  RawClient second = connect();
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 2; }));
  auto reply = exchange(request_bytes("GET", "/api/health", "", {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(first.wait_closed());
  EXPECT_EQ(first.receive_some(), "");

  // Two in the middle of their heads: bytes sent do not hold a slot, the one open longer
  // gives way and the newcomer's whole request is answered.
  second.close();
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 0; }));
  RawClient a = connect();
  a.send("GET /api/health HTTP/1.1\r\n");
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 1; }));
  RawClient b = connect();
  b.send("GET /api/health HTTP/1.1\r\n");
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 2; }));
  reply = exchange(request_bytes("GET", "/api/health", "", {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(a.wait_closed());
  EXPECT_EQ(a.receive_some(), "");
  b.send("\r\n");
  auto finished = b.read_response();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);

  // Two live feeds, each a whole request being served: a newcomer is closed at once,
  // unanswered, and the feeds stay.
  b.close();
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 0; }));
  RawClient feed1 = connect();
  ASSERT_TRUE(feed1.ws_handshake("/", {{"X-Core-Secret", kSecret}}));
  RawClient feed2 = connect();
  ASSERT_TRUE(feed2.ws_handshake("/", {{"X-Core-Secret", kSecret}}));
  RawClient third = connect();
  third.send(request_bytes("GET", "/api/health", "", {}));
  EXPECT_TRUE(third.wait_closed());
  EXPECT_EQ(third.receive_some(), "");
  EXPECT_EQ(api->active_connections(), 2u);

  // A slot freed is a slot served again.
  feed1.close();
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 1; }));
  reply = exchange(request_bytes("GET", "/api/health", "", {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(LocalApiConnectionTest, AConnectionCutAtTheCapIsNotServedOnWhatItSent) {
  api.reset();
  LocalApiOptions options = test_options();
  options.max_connections = 1;
  options.read_timeout = 10s;
  options.request_deadline = 10s;
  start(nullptr, options);

  // A heartbeat whose body has not all come gives way to a newcomer, and is not acted on:
  // no presence stamped, no answer.
  RawClient slow = connect();
  slow.send(std::string("POST /api/desktop_heartbeat HTTP/1.1\r\nX-Core-Secret: ") + kSecret +
            "\r\nContent-Length: 10\r\n\r\n1234");
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 1; }));
  auto reply = exchange(request_bytes("GET", "/api/health", "", {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(slow.wait_closed());
  EXPECT_EQ(slow.receive_some(), "");
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 0; }));
  EXPECT_FALSE(state->desktop_last_seen->try_lock()->has_value());
}

TEST_F(LocalApiConnectionTest, SlowClientsHoldingEverySlotEndAtTheRequestDeadline) {
  // 64 clients each send a byte well inside the read limit, never a whole head. The deadline
  // (short here; 5 s in the core) ends each of them, and the health check gets in.
  api.reset();
  LocalApiOptions options = test_options();
  options.max_connections = 64;
  options.read_timeout = 1000ms;
  options.request_deadline = 600ms;
  start(nullptr, options);

  const std::string head = request_bytes("GET", "/api/health", "", {});
  std::vector<RawClient> slow;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(connect());
    slow.back().send(head.substr(0, 1));
  }
  ASSERT_TRUE(testing::eventually([&] { return api->active_connections() == 64; }));
  const auto full = std::chrono::steady_clock::now();

  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (std::size_t at = 1; at < head.size() && !stop; ++at) {
      for (auto& c : slow) c.send(head.substr(at, 1));
      std::this_thread::sleep_for(250ms);
    }
  });
  bool healthy = false;
  while (!healthy && std::chrono::steady_clock::now() - full < 5s) {
    auto reply = exchange(head);
    healthy = reply && reply->status == 200;
    if (!healthy) std::this_thread::sleep_for(50ms);
  }
  stop = true;
  trickle.join();
  EXPECT_TRUE(healthy);
  EXPECT_LT(std::chrono::steady_clock::now() - full, 3s);
  for (auto& c : slow) EXPECT_EQ(c.receive_some(), "");  // closed unanswered
}

TEST_F(LocalApiConnectionTest, ALingeringClientEndsWithinASecondAndCountsTowardTheCap) {
  api.reset();
  LocalApiOptions options = test_options();
  options.max_connections = 1;
  start(nullptr, options);

  // Answered, the client keeps sending: it is drained for at most a second, holding its slot.
  RawClient lingering = connect();
  lingering.send(request_bytes("GET", "/api/health", "", {}));
  auto answer = lingering.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const auto answered = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread junk([&] {
    while (!stop && lingering.send(std::string(512, 'j'))) std::this_thread::sleep_for(20ms);
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(api->active_connections(), 1u);
  EXPECT_TRUE(testing::eventually([&] { return api->active_connections() == 0; }, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 1500ms);
  stop = true;
  junk.join();

  // A lingering connection is idle: at the cap it gives way to a new request.
  RawClient next = connect();
  next.send(request_bytes("GET", "/api/health", "", {}) + "trailing bytes");
  ASSERT_TRUE(next.read_response());
  std::this_thread::sleep_for(100ms);  // past the answer, into the linger
  ASSERT_EQ(api->active_connections(), 1u);
  auto reply = exchange(request_bytes("GET", "/api/health", "", {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(LocalApiConnectionTest, MalformedJsonIsRefusedWithAShortReasonAndNotLogged) {
  const std::string unparsable = R"({"cmd":"X","apiKey":"SECRETKEYTEXT")";
  ::testing::internal::CaptureStderr();
  auto reply = call("POST", "/api/command", unparsable);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"Invalid command payload"})");
  EXPECT_NE(err.find("❌ [/api/command parse error] body of " + std::to_string(unparsable.size()) +
                     " bytes is not JSON"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("SECRETKEYTEXT"), std::string::npos);
  EXPECT_TRUE(dispatcher->commands().empty());

  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/api/credentials", "{bad", "Invalid JSON body"},
      {"/api/settings", "{bad", "Invalid settings format"},
      {"/api/assets", "[1,", "Invalid JSON"},
      {"/api/executed-orders", "[]", "Invalid format"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.path;
  }
}

}  // namespace
}  // namespace quorvel::core::local_api::test
