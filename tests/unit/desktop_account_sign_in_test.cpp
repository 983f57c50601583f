// Sign-in, the saved sign-in and its renewal through the dispatcher against the cloud
// stand-in over TLS: the sign-in answers the cloud may give and what is saved of each, the
// refusals, the lock after five wrong passwords, the cloud address a page passes, the
// renewal on the manual clock, and the proxy sign-in with e-mail verification.

#include <condition_variable>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "desktop_account_support.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "records/utc_instant.hpp"

namespace quorvel::desktop::testing {
namespace {

using namespace std::chrono_literals;

std::string at(std::int64_t ms, std::int64_t plus_seconds) {
  return records::format_rfc3339(auth::seconds_after(auth::instant_from_ms(ms), plus_seconds));
}

class SignIn : public AccountCommandsTest {};

TEST_F(SignIn, SavesTheTokensTheCloudIssued) {
  json token = sign_in();
  EXPECT_EQ(token["user_code"], kUser);
  EXPECT_EQ(token["user_name"], "alice01");
  EXPECT_EQ(token["email"], "alice@example.com");
  EXPECT_EQ(token["created_at"], "2024-01-15T10:30:00.123Z");
  EXPECT_EQ(token["is_allowed"], true);
  EXPECT_EQ(token["expires_at"], at(clock_->now_ms(), 604'800));
  EXPECT_EQ(cloud_.refresh_tokens(kUser), std::vector<std::string>{token["refresh_token"].get<std::string>()});
  // What was saved is what was answered, and the cloud takes the saved token.
  EXPECT_EQ(ok(call("auth_load_token")), token);
  EXPECT_EQ(ok(call("get_user_info_from_database", {{"userCode", kUser}}))["userName"], "alice01");

  // The password went to the sign-in route only, in the body.
  auto logins = cloud_.requests(CloudOp::user_login);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].json_body(), (json{{"userCode", kUser}, {"password", kPassword}}));
  EXPECT_EQ(logins[0].query, "op=login");
}

TEST_F(SignIn, AnswersOfTheCloudAndWhatIsSaved) {
  const std::string user = std::string("{\"UserCode\":\"") + kUser + "\",\"UserName\":\"alice01\"";
  struct Case {
    const char* what;
    int status;
    std::string body;
    quorvel::testing::HeaderList headers;
    std::string error;           // empty: signed in
    const char* access = "";     // the saved access token
    const char* refresh = "";
    bool allowed = false;
    bool api_key = false;
  } cases[] = {
      {"tokens in the body", 200,
       R"({"success":true,"isAllowed":true,"token":"b-1","refreshToken":"r-1","user":)" + user + R"(,"IsApiKey":1}})",
       {}, "", "b-1", "r-1", true, true},
      {"the token inside data", 200,
       R"({"success":true,"token":5,"data":{"access_token":"d-1","refresh_token":"r-2"},"user":)" + user + "}}", {},
       "", "d-1", "r-2"},
      {"a bearer header", 200, R"({"success":true,"user":)" + user + "}}",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer h-1"}}, "", "h-1"},
      {"a session cookie", 200, R"({"success":true,"user":)" + user + "}}",
       {{"Content-Type", "application/json"}, {"Set-Cookie", "sid=c-1; Path=/; HttpOnly"}}, "", "sid=c-1"},
      {"isAllowed as text, IsApiKey false before isApiKey true", 200,
       R"({"success":true,"isAllowed":"true","token":"b-2","user":)" + user + R"(,"IsApiKey":false,"isApiKey":true}})",
       {}, "", "b-2"},
      {"isAllowed as 1", 200, R"({"success":true,"isAllowed":1,"token":"b-3","user":)" + user + "}}", {}, "", "b-3"},
      {"no token anywhere", 200, R"({"success":true,"isAllowed":true,"user":)" + user + "}}", {},
       "no access token in the sign-in answer"},
      {"an empty token", 200, R"({"success":true,"token":"","accessToken":"x","user":)" + user + "}}", {},
       "no access token in the sign-in answer"},
      {"refused with a message", 401, R"({"success":false,"message":"Invalid credentials"})", {},
       "Login failed with status: 401 Unauthorized - Invalid credentials"},
      {"refused without one", 409, R"({"success":false})", {}, "Login failed with status: 409 Conflict - Unknown error"},
      {"an HTML page", 500, "<html>oops</html>", {{"Content-Type", "text/html"}},
       "Login failed with status: 500 Internal Server Error - Failed to parse response"},
      {"success false with Message", 200, R"({"success":false,"Message":"Hesap askıda"})", {},
       "Login failed: Hesap askıda"},
      {"success false alone", 200, R"({"success":false})", {}, "Login failed: Invalid credentials or user not found"},
      {"no user", 200, R"({"success":true,"token":"t"})", {}, "Missing user data in response"},
      {"no UserCode", 200, R"({"success":true,"token":"t","user":{"UserName":"alice01"}})", {}, "Missing UserCode"},
      {"no UserName", 200, R"({"success":true,"token":"t","user":{"UserCode":"USR100001"}})", {}, "Missing UserName"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
    if (*c.access) cloud_.add_token(kUser, c.access);
    script(CloudOp::user_login, answer(c.status, c.body, c.headers));
    auto got = call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}});
    if (!c.error.empty()) {
      EXPECT_EQ(error(got), c.error);
      EXPECT_EQ(saved(), std::nullopt);  // nothing saved
      continue;
    }
    json token = ok(got);
    EXPECT_EQ(token["access_token"], c.access);
    EXPECT_EQ(token["refresh_token"], c.refresh);  // never made up
    EXPECT_EQ(token["is_allowed"], c.allowed);
    EXPECT_EQ(token["is_api_key"], c.api_key);
    ASSERT_TRUE(saved());
    EXPECT_EQ(saved()->access_token, c.access);
  }
}

TEST_F(SignIn, TheCloudIsTheOnlyJudgeOfAPassword) {
  // Four wrong passwords are refused; the fifth locks the account, and then the right one too.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(error(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", "00000000"}})),
              "Login failed with status: 401 Unauthorized - Invalid credentials");
  }
  const std::string locked = "Login failed with status: 429 Too Many Requests - Account locked after 5 failed sign-in attempts";
  EXPECT_EQ(error(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", "00000000"}})),
            locked);
  EXPECT_EQ(error(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}})),
            locked);
  EXPECT_EQ(saved(), std::nullopt);
  // The password check of the profile form meets the same lock, and says so.
  EXPECT_EQ(error(call("validate_user_credentials_in_database", {{"userCode", kUser}, {"password", kPassword}})),
            R"(Failed to validate user credentials: API returned non-success status: 429 Too Many Requests - {"code":"ACCOUNT_LOCKED","error":"Account locked after 5 failed sign-in attempts","success":false})");

  cloud_.unlock_account(kUser);
  sign_in();
  EXPECT_EQ(error(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", "USR999999"}, {"password", kPassword}})),
            "Login failed with status: 404 Not Found - User not found");
  // A refused sign-in leaves the earlier one in place.
  EXPECT_TRUE(saved());

  // A cached password hash never admits anybody.
  EXPECT_EQ(error(call("verify_password_hash", {{"password", kPassword}, {"hash", "$2b$12$abcdefghijklmnopqrstuu"}})),
            "Password verification error: passwords are checked by the cloud only");
  // Nor is the hash handed to the page.
  EXPECT_EQ(ok(call("get_user_startup_data", {{"userCode", kUser}}))["password_hash"], "");
}

