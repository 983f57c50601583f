// The cloud stand-in itself, over real HTTPS: what it refuses, what each route answers, its
// request log, its scripted faults and its control routes.

#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class CloudSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.add_user("USR1", "tok-1");
    cloud_.add_user("USR2", "tok-2");
    cloud_.add_user_alias("alice", "USR1");
    cloud_.add_device("AB12CD", "sec-1", "USR1");
    cloud_.add_device("ZZ99ZZ", "sec-2", "USR2");
    net::HttpClientOptions o;
    o.ca_file = cloud_.ca_file();
    o.total_timeout = 10s;
    client_.emplace(*net::HttpClient::create(rt_.executor(), o));
  }

  net::HttpResponse send(const std::string& method, const std::string& target, net::HttpHeaders headers = {},
                         std::string body = {}, bool fresh_connection = false) {
    net::HttpRequest request;
    request.method = method;
    request.url = cloud_.base_url() + target;
    request.headers = std::move(headers);
    request.body = std::move(body);
    request.reuse_connection = !fresh_connection;
    auto answer = rt_.block_on(client_->send(std::move(request)));
    EXPECT_TRUE(answer) << target << ": " << (answer ? "" : answer.error());
    return answer ? *answer : net::HttpResponse{};
  }
  static net::HttpHeaders token(const std::string& t) { return {{"Authorization", "Bearer " + t}}; }

  CloudSim cloud_;
  runtime::Runtime rt_{2};
  std::optional<net::HttpClient> client_;
};

TEST_F(CloudSimTest, RefusesWhatAStrictServiceRefuses) {
  const net::HttpHeaders json_type{{"Content-Type", "application/json"}};
  auto with = [](net::HttpHeaders a, const net::HttpHeaders& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* method;
    std::string target;
    net::HttpHeaders headers;
    std::string body;
    int status;
    const char* refusal;
  } cases[] = {
      {"GET", "/api/sync?op=pollCommands&deviceId=AB12CD", {}, "", 401, "Authorization required"},
      {"GET", "/api/sync?op=pollCommands&deviceId=AB12CD", token("nope"), "", 401, "Invalid token"},
      {"GET", "/api/sync?op=pollCommands&deviceId=AB12CD", {{"Authorization", "tok-1"}}, "", 401,
       "Malformed Authorization header"},
      {"GET", "/api/sync?op=pollCommands&deviceId=AB12CD", {{"X-Device-Secret", "sec-2"}}, "", 403,
       "Invalid device secret"},
      {"GET", "/api/sync?op=pollCommands&deviceId=AB12CD", with(token("tok-1"), {{"x-device-id", "ZZ99ZZ"}}), "",
       400, "x-device-id does not match deviceId"},
      {"GET", "/api/user?op=quorvel-settings&userCode=USR2", token("tok-1"), "", 403,
       "Forbidden: data of another user"},
      {"GET", "/api/sync?op=pollCommands&deviceId=ZZ99ZZ", token("tok-1"), "", 403,
       "Forbidden: device of another user"},
      {"GET", "/api/sync?op=pollCommands&deviceId=AB12CD",
       with(token("tok-1"), {{"X-Device-Secret", "sec-2"}}), "", 403, "Invalid device secret"},
      {"POST", "/api/sync?op=push", with(token("tok-1"), json_type), "{}", 400, "deviceId is required"},
      {"POST", "/api/sync?op=push&deviceId=AB12CD", with(token("tok-1"), {{"Content-Type", "text/plain"}}), "{}",
       400, "Content-Type must be application/json"},
      {"POST", "/api/sync?op=push&deviceId=AB12CD", with(token("tok-1"), json_type), "{oops", 400,
       "Invalid JSON body"},
      {"POST", "/api/sync?op=push&deviceId=AB12CD", with(token("tok-1"), json_type), "[1]", 400,
       "Invalid JSON body"},
      {"GET", "/api/sync?op=push&deviceId=AB12CD", token("tok-1"), "", 405, "Method not allowed"},
      {"POST", "/api/sync?op=heartbeat&userCode=USR1&hostType=LOCAL&status=RUNNING&deviceId=AB12CD&version=1",
       token("tok-1"), "", 400, "coreVersion is required"},
      {"POST", "/api/user?op=quorvel-assets&userCode=USR1", with(token("tok-1"), json_type),
       R"({"assets":{"checked":[]}})", 400, "Body must be an object with \"assets\" as a JSON text"},
      {"POST", "/api/user?op=quorvel-settings&userCode=USR1", with(token("tok-1"), json_type), R"({"x":1})",
       400, "Body must be an object with \"settings\" as an object or its JSON text"},
      {"POST", "/api/user?op=quorvel-settings&userCode=USR1", with(token("tok-1"), json_type),
       R"({"settings":[1]})", 400, "Body must be an object with \"settings\" as an object or its JSON text"},
      {"POST", "/api/user?op=quorvel-settings&userCode=USR1", with(token("tok-1"), json_type),
       R"({"settings":"{\"a\":"})", 400, "\"settings\" is not valid JSON"},
      {"POST", "/api/user?op=quorvel-settings&userCode=USR1", with(token("tok-1"), json_type),
       R"({"settings":"[1,2]"})", 400, "Body must be an object with \"settings\" as an object or its JSON text"},
      {"GET", "/api/sync?op=nothing", token("tok-1"), "", 400, "Unknown operation"},
      {"POST", "/control/commands?deviceId=AB12CD", {{"X-Control-Token", "guess"}}, "{}", 403,
       "Invalid control token"},
      // Of two Authorization headers the first counts.
      {"GET", "/api/sync?op=pollCommands&deviceId=AB12CD", with(token("nope"), token("tok-1")), "", 401,
       "Invalid token"},
  };
  for (const auto& c : cases) {
    cloud_.clear_requests();
    net::HttpResponse r = send(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    auto log = cloud_.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].refusal, c.refusal) << c.method << " " << c.target;
    EXPECT_EQ(log[0].status, c.status);
    EXPECT_EQ(json::parse(r.body)["error"], c.refusal);
  }
  EXPECT_TRUE(cloud_.pushes("AB12CD").empty());
  EXPECT_FALSE(cloud_.settings("USR1"));  // a refused save keeps nothing

  // A command poll takes both the token and the device's secret.
  const net::HttpHeaders secret{{"X-Device-Secret", "sec-1"}};
  EXPECT_EQ(send("GET", "/api/sync?op=pollCommands&deviceId=AB12CD", secret).status, 401);
  EXPECT_EQ(cloud_.requests().back().refusal, "Device token and secret required");
  EXPECT_EQ(send("GET", "/api/sync?op=pollCommands&deviceId=AB12CD", token("tok-1")).status, 401);
  EXPECT_EQ(cloud_.requests().back().refusal, "Device token and secret required");

  // Accepted: a device secret alone names the user; the first of two tokens counts.
  EXPECT_EQ(send("GET", "/api/sync?op=getDeviceIdByUser&userCode=USR1", secret).status, 200);
  EXPECT_EQ(cloud_.requests().back().user_code, "USR1");
  EXPECT_EQ(send("GET", "/api/sync?op=pollCommands&deviceId=ab12cd", with(with(token("tok-1"), token("nope")), secret))
                .status,
            200);
  EXPECT_EQ(cloud_.requests().back().user_code, "USR1");
  // Without required credentials anonymous requests are served.
  cloud_.set_require_auth(false);
  EXPECT_EQ(send("GET", "/api/sync?op=pollCommands&deviceId=AB12CD").status, 200);
}

