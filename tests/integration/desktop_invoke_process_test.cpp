// quorvel-invoke run as a real process: the desktop program's commands through its real
// dispatcher, one call or a script of them, with the program's data in a temporary folder and
// the cloud stand-in as the cloud.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_invoke_process_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUser = "USR42";
constexpr const char* kToken = "tok-usr42-7f3a";
constexpr const char* kApiKey = "AKEY0123456789abcdef";
constexpr const char* kSecretKey = "SKEY0123456789abcdef";

std::string masked_secret() {
  std::string mask;
  for (int i = 0; i < 32; ++i) mask += "\u2022";
  return mask;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class InvokeProcess : public ::testing::Test {
 protected:
  void SetUp() override { cloud_.add_user(kUser, kToken); }

  // The program's settings point at the cloud stand-in; its data lives in `data`.
  ProcessOptions options(const std::vector<std::string>& args, const fs::path& data,
                         const std::map<std::string, std::string>& extra_env = {}) const {
    ProcessOptions o;
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["QUORVEL_SECRET_SERVICE"] = "off";
    for (const auto& [name, value] : cloud_.client_environment()) o.env[name] = value;
    o.env["VDS_API_BASE"] = cloud_.base_url();
    for (const auto& [name, value] : extra_env) o.env[name] = value;
    o.cwd = dir_.path().string();
    o.args = {"--data-dir", data.string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
  }

  ProcessResult invoke(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env = {}) {
    return run_process(built_program("tests/quorvel-invoke"), options(args, data_, extra_env));
  }

  // Runs the lines as one script; one answer per line that is not blank or a comment.
  std::vector<json> run_script(const std::vector<std::string>& lines, ProcessResult* raw = nullptr,
                               const std::map<std::string, std::string>& extra_env = {}) {
    const fs::path file = dir_ / "script.txt";
    {
      std::ofstream out(file, std::ios::trunc);
      for (const auto& line : lines) out << line << "\n";
    }
    ProcessResult r = invoke({"--script", file.string()}, extra_env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> answers;
    for (const auto& line : lines_of(r.out)) answers.push_back(json::parse(line, nullptr, false));
    if (raw) *raw = std::move(r);
    return answers;
  }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  CloudSim cloud_;
};

TEST_F(InvokeProcess, OneCallAnswersOneJsonLineAndKeepsItsDataInTheDataFolder) {
  ProcessResult none = invoke({"has_credentials"});
  EXPECT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(none.out, "false\n");

  const std::string keys = json{{"apiKey", kApiKey}, {"secretKey", kSecretKey}}.dump();
  ProcessResult saved = invoke({"save_credentials", keys});
  EXPECT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_EQ(saved.out, "\"Credentials saved successfully\"\n");

  // A later run in the same folder finds the keys; the file holds them sealed.
  ProcessResult found = invoke({"has_credentials", "{}"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "true\n");
  const fs::path file = data_ / "data" / "QUORVEL" / "quorvel_data" / "credentials.enc";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file, std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored.find(kSecretKey), std::string::npos);
  EXPECT_EQ(fs::status(data_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);

  // Another data folder is another user's machine.
  ProcessResult elsewhere = run_process(built_program("tests/quorvel-invoke"),
                                        options({"has_credentials"}, dir_ / "other"));
  EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, "false\n");
}

TEST_F(InvokeProcess, ErrorsGoToStandardErrorWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the first line of standard error that is not a log line holds it
  };
  const Case cases[] = {
      // The dispatcher's answers.
      {{"get_app_Version"}, 1, "Command get_app_Version not found"},
      {{"save_credentials", R"({"apiKey":"AKEY0123456789"})"}, 1,
       "command save_credentials missing required key secretKey"},
      {{"save_credentials", R"({"apiKey":"AKEY0123456789","secretKey":7})"}, 1,
       "invalid args `secretKey` for command `save_credentials`: "},
      // A trading command's refusal before any request.
      {{"get_asset_precision", R"({"symbol":"BTC&x=1"})"}, 1, "Invalid symbol: \"BTC&x=1\""},
      // The command's own failure.
      {{"save_credentials", R"({"apiKey":"short","secretKey":"short"})"}, 1,
       "Failed to save credentials: API key ve secret key çok kısa"},
      // Without a window.
      {{"set_window_title", R"({"title":"x"})"}, 1,
       "set_window_title needs the program's window, which quorvel-invoke does not open"},
      // The tool's own refusals: nothing runs.
      {{"has_credentials", "[1]"}, 2, "quorvel-invoke: ARGS_JSON is not a JSON object: it is an array"},
      {{"has_credentials", R"({"x":)"}, 2, "quorvel-invoke: ARGS_JSON is not a JSON object: "},
      {{"has_credentials", "{}", "{}"}, 2, "quorvel-invoke: more than one ARGS_JSON"},
      {{"--script", "/nonexistent/script.txt"}, 2, "quorvel-invoke: cannot read /nonexistent/script.txt: "},
      {{"--settle-seconds", "soon", "--script", "-"}, 2,
       "quorvel-invoke: --settle-seconds takes whole seconds from 0 to 86400"},
      {{}, 2, "quorvel-invoke: no COMMAND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(nothing)") : c.args[0]);
    ProcessResult r = invoke(c.args);
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(InvokeProcess, ScriptAnswersEveryLineInOneProcessAndGoesOnPastBadOnes) {
  const std::string keys = json{{"apiKey", kApiKey}, {"secretKey", kSecretKey}}.dump();
  struct Step {
    std::string line;
    std::optional<json> answer;  // none: a blank or comment line, no answer
    std::string error_start{};   // an error answer checked by its start
  };
  const std::vector<Step> steps = {
      {"# the general keys, moved into the user's own file", std::nullopt},
      {"save_credentials " + keys, json{{"ok", "Credentials saved successfully"}}},
      {"", std::nullopt},
      {"has_credentials", json{{"ok", true}}},
      {R"({"userCode":"USR42"})", json{{"error", "line 5: no command before ARGS_JSON"}}},
      {"has_credentials [1]", json{{"error", "line 6: ARGS_JSON is not a JSON object: it is an array"}}},
      {R"(has_credentials {"x":)", json(), "line 7: ARGS_JSON is not a JSON object: "},
      {R"(migrate_legacy_credentials	{"userCode":"usr42"})", json{{"ok", true}}},
      {R"(load_user_api_credentials {"userCode":"USR42"})",
       json{{"ok", {{"apiKey", kApiKey}, {"hasSecretKey", true}, {"secretKeyMasked", masked_secret()}}}}},
      {"   # indented comment", std::nullopt},
      {"has_credentials {}\r", json{{"ok", false}}},
      {"get_app_Version", json{{"error", "Command get_app_Version not found"}}},
      {R"(set_window_title {"title":"x"})",
       json{{"error", "set_window_title needs the program's window, which quorvel-invoke does not open"}}},
  };
  std::vector<std::string> lines;
  for (const Step& s : steps) lines.push_back(s.line);
  ProcessResult raw;
  const std::vector<json> answers = run_script(lines, &raw);

  std::size_t next = 0;
  for (const Step& s : steps) {
    if (!s.answer) continue;
    SCOPED_TRACE(s.line);
    ASSERT_LT(next, answers.size()) << raw.out;
    const json& got = answers[next++];
    if (s.error_start.empty()) {
      EXPECT_EQ(got, *s.answer);
    } else {
      ASSERT_TRUE(got.contains("error")) << got;
      EXPECT_EQ(got["error"].get<std::string>().rfind(s.error_start, 0), 0u) << got;
    }
  }
  EXPECT_EQ(next, answers.size()) << raw.out;
  // The secret key is never shown, whatever was asked.
  EXPECT_EQ(raw.out.find(kSecretKey), std::string::npos);
  EXPECT_EQ(raw.err.find(kSecretKey), std::string::npos);
}

// The application and browser commands that need no window answer here as in the program:
// the version and platform, the language file and the autostart entry in the user's
// configuration folder (the data folder's, for this run), an address handed to the desktop's opener (and one it must not get),
// a page fetch refused before any request.
TEST_F(InvokeProcess, AppAndBrowserCommandsAnswerWithoutAWindow) {
  const fs::path opened = dir_ / "opened.txt";
  const fs::path opener = dir_ / "opener";
  // One line per address the opener got (two openers may run at once).
  std::ofstream(opener) << "#!/bin/bash\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  struct Step {
    std::string line;
    json answer;
  };
  const std::vector<Step> steps = {
      {"get_app_version", json{{"ok", "12.1.4"}}},
      {"get_platform", json{{"ok", "linux"}}},
      {R"(log_message {"message":"anything"})", json{{"ok", nullptr}}},
      {R"(set_app_language {"lang":" tr "})", json{{"ok", nullptr}}},
      {"get_os_autostart", json{{"ok", false}}},
      {R"(set_os_autostart {"enable":true})", json{{"ok", nullptr}}},
      {"get_os_autostart", json{{"ok", true}}},
      {R"x(open_url {"url":"javascript:alert(1)"})x", json{{"error", "Blocked URL scheme: javascript"}}},
      {R"(open_url {"url":"  https://example.com/news?id=7  "})", json{{"ok", nullptr}}},
      // The mobile panel's address: its device secret stays behind, in the query and the fragment.
      {R"(open_url {"url":"https://m.quorvel.com/?id=QV1&k=SECRETQ#id=QV1&k=SECRETF&lang=EN"})", json{{"ok", nullptr}}},
      {R"(fetch_url {"url":"http://api.binance.com/api/v3/time"})", json{{"error", "Only HTTPS URLs are permitted"}}},
      {R"(fetch_url {"url":"https://evil.example/"})", json{{"error", "Blocked external fetch host: evil.example"}}},
  };
  std::vector<std::string> lines;
  for (const Step& s : steps) lines.push_back(s.line);
  ProcessResult raw;
  const std::vector<json> answers = run_script(lines, &raw, {{"QUORVEL_URL_OPENER", opener.string()}});
  ASSERT_EQ(answers.size(), steps.size()) << raw.out << raw.err;
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(answers[i], steps[i].answer) << steps[i].line;

  std::ifstream language(data_ / "config" / "quorvel" / "selected_lang.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(language), {}), "TR");
  std::ifstream entry(data_ / "config" / "autostart" / "quorvel.desktop");
  const std::string autostart((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(autostart.find("[Desktop Entry]"), std::string::npos) << autostart;
  EXPECT_NE(autostart.find("quorvel-invoke"), std::string::npos) << autostart;
  // The opener runs on its own once started: its record shows up when it is done.
  auto opened_lines = [&] {
    std::ifstream got(opened);
    std::set<std::string> out;
    for (std::string line; std::getline(got, line);) out.insert(line);
    return out;
  };
  const std::set<std::string> expected = {"https://example.com/news?id=7", "https://m.quorvel.com/?id=QV1#id=QV1&lang=EN"};
  ASSERT_TRUE(eventually([&] { return opened_lines() == expected; })) << raw.err;
  for (const char* secret : {"SECRETQ", "SECRETF"}) EXPECT_EQ(raw.err.find(secret), std::string::npos) << secret;
}

TEST_F(InvokeProcess, CallsComeFromTheMainWindowsOwnPages) {
  // The local secrets answer only the program's own pages in its main window.
  const std::vector<json> answers = run_script({"get_core_ipc_secret", "get_core_ipc_secret {}"});
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  ASSERT_TRUE(answers[0]["ok"].is_string());
  EXPECT_FALSE(answers[0]["ok"].get<std::string>().empty());
  EXPECT_EQ(answers[1], answers[0]);  // one secret for the whole process
}

TEST_F(InvokeProcess, OrderedExitReportsTheUserInactiveAndEndsTheRun) {
  ProcessResult raw;
  const std::vector<json> answers =
      run_script({"has_credentials", R"(exit_app {"userCode":"USR42","deviceId":"QV0042"})", "has_credentials"}, &raw,
                 {{"AUTH_TOKEN", kToken}});
  // The exit ends the process: its call and the lines after it have no answer.
  ASSERT_EQ(answers.size(), 1u) << raw.out;
  EXPECT_EQ(answers[0], json({{"ok", false}}));
  EXPECT_NE(raw.err.find("✅ Application shutdown complete - exiting process"), std::string::npos) << raw.err;

  // Two reports, as the exit makes them: its own request with the device, then the account
  // module's report of the user's record.
  const std::vector<json> updates = cloud_.status_updates();
  ASSERT_EQ(updates.size(), 2u) << json(updates).dump();
  for (const json& update : updates) {
    EXPECT_EQ(update["userCode"], kUser);
    EXPECT_EQ(update["isActive"], false);
    EXPECT_EQ(update["isUser"], false);
  }
  EXPECT_EQ(updates[0]["deviceId"], "QV0042");
}

// The user's own road through the account commands, in one process: sign in with the
// password, read the saved sign-in and the start-up data, change the e-mail (refused without
// the right current password, taken with it), sign out. The password reaches the cloud only.
TEST_F(InvokeProcess, ScriptSignsInReadsTheStartUpDataChangesTheEmailAndSignsOut) {
  CloudAccount account;
  account.user_code = "USR77";
  account.password = "24681357";
  account.user_name = "alice77";
  account.email = "alice77@example.com";
  cloud_.add_account(account);
  const json login = {{"apiUrl", cloud_.base_url()}, {"username", "USR77"}, {"password", "24681357"}};
  const json wrong = {{"userCode", "USR77"}, {"email", "new77@example.com"}, {"currentPassword", "11111111"}};
  const json change = {{"userCode", "USR77"}, {"email", "new77@example.com"}, {"currentPassword", "24681357"}};
  ProcessResult raw;
  const std::vector<json> answers = run_script({"auth_login " + login.dump(),
                                                "auth_load_token",
                                                R"(get_user_startup_data {"userCode":"USR77"})",
                                                "update_user_email_password_in_database " + wrong.dump(),
                                                "update_user_email_password_in_database " + change.dump(),
                                                "auth_logout",
                                                "auth_load_token"},
                                               &raw);
  ASSERT_EQ(answers.size(), 7u) << raw.out << raw.err;
  const json& token = answers[0]["ok"];
  EXPECT_EQ(token["user_code"], "USR77") << answers[0];
  EXPECT_EQ(token["email"], "alice77@example.com");
  EXPECT_FALSE(token["access_token"].get<std::string>().empty());
  EXPECT_EQ(answers[1]["ok"], token);  // what was saved is what was answered
  EXPECT_TRUE(answers[2].contains("ok")) << answers[2];
  EXPECT_EQ(answers[2]["ok"].dump().find("$2b$"), std::string::npos) << "no password hash leaves the cloud";
  ASSERT_TRUE(answers[3].contains("error")) << answers[3];
  EXPECT_EQ(answers[3]["error"].get<std::string>().rfind("INVALID_CURRENT_PASSWORD: ", 0), 0u) << answers[3];
  ASSERT_TRUE(answers[4].contains("ok")) << answers[4];
  EXPECT_EQ(json::parse(answers[4]["ok"].get<std::string>())["success"], true);
  EXPECT_EQ(cloud_.account("USR77")->email, "new77@example.com");
  EXPECT_TRUE(answers[5].contains("ok")) << answers[5];
  EXPECT_EQ(answers[6], (json{{"ok", nullptr}})) << "signed out: no saved sign-in";
  EXPECT_EQ(raw.out.find("24681357"), std::string::npos);
  EXPECT_EQ(raw.err.find("24681357"), std::string::npos);
}

}  // namespace desktop_invoke_process_test
}  // namespace quorvel::testing