TEST_F(SignIn, ThePasswordGoesOnlyToTheConfiguredCloud) {
  ScriptServer elsewhere;  // a page's address that is not the vendor's
  for (std::string api_url : {elsewhere.base_url(), elsewhere.base_url() + "/", std::string("http://api.quorvel.com"),
                              cloud_.base_url() + "/"}) {
    SCOPED_TRACE(api_url);
    cloud_.clear_requests();
    ok(call("auth_login", {{"apiUrl", api_url}, {"username", kUser}, {"password", kPassword}}));
    auto logins = cloud_.requests(CloudOp::user_login);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].path, "/api/user");
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // The renewal takes its address the same way.
  clock_->advance(std::chrono::hours(24 * 7));
  ok(call("auth_refresh_token", {{"apiUrl", elsewhere.base_url()}}));
  EXPECT_EQ(cloud_.request_count(CloudOp::auth_refresh), 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(SignIn, ADispatcherRefusalSendsNothing) {
  EXPECT_EQ(error(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}})),
            "command auth_login missing required key password");
  EXPECT_EQ(cloud_.request_count(), 0u);
}

TEST_F(SignIn, TheUserRecordStepFillsMissingDatesOrFails) {
  const std::string body = R"({"success":true,"token":"b-9","user":{"UserCode":"USR100001","UserName":"alice01","ApiSavedAt":"2024-02-01T00:00:00Z"}})";
  cloud_.add_token(kUser, "b-9");
  script(CloudOp::user_login, answer(200, body));
  script(CloudOp::user_info, answer(200, R"({"success":true,"data":{"createdAt":"null","apiSavedAt":"2025-01-01T00:00:00Z"}})"));
  json token = ok(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}}));
  EXPECT_EQ(token["created_at"], nullptr);
  EXPECT_EQ(token["api_saved_at"], "2024-02-01T00:00:00Z");
  auto info = cloud_.requests(CloudOp::user_info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].query, "op=info&userCode=USR100001&startupData=true");
  EXPECT_EQ(info[0].header("Authorization"), "Bearer b-9");

  // A refusal of the user-record step is an error with its status; the new token stays saved.
  ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
  script(CloudOp::user_login, answer(200, body));
  script(CloudOp::user_info, answer(404, R"({"success":false})"));
  EXPECT_EQ(error(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}})),
            "API returned non-success status: 404 Not Found - {\"success\":false}");
  EXPECT_TRUE(saved());
  script(CloudOp::user_login, answer(200, body));
  script(CloudOp::user_info, answer(200, R"({"success":true})"));
  EXPECT_EQ(error(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}})),
            "Missing data in API response");
}