// The device identity, grid session and e-mail routes: their refusals, and what the
// control routes read back of them.
TEST_F(CloudSimTest, DeviceSessionAndMailRoutesWithTheirRefusalsAndControlReads) {
  const net::HttpHeaders auth = {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}};
  const net::HttpHeaders control = {{"X-Control-Token", cloud_.control_token()}};
  const std::string mail = R"({"to":"a@example.com","subject":"S","body":"B","isHtml":false})";
  struct Case {
    const char* method;
    std::string target;
    bool signed_in;
    std::string body;
    int status;
    const char* refusal;
  } cases[] = {
      {"POST", "/api/email?op=send", false, mail, 401, "Authorization required"},
      {"POST", "/api/email?op=send", true, R"({"to":"a@example.com","subject":"S","body":"B"})", 400,
       "{to, subject, body: text, isHtml: boolean} are required"},
      {"POST", "/api/email?op=send", true, std::string(kCloudMaxBodyBytes + 1, ' '), 413, "Payload too large"},
      {"GET", "/api/email?op=other", true, "", 400, "Unknown operation"},
      {"POST", "/api/sync?op=setController&userCode=USR1&controller=PWA&deviceId=NOPE99", true, "", 404,
       "Device not found"},
      {"GET", "/api/sync?op=getController&deviceId=NOPE99", true, "", 404, "Device not found"},
      {"POST", "/api/sync?op=migrateUserDevice&deviceId=NOPE99", true, "{}", 404, "Device not found"},
      {"GET", "/api/sync?op=ensureDeviceId&userCode=USR1&language=TR&deviceId=abc", true, "", 400, "Invalid deviceId"},
      {"POST", "/api/sync?op=regenerateDeviceId&userCode=USR1&newDeviceId=ZZ99ZZ", true, "", 409,
       "Device id already taken"},
      {"GET", "/api/sync?op=ensureDeviceId&userCode=USR1", false, "", 401, "Authorization required"},
      {"POST", "/api/user?op=grid-sessions&userCode=USR1", true, R"({"sessions":[]})", 400,
       "Body must be an object with \"sessions\" as a JSON text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    net::HttpHeaders headers = c.signed_in ? auth : net::HttpHeaders{{"Content-Type", "application/json"}};
    net::HttpResponse r = send(c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(cloud_.requests().back().refusal, c.refusal);
  }
  EXPECT_TRUE(cloud_.mailbox().empty());

  // Served, and read back through the control routes.
  EXPECT_EQ(send("POST", "/api/email?op=send", auth, mail).status, 200);
  json box = json::parse(send("GET", "/control/mailbox", control).body);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box[0]["to"], "a@example.com");
  EXPECT_EQ(box[0]["userCode"], "USR1");
  EXPECT_EQ(send("POST", "/api/user?op=grid-sessions&userCode=USR1", auth, R"({"sessions":"[1]"})").status, 200);
  EXPECT_EQ(json::parse(send("GET", "/control/grid-sessions?userCode=USR1", control).body), "[1]");
  EXPECT_EQ(json::parse(send("GET", "/api/user?op=grid-sessions&userCode=USR1", auth).body)["sessions"], "[1]");

  json ensured = json::parse(send("GET", "/api/sync?op=ensureDeviceId&userCode=USR1&language=EN", auth).body);
  EXPECT_EQ(ensured["deviceId"], "AB12CD");  // the user's device
  EXPECT_EQ(ensured["deviceSecret"], "sec-1");
  json fresh = json::parse(send("POST", "/api/sync?op=regenerateDeviceId&userCode=USR1&newDeviceId=NEW001", auth).body);
  EXPECT_EQ(fresh["deviceId"], "NEW001");
  EXPECT_EQ(fresh["oldDeviceId"], "AB12CD");
  EXPECT_FALSE(cloud_.device("AB12CD"));
  EXPECT_EQ(cloud_.device("NEW001")->secret, fresh["deviceSecret"]);
  EXPECT_EQ(send("POST", "/api/sync?op=setController&userCode=USR1&controller=PWA&deviceId=NEW001", auth).status, 200);
  json device = json::parse(send("GET", "/control/device?deviceId=new001", control).body);
  EXPECT_EQ(device["controller"], "PWA");
  EXPECT_EQ(device["userCode"], "USR1");

  EXPECT_EQ(send("POST", "/api/sync?op=pushOrders&deviceId=NEW001", auth, "{}").status, 405);
  EXPECT_EQ(send("POST", "/control/custom-push-ops?op=pushOrders", control).status, 200);
  EXPECT_EQ(send("POST", "/api/sync?op=pushOrders&deviceId=NEW001", auth, R"({"n":1})").status, 200);
  EXPECT_EQ(cloud_.custom_pushes("NEW001", "pushOrders").size(), 1u);
  EXPECT_EQ(cloud_.requests().back().op, CloudOp::custom_push);
}

