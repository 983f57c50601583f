// quorvel-cloud-sim run as a real process: it prints where it listens and the CA to trust,
// serves the cloud routes to our HTTP client, takes commands, the version feed and downloads
// on its control routes (behind the control token), holds requests until told, and stops
// cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <future>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/net/program_client.hpp"
#include "support/process.hpp"

namespace quorvel::testing {
namespace cloud_sim_process_test {

using namespace std::chrono_literals;

// Returns the first run of non-blank characters after "label:" in the program's output, or an
// empty string when no such line is there. At least one space has to follow the colon. The label
// becomes part of the pattern unescaped, so it must hold no regex metacharacters. From "CA file:
// /tmp/ca.pem" the label "CA file" gives "/tmp/ca.pem".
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
  // The address and the CA file are read from the output straight after this wait, so the program
  // has to print both before this text.
  ASSERT_TRUE(sim.wait_for_output("Ctrl+C stops it.", 20s)) << sim.out_so_far();
  const std::string out = sim.out_so_far();
  // Credentials given on the command line are not echoed.
  EXPECT_EQ(out.find("tok-7"), std::string::npos);
  EXPECT_EQ(out.find("sec-7"), std::string::npos);
  EXPECT_EQ(out.find("ctl-7"), std::string::npos);
  const std::string base = field(out, "cloud address");
  const std::string ca = field(out, "CA file");
  // A label that was not found leaves base empty; stopping here keeps the requests below from
  // going out with no host in their URL.
  ASSERT_TRUE(base.starts_with("https://127.0.0.1:")) << out;
  EXPECT_NE(out.find("export QUORVEL_CLOUD_URL=" + base), std::string::npos);

  runtime::Runtime rt(2);
  net::HttpClientOptions o;
  // The simulator serves https under the CA it printed, so the client has to be told to trust that
  // file.
  o.ca_file = ca;
  auto client = net::HttpClient::create(rt.executor(), o);
  ASSERT_TRUE(client);
  // Blocks the test thread until the answer is in, so the calls below run strictly one after
  // another. It holds base, rt and client by reference.
  auto send = [&](std::string method, std::string target, net::HttpHeaders headers, std::string body) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = base + target;
    request.headers = std::move(headers);
    request.body = std::move(body);
    return rt.block_on(client->send(std::move(request)));
  };

  // Queuing takes the control token alone, not the device's credentials. The id c1 is what the
  // poll further down has to bring back.
  auto queued = send("POST", "/control/commands?deviceId=QV0007", {{"X-Control-Token", "ctl-7"}},
                     R"({"cmd":"startBot","cmdId":"c1","timestamp":1})");
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->status, 200);
  // The poll without credentials must be refused and must also leave the queue alone: the next
  // poll still expects the one command.
  auto refused = send("GET", "/api/sync?op=pollCommands&deviceId=QV0007&source=core", {}, "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto polled = send("GET", "/api/sync?op=pollCommands&deviceId=QV0007&source=core",
                     {{"Authorization", "Bearer tok-7"}, {"X-Device-Secret", "sec-7"}, {"x-device-id", "QV0007"}},
                     "");
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, 200);
  auto answer = nlohmann::json::parse(polled->body);
  // An answer without "commands" reads as null, whose size is 0, so the test stops here before
  // element 0 is looked at.
  ASSERT_EQ(answer["commands"].size(), 1u);
  EXPECT_EQ(answer["commands"][0]["cmdId"], "c1");

  // Exit code 0 together with the "stopping" line shows that the program handled the signal and
  // ended by itself; a process killed by SIGTERM would print nothing.
  sim.send_signal(SIGTERM);
  ProcessResult r = sim.wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stopping"), std::string::npos);
}

