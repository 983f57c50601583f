// FuturesPositionRisk (the exchange's position-risk rows) and FuturesSymbolPosition (the
// core's two-sided position).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/writer.hpp"
#include "records/position.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

using Case = quorvel::testing::ReadCase;

// Names the suite for the table of single position-risk rows; the behaviour comes from ReadTable.
class PositionRiskRead : public quorvel::testing::ReadTable {};

TEST_P(PositionRiskRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  // Parses straight from text, so the expected errors include a line and column.
  quorvel::testing::expect_read_outcome(parse_futures_position_risk(c.text), c);
}

// An object needs just symbol and positionAmt, but an array needs at least its first seven
// elements and may have up to twelve. Key names are case-sensitive, so PositionAmt is skipped as
// unknown and the real key is reported missing. Null counts as absent for the optional isolated
// but is refused for symbol. Repeating positionSide is an error even with an equal value. In
// array_13 the thirteenth element starts at column 60, after 9 characters and ten times "null,".
INSTANTIATE_TEST_SUITE_P(
    Cases, PositionRiskRead,
    ::testing::Values(
        Case{"two_keys", R"({"symbol":"BTCUSDT","positionAmt":"0.5"})", nullptr},
        Case{"no_amount", R"({"symbol":"BTCUSDT"})", "missing field `positionAmt` at line 1 column 20"},
        Case{"neither", R"({"leverage":"5"})", "missing field `symbol` at line 1 column 16"},
        Case{"amount_case_differs", R"({"symbol":"S","PositionAmt":"1"})",
             "missing field `positionAmt` at line 1 column 32"},
        Case{"entry_price_number", R"({"entryPrice":0,"symbol":"S","positionAmt":"1"})",
             "invalid type: integer `0`, expected a string at line 1 column 15"},
        Case{"isolated_text", R"({"isolated":"true"})",
             "invalid type: string \"true\", expected a boolean at line 1 column 18"},
        Case{"isolated_null", R"({"isolated":null,"symbol":"S","positionAmt":"1"})", nullptr},
        Case{"symbol_null", R"({"symbol":null})",
             "invalid type: null, expected a string at line 1 column 14"},
        Case{"side_twice", R"({"positionSide":"LONG","positionSide":"LONG"})",
             "duplicate field `positionSide` at line 1 column 37"},
        Case{"array_7", R"(["S","1","BOTH","0","20","0","0"])", nullptr},
        Case{"array_12", R"(["S","1","BOTH","0","20","0","0","cross",false,"1","0","0"])", nullptr},
        Case{"array_6", R"(["S","1","BOTH","0","20","0"])",
             "invalid length 6, expected struct FuturesPositionRisk with 12 elements at line 1 "
             "column 29"},
        Case{"array_13", R"(["S","1",null,null,null,null,null,null,null,null,null,null,1])",
             "trailing characters at line 1 column 60"},
        Case{"boolean", "true",
             "invalid type: boolean `true`, expected struct FuturesPositionRisk at line 1 "
             "column 4"}),
    quorvel::testing::read_case_name);

// Six of the keys in this row are not part of the record, among them the nested adlQuantile; they
// must be skipped without disturbing the fields after them.
TEST(PositionRisk, ExchangeRowReadsWithExtraKeysSkipped) {
  auto rows = parse_futures_position_risks(R"([
  {"symbol":"BTCUSDT","positionAmt":"-0.010","entryPrice":"65000.0","breakEvenPrice":"0.0",
   "markPrice":"64000.5","unRealizedProfit":"10.00","liquidationPrice":"90000",
   "leverage":"20","maxNotionalValue":"8000000","marginType":"cross","isolatedMargin":"0.00000000",
   "isAutoAddMargin":"false","positionSide":"BOTH","notional":"-640.0","isolatedWallet":"0",
   "updateTime":1700000000000,"isolated":false,"adlQuantile":{"LONG":1,"SHORT":2}}
])");
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  EXPECT_EQ(r.symbol, "BTCUSDT");
  // Decimals stay strings, so the sign and the trailing zero are kept exactly as received.
  EXPECT_EQ(r.positionAmt, "-0.010");
  EXPECT_EQ(r.leverage, "20");
  // Holds only if isolated is present and false; an absent value would not compare equal to false.
  EXPECT_EQ(r.isolated, false);
  EXPECT_EQ(r.markPrice, "64000.5");
  EXPECT_EQ(r.isolatedMargin, "0.00000000");

  auto two = parse_futures_position_risk(R"({"symbol":"S","positionAmt":"1"})");
  ASSERT_TRUE(two.ok());
  // With just the two required keys, the other ten fields stay unset rather than taking a zero or
  // an empty string.
  EXPECT_FALSE(two->positionSide || two->entryPrice || two->leverage || two->unRealizedProfit ||
               two->liquidationPrice || two->marginType || two->isolated || two->markPrice ||
               two->isolatedWallet || two->isolatedMargin);

  auto seven = parse_futures_position_risk(R"(["S","1","BOTH","0","20","0","0"])");
  ASSERT_TRUE(seven.ok());
  // In the array shape leverage is the fifth element. The five fields after the seventh element
  // are left unset.
  EXPECT_EQ(seven->leverage, "20");
  EXPECT_FALSE(seven->marginType || seven->isolated || seven->isolatedMargin);
}

