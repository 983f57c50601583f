// The commands on the user's cloud record through the dispatcher against the cloud stand-in
// over TLS: reads, the existence check with its retries on the manual clock, the password
// checks, the uniqueness and reference checks, the USDT address, the profile and password
// changes, the status and key reports, registration, and every value percent-encoded.

#include "bin/desktop/commands/credential_commands.hpp"
#include "desktop_account_support.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTrx = "TXYZ1234567890abcdefghijklmnopqrst";  // 34 characters

class UserRecord : public AccountCommandsTest {};

TEST_F(UserRecord, StartupData) {
  sign_in();
  CloudAccount a = *cloud_.account(kUser);
  a.api_saved_at = "2024-02-01 08:00:00";
  a.is_api_key = true;
  cloud_.add_account(a);
  EXPECT_EQ(ok(call("get_user_startup_data", {{"userCode", kUser}})),
            (json{{"password_hash", ""}, {"created_at", "2024-01-15T10:30:00.123Z"},
                  {"api_saved_at", "2024-02-01T08:00:00Z"}, {"is_api_key", true}}));

  struct Case {
    const char* what;
    int status;
    std::string body;
    std::optional<json> answer;
    std::string error;
  } cases[] = {
      {"offsets are made UTC", 200, R"({"success":true,"data":{"createdAt":"2024-01-15T13:30:00+03:00","isApiKey":null,"IsApiKey":1}})",
       json{{"password_hash", ""}, {"created_at", "2024-01-15T10:30:00Z"}, {"api_saved_at", nullptr}, {"is_api_key", true}}, ""},
      {"booleans before integers", 200, R"({"success":true,"data":{"createdAt":"null","isApiKey":0,"is_api_key":true}})",
       json{{"password_hash", ""}, {"created_at", nullptr}, {"api_saved_at", nullptr}, {"is_api_key", true}}, ""},
      {"texts and numbers are no dates or flags", 200, R"({"success":true,"data":{"createdAt":5,"apiSavedAt":"","isApiKey":"1"}})",
       json{{"password_hash", ""}, {"created_at", nullptr}, {"api_saved_at", nullptr}, {"is_api_key", false}}, ""},
      {"success as text", 200, R"({"success":"true","data":{"isApiKey":true}})",
       json{{"password_hash", ""}, {"created_at", nullptr}, {"api_saved_at", nullptr}, {"is_api_key", false}}, ""},
      {"a refusal is an error", 404, R"({"error":"nope"})", std::nullopt,
       R"(API returned non-success status: 404 Not Found - {"error":"nope"})"},
      {"not JSON", 200, "OK", std::nullopt, "Failed to parse API response"},
      {"no data", 200, R"({"success":true})", std::nullopt, "Missing data in API response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script(CloudOp::user_info, answer(c.status, c.body));
    auto got = call("get_user_startup_data", {{"userCode", kUser}});
    if (c.answer) {
      EXPECT_EQ(ok(got), *c.answer);
    } else {
      EXPECT_EQ(error(got), c.error);
    }
  }
}

TEST_F(UserRecord, InfoAndRecord) {
  sign_in();
  EXPECT_EQ(ok(call("get_user_info_from_database", {{"userCode", kUser}})),
            (json{{"userCode", kUser}, {"userName", "alice01"}, {"email", "alice@example.com"}, {"binanceTrx", nullptr},
                  {"userMode", nullptr}, {"isActive", true}, {"isApiKey", false}}));
  json record = ok(call("load_user_info_from_database", {{"userCode", kUser}}));
  EXPECT_EQ(record["user_code"], kUser);
  EXPECT_EQ(record["created_at"], "2024-01-15T10:30:00.123Z");
  EXPECT_EQ(record["password_hash"], "");
  EXPECT_EQ(record["is_active"], true);

  struct Case {
    std::string body;
    json summary;  // isActive, isApiKey, binanceTrx of the summary
    json record;   // is_active, is_api_key, created_at of the record
  } cases[] = {
      {R"({"UserCode":7})", {{"userCode", kUser}, {"isActive", false}, {"isApiKey", false}, {"binanceTrx", nullptr}},
       {{"is_active", nullptr}, {"is_api_key", nullptr}, {"created_at", nullptr}}},
      {R"({"is_active":true,"IsActive":false,"isApiKey":1})", {{"isActive", false}, {"isApiKey", true}},
       {{"is_active", false}, {"is_api_key", true}}},
      {R"({"IsActive":1,"CreatedAt":"2024-01-02T03:04:05+03:00"})", {{"isActive", true}},
       {{"is_active", true}, {"created_at", "2024-01-02T00:04:05Z"}}},
      {R"({"IsActive":2,"CreatedAt":"2024-01-02 03:04:05"})", {{"isActive", false}},
       {{"is_active", false}, {"created_at", nullptr}}},
      {R"({"IsActive":1.0,"is_active":1})", {{"isActive", false}}, {{"is_active", nullptr}}},
      {R"({"IsActive":"1"})", {{"isActive", false}}, {{"is_active", nullptr}}},
      {R"({"BinanceID":"T-id","binance_trx":5})", {{"binanceTrx", "T-id"}}, {{"binance_trx", "T-id"}}},
      {R"({"BinanceID":"T-id","BinanceTRX":"T-trx"})", {{"binanceTrx", "T-trx"}}, {{"binance_trx", "T-trx"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script(CloudOp::user_info, answer(200, c.body));
    json summary = ok(call("get_user_info_from_database", {{"userCode", kUser}}));
    for (const auto& [k, v] : c.summary.items()) EXPECT_EQ(summary[k], v) << k;
    script(CloudOp::user_info, answer(200, c.body));
    json rec = ok(call("load_user_info_from_database", {{"userCode", kUser}}));
    for (const auto& [k, v] : c.record.items()) EXPECT_EQ(rec[k], v) << k;
  }

  script(CloudOp::user_info, answer(404, "{}"));
  EXPECT_EQ(ok(call("load_user_info_from_database", {{"userCode", kUser}})), nullptr);
  script(CloudOp::user_info, answer(404, "{}"));
  EXPECT_EQ(error(call("get_user_info_from_database", {{"userCode", kUser}})), "Failed to get user info: 404 Not Found");
  script(CloudOp::user_info, answer(403, "{}"));
  EXPECT_EQ(error(call("load_user_info_from_database", {{"userCode", kUser}})), "Failed to load user info: 403 Forbidden");
  script(CloudOp::user_info, answer(200, "<html>"));
  EXPECT_EQ(error(call("load_user_info_from_database", {{"userCode", kUser}})).rfind("Failed to parse API response: ", 0), 0u);
}

// The session check reads the record's session flag (else its active flag) and the machine
// of the last sign-in under any of their spellings.
TEST_F(UserRecord, ActiveSession) {
  sign_in();
  struct Case {
    std::string body;
    json answer;
  } cases[] = {
      {R"({"UserCode":"USR01","SessionActive":true,"IsActive":false,"MachineId":"m-1","LastDeviceId":"QV0001","LastLoginAt":"2026-12-18T09:00:00Z"})",
       {{"isActive", true}, {"machineId", "m-1"}, {"userCode", "USR01"}, {"deviceId", "QV0001"}, {"lastLoginAt", "2026-12-18T09:00:00Z"}}},
      {R"({"SessionActive":false,"IsActive":true,"machine_id":"m-2"})",
       {{"isActive", false}, {"machineId", "m-2"}, {"userCode", kUser}, {"deviceId", nullptr}, {"lastLoginAt", nullptr}}},
      {R"({"IsActive":1,"machineId":"m-3"})", {{"isActive", true}, {"machineId", "m-3"}}},
      {R"({"SessionActive":"yes","IsActive":true,"MachineId":7})", {{"isActive", true}, {"machineId", nullptr}}},
      {R"({})", {{"isActive", false}, {"machineId", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script(CloudOp::user_info, answer(200, c.body));
    json got = ok(call("check_user_active_session", {{"userCode", kUser}}));
    for (const auto& [k, v] : c.answer.items()) EXPECT_EQ(got[k], v) << k;
  }
  script(CloudOp::user_info, answer(503, "{}"));
  EXPECT_EQ(error(call("check_user_active_session", {{"userCode", kUser}})), "Failed to check active session: 503 Service Unavailable");
  script(CloudOp::user_info, answer(200, "<html>"));
  EXPECT_EQ(error(call("check_user_active_session", {{"userCode", kUser}})).rfind("Failed to parse API response: ", 0), 0u);
}

// Outside text never adds a parameter: a user code with "&isAdmin=1" stays one value.
TEST_F(UserRecord, EveryQueryValueIsPercentEncoded) {
  const std::string hostile = "USR100001&isAdmin=1#x";
  sign_in();
  cloud_.clear_requests();
  // What each call answers does not matter here: the requests the cloud saw do.
  (void)call("get_user_info_from_database", {{"userCode", hostile}});
  (void)call("get_user_startup_data", {{"userCode", hostile}});
  (void)call("check_user_exists_and_get_dates", {{"userCode", hostile}});
  (void)call("check_ref_kod_exists", {{"refKod", "R&isAdmin=1"}});
  (void)call("check_field_unique_in_database", {{"field", "Email"}, {"value", "a+b c&d=e#f"}});
  (void)call("update_user_login_status_in_database", {{"userCode", hostile}, {"isActive", false}, {"isUser", true}});
  (void)call("update_user_is_allowed_in_database", {{"userCode", hostile}, {"isAllowed", false}});
  (void)call("sync_launcher_version_to_db", {{"userCode", hostile}});
  (void)call("update_user_api_key_status_in_database", {{"userCode", hostile}, {"hasApiKey", false}});
  const auto log = cloud_.requests();
  ASSERT_GE(log.size(), 9u);
  for (const CloudRequest& r : log) {
    SCOPED_TRACE(r.query);
    EXPECT_FALSE(r.params.count("isAdmin"));
    EXPECT_EQ(r.query.find('#'), std::string::npos);
    if (auto code = r.param("userCode")) {
      const std::string lowered = [&] { std::string q = r.query; for (char& ch : q) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); return q; }();
      EXPECT_NE(lowered.find("%26isadmin%3d1%23x"), std::string::npos);
      EXPECT_TRUE(*code == hostile || *code == "USR100001&ISADMIN=1#X");
    }
  }
  auto unique = cloud_.requests(CloudOp::check_unique);
  ASSERT_EQ(unique.size(), 1u);
  EXPECT_EQ(unique[0].query, "op=check-unique&field=Email&value=a%2Bb%20c%26d%3De%23f");
  EXPECT_EQ(unique[0].param("value"), "a+b c&d=e#f");
  EXPECT_EQ(cloud_.requests(CloudOp::check_ref)[0].param("refKod"), "R&isAdmin=1");
}

TEST_F(UserRecord, ExistenceCheckTriesThreeTimes) {
  EXPECT_EQ(ok(call("check_user_exists_and_get_dates", {{"userCode", kUser}})),
            (json{{"exists", true}, {"user_code", kUser}, {"created_at", "2024-01-15T10:30:00.123Z"},
                  {"api_saved_at", nullptr}, {"is_api_key", false}}));
  auto sent = cloud_.requests(CloudOp::user_info).back();
  EXPECT_EQ(sent.header("Authorization"), std::nullopt);
  EXPECT_EQ(sent.param("_t"), std::to_string(clock_->now_ms()));
  EXPECT_EQ(ok(call("check_user_exists_and_get_dates", {{"userCode", "USR999999"}})), (json{{"exists", false}}));
  script(CloudOp::user_info, answer(200, R"({"exists":"true"})"));
  EXPECT_EQ(ok(call("check_user_exists_and_get_dates", {{"userCode", kUser}})), (json{{"exists", false}}));

  // A 404 is not tried again.
  cloud_.clear_requests();
  script(CloudOp::user_info, answer(404, "gone"));
  EXPECT_EQ(ok(call("check_user_exists_and_get_dates", {{"userCode", kUser}})),
            (json{{"exists", false}, {"api_error", true}, {"status", 404}, {"error", "gone"}}));
  EXPECT_EQ(cloud_.request_count(CloudOp::user_info), 1u);

  // Three 503s: three attempts, 300 ms and 600 ms apart on the clock, the same _t in each.
  cloud_.clear_requests();
  script(CloudOp::user_info, answer(503, "busy"), 3);
  auto pending = start("check_user_exists_and_get_dates", {{"userCode", kUser}});
  for (auto wait : {300ms, 600ms}) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(*clock_->next_deadline() - clock_->monotonic(), wait);
    clock_->advance(wait);
  }
  auto got = pending->wait(60s);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, (json{{"exists", false}, {"api_error", true}, {"status", 503}, {"error", "busy"}}));
  auto attempts = cloud_.requests(CloudOp::user_info);
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0].param("_t"), attempts[2].param("_t"));

  // Two failed connections, then an answer.
  cloud_.clear_requests();
  cloud_.script_fault(CloudFault::dropped().on(CloudOp::user_info).times(2));
  pending = start("check_user_exists_and_get_dates", {{"userCode", kUser}});
  for (auto wait : {300ms, 600ms}) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(wait);
  }
  got = pending->wait(60s);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((**got)["exists"], true);
}

TEST_F(UserRecord, PasswordChecksAreTheClouds) {
  CloudAccount inactive;
  inactive.user_code = "USR300003";
  inactive.password = "55556666";
  inactive.user_name = "idle1";
  inactive.email = "idle@example.com";
  inactive.is_active = false;
  cloud_.add_account(inactive);
  struct Case {
    const char* command;
    const char* user;
    const char* password;
    bool answer;
  } cases[] = {
      {"validate_user_credentials_in_database", kUser, kPassword, true},
      {"validate_user_credentials_in_database", kUser, "87654321", false},
      {"is_user_inactive_with_valid_password_in_database", kUser, kPassword, false},
      {"is_user_inactive_with_valid_password_in_database", "USR300003", "55556666", true},
      {"is_user_inactive_with_valid_password_in_database", "USR300003", "00000000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ok(call(c.command, {{"userCode", c.user}, {"password", c.password}})), c.answer)
        << c.command << " " << c.user << " " << c.password;
  }
  auto sent = cloud_.requests(CloudOp::user_login).back().json_body();
  EXPECT_EQ(sent, (json{{"userCode", "USR300003"}, {"password", "00000000"}, {"validateOnly", true}, {"checkInactive", true}}));
  // An unknown user is the cloud's refusal said, never a wrong password.
  EXPECT_EQ(error(call("validate_user_credentials_in_database", {{"userCode", "USR999999"}, {"password", kPassword}})),
            R"(Failed to validate user credentials: API returned non-success status: 404 Not Found - {"code":"USER_NOT_FOUND","error":"User not found","success":false})");
  script(CloudOp::user_login, answer(502, "bad gateway"));
  EXPECT_EQ(error(call("validate_user_credentials_in_database", {{"userCode", kUser}, {"password", kPassword}})),
            "Failed to validate user credentials: API returned non-success status: 502 Bad Gateway - bad gateway");
  script(CloudOp::user_login, answer(200, "x"));
  EXPECT_EQ(error(call("is_user_inactive_with_valid_password_in_database", {{"userCode", kUser}, {"password", kPassword}})),
            "Failed to check inactive user: Failed to parse API response");
}

TEST_F(UserRecord, UserRecordRequestsNeverOverlap) {
  cloud_.hold_requests(CloudOp::user_login);
  auto first = start("validate_user_credentials_in_database", {{"userCode", kUser}, {"password", kPassword}});
  ASSERT_TRUE(quorvel::testing::eventually([&] { return cloud_.requests_held() == 1; }));
  auto second = start("is_user_inactive_with_valid_password_in_database", {{"userCode", kUser}, {"password", kPassword}});
  auto third = start("check_version_compatibility", {{"currentVersion", "1.0.0"}});
  // The second waits for the lock, not at the cloud: one request is held, the others queue.
  EXPECT_FALSE(third->answered_now());
  EXPECT_EQ(cloud_.requests_held(), 1u);
  cloud_.release_requests();
  EXPECT_EQ(**first->wait(60s), true);
  EXPECT_EQ(**second->wait(60s), false);
  EXPECT_EQ((**third->wait(60s))["is_compatible"], true);
}

TEST_F(UserRecord, ChecksAndTheUsdtAddress) {
  sign_in();
  EXPECT_EQ(ok(call("check_field_unique_in_database", {{"field", "Email"}, {"value", "ALICE@example.com"}})), false);
  EXPECT_EQ(ok(call("check_field_unique_in_database", {{"field", "UserName"}, {"value", "nobody"}})), true);
  EXPECT_EQ(ok(call("check_ref_kod_exists", {{"refKod", kUser}})), true);
  EXPECT_EQ(ok(call("check_ref_kod_exists", {{"refKod", "NOPE"}})), false);

  for (const std::string& bad : {kTrx + "x", kTrx.substr(1), "t" + kTrx.substr(1), kTrx.substr(0, 33) + "-",
                                 std::string(""), kTrx.substr(0, 32) + "\xC3\xA9"}) {
    EXPECT_EQ(error(call("update_user_binance_trx_in_database", {{"userCode", kUser}, {"binanceTrx", bad}})),
              "Invalid USDT TRC20 Address");
  }
  EXPECT_EQ(cloud_.request_count(CloudOp::update_trx), 0u);
  EXPECT_EQ(ok(call("update_user_binance_trx_in_database", {{"userCode", " " + std::string(kUser)}, {"binanceTrx", "  " + kTrx + " "}})),
            nullptr);
  EXPECT_EQ(cloud_.requests(CloudOp::update_trx)[0].json_body(), (json{{"userCode", kUser}, {"binanceTrx", kTrx}}));
  EXPECT_EQ(cloud_.account(kUser)->binance_trx, kTrx);
  // The field's name as the cloud calls it.
  EXPECT_EQ(ok(call("check_field_unique_in_database", {{"field", "binanceTrx"}, {"value", kTrx}})), false);
  EXPECT_EQ(cloud_.requests(CloudOp::check_unique).back().param("field"), "BinanceTRX");

  script(CloudOp::update_trx, answer(400, R"({"code":"TRX_TAKEN"})"));
  EXPECT_EQ(error(call("update_user_binance_trx_in_database", {{"userCode", kUser}, {"binanceTrx", kTrx}})),
            R"(Failed to update BinanceTRX: API returned non-success status: 400 Bad Request - {"code":"TRX_TAKEN"})");
  script(CloudOp::update_trx, answer(204, ""));
  EXPECT_EQ(ok(call("update_user_binance_trx_in_database", {{"userCode", kUser}, {"binanceTrx", kTrx}})), nullptr);
  for (const char* c : {"check_field_unique_in_database", "check_ref_kod_exists"}) {
    script(c[6] == 'f' ? CloudOp::check_unique : CloudOp::check_ref, answer(200, R"({"isUnique":"true","exists":"true"})"));
    EXPECT_EQ(ok(call(c, {{"field", "Email"}, {"value", "x"}, {"refKod", "x"}})), false) << c;
  }
  script(CloudOp::check_unique, answer(404, ""));
  EXPECT_EQ(error(call("check_field_unique_in_database", {{"field", "Email"}, {"value", "x"}})), "API returned error: 404 Not Found");
  script(CloudOp::check_ref, answer(404, ""));
  EXPECT_EQ(error(call("check_ref_kod_exists", {{"refKod", "x"}})), "Failed to check ref kod: 404 Not Found");
}

TEST_F(UserRecord, ProfileChangesNeedTheCurrentPassword) {
  sign_in();
  const json base_args = {{"userCode", kUser}, {"email", "alice2@example.com"}};
  json args = base_args;
  args["currentPassword"] = "1234567";
  EXPECT_EQ(error(call("update_user_email_password_in_database", args)),
            "CURRENT_PASSWORD_REQUIRED: Current 8-digit password is required");
  EXPECT_EQ(error(call("update_user_email_password_in_database", base_args)),
            "CURRENT_PASSWORD_REQUIRED: Current 8-digit password is required");
  EXPECT_EQ(cloud_.request_count(CloudOp::user_update) + cloud_.request_count(CloudOp::user_login), 1u);  // the sign-in

  args["currentPassword"] = "99999999";
  EXPECT_EQ(error(call("update_user_email_password_in_database", args)),
            R"(INVALID_CURRENT_PASSWORD: Verification failed (401 Unauthorized): {"attemptsLeft":4,"code":"INVALID_CREDENTIALS","error":"Invalid credentials","isValid":false,"success":false})");
  // Only the signed-in user's record.
  json other = args;
  other["userCode"] = "USR300003";
  other["currentPassword"] = kPassword;
  EXPECT_EQ(error(call("update_user_email_password_in_database", other)), "User code does not match the signed-in user");

  args["currentPassword"] = std::string(" ") + kPassword + " ";
  args["password"] = "   ";
  args["userCode"] = "usr100001";
  std::string done = ok(call("update_user_email_password_in_database", args));
  EXPECT_EQ(json::parse(done)["success"], true);
  auto verify = cloud_.requests(CloudOp::user_login).back().json_body();
  EXPECT_EQ(verify, (json{{"userCode", kUser}, {"password", kPassword}, {"validateOnly", true}}));
  auto update = cloud_.requests(CloudOp::user_update).back();
  EXPECT_EQ(update.json_body(), (json{{"userCode", kUser}, {"UserCode", kUser}, {"email", "alice2@example.com"},
                                      {"currentPassword", kPassword}}));  // a blank new password is not sent
  EXPECT_EQ(update.param("userCode"), kUser);
  EXPECT_EQ(cloud_.account(kUser)->email, "alice2@example.com");
  EXPECT_EQ(saved()->email, "alice2@example.com");
  EXPECT_EQ(state_->binance_client->addresses->user_email(), "alice2@example.com");

  // The cloud's answer decides the rest: a new token, or a new verification (signed out here).
  script(CloudOp::user_update, answer(200, R"({"success":true,"accessToken":null,"token":"ignored","refreshToken":"r-new"})"));
  const std::string access = saved()->access_token;
  ok(call("update_user_email_password_in_database", args));
  EXPECT_EQ(saved()->access_token, access);
  EXPECT_EQ(saved()->refresh_token, "r-new");
  script(CloudOp::user_update, answer(200, ""));
  EXPECT_EQ(ok(call("update_user_email_password_in_database", args)), "{\"success\":true}");
  script(CloudOp::user_update, answer(200, R"({"requiresEmailVerification":true})"));
  EXPECT_EQ(ok(call("update_user_email_password_in_database", args)), R"({"requiresEmailVerification":true})");
  EXPECT_EQ(saved(), std::nullopt);

  // The lock at the cloud speaks for itself.
  sign_in();
  cloud_.add_account([&] { CloudAccount a = *cloud_.account(kUser); a.locked = true; return a; }());
  EXPECT_EQ(error(call("update_user_email_password_in_database", args)),
            R"(ACCOUNT_LOCKED: {"code":"ACCOUNT_LOCKED","error":"Account locked after 5 failed sign-in attempts","success":false})");
}

// The cloud's answer to a profile update may come back after the user signed out, or after
// another user signed in: the local follow-up belongs to the sign-in the update started
// from, and must neither bring it back nor change or end the one saved now.
TEST_F(UserRecord, AProfileUpdateInFlightLeavesALaterSignOutOrSignInStanding) {
  CloudAccount other;
  other.user_code = "USR100002";
  other.password = "87654321";
  other.user_name = "bob0001";
  other.email = "bob@example.com";
  cloud_.add_account(other);
  const json args = {{"userCode", kUser}, {"email", "alice2@example.com"}, {"currentPassword", kPassword}};

  struct Case {
    const char* name;
    const char* cloud_answer;
    bool sign_in_again;  // else the user signs out while the update is in flight
  };
  for (const Case& c : {Case{"sign-out", R"({"success":true,"accessToken":"a-new"})", false},
                        Case{"another sign-in", R"({"success":true,"accessToken":"a-new"})", true},
                        Case{"another sign-in, new verification", R"({"requiresEmailVerification":true})", true}}) {
    SCOPED_TRACE(c.name);
    sign_in();
    script(CloudOp::user_update, answer(200, c.cloud_answer));
    cloud_.hold_requests(CloudOp::user_update);
    auto update = start("update_user_email_password_in_database", args);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return cloud_.requests_held() == 1; }));

    json now_saved = nullptr;
    if (c.sign_in_again) {
      now_saved = sign_in(other.user_code, other.password);
    } else {
      EXPECT_EQ(ok(call("auth_logout")), nullptr);
    }
    cloud_.release_requests();
    auto answered = update->wait(std::chrono::seconds(60));
    ASSERT_TRUE(answered.has_value());
    ok(std::move(*answered));
    EXPECT_EQ(ok(call("auth_load_token")), now_saved);
    // The other user's notices of a changed address do not go to the first user's new one.
    if (c.sign_in_again) {
      EXPECT_NE(state_->binance_client->addresses->user_email(), "alice2@example.com");
    }
    state_->binance_client->addresses->set_user_email(std::nullopt);
    ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
  }
}