TEST_F(CloudSimTest, EachOperationAnswersInTheCloudsForm) {
  const net::HttpHeaders auth = {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}};

  auto lookup = json::parse(send("GET", "/api/user?userCode=Alice", auth).body);
  EXPECT_EQ(lookup["userCode"], "USR1");
  EXPECT_EQ(send("GET", "/api/user?userCode=USR404", token("tok-1")).status, 403);

  auto device = json::parse(send("GET", "/api/sync?op=getDeviceIdByUser&userCode=USR1", auth).body);
  EXPECT_EQ(device["deviceId"], "AB12CD");
  EXPECT_EQ(device["deviceSecret"], "sec-1");

  cloud_.queue_command("AB12CD", json({{"cmd", "startBot"}, {"cmdId", "c1"}}));
  cloud_.set_pwa_active("AB12CD", true);
  const net::HttpHeaders poll_auth = {{"Authorization", "Bearer tok-1"}, {"X-Device-Secret", "sec-1"}};
  auto poll = json::parse(send("GET", "/api/sync?op=pollCommands&deviceId=AB12CD&source=core", poll_auth).body);
  EXPECT_EQ(poll["commands"], json::parse(R"([{"cmd":"startBot","cmdId":"c1"}])"));
  EXPECT_EQ(poll["pwaActive"], true);
  EXPECT_GT(poll["pwaLastSeen"].get<std::int64_t>(), 0);
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 0u);  // handed out once
  poll = json::parse(send("GET", "/api/sync?op=pollCommands&deviceId=AB12CD&source=core", poll_auth).body);
  EXPECT_EQ(poll["commands"], json::array());

  EXPECT_EQ(send("POST", "/api/user?op=quorvel-settings&userCode=USR1&deviceId=AB12CD", auth,
                 R"({"settings":{"tradingParams":{"a":1}},"deviceId":"AB12CD"})")
                .status,
            200);
  auto settings = json::parse(send("GET", "/api/user?op=quorvel-settings&userCode=USR1", auth).body);
  EXPECT_EQ(settings["settings"], json::parse(R"({"tradingParams":{"a":1}})"));
  // The gateway's save sends the document as its JSON text: it is kept as the object.
  EXPECT_EQ(send("POST", "/api/user?op=quorvel-settings&userCode=USR1", auth,
                 R"({"settings":"{\"occasionThresholdLevel\":5}"})")
                .status,
            200);
  settings = json::parse(send("GET", "/api/user?op=quorvel-settings&userCode=USR1", auth).body);
  EXPECT_EQ(settings["settings"], json::parse(R"({"occasionThresholdLevel":5})"));

  EXPECT_EQ(json::parse(send("GET", "/api/user?op=quorvel-assets&userCode=USR1", auth).body).contains("assets"),
            false);
  send("POST", "/api/user?op=quorvel-assets&userCode=USR1", auth, R"({"assets":"{\"checked\":[]}"})");
  EXPECT_EQ(json::parse(send("GET", "/api/user?op=quorvel-assets&userCode=USR1", auth).body)["assets"],
            "{\"checked\":[]}");

  send("POST", "/api/user?op=update-status&userCode=USR1", auth,
       R"({"userCode":"USR1","UserCode":"USR1","isActive":true,"isUser":true,"version":"12.1.4"})");
  ASSERT_EQ(cloud_.status_updates().size(), 1u);
  EXPECT_EQ(cloud_.status_updates()[0]["version"], "12.1.4");
  EXPECT_EQ(send("POST", "/api/user?op=update-status", auth, R"({"userCode":"USR2"})").status, 403);

  send("POST", "/api/sync?op=sendOpportunitySummaryPush&deviceId=AB12CD&userCode=USR1", auth, R"({"total":3})");
  EXPECT_EQ(cloud_.summary_pushes("AB12CD"), std::vector<json>{json({{"total", 3}})});

  CloudVersions versions;
  versions.latest_version = "12.2.0";
  versions.sha256_map = {{"QUORVEL_12.2.0_x64-setup.exe", std::string(64, 'a')}};
  cloud_.set_versions(versions);
  auto check = json::parse(send("GET", "/api/app/check-version?currentVersion=12.1.4&file=x.exe&_t=1").body);
  EXPECT_EQ(check["currentVersion"], "12.1.4");
  EXPECT_EQ(check["latestVersion"], "12.2.0");
  EXPECT_EQ(check["minVersion"], "12.1.4");
  EXPECT_EQ(check["sha256Map"]["QUORVEL_12.2.0_x64-setup.exe"], std::string(64, 'a'));
  EXPECT_FALSE(check.contains("sig"));
  EXPECT_EQ(send("GET", "/api/app/check-version?file=x.exe").status, 400);
  // The web page asks with its version alone and reads the same feed.
  auto pageCheck = send("GET", "/api/app/check-version?currentVersion=12.1.4");
  EXPECT_EQ(pageCheck.status, 200);
  EXPECT_EQ(json::parse(pageCheck.body)["latestVersion"], "12.2.0");

  // Downloads: HEAD gives the length, a ranged GET a part, a range beyond the file 416, an
  // unknown file 404.
  cloud_.add_download("QUORVEL_12.2.0_x64-setup.exe", std::string(2'000'000, 'x'));
  net::HttpResponse head = send("HEAD", "/downloads/QUORVEL_12.2.0_x64-setup.exe");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "2000000");
  EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");
  net::HttpResponse part = send("GET", "/downloads/QUORVEL_12.2.0_x64-setup.exe", {{"Range", "bytes=0-1024"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 1025u);
  EXPECT_EQ(part.header("Content-Range"), "bytes 0-1024/2000000");
  EXPECT_EQ(send("GET", "/downloads/QUORVEL_12.2.0_x64-setup.exe", {{"Range", "bytes=2000000-2000001"}}).status,
            416);
  EXPECT_EQ(send("GET", "/downloads/QUORVEL_9.9.9_x64-setup.exe").status, 404);

  EXPECT_EQ(send("GET", "/version.json").status, 404);
  cloud_.set_published_version("v12.2.0");
  EXPECT_EQ(json::parse(send("GET", "/version.json").body)["version"], "v12.2.0");
  const std::string home_type = send("GET", "/").header("Content-Type").value_or("");
  EXPECT_NE(home_type.find("text/html"), std::string::npos);
}

TEST_F(CloudSimTest, EachPollerHasItsOwnCommandQueue) {
  const net::HttpHeaders auth = {{"Authorization", "Bearer tok-1"}, {"X-Device-Secret", "sec-1"}};
  auto poll = [&](const std::string& source) {
    std::string target = "/api/sync?op=pollCommands&deviceId=AB12CD";
    if (!source.empty()) target += "&source=" + source + "&_t=1";
    return json::parse(send("GET", target, auth).body)["commands"];
  };
  cloud_.queue_command("AB12CD", json({{"cmd", "startBot"}}));
  cloud_.queue_command("AB12CD", json({{"cmd", "showWindow"}}), "desktop");
  const net::HttpHeaders control = {{"X-Control-Token", cloud_.control_token()}};
  EXPECT_EQ(send("POST", "/control/commands?deviceId=ab12cd&source=launcher", control,
                 R"({"cmd":"triggerUpdate","payload":{"version":"12.2.0"}})")
                .status,
            200);
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 1u);
  EXPECT_EQ(cloud_.queued_commands("AB12CD", "desktop"), 1u);
  EXPECT_EQ(cloud_.queued_commands("AB12CD", "launcher"), 1u);

  // The desktop's poll takes only its own command; the core's stays queued for the core.
  EXPECT_EQ(poll("desktop"), json::parse(R"([{"cmd":"showWindow"}])"));
  EXPECT_EQ(poll("desktop"), json::array());
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 1u);
  EXPECT_EQ(poll("core"), json::parse(R"([{"cmd":"startBot"}])"));
  EXPECT_EQ(poll("launcher"), json::parse(R"([{"cmd":"triggerUpdate","payload":{"version":"12.2.0"}}])"));
  // A poll that names no source is the core's.
  cloud_.queue_command("AB12CD", json({{"cmd", "stopBot"}}));
  EXPECT_EQ(poll(""), json::parse(R"([{"cmd":"stopBot"}])"));
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 0u);
}

