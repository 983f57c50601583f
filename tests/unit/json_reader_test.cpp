// The JSON reader: syntax failures with their positions, the kinds of field values, the
// record shapes, parse_number_text, nesting and hostile input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;

namespace json_reader_test {

// One row of the syntax table: a document and the exact failure text it must give. The position is
// part of that text, so a row pins both the kind of failure and where the reader stops.
struct SyntaxCase {
  // Becomes the suffix of the generated test's name, so it must be unique within the table and
  // hold just letters, digits and underscores, as GoogleTest demands.
  const char* name;
  // A std::string rather than a literal, because some rows are built by concatenation, such as a 1
  // followed by 400 zeros.
  std::string text;
  const char* error;  // nullptr: reads
};

// Adds nothing to the GoogleTest base; it ties the parameter type to a suite name that TEST_P and
// the instantiation below share.
class JsonSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// Runs once per row. The whole failure text is compared, so a change in the wording or in how
// columns are counted shows up here at once.
TEST_P(JsonSyntax, FailsWithPositionedText) {
  const auto& c = GetParam();
  auto v = json::parse_value(c.text);
  if (c.error == nullptr) {
    // The streamed message is evaluated only if the check fails, so error() is asked for only when
    // there is one.
    EXPECT_TRUE(v.ok()) << v.error();
  } else {
    // Must be an ASSERT: it leaves the test when the text reads unexpectedly, before the next line
    // asks for an error. The value is dereferenced for the message only in that case.
    ASSERT_FALSE(v.ok()) << json::to_text(*v);
    EXPECT_EQ(v.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonSyntax,
    ::testing::Values(
        SyntaxCase{"empty", "", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"blank", "   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"whitespace_around", " \t\r\n{\"a\":1} \n", nullptr},
        SyntaxCase{"trailing", "{\"a\":1} x", "trailing characters at line 1 column 9"},
        SyntaxCase{"second_value", "[] []", "trailing characters at line 1 column 4"},
        SyntaxCase{"open_list", "[1,2", "EOF while parsing a list at line 1 column 4"},
        SyntaxCase{"open_object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"list_trailing_comma", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"object_trailing_comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"no_colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"list_no_comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"object_no_comma", "{\"a\":1 \"b\":2}",
                   "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"leading_zero", "[01]", "invalid number at line 1 column 3"},
        SyntaxCase{"bare_point", "[1.]", "invalid number at line 1 column 4"},
        SyntaxCase{"bare_minus", "[-]", "invalid number at line 1 column 3"},
        SyntaxCase{"bare_exponent", "[1e]", "invalid number at line 1 column 4"},
        SyntaxCase{"number_eof", "-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"plus_sign", "+1", "expected value at line 1 column 1"},
        SyntaxCase{"huge_float", "1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"tiny_float", "1e-400", nullptr},
        // Overflow or underflow follows the value's magnitude, not the written exponent.
        SyntaxCase{"huge_literal_negative_exponent", "1" + std::string(400, '0') + "e-5",
                   "number out of range at line 1 column 404"},
        SyntaxCase{"huge_fraction_positive_exponent", "0.00001e400",
                   "number out of range at line 1 column 11"},
        SyntaxCase{"huge_exponent_digits", "[12e99999999999999999999999]",
                   "number out of range at line 1 column 27"},
        SyntaxCase{"tiny_literal_many_zeros", "0." + std::string(400, '0') + "1", nullptr},
        SyntaxCase{"tiny_exponent_digits", "[1e-99999999999999999999999]", nullptr},
        SyntaxCase{"truncated_ident", "tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"wrong_ident", "nulL", "expected ident at line 1 column 4"},
        SyntaxCase{"open_string", "\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"bad_escape", "\"a\\x\"", "invalid escape at line 1 column 4"},
        SyntaxCase{"bad_hex", "\"\\u12G4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"short_hex", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"control_char", "\"a\x01\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
        SyntaxCase{"invalid_utf8", "\"a\xff\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"overlong_utf8", "\"\xc0\xaf\"",
                   "invalid unicode code point at line 1 column 1"},
        SyntaxCase{"utf8_surrogate", "\"\xed\xa0\x80\"",
                   "invalid unicode code point at line 1 column 1"},
        SyntaxCase{"lone_trailing_surrogate", "\"\\udc00\"",
                   "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"unpaired_leading_surrogate", "\"\\ud83dx\"",
                   "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"multi_line", "{\n  \"a\": 1,\n  \"b\" 2\n}",
                   "expected `:` at line 3 column 7"},
        SyntaxCase{"unknown_token", "{\"a\":x}", "expected value at line 1 column 6"}),
    [](const auto& info) { return info.param.name; });

// The kind depends on the literal. Integers up to 2^64-1 stay unsigned and negatives down to -2^63
// stay signed; one step beyond either end becomes a float. So do -0 and 1E2, though both are whole
// numbers.
TEST(JsonReader, NumbersKeepTheirKind) {
  auto v = json::parse_value(
      "[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,"
      "-0,1E2,0.5,-3]");
  // Stops here on failure, since the next line dereferences the result.
  ASSERT_TRUE(v.ok()) << v.error();
  // A reference into the result, so v has to stay alive for the checks that follow.
  const auto& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_TRUE(a[1].is_number_float());
  EXPECT_TRUE(a[2].is_number_integer());
  EXPECT_EQ(a[2].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_float());
  // An equality check could not tell -0.0 from 0.0; the sign bit can. Reading -0 as an integer
  // would lose the sign.
  EXPECT_TRUE(std::signbit(a[4].get<double>()));
  // Writing shows the kinds again: floats keep a point or an exponent, so 1E2 comes back as 100.0
  // and -0 as -0.0, while the integers -3 and 2^64-1 come back without one.
  EXPECT_EQ(json::to_text(a),
            "[18446744073709551615,1.8446744073709552e19,-9223372036854775808,"
            "-9.223372036854776e18,-0.0,100.0,0.5,-3]");
}

// Checks that the range test looks at the resulting value and not at the length of the digits or
// the size of the exponent. A value too large for a double is refused; one too small becomes zero
// and keeps its sign.
TEST(JsonReader, FloatsOutOfRangeByMagnitude) {
  struct Case {
    std::string literal;
    std::optional<double> value;  // none: refused as out of range
  };
  // 400 digits lie beyond a double's range both ways, which ends near 1.8e308 and 4.9e-324. So 1
  // with these zeros and e-5 is 1e395 and is refused, while 0. with these zeros and 5e400 is
  // 5e-401 times 1e400, which is 0.5.
  const std::string zeros(400, '0');
  const Case cases[] = {
      {"1" + zeros + "e-5", std::nullopt},
      {"-1" + zeros + "e-5", std::nullopt},
      {"0." + zeros + "1", 0.0},
      {"-0." + zeros + "1", -0.0},
      {"1" + zeros + "e-400", 1.0},  // long, but in range
      {"0." + zeros + "5e400", 0.5},
      {"1" + std::string(300, '0') + "e-5", 1e295},
      {"-1e-400", -0.0},
      {"1e400", std::nullopt},
  };
  for (const auto& c : cases) {
    // Traces a short prefix and the length, as the literals run to hundreds of bytes.
    SCOPED_TRACE(c.literal.substr(0, 12) + "... (" + std::to_string(c.literal.size()) + " bytes)");
    auto read = json::parse_text<double>(c.literal);
    if (!c.value) {
      ASSERT_FALSE(read.ok());
      // rfind with start 0 matches only at the beginning, so this is a prefix test. The column is
      // left out because it differs with the length of the literal.
      EXPECT_EQ(read.error().rfind("number out of range at line 1 column ", 0), 0u) << read.error();
      // A refused literal has no value, so the dereferences below must not be reached.
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, *c.value);
    // Needed besides the equality above, because 0.0 == -0.0 holds and a lost sign on an underflow
    // would pass unnoticed.
    EXPECT_EQ(std::signbit(*read), std::signbit(*c.value));
  }
}

TEST(JsonReader, StringsAreUnescaped) {
  auto s = json::parse_text<std::string>(R"("a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\ud83d\ude00ü")");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, "a\"b\\c/d\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80\xc3\xbc");
}

// In a generic value a repeated key is not an error and the last one wins. Records behave
// otherwise: there a repeated known field fails as a duplicate.
TEST(JsonReader, LaterEqualKeyReplacesInValues) {
  auto v = json::parse_value(R"({"a":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(json::to_text(*v), R"({"a":2})");
}

// ---- field kinds ---------------------------------------------------------------------

template <class T>
std::string error_of(std::string_view text) {
  auto r = json::parse_text<T>(text);
  // A text that reads gives a marker instead of an error, so a case that wrongly succeeds fails
  // its comparison with a clear message and never asks for a missing error.
  return r.ok() ? "<read>" : r.error();
}

// "invalid type" means the kind of the found value does not fit; "invalid value" means an integer
// of the right kind lies outside the target's range. Scalars are placed at their last byte.
TEST(JsonReader, KindFailuresNameFoundAndExpected) {
  EXPECT_EQ(error_of<std::uint64_t>("5.0"),
            "invalid type: floating point `5.0`, expected u64 at line 1 column 3");
  EXPECT_EQ(error_of<std::int64_t>("1e3"),
            "invalid type: floating point `1000.0`, expected i64 at line 1 column 3");
  // Follows from -0 being read as a float: an integer field refuses it although its value is zero.
  EXPECT_EQ(error_of<std::int64_t>("-0"),
            "invalid type: floating point `-0.0`, expected i64 at line 1 column 2");
  // 2^63 still fits an unsigned 64-bit integer, so it is found as an integer and fails on range.
  EXPECT_EQ(error_of<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  // 2^64 fits no 64-bit integer and has already become a float, so the same field now reports a
  // wrong type, with the number in its rounded float form.
  EXPECT_EQ(error_of<std::int64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 "
            "column 20");
  EXPECT_EQ(error_of<std::uint64_t>("-1"),
            "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(error_of<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(error_of<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(error_of<std::uint32_t>("4294967296"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(error_of<std::uint64_t>("\"5\""),
            "invalid type: string \"5\", expected u64 at line 1 column 3");
  EXPECT_EQ(error_of<std::string>("5"),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(error_of<std::string>("null"),
            "invalid type: null, expected a string at line 1 column 4");
  // Lists and objects are placed before their opening bracket, unlike scalars. Here the two blanks
  // are counted and the bracket is not, giving column 2; for a text that starts with the bracket
  // the column is 0.
  EXPECT_EQ(error_of<std::string>("  [1]"),
            "invalid type: sequence, expected a string at line 1 column 2");
  EXPECT_EQ(error_of<std::string>("{}"), "invalid type: map, expected a string at line 1 column 0");
  EXPECT_EQ(error_of<bool>("\"true\""),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(error_of<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(error_of<double>("null"), "invalid type: null, expected f64 at line 1 column 4");
  EXPECT_EQ(error_of<double>("false"),
            "invalid type: boolean `false`, expected f64 at line 1 column 5");
  EXPECT_EQ(error_of<std::vector<std::int64_t>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ((error_of<std::map<std::string, std::int64_t>>("[]")),
            "invalid type: sequence, expected a map at line 1 column 0");
  // The found text is quoted with its specials escaped.
  EXPECT_EQ(error_of<bool>(R"("a\"b\n\u0001")"),
            "invalid type: string \"a\\\"b\\n\\u{1}\", expected a boolean at line 1 column 14");
}

TEST(JsonReader, KindsThatRead) {
  // The conversion goes one way: an integer literal reads into a double, whereas 5.0 does not read
  // into an integer.
  EXPECT_EQ(*json::parse_text<double>("5"), 5.0);
  EXPECT_EQ(*json::parse_text<double>("-2.5e-3"), -0.0025);
  EXPECT_EQ(*json::parse_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*json::parse_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(*json::parse_text<std::int32_t>("-2147483648"), INT32_MIN);
  EXPECT_FALSE(json::parse_text<std::optional<std::string>>("null")->has_value());
  // The first dereference opens the read result, the second the optional inside it.
  EXPECT_EQ(**json::parse_text<std::optional<std::string>>("\"x\""), "x");
  // The key b comes twice. The second list replaces the first and is not appended to it, so b ends
  // as [2,3] and the map has two entries.
  auto m = json::parse_text<std::map<std::string, std::vector<std::int64_t>>>(
      R"({"b":[1],"a":[],"b":[2,3]})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("b"), (std::vector<std::int64_t>{2, 3}));
}

// Values already in memory have no text behind them, so their failures carry the same wording as
// above but no line and column.
TEST(JsonReader, InMemoryValuesFailWithoutPosition) {
  auto r = json::from_value<std::uint64_t>(nlohmann::json(-5));
  EXPECT_EQ(r.error(), "invalid value: integer `-5`, expected u64");
  auto s = json::from_value<std::string>(nlohmann::json::array());
  EXPECT_EQ(s.error(), "invalid type: sequence, expected a string");
  // Even a whole float is refused for an integer field, so the kind stored in the value decides
  // here too and not its amount.
  auto f = json::from_value<std::int64_t>(nlohmann::json(5.0));
  EXPECT_EQ(f.error(), "invalid type: floating point `5.0`, expected i64");
  auto b = json::from_value<bool>(nlohmann::json("x"));
  EXPECT_EQ(b.error(), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(*json::from_value<std::int32_t>(nlohmann::json(7)), 7);
}

// ---- parse_number_text ---------------------------------------------------------------

struct NumberTextCase {
  const char* text;
  // Set when the text reads, and then both readers must give this number; empty when both must
  // fail.
  std::optional<std::uint64_t> value;
  // Compared only when value is empty.
  const char* error;
};

// The bare and the quoted form follow different rules. A quoted number may have a plus sign and
// leading zeros but no blanks, so "+42" and "0042" both give 42. Failures differ as well: 2^64
// written bare is just an invalid number, as it is no longer an integer, while the same digits in
// quotes report that they are too large.
TEST(JsonReader, ParseNumberText) {
  const NumberTextCase cases[] = {
      {"12345", 12345u, nullptr},
      {"\"12345\"", 12345u, nullptr},
      {"\"+42\"", 42u, nullptr},
      {"\"0042\"", 42u, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"\"18446744073709551615\"", UINT64_MAX, nullptr},
      {"-1", std::nullopt, "Invalid number"},
      {"12345.0", std::nullopt, "Invalid number"},
      {"1e3", std::nullopt, "Invalid number"},
      {"18446744073709551616", std::nullopt, "Invalid number"},
      {"\" 1\"", std::nullopt, "invalid digit found in string"},
      {"\"-1\"", std::nullopt, "invalid digit found in string"},
      {"\"1.5\"", std::nullopt, "invalid digit found in string"},
      {"\"+\"", std::nullopt, "invalid digit found in string"},
      {"\"-\"", std::nullopt, "invalid digit found in string"},
      {"\"++1\"", std::nullopt, "invalid digit found in string"},
      {"\"\"", std::nullopt, "cannot parse integer from empty string"},
      {"\"18446744073709551616\"", std::nullopt, "number too large to fit in target type"},
      {"null", std::nullopt, "Expected string or number"},
      {"true", std::nullopt, "Expected string or number"},
      {"[1]", std::nullopt, "Expected string or number"},
      {"{\"a\":1}", std::nullopt, "Expected string or number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row goes through both readers, one working on the raw text and one on a parsed value,
    // so that the two cannot drift apart in what they accept or how they fail.
    auto from_text = json::parse_text_with<std::uint64_t>(
        c.text, [](json::TextReader& in, std::uint64_t& v) { return in.read_number_text(v); });
    // Throws on malformed JSON, so each row must be a valid document even where the number in it
    // is to be refused.
    auto parsed = nlohmann::json::parse(c.text);
    auto from_value = json::from_value_with<std::uint64_t>(
        parsed, [](json::ValueReader& in, std::uint64_t& v) { return in.read_number_text(v); });
    if (c.value) {
      ASSERT_TRUE(from_text.ok()) << from_text.error();
      EXPECT_EQ(*from_text, *c.value);
      ASSERT_TRUE(from_value.ok()) << from_value.error();
      EXPECT_EQ(*from_value, *c.value);
    } else {
      // At the top level there is no enclosing object to place the failure.
      EXPECT_EQ(from_text.error(), c.error);
      EXPECT_EQ(from_value.error(), c.error);
    }
  }
}

// ---- records -------------------------------------------------------------------------

struct Demo {
  std::string name;
  // Stays empty both when the member is missing and when it is null. In the array form its place
  // must still be filled, by null or a number.
  std::optional<std::int64_t> ts;
  std::uint64_t id = 0;
  // The default is not zero, so a test can tell an untouched field from one that was merely
  // zeroed.
  std::uint32_t count = 7;
};

// The order matters three times: a field's index here selects its case in read_demo_field, it is
// the field's place in the array form, and missing fields are reported in this order. The names
// after the presence are aliases: type and command both fill name, and a failure still speaks of
// `name`. A field with no presence given, such as id, is required.
constexpr json::Field kDemoFields[] = {
    {"name", json::Presence::required, "type", "command"},
    {"ts", json::Presence::optional},
    {"id"},
    {"count", json::Presence::defaulted},
};
// The first text ends the message for a value of the wrong kind, the second the one for an array
// that is too short. The count in the second is plain text and has to be changed by hand along
// with the field table.
constexpr json::RecordSpec kDemoSpec{"struct Demo", "struct Demo with 4 elements", kDemoFields};

template <class Src>
bool read_demo_field(Src& in, Demo& r, std::size_t i) {
  // The index is the position in kDemoFields, so the cases must be renumbered whenever the table
  // is reordered.
  switch (i) {
    case 0: return json::read_value(in, r.name);
    case 1: return json::read_value(in, r.ts);
    // The one field read as number text: it takes 7 as well as "7" or "+7".
    case 2: return in.read_number_text(r.id);
    case 3: return json::read_value(in, r.count);
  }
  // Reached only for an index outside the four fields of the table.
  return false;
}

// This overload and the next are found through argument-dependent lookup when the library reads a
// Demo, so they have to stay in Demo's own namespace. Both hand the same spec and field function
// to read_record, which keeps the two sources alike.
bool read_value(json::TextReader& in, Demo& r) {
  return json::read_record(in, kDemoSpec, r, read_demo_field<json::TextReader>);
}
bool read_value(json::ValueReader& in, Demo& r) {
  return json::read_record(in, kDemoSpec, r, read_demo_field<json::ValueReader>);
}

using RecordCase = quorvel::testing::ReadCase;

class JsonRecord : public quorvel::testing::ReadTable {};

// A template argument picks the record type; the row supplies the document and the expected
// failure, or nullptr where it must read.
TEST_P(JsonRecord, ReadsOrFailsAtTheRightPlace) {
  const auto& c = GetParam();
  quorvel::testing::expect_read_outcome(json::parse_text<Demo>(c.text), c);
}

// Where a failure is placed depends on its kind. A duplicate is found before its value is read and
// placed just before the colon, so it wins over a bad value. A missing field is placed at the
// closing brace. A number text failure comes after the blanks that follow the value: in {"id":-1 ,
// the number ends at byte 8 and column 9 is reported, and for a last member it is the closing
// brace. Skipped members are still checked for syntax, but [1,] inside one says "expected value"
// and not "trailing comma".
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonRecord,
    ::testing::Values(
        RecordCase{"object", R"({"name":"a","id":1})", nullptr},
        RecordCase{"alias", R"({"type":"a","id":1})", nullptr},
        RecordCase{"unknown_nested_skipped", R"({"x":{"y":[1,{"z":null}],"w":"v"},"name":"a","id":1})",
                   nullptr},
        RecordCase{"unknown_malformed", R"({"x":[1,],"name":"a","id":1})",
                   "expected value at line 1 column 9"},
        RecordCase{"unknown_bad_key", R"({"x":{"a":1,2:3},"name":"a","id":1})",
                   "key must be a string at line 1 column 13"},
        RecordCase{"duplicate", R"({"name":"a","name":"b","id":1})",
                   "duplicate field `name` at line 1 column 18"},
        RecordCase{"duplicate_alias", R"({"name":"a", "command" : "b","id":1})",
                   "duplicate field `name` at line 1 column 23"},
        RecordCase{"duplicate_after_null", R"({"ts":null,"ts":1,"name":"a","id":1})",
                   "duplicate field `ts` at line 1 column 15"},
        RecordCase{"duplicate_before_bad_value", R"({"name":"a","name":5,"id":1})",
                   "duplicate field `name` at line 1 column 18"},
        RecordCase{"missing_first_in_declared_order", R"({"ts":1})",
                   "missing field `name` at line 1 column 8"},
        RecordCase{"missing_second", R"({"name":"a"} )", "missing field `id` at line 1 column 12"},
        RecordCase{"first_failure_wins", R"({"name":5,"name":"b"})",
                   "invalid type: integer `5`, expected a string at line 1 column 9"},
        RecordCase{"number_text_failure_placed_after_blank", R"({"id":-1 ,"name":"a"})",
                   "Invalid number at line 1 column 9"},
        RecordCase{"number_text_failure_last_member", R"({"name":"a","id":"x"})",
                   "invalid digit found in string at line 1 column 21"},
        RecordCase{"array_full", R"(["a",null,1,2])", nullptr},
        RecordCase{"array_without_default", R"(["a",1,"2"])", nullptr},
        RecordCase{"array_short", R"(["a",1])",
                   "invalid length 2, expected struct Demo with 4 elements at line 1 column 7"},
        RecordCase{"array_empty", R"([])",
                   "invalid length 0, expected struct Demo with 4 elements at line 1 column 2"},
        RecordCase{"array_long", R"(["a",1,2,3, 4])", "trailing characters at line 1 column 13"},
        RecordCase{"array_long_trailing_comma", R"(["a",1,2,3,])",
                   "trailing comma at line 1 column 12"},
        RecordCase{"string", R"("abc")",
                   "invalid type: string \"abc\", expected struct Demo at line 1 column 5"},
        RecordCase{"number", "42", "invalid type: integer `42`, expected struct Demo at line 1 column 2"},
        RecordCase{"null", "null", "invalid type: null, expected struct Demo at line 1 column 4"},
        RecordCase{"key_differs_in_case", R"({"Name":"a","id":1})",
                   "missing field `name` at line 1 column 19"},
        RecordCase{"escaped_key_matches", R"({"n\u0061me":"a","id":1})", nullptr},
        RecordCase{"truncated", R"({"name":"a","id":1)",
                   "EOF while parsing an object at line 1 column 18"}),
    [](const auto& info) { return info.param.name; });

// An nlohmann object holds its members sorted and each key once, so here a duplicate can only come
// from a name and its alias. Too many array elements are reported by length, 5 in the case below,
// where the text reader speaks of trailing characters.
TEST(JsonRecordValue, ReadsInKeyOrderWithoutPositions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"a","id":"7"})", nullptr},
      // Members come in key byte order: "command" before "name".
      {R"({"name":"a","command":"b","id":1})", "duplicate field `name`"},
      {R"({"ts":1})", "missing field `name`"},
      {R"(["a",null,1])", nullptr},
      {R"(["a",null])", "invalid length 2, expected struct Demo with 4 elements"},
      {R"(["a",null,1,2,3])", "invalid length 5, expected fewer elements in array"},
      {R"(42)", "invalid type: integer `42`, expected struct Demo"},
      {R"({"name":"a","id":-1})", "Invalid number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing has to succeed before the record is read, since it throws on bad syntax; the
    // failures expected here come from from_value alone.
    auto r = json::from_value<Demo>(nlohmann::json::parse(c.text));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A defaulted field that is absent keeps the value from the struct, in the object form and also in
// the array form, where the list may simply end before it.
TEST(JsonRecordValue, DefaultsAndOptionals) {
  auto r = json::parse_text<Demo>(R"({"id":"+9","name":"n","ts":null})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->id, 9u);
  EXPECT_FALSE(r->ts);
  EXPECT_EQ(r->count, 7u);
  auto a = json::parse_text<Demo>(R"(["n",5,1])");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a->ts, 5);
  EXPECT_EQ(a->count, 7u);
}

TEST(JsonRecordList, FirstFailingElementFailsTheList) {
  auto r = json::parse_text<std::vector<Demo>>(R"([{"name":"a","id":1},
{"name":"b"}])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "missing field `id` at line 2 column 12");
  EXPECT_TRUE(json::parse_text<std::vector<Demo>>(" [ ] ")->empty());
}

// ---- nesting and hostile input -------------------------------------------------------

std::string nested(std::size_t depth) {
  // nested(2) gives [[]], and 0 gives an empty string.
  return std::string(depth, '[') + std::string(depth, ']');
}

// The limit counts open levels: exactly 128 read by default, and the 129th opening bracket fails
// at its own column. A limit passed in works the same way one level lower.
TEST(JsonReader, NestingLimit) {
  EXPECT_TRUE(json::parse_value(nested(128)).ok());
  auto deep = json::parse_value(nested(129));
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
  EXPECT_TRUE(json::parse_value(nested(127), 127).ok());
  EXPECT_EQ(json::parse_value(nested(128), 127).error(),
            "recursion limit exceeded at line 1 column 128");
  // Skipped values count too, and a very deep document fails without exhausting the stack.
  std::string skipped = R"({"x":)" + nested(200000) + R"(,"name":"a","id":1})";
  // The outer object is the first level and {"x": takes five bytes. So 127 brackets fit inside it
  // and the 128th fails, at byte 5 + 128 = 133.
  EXPECT_EQ(json::parse_text<Demo>(skipped).error(),
            "recursion limit exceeded at line 1 column 133");
  // Brackets that are never closed: the level limit is what ends the descent, long before the end
  // of the input.
  EXPECT_FALSE(json::parse_value(std::string(1'000'000, '[')).ok());
  EXPECT_FALSE(json::parse_value(std::string(500'000, '{')).ok());
}

TEST(JsonReader, HostileInputNeverCrashes) {
  const std::string doc =
      R"({"orderId":"12","a":[1,2.5e3,-0,{"b":"\ud83d\ude00\n"}],"c":null,"d":true,"e":"x"})";
  // Every truncation fails cleanly.
  for (std::size_t n = 0; n < doc.size(); ++n) {
    // The loop stops one byte short of the full document, so the object is never closed and no
    // prefix can be a complete value.
    EXPECT_FALSE(json::parse_value(doc.substr(0, n)).ok()) << n;
    EXPECT_FALSE(json::parse_text<Demo>(doc.substr(0, n)).ok()) << n;
  }
  // Random bytes and random mutations of a valid document: any result, no crash.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  // A xorshift generator with a fixed start, so a failing round comes up again on the next run.
  // The state must not be zero, as these steps would then yield zero for ever.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = doc;
    // Up to four bytes change, as the same position may be drawn twice. Since C++17 the right side
    // of an assignment is evaluated first, so the byte is drawn before its position; swapping them
    // would change the sequence of inputs.
    for (int k = 0; k < 4; ++k) text[next() % text.size()] = static_cast<char>(next() & 0xFF);
    (void)json::parse_value(text);
    (void)json::parse_text<std::vector<Demo>>(text);
    (void)json::parse_text<Demo>(text);
    // Lengths run from 0 to 63, so empty input is among the cases. The zero bytes are placeholders
    // that the loop below overwrites.
    std::string noise(next() % 64, '\0');
    // Mostly JSON's own characters, so that noise gets past the first byte more often than evenly
    // drawn bytes would; the last two are not valid UTF-8 on their own.
    constexpr std::string_view kAlphabet = "{}[]\",:0123456789.eE+-tfnul\\ \x80\xff";
    for (auto& ch : noise) ch = kAlphabet[next() % kAlphabet.size()];
    (void)json::parse_value(noise);
    (void)json::parse_text<Demo>(noise);
  }
  // A long literal with a huge exponent is refused for its magnitude. The next one is just as long
  // but is about 0.11, so it must read: length alone is no reason to fail.
  EXPECT_FALSE(json::parse_value(std::string(100000, '9') + "e999999999999").ok());
  EXPECT_TRUE(json::parse_value("0." + std::string(100000, '1')).ok());
}

}  // namespace json_reader_test
