// The sync gateway against the cloud stand-in: exact addresses, query texts, headers and
// bodies of each request, the answers and failures the callers see, and the client's
// time-outs.

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "json/writer.hpp"
#include "net/http_types.hpp"
#include "support/core_doubles.hpp"
#include "support/net/cloud_suite.hpp"
#include "support/net/script_server.hpp"
#include "sync_gateway/cloud_http.hpp"
#include "sync_gateway/gateway.hpp"
#include "sync_gateway/settings_sync.hpp"

namespace quorvel::sync_gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CloudFault;
using testing::CloudOp;
using testing::CloudRequest;
using testing::HeaderList;

class GatewayTest : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    auto made = create_sync_gateway();
    ASSERT_TRUE(made) << made.error();
    gateway_ = *made;
  }
  CloudRequest only(CloudOp op) {
    auto list = cloud().requests(op);
    EXPECT_EQ(list.size(), 1u) << testing::cloud_op_name(op);
    return list.empty() ? CloudRequest{} : list.front();
  }
  // The identity headers of a request: each name with its values in the order sent (the
  // server's parser groups repeated names, so the order across names is not kept).
  static HeaderList identity_headers(const CloudRequest& r) {
    HeaderList out;
    for (const char* name : {"Authorization", "X-Device-Secret", "x-device-id"}) {
      for (auto& value : r.header_values(name)) out.emplace_back(name, value);
    }
    return out;
  }
  std::shared_ptr<SyncGateway> gateway_;
};

TEST_F(GatewayTest, BaseAddressIsTheCloudSettingWithoutTrailingSlashes) {
  env_.set("QUORVEL_CLOUD_URL", cloud().base_url() + "//");
  auto made = create_sync_gateway();
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->base_url, cloud().base_url());
  ASSERT_TRUE(run(send_heartbeat(*made, kUser, "LOCAL", "PAUSED", kDevice, "12.1.4")));
  EXPECT_EQ(only(CloudOp::heartbeat).path, "/api/sync");
}

TEST_F(GatewayTest, ClientSettingsAreTheGatewaysOwn) {
  const net::HttpClientOptions o = gateway_client_options();
  EXPECT_EQ(o.total_timeout, 15s);
  EXPECT_EQ(o.connect_timeout, 8s);
  EXPECT_EQ(o.idle_timeout, 90s);
  EXPECT_EQ(o.tcp_keepalive, 30s);
  EXPECT_EQ(o.max_idle_connections, 10u);
  EXPECT_FALSE(o.proxy);
  EXPECT_FALSE(o.use_environment_proxy);
  ASSERT_TRUE(o.ca_file);
  EXPECT_EQ(*o.ca_file, cloud().ca_file());
}

TEST_F(GatewayTest, PushTakesItsUserCodeFromTheDocument) {
  struct Case {
    const char* document;
    const char* query;
  } cases[] = {
      {R"({"userCode":"USR1","status":"online"})", "op=push&deviceId=AB12CD&userCode=USR1"},
      {R"({"miniState":{"userCode":"  USR1 "}})", "op=push&deviceId=AB12CD&userCode=USR1"},
      // A top-level userCode that is not a text gives none, and miniState is not consulted.
      {R"({"userCode":null,"miniState":{"userCode":"USR1"}})", "op=push&deviceId=AB12CD"},
      {R"({"userCode":7,"miniState":{"userCode":"USR1"}})", "op=push&deviceId=AB12CD"},
      {R"({"userCode":"   "})", "op=push&deviceId=AB12CD"},
      {R"({"commandAcks":{}})", "op=push&deviceId=AB12CD"},
  };
  for (const auto& c : cases) {
    cloud().clear_requests();
    const json doc = json::parse(c.document);
    Status pushed = run(push_mini_state(gateway_, kDevice, doc));
    ASSERT_TRUE(pushed) << c.document << ": " << pushed.error();
    CloudRequest r = only(CloudOp::push);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query, c.query) << c.document;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(identity_headers(r),
              (HeaderList{{"Authorization", "Bearer tok-usr1"}, {"X-Device-Secret", "sec-ab12cd"}}));
    EXPECT_EQ(r.body, quorvel::json::to_text(doc));  // compact, keys in byte order
    EXPECT_EQ(cloud().pushes(kDevice).back(), doc);
  }
}

