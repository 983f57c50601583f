// The cloud command family through the dispatcher against the cloud stand-in over TLS: the
// device secret kept from the cloud's answers, the user's data sets with one Authorization
// value, grid sessions made, switched, saved to the cloud and read back, the device sync
// relay, the interface heartbeat, and e-mail (recipients, the attachment limit, which
// failures are sent again and which never are).

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bin/desktop/commands/cloud/cloud_commands.hpp"
#include "bin/desktop/startup/watchdog.hpp"
#include "email_service/email_service.hpp"
#include "ipc_auth/device_secret.hpp"
#include "ipc_auth/folders.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/process.hpp"
#include "unit/desktop_account_support.hpp"

namespace quorvel::desktop::testing {
namespace desktop_cloud_commands_test {

using namespace std::chrono_literals;
using quorvel::testing::CloudDevice;
using quorvel::testing::CloudEmailVerification;
using quorvel::testing::CloudMail;

// The fixture saves this one as the signed-in user's token, while the tests pass kPageToken in a
// command's `token` argument. The two values differ so that a recorded Authorization header shows
// which of them a command sent.
constexpr const char* kSignIn = "tok-cloud-cmds-1";
constexpr const char* kPageToken = "tok-cloud-cmds-page";

// The scripts run by quorvel-invoke take these parameters. They describe the same grid as
// grid_params(100, 200, 4, "arithmetic") further down, so a change to one does not reach the
// other.
json grid_params_text() {
  return {{"symbol", "BTCUSDT"}, {"gridCount", 4}, {"quantity", 0.5}, {"side", "long"},
          {"gridType", "arithmetic"}, {"lowerPrice", 100.0}, {"upperPrice", 200.0}};
}

// Tests on this fixture reach the commands in two ways. call() runs one in this process, against
// context_, state_ and the secret store under config_dir(). invoke_lines() runs a script in a
// child process that keeps its state under dir_ / "data". Both talk to the same cloud_, so
// requests from either way add up in its counts within one test.
class CloudCommands : public AccountCommandsTest {
 protected:
  void SetUp() override {
    AccountCommandsTest::SetUp();
    register_cloud_commands(context_);
    saved_token(kSignIn, 3 * 86'400);
    cloud_.add_token(kUser, kPageToken);
  }

  std::filesystem::path store_path() {
    auto dir = ipc_auth::config_dir();
    EXPECT_TRUE(dir.ok());
    return *dir / std::string(ipc_auth::kDeviceSecretsFile);
  }
  // The file is read anew on each call, so a test sees what the last command left on disk. A store
  // that is missing or cannot be loaded reads as an empty map, which makes a comparison with
  // expected entries fail rather than stop the test.
  ipc_auth::DeviceSecretStore stored_secrets() {
    auto loaded = ipc_auth::load_device_secret_store(store_path());
    return loaded ? loaded->store : ipc_auth::DeviceSecretStore{};
  }

  // The lines in one quorvel-invoke process against the stand-in, as the program's page
  // would call them: one answer a line. The run's environment is the stand-in's settings
  // and `env`, nothing else.
  std::vector<json> invoke_lines(const std::vector<std::string>& lines, std::map<std::string, std::string> env = {},
                                 std::string* err = nullptr) {
    // Each call overwrites the same script file, and the data directory is shared by the calls of
    // one test. Later calls therefore find what earlier ones stored, and two calls must not run at
    // the same time.
    const std::filesystem::path script = dir_ / "lines.txt";
    {
      // The inner block closes the stream, and so flushes it, before the child process opens the
      // script.
      std::ofstream out(script, std::ios::trunc);
      for (const std::string& l : lines) out << l << "\n";
    }
    quorvel::testing::ProcessOptions o;
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["QUORVEL_SECRET_SERVICE"] = "off";
    for (const auto& [name, value] : cloud_.client_environment()) o.env[name] = value;
    // The caller's values go in last, so an entry in `env` replaces a setting of the same name
    // made above it.
    for (auto& [name, value] : env) o.env[name] = value;
    o.args = {"--data-dir", (dir_ / "data").string(), "--script", script.string()};
    o.timeout = 120s;
    auto r = quorvel::testing::run_process(quorvel::testing::built_program("tests/quorvel-invoke"), o);
    // A function that returns a value cannot use ASSERT, so a failed run is recorded here and the
    // function carries on. Callers that index several answers first assert the count themselves.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (err) *err = r.err;
    std::vector<json> answers;
    std::istringstream in(r.out);
    // Parsing without exceptions turns a malformed line into a discarded value that still takes
    // its place in the list. Answer i therefore stays paired with script line i, and contains() on
    // such a value is simply false.
    for (std::string l; std::getline(in, l);) answers.push_back(json::parse(l, nullptr, false));
    EXPECT_EQ(answers.size(), lines.size()) << r.out << r.err;
    return answers;
  }
  // dump() without an indent writes no line breaks and escapes those inside strings, so a command
  // with its arguments always fills exactly one script line.
  static std::string line(const std::string& command, const json& args) { return command + " " + args.dump(); }
  // The child works on its own data directory, so a script whose commands need a saved sign-in
  // begins with this line.
  std::string sign_in_line() const {
    return line("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}});
  }
};

// --- device secrets ---------------------------------------------------------------------------

TEST_F(CloudCommands, DeviceSecretIsKeptOnlyFromASuccessForTheDeviceTheRequestNamed) {
  // This is what the store holds right after "OLD111" is saved at the start of a case: the entry
  // under the device id and the same secret again under "_latest". A case that expects it
  // unchanged shows that the answer's secret was not kept.
  const ipc_auth::DeviceSecretStore baseline = {{"OLD111", "old"}, {"_latest", "old"}};
  const std::string kCloud = "<the stand-in's secret>";
  // A case without `error` must succeed, and if its answer is scripted, the command must hand back
  // that body unchanged even when it is HTML or its secret was not kept. Passing the text on and
  // keeping the secret are thus checked separately.
  struct Case {
    const char* what;
    const char* command;
    json args;
    CloudOp op;
    std::optional<ScriptedResponse> scripted;  // none: the stand-in's own answer
    std::optional<std::string> error;          // the whole error text
    // Ids and secrets are compared in the form in which they are stored: a request for "abc123" is
    // kept under "ABC123", " NEW222 " loses its blanks, and "  s7  " is kept as "s7". When a
    // secret is kept, the device's entry and "_latest" both receive it; otherwise neither changes.
    ipc_auth::DeviceSecretStore expected;      // kCloud: the secret the stand-in issued
  } cases[] = {
      {"ensure names the device: kept under it and as the latest", "ensure_device_id_proxy",
       {{"userCode", kUser}, {"deviceId", "abc123"}}, CloudOp::ensure_device, std::nullopt, std::nullopt,
       {{"OLD111", "old"}, {"ABC123", kCloud}, {"_latest", kCloud}}},
      {"a secret without its device id", "ensure_device_id_proxy", {{"userCode", kUser}, {"deviceId", "ABC123"}},
       CloudOp::ensure_device, answer(200, R"({"deviceSecret":"s2"})"), std::nullopt, baseline},
      {"a refusal that carries a secret", "ensure_device_id_proxy", {{"userCode", kUser}, {"deviceId", "ABC123"}},
       CloudOp::ensure_device, answer(500, R"({"deviceId":"ABC123","deviceSecret":"s3"})"),
       R"(API returned error: 500 Internal Server Error - {"deviceId":"ABC123","deviceSecret":"s3"})", baseline},
      {"an answer for another device", "ensure_device_id_proxy", {{"userCode", kUser}, {"deviceId", "ABC123"}},
       CloudOp::ensure_device, answer(200, R"({"deviceId":"ZZZ999","deviceSecret":"s4"})"), std::nullopt, baseline},
      {"regenerate: the new device's secret", "regenerate_device_id_proxy",
       {{"userCode", kUser}, {"newDeviceId", " NEW222 "}}, CloudOp::regenerate_device, std::nullopt, std::nullopt,
       {{"OLD111", "old"}, {"NEW222", kCloud}, {"_latest", kCloud}}},
      {"regenerate answered by an HTML page", "regenerate_device_id_proxy", {{"userCode", kUser}},
       CloudOp::regenerate_device, answer(200, "<html><body>Bad Gateway</body></html>", {{"Content-Type", "text/html"}}),
       std::nullopt, baseline},
      {"a push answer without a device id: the request's", "vds_sync_push_proxy",
       {{"deviceId", " DEV777 "}, {"bodyJson", "{}"}}, CloudOp::push, answer(200, R"({"deviceSecret":"  s7  "})"),
       std::nullopt, {{"OLD111", "old"}, {"DEV777", "s7"}, {"_latest", "s7"}}},
      {"a push answer naming the device with blanks", "vds_sync_push_proxy", {{"deviceId", "DEV777"}, {"bodyJson", "{}"}},
       CloudOp::push, answer(200, R"({"deviceId":" DEV777 ","deviceSecret":"s8"})"), std::nullopt,
       {{"OLD111", "old"}, {"DEV777", "s8"}, {"_latest", "s8"}}},
      {"a secret that is a number", "vds_sync_push_proxy", {{"deviceId", "DEV777"}, {"bodyJson", "{}"}}, CloudOp::push,
       answer(200, R"({"deviceSecret":5})"), std::nullopt, baseline},
      {"a blank secret", "vds_sync_push_proxy", {{"deviceId", "DEV777"}, {"bodyJson", "{}"}}, CloudOp::push,
       answer(200, R"({"deviceSecret":"   "})"), std::nullopt, baseline},
      {"a push answered for another device", "vds_sync_custom_push_proxy",
       {{"deviceId", "DEV777"}, {"op", "pushOrders"}, {"bodyJson", "{}"}}, CloudOp::custom_push,
       answer(200, R"({"deviceId":"OTHER1","deviceSecret":"s10"})"), std::nullopt, baseline},
      {"a push refused with a secret", "vds_sync_migrate_proxy", {{"deviceId", "DEV777"}, {"bodyJson", "{}"}},
       CloudOp::migrate_device, answer(403, R"({"deviceId":"DEV777","deviceSecret":"s12"})"),
       R"(API returned error: 403 Forbidden - {"deviceId":"DEV777","deviceSecret":"s12"})", baseline},
  };
  cloud_.accept_custom_push_op("pushOrders");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a fresh store the entries of earlier cases would remain. The first case leaves
    // "ABC123" and a new "_latest" behind, and the next one, which expects only the baseline,
    // would then fail.
    std::filesystem::remove(store_path());
    ASSERT_TRUE(ipc_auth::store_device_secret("OLD111", "old").ok());
    cloud_.add_device("OLD111", "old", kUser);  // the latest secret goes with requests naming no device
    if (c.scripted) script(c.op, *c.scripted);
    auto got = call(c.command, c.args);
    if (c.error) {
      EXPECT_EQ(error(got), *c.error);
    } else {
      // The result is a JSON string that holds the cloud's text, not the parsed document, hence
      // the comparison with json(body).
      json text = ok(got);
      // The cloud's answer comes back as it was sent.
      if (c.scripted) { EXPECT_EQ(text, json(c.scripted->body)); }
    }
    ipc_auth::DeviceSecretStore expected = c.expected;
    // Markers are replaced in place. A device's own key looks itself up, while "_latest" has to be
    // traced to the device of the case: "ABC123" if the map has it, otherwise "NEW222". A new case
    // that uses the marker with another id needs this choice extended.
    for (auto& [key, secret] : expected) {
      if (secret != kCloud) continue;
      auto device = cloud_.device(key == "_latest" ? (expected.count("ABC123") ? "ABC123" : "NEW222") : key);
      ASSERT_TRUE(device);
      secret = device->secret;
    }
    EXPECT_EQ(stored_secrets(), expected);
    // Nothing scripted may be left over. A leftover would mean that the expected request never
    // came, and it would then answer a request of a later case.
    EXPECT_EQ(cloud_.pending_faults(), 0u);
  }
}

TEST_F(CloudCommands, DeviceIdentityRequestsAndTheirRefusals) {
  // Arguments are trimmed, the language upper-cased with "TR" in place of none, and a blank
  // device id is left out of the query.
  ok(call("ensure_device_id_proxy", {{"userCode", std::string(" ") + kUser + " "}, {"language", " en "}}));
  ok(call("ensure_device_id_proxy", {{"userCode", kUser}, {"deviceId", "  "}, {"language", " "}}));
  // The whole query text is compared, which fixes the order of the parameters and shows that a
  // blank device id leaves no empty "deviceId=" behind.
  auto ensures = cloud_.requests(CloudOp::ensure_device);
  ASSERT_EQ(ensures.size(), 2u);
  EXPECT_EQ(ensures[0].query, std::string("op=ensureDeviceId&userCode=") + kUser + "&language=EN");
  EXPECT_EQ(ensures[1].query, std::string("op=ensureDeviceId&userCode=") + kUser + "&language=TR");
  // No device named: the user's one device, the same both times.
  std::vector<CloudDevice> devices = cloud_.devices_of(kUser);
  ASSERT_EQ(devices.size(), 1u);
  // operator[] gives an empty string for an id that was not stored, so a missing entry fails the
  // comparison with the issued secret.
  EXPECT_EQ(stored_secrets()[devices[0].device_id], devices[0].secret);

  // Empty and blank user codes are refused before a request is made. The count of two ensures
  // checked after the loop is still the one from the top of the test.
  for (const char* user : {"", "   "}) {
    EXPECT_EQ(error(call("ensure_device_id_proxy", {{"userCode", user}})), "UserCode required");
    EXPECT_EQ(error(call("regenerate_device_id_proxy", {{"userCode", user}})), "UserCode required");
  }
  EXPECT_EQ(error(call("ensure_device_id_proxy", json::object())), "UserCode required");
  EXPECT_EQ(cloud_.requests(CloudOp::ensure_device).size(), 2u);

  // The controller, trimmed, on a device the cloud knows; an unknown device is the cloud's 404.
  const std::string id = devices[0].device_id;
  json answer_text = ok(call("set_controller_proxy", {{"userCode", kUser}, {"controller", " PWA "}, {"deviceId", id}}));
  EXPECT_EQ(json::parse(answer_text.get<std::string>())["controller"], "PWA");
  EXPECT_EQ(cloud_.device(id)->controller, std::optional<std::string>("PWA"));
  // The command names the device, so the header carries the secret that the earlier ensure stored
  // for it.
  EXPECT_EQ(cloud_.requests(CloudOp::set_controller).back().header("X-Device-Secret"), devices[0].secret);
  EXPECT_EQ(error(call("set_controller_proxy", {{"userCode", kUser}, {"controller", "DESKTOP"}, {"deviceId", "NOPE99"}})),
            R"(API returned error: 404 Not Found - {"error":"Device not found","success":false})");

  // Without a sign-in or a device secret the cloud refuses with 401, and the refusal is an error.
  ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
  // Deleting the token alone would not be enough. The regenerate names no device, and the secret
  // under "_latest" goes with such requests, so the store has to go as well for the request to
  // arrive without credentials.
  std::filesystem::remove(store_path());
  EXPECT_EQ(error(call("regenerate_device_id_proxy", {{"userCode", kUser}})),
            R"(API returned error: 401 Unauthorized - {"error":"Authorization required","success":false})");

  // The registered id as the launcher reads it.
  saved_token(kSignIn, 3 * 86'400);
  // Only a non-blank string counts as a registered id, and it is returned trimmed. The text "null"
  // in lower case means no id, while "NULL" is taken as an id; a number, a blank or a missing
  // field gives null.
  struct Case {
    std::string body;
    json expected;
  } lookups[] = {
      {R"({"deviceId":"null"})", nullptr},  {R"({"deviceId":"NULL"})", "NULL"}, {R"({"deviceId":" ABC123 "})", "ABC123"},
      {R"({"success":true})", nullptr},     {R"({"deviceId":7})", nullptr},     {R"({"deviceId":"   "})", nullptr},
  };
  for (const auto& c : lookups) {
    SCOPED_TRACE(c.body);
    script(CloudOp::device_lookup, answer(200, c.body));
    EXPECT_EQ(ok(call("vds_sync_get_device_id_proxy", {{"userCode", kUser}})), c.expected);
  }
  // rfind(text, 0) == 0 is a test for a prefix. Only the fixed start of the message is compared
  // because the JSON parser's own words follow it.
  script(CloudOp::device_lookup, answer(200, "not json"));
  EXPECT_EQ(error(call("vds_sync_get_device_id_proxy", {{"userCode", kUser}})).rfind("Failed to parse response JSON: ", 0),
            0u);
  EXPECT_EQ(ok(call("vds_sync_get_device_id_proxy", {{"userCode", kUser}})), json(id));
}

// Two programs storing device secrets at the same moment keep every entry.
TEST_F(CloudCommands, TwoProcessesStoringDeviceSecretsAtOnceLoseNothing) {
  const std::string program = quorvel::testing::built_program("tests/quorvel-invoke");
  const std::filesystem::path data = dir_ / "data";
  const std::filesystem::path scripts = dir_ / "scripts";
  // Each program gets its own script file here. invoke_lines() writes to a single file name and so
  // cannot serve two runs at once.
  std::filesystem::create_directories(scripts);
  quorvel::testing::ProcessOptions options;
  options.env["PATH"] = "/usr/bin:/bin";
  options.env["QUORVEL_SECRET_SERVICE"] = "off";
  for (const auto& [name, value] : cloud_.client_environment()) options.env[name] = value;
  options.timeout = 120s;

  // The sign-in first, so both programs send it.
  const json login = {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}};
  {
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // complete on disk before the program starts.
    std::ofstream(scripts / "login.txt") << "auth_login " << login.dump() << "\n";
    auto o = options;
    o.args = {"--data-dir", data.string(), "--script", (scripts / "login.txt").string()};
    auto r = quorvel::testing::run_process(program, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Two programs with 25 ids each make 50 entries that must all be in the one store at the end.
  // Enough writes follow one another in each program for the two runs to overlap.
  constexpr int kPerProcess = 25;
  std::vector<std::string> ids[2];
  for (int p = 0; p < 2; ++p) {
    std::ofstream out(scripts / ("p" + std::to_string(p) + ".txt"));
    for (int i = 0; i < kPerProcess; ++i) {
      // The ids run from A00000 to A00024 in one program and from B00000 to B00024 in the other.
      // No id is shared, so an entry overwritten by the other program shows up as missing and
      // cannot be hidden by a second write of the same id.
      const std::string id = fmt::format("{}{:05d}", p == 0 ? 'A' : 'B', i);
      ids[p].push_back(id);
      out << "ensure_device_id_proxy " << json{{"userCode", kUser}, {"deviceId", id}}.dump() << "\n";
    }
  }
  quorvel::testing::ProcessResult results[2];
  {
    std::vector<std::thread> runs;
    for (int p = 0; p < 2; ++p) {
      // The index is captured by value because the loop changes it while the thread may not have
      // started yet. Each thread writes only its own element of `results`, so no lock is needed.
      runs.emplace_back([&, p] {
        auto o = options;
        o.args = {"--data-dir", data.string(), "--script", (scripts / ("p" + std::to_string(p) + ".txt")).string()};
        results[p] = quorvel::testing::run_process(program, o);
      });
    }
    // The joins come before the results are read and before the variables captured by reference go
    // out of scope.
    for (auto& t : runs) t.join();
  }
  for (const auto& r : results) ASSERT_EQ(r.exit_code, 0) << r.err;

  // A third run reads every secret back from the one store.
  {
    std::ofstream out(scripts / "read.txt");
    for (const auto& list : ids)
      for (const auto& id : list) out << "get_device_secret_cmd " << json{{"deviceId", id}}.dump() << "\n";
    auto o = options;
    o.args = {"--data-dir", data.string(), "--script", (scripts / "read.txt").string()};
    // The stream is still in scope when the program runs, so it is closed by hand; otherwise the
    // last lines could still be in its buffer.
    out.close();
    auto r = quorvel::testing::run_process(program, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    for (const auto& list : ids) {
      for (const auto& id : list) {
        // Answers come back in script order, so walking the ids in the same nested order pairs
        // each line with its id.
        ASSERT_TRUE(std::getline(lines, line)) << id;
        auto device = cloud_.device(id);
        ASSERT_TRUE(device) << id;
        // The cloud's own record is the reference, so an entry saved under the wrong id fails as
        // well as a lost one.
        EXPECT_EQ(json::parse(line)["ok"], json(device->secret)) << id << ": " << line;
      }
    }
  }
}

// The family in the real program's state and dispatcher: one quorvel-invoke script signs in,
// keeps its device identity, relays a push, makes a grid session, saves the sessions to the
// cloud, stamps the heartbeat and sends mail to the user and to the administrator.
TEST_F(CloudCommands, OneQuorvelInvokeScriptRunsTheFamilyAgainstTheStandIn) {
  const std::string program = quorvel::testing::built_program("tests/quorvel-invoke");
  const std::filesystem::path script = dir_ / "cloud.txt";
  const json login = {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}};
  // The page hands its sessions over as text. The cloud keeps that text as a string, which is why
  // the check near the end compares with json(sessions) and not with a parsed array.
  const std::string sessions = R"([{"id":"s-1","symbol":"ETHUSDT"}])";
  {
    std::ofstream out(script);
    // The order of the lines matters, and the checks refer to them by position from 0. The sign-in
    // precedes the commands that rely on it, the ensure stores the secret that the push sends, and
    // the session is created before the list is read. A line added in between shifts every index
    // after it.
    out << "auth_login " << login.dump() << "\n"
        << "ensure_device_id_proxy " << json{{"userCode", kUser}, {"deviceId", "INV001"}, {"language", "en"}}.dump() << "\n"
        << "set_controller_proxy " << json{{"userCode", kUser}, {"controller", "DESKTOP"}, {"deviceId", "INV001"}}.dump() << "\n"
        << "vds_sync_push_proxy " << json{{"deviceId", "INV001"}, {"bodyJson", R"({"balance":12.5})"}}.dump() << "\n"
        << "create_grid_session " << json{{"params", grid_params_text()}}.dump() << "\n"
        << "get_all_grid_sessions\n"
        << "save_grid_sessions_proxy " << json{{"userCode", kUser}, {"token", kPageToken}, {"sessionsJson", sessions}}.dump() << "\n"
        << "ui_heartbeat {\"timestampMs\":1700000000000}\n"
        << "send_email_alert " << json{{"toEmail", "alice@example.com"}, {"subject", "Fill"}, {"message", "BTC filled"}}.dump() << "\n"
        << "send_email_alert " << json{{"toEmail", "eve@example.com"}, {"subject", "x"}, {"message", "y"}}.dump() << "\n"
        << "send_email_to_admin " << json{{"subject", "Help"}, {"message", "Please"}}.dump() << "\n"
        << "vds_sync_delete_proxy {\"deviceId\":\"INV001\"}\n";
  }
  quorvel::testing::ProcessOptions o;
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["QUORVEL_SECRET_SERVICE"] = "off";
  o.env["ADMIN_EMAIL"] = "ops@example.com";
  for (const auto& [name, value] : cloud_.client_environment()) o.env[name] = value;
  o.args = {"--data-dir", (dir_ / "data").string(), "--script", script.string()};
  o.timeout = 120s;
  auto r = quorvel::testing::run_process(program, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line, nullptr, false));
  ASSERT_EQ(answers.size(), 12u) << r.out << r.err;
  // Index 9 is left out because it is the mail to a stranger's address, the one line that must
  // fail. Its error text is checked below.
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}) EXPECT_TRUE(answers[i].contains("ok")) << i << ": " << answers[i];

