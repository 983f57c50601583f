// The account module's pure rules: the readers of the cloud's differently spelled answers,
// the version and address rules, the token header rule and the expiry arithmetic.

#include <gtest/gtest.h>

#include <cmath>

#include "auth/cloud_http.hpp"
#include "auth/public_ip.hpp"
#include "auth/readers.hpp"
#include "auth/registration.hpp"
#include "auth/reports.hpp"
#include "auth/shell_open.hpp"
#include "records/utc_instant.hpp"

namespace quorvel::auth {
namespace {

using nlohmann::json;

TEST(AccessToken, FirstTextOfTheBodyThenTheHeaders) {
  struct Case {
    const char* what;
    json body;
    net::HttpHeaders headers;
    std::optional<std::string> token;
  } cases[] = {
      {"token", {{"token", "t1"}, {"accessToken", "t2"}}, {}, "t1"},
      {"an empty text counts and ends the search", {{"token", ""}, {"accessToken", "t2"}}, {}, ""},
      {"a number is passed over", {{"token", 5}, {"data", {{"access_token", "d3"}}}}, {}, "d3"},
      {"data before user", {{"data", {{"accessToken", "d2"}}}, {"user", {{"token", "u1"}}}}, {}, "d2"},
      {"user.token", {{"user", {{"token", "u1"}}}}, {}, "u1"},
      {"bearer header", {{"success", true}}, {{"Authorization", "Bearer abc"}}, "abc"},
      {"the word alone", json::object(), {{"authorization", "Bearer"}}, "Bearer"},
      {"lower-case scheme taken whole", json::object(), {{"Authorization", "bearer abc"}}, "bearer abc"},
      {"x-auth-token", json::object(), {{"X-Auth-Token", "xa"}}, "xa"},
      {"a byte above 126 skips the header", json::object(),
       {{"Authorization", "Bearer \xC3\xA9"}, {"x-auth-token", "xa"}}, "xa"},
      {"only the first occurrence counts", json::object(),
       {{"x-auth-token", "bad\x01"}, {"x-auth-token", "good"}, {"set-cookie", "s=1; Path=/"}}, "s=1"},
      {"set-cookie pair", json::object(), {{"Set-Cookie", " sid=xyz ; Path=/; HttpOnly"}}, "sid=xyz"},
      {"nothing: no token is made up", {{"user", {{"UserCode", "USR1"}}}}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_access_token(c.body, c.headers), c.token) << c.what;
}

TEST(RefreshToken, FirstText) {
  EXPECT_EQ(find_refresh_token(json{{"refreshToken", 1}, {"refresh_token", "r2"}}), "r2");
  EXPECT_EQ(find_refresh_token(json{{"data", {{"refresh_token", "r4"}}}}), "r4");
  EXPECT_EQ(find_refresh_token(json{{"user", {{"refreshToken", "x"}}}}), std::nullopt);
}

TEST(Flags, ApiKeyAndIntegerFlags) {
  struct Case {
    json user;
    bool flag;
  } api[] = {
      {{{"IsApiKey", "true"}, {"isApiKey", true}}, false},  // the first present key decides
      {{{"isApiKey", 1}}, true},
      {{{"is_api_key", 2}}, false},
      {{{"isApiKey", 1.0}}, false},
      {{{"IsApiKey", false}, {"isApiKey", true}}, false},
      {json::object(), false},
  };
  for (const auto& c : api) EXPECT_EQ(read_api_key_flag(c.user), c.flag) << c.user.dump();

  EXPECT_EQ(read_integer_flag(true, json{{"k", 0}}, "k"), true);
  EXPECT_EQ(read_integer_flag(std::nullopt, json{{"k", 1}}, "k"), true);
  EXPECT_EQ(read_integer_flag(std::nullopt, json{{"k", -1}}, "k"), false);
  EXPECT_EQ(read_integer_flag(std::nullopt, json{{"k", 18446744073709551615ULL}}, "k"), std::nullopt);
  EXPECT_EQ(read_integer_flag(std::nullopt, json{{"k", "1"}}, "k"), std::nullopt);
}

TEST(Texts, NullTextsAndDates) {
  EXPECT_EQ(drop_null_text(std::string("null")), std::nullopt);
  EXPECT_EQ(drop_null_text(std::string("")), std::nullopt);
  EXPECT_EQ(drop_null_text(std::string("NULL")), "NULL");
  EXPECT_EQ(drop_null_text(std::string(" null")), " null");

  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> utc;
  } dates[] = {
      {"2024-01-15 10:30:00.123", "2024-01-15T10:30:00.123Z"},
      {"2024-01-15T10:30:00Z", "2024-01-15T10:30:00Z"},
      {"2024-05-01T10:20:30.5+03:00", "2024-05-01T07:20:30.500Z"},
      {"2024-01-15T10:30:00", "2024-01-15T10:30:00Z"},
      {"2024-01-15", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : dates) {
    auto got = parse_cloud_date(c.text);
    EXPECT_EQ(got ? std::optional<std::string>(records::format_rfc3339(*got)) : std::nullopt, c.utc)
        << c.text.value_or("none");
  }
}

TEST(CurrentPassword, EightDigitsTrimmed) {
  EXPECT_EQ(require_current_password(std::string(" 12345678 \t")).value(), "12345678");
  for (std::optional<std::string> bad : std::initializer_list<std::optional<std::string>>{
           std::string("1234567"), std::string("1234567a"), std::string(""), std::string("123456789"),
           std::nullopt}) {
    auto r = require_current_password(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "CURRENT_PASSWORD_REQUIRED: Current 8-digit password is required");
  }
}

TEST(SmallReaders, NumbersAndJson) {
  EXPECT_EQ(is_number_text(std::string("1e3")), 1000.0);
  EXPECT_EQ(is_number_text(std::string(" 1")), std::nullopt);
  EXPECT_EQ(is_number_text(std::string("1.")), 1.0);
  EXPECT_EQ(is_number_text(std::string(".")), std::nullopt);
  EXPECT_EQ(is_number_text(std::string("-.5E-1")), -0.05);
  EXPECT_EQ(is_number_text(std::string("1e")), std::nullopt);
  EXPECT_TRUE(std::isinf(*is_number_text(std::string("-Infinity"))));
  EXPECT_TRUE(std::isnan(*is_number_text(std::string("NaN"))));

  const json big = 9223372036854775808ULL, neg = -3, f = 1.5;
  EXPECT_EQ(json_as_opt_i64(&big), std::nullopt);
  EXPECT_EQ(json_as_opt_i64(&neg), -3);
  EXPECT_EQ(json_as_opt_i64(&f), std::nullopt);
  EXPECT_EQ(json_as_opt_i64(nullptr), std::nullopt);

  EXPECT_EQ(error_json_with_msg(Result<json>(json{{"a", 1}}), "{\"a\":1}"), (json{{"a", 1}}));
  EXPECT_EQ(error_json_with_msg(Result<json>(Error("bad")), "not json"), (json{{"msg", "not json"}}));
  EXPECT_EQ(display_error_text(Result<int>(Error("No such file"))).error(), "Failed to start quorvel-core: No such file");
}

TEST(Versions, TripletsAndTags) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint32_t, 3>> value;
    const char* error;
  } cases[] = {
      {"1.2.3", std::array<std::uint32_t, 3>{1, 2, 3}, ""},
      {"+1.+2.+3", std::array<std::uint32_t, 3>{1, 2, 3}, ""},
      {"1.2", std::nullopt, "Invalid version format: 1.2"},
      {"1.2.3.4", std::nullopt, "Invalid version format: 1.2.3.4"},
      {"1..3", std::nullopt, "Invalid minor version"},
      {"4294967296.0.0", std::nullopt, "Invalid major version"},
      {"1.2.3 ", std::nullopt, "Invalid patch version"},
      {" 1.0.0", std::nullopt, "Invalid major version"},
      {"1.x.0", std::nullopt, "Invalid minor version"},
  };
  for (const auto& c : cases) {
    auto got = parse_version_triplet(c.text);
    if (c.value) {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }

  struct Tag {
    const char* in;
    const char* out;
  } tags[] = {{"  ", ""}, {"NULL", ""}, {"l:1.0", "l:1.0"}, {"C:2.0.0", "C:2.0.0"},
              {"vV1.0", "L:1.0"}, {"Vv1.0", "L:v1.0"}, {"v12.1.4", "L:12.1.4"}, {"vvv", ""}};
  for (const auto& t : tags) EXPECT_EQ(normalize_version_tag(t.in), t.out) << t.in;

  EXPECT_EQ(registration_launcher_version(std::nullopt), "12.1.4");
  EXPECT_EQ(registration_launcher_version(std::string(" v12.1.4 ")), "12.1.4");
  EXPECT_EQ(registration_launcher_version(std::string("null")), "null");
}

TEST(LoginStatusBody, VersionMembers) {
  struct Case {
    std::optional<std::string> version;
    json expected;  // the version members only
  } cases[] = {
      {"L:1.2.3", {{"version", "L:1.2.3"}, {"launcherVersion", "1.2.3"}}},
      {"c: 2.0.0", {{"version", "c: 2.0.0"}, {"coreVersion", "2.0.0"}}},
      {"L:C:1.0", {{"version", "L:C:1.0"}}},
      {"   ", json::object()},
      {"Null", json::object()},
      {std::nullopt, json::object()},
  };
  for (const auto& c : cases) {
    LoginStatus status;
    status.user_code = "USR1";
    status.version = c.version;
    json body = login_status_body(status, "USR1", std::string("m"));
    json versions = json::object();
    for (const char* k : {"version", "launcherVersion", "coreVersion"}) {
      if (body.contains(k)) versions[k] = body[k];
    }
    EXPECT_EQ(versions, c.expected) << c.version.value_or("none");
    EXPECT_EQ(body["force"], true);
  }
}

TEST(Addresses, Ipv4AndUsdt) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> address;
  } cases[] = {
      {"203.0.113.7\n", "203.0.113.7"}, {" 10.0.0.1 ", "10.0.0.1"}, {"010.1.2.3", std::nullopt},
      {"1.2.3", std::nullopt},          {"1.2.3.4:80", std::nullopt}, {"256.1.1.1", std::nullopt},
      {"2001:db8::1", std::nullopt},    {"1.2.3.4.", std::nullopt},   {"0.0.0.0", "0.0.0.0"},
      {"+1.2.3.4", std::nullopt},       {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(accept_public_ipv4(c.text), c.address) << c.text.value_or("none");

  const std::string trx = "T" + std::string(33, 'a');
  EXPECT_TRUE(is_trc20_address(trx));
  EXPECT_FALSE(is_trc20_address("t" + std::string(33, 'a')));
  EXPECT_FALSE(is_trc20_address(trx + "b"));
  EXPECT_FALSE(is_trc20_address(trx.substr(1)));
  EXPECT_FALSE(is_trc20_address("T" + std::string(32, 'a') + "-"));
  EXPECT_FALSE(is_trc20_address("T" + std::string(31, 'a') + "\xC3\xA9"));
  EXPECT_FALSE(is_trc20_address(""));
}

TEST(TokenHeader, CookiePairsOnly) {
  struct Case {
    const char* token;
    const char* name;
    const char* value;
  } cases[] = {
      {"session=abc123", "Cookie", "session=abc123"},
      {" sid=a=b ", "Cookie", "sid=a=b"},
      {"eyJhbGciOiJIUzI1NiJ9.e30.sig", "Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig"},
      {"dGVzdA==", "Authorization", "Bearer dGVzdA=="},  // base64 padding is no cookie
      {"YWJjZA=", "Authorization", "Bearer YWJjZA="},
      {"ab+/cd=x", "Authorization", "Bearer ab+/cd=x"},   // not a cookie name
      {"=value", "Authorization", "Bearer =value"},
      {"Bearer a=b", "Authorization", "Bearer a=b"},     // a blank: not a cookie pair
      {"plain", "Authorization", "Bearer plain"},
  };
  for (const auto& c : cases) {
    auto [name, value] = token_header(c.token);
    EXPECT_EQ(name, c.name) << c.token;
    EXPECT_EQ(value, c.value) << c.token;
  }
}

TEST(Expiry, HugeLifetimesAreHeld) {
  const records::UtcInstant now = instant_from_ms(1'700'000'000'123);
  EXPECT_EQ(records::format_rfc3339(seconds_after(now, 604'800)), "2023-11-21T22:13:20.123Z");
  EXPECT_EQ(records::format_rfc3339(seconds_after(now, std::numeric_limits<std::int64_t>::max())),
            "9999-12-31T23:59:59Z");
  EXPECT_EQ(records::format_rfc3339(seconds_after(now, std::numeric_limits<std::int64_t>::min())),
            "0000-01-01T00:00:00Z");
  EXPECT_EQ(records::format_rfc3339(instant_from_ms(-1)), "1969-12-31T23:59:59.999Z");
}

TEST(ShellOpen, OnlyWebAddresses) {
  for (const char* ok : {"https://www.quorvel.com/x?a=1", "HTTP://host", "http://127.0.0.1:8080/"})
    EXPECT_TRUE(is_web_address(ok)) << ok;
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "https://", "https:///path", "-https://x",
                          "https://a b", "https://host\n", "", "mailto:a@b.c", "https://@host"})
    EXPECT_FALSE(is_web_address(bad)) << bad;
  auto refused = open_with_shell("file:///etc/passwd", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Only http and https addresses can be opened");
}

}  // namespace
}  // namespace quorvel::auth