// The program with a known user, device and control token, and a client of its address.
class CloudSimProgram : public ::testing::Test {
 protected:
  // GoogleTest runs TearDown even after a fatal failure here, and TearDown uses sim_ without a
  // check. So sim_ is created before the first assertion, while client_ may still be null by then.
  void SetUp() override {
    ProcessOptions options;
    options.env["PATH"] = "/usr/bin:/bin";
    options.args = {"--user-code", "USR8", "--token", "tok-8", "--device-id", "QV0008", "--device-secret", "sec-8",
                    "--control-token", "ctl-8"};
    sim_ = std::make_unique<ChildProcess>(built_program("tests/quorvel-cloud-sim"), options);
    ASSERT_TRUE(sim_->wait_for_output("Ctrl+C stops it.", 20s)) << sim_->out_so_far();
    base_ = printed_value(sim_->out_so_far(), "cloud address");
    ca_ = printed_value(sim_->out_so_far(), "CA file");
    client_ = std::make_unique<ProgramClient>(base_, ca_);
    ASSERT_TRUE(client_->ready());
  }
  // The client goes before the program it talks to. The exit code is checked here, so each test of
  // this fixture also covers a clean stop on SIGTERM.
  void TearDown() override {
    client_.reset();
    sim_->send_signal(SIGTERM);
    EXPECT_EQ(sim_->wait(20s).exit_code, 0);
  }

  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ProgramClient> client_;
  // Kept beside client_ because the held-push test builds a second client from them.
  std::string base_, ca_;
};

TEST_F(CloudSimProgram, ServesTheVersionFeedAndDownloadsSetOnItsControlRoutes) {
  const nlohmann::json versions = {{"latestVersion", "12.3.0"},
                                   {"minVersion", "12.1.0"},
                                   {"sha256Map", {{"Quorvel_12.3.0_x64-setup.exe", "ab12"}}},
                                   {"sigMap", {{"Quorvel_12.3.0_x64-setup.exe", "c2lnbmF0dXJl"}}}};
  // A missing control token and a wrong one (ctl-9 below) are both answered 403, unlike the 401 a
  // poll without device credentials gets.
  auto refused = client_->send("POST", "/control/versions", {{"Content-Type", "application/json"}}, versions.dump());
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 403);
  auto forged = client_->control("POST", "/control/versions", "ctl-9", versions.dump());
  ASSERT_TRUE(forged) << forged.error();
  EXPECT_EQ(forged->status, 403);
  auto set = client_->control("POST", "/control/versions", "ctl-8", versions.dump());
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ(set->status, 200) << set->body;

  // The feed needs no token. Its currentVersion is the one from the query, 12.1.4, while the other
  // members checked are those set above.
  auto feed = client_->send("GET", "/api/app/check-version?currentVersion=12.1.4&file=Quorvel_12.3.0_x64-setup.exe");
  ASSERT_TRUE(feed) << feed.error();
  ASSERT_EQ(feed->status, 200) << feed->body;
  const nlohmann::json answer = ProgramClient::json_of(*feed);
  EXPECT_EQ(answer["latestVersion"], "12.3.0");
  EXPECT_EQ(answer["minVersion"], "12.1.0");
  EXPECT_EQ(answer["currentVersion"], "12.1.4");
  EXPECT_EQ(answer["sha256Map"], versions["sha256Map"]);
  EXPECT_EQ(answer["sigMap"], versions["sigMap"]);

  // A download with bytes that are not text, served whole and by range.
  const std::string bytes("MZ\x00\x01binary\xff", 11);
  // Goes through send instead of control so that the request can name its own content type, which
  // the download must be served with afterwards.
  auto added = client_->send("POST", "/control/downloads?file=Quorvel_12.3.0_x64-setup.exe",
                             {{kControlTokenHeader, "ctl-8"}, {"Content-Type", "application/vnd.microsoft.portable-executable"}},
                             bytes);
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->status, 200) << added->body;
  auto whole = client_->send("GET", "/downloads/Quorvel_12.3.0_x64-setup.exe");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, bytes);
  EXPECT_EQ(whole->header("Content-Type"), "application/vnd.microsoft.portable-executable");
  // Both ends of a byte range count, so 2-3 means two bytes, the same as substr(2, 2). The first
  // of them is the NUL, so a body cut at a NUL would fail here.
  auto part = client_->send("GET", "/downloads/Quorvel_12.3.0_x64-setup.exe", {{"Range", "bytes=2-3"}});
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, bytes.substr(2, 2));

  // Names that would leave the downloads' folder, and versions without a latest one, are refused.
  for (const char* file : {"../core", ".hidden", "a/b", ""}) {
    // The name goes into the query as it stands, slashes included. The token is right, so the 400
    // is about the name alone.
    auto bad = client_->control("POST", std::string("/control/downloads?file=") + file, "ctl-8", "x");
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(bad->status, 400) << file;
  }
  auto no_latest = client_->control("POST", "/control/versions", "ctl-8", R"({"minVersion":"1.0.0"})");
  ASSERT_TRUE(no_latest) << no_latest.error();
  EXPECT_EQ(no_latest->status, 400);

  auto published = client_->control("POST", "/control/published-version", "ctl-8", R"({"version":"12.3.0"})");
  ASSERT_TRUE(published) << published.error();
  auto version_file = client_->send("GET", "/version.json");
  ASSERT_TRUE(version_file) << version_file.error();
  EXPECT_EQ(ProgramClient::json_of(*version_file)["version"], "12.3.0");
}

