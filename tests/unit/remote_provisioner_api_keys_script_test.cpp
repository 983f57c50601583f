// The API key setup script as the user runs it: the script written for a user code, its body
// sent as the script sends it to the running intake server, and the keys then read back from
// the credential store under that user code.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "credential_manager.hpp"
#include "remote_provisioner/api_keys_script.hpp"
#include "runtime/runtime.hpp"
#include "support/net/raw_client.hpp"
#include "support/secret_home.hpp"
#include "terminal_credential_server/server.hpp"

namespace quorvel::remote_provisioner {
namespace {

namespace fs = std::filesystem;

// The value of the script's line `<prefix>"<value>"`; empty when there is no such line.
std::string api_script_value(const std::string& script, const std::string& prefix) {
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix + "\"", 0) != 0 || line.size() < prefix.size() + 2 || line.back() != '"') continue;
    return line.substr(prefix.size() + 1, line.size() - prefix.size() - 2);
  }
  return std::string();
}

class ApiKeysScriptIntake : public quorvel::testing::SecretHome {
 protected:
  void SetUp() override {
    SecretHome::SetUp();
    terminal_credential_server::IntakeServices services;
    auto server = terminal_credential_server::run_terminal_credential_server(
        std::move(services), rt_.executor(), terminal_credential_server::kFirstPort,
        terminal_credential_server::kLastPort, &terminal_credential_server::credential_server_port());
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override {
    server_.reset();
    SecretHome::TearDown();
  }

  // Writes the script for the user code and does what the user's terminal does with it: the
  // code and the token from the script, the keys as typed. The server's answer.
  std::optional<quorvel::testing::RawResponse> run_script(const std::string& user_code, const std::string& api_key,
                                                           const std::string& secret_key, fs::path& script_file) {
    auto written = generate_api_keys_script(user_code, "EN", dir_ / "tmp");
    EXPECT_TRUE(written) << written.error();
    if (!written) return std::nullopt;
    script_file = *written;
    std::ifstream in(script_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string script = text.str();
    const std::string port = "$serverPort = " + std::to_string(terminal_credential_server::credential_server_port().load());
    EXPECT_NE(script.find(port + "\n"), std::string::npos) << script;

    nlohmann::json body = nlohmann::json::object();
    body["userCode"] = api_script_value(script, "$userCode = ");
    body["apiKey"] = api_key;
    body["secretKey"] = secret_key;
    body["token"] = api_script_value(script, "    token = ");
    const std::string sent = body.dump();
    quorvel::testing::RawClient c;
    EXPECT_TRUE(c.connect(terminal_credential_server::credential_server_port().load())) << c.error();
    EXPECT_TRUE(c.send("POST /api/save-credentials HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                       std::to_string(sent.size()) + "\r\n\r\n" + sent));
    return c.read_response();
  }

  std::optional<credential_manager::UserKeyPair> keys_of(const std::string& user_code) {
    auto loaded = credential_manager::load_user_credentials(user_code);
    EXPECT_TRUE(loaded) << loaded.error();
    if (!loaded) return std::nullopt;
    return *loaded;
  }

  runtime::Runtime rt_{2};
  std::unique_ptr<net::HttpServer> server_;
};

// A user code with a dot names the same user from the script to the store: its keys are read
// back under that code, and the user whose code lacks only the dot keeps their own keys.
TEST_F(ApiKeysScriptIntake, TheKeysSentByTheScriptAreTheNamedUsersOwn) {
  ASSERT_TRUE(credential_manager::save_user_credentials("usr123", "AK-OTHER", "SK-OTHER"));

  fs::path script_file;
  auto answer = run_script(" usr.123 ", "AK-DOT", "SK-DOT", script_file);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(script_file.filename(), "quorvel_api_setup_USR.123.txt");

  auto dotted = keys_of("usr.123");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->api_key, "AK-DOT");
  EXPECT_EQ(dotted->secret_key, "SK-DOT");
  auto other = keys_of("usr123");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->api_key, "AK-OTHER");
  EXPECT_EQ(other->secret_key, "SK-OTHER");
}

// Codes without a dot keep the names they always had; characters a user code cannot hold are
// dropped as the store drops them.
TEST_F(ApiKeysScriptIntake, ACodeWithoutADotKeepsItsName) {
  const struct {
    const char* user_code;
    const char* file;
    const char* read_as;
  } cases[] = {
      {"abc-12", "quorvel_api_setup_ABC-12.txt", "ABC-12"},
      {"us r.4/2", "quorvel_api_setup_USR42.txt", "usr42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_code);
    fs::path script_file;
    auto answer = run_script(c.user_code, std::string("AK-") + c.read_as, "SK", script_file);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(script_file.filename(), c.file);
    auto keys = keys_of(c.read_as);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->api_key, std::string("AK-") + c.read_as);
  }
}

}  // namespace
}  // namespace quorvel::remote_provisioner
