// parse_document: outside text as a value. It must read every text exactly as nlohmann
// reads it (value, kinds of numbers, failure texts), except that nesting is limited; and its
// fast road (simdjson) must never give another result than its exact road.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/document.hpp"
#include "json/simd.hpp"
#include "support/byte_mutations.hpp"

using namespace quorvel;

namespace {

// Values equal, and every number of the same kind (nlohmann's == takes 0u and 0 as equal).
bool same_value(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !same_value(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number_float()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

// What nlohmann itself makes of the text: the value, or its exception's text.
struct Outcome {
  bool ok = false;
  nlohmann::json value;
  std::string error;
};

Outcome nlohmann_reads(const std::string& text) {
  Outcome o;
  try {
    o.value = nlohmann::json::parse(text);
    o.ok = true;
  } catch (const nlohmann::json::exception& e) {
    o.error = e.what();
  }
  return o;
}

void expect_as_nlohmann(const std::string& text) {
  SCOPED_TRACE(text.size() > 80 ? text.substr(0, 80) + "..." : text);
  const Outcome expected = nlohmann_reads(text);
  auto read = json::parse_document(text);
  ASSERT_EQ(read.ok(), expected.ok) << (read.ok() ? expected.error : read.error());
  if (expected.ok) {
    EXPECT_TRUE(same_value(*read, expected.value)) << read->dump() << " vs " << expected.value.dump();
  } else {
    EXPECT_EQ(read.error(), expected.error);
  }
  // The fast road, when it takes the text, agrees with the exact one.
  nlohmann::json fast;
  if (json::detail::parse_document_fast(text, fast)) {
    auto exact = json::detail::parse_document_exact(text, json::kMaxDepth);
    ASSERT_TRUE(exact.ok()) << exact.error();
    EXPECT_TRUE(same_value(fast, *exact)) << fast.dump() << " vs " << exact->dump();
  }
}

const std::vector<std::string> kTexts = {
    // Exchange answers as they come.
    R"({"serverTime":1700000000000})",
    R"({"stream":"btcusdt@ticker","data":{"e":"24hrTicker","E":1700000000000,"s":"BTCUSDT","c":"65000.10","p":"-100.00","P":"-0.150"}})",
    R"([{"symbol":"BTCUSDT","positionAmt":"0.010","isolated":false,"adlQuantile":2}])",
    R"({"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})",
    " \t\r\n[1, 2.5, -3, true, false, null, \"x\", {}, []] \n",
    // Numbers: kinds and limits.
    "[0,-0,-0.0,0.0,1E2,1e-2,-9223372036854775808,-9223372036854775809,9223372036854775807]",
    "[9223372036854775808,18446744073709551615,18446744073709551616,123456789012345678901234567890]",
    "-0", "0", "[-0]", R"({"a":-0,"b":0})", "1e-400", "-1e-400", "0.1", "1.7976931348623157e308",
    "1e400", "[1e400]", "-1e400", "01", "1.", ".5", "-", "+1", "1e", "[1,]", "NaN",
    // Strings and keys.
    R"(["a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\ud83d\ude00ü"])", R"({"\u006b":1})",
    R"(["\udc00"])", R"(["\ud800x"])", R"(["\ud800\u0041"])", "[\"a\x01\"]", "[\"a\xff\"]",
    "[\"\xc0\xaf\"]", "[\"\xed\xa0\x80\"]", R"(["\x"])", "\"abc",
    // Objects: equal keys, shapes.
    R"({"a":1,"a":2})", R"({"a":{"b":1},"a":[2]})", R"({"a" 1})", R"({1:2})", R"({"a":1,})",
    // Whole texts.
    "", "   ", "{} x", "[] []", "\xEF\xBB\xBF[1]", "tru", "nulL", "[\"x\",\n  ]",
};

TEST(JsonDocument, ReadsAsNlohmannDoes) {
  for (const auto& text : kTexts) expect_as_nlohmann(text);
}

TEST(JsonDocument, MutatedAnswersReadAsNlohmannDoes) {
  // Random byte mutations of answers: whatever they become, both roads agree with nlohmann.
  const std::string seeds[] = {
      kTexts[1], kTexts[2],
      R"([{"orderId":8389765612345678,"symbol":"ETHUSDT","price":"2900.40","reduceOnly":false,"time":1700000000000,"x":[-0,1e5,{"y":null}]}])",
  };
  const char bytes[] = "-0123456789.eE+\"\\u{}[],:tfn \x01\xff\xc3";
  quorvel::testing::ByteMutator mutator(0x9E3779B97F4A7C15u, std::string_view(bytes, sizeof(bytes) - 1), "0");
  for (const auto& seed : seeds) {
    for (int round = 0; round < 400; ++round) expect_as_nlohmann(mutator.mutate(seed, 3));
  }
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects nested `depth` deep: {"a":{"a":...1...}}.
std::string objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  return out + "1" + std::string(depth, '}');
}

TEST(JsonDocument, NestingIsLimited) {
  struct Case {
    std::string text;
    int max_depth;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {nested(128), 128, nullptr},
      {nested(129), 128, "recursion limit exceeded at line 1 column 129"},
      {nested(127), 127, nullptr},
      {nested(128), 127, "recursion limit exceeded at line 1 column 128"},
      {"[" + objects(127) + "]", 128, nullptr},
      {"[" + objects(128) + "]", 128, "recursion limit exceeded at line 1 column 637"},
      {"[" + std::string(126, ' ') + R"({"a":{"b":[)" + nested(125) + "]}}]", 128,
       "recursion limit exceeded at line 1 column 263"},
      // Brackets inside strings are no levels; a failure on a later line is placed there.
      {R"(["[[[[",)" + std::string("\n ") + nested(128) + "]", 128,
       "recursion limit exceeded at line 2 column 129"},
      // A hostile answer fails at once and never reaches a deep value.
      {nested(1'000'000), 128, "recursion limit exceeded at line 1 column 129"},
      {std::string(1'000'000, '['), 128, "recursion limit exceeded at line 1 column 129"},
      {R"({"a":)" + std::string(500'000, '['), 128,
       "recursion limit exceeded at line 1 column 133"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto read = json::parse_document(c.text, c.max_depth);
    if (c.error == nullptr) {
      EXPECT_TRUE(read.ok()) << read.error();
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(JsonDocument, FastParsesDoNotDisturbEachOther) {
  // A parse made while the thread's parser holds a document (a reading inside a reading)
  // gets a parser of its own; both documents stay readable.
  json::simd::Parsed outer(std::string_view(R"({"outer":[1,2,3]})"));
  ASSERT_TRUE(outer.ok());
  {
    json::simd::Parsed inner(std::string_view(R"({"inner":"x"})"));
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(std::string_view(inner.root()["inner"].get_string().value()), "x");
  }
  EXPECT_EQ(outer.root()["outer"].get_array().value().size(), 3u);
  // After both are gone, the thread's parser serves again, also for a large text.
  std::string large = "[";
  for (int i = 0; i < 200'000; ++i) large += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  large += "]";
  auto value = json::parse_document(large);
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->size(), 200'000u);
  auto small = json::parse_document("[1]");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->dump(), "[1]");
}

}  // namespace