// A control body whose member has the wrong type is refused with 400 and the member's name,
// never a server error with the JSON library's words.
TEST_F(CloudSimProgram, WronglyTypedControlBodiesAreRefusedNamingTheMember) {
  // One refused request: error is the exact text expected in the answer's "error" member, not just
  // a part of it.
  struct Case {
    const char* route;
    const char* body;
    const char* error;
  };
  // The values sit where a loose check would slip: 99 is one below the lowest status, 1 is not
  // taken as true, 1.5 is not whole, and 18446744073709551615 is the largest unsigned 64-bit
  // number, which becomes -1 when forced into a signed one. Where a case needs a second member,
  // such as status 500 beside count -1, that member is valid, so the error can only name the wrong
  // one. A missing latestVersion has a different text from a mistyped one.
  const Case cases[] = {
      {"/control/fault", R"({"op":"push","status":"500"})", "\"status\" must be a whole number from 100 to 599"},
      {"/control/fault", R"({"op":"push","status":99})", "\"status\" must be a whole number from 100 to 599"},
      {"/control/fault", R"({"op":"push","drop":"yes"})", "\"drop\" must be true or false"},
      {"/control/fault", R"({"op":"push","notJson":1})", "\"notJson\" must be true or false"},
      {"/control/fault", R"({"op":"push","status":500,"count":-1})", "\"count\" must be a whole number from 0 to 1000000"},
      {"/control/fault", R"({"op":"push","delayMs":1.5})", "\"delayMs\" must be a whole number from 0 to 86400000"},
      {"/control/fault", R"({"op":"push","chunkBytes":18446744073709551615})",
       "\"chunkBytes\" must be a whole number from 0 to 67108864"},
      {"/control/fault", R"({"op":5})", "\"op\" must be a text"},
      {"/control/fault", R"({"op":"push","body":{"a":1},"status":500})", "\"body\" must be a text"},
      {"/control/versions", R"({"latestVersion":12})", "\"latestVersion\" must be a text"},
      {"/control/versions", R"({"latestVersion":"12.1.5","sha256Map":[1]})", "\"sha256Map\" must be an object of texts"},
      {"/control/versions", R"({"latestVersion":"12.1.5","sigMap":{"f":1}})",
       "\"sigMap\" must be an object of texts (\"f\" is not a text)"},
      {"/control/versions", R"({"minVersion":"12.1.5"})", "\"latestVersion\" (a text) is required"},
  };
  for (const Case& c : cases) {
    // Adds the route and body to any failure inside the loop, since all cases share the same
    // lines.
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    auto r = client_->control("POST", c.route, "ctl-8", c.body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(ProgramClient::json_of(*r)["error"], c.error) << r->body;
  }
  // A well-typed fault is still taken and acts once.
  auto taken = client_->control("POST", "/control/fault", "ctl-8", R"({"op":"checkVersion","status":503,"count":1})");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->status, 200) << taken->body;
  // The op checkVersion stands for this route, and 503 is the status given in the fault just
  // taken.
  auto faulted = client_->send("GET", "/api/app/check-version?currentVersion=12.1.4");
  ASSERT_TRUE(faulted) << faulted.error();
  EXPECT_EQ(faulted->status, 503);
}