TEST_F(SignIn, RenewalOnTheManualClock) {
  EXPECT_EQ(ok(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})), nullptr);  // nothing saved
  EXPECT_EQ(cloud_.request_count(CloudOp::auth_refresh), 0u);

  json first = sign_in();
  // 86,400 s left: not due, nothing sent.
  clock_->advance(std::chrono::seconds(604'800 - 86'400));
  EXPECT_EQ(ok(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})), first);
  EXPECT_EQ(cloud_.request_count(CloudOp::auth_refresh), 0u);
  // 86,399 s left: renewed, seven days from now.
  clock_->advance(std::chrono::seconds(1));
  json renewed = ok(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}}));
  ASSERT_EQ(cloud_.request_count(CloudOp::auth_refresh), 1u);
  EXPECT_EQ(cloud_.requests(CloudOp::auth_refresh)[0].json_body(), (json{{"refresh_token", first["refresh_token"]}}));
  EXPECT_NE(renewed["access_token"], first["access_token"]);
  EXPECT_EQ(renewed["refresh_token"], first["refresh_token"]);
  EXPECT_EQ(renewed["expires_at"], at(clock_->now_ms(), 604'800));
  EXPECT_EQ(ok(call("auth_load_token")), renewed);

  // A refusal outside 200-299 is an error with its status, even with a body that says success.
  clock_->advance(std::chrono::hours(24 * 7));
  script(CloudOp::auth_refresh, answer(500, R"({"success":true,"data":{"access_token":"x","expires_in":1}})"));
  EXPECT_EQ(error(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})),
            "Token refresh failed: 500 Internal Server Error - Unknown error");
  script(CloudOp::auth_refresh, answer(200, R"({"success":false,"code":"refresh_token_expired"})"));
  EXPECT_EQ(error(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})), "Token refresh failed: Unknown error");
  script(CloudOp::auth_refresh, answer(200, R"({"data":null})"));
  EXPECT_EQ(error(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})), "Failed to parse refresh response");
  script(CloudOp::auth_refresh, answer(200, R"({"success":true})"));
  EXPECT_EQ(error(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})), "Missing data in response");
  // A success without a usable token renews nothing.
  for (const char* body : {R"({"success":true,"data":{"access_token":"","expires_in":3600}})",
                           R"({"success":true,"data":{"access_token":"  ","expires_in":604800}})"}) {
    script(CloudOp::auth_refresh, answer(200, body));
    EXPECT_EQ(error(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})),
              "Token refresh failed: no access token in the refresh answer")
        << body;
    EXPECT_EQ(ok(call("auth_load_token")), renewed) << body;
  }
  // Dropped twice: curl sends a request again once when a kept connection turns out closed.
  cloud_.script_fault(CloudFault::dropped().on(CloudOp::auth_refresh).times(2));
  EXPECT_EQ(error(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})), "Failed to send refresh request");
  cloud_.clear_faults();  // the second drop is left over when the connection was a new one
  EXPECT_EQ(ok(call("auth_load_token")), renewed);  // every failure kept the saved sign-in

  // An expired refresh token ends the saved sign-in.
  cloud_.expire_refresh_tokens(kUser);
  EXPECT_EQ(error(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})),
            "Refresh token expired, please login again");
  EXPECT_EQ(ok(call("auth_load_token")), nullptr);
  EXPECT_EQ(ok(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}})), nullptr);
}

