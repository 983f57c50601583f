// TokenData: the unsealed sign-in token payload.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "records/token_data.hpp"

using namespace quorvel;
using namespace quorvel::records;
using namespace std::chrono;

namespace {

// Compact, and with its keys in the order the serializer writes them, nulls included. The
// round-trip tests compare serialized text with this string directly, so a change of spacing or
// order here breaks them.
constexpr const char* kFull =
    R"({"access_token":"acc","refresh_token":"ref","expires_at":"2025-01-31T08:15:02Z",)"
    R"("user_code":"USR123","user_name":"Ada","email":"ada@example.com","binance_trx":null,)"
    R"("user_mode":"pro","api_saved_at":null,"created_at":"2024-01-01","is_allowed":true,)"
    R"("is_api_key":true})";

// Changes only the first match. A pattern that isn't found fails the test, since the unchanged
// payload would otherwise let a case pass without testing anything.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

// Turns a UTC calendar time into seconds since 1970 plus nanoseconds. The nanoseconds are passed
// on unchecked, so a leap second can be given as second 59 with a billion or more.
UtcInstant at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::uint32_t nanos = 0) {
  const sys_seconds t = sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
  return UtcInstant{t.time_since_epoch().count(), nanos};
}

TEST(TokenData, FullPayloadReads) {
  auto t = parse_token_data(kFull);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->access_token, "acc");
  EXPECT_EQ(t->expires_at, at(2025, 1, 31, 8, 15, 2));
  EXPECT_EQ(t->user_code, "USR123");
  EXPECT_FALSE(t->binance_trx);
  EXPECT_EQ(t->user_mode, "pro");
  EXPECT_EQ(t->created_at, "2024-01-01");
  EXPECT_TRUE(t->is_allowed);
  EXPECT_TRUE(t->is_api_key);
}

TEST(TokenData, ApiKeyFlagAliases) {
  auto base = parse_token_data(kFull);
  for (const char* key : {"isApiKey", "IsApiKey"}) {
    auto t = parse_token_data(replace(kFull, "\"is_api_key\"", std::string("\"") + key + "\""));
    ASSERT_TRUE(t.ok()) << key << ": " << t.error();
    EXPECT_EQ(*t, *base);
  }
  // The spellings count as one field, so using two of them is a duplicate even when the values
  // agree, and the error gives the main name whichever spelling came second.
  auto both = parse_token_data(replace(kFull, R"("is_api_key":true)",
                                       R"("is_api_key":false,"isApiKey":false)"));
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().rfind("duplicate field `is_api_key` at line 1 column ", 0), 0u)
      << both.error();
  // The flag may be absent and then reads as false, unlike is_allowed, which is required.
  auto none = parse_token_data(replace(kFull, R"(,"is_api_key":true)", ""));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->is_api_key);
}

TEST(TokenData, RequiredAndOptionalFields) {
  auto no_allowed = parse_token_data(replace(kFull, R"("is_allowed":true,)", ""));
  ASSERT_FALSE(no_allowed.ok());
  EXPECT_EQ(no_allowed.error().rfind("missing field `is_allowed`", 0), 0u);

  // Email must be text, so null fails. The binance_trx field in the same payload is null and reads
  // without error.
  auto email_null = parse_token_data(replace(kFull, R"("ada@example.com")", "null"));
  ASSERT_FALSE(email_null.ok());
  EXPECT_EQ(email_null.error().rfind("invalid type: null, expected a string", 0), 0u);

  // The four optional fields and the API key flag are left out here, and the payload must still
  // read.
  auto no_optionals = parse_token_data(
      R"({"access_token":"a","refresh_token":"r","expires_at":"2025-01-31T08:15:02Z",)"
      R"("user_code":"U","user_name":"N","email":"e","is_allowed":false})");
  ASSERT_TRUE(no_optionals.ok()) << no_optionals.error();
  EXPECT_FALSE(no_optionals->binance_trx || no_optionals->user_mode ||
               no_optionals->api_saved_at || no_optionals->created_at);

  // Only the API key flag has other spellings. `accessToken` is skipped as an unknown key, so the
  // error is about the missing `access_token`.
  auto camel = parse_token_data(replace(kFull, "\"access_token\"", "\"accessToken\""));
  EXPECT_EQ(camel.error().rfind("missing field `access_token`", 0), 0u) << camel.error();

  // Booleans are strict: the text "true", the number 1 and null are all refused rather than
  // converted.
  for (const char* bad : {R"("true")", "1", "null"}) {
    auto t = parse_token_data(replace(kFull, R"("is_allowed":true)",
                                      std::string(R"("is_allowed":)") + bad));
    EXPECT_FALSE(t.ok()) << bad;
  }
  // Unknown keys are skipped whatever they hold, nested lists included. Names are matched by case,
  // so `IsAllowed` with 5 is unknown and doesn't clash with the real field.
  auto extra = parse_token_data(replace(kFull, "{", R"({"x":{"y":[1,"z",null]},"IsAllowed":5,)"));
  EXPECT_TRUE(extra.ok()) << extra.error();
}