// A renewal that finds another user signed in by the time its answer arrives hands back that
// user's sign-in; the key-status and password updates of the first user go on with their own
// token and never present the other user's.
TEST_F(UserRecord, AnUpdateWhoseRenewalMetAnotherSignInKeepsItsOwnToken) {
  struct Case {
    const char* command;
    json args;
    CloudOp op;
  };
  for (const Case& c : {Case{"update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", true}},
                             CloudOp::update_status},
                        Case{"update_user_password_in_database",
                             {{"userCode", kUser}, {"password", "12345678"}, {"currentPassword", kPassword}},
                             CloudOp::user_update}}) {
    SCOPED_TRACE(c.command);
    saved_token("a-old", 3'600);  // due for renewal, still valid
    script(CloudOp::auth_refresh, answer(200, R"({"success":true,"data":{"access_token":"a-new","expires_in":3600}})"));
    cloud_.hold_requests(CloudOp::auth_refresh);
    auto update = start(c.command, c.args);
    ASSERT_TRUE(quorvel::testing::eventually([&] { return cloud_.requests_held() == 1; }));
    saved_token("b-other", 7 * 86'400, "USR100002");  // another user signs in meanwhile
    cloud_.release_requests();
    auto answered = update->wait(std::chrono::seconds(60));
    ASSERT_TRUE(answered.has_value());
    (void)*answered;  // the cloud judges the old token; only what was presented matters here
    ASSERT_FALSE(cloud_.requests(c.op).empty());
    EXPECT_EQ(cloud_.requests(c.op).back().header("Authorization"), "Bearer a-old");
    EXPECT_EQ(saved()->user_code, "USR100002");
  }
}

TEST_F(UserRecord, ATokenGoesAsACookieOnlyInCookieForm) {
  struct Case {
    const char* token;
    const char* header;
    const char* value;
  } cases[] = {
      {"session=abc123", "Cookie", "session=abc123"},
      {"dGVzdHRva2Vu==", "Authorization", "Bearer dGVzdHRva2Vu=="},
      {"plain-token", "Authorization", "Bearer plain-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    saved_token(c.token, 3 * 86'400);
    cloud_.clear_requests();
    ok(call("update_user_email_password_in_database",
            {{"userCode", kUser}, {"email", "alice@example.com"}, {"currentPassword", kPassword}}));
    ok(call("update_user_password_in_database", {{"userCode", kUser}, {"password", "12345678"}, {"currentPassword", kPassword}}));
    ok(call("update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", true}}));
    for (CloudOp op : {CloudOp::user_update, CloudOp::update_status}) {
      for (const CloudRequest& r : cloud_.requests(op)) {
        EXPECT_EQ(r.header(c.header), c.value);
        EXPECT_EQ(r.status, 200) << r.refusal;
      }
    }
  }
}