  auto device = cloud_.device("INV001");
  ASSERT_TRUE(device);
  // The answer under "ok" is the cloud's reply as text, so it needs a second parse before its
  // fields can be read.
  EXPECT_EQ(json::parse(answers[1]["ok"].get<std::string>())["deviceSecret"], device->secret);
  EXPECT_EQ(device->controller, std::optional<std::string>("DESKTOP"));
  // The push went with the secret the ensure kept.
  EXPECT_EQ(cloud_.requests(CloudOp::push).back().header("X-Device-Secret"), device->secret);
  EXPECT_EQ(cloud_.pushes("INV001").back(), (json{{"balance", 12.5}}));
  EXPECT_EQ(answers[4]["ok"]["status"], "stopped");
  // The list holds exactly the session made one line earlier, with the same fields that creating
  // it returned.
  EXPECT_EQ(answers[5]["ok"], json::array({answers[4]["ok"]}));
  EXPECT_EQ(answers[6]["ok"], "Success");
  EXPECT_EQ(cloud_.grid_sessions(kUser), json(sessions));
  EXPECT_EQ(answers[7]["ok"], nullptr);
  EXPECT_EQ(answers[8]["ok"], "Email sent successfully");
  EXPECT_EQ(answers[9]["error"],
            "Email sending error: Recipient not allowed: mail goes only to your own address or the administrator");
  EXPECT_EQ(answers[10]["ok"], "Admin email sent successfully");
  EXPECT_EQ(answers[11]["ok"], "Preserved");
  std::vector<CloudMail> box = cloud_.mailbox();
  // Three mails were asked for and two arrived. The refused one is absent from the mailbox, which
  // the error answer alone would not prove.
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[0].to, "alice@example.com");
  EXPECT_EQ(box[1].to, "ops@example.com");
}

// --- the user's data sets ---------------------------------------------------------------------

TEST_F(CloudCommands, UserDataCarriesOneAuthorizationValueAndPicksTheField) {
  EXPECT_EQ(ok(call("save_quor_assets_proxy", {{"userCode", kUser}, {"token", kPageToken}, {"assetsJson", "[\"BTC\"]"}})),
            "Success");
  auto saved = cloud_.requests(CloudOp::assets_post).back();
  // The comparison is with a list of exactly one value, so a second Authorization header, such as
  // the saved sign-in's beside the page's, fails the test.
  EXPECT_EQ(saved.header_values("Authorization"), std::vector<std::string>{std::string("Bearer ") + kPageToken});
  EXPECT_EQ(cloud_.assets(kUser), json("[\"BTC\"]"));
  EXPECT_EQ(ok(call("load_quor_assets_proxy", {{"userCode", kUser}, {"token", kPageToken}})), "[\"BTC\"]");

  // Without the page's token the settings go with the saved sign-in's alone.
  cloud_.set_settings(kUser, json{{"theme", "dark"}});
  EXPECT_EQ(ok(call("load_user_settings", {{"userCode", std::string("  ") + kUser + " "}})), R"({"theme":"dark"})");
  EXPECT_EQ(cloud_.requests(CloudOp::settings_get).back().header_values("Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kSignIn});
  EXPECT_EQ(ok(call("load_user_settings_proxy", {{"userCode", kUser}, {"token", kPageToken}})), R"({"theme":"dark"})");
  EXPECT_EQ(cloud_.requests(CloudOp::settings_get).back().header_values("Authorization"),
            std::vector<std::string>{std::string("Bearer ") + kPageToken});

  // A missing field and a null field are told apart: {"other":1} gives an empty string, while
  // {"assets":null} gives the text "null". A top-level array has no such field and also gives an
  // empty string. Other values come back as JSON text, so [1,2] is returned as the string "[1,2]".
  struct Case {
    std::string body;
    int status;
    std::string result;  // or the error
    bool failed;
  } loads[] = {
      {R"({"assets":[1,2]})", 200, "[1,2]", false},
      {R"({"assets":null})", 200, "null", false},
      {R"([{"assets":"x"}])", 200, "", false},
      {R"({"other":1})", 200, "", false},
      {"down", 500, "API returned error: 500 Internal Server Error - down", true},
      {"{", 200, "Failed to parse response: ", true},
  };
  for (const auto& c : loads) {
    SCOPED_TRACE(c.body);
    script(CloudOp::assets_get, answer(c.status, c.body));
    auto got = call("load_quor_assets_proxy", {{"userCode", kUser}, {"token", kPageToken}});
    if (c.failed) {
      // Failures are compared by their start, because the message for the unfinished document "{"
      // goes on with the parser's own words.
      EXPECT_EQ(error(got).rfind(c.result, 0), 0u);
    } else {
      EXPECT_EQ(ok(got), json(c.result));
    }
  }
  // The count is taken before the refusals and compared after them, which shows that an empty
  // token or a blank user code is caught before anything is sent.
  const std::size_t sent = cloud_.request_count();
  for (const char* command : {"load_quor_assets_proxy", "save_quor_assets_proxy", "save_user_settings_proxy",
                              "save_grid_sessions_proxy"}) {
    // One argument object serves the four commands. It carries the document field of each save, so
    // the empty token is the only thing left to complain about.
    json args = {{"userCode", kUser}, {"token", ""}, {"assetsJson", "[]"}, {"settingsJson", "{}"}, {"sessionsJson", "[]"}};
    EXPECT_EQ(error(call(command, args)), "Token is empty") << command;
  }
  EXPECT_EQ(error(call("load_user_settings", {{"userCode", "   "}})), "UserCode required");
  EXPECT_EQ(cloud_.request_count(), sent);
}

// Whatever a save stores can be loaded again: a document of 1.2 MB and one just under what
// the cloud takes round-trip; one the cloud would refuse is refused here and never sent. The
// document near the limit goes as assets, which the cloud keeps as the text it was given: a
// settings document is parsed a second time there, and under the sanitizers on a loaded
// machine that alone could take the save past the 10 s a cloud call is given.
TEST_F(CloudCommands, LargeDocumentsRoundTripAndOneTheCloudWouldRefuseIsNotSent) {
  // The wrapper {"notes":""} adds 12 characters, so document(1'200'000) is 1,200,012 bytes long.
  auto document = [](std::size_t bytes) {
    json doc = {{"notes", std::string(bytes, 'x')}};
    return doc.dump();
  };
  std::string assets = "[";
  while (assets.size() < 1'200'000) assets += "\"BTCUSDT\",";
  // Each entry with its comma is 10 characters, so the loop stops after 120,000 entries at
  // 1,200,001 bytes. The last comma is overwritten by the bracket, which keeps the text valid JSON
  // without changing its length.
  assets.back() = ']';
  const std::string settings = document(1'200'000);
  const std::string near_limit = document(4'400'000);
  const std::string too_large = document(4'600'000);
  const json token = {{"userCode", kUser}, {"token", kPageToken}};
  auto with = [&](const char* key, const std::string& text) {
    json a = token;
    a[key] = text;
    return a;
  };
  // The later loads come after a save of the other kind or after a refused save. Settings are read
  // again once the large assets are stored, and assets are read again after both refusals, so the
  // test also shows that neither disturbs what is held.
  const std::vector<json> a = invoke_lines({
      line("save_user_settings_proxy", with("settingsJson", settings)),
      line("load_user_settings_proxy", token),
      line("save_quor_assets_proxy", with("assetsJson", assets)),
      line("load_quor_assets_proxy", token),
      line("save_quor_assets_proxy", with("assetsJson", near_limit)),
      line("load_user_settings", token),
      line("save_user_settings_proxy", with("settingsJson", too_large)),
      line("save_quor_assets_proxy", with("assetsJson", too_large)),
      line("load_quor_assets_proxy", token),
  });
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], (json{{"ok", "Success"}}));
  // Answers here run to megabytes, so a failure prints only their first 300 characters.
  ASSERT_TRUE(a[1].contains("ok")) << a[1].dump().substr(0, 300);
  EXPECT_EQ(a[1]["ok"], settings);
  EXPECT_EQ(a[2], (json{{"ok", "Success"}}));
  ASSERT_TRUE(a[3].contains("ok")) << a[3].dump().substr(0, 300);
  EXPECT_EQ(a[3]["ok"], assets);
  EXPECT_EQ(a[4], (json{{"ok", "Success"}})) << a[4].dump().substr(0, 300);
  ASSERT_TRUE(a[5].contains("ok")) << a[5].dump().substr(0, 300);
  EXPECT_EQ(a[5]["ok"], settings);
  // The body would carry the document as one JSON string: its quotes escaped, the key around it.
  const std::size_t body = json{{"settings", too_large}}.dump().size();
  EXPECT_EQ(a[6], (json{{"error", "Document too large: " + std::to_string(body) +
                                      " bytes to send, the cloud takes at most 4500000"}}));
  ASSERT_TRUE(a[7].contains("error")) << a[7].dump().substr(0, 300);
  EXPECT_EQ(a[7]["error"].get<std::string>().rfind("Document too large: ", 0), 0u);
  // What the cloud holds is the last document it took.
  ASSERT_TRUE(a[8].contains("ok")) << a[8].dump().substr(0, 300);
  EXPECT_EQ(a[8]["ok"], near_limit);
  // Two settings saves and three assets saves were called, but only one and two requests arrived.
  // The missing one of each is the document that was too large.
  EXPECT_EQ(cloud_.requests(CloudOp::settings_post).size(), 1u);
  EXPECT_EQ(cloud_.requests(CloudOp::assets_post).size(), 2u);
}

// A push whose reused connection drops without an answer after the cloud took it is never
// sent again by the client on its own: the cloud keeps it once and the caller hears of the
// failure.
TEST_F(CloudCommands, AWriteWhoseConnectionDropsIsNeverSentAgainOnItsOwn) {
  CloudFault dropped = CloudFault::dropped().on(CloudOp::push).processed();
  cloud_.script_fault(dropped);
  const std::vector<json> a = invoke_lines({
      sign_in_line(),
      line("ensure_device_id_proxy", {{"userCode", kUser}, {"deviceId", "INV002"}}),
      // Reads through the shared client keep its connection warm for the writes after them.
      line("load_user_settings_proxy", {{"userCode", kUser}, {"token", kPageToken}}),
      line("vds_sync_push_proxy", {{"deviceId", "INV002"}, {"bodyJson", R"({"n":1})"}}),
      line("load_user_settings_proxy", {{"userCode", kUser}, {"token", kPageToken}}),
      line("vds_sync_push_proxy", {{"deviceId", "INV002"}, {"bodyJson", R"({"n":2})"}}),
  });
  ASSERT_EQ(a.size(), 6u);
  ASSERT_TRUE(a[3].contains("error")) << a[3];
  EXPECT_EQ(a[3]["error"].get<std::string>().rfind("Proxy push failed: ", 0), 0u) << a[3];
  EXPECT_TRUE(a[5].contains("ok")) << a[5];
  EXPECT_EQ(cloud_.requests(CloudOp::push).size(), 2u) << "two calls, two POSTs";
  // Each body appears once and in order. A repeat by the client would show {"n":1} twice, and the
  // first entry shows that the failed call did reach the cloud.
  EXPECT_EQ(cloud_.pushes("INV002"), (std::vector<json>{json{{"n", 1}}, json{{"n", 2}}}));
  EXPECT_EQ(cloud_.pending_faults(), 0u);
}

// A password check answers "no" only for a wrong password; a locked account and an unknown
// user are errors with the cloud's status and words.
TEST_F(CloudCommands, ALockedAccountIsAnErrorWithTheCloudsStatusNeverAWrongPassword) {
  const json wrong = {{"userCode", kUser}, {"password", "87654321"}};
  const json right = {{"userCode", kUser}, {"password", kPassword}};
  std::vector<std::string> lines;
  for (int i = 0; i < 5; ++i) lines.push_back(line("validate_user_credentials_in_database", wrong));
  lines.push_back(line("validate_user_credentials_in_database", right));
  lines.push_back(line("is_user_inactive_with_valid_password_in_database", right));
  lines.push_back(line("validate_user_credentials_in_database", {{"userCode", "USR999999"}, {"password", kPassword}}));
  const std::vector<json> a = invoke_lines(lines);
  ASSERT_EQ(a.size(), 8u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(a[i], (json{{"ok", false}})) << i;
  const std::string locked =
      R"(API returned non-success status: 429 Too Many Requests - {"code":"ACCOUNT_LOCKED","error":"Account locked after 5 failed sign-in attempts","success":false})";
  // The fifth wrong password locks the account: from then on the cloud says so.
  EXPECT_EQ(a[4], (json{{"error", "Failed to validate user credentials: " + locked}}));
  EXPECT_EQ(a[5], (json{{"error", "Failed to validate user credentials: " + locked}}));
  EXPECT_EQ(a[6], (json{{"error", "Failed to check inactive user: " + locked}}));
  ASSERT_TRUE(a[7].contains("error")) << a[7];
  // The prefix ends before the cloud's own words, so the test fixes the status of an unknown user
  // but not the text of the reply.
  EXPECT_EQ(a[7]["error"].get<std::string>().rfind(
                "Failed to validate user credentials: API returned non-success status: 404 Not Found - ", 0),
            0u)
      << a[7];
  cloud_.unlock_account(kUser);
  // With the lock lifted the same password is accepted, which shows that the errors above came
  // from the lock and not from the credentials.
  EXPECT_EQ(invoke_lines({line("validate_user_credentials_in_database", right)})[0], (json{{"ok", true}}));
}

// The e-mail verification steps: a refusal of the cloud is an error with its status and
// words, never the cloud's refusal handed on as an answer.
TEST_F(CloudCommands, AWrongEmailCodeIsAnErrorAndTheRightOneVerifies) {
  // This account starts unverified and has a pending verification with a known code and token, so
  // the steps below can try both wrong and right values.
  CloudAccount bob;
  bob.user_code = "USR100002";
  bob.password = "11223344";
  bob.user_name = "bob02";
  bob.email = "bob@example.com";
  bob.email_verified = false;
  cloud_.add_account(bob);
  CloudEmailVerification pending;
  pending.user_code = "USR100002";
  pending.verification_token = "vt-bob";
  pending.otp = "123456";
  pending.email = "bob@example.com";
  cloud_.add_email_verification(pending);
  // The user code is given in lower case with blanks around it, and it must still reach the
  // account USR100002. An empty extra key leaves the field out, as the resend step needs.
  auto step = [](std::string extra_key, std::string value, std::string token = "vt-bob") {
    json a = {{"userCode", " usr100002 "}, {"verificationToken", token}};
    if (!extra_key.empty()) a[extra_key] = value;
    return a;
  };
  // The lines build on one another. The three refusals leave the verification pending, and the
  // resend leaves the code valid, so " 123456 " then succeeds with its blanks. From that point the
  // address is verified and both later steps get a 409.
  const std::vector<json> a = invoke_lines({
      line("verify_email_otp_proxy", step("otp", "000000")),
      line("verify_email_otp_proxy", step("otp", "123456", "not-the-token")),
      line("change_verification_email_proxy", step("email", "not-an-address")),
      line("resend_email_otp_proxy", step("", "")),
      line("verify_email_otp_proxy", step("otp", " 123456 ")),
      line("verify_email_otp_proxy", step("otp", "123456")),
      line("resend_email_otp_proxy", step("", "")),
  });
  ASSERT_EQ(a.size(), 7u);
  EXPECT_EQ(a[0], (json{{"error", "Email verification failed: 400 Bad Request - Invalid verification code"}}));
  EXPECT_EQ(a[1], (json{{"error", "Email verification failed: 401 Unauthorized - Invalid token"}}));
  EXPECT_EQ(a[2], (json{{"error", "Verification email not changed: 400 Bad Request - A valid email is required"}}));
  ASSERT_TRUE(a[3].contains("ok")) << a[3];
  ASSERT_TRUE(a[4].contains("ok")) << a[4];
  EXPECT_EQ(json::parse(a[4]["ok"].get<std::string>())["message"], "Email verified");
  EXPECT_EQ(a[5], (json{{"error", "Email verification failed: 409 Conflict - Email already verified"}}));
  EXPECT_EQ(a[6], (json{{"error", "Verification code not sent: 409 Conflict - Email already verified"}}));
  EXPECT_TRUE(cloud_.email_verification("USR100002")->verified);

  // A 2xx answer that says no is a refusal too.
  script(CloudOp::verify_email, answer(200, R"({"success":false,"error":"Code expired"})"));
  // The scripted answer has status 200 but "success":false. The command goes by the body and
  // reports an error that still carries the 200.
  EXPECT_EQ(invoke_lines({line("verify_email_otp_proxy", step("otp", "123456"))})[0],
            (json{{"error", "Email verification failed: 200 OK - Code expired"}}));
}

// --- grid sessions ----------------------------------------------------------------------------

json grid_params(double lower, double upper, int count, const char* type) {
  // `count` is the number of steps between the two prices, so a grid has count + 1 levels: a count
  // of 4 gives five of them.
  return {{"symbol", "BTCUSDT"}, {"gridCount", count}, {"quantity", 0.5}, {"side", "long"},
          {"gridType", type},    {"lowerPrice", lower}, {"upperPrice", upper}};
}

TEST_F(CloudCommands, GridSessionsAreMadeSwitchedSavedToTheCloudAndReadBack) {
  EXPECT_EQ(ok(call("get_all_grid_sessions")), json::array());
  json arithmetic = ok(call("create_grid_session", {{"params", grid_params(100, 200, 4, "arithmetic")}}));
  json geometric = ok(call("create_grid_session", {{"params", grid_params(100, 400, 2, "geometric")}}));
  // The expected prices follow from the type. The arithmetic grid adds (200 - 100) / 4 = 25 at
  // each level. The geometric one multiplies by the square root of 400 / 100, which is 2, and so
  // gives 100, 200 and 400.
  struct Levels {
    const json& session;
    std::vector<double> prices;
  } expected[] = {{arithmetic, {100, 125, 150, 175, 200}}, {geometric, {100, 200, 400}}};
  for (const auto& e : expected) {
    EXPECT_EQ(e.session["status"], "stopped");
    EXPECT_EQ(e.session["symbol"], "BTCUSDT");
    EXPECT_TRUE(e.session["stopTs"].is_null());
    ASSERT_EQ(e.session["levels"].size(), e.prices.size());
    for (std::size_t i = 0; i < e.prices.size(); ++i) {
      EXPECT_NEAR(e.session["levels"][i]["price"].get<double>(), e.prices[i], 1e-9);
      // Sides alternate by position, starting with a buy at the lowest level, and do not depend on
      // the session's own side or price. The value of a level is the quantity times its price, so
      // the first one here is 0.5 × 100 = 50.
      EXPECT_EQ(e.session["levels"][i]["side"], i % 2 == 0 ? "buy" : "sell");
      EXPECT_DOUBLE_EQ(e.session["levels"][i]["totalValue"].get<double>(), 0.5 * e.prices[i]);
    }
  }
  EXPECT_EQ(error(call("create_grid_session", {{"params", grid_params(100, 100, 4, "arithmetic")}})),
            "Failed to create grid session: Upper price must be greater than lower price");
  // This request has both a lower price of 0 and a count of 1, and the answer names the count.
  EXPECT_EQ(error(call("create_grid_session", {{"params", grid_params(0, 100, 1, "geometric")}})),
            "Failed to create grid session: Grid count must be greater than 1");

  const std::string id = arithmetic["id"];
  // The steps run on one session, each starting from the status the previous one left, so their
  // order is part of the test. Pausing a paused session succeeds again and changes nothing that is
  // checked here.
  struct Step {
    const char* command;
    std::string answer;
    const char* status;
    bool stop_stamped;
  } steps[] = {
      {"start_grid_session", "Grid session started successfully", "active", false},
      {"pause_grid_session", "Grid session paused successfully", "paused", false},
      {"pause_grid_session", "Grid session paused successfully", "paused", false},
      {"stop_grid_session", "Grid session stopped successfully", "stopped", true},
      {"start_grid_session", "Grid session started successfully", "active", true},  // the old stopTs stays
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    EXPECT_EQ(ok(call(s.command, {{"sessionId", id}})), s.answer);
    json now = ok(call("get_grid_session", {{"sessionId", id}}));
    EXPECT_EQ(now["status"], s.status);
    EXPECT_EQ(now["stopTs"].is_null(), !s.stop_stamped);
  }
  EXPECT_EQ(error(call("stop_grid_session", {{"sessionId", "nope"}})),
            "Failed to stop grid session: Session not found: nope");
  // Asking for an unknown session is answered with null, whereas stopping one is an error.
  EXPECT_EQ(ok(call("get_grid_session", {{"sessionId", "nope"}})), json(nullptr));

  // The registry's sessions, saved to the cloud as the page does and read back from it.
  json all = ok(call("get_all_grid_sessions"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(ok(call("save_grid_sessions_proxy", {{"userCode", kUser}, {"token", kPageToken}, {"sessionsJson", all.dump()}})),
            "Success");
  auto kept = cloud_.grid_sessions(kUser);
  // The cloud holds the sessions as the text it was given, so that text is parsed before it is
  // compared with the registry's list.
  ASSERT_TRUE(kept && kept->is_string());
  EXPECT_EQ(json::parse(kept->get<std::string>()), all);
  auto saved = cloud_.requests(CloudOp::grid_sessions_post).back();
  EXPECT_EQ(saved.header_values("Authorization"), std::vector<std::string>{std::string("Bearer ") + kPageToken});

  script(CloudOp::grid_sessions_post, answer(201, "whatever"));
  // Success goes by the status here: a 201 whose body is not JSON still counts as saved.
  EXPECT_EQ(ok(call("save_grid_sessions_proxy", {{"userCode", kUser}, {"token", kPageToken}, {"sessionsJson", "[]"}})),
            "Success");
  // The page token belongs to kUser, so the cloud refuses to store data under another user code,
  // and its reply is passed on inside the error.
  EXPECT_EQ(error(call("save_grid_sessions_proxy", {{"userCode", "USR999"}, {"token", kPageToken}, {"sessionsJson", "[]"}})),
            R"(API returned error: 403 Forbidden - {"error":"Forbidden: data of another user","success":false})");
}

// --- device sync relay and heartbeat -----------------------------------------------------------

TEST_F(CloudCommands, SyncRelayPassesTheCloudsTextsAndRefusals) {
  cloud_.add_device("DEV777", "sec-777", kUser);
  ASSERT_TRUE(ipc_auth::store_device_secret("DEV777", "sec-777").ok());
  cloud_.queue_command("DEV777", json{{"cmd", "refresh"}, {"cmdId", "c1"}, {"payload", json::object()}}, "desktop");
  json polled = json::parse(ok(call("vds_sync_poll_commands_proxy", {{"deviceId", "DEV777"}})).get<std::string>());
  EXPECT_EQ(polled["commands"][0]["cmdId"], "c1");
  // The command was queued for "desktop", and the poll names that source on its own, since the
  // caller passes only the device id.
  EXPECT_EQ(cloud_.requests(CloudOp::poll_commands).back().param("source"), std::optional<std::string>("desktop"));

  EXPECT_EQ(ok(call("vds_sync_push_proxy", {{"deviceId", "DEV777"}, {"bodyJson", R"({"positions":[]})"}})),
            R"({"success":true})");
  EXPECT_EQ(cloud_.pushes("DEV777").back(), (json{{"positions", json::array()}}));

  cloud_.accept_custom_push_op("pushOrders");
  EXPECT_EQ(ok(call("vds_sync_custom_push_proxy", {{"deviceId", "DEV777"}, {"op", "pushOrders"}, {"bodyJson", R"({"n":1})"}})),
            R"({"deviceId":"DEV777","success":true})");
  const std::vector<json> pushed = {json{{"n", 1}}};
  EXPECT_EQ(cloud_.custom_pushes("DEV777", "pushOrders"), pushed);
  ok(call("vds_sync_migrate_proxy", {{"deviceId", "DEV777"}, {"bodyJson", R"({"from":"OLD111"})"}}));
  // A migration is recorded under the op name migrateUserDevice although it has a command of its
  // own.
  EXPECT_EQ(cloud_.custom_pushes("DEV777", "migrateUserDevice").size(), 1u);

  struct Case {
    const char* what;
    json args;
    const char* command;
    std::string error;
  } refusals[] = {
      {"an op the cloud does not take", {{"deviceId", "DEV777"}, {"op", "a b&c"}, {"bodyJson", "{}"}},
       "vds_sync_custom_push_proxy",
       R"(API returned error: 405 Method Not Allowed - {"error":"Method not allowed","success":false})"},
      {"a device the cloud does not know", {{"deviceId", "NOPE99"}, {"bodyJson", "{}"}}, "vds_sync_migrate_proxy",
       R"(API returned error: 404 Not Found - {"error":"Device not found","success":false})"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error(call(c.command, c.args)), c.error);
  }
  EXPECT_EQ(cloud_.requests().back().query, "op=migrateUserDevice&deviceId=NOPE99");
  // The op is percent-encoded in the query, so "a b&c" travels as a%20b%26c. Left as it is, the
  // "&" would end the op early and begin another parameter.
  EXPECT_NE(cloud_.requests(CloudOp::unknown).back().query.find("op=a%20b%26c&deviceId=DEV777"), std::string::npos);

  // A body of nothing but blanks and line breaks counts as empty, and the caller gets "Success" in
  // its place.
  script(CloudOp::push, answer(200, " \r\n "));
  EXPECT_EQ(ok(call("vds_sync_push_proxy", {{"deviceId", "DEV777"}, {"bodyJson", "{}"}})), "Success");

  // The delete is answered without a request to the cloud, and it accepts a null user code.
  const std::size_t before = cloud_.request_count();
  EXPECT_EQ(ok(call("vds_sync_delete_proxy", {{"deviceId", "DEV777"}, {"userCode", nullptr}})), "Preserved");
  EXPECT_EQ(cloud_.request_count(), before);
}

TEST_F(CloudCommands, HeartbeatStampsTheCellTheWatchdogReads) {
  // Each case writes to the same cell without a reset in between. This is how the third shows that
  // a smaller stamp replaces a larger one, so the cell holds the last value written and not the
  // highest. A negative stamp is stored as 0 because the cell is unsigned.
  struct Case {
    const char* what;
    json args;
    std::uint64_t stamp;
  } cases[] = {
      {"both: timestampMs", {{"timestampMs", 1'700'000'000'123}, {"timestamp", 5}}, 1'700'000'000'123},
      {"only timestamp", {{"timestamp", 1'700'000'000'456}, {"hasFocus", true}}, 1'700'000'000'456},
      {"an older stamp replaces a newer one", {{"timestampMs", 1'000}}, 1'000},
      {"negative", {{"timestampMs", -5}}, 0},
      {"none: the clock's", {{"visibilityState", "hidden"}}, static_cast<std::uint64_t>(clock_->now_ms())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ok(call("ui_heartbeat", c.args)), json(nullptr));
    EXPECT_EQ(state_->last_ui_heartbeat_ms->load(), c.stamp);
  }
  // A stamp given as text fails the command and leaves the cell alone. It still holds the last
  // case's value, which can be compared with the clock because the clock moves only when a test
  // advances it.
  EXPECT_FALSE(call("ui_heartbeat", {{"timestampMs", "123"}}).ok());
  EXPECT_EQ(state_->last_ui_heartbeat_ms->load(), static_cast<std::uint64_t>(clock_->now_ms()));
}

// The page's heartbeats through the dispatcher keep the interface watchdog quiet; when they
// stop, the watchdog reloads the page, then navigates it to the main page.
TEST_F(CloudCommands, HeartbeatsKeepTheWatchdogQuietAndSilenceReloadsThePage) {
  runtime::Runtime rt(2);
  // The watchdog runs on this clock and not on the fixture's clock_. The heartbeats therefore pass
  // its time explicitly; a beat without a stamp would take the time from elsewhere.
  auto clock = std::make_shared<runtime::ManualClock>();
  auto shell = std::make_shared<RecordingShell>();
  std::atomic<int> exit_code{-1};
  // The watchdog is given the same cell that the heartbeat command writes, so the two meet only
  // through that value.
  runtime::spawn(rt.executor(),
                 run_frontend_watchdog(shell, state_->last_ui_heartbeat_ms, clock,
                                       [&exit_code](int code) { exit_code.store(code); }),
                 "watchdog");
  auto beat = [&] {
    EXPECT_EQ(ok(call("ui_heartbeat", {{"timestampMs", clock->now_ms()}, {"visibilityState", "visible"}})), json(nullptr));
  };
  // Waiting for a sleeper makes sure that the watchdog has begun its next wait before time moves.
  // An advance made earlier would not end that wait, and the checks would no longer match the loop
  // count.
  auto check = [&] {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(kWatchdogInterval);
  };
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kWatchdogGrace);
  for (int i = 0; i < 20; ++i) {  // five minutes of a live page
    beat();
    check();
  }
  EXPECT_TRUE(shell->scripts().empty());
  // Silent from here: the last heartbeat is 15 s old; ten more checks find less than 180 s.
  for (int i = 0; i < 10; ++i) check();
  EXPECT_TRUE(shell->scripts().empty());
  // Twenty checks in five minutes make 15 s each. The last heartbeat is 165 s old after the ten
  // quiet checks, so the next check finds 180 s and gives the first reload. The two checks after
  // it bring one more reload and then the navigation.
  const std::vector<std::pair<std::string, std::string>> escalation = {
      {"main", std::string(kReloadScript)}, {"main", std::string(kReloadScript)}, {"main", std::string(kNavigateScript)}};
  for (std::size_t i = 0; i < escalation.size(); ++i) {
    check();
    ASSERT_EQ(shell->scripts().size(), i + 1);
    EXPECT_EQ(shell->scripts()[i], escalation[i]);
  }
  // The page answers again: nothing more is done to it.
  for (int i = 0; i < 4; ++i) {
    beat();
    check();
  }
  EXPECT_EQ(shell->scripts().size(), escalation.size());
  // The exit callback was never called: the watchdog went no further than scripts sent to the
  // page.
  EXPECT_EQ(exit_code.load(), -1);
}

// --- e-mail -----------------------------------------------------------------------------------

// Base64 text standing for exactly `bytes` bytes.
std::string base64_of(std::size_t bytes) {
  // Every three bytes take four characters, and a remainder of one or two bytes takes a padded
  // group of four. Four bytes give "AAAAAA==", and 10 MiB, which is 10,485,760 bytes with a
  // remainder of 1, gives 13,981,016 characters.
  std::string out(bytes / 3 * 4, 'A');
  if (bytes % 3 == 1) out += "AA==";
  if (bytes % 3 == 2) out += "AAA=";
  return out;
}

class CloudEmail : public CloudCommands {
 protected:
  void SetUp() override {
    CloudCommands::SetUp();
    use_service(cloud_.base_url(), std::chrono::seconds(60));
  }
  // The sender in state_ is replaced as a whole, so a test can call this again to change the
  // address or the time limit. If the client cannot be created, the assertion returns from this
  // function before the replacement and the previous sender stays in place.
  void use_service(const std::string& base, std::chrono::milliseconds limit) {
    auto service = std::make_shared<EmailService>();
    service->send_url = base + "/api/email?op=send";
    service->admin_email = "ops@example.com";
    net::HttpClientOptions o;
    o.total_timeout = limit;
    o.ca_file = cloud_.ca_file();
    auto client = net::HttpClient::create(account_runtime().executor(), o);
    ASSERT_TRUE(client.ok()) << client.error();
    service->http = std::move(*client);
    state_->email_sender = service;
  }
  json mail_args(std::string to, std::string attachment = "aGVsbG8=") {
    return {{"toEmail", std::move(to)}, {"subject", "Report"},  {"message", "<b>P&L</b>"},
            {"attachmentBase64", std::move(attachment)}, {"attachmentName", "report.xlsx"}};
  }
  // Steps the manual clock over the wait before the next attempt.
  void step_over_retry_wait() {
    // The sleeper shows that the attempt has failed and the send is now waiting. Moving the clock
    // before that point would not end the wait, and the send would hang.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(email_service::kRetryWait);
  }
};

TEST_F(CloudEmail, MailGoesOnlyToTheUsersOwnAddressOrTheAdministrator) {
  struct Case {
    std::string to;
    bool allowed;
  } cases[] = {{"alice@example.com", true}, {"  ALICE@Example.com ", true}, {"ops@example.com", true},
               {"mallory@example.com", false}, {"", false}, {"alice@example.com.evil", false}};
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto got = call("send_email_alert", {{"toEmail", c.to}, {"subject", "Hi"}, {"message", "<i>x</i>"}});
    if (c.allowed) {
      EXPECT_EQ(ok(got), "Email sent successfully");
      ++delivered;
    } else {
      EXPECT_EQ(error(got),
                "Email sending error: Recipient not allowed: mail goes only to your own address or the administrator");
    }
    auto refused = call("send_email_with_attachment", mail_args(c.to));
    EXPECT_EQ(refused.ok(), c.allowed);
    if (c.allowed) ++delivered;
  }
  std::vector<CloudMail> box = cloud_.mailbox();
  // Three of the addresses are allowed and each gets two mails, so six are expected. The request
  // count below has to match as well, which shows that refused mails were stopped before the
  // cloud.
  ASSERT_EQ(box.size(), delivered);
  EXPECT_EQ(cloud_.request_count(CloudOp::email_send), delivered);
  EXPECT_FALSE(box[0].is_html);
  EXPECT_EQ(box[0].body, "<i>x</i>");
  // Each case sends the plain alert first and the mail with the attachment second, so entry 1 is
  // the first address's attachment mail.
  EXPECT_EQ(box[1].attachments, (std::vector<std::pair<std::string, std::string>>{{"report.xlsx", "aGVsbG8="}}));
  EXPECT_EQ(box[0].user_code, kUser);

  EXPECT_EQ(ok(call("send_email_to_admin", {{"subject", "S"}, {"message", "M"}})), "Admin email sent successfully");
  EXPECT_EQ(cloud_.mailbox().back().to, "ops@example.com");
  // The cloud takes mail from a signed-in user only.
  ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
  EXPECT_EQ(error(call("send_email_to_admin", {{"subject", "S"}, {"message", "M"}})),
            R"(Admin email sending error: Email API error: {"error":"Authorization required","success":false})");
  // This refusal comes from the cloud, so the request is on record with its 401. A recipient that
  // is not allowed leaves no request at all.
  EXPECT_EQ(cloud_.requests(CloudOp::email_send).back().status, 401);
}

// Without an administrator address nothing is sent and the answer says why; an empty or
// blank setting is no address either.
TEST_F(CloudCommands, AnAdministratorsMailWithoutAnAddressSaysSoAndSendsNothing) {
  const std::string refusal =
      "Admin email sending error: No administrator e-mail address is set: set ADMIN_EMAIL and start the program again";
  struct Case {
    const char* what;
    std::optional<std::string> admin;
  } cases[] = {{"not set", std::nullopt}, {"empty", std::string()}, {"blank", std::string("   ")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> env;
    // With "not set" the variable is left out of the child's environment, which is a different
    // case from setting it to an empty string.
    if (c.admin) env["ADMIN_EMAIL"] = *c.admin;
    // The sign-in line comes first so that the mail is refused for the missing address and not for
    // a missing sign-in.
    const std::vector<json> a =
        invoke_lines({sign_in_line(), line("send_email_to_admin", {{"subject", "Help"}, {"message", "Please"}})}, env);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1], (json{{"error", refusal}}));
  }
  EXPECT_EQ(cloud_.request_count(CloudOp::email_send), 0u);
  EXPECT_TRUE(cloud_.mailbox().empty());
}

TEST_F(CloudEmail, AttachmentsAreBoundedToTenMebibytesInAll) {
  constexpr std::size_t kLimit = email_service::kAttachmentLimitBytes;
  EXPECT_EQ(error(call("send_email_with_attachment", mail_args("alice@example.com", base64_of(kLimit + 1)))),
            "Email sending error: Attachments too large: at most 10 MiB in all");
  // Each attachment is within the limit on its own, at 5,242,880 and 5,242,881 bytes, but together
  // they are one byte over it. Only a check of the sum refuses this mail.
  json two = {{"toEmail", "alice@example.com"},      {"subject", "S"},
              {"message", "M"},                      {"attachment1Base64", base64_of(kLimit / 2)},
              {"attachment1Name", "a.xlsx"},         {"attachment2Base64", base64_of(kLimit / 2 + 1)},
              {"attachment2Name", ""}};
  EXPECT_EQ(error(call("send_email_with_two_attachments", two)),
            "Email sending error: Attachments too large: at most 10 MiB in all");
  EXPECT_EQ(cloud_.request_count(CloudOp::email_send), 0u);

  // The platform in front of the cloud takes less than that: its 413 is the cloud's refusal,
  // reported at once and never sent again.
  EXPECT_EQ(error(call("send_email_with_attachment", mail_args("alice@example.com", base64_of(kLimit)))),
            "Email sending error: Email API hatası (ekli): Status 413 Payload Too Large - Request Entity Too Large");
  EXPECT_EQ(cloud_.request_count(CloudOp::email_send), 1u);
  EXPECT_EQ(error(call("send_email_alert", {{"toEmail", "alice@example.com"}, {"subject", "S"},
                                            {"message", std::string(quorvel::testing::kCloudMaxBodyBytes, 'x')}})),
            "Email sending error: Email API error: Request Entity Too Large");
  EXPECT_TRUE(cloud_.mailbox().empty());

  // Where the cloud takes more, a mail of exactly 10 MiB of attachments goes out.
  cloud_.set_max_body_bytes(16u << 20);
  // The raised limit of 16 MiB is 16,777,216 bytes, which leaves room for the 13,981,016
  // characters that 10 MiB become in base64.
  EXPECT_EQ(ok(call("send_email_with_attachment", mail_args("alice@example.com", base64_of(kLimit)))),
            "Email sent successfully");
  // Text that is not base64 is not rejected on the way: the attachment reaches the mailbox exactly
  // as given, together with its empty name.
  two["attachment2Base64"] = "not base64!";
  EXPECT_EQ(ok(call("send_email_with_two_attachments", two)), "Email sent successfully (with 2 attachments)");
  auto box = cloud_.mailbox();
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[1].attachments[0].first, "a.xlsx");
  const std::pair<std::string, std::string> second{"", "not base64!"};
  EXPECT_EQ(box[1].attachments[1], second);
}

TEST_F(CloudEmail, OnlyASendThatSurelyNeverArrivedIsSentAgain) {
  // A gateway's 503: the mail never reached the mail service; the second attempt delivers it.
  cloud_.script_fault(CloudFault::status(503, "busy").on(CloudOp::email_send));
  // start() returns while the command is still running. call() would wait for the answer, which
  // cannot come until this test moves the clock over the retry wait.
  auto pending = start("send_email_with_attachment", mail_args("alice@example.com"));
  step_over_retry_wait();
  auto answered = pending->wait(60s);
  ASSERT_TRUE(answered && answered->ok()) << (answered ? answered->error() : "no answer");
  EXPECT_EQ(**answered, json("Email sent successfully"));
  // Two requests and one mail: the attempt answered with 503 delivered nothing.
  EXPECT_EQ(cloud_.request_count(CloudOp::email_send), 2u);
  EXPECT_EQ(cloud_.mailbox().size(), 1u);

  // A 500 may have come after the mail went out: answered at once, never sent again.
  cloud_.script_fault(CloudFault::status(500, "boom").on(CloudOp::email_send).times(3));
  EXPECT_EQ(error(call("send_email_with_attachment", mail_args("alice@example.com"))),
            "Email sending error: Email API hatası (ekli): Status 500 Internal Server Error - boom");
  // The count goes on from the two requests above, so this send made exactly one. The fault was
  // set for three answers so that a repeated attempt would also have met a 500, and the unused
  // ones are cleared next.
  EXPECT_EQ(cloud_.request_count(CloudOp::email_send), 3u);
  cloud_.clear_faults();

  // Three gateway answers: three attempts, the last one's error.
  cloud_.script_fault(CloudFault::status(502, "gw").on(CloudOp::email_send).times(3));
  json two = {{"toEmail", "ops@example.com"}, {"subject", "S"},         {"message", "M"},
              {"attachment1Base64", "QQ=="},  {"attachment1Name", "a"}, {"attachment2Base64", "Qg=="},
              {"attachment2Name", "b"}};
  pending = start("send_email_with_two_attachments", two);
  // Three attempts have two waits between them. The clock is stepped exactly twice, and the error
  // of the last attempt must then arrive without a third wait.
  step_over_retry_wait();
  step_over_retry_wait();
  answered = pending->wait(60s);
  ASSERT_TRUE(answered && !answered->ok());
  EXPECT_EQ(answered->error(), "Email sending error: Email API hatası (2 ekli): Status 502 Bad Gateway - gw");
  // The three attempts bring the total from 3 to 6, while the mailbox still holds only the mail
  // from the start of the test.
  EXPECT_EQ(cloud_.request_count(CloudOp::email_send), 6u);
  EXPECT_EQ(cloud_.mailbox().size(), 1u);
}

TEST_F(CloudEmail, ATimeOutIsNeverSentAgainAndAFailedConnectionIs) {
  // The cloud holds the mail past the client's limit: it may still deliver it, so the
  // program does not send it a second time.
  use_service(cloud_.base_url(), 1s);
  cloud_.hold_requests(CloudOp::email_send);
  auto got = call("send_email_with_attachment", mail_args("alice@example.com"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("Email sending error: Email API bağlantı hatası: ", 0), 0u) << got.error();
  EXPECT_TRUE(net::is_timeout_error(got.error())) << got.error();
  // A send waiting for another attempt would be asleep on the manual clock. No sleeper means that
  // the time-out ended the command for good.
  EXPECT_EQ(clock_->sleepers(), 0u);
  cloud_.release_requests();
  // The held mail is delivered once, late; no second copy follows.
  EXPECT_TRUE(quorvel::testing::eventually([&] { return cloud_.mailbox().size() == 1; }));
  EXPECT_EQ(cloud_.request_count(CloudOp::email_send), 1u);

  // Nobody listens: the mail surely never left, so all three attempts are made.
  use_service("https://127.0.0.1:" + std::to_string(quorvel::testing::free_loopback_port()), 60s);
  // A refused connection follows the same path as a gateway error, with two waits and then the
  // last attempt's message. The error starts like the time-out's above, so the number of waits is
  // what tells the two apart here.
  auto pending = start("send_email_with_attachment", mail_args("alice@example.com"));
  step_over_retry_wait();
  step_over_retry_wait();
  auto answered = pending->wait(60s);
  ASSERT_TRUE(answered && !answered->ok());
  EXPECT_EQ(answered->error().rfind("Email sending error: Email API bağlantı hatası: ", 0), 0u) << answered->error();
}

}  // namespace desktop_cloud_commands_test
}  // namespace quorvel::desktop::testing