TEST(TokenData, ExpiryForms) {
  auto z = parse_token_data(kFull);
  // 11:15:02 at +03:00 is 08:15:02 in UTC, so both spellings must give the same instant.
  auto offset = parse_token_data(replace(kFull, "2025-01-31T08:15:02Z", "2025-01-31T11:15:02+03:00"));
  ASSERT_TRUE(offset.ok()) << offset.error();
  EXPECT_EQ(offset->expires_at, z->expires_at);

  // 1738311302 is the very same instant in Unix seconds, which shows that the number is refused
  // for its type and not for its value.
  auto seconds_number = parse_token_data(replace(kFull, R"("2025-01-31T08:15:02Z")", "1738311302"));
  ASSERT_FALSE(seconds_number.ok());
  EXPECT_EQ(seconds_number.error().rfind(
                "invalid type: integer `1738311302`, expected an RFC 3339 date and time string", 0),
            0u)
      << seconds_number.error();
  // Malformed dates get the date parser's own message, with the position in the JSON text added to
  // it.
  auto garbage = parse_token_data(replace(kFull, "2025-01-31T08:15:02Z", "tomorrow"));
  EXPECT_EQ(garbage.error().rfind("input contains invalid characters at line 1 column ", 0), 0u)
      << garbage.error();
  EXPECT_FALSE(parse_token_data(replace(kFull, R"("2025-01-31T08:15:02Z")", "null")).ok());
}