TEST_F(UserRecord, PasswordUpdate) {
  const json args = {{"userCode", kUser}, {"password", "24682468"}};
  EXPECT_EQ(error(call("update_user_password_in_database", args)),
            "Failed to update user password in database: No auth token found, please login first");
  sign_in();
  EXPECT_EQ(error(call("update_user_password_in_database", args)),
            "CURRENT_PASSWORD_REQUIRED: Current 8-digit password is required");
  json other = args;
  other["userCode"] = "USR300003";
  other["currentPassword"] = kPassword;
  EXPECT_EQ(error(call("update_user_password_in_database", other)),
            "Failed to update user password in database: User code does not match the signed-in user");
  json with_current = args;
  with_current["currentPassword"] = kPassword;
  EXPECT_EQ(ok(call("update_user_password_in_database", with_current)), "User password updated in database successfully");
  EXPECT_EQ(cloud_.account(kUser)->password, "24682468");
  sign_in(kUser, "24682468");

  // A token about to end is renewed first.
  clock_->advance(std::chrono::seconds(604'800 - 3600));
  with_current["currentPassword"] = "24682468";
  with_current["password"] = "13571357";
  ok(call("update_user_password_in_database", with_current));
  EXPECT_EQ(cloud_.request_count(CloudOp::auth_refresh), 1u);
  EXPECT_EQ(cloud_.requests(CloudOp::user_update).back().header("Authorization"), "Bearer " + saved()->access_token);
  script(CloudOp::user_update, answer(500, "down"));
  with_current["currentPassword"] = "13571357";
  EXPECT_EQ(error(call("update_user_password_in_database", with_current)),
            "Failed to update user password in database: API returned non-success status: 500 Internal Server Error - down");
}

TEST_F(UserRecord, AgreementFlag) {
  sign_in();
  records::TokenData t = *saved();
  t.is_allowed = false;
  save(t);
  EXPECT_EQ(ok(call("update_user_is_allowed_in_database", {{"userCode", " usr100001 "}, {"isAllowed", false}})), true);
  EXPECT_FALSE(saved()->is_allowed);
  EXPECT_EQ(ok(call("update_user_is_allowed_in_database", {{"userCode", " usr100001 "}, {"isAllowed", true}})), true);
  EXPECT_TRUE(saved()->is_allowed);
  auto sent = cloud_.requests(CloudOp::update_status).back();
  EXPECT_EQ(sent.json_body(), (json{{"userCode", "usr100001"}, {"UserCode", "usr100001"}, {"isAllowed", true}}));
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + t.access_token);
  script(CloudOp::update_status, answer(403, "no"));
  EXPECT_EQ(error(call("update_user_is_allowed_in_database", {{"userCode", kUser}, {"isAllowed", true}})),
            "Failed to update IsAllowed: no");
}

TEST_F(UserRecord, KeyStatusReports) {
  EXPECT_EQ(error(call("update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", true}})),
            "Failed to update API key status: No auth token found, please login first");
  sign_in();
  EXPECT_EQ(error(call("update_user_api_key_status_in_database",
                       {{"userCode", kUser}, {"hasApiKey", true}, {"binanceTrx", "t" + kTrx.substr(1)}})),
            "Invalid USDT TRC20 Address");
  EXPECT_EQ(ok(call("update_user_api_key_status_in_database",
                    {{"userCode", "usr100001"}, {"hasApiKey", true}, {"binanceTrx", " " + kTrx + " "}})),
            nullptr);
  auto sent = cloud_.requests(CloudOp::update_status).back();
  EXPECT_EQ(sent.json_body(), (json{{"userCode", kUser}, {"UserCode", kUser}, {"hasApiKey", true}, {"binanceTrx", kTrx}}));
  EXPECT_EQ(sent.param("userCode"), kUser);
  EXPECT_TRUE(cloud_.account(kUser)->is_api_key);
  // Without keys the address is not checked, and blanks send none.
  ok(call("update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", false}, {"binanceTrx", "bad"}}));
  EXPECT_EQ(cloud_.requests(CloudOp::update_status).back().json_body()["binanceTrx"], "bad");
  ok(call("update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", false}, {"binanceTrx", "  "}}));
  EXPECT_FALSE(cloud_.requests(CloudOp::update_status).back().json_body().contains("binanceTrx"));

  // A 401 is followed at once by a second attempt with the token the renewal gives.
  script(CloudOp::update_status, answer(401, "who"));
  ok(call("update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", true}}));
  script(CloudOp::update_status, answer(401, "who"), 2);
  EXPECT_EQ(error(call("update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", true}})),
            "Failed to update API key status: API returned non-success status: 401 Unauthorized - who");

  // No answer twice: one 1.5 s pause on the clock, then the error naming both attempts.
  cloud_.script_fault(CloudFault::dropped().on(CloudOp::update_status).times(2));  // a fresh client each attempt
  auto pending = start("update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", true}});
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_EQ(*clock_->next_deadline() - clock_->monotonic(), 1500ms);
  clock_->advance(1500ms);
  auto got = pending->wait(60s);
  ASSERT_TRUE(got && !got->ok());
  EXPECT_EQ(got->error().rfind("Failed to update API key status: Failed to send request to backend API: ", 0), 0u) << got->error();
  EXPECT_NE(got->error().find(" (after 2 attempts)"), std::string::npos);

  // An expired token that cannot be renewed is not sent.
  clock_->advance(std::chrono::hours(24 * 8));
  cloud_.expire_refresh_tokens(kUser);
  EXPECT_EQ(error(call("update_user_api_key_status_in_database", {{"userCode", kUser}, {"hasApiKey", true}})),
            "Failed to update API key status: Auth token expired, please login again");
}