// A renewal whose answer comes back after the user signed out, or after another sign-in took
// the file's place, renews a sign-in that is no longer the saved one: it must not bring it
// back, and an expired refresh token must not end the newer sign-in.
TEST_F(SignIn, ARenewalInFlightLeavesALaterSignOutOrSignInStanding) {
  CloudAccount other;
  other.user_code = "USR100002";
  other.password = "87654321";
  other.user_name = "bob0001";
  other.email = "bob@example.com";
  cloud_.add_account(other);
  const json renew = {{"apiUrl", cloud_.base_url()}};

  struct Case {
    const char* name;
    bool refresh_token_expired;
    bool sign_in_again;  // else the user signs out while the renewal is in flight
  };
  for (const Case& c : {Case{"sign-out", false, false}, Case{"another sign-in", false, true},
                        Case{"another sign-in, refresh token expired", true, true}}) {
    SCOPED_TRACE(c.name);
    sign_in();
    clock_->advance(std::chrono::hours(24 * 7));  // due
    if (c.refresh_token_expired) cloud_.expire_refresh_tokens(kUser);
    cloud_.hold_requests(CloudOp::auth_refresh);
    auto renewal = start("auth_refresh_token", renew);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return cloud_.requests_held() == 1; }));

    json now_saved = nullptr;
    if (c.sign_in_again) {
      now_saved = sign_in(other.user_code, other.password);
    } else {
      EXPECT_EQ(ok(call("auth_logout")), nullptr);
    }
    cloud_.release_requests();
    auto answered = renewal->wait(std::chrono::seconds(60));
    ASSERT_TRUE(answered.has_value());
    // The sign-in now saved stands, and the renewal answers it.
    EXPECT_EQ(ok(call("auth_load_token")), now_saved);
    EXPECT_EQ(ok(std::move(*answered)), now_saved);
    ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
  }
}

