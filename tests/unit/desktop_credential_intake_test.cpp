/*
 * Posts a user's exchange keys over a raw socket to the credential server and checks the places
 * they must reach: the key-status update, the stored credentials and the event sent through the
 * shell. The server has to start first, because it publishes the port the client connects to. The
 * setup token is issued for the same user code that the request body then carries.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "bin/desktop/commands/credential_commands.hpp"
#include "bin/desktop/shell/shell_host.hpp"
#include "credential_manager.hpp"
#include "runtime/runtime.hpp"
#include "support/net/raw_client.hpp"
#include "support/secret_home.hpp"
#include "terminal_credential_server/server.hpp"

namespace quorvel::desktop {
namespace {

// The application handle as the intake server uses it: events to every window.
class RecordingShell : public ShellHost {
 public:
  void emit_event(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(event) + " " + payload.dump());
  }
  void emit_to_window(std::string_view, std::string_view, const nlohmann::json&) override {}
  bool eval_script(std::string_view, std::string) override { return false; }
  bool has_window(std::string_view) const override { return false; }
  void close_window(std::string_view, bool) override {}
  void exit_app(int) override {}
  // Runs the function on the calling thread before returning, so nothing is left queued when a
  // call through this shell ends.
  void run_on_main_thread(std::function<void()> fn) override { fn(); }

  std::mutex mu;
  std::vector<std::string> events;
};

class DesktopIntake : public quorvel::testing::SecretHome {};

TEST_F(DesktopIntake, KeysFromTheTerminalReachTheFileTheCloudAndEveryWindow) {
  runtime::Runtime rt(2);
  RecordingShell shell;
  std::vector<std::string> reports;
  credential_commands::CredentialCommandDeps deps;
  deps.update_api_key_status = [&](std::string user, bool has_key, std::optional<std::string> trx) -> runtime::Task<Status> {
    reports.push_back(user + (has_key ? " true " : " false ") + trx.value_or("-"));
    co_return Status();
  };
  auto server = start_terminal_credential_server(shell, deps, rt.executor());
  ASSERT_TRUE(server);
  const std::uint16_t port = terminal_credential_server::credential_server_port().load();
  EXPECT_EQ(server->port(), port);

  // The code is issued and posted in lower case, yet the status report, the event and the stored
  // record must all carry USR77.
  const std::string token = terminal_credential_server::issue_setup_token("usr77");
  const std::string body = R"({"userCode":"usr77","apiKey":"AK","secretKey":"SK","token":")" + token + "\"}";
  quorvel::testing::RawClient c;
  ASSERT_TRUE(c.connect(port));
  ASSERT_TRUE(c.send("POST /api/save-credentials HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body));
  auto answer = c.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(reports, std::vector<std::string>{"USR77 true -"});
  std::lock_guard lock(shell.mu);
  // nlohmann::json keeps object keys sorted, so the dumped text has a fixed order. The event says
  // only that the keys exist; their values are not in it.
  EXPECT_EQ(shell.events, std::vector<std::string>{
                              R"(credentials-saved-from-terminal {"hasApiKey":true,"hasSecretKey":true,"userCode":"USR77"})"});
  auto pair = credential_manager::load_user_credentials("USR77");
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->api_key, "AK");
}

}  // namespace
}  // namespace quorvel::desktop