// The credential commands tell the user's cloud record when keys come and go.
TEST_F(UserRecord, CredentialCommandsReportTheKeyStatus) {
  sign_in();
  register_credential_commands(account_credential_deps(*state_, context_));
  EXPECT_EQ(ok(call("save_credentials", {{"apiKey", std::string(64, 'k')}, {"secretKey", std::string(64, 's')}})),
            "Credentials saved successfully");
  EXPECT_EQ(ok(call("migrate_legacy_credentials", {{"userCode", "usr100001"}})), true);
  ASSERT_EQ(cloud_.request_count(CloudOp::update_status), 1u);
  EXPECT_EQ(cloud_.requests(CloudOp::update_status)[0].json_body(),
            (json{{"userCode", kUser}, {"UserCode", kUser}, {"hasApiKey", true}}));
  EXPECT_TRUE(cloud_.account(kUser)->is_api_key);
  EXPECT_EQ(ok(call("delete_user_api_credentials", {{"userCode", kUser}})), "User API credentials deleted");
  ASSERT_EQ(cloud_.request_count(CloudOp::update_status), 2u);
  EXPECT_EQ(cloud_.requests(CloudOp::update_status)[1].json_body()["hasApiKey"], false);
  EXPECT_FALSE(cloud_.account(kUser)->is_api_key);
  // A report the cloud refuses is not the command's failure.
  script(CloudOp::update_status, answer(500, "down"));
  EXPECT_EQ(ok(call("delete_user_api_credentials", {{"userCode", kUser}})), "User API credentials deleted");
}