TEST_F(CloudSimProgram, AHeldPushWaitsForTheReleaseAndItsAcknowledgementsAreReadBack) {
  // The hold has to be in place before the push is sent; otherwise the push would be answered at
  // once and the held count would not reach 1.
  auto hold = client_->control("POST", "/control/hold?op=push", "ctl-8");
  ASSERT_TRUE(hold) << hold.error();
  ASSERT_EQ(hold->status, 200) << hold->body;

  // The nested braces build objects, since a list of pairs that start with a text becomes one:
  // commandAcks is {"c9":{"success":true}}.
  const nlohmann::json document = {{"status", "RUNNING"}, {"commandAcks", {{"c9", {{"success", true}}}}}};
  // The push blocks until it is answered, so it runs on its own thread with its own client,
  // leaving client_ free for the control calls. The lambda refers to document, which outlives it
  // because the future's destructor waits for the thread.
  std::future<Result<net::HttpResponse>> pushed = std::async(std::launch::async, [&] {
    ProgramClient device(base_, ca_);
    return device.send("POST", "/api/sync?op=push&deviceId=QV0008",
                       {{"Authorization", "Bearer tok-8"}, {"X-Device-Secret", "sec-8"}, {"x-device-id", "QV0008"},
                        {"Content-Type", "application/json"}},
                       document.dump());
  });
  // A failed read or a missing "held" member counts as not yet held, and the route is asked again
  // until the time runs out.
  const bool waiting = eventually([&] {
    auto held = client_->control("GET", "/control/held", "ctl-8");
    return held && ProgramClient::json_of(*held).value("held", 0) == 1;
  });
  // Not an ASSERT: the test has to go on to the release, or the push would stay unanswered and the
  // future's destructor would wait on it.
  EXPECT_TRUE(waiting);
  // A wait of zero only looks: timeout means that the push's thread is still running.
  EXPECT_EQ(pushed.wait_for(0s), std::future_status::timeout) << "answered while held";
  auto release = client_->control("POST", "/control/release", "ctl-8");
  ASSERT_TRUE(release) << release.error();
  Result<net::HttpResponse> answer = pushed.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200) << answer->body;

  // Acknowledgements are keyed by command id, here c9 from the push's commandAcks. They are read
  // only after the push was answered.
  auto acks = client_->control("GET", "/control/acks?deviceId=QV0008", "ctl-8");
  ASSERT_TRUE(acks) << acks.error();
  EXPECT_EQ(ProgramClient::json_of(*acks)["c9"]["success"], true);
  // The id in lower case must find the same device, with the held push recorded once.
  auto pushes = client_->control("GET", "/control/pushes?deviceId=qv0008", "ctl-8");
  ASSERT_TRUE(pushes) << pushes.error();
  ASSERT_EQ(ProgramClient::json_of(*pushes).size(), 1u);
  EXPECT_EQ(ProgramClient::json_of(*pushes)[0]["status"], "RUNNING");
  // Control routes cannot be held themselves, as the release comes through one of them.
  auto control_held = client_->control("POST", "/control/hold?op=control", "ctl-8");
  ASSERT_TRUE(control_held) << control_held.error();
  EXPECT_EQ(control_held->status, 400);
}

}  // namespace cloud_sim_process_test
}  // namespace quorvel::testing