// The program's own client keeps what the cloud set at the sign-in for the renewal.
TEST_F(SignIn, TheSignInsCookiesGoWithTheRenewal) {
  const std::string body = R"({"success":true,"token":"b-c","refreshToken":"r-c","user":{"UserCode":"USR100001","UserName":"alice01"}})";
  cloud_.add_token(kUser, "b-c");
  script(CloudOp::user_login, answer(200, body, {{"Content-Type", "application/json"},
                                                 {"Set-Cookie", "cloudsession=s-1; Path=/; Secure; HttpOnly"}}));
  ok(call("auth_login", {{"apiUrl", cloud_.base_url()}, {"username", kUser}, {"password", kPassword}}));
  clock_->advance(std::chrono::hours(24 * 7));
  script(CloudOp::auth_refresh, answer(200, R"({"success":true,"data":{"access_token":"b-d","expires_in":3600}})"));
  json renewed = ok(call("auth_refresh_token", {{"apiUrl", cloud_.base_url()}}));
  EXPECT_EQ(renewed["access_token"], "b-d");
  EXPECT_EQ(renewed["expires_at"], at(clock_->now_ms(), 604'800));  // seven days, whatever the cloud states
  EXPECT_EQ(cloud_.requests(CloudOp::auth_refresh).back().header("Cookie"), "cloudsession=s-1");
  // The session cookie is the sign-in road's own: the account requests never carry it.
  EXPECT_EQ(cloud_.requests(CloudOp::user_info).back().header("Cookie"), std::nullopt);
}

TEST_F(SignIn, LoadAndLogout) {
  EXPECT_EQ(ok(call("auth_logout")), nullptr);  // nothing to remove
  json token = sign_in();
  EXPECT_EQ(ok(call("auth_load_token")), token);
  EXPECT_EQ(ok(call("auth_logout")), nullptr);
  EXPECT_EQ(ok(call("auth_load_token")), nullptr);
  // An unreadable file is an error in a word, without its cause.
  std::filesystem::create_directories(config());
  std::ofstream(config() / "auth_token.enc", std::ios::trunc) << "not a sealed token";
  const std::string message = error(call("auth_load_token"));
  EXPECT_EQ(message.find(':'), std::string::npos) << message;
  EXPECT_FALSE(message.empty());
}

TEST_F(SignIn, TheInlineTokenRules) {
  json token = sign_in();
  const std::int64_t real_now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::int64_t seconds_left;
    bool valid, due;
  } cases[] = {{-10, false, true}, {3600, true, true}, {86'390, true, true}, {86'500, true, false}};
  for (const auto& c : cases) {
    token["expires_at"] = records::format_rfc3339(records::UtcInstant{real_now + c.seconds_left, 0});
    EXPECT_EQ(ok(call("auth_is_token_valid", {{"tokenData", token}})), c.valid) << c.seconds_left;
    EXPECT_EQ(ok(call("auth_needs_refresh", {{"tokenData", token}})), c.due) << c.seconds_left;
  }
}

class ProxySignIn : public AccountCommandsTest {};

TEST_F(ProxySignIn, AllowedAccountsAreSavedOthersAreAnswered) {
  std::string data_text = ok(call("perform_api_login_proxy", {{"userCode", kUser}, {"password", kPassword}}));
  json data = json::parse(data_text);
  EXPECT_EQ(data["user"]["user_code"], kUser);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->access_token, data["access_token"]);
  EXPECT_EQ(records::format_rfc3339(saved()->expires_at), at(clock_->now_ms(), 604'800));
  auto sent = cloud_.requests(CloudOp::auth_login);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"password":"12345678","username":"USR100001"})");

  // An account that has not accepted the terms: the data goes to the page, nothing is saved.
  ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
  CloudAccount pending = *cloud_.account(kUser);
  pending.is_allowed = false;
  cloud_.add_account(pending);
  data = json::parse(ok(call("perform_api_login_proxy", {{"userCode", kUser}, {"password", kPassword}})).get<std::string>());
  EXPECT_EQ(data["user"]["is_allowed"], false);
  EXPECT_EQ(saved(), std::nullopt);
  // Sent as typed: blanks and letter case are the cloud's business.
  ok(call("perform_api_login_proxy", {{"userCode", " usr100001 "}, {"password", kPassword}}));
  EXPECT_EQ(cloud_.requests(CloudOp::auth_login).back().json_body()["username"], " usr100001 ");
}

