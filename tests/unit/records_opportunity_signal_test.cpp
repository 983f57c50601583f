/*
 * Pins how an opportunity signal is read from JSON text, singly and as a list, down to the wording
 * and column of the errors. One signal is held both as text and as a struct, so a good read is
 * checked by comparing whole structs. The tests check ok() with ASSERT macros before they touch
 * the value or the error, so a result of the wrong kind ends the test there.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/opportunity_signal.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace records_opportunity_signal_test {

const char* kSignal =
    R"({"symbol":"SOLUSDT","risk":"medium","direction":"long","score":78.25,"price":98.11,)"
    R"("volume_24h":412223111.5,"change_percent":-6.42,"match_count":11,"timestamp":1700000100000})";

// Initialised by position, so the values must stay in the struct's declared order, which the array
// shape below follows too.
const OpportunitySignal kExpected{"SOLUSDT", "medium", "long", 78.25, 98.11, 412223111.5,
                                  -6.42, 11, 1700000100000};

TEST(OpportunitySignal, ReadsObjectAndArrayShapes) {
  auto r = parse_opportunity_signal(kSignal);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, kExpected);

  // Keys are matched by name, so the reversed order reads the same, and the unknown `extra` is
  // skipped together with its nested content.
  auto reversed = parse_opportunity_signal(
      R"({"timestamp":1700000100000,"match_count":11,"change_percent":-6.42,)"
      R"("volume_24h":412223111.5,"price":98.11,"score":78.25,"direction":"long",)"
      R"("risk":"medium","symbol":"SOLUSDT","extra":{"nested":[1,{"x":null}]}})");
  ASSERT_TRUE(reversed.ok()) << reversed.error();
  EXPECT_EQ(*reversed, kExpected);

  auto array = parse_opportunity_signal(
      R"(["SOLUSDT","medium","long",78.25,98.11,412223111.5,-6.42,11,1700000100000])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, kExpected);

  // Risk and direction are accepted as free text rather than checked against a list of words, and
  // the integer 1 is good enough for a double score.
  auto odd_risk = parse_opportunity_signal(
      R"(["X","extreme","sideways",1,2,3,4,5,6])");
  ASSERT_TRUE(odd_risk.ok()) << odd_risk.error();
  EXPECT_EQ(odd_risk->risk, "extreme");
  EXPECT_EQ(odd_risk->score, 1.0);
}

TEST(OpportunitySignal, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A bad value is reported where it ends, before missing keys are looked for: 7.0 fills columns
  // 16 to 18, hence column 18. A missing field is reported at the closing brace. The second text
  // lacks both `symbol` and `timestamp`, and the one declared first is named. Of ten array
  // elements nine are read, so the tenth, at column 31, counts as trailing.
  const Case cases[] = {
      {R"({"symbol":"A","risk":"low","direction":"long","score":1,"price":1,"volume_24h":1,"change_percent":1,"match_count":1})",
       "missing field `timestamp` at line 1 column 116"},
      {R"({"risk":"low","direction":"long","score":1,"price":1,"volume_24h":1,"change_percent":1,"match_count":1})",
       "missing field `symbol` at line 1 column 103"},
      {R"({"score":1,"score":1})", "duplicate field `score` at line 1 column 18"},
      {R"({"match_count":7.0})",
       "invalid type: floating point `7.0`, expected i32 at line 1 column 18"},
      {R"({"match_count":3000000000})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 25"},
      {R"({"price":"98.11"})", "invalid type: string \"98.11\", expected f64 at line 1 column 16"},
      {R"({"timestamp":null})", "invalid type: null, expected i64 at line 1 column 17"},
      {R"(["A","low","long",1,2,3,4,5])",
       "invalid length 8, expected struct OpportunitySignal with 9 elements at line 1 column 28"},
      {R"(["A","low","long",1,2,3,4,5,6,7])", "trailing characters at line 1 column 31"},
      {R"(42)", "invalid type: integer `42`, expected struct OpportunitySignal at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_opportunity_signal(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(OpportunitySignal, KeptFileList) {
  auto empty = parse_opportunity_signals(" [ ]\n");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  auto two = parse_opportunity_signals(std::string("[") + kSignal + "," + kSignal + "]\r\n");
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1], kExpected);

  // One failing element fails the whole list.
  auto bad = parse_opportunity_signals(std::string("[") + kSignal + R"(,{"symbol":1}])");
  ASSERT_FALSE(bad.ok());
  // rfind with start 0 is a prefix test; the column is left out because it depends on the length
  // of kSignal.
  EXPECT_EQ(bad.error().rfind("invalid type: integer `1`, expected a string at line 1 column ", 0),
            0u)
      << bad.error();

  auto object = parse_opportunity_signals(kSignal);
  ASSERT_FALSE(object.ok());
  // The wrong outer type is reported at column 0, before the opening brace is counted.
  EXPECT_EQ(object.error(), "invalid type: map, expected a sequence at line 1 column 0");

  auto trailing = parse_opportunity_signals("[] []");
  ASSERT_FALSE(trailing.ok());
  // Column 4 is the second opening bracket, after the two characters of the first list and a
  // space.
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 4");
}

}  // namespace records_opportunity_signal_test
