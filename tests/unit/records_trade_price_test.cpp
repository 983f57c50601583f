/*
 * Checks that per-symbol trade records and the price points inside them read from JSON and write
 * back unchanged. Most cases go through the text readers, whose errors end in a line and column;
 * one pair reads an already parsed value, where there is no position. Objects and positional
 * arrays are both accepted. The last test puts two records in a map and takes them through the
 * serializer and back.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/trade_price.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {
// The three required times, without braces. The error tests count columns from this text: with the
// opening brace and the comma that follows, extra fields start at column 59, so any change here
// shifts the expected positions.
const char* kTimes = R"("last_buy_time":1,"last_sell_time":2,"last_trade_time":3)";
// The comma is added only when there is an extra field, because a trailing comma would make the
// JSON invalid.
std::string record(const std::string& extra) {
  return std::string("{") + kTimes + (extra.empty() ? "" : "," + extra) + "}";
}
}  // namespace

TEST(RealizedTradePrice, TimesOnly) {
  auto r = parse_realized_trade_price(record(""));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->last_buy_price || r->last_sell_price || r->last_trade_price);
  EXPECT_FALSE(r->last_realized_side);
  EXPECT_TRUE(r->recent_buys.empty());
  EXPECT_TRUE(r->recent_sells.empty());
  EXPECT_EQ(r->last_buy_time, 1);
  EXPECT_EQ(r->last_trade_time, 3);

  // An explicit null price must give the same record as leaving the key out.
  auto with_null = parse_realized_trade_price(record(R"("last_buy_price":null)"));
  ASSERT_TRUE(with_null.ok()) << with_null.error();
  EXPECT_EQ(*with_null, *r);
}

TEST(RealizedTradePrice, ReadsListsWholeInOrder) {
  std::string buys = "[";
  // Builds seven points with prices 100 to 106 and times 0 to 6. Differing values let the checks
  // on the first and last point prove that the order is kept and nothing is trimmed.
  for (int i = 0; i < 7; ++i) buys += (i ? "," : "") + std::string(R"({"price":)") + std::to_string(100 + i) + R"(,"qty":0.5,"time":)" + std::to_string(i) + "}";
  buys += "]";
  auto r = parse_realized_trade_price(
      record(R"("recent_buys":)" + buys + R"(,"recent_sells":[[3031.2,0.016,1700000500000]],)"
             R"("last_realized_side":"SATIŞ","last_trade_price":3031.2)"));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->recent_buys.size(), 7u);
  EXPECT_EQ(r->recent_buys.front(), (TradePoint{100.0, 0.5, 0}));
  EXPECT_EQ(r->recent_buys.back(), (TradePoint{106.0, 0.5, 6}));
  ASSERT_EQ(r->recent_sells.size(), 1u);
  EXPECT_EQ(r->recent_sells[0], (TradePoint{3031.2, 0.016, 1700000500000}));
  EXPECT_EQ(r->last_realized_side, "SATIŞ");
  EXPECT_EQ(r->last_trade_price, 3031.2);
}

TEST(RealizedTradePrice, Errors) {
  struct Case {
    std::string text;
    const char* error;
  };
  // Columns point to where the reader stopped: the closing brace for a missing field, the last
  // character of a bad value, or the first surplus element. Null is fine for a price but not for a
  // time or a list. The integer 9223372036854775808 is one above the largest signed 64-bit value.
  // In the last_realized_side row the type error comes first, although the required times are
  // missing too.
  const Case cases[] = {
      {R"({"last_buy_time":1,"last_trade_time":3})",
       "missing field `last_sell_time` at line 1 column 39"},
      {record(R"("recent_buys":[],"recent_buys":[])"),
       "duplicate field `recent_buys` at line 1 column 88"},
      {R"({"last_buy_time":1,"last_sell_time":2,"last_trade_time":null})",
       "invalid type: null, expected i64 at line 1 column 60"},
      {record(R"("recent_sells":null)"), "invalid type: null, expected a sequence at line 1 column 77"},
      {record(R"("last_buy_price":"1.5")"),
       "invalid type: string \"1.5\", expected f64 at line 1 column 80"},
      {R"({"last_buy_time":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 20"},
      {R"({"last_buy_time":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {R"({"last_realized_side":5})",
       "invalid type: integer `5`, expected a string at line 1 column 23"},
      {record(R"("recent_buys":[{"price":1,"time":2}])"),
       "missing field `qty` at line 1 column 93"},
      {R"([null,null,null,1,2,3])",
       "invalid length 6, expected struct RealizedTradePrice with 9 elements at line 1 column 22"},
      {R"([null,null,null,1,2,3,null,[],[],1])", "trailing characters at line 1 column 34"},
      {R"("x")", "invalid type: string \"x\", expected struct RealizedTradePrice at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse_realized_trade_price(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RealizedTradePrice, ArrayShapeMayLeaveOffTheLists) {
  // Seven elements are the shortest array that reads: the side must have its place, even as null,
  // and only the two lists may be left off. Six elements fail in the Errors test.
  auto seven = parse_realized_trade_price(R"([1.5,null,1.5,1,2,3,"BUY"])");
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(seven->last_buy_price, 1.5);
  EXPECT_EQ(seven->last_realized_side, "BUY");
  EXPECT_TRUE(seven->recent_buys.empty() && seven->recent_sells.empty());

  auto eight = parse_realized_trade_price(R"([1.5,null,1.5,1,2,3,null,[[1,2,3]]])");
  ASSERT_TRUE(eight.ok()) << eight.error();
  EXPECT_EQ(eight->recent_buys.size(), 1u);
}

TEST(TradePoint, Forms) {
  // The whole number 1 is accepted for the quantity and read as 1.0, and a time may be negative.
  auto object = parse_trade_point(R"({"price":2.5,"qty":1,"time":-7})");
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(*object, (TradePoint{2.5, 1.0, -7}));
  auto array = parse_trade_point("[2.5,1,-7]");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(*array, *object);
  auto value = read_trade_point(nlohmann::json::parse(R"({"time":-7,"qty":1,"price":2.5})"));
  ASSERT_TRUE(value.ok()) << value.error();
  EXPECT_EQ(*value, *object);
  // The value reader knows the array's length and reports it, while the text reader below stops at
  // the fourth element, column 10, and calls it trailing characters.
  auto long_value = read_trade_point(nlohmann::json::parse("[2.5,1,-7,0]"));
  ASSERT_FALSE(long_value.ok());
  EXPECT_EQ(long_value.error(), "invalid length 4, expected fewer elements in array");

  struct Case {
    const char* text;
    const char* error;
  };
  // A point has no optional fields, so two elements or a missing `qty` fail, and the time must be
  // a whole number.
  const Case cases[] = {
      {"[2.5,1]", "invalid length 2, expected struct TradePoint with 3 elements at line 1 column 7"},
      {"[2.5,1,2,3]", "trailing characters at line 1 column 10"},
      {R"({"price":1,"time":2})", "missing field `qty` at line 1 column 20"},
      {R"({"price":1,"qty":1,"time":2.5})",
       "invalid type: floating point `2.5`, expected i64 at line 1 column 29"},
      {R"({"price":1,"qty":1,"time":"2"})",
       "invalid type: string \"2\", expected i64 at line 1 column 29"},
  };
  for (const auto& c : cases) {
    auto r = parse_trade_point(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RealizedTradePrice, CacheFileRoundTrip) {
  RealizedTradePrice eth;
  eth.last_buy_price = 2995.4;
  eth.last_trade_price = 2995.4;
  eth.last_buy_time = 1700000000000;
  eth.last_trade_time = 1700000000000;
  eth.last_realized_side = "BUY";
  eth.recent_buys = {TradePoint{2995.4, 0.016, 1700000000000}};
  // The map sorts its keys, so BTCUSDT is written first although ETHUSDT is listed first. The
  // default BTCUSDT record shows that unset members are still written, as null, 0 or [].
  const std::map<std::string, RealizedTradePrice> store{{"ETHUSDT", eth},
                                                        {"BTCUSDT", RealizedTradePrice{}}};
  const std::string text = serialize_realized_trade_prices(store);
  EXPECT_EQ(text,
            R"({"BTCUSDT":{"last_buy_price":null,"last_sell_price":null,"last_trade_price":null,)"
            R"("last_buy_time":0,"last_sell_time":0,"last_trade_time":0,"last_realized_side":null,)"
            R"("recent_buys":[],"recent_sells":[]},)"
            R"("ETHUSDT":{"last_buy_price":2995.4,"last_sell_price":null,"last_trade_price":2995.4,)"
            R"("last_buy_time":1700000000000,"last_sell_time":0,"last_trade_time":1700000000000,)"
            R"("last_realized_side":"BUY","recent_buys":[{"price":2995.4,"qty":0.016,)"
            R"("time":1700000000000}],"recent_sells":[]}})");
  auto back = parse_realized_trade_prices(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Equality holds only because null prices and sides read back as unset and empty lists as empty.
  EXPECT_EQ(*back, store);
}
