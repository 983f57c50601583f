#pragma once
// The account commands as the pages reach them: invoke_handler with the program's state, the
// account family registered on a manual clock, the cloud stand-in over TLS as the configured
// cloud, and echo stand-ins for the public address services.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "auth/cloud_http.hpp"
#include "bin/desktop/app_state.hpp"
#include "bin/desktop/commands/account/account_commands.hpp"
#include "bin/desktop/dispatch/dispatcher.hpp"
#include "desktop_shell_double.hpp"
#include "ipc_auth/auth_token.hpp"
#include "records/token_data.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/script_server.hpp"
#include "support/secret_home.hpp"

namespace quorvel::desktop::testing {

using nlohmann::json;
using quorvel::testing::CloudAccount;
using quorvel::testing::CloudFault;
using quorvel::testing::CloudOp;
using quorvel::testing::CloudRequest;
using quorvel::testing::CloudSim;
using quorvel::testing::ScriptedResponse;
using quorvel::testing::ScriptServer;

inline runtime::Runtime& account_runtime() {
  // Lives for the whole test program: command tasks may still be queued on it at exit.
  static auto* rt = new runtime::Runtime(3);
  return *rt;
}

// The three public address services on one loopback server. Each route answers its script,
// in order, one entry per request (the last one repeats): a text, a dropped connection, or
// an answer held until the test releases it.
class EchoStandIns {
 public:
  struct Step {
    enum Kind { answer, drop, hold } kind = answer;
    std::string body;
    int status = 200;
  };
  static Step text(std::string body, int status = 200) { return Step{Step::answer, std::move(body), status}; }
  static Step dropped() { return Step{Step::drop, "", 0}; }
  static Step held(std::string body) { return Step{Step::hold, std::move(body), 200}; }

  EchoStandIns() : server_(options()) {
    for (const char* path : {"/a", "/b", "/cdn-cgi/trace"}) {
      server_.route("GET", path, [this, p = std::string(path)](const quorvel::testing::RecordedRequest&) {
        return serve(p);
      });
    }
  }
  ~EchoStandIns() { release(); }

  void script(const std::string& path, std::vector<Step> steps) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(steps);
    served_[path] = 0;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until `n` requests of the path have been answered (or are held).
  bool wait_for(const std::string& path, int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return served_[path] >= n; });
  }
  int served(const std::string& path) {
    std::lock_guard lock(mutex_);
    return served_[path];
  }
  std::string base_url() const { return server_.base_url(); }

 private:
  static ScriptServer::Options options() {
    ScriptServer::Options o;
    o.threads = 8;  // held answers each keep a thread
    return o;
  }
  ScriptedResponse serve(const std::string& path) {
    std::unique_lock lock(mutex_);
    auto& steps = scripts_[path];
    const int index = served_[path]++;
    Step step = steps.empty() ? dropped() : steps[std::min<std::size_t>(index, steps.size() - 1)];
    cv_.notify_all();
    ScriptedResponse r;
    if (step.kind == Step::drop) {
      r.drop_connection = true;
      return r;
    }
    if (step.kind == Step::hold) cv_.wait(lock, [&] { return released_; });
    r.status = step.status;
    r.body = step.body;
    return r;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<Step>> scripts_;
  std::map<std::string, int> served_;
  bool released_ = false;
  ScriptServer server_;
};

class AccountCommandsTest : public quorvel::testing::SecretHome {
 protected:
  static constexpr const char* kUser = "USR100001";
  static constexpr const char* kPassword = "12345678";