// A single bad row gives an error instead of a shortened list, so a caller cannot mistake a
// partial answer for the complete set of positions.
TEST(PositionRisk, ListFailsAsAWhole) {
  EXPECT_TRUE(parse_futures_position_risks("[]")->empty());
  EXPECT_EQ(parse_futures_position_risks("[] ]").error(), "trailing characters at line 1 column 4");
  // An object in place of the list, such as an error answer with a code, is refused for its type
  // without looking at its keys.
  EXPECT_EQ(parse_futures_position_risks(R"({"code":-1021})").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
  auto bad = parse_futures_position_risks(
      R"([{"symbol":"A","positionAmt":"1"},{"symbol":"B","positionAmt":"1","entryPrice":0}])");
  // The column counts from the start of the list, not of the row: the first row and its comma end
  // at column 34, and the faulty 0 of the second row is at column 80.
  EXPECT_EQ(bad.error(), "invalid type: integer `0`, expected a string at line 1 column 80");
  EXPECT_TRUE(parse_futures_position_risk_list("[]").ok());
  // This reader starts from a parsed value instead of text, so the same kind of length error comes
  // without a position.
  EXPECT_EQ(read_futures_position_risk(nlohmann::json::array({"S"})).error(),
            "invalid length 1, expected struct FuturesPositionRisk with 12 elements");
}

// Sets all fifteen fields, so the expected texts below can show each key with a known value. The
// zeros are spelled out because a double is written as 0.0, not 0.
FuturesSymbolPosition sample() {
  FuturesSymbolPosition p;
  p.symbol = "BTCUSDT";
  p.long_qty = 0.01;
  p.short_qty = 0.0;
  p.long_entry_price = 65000.5;
  p.short_entry_price = 0.0;
  p.liquidation_price = 40000.0;
  p.long_liquidation_price = 40000.0;
  p.short_liquidation_price = 0.0;
  p.leverage = 20;
  p.margin_type = "cross";
  p.mark_price = 64000.25;
  p.long_isolated_wallet = 0.0;
  p.short_isolated_wallet = 0.0;
  p.long_unrealized_pnl = -10.0025;
  p.short_unrealized_pnl = 0.0;
  return p;
}

// The value form is a nlohmann::json object, which keeps its keys sorted, so leverage comes first
// and symbol last whatever the struct declares. Code that needs the declared order has to use the
// text writer.
TEST(SymbolPosition, ValueListsKeysInByteOrder) {
  EXPECT_EQ(json::to_text(futures_symbol_position_to_value(sample())),
            R"({"leverage":20,"liquidation_price":40000.0,"long_entry_price":65000.5,)"
            R"("long_isolated_wallet":0.0,"long_liquidation_price":40000.0,"long_qty":0.01,)"
            R"("long_unrealized_pnl":-10.0025,"margin_type":"cross","mark_price":64000.25,)"
            R"("short_entry_price":0.0,"short_isolated_wallet":0.0,"short_liquidation_price":0.0,)"
            R"("short_qty":0.0,"short_unrealized_pnl":0.0,"symbol":"BTCUSDT"})");
}

// The text writer emits keys as it goes, so here the declared order is kept, unlike in the value
// form above.
TEST(SymbolPosition, IndentedTextInDeclaredOrder) {
  json::TextWriter w(json::Layout::indented);
  serialize_futures_symbol_position(w, sample());
  EXPECT_EQ(w.text(), R"({
  "symbol": "BTCUSDT",
  "long_qty": 0.01,
  "short_qty": 0.0,
  "long_entry_price": 65000.5,
  "short_entry_price": 0.0,
  "liquidation_price": 40000.0,
  "long_liquidation_price": 40000.0,
  "short_liquidation_price": 0.0,
  "leverage": 20,
  "margin_type": "cross",
  "mark_price": 64000.25,
  "long_isolated_wallet": 0.0,
  "short_isolated_wallet": 0.0,
  "long_unrealized_pnl": -10.0025,
  "short_unrealized_pnl": 0.0
})");
  auto back = parse_futures_symbol_position(w.text());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, sample());
  // The key order plays no part in reading, so the sorted value form gives back the same position
  // as the text does.
  auto from_value = read_futures_symbol_position(futures_symbol_position_to_value(sample()));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, sample());
}