TEST(TokenData, Rfc3339) {
  struct Case {
    const char* text;
    std::optional<UtcInstant> value;
    const char* error;
  };
  // A leap second is stored as second 59 with a billion added to the nanoseconds, so 23:59:60.5
  // becomes second 59 with 1,500,000,000.
  constexpr std::uint32_t kLeap = 1'000'000'000;
  const auto base = at(2025, 1, 31, 8, 15, 2);
  // A row has either a value or an error. Digits after the ninth decimal are cut off, not rounded.
  // The offset is subtracted to reach UTC, so -23:59 adds 86,340 seconds: 253,402,300,799 becomes
  // 253,402,387,139. Signed years pass with four or five digits here and fail with three or seven.
  // The error tells what went wrong: text that ends early, a wrong character, surplus text, or a
  // well-formed number that no calendar or clock has, such as February 29 in 2023.
  const Case cases[] = {
      {"2025-01-31T08:15:02Z", base, nullptr},
      {"2025-01-31t08:15:02z", base, nullptr},
      {"2025-01-31 08:15:02Z", base, nullptr},
      {"2025-01-31T08:15:02.5Z", at(2025, 1, 31, 8, 15, 2, 500'000'000), nullptr},
      {"2025-01-31T08:15:02.123456789Z", at(2025, 1, 31, 8, 15, 2, 123456789), nullptr},
      {"2025-01-31T08:15:02.1234567891Z", at(2025, 1, 31, 8, 15, 2, 123456789), nullptr},
      {"2025-01-31T10:45:02+02:30", base, nullptr},
      {"2025-01-31T03:15:02-05:00", base, nullptr},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0), nullptr},
      // "Never expires" dates lie far outside the system clock's 1678-2261.
      {"9999-12-31T23:59:59Z", UtcInstant{253'402'300'799, 0}, nullptr},
      {"9999-12-31T23:59:59.999999999-23:59", UtcInstant{253'402'387'139, 999'999'999}, nullptr},
      {"0000-01-01T00:00:00Z", UtcInstant{-62'167'219'200, 0}, nullptr},
      {"1600-02-29T12:00:00Z", UtcInstant{-11'670'955'200, 0}, nullptr},
      {"+10000-01-01T00:59:59Z", UtcInstant{253'402'304'399, 0}, nullptr},
      {"-0001-12-31T23:00:00Z", UtcInstant{-62'167'222'800, 0}, nullptr},
      // A leap second stays the 60th second of its minute.
      {"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59, kLeap), nullptr},
      {"2016-12-31T23:59:60.5Z", at(2016, 12, 31, 23, 59, 59, kLeap + 500'000'000), nullptr},
      {"2017-01-01T02:59:60+03:00", at(2016, 12, 31, 23, 59, 59, kLeap), nullptr},
      {"2025-01-31", std::nullopt, "premature end of input"},
      {"2025-01-31T08:15:02", std::nullopt, "premature end of input"},
      {"2025-01-31T08:15:02.Z", std::nullopt, "input contains invalid characters"},
      {"2025/01/31T08:15:02Z", std::nullopt, "input contains invalid characters"},
      {"2025-01-31T08:15:02Zx", std::nullopt, "trailing input"},
      {"2025-02-30T08:15:02Z", std::nullopt, "input is out of range"},
      {"2023-02-29T08:15:02Z", std::nullopt, "input is out of range"},
      {"2025-13-01T08:15:02Z", std::nullopt, "input is out of range"},
      {"2025-01-00T08:15:02Z", std::nullopt, "input is out of range"},
      {"2025-01-31T24:00:00Z", std::nullopt, "input is out of range"},
      {"2016-12-31T23:59:61Z", std::nullopt, "input is out of range"},
      {"2025-01-31T08:15:02+24:00", std::nullopt, "input is out of range"},
      {"+123-01-01T00:00:00Z", std::nullopt, "input contains invalid characters"},
      {"+1234567-01-01T00:00:00Z", std::nullopt, "input contains invalid characters"},
      {"-", std::nullopt, "premature end of input"},
      {"", std::nullopt, "premature end of input"},
  };
  for (const auto& c : cases) {
    auto r = parse_rfc3339(c.text);
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(TokenData, Rfc3339WrittenInUtcAndReadBackUnchanged) {
  // Output is in UTC with Z whatever offset was read, and the date may change with it: 05:29:60 at
  // +05:30 on January 1 is 23:59:60 on December 31. The fraction keeps its trailing zero in .250,
  // and a whole second has no fraction at all.
  struct Case {
    const char* read;
    const char* written;
  } cases[] = {
      {"2025-01-31T11:15:02.250+03:00", "2025-01-31T08:15:02.250Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2017-01-01T05:29:60.000001+05:30", "2016-12-31T23:59:60.000001Z"},
      {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      // Offsets can carry a four-digit year past either end; the signed form reads back.
      {"9999-12-31T23:59:59-01:00", "+10000-01-01T00:59:59Z"},
      {"0000-01-01T00:00:00+01:00", "-0001-12-31T23:00:00Z"},
  };
  for (const auto& c : cases) {
    auto read = parse_rfc3339(c.read);
    ASSERT_TRUE(read.ok()) << c.read << ": " << read.error();
    EXPECT_EQ(format_rfc3339(*read), c.written) << c.read;
    // Reading the written form must give the same instant, including a leap second and the years
    // just outside 0000 to 9999.
    auto again = parse_rfc3339(c.written);
    ASSERT_TRUE(again.ok()) << c.written << ": " << again.error();
    EXPECT_EQ(*again, *read) << c.written;
  }
}

TEST(TokenData, InstantsOrderAndMeetTheSystemClock) {
  const auto before = *parse_rfc3339("2016-12-31T23:59:59.999Z");
  const auto leap = *parse_rfc3339("2016-12-31T23:59:60Z");
  const auto after = *parse_rfc3339("2017-01-01T00:00:00Z");
  // The leap instant shares second 1,483,228,799 with the one before it but has 1,000,000,000
  // nanoseconds against 999,000,000. The one after is second 1,483,228,800 with none, so comparing
  // seconds first and then nanoseconds gives the right order.
  EXPECT_LT(before, leap);
  EXPECT_LT(leap, after);

  // The system clock has no 60th second, so the extra billion nanoseconds carry over and the leap
  // second lands on midnight, 1,483,228,800.
  EXPECT_EQ(to_system_time(leap), system_clock::time_point(sys_seconds(seconds(1'483'228'800))));
  // Dates beyond the clock's range stop at its largest or smallest value instead of overflowing,
  // so a far expiry can't wrap round into the past.
  EXPECT_EQ(to_system_time(*parse_rfc3339("9999-12-31T23:59:59Z")), system_clock::time_point::max());
  EXPECT_EQ(to_system_time(*parse_rfc3339("0000-01-01T00:00:00Z")), system_clock::time_point::min());

  const auto now = system_clock::now();
  // Converting to an instant and back must lose nothing, down to the clock's smallest step.
  EXPECT_EQ(to_system_time(utc_instant_from(now)), now);
  // Nanoseconds count forward from the second even before 1970, so one millisecond before the
  // epoch is second -1 plus 999,000,000, not second 0 minus a million.
  EXPECT_EQ(utc_instant_from(system_clock::time_point(-milliseconds(1))),
            (UtcInstant{-1, 999'000'000}));
  EXPECT_EQ(format_rfc3339(utc_instant_from(system_clock::time_point(-milliseconds(1)))),
            "1969-12-31T23:59:59.999Z");
}

TEST(TokenData, NeverExpiringAndLeapSecondTokensRoundTrip) {
  for (const char* expiry : {"9999-12-31T23:59:59Z", "2016-12-31T23:59:60Z"}) {
    // The payload is already in the serializer's form, so after the expiry is swapped the output
    // must equal the input exactly.
    const std::string text = replace(kFull, "2025-01-31T08:15:02Z", expiry);
    auto t = parse_token_data(text);
    ASSERT_TRUE(t.ok()) << expiry << ": " << t.error();
    EXPECT_EQ(serialize_token_data(*t), text);
  }
}

TEST(TokenData, ArrayForm) {
  // Array elements follow the key order of the object form. Eleven elements leave off just the API
  // key flag, which becomes false.
  const char* eleven =
      R"(["a","r","2025-01-31T08:15:02Z","U","N","e",null,null,null,null,true])";
  auto t = parse_token_data(eleven);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_FALSE(t->is_api_key);
  // The tenth element is created_at, so the required is_allowed is missing. Column 64 is the
  // closing bracket, where the reader finds that the array is too short.
  auto ten = parse_token_data(R"(["a","r","2025-01-31T08:15:02Z","U","N","e",null,null,null,null])");
  EXPECT_EQ(ten.error(),
            "invalid length 10, expected struct TokenData with 12 elements at line 1 column 64");
  auto thirteen = parse_token_data(
      R"(["a","r","2025-01-31T08:15:02Z","U","N","e",null,null,null,null,true,true,1])");
  EXPECT_FALSE(thirteen.ok());
}

TEST(TokenData, WrittenCompactInUtcAndReadBack) {
  // The input has an offset and a fraction, so the output shows both the move to UTC and the .250
  // being kept.
  auto t = parse_token_data(replace(kFull, "2025-01-31T08:15:02Z", "2025-01-31T11:15:02.250+03:00"));
  ASSERT_TRUE(t.ok()) << t.error();
  const std::string text = serialize_token_data(*t);
  EXPECT_EQ(text,
            R"({"access_token":"acc","refresh_token":"ref","expires_at":"2025-01-31T08:15:02.250Z",)"
            R"("user_code":"USR123","user_name":"Ada","email":"ada@example.com","binance_trx":null,)"
            R"("user_mode":"pro","api_saved_at":null,"created_at":"2024-01-01","is_allowed":true,)"
            R"("is_api_key":true})");
  auto back = parse_token_data(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *t);
}

TEST(TokenData, NestingLimitIs127) {
  // Puts nested arrays under an unknown key, so the limit must hold even for values that are
  // skipped.
  auto nest = [](std::size_t depth) {
    return replace(kFull, "{", "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",");
  };
  // The payload's own brace counts as one level: 126 arrays make 127 and pass, 127 make 128 and
  // fail. `{"x":` fills five columns, so the 127th bracket is at column 132.
  EXPECT_TRUE(parse_token_data(nest(126)).ok());
  auto deep = parse_token_data(nest(127));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 132");
}

}  // namespace