  void SetUp() override {
    SecretHome::SetUp();
    for (const auto& [name, value] : cloud_.client_environment()) env_.set(name, value);
    env_.unset("API_URL")
        .set("QUORVEL_PUBLIC_IP_ECHO_URL_1", echo_.base_url() + "/a")
        .set("QUORVEL_PUBLIC_IP_ECHO_URL_2", echo_.base_url() + "/b")
        .set("QUORVEL_PUBLIC_IP_TRACE_URL", echo_.base_url() + "/")
        .unset("https_proxy")
        .unset("HTTPS_PROXY")
        .unset("all_proxy")
        .unset("ALL_PROXY");
    CloudAccount account;
    account.user_code = kUser;
    account.password = kPassword;
    account.user_name = "alice01";
    account.email = "alice@example.com";
    cloud_.add_account(account);

    net::HttpClientOptions http;
    http.total_timeout = std::chrono::seconds(12);
    http.keep_cookies = true;
    http.ca_file = cloud_.ca_file();
    auto client = net::HttpClient::create(account_runtime().executor(), http);
    ASSERT_TRUE(client.ok()) << client.error();
    state_ = make_app_state(std::make_shared<DesktopExchangeClient>(), std::make_shared<EmailService>(),
                            std::move(*client));
    auto ctx = account_context(*state_, clock_);
    auto editable = std::const_pointer_cast<auth::AccountContext>(ctx);
    editable->machine_id = [this]() -> Result<std::string> {
      if (machine_id_) return *machine_id_;
      return Error("Failed to get machine UUID: no machine id");
    };
    context_ = ctx;
    set_command_executor(account_runtime().executor());
    register_account_commands(context_);
  }

  // The call's answer through the dispatcher, as the page would get it.
  Result<json> call(std::string name, json args = json::object()) {
    PendingAnswer pending;
    CommandCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.origin = local_origin();
    c.answer = pending.channel();
    EXPECT_TRUE(invoke_handler(shell_, state_, std::move(c)));
    auto answer = pending.wait(std::chrono::seconds(60));
    if (!answer) return Error("no answer");
    return std::move(*answer);
  }

  // Starts the call and returns its pending answer, for calls the test steps through.
  std::shared_ptr<PendingAnswer> start(std::string name, json args) {
    auto pending = std::make_shared<PendingAnswer>();
    CommandCall c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.origin = local_origin();
    c.answer = pending->channel();
    EXPECT_TRUE(invoke_handler(shell_, state_, std::move(c)));
    return pending;
  }

  json ok(Result<json> r) {
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : json();
  }
  std::string error(Result<json> r) {
    EXPECT_FALSE(r.ok()) << (r.ok() ? r->dump() : "");
    return r.ok() ? std::string() : r.error();
  }

  json sign_in(const std::string& user = kUser, const std::string& password = kPassword) {
    return ok(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", user}, {"password", password}}));
  }

  std::optional<records::TokenData> saved() {
    auto t = ipc_auth::load_auth_token();
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::nullopt;
  }

  void save(records::TokenData token) { ASSERT_TRUE(ipc_auth::save_auth_token(token).ok()); }

  // A saved sign-in of the user, valid for `seconds` more on the manual clock, whose access
  // token the stand-in accepts.
  records::TokenData saved_token(const std::string& access, std::int64_t seconds, const std::string& user = kUser) {
    cloud_.add_token(user, access);
    records::TokenData t;
    t.access_token = access;
    t.refresh_token = "no-refresh";
    t.expires_at = auth::seconds_after(auth::instant_from_ms(clock_->now_ms()), seconds);
    t.user_code = user;
    t.user_name = "alice01";
    t.email = "alice@example.com";
    save(t);
    return t;
  }

  static ScriptedResponse answer(int status, std::string body, quorvel::testing::HeaderList headers = {}) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    if (r.headers.empty()) r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  void script(CloudOp op, ScriptedResponse r, int times = 1) {
    CloudFault f;
    f.op = op;
    f.response = std::move(r);
    f.count = times;
    cloud_.script_fault(f);
  }

  CloudSim cloud_;
  EchoStandIns echo_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  std::optional<std::string> machine_id_ = std::string("machine-1234");
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const auth::AccountContext> context_;
  RecordingShell shell_;
};

}  // namespace quorvel::desktop::testing