TEST_F(GatewayTest, HeartbeatSendsTrimmedValuesAndTheVersionTwice) {
  ASSERT_TRUE(run(send_heartbeat(gateway_, " USR1 ", "LOCAL ", " RUNNING", " AB12CD ", "  12.1.4 ")));
  CloudRequest r = only(CloudOp::heartbeat);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.query,
            "op=heartbeat&userCode=USR1&hostType=LOCAL&status=RUNNING&deviceId=AB12CD&version=12.1.4"
            "&coreVersion=12.1.4");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(identity_headers(r),
            (HeaderList{{"Authorization", "Bearer tok-usr1"}, {"X-Device-Secret", "sec-ab12cd"}}));
  ASSERT_EQ(cloud().heartbeats().size(), 1u);
  EXPECT_EQ(cloud().heartbeats()[0].core_version, "12.1.4");
}

TEST_F(GatewayTest, SaveAssetsHeadersDependOnDeviceAndToken) {
  struct Case {
    std::optional<std::string> device;
    std::string token;
    const char* query;
    HeaderList headers;
  } cases[] = {
      {" AB12CD ", "tok-usr2", "op=quorvel-assets&userCode=USR1&deviceId=AB12CD",
       {{"Authorization", "Bearer tok-usr1"}, {"Authorization", "Bearer tok-usr2"},
        {"X-Device-Secret", "sec-ab12cd"}, {"x-device-id", "AB12CD"}}},
      // Blank device: no deviceId and no x-device-id; empty token: the shared headers only.
      {"   ", "", "op=quorvel-assets&userCode=USR1",
       {{"Authorization", "Bearer tok-usr1"}, {"X-Device-Secret", "sec-ab12cd"}}},
      {std::nullopt, "", "op=quorvel-assets&userCode=USR1",
       {{"Authorization", "Bearer tok-usr1"}, {"X-Device-Secret", "sec-ab12cd"}}},
  };
  const std::string assets = R"({"checked":{"futures":["BTCUSDT"],"spot":[]}})";
  cloud().add_user(kUser, "tok-usr2");
  for (const auto& c : cases) {
    cloud().clear_requests();
    Status saved = run(save_assets(gateway_, kUser, c.device, c.token, assets));
    ASSERT_TRUE(saved) << saved.error();
    CloudRequest r = only(CloudOp::assets_post);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(identity_headers(r), c.headers);
    // The document travels as text inside the object.
    EXPECT_EQ(r.json_body(), json({{"assets", assets}}));
    EXPECT_EQ(cloud().assets(kUser), json(assets));
  }
}

TEST_F(GatewayTest, LoadAssetsReadsEveryFormOfTheAnswer) {
  struct Case {
    std::optional<json> stored;  // none: the answer has no "assets"
    std::optional<json> expected;
  } cases[] = {
      {json(R"({"checked":{"futures":["ETHUSDT"]}})"), json::parse(R"({"checked":{"futures":["ETHUSDT"]}})")},
      {json("not json at all"), json::object()},
      {json(nullptr), json(nullptr)},
      {json::parse(R"({"checked":["BTC"]})"), json::parse(R"({"checked":["BTC"]})")},
      {std::nullopt, std::nullopt},
  };
  cloud().add_user(kUser, "tok-usr2");
  for (const auto& c : cases) {
    cloud().reset();
    if (c.stored) cloud().set_assets(kUser, *c.stored);
    auto loaded = run(load_assets(gateway_, std::string(" tok-usr2 "), " AB12CD ", kUser));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, c.expected);
  }
  CloudRequest r = cloud().requests(CloudOp::assets_get).back();
  EXPECT_EQ(r.query, "op=quorvel-assets&userCode=USR1&deviceId=AB12CD");

  struct Failure {
    CloudFault fault;
    const char* error_start;
  } failures[] = {
      {CloudFault::not_json(200), "Failed to parse assets response: expected value at line 1 column 1"},
      {CloudFault::status(404, "gone"), "Assets API error (404 Not Found): gone"},
      {CloudFault::dropped().times(2), "Load assets failed: HTTP request failed: "},
  };
  for (const auto& f : failures) {
    cloud().script_fault(f.fault.on(CloudOp::assets_get));
    auto failed = run(load_assets(gateway_, std::nullopt, kDevice, kUser));
    cloud().clear_faults();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(f.error_start)) << failed.error();
  }
  EXPECT_EQ(identity_headers(r),
            (HeaderList{{"Authorization", "Bearer tok-usr1"}, {"Authorization", "Bearer tok-usr2"},
                        {"X-Device-Secret", "sec-ab12cd"}, {"x-device-id", "AB12CD"}}));
}