TEST_F(UserRecord, LoginStatusAndLauncherVersion) {
  sign_in();
  json answer1 = ok(call("update_user_login_status_in_database",
                         {{"userCode", "usr100001"}, {"isActive", true}, {"isUser", true}, {"ipAddress", " 10.0.0.1 "},
                          {"deviceId", "QV0001"}}));
  EXPECT_EQ(answer1, (json{{"oldIp", nullptr}, {"newIp", "10.0.0.1"}}));
  auto sent = cloud_.requests(CloudOp::update_status).back();
  EXPECT_EQ(sent.json_body(), (json{{"userCode", kUser}, {"UserCode", kUser}, {"isActive", true}, {"isUser", true},
                                    {"force", false}, {"version", "L:12.1.4"}, {"launcherVersion", "12.1.4"},
                                    {"ipAddress", "10.0.0.1"}, {"deviceId", "QV0001"}, {"machineId", "machine-1234"}}));
  // The next report learns the address it replaces; the exchange client keeps both.
  echo_.script("/a", {EchoStandIns::text("203.0.113.50")});
  echo_.script("/b", {EchoStandIns::held("203.0.113.51")});
  echo_.script("/cdn-cgi/trace", {EchoStandIns::held("ip=203.0.113.52")});
  json answer2 = ok(call("update_user_login_status_in_database",
                         {{"userCode", kUser}, {"isActive", true}, {"isUser", true}, {"ipAddress", "010.0.0.1"},
                          {"version", "c:2.0.0"}}));
  echo_.release();
  EXPECT_EQ(answer2, (json{{"oldIp", "10.0.0.1"}, {"newIp", "203.0.113.50"}}));
  EXPECT_EQ(state_->binance_client->addresses->current_ip(), "203.0.113.50");
  EXPECT_EQ(state_->binance_client->addresses->previous_ip(), "10.0.0.1");
  EXPECT_EQ(cloud_.requests(CloudOp::update_status).back().json_body()["version"], "c:2.0.0");

  // Inactive without an address: none is looked up or sent.
  const int lookups = echo_.served("/a");
  json answer3 = ok(call("update_user_login_status_in_database", {{"userCode", kUser}, {"isActive", false}, {"isUser", false},
                                                                  {"version", "null"}}));
  EXPECT_EQ(answer3["newIp"], nullptr);
  EXPECT_EQ(echo_.served("/a"), lookups);
  json body3 = cloud_.requests(CloudOp::update_status).back().json_body();
  EXPECT_FALSE(body3.contains("ipAddress"));
  EXPECT_FALSE(body3.contains("version"));
  EXPECT_EQ(body3["force"], true);
  script(CloudOp::update_status, answer(500, "down"));
  EXPECT_EQ(error(call("update_user_login_status_in_database", {{"userCode", kUser}, {"isActive", false}, {"isUser", false}})),
            "Failed to update login status: API returned non-success status: 500 Internal Server Error - down");

  // The launcher version: at most once in ten seconds per user code.
  EXPECT_EQ(ok(call("sync_launcher_version_to_db", {{"userCode", "   "}})), true);  // the saved sign-in's user
  cloud_.clear_requests();
  EXPECT_EQ(ok(call("sync_launcher_version_to_db", {{"userCode", " usr100001 "}})), true);
  EXPECT_EQ(cloud_.request_count(CloudOp::update_status), 0u);
  clock_->advance(11s);
  EXPECT_EQ(ok(call("sync_launcher_version_to_db", {{"userCode", kUser}, {"deviceId", "  "}})), true);
  ASSERT_EQ(cloud_.request_count(CloudOp::update_status), 1u);
  EXPECT_EQ(cloud_.requests(CloudOp::update_status)[0].json_body(),
            (json{{"userCode", kUser}, {"UserCode", kUser}, {"launcherVersion", "12.1.4"}, {"version", "L:12.1.4"}}));
  clock_->advance(11s);
  script(CloudOp::update_status, answer(500, "down"));
  EXPECT_EQ(ok(call("sync_launcher_version_to_db", {{"userCode", kUser}})), false);
  EXPECT_EQ(ok(call("sync_launcher_version_to_db", {{"userCode", kUser}})), true);  // a refusal records no time
  EXPECT_EQ(cloud_.request_count(CloudOp::update_status), 3u);
  ASSERT_TRUE(ipc_auth::delete_auth_token().ok());
  EXPECT_EQ(ok(call("sync_launcher_version_to_db", json::object())), false);
}

