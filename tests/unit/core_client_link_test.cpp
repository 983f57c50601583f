// The core link against a loopback stand-in of the core's interface: the address and the
// secret header, the fixed texts for a core that is not there, refuses, hangs or answers
// garbled, and the two status commands.

#include "core_client/link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ipc_auth/core_ipc_secret.hpp"
#include "runtime/runtime.hpp"
#include "support/net/script_server.hpp"
#include "support/process.hpp"

namespace quorvel::core_client {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ScriptedResponse;
using testing::ScriptServer;

ScriptServer::Options plain() {
  ScriptServer::Options o;
  o.tls = false;
  return o;
}

ScriptedResponse answer(int status, std::string body) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

template <class T>
std::future<T> start(runtime::Runtime& rt, runtime::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> out = promise->get_future();
  auto run = [](runtime::Task<T> t, std::shared_ptr<std::promise<T>> p) -> runtime::Task<void> {
    p->set_value(co_await std::move(t));
  };
  runtime::spawn(rt, run(std::move(task), promise), "test task");
  return out;
}

class CoreLinkTest : public ::testing::Test {
 protected:
  CoreLink link_to(std::uint16_t port) {
    CoreLink link;
    link.port = port;
    link.clock = runtime::system_clock();
    return link;
  }
  runtime::Runtime rt_{2};
  ScriptServer core_{plain()};
};

TEST_F(CoreLinkTest, FetchTextsForEachWayACoreFails) {
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string error;  // empty: the body comes back as JSON
    json value{};
  };
  const Case cases[] = {
      {"refused secret", answer(401, R"({"error":"Unauthorized local IPC request"})"),
       "Core returned status: 401 Unauthorized"},
      {"server error with JSON", answer(500, "{}"), "Core returned status: 500 Internal Server Error"},
      {"status without a phrase", answer(599, "{}"), "Core returned status: 599 <unknown status code>"},
      {"empty body", answer(200, ""), "JSON parse error: "},
      {"not JSON", answer(200, "<html>"), "JSON parse error: "},
      {"an array comes back unchanged", answer(200, "[1,2]"), "", json::array({1, 2})},
      {"a text too", answer(202, "\"x\""), "", json("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core_.route("GET", "/api/status", c.response);
    Result<json> got = rt_.block_on(check_core_status(link_to(core_.port())));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << got.error();
      if (c.error.back() != ' ') {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
  // Every request carried the shared local secret, and nothing else told the core who asks.
  for (const auto& request : core_.requests()) {
    EXPECT_EQ(request.header("X-Core-Secret"), ipc_auth::core_ipc_secret());
    EXPECT_EQ(request.target, "/api/status");
  }
}

TEST_F(CoreLinkTest, NoCoreAtAllGivesTheNoAnswerTextExactly) {
  const std::uint16_t nobody = testing::free_loopback_port();
  Result<json> status = rt_.block_on(check_core_status(link_to(nobody)));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Core not running");
  json offline = rt_.block_on(check_local_service_status(link_to(nobody)));
  EXPECT_EQ(offline, json({{"active", false}, {"status", "offline"}}));
}

TEST_F(CoreLinkTest, ACoreThatNeverAnswersIsCutOffByTheLinksClock) {
  ScriptedResponse late = answer(200, "{}");
  late.delay = 5s;
  core_.route("GET", "/api/status", late);
  auto clock = std::make_shared<runtime::ManualClock>();
  CoreLink link = link_to(core_.port());
  link.clock = clock;
  std::future<Result<json>> pending = start(rt_, check_core_status(link));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(2999ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  Result<json> got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Core not running");
}

TEST_F(CoreLinkTest, LocalServiceStatusTriesTwiceThenSaysOffline) {
  std::atomic<int> calls{0};
  core_.route("GET", "/api/status", [&calls](const testing::RecordedRequest&) {
    return ++calls == 1 ? answer(503, "{}") : answer(200, R"({"status":"online","userCode":"USR1"})");
  });
  json online = rt_.block_on(check_local_service_status(link_to(core_.port())));
  EXPECT_EQ(online, json({{"status", "online"}, {"userCode", "USR1"}}));
  EXPECT_EQ(calls.load(), 2);

  calls = 0;
  core_.route("GET", "/api/status", [&calls](const testing::RecordedRequest&) {
    ++calls;
    return answer(200, "not json");
  });
  json offline = rt_.block_on(check_local_service_status(link_to(core_.port())));
  EXPECT_EQ(offline, json({{"active", false}, {"status", "offline"}}));
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(CoreLinkTest, ACoreServesAUserOnlyWhenItsStatusNamesThatUser) {
  core_.route("GET", "/api/status", answer(200, R"({"userCode":" Usr1 ","deviceId":"QV0001"})"));
  const CoreLink link = link_to(core_.port());
  EXPECT_TRUE(rt_.block_on(core_serves_user(link, "usr1", 1s)));
  EXPECT_FALSE(rt_.block_on(core_serves_user(link, "USR2", 1s)));
  EXPECT_FALSE(rt_.block_on(core_serves_user(link, "  ", 1s)));
  core_.route("GET", "/api/status", answer(200, R"({"userCode":""})"));
  EXPECT_FALSE(rt_.block_on(core_serves_user(link, "usr1", 1s)));
  core_.route("GET", "/api/status", answer(401, R"({"userCode":"USR1"})"));
  EXPECT_FALSE(rt_.block_on(core_serves_user(link, "usr1", 1s)));
}

}  // namespace
}  // namespace quorvel::core_client