TEST_F(CloudSimTest, EngineStatusSnapshotCommandsAndPrepareUninstall) {
  const net::HttpHeaders auth = {{"Authorization", "Bearer tok-1"}, {"Content-Type", "application/json"}};
  const net::HttpHeaders device = {{"Authorization", "Bearer tok-1"}, {"X-Device-Secret", "sec-1"},
                                    {"Content-Type", "application/json"}};
  // The engine as the user's last heartbeat shows it.
  EXPECT_EQ(json::parse(send("GET", "/api/sync?op=engineStatus&userCode=USR1", auth).body),
            json({{"active", false}, {"status", "OFFLINE"}, {"success", true}}));
  ASSERT_EQ(send("POST",
                 "/api/sync?op=heartbeat&userCode=USR1&hostType=VDS&status=RUNNING&deviceId=AB12CD&version=12.1.4"
                 "&coreVersion=12.1.4",
                 auth)
                .status,
            200);
  json engine = json::parse(send("GET", "/api/sync?op=engineStatus&userCode=usr1", auth).body);
  EXPECT_EQ(engine["active"], true);
  EXPECT_EQ(engine["hostType"], "VDS");
  EXPECT_EQ(engine["deviceId"], "AB12CD");
  EXPECT_EQ(engine["serviceStopped"], false);
  EXPECT_LE(engine["agoSeconds"].get<std::int64_t>(), 1);
  EXPECT_GT(engine["lastPing"].get<std::int64_t>(), 0);
  cloud_.set_engine_status("USR1", json{{"active", true}, {"agoSeconds", 61}});
  EXPECT_EQ(json::parse(send("GET", "/api/sync?op=engineStatus&userCode=USR1", auth).body)["agoSeconds"], 61);
  EXPECT_EQ(send("GET", "/api/sync?op=engineStatus&userCode=USR2", auth).status, 403);
  EXPECT_EQ(send("GET", "/api/sync?op=engineStatus", auth).status, 400);
  EXPECT_EQ(send("GET", "/api/sync?op=engineStatus&userCode=USR1").status, 401);

  // The device's last pushed state, or null before any push.
  EXPECT_EQ(json::parse(send("GET", "/api/sync?op=pull&deviceId=AB12CD", device).body),
            json({{"data", nullptr}, {"success", true}}));
  ASSERT_EQ(send("POST", "/api/sync?op=push&deviceId=AB12CD", device, R"({"openOrders":[1]})").status, 200);
  EXPECT_EQ(json::parse(send("GET", "/api/sync?op=pull&deviceId=AB12CD", device).body)["data"],
            json({{"openOrders", {1}}}));
  EXPECT_EQ(send("GET", "/api/sync?op=pull&deviceId=ZZ99ZZ", auth).status, 403);

  // A command for the device is queued for its core.
  EXPECT_EQ(send("POST", "/api/sync?op=command&deviceId=AB12CD", device, R"({"payload":{}})").status, 400);
  EXPECT_EQ(send("GET", "/api/sync?op=command&deviceId=AB12CD", device).status, 405);
  ASSERT_EQ(send("POST", "/api/sync?op=command&deviceId=AB12CD", device,
                 R"({"cmd":"STOP_SERVICE","payload":{"force":true},"timestamp":1})")
                .status,
            200);
  EXPECT_EQ(cloud_.remote_commands("ab12cd").size(), 1u);
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 1u);

  // The uninstall's receipt token, for the caller's own user only.
  json receipt = json::parse(
      send("POST", "/api/user?op=prepare-uninstall", device, R"({"userCode":"usr1","deviceId":"AB12CD"})").body);
  EXPECT_EQ(receipt["success"], true);
  EXPECT_EQ(receipt["receiptToken"].get<std::string>().rfind("rcpt_", 0), 0u);
  EXPECT_EQ(send("POST", "/api/user?op=prepare-uninstall", auth, R"({"userCode":"USR2"})").status, 403);
  EXPECT_EQ(send("POST", "/api/user?op=prepare-uninstall", auth, R"({"deviceId":"AB12CD"})").status, 400);
  ASSERT_EQ(cloud_.prepared_uninstalls().size(), 1u);
  EXPECT_EQ(cloud_.prepared_uninstalls()[0]["receiptToken"], receipt["receiptToken"]);

  // The user's name in the lookup.
  cloud_.set_user_name("USR1", "Alice Doe");
  EXPECT_EQ(json::parse(send("GET", "/api/user?userCode=USR1", auth).body)["userName"], "Alice Doe");
}

