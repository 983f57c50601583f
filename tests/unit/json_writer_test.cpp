// The JSON writers: float forms, string escapes, the compact and indented layouts, and the
// byte order of in-memory objects.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

using namespace quorvel;

namespace {

TEST(JsonWriter, FloatsInShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {2.5, "2.5"},
      {12.34, "12.34"},
      {100.0, "100.0"},
      {-7.0, "-7.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {0.001234, "0.001234"},
      {1e300, "1e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {65000.12345678, "65000.12345678"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_f64(c.value), c.text) << c.text;
    if (std::isfinite(c.value)) {
      auto back = json::parse_text<double>(json::format_f64(c.value));
      ASSERT_TRUE(back.ok()) << back.error();
      EXPECT_EQ(*back, c.value) << c.text;
    }
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControls) {
  std::string out;
  json::append_quoted(out, std::string("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f \xc3\xa9\xf0\x9f\x98\x80", 22));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9\xf0\x9f\x98\x80\"");
  out.clear();
  json::append_quoted(out, std::string("x\xff" "y\xc3", 4));
  EXPECT_EQ(out, "\"x\xef\xbf\xbdy\xef\xbf\xbd\"");  // invalid bytes become U+FFFD
  out.clear();
  json::append_quoted(out, std::string("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

void write_sample(json::TextWriter& w) {
  w.begin_object();
  w.member("name", "grid");
  w.member("count", std::uint32_t{3});
  w.member("delta", -2);
  w.member("ratio", 0.5);
  w.member("bad", std::numeric_limits<double>::quiet_NaN());
  w.member("on", true);
  w.member("none", std::optional<std::string>{});
  w.member("some", std::optional<double>{1.0});
  w.member("list", std::vector<std::int64_t>{1, 2});
  w.member("empty_list", std::vector<std::int64_t>{});
  w.key("empty_object");
  w.begin_object();
  w.end_object();
  w.key("nested");
  w.begin_array();
  w.begin_object();
  w.member("z", 1);
  w.member("a", nlohmann::json{{"y", 1}, {"b", nlohmann::json::array()}});
  w.end_object();
  w.end_array();
  w.end_object();
}

TEST(JsonWriter, CompactLayoutKeepsDeclaredOrder) {
  json::TextWriter w(json::Layout::compact);
  write_sample(w);
  EXPECT_EQ(w.text(),
            R"({"name":"grid","count":3,"delta":-2,"ratio":0.5,"bad":null,"on":true,"none":null,)"
            R"("some":1.0,"list":[1,2],"empty_list":[],"empty_object":{},)"
            R"("nested":[{"z":1,"a":{"b":[],"y":1}}]})");
}

TEST(JsonWriter, IndentedLayoutByTwoBlanks) {
  json::TextWriter w(json::Layout::indented);
  write_sample(w);
  EXPECT_EQ(w.text(), R"({
  "name": "grid",
  "count": 3,
  "delta": -2,
  "ratio": 0.5,
  "bad": null,
  "on": true,
  "none": null,
  "some": 1.0,
  "list": [
    1,
    2
  ],
  "empty_list": [],
  "empty_object": {},
  "nested": [
    {
      "z": 1,
      "a": {
        "b": [],
        "y": 1
      }
    }
  ]
})");
  // What the indented writer produces reads back.
  EXPECT_TRUE(json::parse_value(w.text()).ok());
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  EXPECT_EQ(json::to_text(nlohmann::json::array(), json::Layout::indented), "[]");
  EXPECT_EQ(json::to_text(nlohmann::json::object(), json::Layout::indented), "{}");
  EXPECT_EQ(json::to_text(nlohmann::json("x")), "\"x\"");
  EXPECT_EQ(json::to_text(nlohmann::json(nullptr)), "null");
  EXPECT_EQ(json::to_text(nlohmann::json(42)), "42");
}

TEST(JsonValue, ObjectsPrintKeysInByteOrder) {
  nlohmann::json v = nlohmann::json::object();
  v["b"] = 1;
  v["a"] = 2;
  v["B"] = 3;
  v["_x"] = 4;
  v["\xc3\xa9"] = 5;  // bytes above ASCII sort last
  v["aa"] = 6;
  EXPECT_EQ(json::to_text(v), "{\"B\":3,\"_x\":4,\"a\":2,\"aa\":6,\"b\":1,\"\xc3\xa9\":5}");
}

TEST(JsonValue, NonFiniteFloatsBecomeNull) {
  EXPECT_TRUE(json::float_value(std::nan("")).is_null());
  EXPECT_TRUE(json::float_value(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_EQ(json::float_value(1.5), nlohmann::json(1.5));
  EXPECT_TRUE(json::optional_value(std::optional<double>{std::nan("")}).is_null());
  EXPECT_TRUE(json::optional_value(std::optional<std::string>{}).is_null());
  EXPECT_EQ(json::optional_value(std::optional<std::string>{"x"}), nlohmann::json("x"));
  // A NaN put into a value by hand still prints as null.
  nlohmann::json raw = std::nan("");
  EXPECT_EQ(json::to_text(raw), "null");
  EXPECT_EQ(json::to_text(nlohmann::json(1.0)), "1.0");
}

TEST(JsonValue, ParsedTextPrintsBackAlike) {
  const char* text =
      R"({"a":[1,-2,3.25,true,false,null,"s\u00e9\n"],"b":{"c":{}},"d":18446744073709551615})";
  auto v = json::parse_value(text);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(json::to_text(*v),
            "{\"a\":[1,-2,3.25,true,false,null,\"s\xc3\xa9\\n\"],\"b\":{\"c\":{}},"
            "\"d\":18446744073709551615}");
}

}  // namespace