TEST_F(ProxySignIn, AnswersOfTheCloud) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string error;                       // empty: answered
    std::optional<std::string> expires_at;   // of the saved sign-in; none: nothing saved
  } cases[] = {
      {"an expiry beyond any date is held", 200,
       R"({"data":{"access_token":"a","refresh_token":"r","expires_in":9223372036854775807,"user":{"UserCode":"U","UserName":"N","Email":"e","is_allowed":true}}})",
       "", "9999-12-31T23:59:59Z"},
      {"token and no lifetime: 30 days", 200, R"({"data":{"token":"t","user":{"is_allowed":1}}})", "",
       at(clock_->now_ms(), 2'592'000)},
      {"a fractional lifetime: 30 days", 200, R"({"data":{"token":"t","expires_in":3600.5,"is_allowed":true}})", "",
       at(clock_->now_ms(), 2'592'000)},
      {"is_allowed as text falls back to data's", 200,
       R"({"data":{"token":"t","expires_in":60,"is_allowed":true,"user":{"is_allowed":"true"}}})", "",
       at(clock_->now_ms(), 60)},
      {"not allowed", 200, R"({"data":{"token":"t","user":{"IsAllowed":false}}})", "", std::nullopt},
      {"no access token", 200, R"({"data":{"refresh_token":"r","is_allowed":true}})",
       "no access token in the sign-in answer", std::nullopt},
      {"data null", 200, R"({"data":null})", "no access token in the sign-in answer", std::nullopt},
      {"no data", 200, R"({"success":true})", "Login successful but no data found in response", std::nullopt},
      {"another 403", 403, R"({"code":"FORBIDDEN"})", R"(Login API returned error: 403 Forbidden - {"code":"FORBIDDEN"})",
       std::nullopt},
      {"an empty 500", 500, "", "Login API returned error: 500 Internal Server Error - ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
    script(CloudOp::auth_login, answer(c.status, c.body));
    auto got = call("perform_api_login_proxy", {{"userCode", kUser}, {"password", kPassword}});
    if (c.error.empty()) {
      EXPECT_EQ(json::parse(ok(got).get<std::string>()), json::parse(c.body)["data"]);
    } else {
      EXPECT_EQ(error(got), c.error);
    }
    auto t = saved();
    EXPECT_EQ(t ? std::optional<std::string>(records::format_rfc3339(t->expires_at)) : std::nullopt, c.expires_at);
  }
  script(CloudOp::auth_login, answer(200, "<html></html>"));
  EXPECT_EQ(error(call("perform_api_login_proxy", {{"userCode", kUser}, {"password", kPassword}})).rfind("Failed to parse login response: ", 0), 0u);
}