TEST_F(CloudSimTest, TheLogKeepsEveryRequestDecodedAndRaw) {
  send("POST", "/api/sync?op=heartbeat&userCode=USR1&hostType=LO+CAL&status=A%26B&deviceId=AB12CD&version=1"
       "&coreVersion=1&status=again",
       token("tok-1"));
  auto log = cloud_.requests(CloudOp::heartbeat);
  ASSERT_EQ(log.size(), 1u);
  const CloudRequest& r = log[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/sync");
  EXPECT_EQ(r.param("hostType"), "LO CAL");  // "+" reads as a blank
  EXPECT_EQ(r.param("status"), "A&B");       // the first of a repeated key
  EXPECT_EQ(r.repeated_keys, std::vector<std::string>{"status"});
  EXPECT_NE(r.query.find("status=A%26B"), std::string::npos);
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(cloud_.heartbeats().size(), 1u);
  EXPECT_EQ(cloud_.heartbeats()[0].status, "A&B");
}

TEST_F(CloudSimTest, ScriptedFaults) {
  const net::HttpHeaders auth = {{"Authorization", "Bearer tok-1"}, {"X-Device-Secret", "sec-1"}};
  const std::string poll = "/api/sync?op=pollCommands&deviceId=AB12CD";

  cloud_.script_fault(CloudFault::status(502, "bad gateway").on(CloudOp::poll_commands).times(2));
  EXPECT_EQ(send("GET", "/api/sync?op=getDeviceIdByUser&userCode=USR1", auth).status, 200);  // other op
  EXPECT_EQ(send("GET", poll, auth).body, "bad gateway");
  EXPECT_EQ(send("GET", poll, auth).status, 502);
  EXPECT_EQ(send("GET", poll, auth).status, 200);
  EXPECT_EQ(cloud_.pending_faults(), 0u);

  cloud_.script_fault(CloudFault::not_json().on(CloudOp::poll_commands));
  net::HttpResponse html = send("GET", poll, auth);
  EXPECT_EQ(html.status, 200);
  EXPECT_TRUE(json::parse(html.body, nullptr, false).is_discarded());

  // A replaced answer is not served unless the fault says so: the queue keeps its command.
  cloud_.queue_command("AB12CD", json({{"cmd", "x"}}));
  cloud_.script_fault(CloudFault::status(500).on(CloudOp::poll_commands));
  send("GET", poll, auth);
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 1u);
  cloud_.script_fault(CloudFault::status(500).on(CloudOp::poll_commands).processed());
  send("GET", poll, auth);
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 0u);

  cloud_.script_fault(CloudFault::dropped().on(CloudOp::poll_commands));
  net::HttpRequest request;
  request.url = cloud_.base_url() + poll;
  request.headers = auth;
  request.reuse_connection = false;
  auto dropped = rt_.block_on(client_->send(std::move(request)));
  EXPECT_FALSE(dropped);
  EXPECT_EQ(cloud_.requests().back().status, 0);

  cloud_.script_fault(CloudFault::delayed(300ms).on(CloudOp::poll_commands));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send("GET", poll, auth).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  cloud_.script_fault(CloudFault::slow_body(4, 20ms).on(CloudOp::poll_commands));
  EXPECT_EQ(json::parse(send("GET", poll, auth).body)["commands"], json::array());
}

