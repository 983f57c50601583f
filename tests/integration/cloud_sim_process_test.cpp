// quorvel-cloud-sim run as a real process: it prints where it listens and the CA to trust,
// serves the cloud routes to our HTTP client, takes commands on its control route and stops
// cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

std::string field(const std::string& out, const std::string& label) {
  std::smatch m;
  const std::regex re(label + R"(:\s+(\S+))");
  return std::regex_search(out, m, re) ? m[1].str() : std::string();
}

TEST(CloudSimProcess, ServesTheCloudAndTakesCommandsOnItsControlRoute) {
  ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.args = {"--user-code", "USR7", "--token", "tok-7", "--device-id", "QV0007", "--device-secret", "sec-7",
                  "--control-token", "ctl-7"};
  ChildProcess sim(built_program("tests/quorvel-cloud-sim"), options);
  ASSERT_TRUE(sim.wait_for_output("Ctrl+C stops it.", 20s)) << sim.out_so_far();
  const std::string out = sim.out_so_far();
  // Credentials given on the command line are not echoed.
  EXPECT_EQ(out.find("tok-7"), std::string::npos);
  EXPECT_EQ(out.find("sec-7"), std::string::npos);
  EXPECT_EQ(out.find("ctl-7"), std::string::npos);
  const std::string base = field(out, "cloud address");
  const std::string ca = field(out, "CA file");
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << out;
  EXPECT_NE(out.find("export QUORVEL_CLOUD_URL=" + base), std::string::npos);

  runtime::Runtime rt(2);
  net::HttpClientOptions o;
  o.ca_file = ca;
  auto client = net::HttpClient::create(rt.executor(), o);
  ASSERT_TRUE(client);
  auto send = [&](std::string method, std::string target, net::HttpHeaders headers, std::string body) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = base + target;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return rt.block_on(client->send(std::move(request)));
  };

  auto queued = send("POST", "/control/commands?deviceId=QV0007", {{"X-Control-Token", "ctl-7"}},
                     R"({"cmd":"startBot","cmdId":"c1","timestamp":1})");
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->status, 200);
  auto refused = send("GET", "/api/sync?op=pollCommands&deviceId=QV0007&source=core", {}, "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto polled = send("GET", "/api/sync?op=pollCommands&deviceId=QV0007&source=core",
                     {{"Authorization", "Bearer tok-7"}, {"X-Device-Secret", "sec-7"}, {"x-device-id", "QV0007"}},
                     "");
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, 200);
  auto answer = nlohmann::json::parse(polled->body);
  ASSERT_EQ(answer["commands"].size(), 1u);
  EXPECT_EQ(answer["commands"][0]["cmdId"], "c1");

  sim.send_signal(SIGTERM);
  ProcessResult r = sim.wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stopping"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
