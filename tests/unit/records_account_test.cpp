// Sign-in records of the desktop program: the login answer's data, the refresh answer, the
// user row written for the interface, and the desktop side of the token and key records.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "records/account.hpp"
#include "records/binance_credentials.hpp"
#include "records/token_data.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

using Case = quorvel::testing::ReadCase;
using quorvel::testing::expect_read_outcome;
using quorvel::testing::read_case_name;

constexpr const char* kUser = R"({"user_code":"U1","user_name":"Ada","email":"a@x.io"})";

std::string login_with(const std::string& user, const std::string& expires = "3600") {
  return R"({"access_token":"acc","refresh_token":"ref","expires_in":)" + expires +
         R"(,"user":)" + user + "}";
}

// The login data arrives as a member of an already parsed answer.
class LoginDataFromValue : public quorvel::testing::ReadTable {};

TEST_P(LoginDataFromValue, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  expect_read_outcome(deserialize_login_data(nlohmann::json::parse(c.text)), c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginDataFromValue,
    ::testing::Values(
        Case{"minimal", login_with(kUser), nullptr},
        Case{"pascal_case_user",
             login_with(R"({"UserCode":"U1","UserName":"Ada","Email":"a@x.io","BinanceTRX":"T",)"
                        R"("UserMode":"m","IsApiKey":true,"ApiSavedAt":"x","CreatedAt":"y"})"),
             nullptr},
        Case{"user_code_twice",
             login_with(R"({"user_code":"U1","UserCode":"U1","user_name":"Ada","email":"e"})"),
             "duplicate field `user_code`"},
        Case{"is_api_key_number_one",
             login_with(R"({"user_code":"U","user_name":"N","email":"e","IsApiKey":1})"),
             "invalid type: integer `1`, expected a boolean"},
        Case{"is_api_key_null",
             login_with(R"({"user_code":"U","user_name":"N","email":"e","is_api_key":null})"),
             "invalid type: null, expected a boolean"},
        Case{"binance_trx_number",
             login_with(R"({"user_code":"U","user_name":"N","email":"e","binance_trx":5})"),
             "invalid type: integer `5`, expected a string"},
        Case{"user_array_of_three", login_with(R"(["U","N","e"])"), nullptr},
        Case{"user_array_of_two", login_with(R"(["U","N"])"),
             "invalid length 2, expected struct UserData with 8 elements"},
        Case{"user_array_of_nine",
             login_with(R"(["U","N","e",null,null,false,null,null,1])"),
             "invalid length 9, expected fewer elements in array"},
        Case{"user_null", login_with("null"),
             "invalid type: null, expected struct UserData"},
        Case{"user_missing", R"({"access_token":"a","refresh_token":"r","expires_in":1})",
             "missing field `user`"},
        Case{"user_without_email", login_with(R"({"user_code":"U","user_name":"N"})"),
             "missing field `email`"},
        Case{"expires_in_text", login_with(kUser, "\"3600\""),
             "invalid type: string \"3600\", expected i64"},
        Case{"expires_in_fraction", login_with(kUser, "3600.0"),
             "invalid type: floating point `3600.0`, expected i64"},
        Case{"expires_in_exponent", login_with(kUser, "36e2"),
             "invalid type: floating point `3600.0`, expected i64"},
        Case{"expires_in_above_range", login_with(kUser, "9223372036854775808"),
             "invalid value: integer `9223372036854775808`, expected i64"},
        Case{"expires_in_negative", login_with(kUser, "-1"), nullptr},
        Case{"others_skipped",
             R"({"x":{"deep":[1,{"y":null}]},"access_token":"a","refresh_token":"r",)"
             R"("expires_in":0,"user":{"user_code":"U","z":[[]],"user_name":"N","email":"e"}})",
             nullptr},
        Case{"array_form", R"(["a","r",7,["U","N","e"]])", nullptr},
        Case{"array_of_three", R"(["a","r",7])",
             "invalid length 3, expected struct LoginData with 4 elements"},
        Case{"text_value", R"("token")",
             "invalid type: string \"token\", expected struct LoginData"}),
    read_case_name);

TEST(LoginData, UserFieldsReadUnderEveryKey) {
  auto pascal = deserialize_login_data(nlohmann::json::parse(login_with(
      R"({"UserCode":"U1","UserName":"Ada","Email":"a@x.io","BinanceTRX":"T",)"
      R"("UserMode":"m","IsApiKey":true,"ApiSavedAt":"2024-05-01","CreatedAt":"2023"})")));
  ASSERT_TRUE(pascal.ok()) << pascal.error();
  const UserData expected{"U1", "Ada", "a@x.io", "T", "m", true, "2024-05-01", "2023"};
  EXPECT_EQ(pascal->user, expected);
  EXPECT_EQ(pascal->access_token, "acc");
  EXPECT_EQ(pascal->refresh_token, "ref");
  EXPECT_EQ(pascal->expires_in, 3600);

  auto camel_flag = deserialize_login_data(nlohmann::json::parse(
      login_with(R"({"user_code":"U","user_name":"N","email":"e","isApiKey":true})")));
  ASSERT_TRUE(camel_flag.ok()) << camel_flag.error();
  EXPECT_TRUE(camel_flag->user.is_api_key);

  // Defaults: no flag reads false, a null text reads as no value.
  auto plain = deserialize_login_data(nlohmann::json::parse(
      login_with(R"({"user_code":"U","user_name":"N","email":"e","binance_trx":null})")));
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(plain->user, (UserData{"U", "N", "e", std::nullopt, std::nullopt, false,
                                   std::nullopt, std::nullopt}));

  auto negative = deserialize_login_data(nlohmann::json::parse(login_with(kUser, "-1")));
  ASSERT_TRUE(negative.ok());
  EXPECT_EQ(negative->expires_in, -1);
}

// From text the failures end with their place; a repeated key is caught even where a parsed
// value would have kept only one of them.
class LoginDataFromText : public quorvel::testing::ReadTable {};

TEST_P(LoginDataFromText, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  expect_read_outcome(parse_login_data(c.text), c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginDataFromText,
    ::testing::Values(
        Case{"same_key_twice",
             R"({"access_token":"a","access_token":"b"})",
             "duplicate field `access_token` at line 1 column 34"},
        Case{"user_code_twice_in_user",
             "{\"user\":{\"UserCode\":\"U\",\n\"user_code\":\"U\"}}",
             "duplicate field `user_code` at line 2 column 11"},
        Case{"trailing_text", login_with(kUser) + " x",
             "trailing characters at line 1 column 125"},
        Case{"whitespace_around", " \n" + login_with(kUser) + "\n ", nullptr}),
    read_case_name);

class RefreshResponseRead : public quorvel::testing::ReadTable {};

TEST_P(RefreshResponseRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  expect_read_outcome(parse_refresh_response(c.text), c);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshResponseRead,
    ::testing::Values(
        Case{"only_success_false", R"({"success":false})", nullptr},
        Case{"no_success", R"({"error":"x"})", "missing field `success` at line 1 column 13"},
        Case{"success_null", R"({"success":null})",
             "invalid type: null, expected a boolean at line 1 column 15"},
        Case{"data_null", R"({"success":true,"data":null})", nullptr},
        Case{"data_without_expires_in", R"({"success":true,"data":{"access_token":"t"}})",
             "missing field `expires_in` at line 1 column 43"},
        Case{"data_expires_in_fraction",
             R"({"success":true,"data":{"access_token":"t","expires_in":1.5}})",
             "invalid type: floating point `1.5`, expected i64 at line 1 column 59"},
        Case{"array_of_one", R"([true])",
             "invalid length 1, expected struct RefreshResponse with 4 elements at line 1 "
             "column 6"},
        Case{"array_of_four_nulls", R"([true,null,null,null])", nullptr},
        Case{"array_of_five", R"([true,null,null,null,null])",
             "trailing characters at line 1 column 22"},
        Case{"code_twice", R"({"success":false,"code":"A","code":"B"})",
             "duplicate field `code` at line 1 column 34"},
        Case{"others_skipped",
             R"({"meta":{"a":[1,2,{"b":null}]},"success":true,"trace":[["x"]],)"
             R"("data":{"access_token":"t","expires_in":604800,"extra":{}}})",
             nullptr},
        Case{"number", "5", "invalid type: integer `5`, expected struct RefreshResponse at line 1 "
                            "column 1"},
        Case{"empty", "", "EOF while parsing a value at line 1 column 0"}),
    read_case_name);

TEST(RefreshResponse, FieldsAsRead) {
  auto ok = parse_refresh_response(
      R"({"success":true,"data":{"access_token":"new","expires_in":604800},"code":null})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, (RefreshResponse{true, RefreshData{"new", 604800}, std::nullopt, std::nullopt}));

  auto expired = parse_refresh_response(
      R"({"success":false,"error":"expired","code":"REFRESH_TOKEN_EXPIRED"})");
  ASSERT_TRUE(expired.ok()) << expired.error();
  EXPECT_EQ(*expired, (RefreshResponse{false, std::nullopt, "expired", "REFRESH_TOKEN_EXPIRED"}));

  auto bare = parse_refresh_response(R"([true,null,null,null])");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, (RefreshResponse{true, std::nullopt, std::nullopt, std::nullopt}));
}

UtcInstant at_2024_01_02_030405(std::uint32_t nanos) {
  using namespace std::chrono;
  const sys_seconds t = sys_days(year(2024) / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  return UtcInstant{t.time_since_epoch().count(), nanos};
}

TEST(UserRecord, WrittenWithAllKeysInOrder) {
  struct TimeCase {
    std::uint32_t nanos;
    const char* text;
  };
  for (const TimeCase& c : {TimeCase{0, "2024-01-02T03:04:05Z"},
                            TimeCase{500'000'000, "2024-01-02T03:04:05.500Z"},
                            TimeCase{1'000, "2024-01-02T03:04:05.000001Z"},
                            TimeCase{7, "2024-01-02T03:04:05.000000007Z"}}) {
    UserRecord r;
    r.user_code = "U1";
    r.user_name = "Ada \"A\"";
    r.email = "a@x.io";
    r.binance_trx = "TRX";
    r.created_at = at_2024_01_02_030405(c.nanos);
    r.is_active = true;
    r.is_api_key = false;
    EXPECT_EQ(serialize_user_record(r),
              std::string(R"({"user_code":"U1","user_name":"Ada \"A\"","password_hash":"",)"
                          R"("email":"a@x.io","binance_trx":"TRX","created_at":")") +
                  c.text +
                  R"(","updated_at":null,"is_active":true,"is_api_key":false,)"
                  R"("is_allowed":null,"is_user":null,"version":null,"ref_kod":null})");
  }
}

TEST(UserRecord, AbsentValuesAreNullNeverLeftOut) {
  EXPECT_EQ(serialize_user_record(UserRecord{}),
            R"({"user_code":"","user_name":"","password_hash":"","email":"","binance_trx":null,)"
            R"("created_at":null,"updated_at":null,"is_active":null,"is_api_key":null,)"
            R"("is_allowed":null,"is_user":null,"version":null,"ref_kod":null})");
  EXPECT_EQ(serialize_user_record(std::nullopt), "null");
}

// The interface hands the token and the keys over as parsed command arguments.
TEST(TokenData, ReadFromCommandArgumentValue) {
  const auto value = nlohmann::json::parse(
      R"({"access_token":"a","refresh_token":"r","expires_at":"2025-01-31T11:15:02.5+03:00",)"
      R"("user_code":"U","user_name":"N","email":"e","IsApiKey":true,"is_allowed":true,)"
      R"("unknown":{"x":1}})");
  auto t = token_data_from_value(value);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_TRUE(t->is_api_key);
  EXPECT_TRUE(t->is_allowed);
  EXPECT_EQ(format_rfc3339(t->expires_at), "2025-01-31T08:15:02.500Z");
  // Written back whole, as the command answers carry it.
  auto again = parse_token_data(serialize_token_data(*t));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *t);

  struct ValueCase {
    const char* text;
    const char* error;
  };
  for (const ValueCase& c : {
           ValueCase{R"({"access_token":"a"})", "missing field `refresh_token`"},
           ValueCase{R"({"is_api_key":true,"isApiKey":true})", "duplicate field `is_api_key`"},
           ValueCase{R"(["a","r","2025-01-31T08:15:02Z","U","N","e",null,null,null,null])",
                     "invalid length 10, expected struct TokenData with 12 elements"},
           ValueCase{R"({"expires_at":"tomorrow"})", "input contains invalid characters"},
           ValueCase{"null", "invalid type: null, expected struct TokenData"},
       }) {
    auto r = read_token_data(nlohmann::json::parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto eleven = read_token_data(nlohmann::json::parse(
      R"(["a","r","2025-01-31T08:15:02Z","U","N","e",null,null,null,null,true])"));
  ASSERT_TRUE(eleven.ok()) << eleven.error();
  EXPECT_FALSE(eleven->is_api_key);
}

TEST(BinanceCredentials, ReadFromCommandArgumentAndWrittenAsTheRecord) {
  struct ValueCase {
    const char* text;
    const char* error;  // nullptr: reads
  };
  for (const ValueCase& c : {
           ValueCase{R"({"apiKey":"k","secretKey":"s","apiSecret":"s"})", nullptr},
           ValueCase{R"({"apiKey":"k","secretKey":"s","apiSecret":"s","testnet":null})", nullptr},
           ValueCase{R"(["k","s","s",true])", nullptr},
           ValueCase{R"(["k","s","s"])",
                     "invalid length 3, expected struct BinanceCredentials with 4 elements"},
           ValueCase{R"({"apiKey":"k","secretKey":"s"})", "missing field `apiSecret`"},
           ValueCase{R"({"apiKey":"k","secretKey":"s","apiSecret":"s","testnet":"no"})",
                     "invalid type: string \"no\", expected a boolean"},
           ValueCase{R"({"ApiKey":"k","secretKey":"s","apiSecret":"s"})",
                     "missing field `apiKey`"},
       }) {
    auto r = read_binance_credentials(nlohmann::json::parse(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }

  BinanceCredentials keys{"k\"1", "s", "s", std::nullopt};
  EXPECT_EQ(serialize_binance_credentials(keys),
            R"({"apiKey":"k\"1","secretKey":"s","apiSecret":"s","testnet":null})");
  keys.testnet = true;
  const std::string written = serialize_binance_credentials(keys);
  EXPECT_EQ(written, R"({"apiKey":"k\"1","secretKey":"s","apiSecret":"s","testnet":true})");
  auto back = parse_binance_credentials(written);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, keys);
  EXPECT_EQ(serialize_binance_credentials(std::optional<BinanceCredentials>{}), "null");
}

}  // namespace