// The public-address lookup can take seconds: it runs before the user-record lock is taken.
TEST_F(UserRecord, TheAddressLookupHoldsNoLock) {
  sign_in();
  for (const char* path : {"/a", "/b"}) echo_.script(path, {EchoStandIns::held("203.0.113.60")});
  echo_.script("/cdn-cgi/trace", {EchoStandIns::held("ip=203.0.113.60")});
  auto status = start("update_user_login_status_in_database", {{"userCode", kUser}, {"isActive", true}, {"isUser", true}});
  ASSERT_TRUE(echo_.wait_for("/a", 1) && echo_.wait_for("/b", 1) && echo_.wait_for("/cdn-cgi/trace", 1));
  EXPECT_FALSE(state_->user_record_lock->is_locked());
  EXPECT_EQ(ok(call("check_version_compatibility", {{"currentVersion", "1.0.0"}}))["is_compatible"], true);
  echo_.release();
  auto got = status->wait(60s);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((**got)["newIp"], "203.0.113.60");
}

TEST_F(UserRecord, Registration) {
  const json valid = {{"userCode", " usr123456 "}, {"userName", "çağrı"}, {"password", " 12121212 "},
                      {"email", " new@example.com "}, {"binanceTrx", "  "}, {"machineId", "from-page"},
                      {"refKod", " usr100001 "}, {"version", "v12.1.4"}, {"ipAddress", " 192.0.2.7 "}};
  EXPECT_EQ(ok(call("save_user_info_to_database", valid)), "User information saved to database successfully");
  EXPECT_EQ(cloud_.requests(CloudOp::user_register).back().body,
            R"({"UserCode":"USR123456","binanceTrx":null,"email":"new@example.com","ipAddress":"192.0.2.7","launcherVersion":"12.1.4","machineId":"machine-1234","password":"12121212","refKod":"USR100001","userCode":"USR123456","userName":"çağrı","version":"L:12.1.4"})");

  struct Case {
    const char* key;
    json value;
    std::string error;
  } cases[] = {
      {"userCode", "USR12345A", "Invalid UserCode"},
      {"userCode", "USR12345", "Invalid UserCode"},
      {"userName", "ççççççç", "Invalid Username"},  // 14 bytes
      {"userName", "abcd", "Invalid Username"},
      {"password", "1234567", "Invalid Password"},
      {"password", "1234567a", "Invalid Password"},
      {"binanceTrx", "t" + kTrx.substr(1), "Invalid USDT TRC20 Address"},
  };
  const auto sent = cloud_.request_count(CloudOp::user_register);
  for (const auto& c : cases) {
    json args = valid;
    args[c.key] = c.value;
    EXPECT_EQ(error(call("save_user_info_to_database", args)), c.error) << c.key;
  }
  EXPECT_EQ(cloud_.request_count(CloudOp::user_register), sent);

  // No address given and none found: refused before sending.
  json no_ip = valid;
  no_ip["userCode"] = "USR123457";
  no_ip["userName"] = "other1";
  no_ip["email"] = "o@example.com";
  no_ip["ipAddress"] = "2001:db8::1";
  echo_.script("/a", {EchoStandIns::dropped()});
  echo_.script("/b", {EchoStandIns::text("not an address")});
  echo_.script("/cdn-cgi/trace", {EchoStandIns::text("fl=1\nts=2\n")});
  EXPECT_EQ(error(call("save_user_info_to_database", no_ip)),
            "Active internet connection is required to resolve IPv4 address for registration.");
  EXPECT_EQ(echo_.served("/a"), 2);  // the race and the fallback
  echo_.script("/a", {EchoStandIns::text("198.51.100.4")});
  EXPECT_EQ(ok(call("save_user_info_to_database", no_ip)), "User information saved to database successfully");
  EXPECT_EQ(cloud_.requests(CloudOp::user_register).back().json_body()["ipAddress"], "198.51.100.4");
  // The cloud refuses a taken user code.
  EXPECT_EQ(error(call("save_user_info_to_database", no_ip)),
            R"(Registration failed: {"code":"USER_EXISTS","error":"UserCode already registered","success":false})");
  machine_id_.reset();
  EXPECT_EQ(error(call("save_user_info_to_database", valid)),
            "Failed to resolve hardware Machine ID: Failed to get machine UUID: no machine id");
}