TEST_F(CloudSimTest, ControlRoutes) {
  const net::HttpHeaders control = {{"X-Control-Token", cloud_.control_token()}};
  EXPECT_EQ(send("POST", "/control/commands?deviceId=AB12CD", control,
                 R"([{"cmd":"a","cmdId":"1"},{"cmd":"b","cmdId":"2"}])")
                .status,
            200);
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 2u);
  send("POST", "/control/settings?userCode=USR1", control, R"({"botActive":true})");
  EXPECT_EQ(cloud_.settings("USR1"), json({{"botActive", true}}));
  send("POST", "/control/fault", control, R"({"op":"heartbeat","status":503,"body":"later"})");
  net::HttpResponse hb = send("POST",
                              "/api/sync?op=heartbeat&userCode=USR1&hostType=LOCAL&status=PAUSED&deviceId=AB12CD"
                              "&version=1&coreVersion=1",
                              {{"Authorization", "Bearer tok-1"}, {"X-Device-Secret", "sec-1"}});
  EXPECT_EQ(hb.status, 503);
  EXPECT_EQ(send("POST", "/control/fault", control, R"({"op":"nothing"})").status, 400);
  // A fault for one method only: the HEAD of a download passes, its GET gets the fault.
  cloud_.add_download("QUORVEL_1.0.0_x64-setup.run", std::string(1'000, 'q'));
  send("POST", "/control/fault", control, R"({"op":"download","method":"GET","status":404,"body":"gone"})");
  EXPECT_EQ(send("HEAD", "/downloads/QUORVEL_1.0.0_x64-setup.run").status, 200);
  EXPECT_EQ(send("GET", "/downloads/QUORVEL_1.0.0_x64-setup.run").status, 404);
  EXPECT_EQ(send("GET", "/downloads/QUORVEL_1.0.0_x64-setup.run").status, 200);

  // The log hands out requests with their secrets masked, each with when it arrived (µs of
  // the wall clock), in order.
  const std::int64_t before_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  json log = json::parse(send("GET", "/control/requests", control).body);
  bool saw_heartbeat = false;
  std::int64_t previous_us = 0;
  for (const auto& entry : log) {
    ASSERT_TRUE(entry["receivedAtUs"].is_number_integer()) << entry.dump();
    const std::int64_t at = entry["receivedAtUs"].get<std::int64_t>();
    EXPECT_GE(at, previous_us);
    EXPECT_LE(at, before_us);
    EXPECT_GT(at, before_us - 60'000'000);
    previous_us = at;
    for (const auto& h : entry["headers"]) {
      EXPECT_NE(h[1], "Bearer tok-1");
      EXPECT_NE(h[1], "sec-1");
      EXPECT_NE(h[1], cloud_.control_token());
    }
    saw_heartbeat = saw_heartbeat || entry["op"] == "heartbeat";
  }
  EXPECT_TRUE(saw_heartbeat);

  send("POST", "/control/reset", control);
  EXPECT_EQ(cloud_.queued_commands("AB12CD"), 0u);
  EXPECT_FALSE(cloud_.settings("USR1"));
}

TEST_F(CloudSimTest, AccountsSignInAsTheCloudDoes) {
  CloudAccount a;
  a.user_code = "USR100001";
  a.password = "12345678";
  a.user_name = "alice01";
  a.email = "alice@example.com";
  cloud_.add_account(a);
  const net::HttpHeaders json_type{{"Content-Type", "application/json"}};
  auto login = [&](const std::string& password) {
    return send("POST", "/api/user?op=login", json_type,
                json{{"userCode", "USR100001"}, {"password", password}}.dump());
  };
  auto body = [](const net::HttpResponse& r) { return json::parse(r.body, nullptr, false); };

  // Four wrong passwords, then the lock, which the right password meets too.
  for (int i = 1; i <= 4; ++i) {
    auto r = login("00000000");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(body(r)["code"], "INVALID_CREDENTIALS");
  }
  EXPECT_EQ(body(login("00000000"))["code"], "ACCOUNT_LOCKED");
  auto locked = login("12345678");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(body(locked)["code"], "ACCOUNT_LOCKED");
  cloud_.unlock_account("USR100001");
  // The right password resets the count.
  login("00000000");
  auto signed_in = login("12345678");
  ASSERT_EQ(signed_in.status, 200);
  EXPECT_EQ(login("00000000").status, 401);
  const std::string access = body(signed_in)["token"];
  const std::string refresh = body(signed_in)["refreshToken"];
  EXPECT_EQ(body(signed_in)["user"]["UserCode"], "USR100001");
  EXPECT_EQ(send("POST", "/api/user?op=login", json_type, R"({"userCode":"USR404","password":"12345678"})").status, 404);
  EXPECT_EQ(body(send("POST", "/api/user?op=login", json_type,
                      R"({"userCode":"USR100001","password":"12345678","validateOnly":true})")),
            (json{{"success", true}, {"isValid", true}, {"isInactive", false}}));

  // The issued token reads the user's record; the existence check needs none.
  EXPECT_EQ(send("GET", "/api/user?op=info&userCode=USR100001").status, 401);
  auto info = send("GET", "/api/user?op=info&userCode=USR100001&startupData=true", token(access));
  EXPECT_EQ(body(info)["data"]["createdAt"], "2024-01-15T10:30:00.123Z");
  EXPECT_EQ(body(send("GET", "/api/user?op=info&userCode=USR404&checkOnly=true&_t=1")), (json{{"exists", false}}));
  EXPECT_EQ(send("GET", "/api/user?op=info&userCode=USR2", token(access)).status, 403);
  cloud_.add_token("USR100001", "sess=abc");
  EXPECT_EQ(send("GET", "/api/user?op=info&userCode=USR100001", {{"Cookie", "other=1; sess=abc"}}).status, 200);
  EXPECT_EQ(send("GET", "/api/user?op=info&userCode=USR100001", {{"Cookie", "sess=nope"}}).status, 401);

  // Renewal, and a refresh token that has expired.
  auto renewed = send("POST", "/api/auth?op=refresh", json_type, json{{"refresh_token", refresh}}.dump());
  EXPECT_EQ(renewed.status, 200);
  EXPECT_TRUE(body(renewed)["data"]["access_token"].is_string());
  cloud_.expire_refresh_tokens("USR100001");
  auto expired = send("POST", "/api/auth?op=refresh", json_type, json{{"refresh_token", refresh}}.dump());
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(body(expired)["code"], "REFRESH_TOKEN_EXPIRED");
  EXPECT_EQ(body(send("POST", "/api/auth?op=refresh", json_type, R"({"refresh_token":"x"})"))["code"],
            "INVALID_REFRESH_TOKEN");

  // A change of the record needs the current password.
  const std::string update = "/api/user?op=update&userCode=USR100001";
  auto change = [&](const json& doc) {
    net::HttpHeaders h = token(access);
    h.emplace_back("Content-Type", "application/json");
    return send("POST", update, h, doc.dump());
  };
  EXPECT_EQ(body(change({{"userCode", "USR100001"}, {"email", "a2@example.com"}}))["code"], "CURRENT_PASSWORD_REQUIRED");
  EXPECT_EQ(change({{"userCode", "USR100001"}, {"email", "a2@example.com"}, {"currentPassword", "11111111"}}).status, 401);
  EXPECT_EQ(change({{"userCode", "USR100001"}, {"password", "123"}, {"currentPassword", "12345678"}}).status, 400);
  EXPECT_EQ(change({{"userCode", "USR100001"}, {"email", "a2@example.com"}, {"currentPassword", "12345678"}}).status, 200);
  EXPECT_EQ(cloud_.account("USR100001")->email, "a2@example.com");

  // The log the control route hands out keeps passwords and tokens out.
  const std::string log = send("GET", "/control/requests", {{"X-Control-Token", cloud_.control_token()}}).body;
  EXPECT_EQ(log.find("12345678"), std::string::npos);
  EXPECT_EQ(log.find(refresh), std::string::npos);
  EXPECT_EQ(log.find("sess=abc"), std::string::npos);
}

TEST_F(CloudSimTest, RegistrationAndTheRecordsChecks) {
  CloudAccount a;
  a.user_code = "USR100001";
  a.password = "12345678";
  a.user_name = "alice01";
  a.email = "alice@example.com";
  cloud_.add_account(a);
  const net::HttpHeaders json_type{{"Content-Type", "application/json"}};
  auto body = [](const net::HttpResponse& r) { return json::parse(r.body, nullptr, false); };
  json doc = {{"userCode", "USR200002"}, {"userName", "bobby"}, {"password", "87654321"},
              {"email", "bob@example.com"}, {"refKod", "USR100001"}};
  struct Case {
    const char* key;
    json value;
    int status;
    const char* code;
  } refusals[] = {
      {"userCode", "USR2", 400, "INVALID_USER_CODE"}, {"userName", "bob", 400, "INVALID_USERNAME"},
      {"password", "8765432a", 400, "INVALID_PASSWORD"}, {"email", "ALICE@example.com", 409, "EMAIL_TAKEN"},
      {"refKod", "NOPE", 400, "INVALID_REF_KOD"},       {"userCode", "usr100001", 409, "USER_EXISTS"},
  };
  for (const auto& c : refusals) {
    json d = doc;
    d[c.key] = c.value;
    auto r = send("POST", "/api/user?op=register", json_type, d.dump());
    EXPECT_EQ(r.status, c.status) << c.key;
    EXPECT_EQ(body(r)["code"], c.code) << c.key;
  }
  auto registered = send("POST", "/api/user?op=register", json_type, doc.dump());
  ASSERT_EQ(registered.status, 200);
  EXPECT_EQ(body(registered)["requiresEmailVerification"], true);
  auto unverified = send("POST", "/api/auth?op=login", json_type, R"({"username":"USR200002","password":"87654321"})");
  EXPECT_EQ(unverified.status, 403);
  EXPECT_EQ(body(unverified)["code"], "EMAIL_NOT_VERIFIED");
  EXPECT_EQ(body(unverified)["verificationToken"], body(registered)["verificationToken"]);

  // The one-time code, as the program's control route hands it out, verifies the address.
  json pending = body(send("GET", "/control/email-verification?userCode=usr200002",
                           {{"X-Control-Token", cloud_.control_token()}}));
  net::HttpHeaders bearer = token(pending["verificationToken"]);
  bearer.emplace_back("Content-Type", "application/json");
  EXPECT_EQ(send("POST", "/api/user?op=verify-email", bearer,
                 json{{"userCode", "USR200002"}, {"otp", pending["otp"]}}.dump()).status,
            200);
  auto signed_in = send("POST", "/api/auth?op=login", json_type, R"({"username":"USR200002","password":"87654321"})");
  ASSERT_EQ(signed_in.status, 200);
  EXPECT_EQ(body(signed_in)["data"]["user"]["is_allowed"], false);

  EXPECT_EQ(body(send("GET", "/api/user?op=check-unique&field=UserName&value=BOBBY"))["isUnique"], false);
  EXPECT_EQ(body(send("GET", "/api/user?op=check-unique&field=Email&value=new%40example.com"))["isUnique"], true);
  EXPECT_EQ(send("GET", "/api/user?op=check-unique&field=Password&value=x").status, 400);
  EXPECT_EQ(body(send("GET", "/api/user?op=check-ref&refKod=usr100001"))["exists"], true);
  EXPECT_EQ(body(send("GET", "/api/user?op=check-ref&refKod=USR100001%26x%3D1"))["exists"], false);

  const std::string access = body(signed_in)["data"]["access_token"];
  net::HttpHeaders h = token(access);
  h.emplace_back("Content-Type", "application/json");
  const std::string trx = "T" + std::string(33, 'k');
  EXPECT_EQ(send("POST", "/api/user?op=update-trx", h, json{{"userCode", "USR200002"}, {"binanceTrx", "T1"}}.dump()).status,
            400);
  EXPECT_EQ(send("POST", "/api/user?op=update-trx", h, json{{"userCode", "USR100001"}, {"binanceTrx", trx}}.dump()).status,
            403);
  EXPECT_EQ(send("POST", "/api/user?op=update-trx", h, json{{"userCode", "USR200002"}, {"binanceTrx", trx}}.dump()).status,
            200);
  EXPECT_EQ(body(send("GET", "/api/user?op=check-unique&field=BinanceTRX&value=" + trx))["isUnique"], false);
  // The status route answers the address it replaces.
  auto status = [&](const std::string& ip) {
    return body(send("POST", "/api/user?op=update-status&userCode=USR200002", h,
                     json{{"userCode", "USR200002"}, {"isActive", true}, {"ipAddress", ip}}.dump()));
  };
  EXPECT_EQ(status("192.0.2.1")["oldIpAddress"], nullptr);  // registration's address was not sent here
  EXPECT_EQ(status("192.0.2.2")["oldIpAddress"], "192.0.2.1");
}

}  // namespace
}  // namespace quorvel::testing
