// One account, two machines: two runs of quorvel-invoke with data folders of their own and
// machine ids of their own sign the same user in against the cloud stand-in. Each sign-in's
// report names its machine; check_user_active_session reads the account's session from the
// cloud's user record, so the first machine learns that the second holds it. The first
// machine's closing report leaves the second's session alone; the second's own ends it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "security/crypto.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::testing {
namespace desktop_session_takeover_process_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUser = "USR88";
constexpr const char* kPassword = "13572468";

struct Machine {
  fs::path data;
  fs::path id_file;
  std::string id;  // the identity the program makes of the file: SHA-256 of its text
};

class SessionTakeoverProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    CloudAccount account;
    account.user_code = kUser;
    account.password = kPassword;
    account.user_name = "bob88";
    account.email = "bob88@example.com";
    cloud_.add_account(account);
    first_ = machine("first", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    second_ = machine("second", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  }

  Machine machine(const std::string& name, const std::string& guid) {
    Machine m{dir_ / name, dir_ / (name + "-machine-id"), security::sha256_hex(guid)};
    std::ofstream(m.id_file) << guid << "\n";
    return m;
  }

  // Runs the lines on a machine; one answer per line.
  std::vector<json> run(const Machine& m, const std::vector<std::string>& lines) {
    const fs::path script = dir_ / "script.txt";
    {
      std::ofstream out(script, std::ios::trunc);
      for (const auto& line : lines) out << line << "\n";
    }
    ProcessOptions o;
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["QUORVEL_SECRET_SERVICE"] = "off";
    for (const auto& [name, value] : cloud_.client_environment()) o.env[name] = value;
    o.env["VDS_API_BASE"] = cloud_.base_url();
    o.env["QUORVEL_MACHINE_ID_FILE"] = m.id_file.string();
    o.cwd = dir_.path().string();
    o.args = {"--data-dir", m.data.string(), "--script", script.string()};
    ProcessResult r = run_process(built_program("tests/quorvel-invoke"), o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<json> answers;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) answers.push_back(json::parse(line, nullptr, false));
    EXPECT_EQ(answers.size(), lines.size()) << r.out << r.err;
    return answers;
  }

  static std::string signin() { return "perform_api_login_proxy " + json{{"userCode", kUser}, {"password", kPassword}}.dump(); }
  static std::string report(bool active) {
    return "update_user_login_status_in_database " +
           json{{"userCode", kUser}, {"isActive", active}, {"isUser", true}, {"ipAddress", "127.0.0.1"}}.dump();
  }
  static std::string check() { return "check_user_active_session " + json{{"userCode", kUser}}.dump(); }

  TempDir dir_;
  CloudSim cloud_;
  Machine first_;
  Machine second_;
};

TEST_F(SessionTakeoverProcess, TheSecondMachinesSignInIsWhatTheFirstOneReads) {
  // The first machine signs in: the session is its own.
  std::vector<json> a = run(first_, {signin(), report(true), "get_machine_id", check()});
  ASSERT_TRUE(a[0].contains("ok")) << a[0];
  ASSERT_TRUE(a[1].contains("ok")) << a[1];
  EXPECT_EQ(a[2], (json{{"ok", first_.id}}));
  ASSERT_TRUE(a[3].contains("ok")) << a[3];
  EXPECT_EQ(a[3]["ok"]["isActive"], true);
  EXPECT_EQ(a[3]["ok"]["machineId"], first_.id);
  EXPECT_EQ(a[3]["ok"]["userCode"], kUser);

  // The second machine signs in; the first machine's next check sees another machine.
  std::vector<json> b = run(second_, {signin(), report(true), check()});
  ASSERT_TRUE(b[2].contains("ok")) << b[2];
  EXPECT_EQ(b[2]["ok"]["machineId"], second_.id);
  a = run(first_, {check()});
  ASSERT_TRUE(a[0].contains("ok")) << a[0];
  EXPECT_EQ(a[0]["ok"]["isActive"], true);
  EXPECT_EQ(a[0]["ok"]["machineId"], second_.id);
  EXPECT_NE(a[0]["ok"]["machineId"], first_.id);

  // The first machine closes (its report says inactive): the second keeps the session.
  a = run(first_, {report(false), check()});
  EXPECT_EQ(a[1]["ok"]["isActive"], true) << a[1];
  EXPECT_EQ(a[1]["ok"]["machineId"], second_.id);

  // The second machine's own closing report ends it.
  b = run(second_, {report(false), check()});
  EXPECT_EQ(b[1]["ok"]["isActive"], false) << b[1];
  EXPECT_EQ(b[1]["ok"]["machineId"], second_.id);
}

TEST_F(SessionTakeoverProcess, AnotherUsersRecordOrAFailingCloudIsAnError) {
  // The cloud shows a signed-in user no other user's record.
  std::vector<json> a = run(first_, {signin(), R"(check_user_active_session {"userCode":"USR00000"})"});
  ASSERT_TRUE(a[1].contains("error")) << a[1];
  EXPECT_EQ(a[1]["error"], "Failed to check active session: 403 Forbidden");

  cloud_.script_fault(CloudFault::status(503).on(CloudOp::user_info));
  a = run(first_, {check()});
  ASSERT_TRUE(a[0].contains("error")) << a[0];
  EXPECT_EQ(a[0]["error"], "Failed to check active session: 503 Service Unavailable");
}

}  // namespace desktop_session_takeover_process_test
}  // namespace quorvel::testing