TEST_F(UserRecord, SmallCommands) {
  struct Case {
    const char* version;
    std::optional<bool> compatible;
    std::string error;
  } cases[] = {{"1.0.0", true, ""},  {"0.9.9", false, ""}, {"12.1.4", true, ""}, {"+1.0.0", true, ""},
               {"1.0", {}, "Invalid version format: 1.0"}, {"1.x.0", {}, "Invalid minor version"},
               {" 1.0.0", {}, "Invalid major version"},    {"1.0.0.0", {}, "Invalid version format: 1.0.0.0"}};
  for (const auto& c : cases) {
    auto got = call("check_version_compatibility", {{"currentVersion", c.version}});
    if (c.compatible) {
      EXPECT_EQ(ok(got), (json{{"is_compatible", *c.compatible}, {"current_version", c.version},
                              {"minimum_version", "1.0.0"}, {"download_url", ""}}));
    } else {
      EXPECT_EQ(error(got), c.error);
    }
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error(call("initialize_mssql_database")), "Backend API kullanılmalı - db_config.enc gerekli değil");
  }
}

class PublicAddress : public AccountCommandsTest {
 protected:
  using S = EchoStandIns;
  Result<json> external_ip() { return call("get_external_ip"); }
};

TEST_F(PublicAddress, TheFirstSuccessWins) {
  struct Case {
    const char* what;
    std::vector<S::Step> a, b, c;
    const char* release_after;  // the held answers go once this path has been asked ("": after the answer)
    json address;
  } cases[] = {
      // The held answers go only after the command has answered.
      {"a trace answer", {S::held("198.51.100.1")}, {S::held("192.0.2.44")}, {S::text("fl=1\r\nip=203.0.113.7\r\nts=2\r\n")},
       "", "203.0.113.7"},
      {"a fast failure does not win", {S::dropped(), S::dropped()}, {S::held("192.0.2.44\n")}, {S::held("fl=1\n")}, "/a",
       "192.0.2.44"},
      {"an error page does not win", {S::text("<html>busy</html>", 503), S::dropped()}, {S::held("192.0.2.45")},
       {S::held("x")}, "/a", "192.0.2.45"},
      {"a trace without an ip line does not win", {S::held("198.51.100.2")}, {S::held("junk")}, {S::text("fl=1\nts=2\n")},
       "/cdn-cgi/trace", "198.51.100.2"},
      {"an IPv6 trace does not win", {S::held("198.51.100.3")}, {S::dropped()}, {S::text("ip=2001:db8::1\n")},
       "/cdn-cgi/trace", "198.51.100.3"},
      {"all three fail: the fallback asks the first again", {S::dropped(), S::text("198.51.100.8 ")}, {S::dropped()},
       {S::text("ip=010.1.2.3")}, "", "198.51.100.8"},
      {"nothing anywhere", {S::dropped()}, {S::dropped()}, {S::dropped()}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EchoStandIns echo;
    env_.set("QUORVEL_PUBLIC_IP_ECHO_URL_1", echo.base_url() + "/a")
        .set("QUORVEL_PUBLIC_IP_ECHO_URL_2", echo.base_url() + "/b")
        .set("QUORVEL_PUBLIC_IP_TRACE_URL", echo.base_url());
    echo.script("/a", c.a);
    echo.script("/b", c.b);
    echo.script("/cdn-cgi/trace", c.c);
    auto pending = start("get_external_ip", json::object());
    if (*c.release_after) {
      ASSERT_TRUE(echo.wait_for(c.release_after, 1));
      ASSERT_TRUE(echo.wait_for("/a", 1) && echo.wait_for("/b", 1) && echo.wait_for("/cdn-cgi/trace", 1));
      echo.release();
    }
    auto got = pending->wait(60s);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(**got, c.address);
    echo.release();
  }
}

TEST_F(PublicAddress, TheRaceHasTenSecondsThenTheFallback) {
  echo_.script("/a", {S::held("198.51.100.1"), S::text("198.51.100.9")});
  echo_.script("/b", {S::held("198.51.100.2")});
  echo_.script("/cdn-cgi/trace", {S::held("ip=198.51.100.3")});
  auto pending = start("get_external_ip", json::object());
  ASSERT_TRUE(echo_.wait_for("/a", 1) && echo_.wait_for("/b", 1) && echo_.wait_for("/cdn-cgi/trace", 1));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(9999ms);
  EXPECT_FALSE(pending->answered_now());
  clock_->advance(1ms);
  auto got = pending->wait(60s);
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, "198.51.100.9");  // the fallback's answer: the race was given up
  EXPECT_EQ(echo_.served("/a"), 2);
  echo_.release();
}

}  // namespace
}  // namespace quorvel::desktop::testing