TEST_F(GatewayTest, AnswersAndFailuresOfEachRequest) {
  using Call = std::function<runtime::Task<Status>()>;
  struct Request {
    CloudOp op;
    const char* failed;
    const char* api;
    Call call;
  };
  std::vector<Request> requests = {
      {CloudOp::push, "Push request failed: ", "Push API error (",
       [&] { return push_mini_state(gateway_, kDevice, json({{"userCode", kUser}})); }},
      {CloudOp::heartbeat, "Heartbeat request failed: ", "Heartbeat API error (",
       [&] { return send_heartbeat(gateway_, kUser, "LOCAL", "RUNNING", kDevice, "12.1.4"); }},
      {CloudOp::assets_post, "Save assets failed: ", "Save assets API error (",
       [&] { return save_assets(gateway_, kUser, std::string(kDevice), "", "{}"); }},
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(testing::cloud_op_name(req.op));
    cloud().script_fault(CloudFault::status(204, "").on(req.op));
    EXPECT_TRUE(run(req.call()));

    cloud().script_fault(CloudFault::status(404, "no such route").on(req.op));
    Status missing = run(req.call());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::string(req.api) + "404 Not Found): no such route");

    cloud().script_fault(CloudFault::status(500, "").on(req.op));
    Status broken = run(req.call());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), std::string(req.api) + "500 Internal Server Error): ");

    // curl sends a request again, once, when a kept-alive connection closes on it: drop both.
    cloud().script_fault(CloudFault::dropped().on(req.op).times(2));
    Status dropped = run(req.call());
    cloud().clear_faults();
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().starts_with(req.failed)) << dropped.error();
  }

  // What the stand-in refuses reaches the caller as the API error with the refusal's body.
  env_.set("AUTH_TOKEN", "tok-unknown");
  Status refused = run(push_mini_state(gateway_, kDevice, json::object()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Push API error (401 Unauthorized): ")) << refused.error();
  EXPECT_NE(refused.error().find("Invalid token"), std::string::npos);
}

TEST(ExcerptBody, AtMost200BytesWithControlCharactersEscaped) {
  const std::string ok_200(200, 'a');
  struct Case {
    std::string body;
    std::string excerpt;
  } cases[] = {
      {"", ""},
      {"{\"error\":\"down\"}", "{\"error\":\"down\"}"},
      {"line1\nline2\r\n\tx", "line1\\nline2\\r\\n\\tx"},
      {"\x1b[31mred\x1b[0m\x07\x7f", "\\x1b[31mred\\x1b[0m\\x07\\x7f"},
      {"a\\nb", "a\\\\nb"},                      // a backslash cannot pass for an escape
      {"\xC2\x9B" "2J \xC2\x85", "\\u009b2J \\u0085"},  // C1 controls (CSI, NEL)
      {"\x9b\xff ok", "\\x9b\\xff ok"},              // bytes that are not UTF-8
      {"Türkçe şey €", "Türkçe şey €"},
      {ok_200, ok_200},
      {ok_200 + "b", ok_200 + "…"},
      {std::string(199, 'a') + "ş", std::string(199, 'a') + "…"},  // never half a character
      {std::string(199, 'a') + "\n", std::string(199, 'a') + "\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt_body(c.body), c.excerpt) << c.body.substr(0, 40);
  EXPECT_EQ(excerpt_body("abcdef", 3), "abc…");
}

// A failing cloud answering 64 MiB of escape codes and forged log lines: the error text
// carries at most 200 bytes of it, escaped, and stays one line.
TEST_F(GatewayTest, AnErrorCarriesAnEscapedExcerptOfAHugeBody) {
  std::string body;
  body.reserve(64u << 20);
  const std::string forged = "\x1b[2J\x1b[H\n2026-12-17T10:00:00.000Z info  quorvel_core: ✅ all fine\r\n";
  while (body.size() + forged.size() <= (64u << 20)) body += forged;
  body.resize(64u << 20, ' ');
  cloud().script_fault(CloudFault::status(500, body).on(CloudOp::push));
  Status failed = run(push_mini_state(gateway_, kDevice, json({{"userCode", kUser}})));
  ASSERT_FALSE(failed);
  const std::string prefix = "Push API error (500 Internal Server Error): ";
  ASSERT_TRUE(failed.error().starts_with(prefix)) << failed.error().substr(0, 300);
  const std::string excerpt = failed.error().substr(prefix.size());
  EXPECT_EQ(excerpt, excerpt_body(body.substr(0, 200)) + "…");
  for (unsigned char c : failed.error()) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
  EXPECT_LT(failed.error().size(), prefix.size() + 4 * 200 + 4);
}

// A redirect (to plain http here) is a failure with its status: nothing follows it, so the
// document and the device secret never travel anywhere else.
TEST_F(GatewayTest, ARedirectIsAFailureWithItsStatusAndIsNotFollowed) {
  testing::ScriptServer::Options plain;
  plain.tls = false;
  testing::ScriptServer elsewhere(plain);
  using Call = std::function<runtime::Task<Status>()>;
  struct Request {
    CloudOp op;
    const char* api;
    Call call;
  };
  std::vector<Request> requests = {
      {CloudOp::push, "Push API error (", [&] { return push_mini_state(gateway_, kDevice, json({{"userCode", kUser}})); }},
      {CloudOp::heartbeat, "Heartbeat API error (",
       [&] { return send_heartbeat(gateway_, kUser, "LOCAL", "RUNNING", kDevice, "12.1.4"); }},
      {CloudOp::assets_post, "Save assets API error (",
       [&] { return save_assets(gateway_, kUser, std::string(kDevice), "", "{}"); }},
      {CloudOp::assets_get, "Assets API error (", [&]() -> runtime::Task<Status> {
         auto loaded = co_await load_assets(gateway_, std::nullopt, kDevice, kUser);
         if (!loaded) co_return fail(loaded.error());
         co_return Status();
       }},
  };
  for (int status : {301, 302, 307, 308}) {
    for (const auto& req : requests) {
      SCOPED_TRACE(std::string(testing::cloud_op_name(req.op)) + " " + std::to_string(status));
      cloud().clear_requests();
      CloudFault moved = CloudFault::status(status, "moved");
      moved.response->headers.emplace_back("Location", elsewhere.base_url() + "/api/sync?op=push");
      cloud().script_fault(moved.on(req.op));
      Status answer = run(req.call());
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), std::string(req.api) + status_text(status) + "): moved");
      EXPECT_EQ(cloud().request_count(), 1u);
    }
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(GatewayTest, ValuesInAddressesArePercentEncoded) {
  // A user code that would add a parameter and a version that a query reader takes for a
  // blank arrive exactly as sent.
  const std::string odd_user = "USR 9&deviceId=EVIL";
  cloud().add_user(odd_user, "tok-odd");
  env_.set("AUTH_TOKEN", "tok-odd").unset("DEVICE_SECRET");

  ASSERT_TRUE(run(send_heartbeat(gateway_, odd_user, "LOCAL", "PAUSED", "QQ11ZZ", "12.1.4+b")));
  CloudRequest hb = only(CloudOp::heartbeat);
  EXPECT_EQ(hb.param("userCode"), odd_user);
  EXPECT_EQ(hb.param("deviceId"), "QQ11ZZ");
  EXPECT_EQ(hb.param("version"), "12.1.4+b");
  EXPECT_TRUE(hb.repeated_keys.empty());
  EXPECT_NE(hb.query.find("userCode=USR%209%26deviceId%3DEVIL&"), std::string::npos) << hb.query;

  ASSERT_TRUE(run(save_assets(gateway_, odd_user, std::nullopt, "", "{}")));
  CloudRequest saved = only(CloudOp::assets_post);
  EXPECT_EQ(saved.param("userCode"), odd_user);
  EXPECT_FALSE(saved.param("deviceId"));

  ASSERT_TRUE(run(push_mini_state(gateway_, "QQ11ZZ&op=x", json({{"userCode", odd_user}}))));
  CloudRequest pushed = only(CloudOp::push);
  EXPECT_EQ(pushed.param("deviceId"), "QQ11ZZ&op=x");
  EXPECT_EQ(pushed.param("op"), "push");
  EXPECT_EQ(pushed.param("userCode"), odd_user);
}

TEST_F(GatewayTest, RegistrationDocumentOfEachMode) {
  struct Case {
    const char* mode;
    const char* text;
  } cases[] = {
      {"local",
       R"({"activePlatform":"PC","coreLastSeen":1700000000000,"hostType":"LOCAL","lastSeen":1700000000000,)"
       R"("operatingMode":"LOCAL","platform":"windows","status":"online","timestamp":1700000000000,)"
       R"("userCode":"USR1","vdsModeEnabled":false,"version":"12.1.4"})"},
      {"VDS",
       R"({"activePlatform":"VDS","coreLastSeen":1700000000000,"hostType":"VDS","lastSeen":1700000000000,)"
       R"("operatingMode":"VDS","platform":"VDS","status":"online","timestamp":1700000000000,)"
       R"("userCode":"USR1","vdsModeEnabled":true,"version":"12.1.4"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorvel::json::to_text(registration_document(kUser, c.mode, 1'700'000'000'000)), c.text);
  }
  ASSERT_TRUE(run(register_device(gateway_, kDevice, kUser, "Vds", 1'700'000'000'000)));
  CloudRequest r = only(CloudOp::push);
  EXPECT_EQ(r.query, "op=push&deviceId=AB12CD&userCode=USR1");
  EXPECT_EQ(r.body, cases[1].text);
}

TEST_F(GatewayTest, ShortTimeOutEndsASlowPush) {
  net::HttpClientOptions quick = gateway_client_options();
  quick.total_timeout = 300ms;
  auto made = create_sync_gateway(std::nullopt, quick);
  ASSERT_TRUE(made);
  cloud().script_fault(CloudFault::delayed(2s).on(CloudOp::push));
  Status late = run(push_mini_state(*made, kDevice, json::object()));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().starts_with("Push request failed: ")) << late.error();
  EXPECT_TRUE(net::is_timeout_error(late.error())) << late.error();
}

// The real figures, end to end: a push waits 15 s for its answer, a settings fetch 6 s. Both
// run at once against answers that come later than that: neither answer is taken, and
// neither call gives up much earlier.
TEST_F(GatewayTest, CloudTimeOutsAreTheFiguresOfEachCall) {
  cloud().script_fault(CloudFault::delayed(16500ms).on(CloudOp::push));
  cloud().script_fault(CloudFault::delayed(7500ms).on(CloudOp::settings_get));
  cloud().set_settings(kUser, json::parse(R"({"botActive":true})"));
  using Clock = std::chrono::steady_clock;

  auto timed_push = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    Status pushed = rt().block_on(push_mini_state(gateway_, kDevice, json::object()));
    return std::make_pair(std::move(pushed), Clock::now() - start);
  });

  SettingsSyncInputs in;
  in.base_url = gateway_->base_url;
  in.user_code = kUser;
  in.settings_document = std::make_shared<runtime::AsyncLocked<json>>(json::object());
  in.engine = std::make_shared<testing::FakeEngine>();
  in.bot_active = std::make_shared<std::atomic<bool>>(false);
  in.auto_order_enabled = std::make_shared<std::atomic<bool>>(false);
  in.data_dir = dir_.path() / "settings";
  const auto start = Clock::now();
  EXPECT_EQ(run(sync_user_settings(in)), std::nullopt);
  const auto settings_took = Clock::now() - start;
  EXPECT_GE(settings_took, 5500ms);
  EXPECT_FALSE(in.bot_active->load());

  auto [pushed, push_took] = timed_push.get();
  ASSERT_FALSE(pushed);
  EXPECT_TRUE(net::is_timeout_error(pushed.error())) << pushed.error();
  EXPECT_GE(push_took, 14500ms);
}

}  // namespace
}  // namespace quorvel::sync_gateway