// JSON has no number for NaN or infinity. Both routes write null in their place, so one bad double
// does not make the whole output invalid.
TEST(SymbolPosition, NonFiniteFloatsAreNullInBothWriters) {
  auto p = sample();
  p.mark_price = std::numeric_limits<double>::quiet_NaN();
  p.short_qty = -std::numeric_limits<double>::infinity();
  auto v = futures_symbol_position_to_value(p);
  // A nlohmann value can itself hold a NaN, which would not be null here. The check therefore
  // shows that the replacement happens while the value is built, not later when it is printed.
  EXPECT_TRUE(v["mark_price"].is_null());
  EXPECT_TRUE(v["short_qty"].is_null());
  EXPECT_EQ(v["leverage"], 20);
  EXPECT_EQ(v.size(), 15u);
  json::TextWriter w;
  serialize_futures_symbol_position(w, p);
  EXPECT_NE(w.text().find(R"("mark_price":null)"), std::string::npos);
  EXPECT_NE(w.text().find(R"("leverage":20,)"), std::string::npos);
  // The list form takes the non-finite position too and prints as an array.
  EXPECT_EQ(json::to_text(futures_symbol_positions_to_value({p, sample()})).front(), '[');
}

// Quantities and entry prices for both sides are required along with the symbol; the fields after
// them default to 0 or an empty string. Whole numbers are accepted for the doubles.
TEST(SymbolPosition, Reading) {
  auto five = parse_futures_symbol_position(
      R"({"symbol":"S","long_qty":1,"short_qty":0,"long_entry_price":2.5,"short_entry_price":0})");
  ASSERT_TRUE(five.ok()) << five.error();
  EXPECT_EQ(five->long_qty, 1.0);
  EXPECT_EQ(five->leverage, 0);
  EXPECT_EQ(five->margin_type, "");
  EXPECT_EQ(five->mark_price, 0.0);

  // An array may stop after the five required elements, and the rest then take the same defaults
  // as in the object form.
  auto five_array = parse_futures_symbol_position(R"(["S",1,0,2.5,0])");
  ASSERT_TRUE(five_array.ok()) << five_array.error();
  EXPECT_EQ(*five_array, *five);

  // Four elements are one too few, but the message quotes the full length of 15, not the minimum
  // of five.
  EXPECT_EQ(parse_futures_symbol_position(R"(["S",1,0,2.5])").error(),
            "invalid length 4, expected struct FuturesSymbolPosition with 15 elements at line 1 "
            "column 13");
  // The two entry prices are missing as well; the first missing field in declared order is the one
  // reported.
  EXPECT_EQ(parse_futures_symbol_position(R"({"symbol":"S","long_qty":1})").error(),
            "missing field `short_qty` at line 1 column 27");
  // margin_type may be left out, as shown above, but if the key is there its value must be a
  // string; null does not select the default.
  EXPECT_EQ(parse_futures_symbol_position(R"({"margin_type":null})").error(),
            "invalid type: null, expected a string at line 1 column 19");
  // One more than the largest signed 32-bit value, 2147483647, so it is refused rather than
  // wrapped to a negative leverage.
  EXPECT_EQ(parse_futures_symbol_position(R"({"leverage":2147483648})").error(),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 22");
  // A fraction is refused as a wrong type instead of being cut to 2.
  EXPECT_EQ(parse_futures_symbol_position(R"({"leverage":2.5})").error(),
            "invalid type: floating point `2.5`, expected i32 at line 1 column 15");
  EXPECT_EQ(parse_futures_symbol_position(R"({"long_qty":"1"})").error(),
            "invalid type: string \"1\", expected f64 at line 1 column 15");
  EXPECT_EQ(parse_futures_symbol_position(R"({"long_qty":null})").error(),
            "invalid type: null, expected f64 at line 1 column 16");
  // The type is signed and its range is the only limit applied, so -3 is kept. The leverages map
  // of the paper account is unsigned and refuses the same number.
  auto negative = parse_futures_symbol_position(
      R"({"symbol":"S","long_qty":0,"short_qty":0,"long_entry_price":0,"short_entry_price":0,)"
      R"("leverage":-3})");
  ASSERT_TRUE(negative.ok()) << negative.error();
  EXPECT_EQ(negative->leverage, -3);
}

}  // namespace