TEST_F(ProxySignIn, RegistrationAndEmailVerification) {
  machine_id_ = "machine-1234";
  echo_.script("/a", {EchoStandIns::text("198.51.100.23\n")});
  echo_.script("/b", {EchoStandIns::dropped()});
  echo_.script("/cdn-cgi/trace", {EchoStandIns::dropped()});
  std::string registered = ok(call("register_user_proxy", {{"userCode", " usr200002 "},
                                                           {"userName", " bobby "},
                                                           {"password", " 87654321 "},
                                                           {"email", "bob@example.com"},
                                                           {"refKod", "  "}}));
  json answer_body = json::parse(registered);
  EXPECT_EQ(answer_body["requiresEmailVerification"], true);
  auto sent = cloud_.requests(CloudOp::user_register);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body(), (json{{"userCode", "USR200002"},
                                       {"userName", "bobby"},
                                       {"password", "87654321"},
                                       {"email", "bob@example.com"},
                                       {"refKod", nullptr},
                                       {"machineId", "machine-1234"},
                                       {"version", "L:12.1.4"},
                                       {"launcherVersion", "12.1.4"},
                                       {"ipAddress", "198.51.100.23"}}));
  EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);

  // Not verified yet: the sign-in answers the cloud's own text, with the verification token.
  std::string refused = ok(call("perform_api_login_proxy", {{"userCode", "USR200002"}, {"password", "87654321"}}));
  json unverified = json::parse(refused);
  EXPECT_EQ(unverified["code"], "EMAIL_NOT_VERIFIED");
  const std::string verification = unverified["verificationToken"];
  EXPECT_EQ(saved(), std::nullopt);

  // A wrong code is a refusal: an error with the cloud's status and words.
  EXPECT_EQ(error(call("verify_email_otp_proxy",
                       {{"userCode", "usr200002"}, {"otp", "000000"}, {"verificationToken", verification}})),
            "Email verification failed: 400 Bad Request - Invalid verification code");
  ok(call("resend_email_otp_proxy", {{"userCode", "usr200002"}, {"verificationToken", verification}}));
  ok(call("change_verification_email_proxy",
          {{"userCode", " usr200002 "}, {"email", " bob2@example.com "}, {"verificationToken", "Bearer " + verification}}));
  const std::string otp = cloud_.email_verification("USR200002")->otp;
  json verified = json::parse(ok(call("verify_email_otp_proxy", {{"userCode", "usr200002"}, {"otp", " " + otp + " "},
                                                                 {"verificationToken", verification}})).get<std::string>());
  EXPECT_EQ(verified["success"], true);
  auto relays = cloud_.requests(CloudOp::change_verification_email);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0].json_body(), (json{{"userCode", "USR200002"}, {"email", "bob2@example.com"}}));
  EXPECT_EQ(relays[0].header("Authorization"), "Bearer " + verification);

  // Verified, but the terms are not accepted yet: answered, not saved; once accepted, saved.
  json data = json::parse(ok(call("perform_api_login_proxy", {{"userCode", "USR200002"}, {"password", "87654321"}})).get<std::string>());
  EXPECT_EQ(data["user"]["email"], "bob2@example.com");
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(ok(call("update_user_is_allowed_in_database",
                    {{"userCode", " USR200002 "}, {"isAllowed", true}, {"accessToken", data["access_token"]}})),
            true);
  EXPECT_EQ(cloud_.account("USR200002")->is_allowed, true);
  ok(call("perform_api_login_proxy", {{"userCode", "USR200002"}, {"password", "87654321"}}));
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->user_code, "USR200002");

  // Without an address from any service, the registration goes on with the loopback one.
  echo_.script("/a", {EchoStandIns::dropped()});
  std::string again = ok(call("register_user_proxy", {{"userCode", "USR200003"}, {"userName", "carol"},
                                                      {"password", "11112222"}, {"email", "carol@example.com"},
                                                      {"refKod", "USR100001"}}));
  EXPECT_EQ(json::parse(again)["success"], true);
  EXPECT_EQ(cloud_.requests(CloudOp::user_register).back().json_body()["ipAddress"], "127.0.0.1");
  // Without a machine identity nothing is sent.
  machine_id_.reset();
  const auto before = cloud_.request_count(CloudOp::user_register);
  EXPECT_EQ(error(call("register_user_proxy", {{"userCode", "USR200004"}, {"userName", "dave1"}, {"password", "11112222"},
                                               {"email", "d@example.com"}})),
            "Failed to resolve hardware Machine ID: Failed to get machine UUID: no machine id");
  EXPECT_EQ(cloud_.request_count(CloudOp::user_register), before);
}

// force_exit_process ends the process at once, but only after a sign-in being written has
// been written whole.
// Where the child of the death test leaves its mark: named after the test's own process,
// which the child (started afresh) knows as its parent.
std::filesystem::path exit_marker(pid_t test_process) {
  return std::filesystem::temp_directory_path() / ("quorvel-force-exit-" + std::to_string(test_process));
}

// In the child: a token write holds its lock while the page asks for the immediate exit.
[[noreturn]] void force_exit_while_writing() {
  const std::filesystem::path marker = exit_marker(::getppid());
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  bool exiting = false;
  std::thread writer([&] {
    auto write = ipc_auth::lock_token_writes();
    std::unique_lock lock(m);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return exiting; });
    std::ofstream(marker) << "whole";  // the write ends while the exit waits for it
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return holding; });
    exiting = true;
  }
  cv.notify_all();
  RecordingShell shell;
  CommandCall c;
  c.name = "force_exit_process";
  c.args = json::object();
  c.origin = local_origin();
  c.answer = [](Result<json>) {};
  invoke_handler(shell, nullptr, std::move(c));
  std::_Exit(3);  // not reached
}

TEST(ForceExit, WaitsForATokenWriteUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto marker = exit_marker(::getpid());
  std::filesystem::remove(marker);
  EXPECT_EXIT(force_exit_while_writing(), ::testing::ExitedWithCode(0), "Force exit process command received");
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

}  // namespace
}  // namespace quorvel::desktop::testing
