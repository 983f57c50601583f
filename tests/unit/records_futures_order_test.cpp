// FuturesOrder: reading the exchange's open-orders answers and the paper account's orders,
// and both writers.
#include <gtest/gtest.h>

#include <string>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/futures_order.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace records_futures_order_test {

// The eight required fields, after whatever a case puts first.
constexpr const char* kRequired =
    R"("orderId":1,"symbol":"BTCUSDT","side":"BUY","origQty":"0.010","price":"65000.5",)"
    R"("time":1700000000000,"status":"NEW","type":"LIMIT")";

// The required fields come last, so a case's own members start at column 2 and its expected column
// does not depend on them. An empty first gives the smallest order that reads.
std::string with(const std::string& first) { return quorvel::testing::object_with(first, kRequired); }

using Case = quorvel::testing::ReadCase;

// A named fixture of its own gives this table a separate suite name, as googletest ties
// parameterised cases to the fixture class.
class FuturesOrderRead : public quorvel::testing::ReadTable {};

// Runs once for each row of the table below. A null third member marks a text that must read;
// otherwise it is the exact failure text, position included.
TEST_P(FuturesOrderRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  quorvel::testing::expect_read_outcome(parse_futures_order(c.text), c);
}

// Most inputs lack required fields, yet the bad value is what gets reported, since missing fields
// are looked for after the object ends. Columns count from 1 and point at the value's last byte:
// in {"orderId":-1,"x":1} the digit is column 13. When the closing brace follows directly, the
// column moves onto it, so 42.0 in columns 12 to 15 fails at 16; the extra x member avoids that.
// Duplicates are reported at the end of the second key, even if the first value was null. For the
// malformed unknown key, column 19 is the comma that with() adds.
INSTANTIATE_TEST_SUITE_P(
    Cases, FuturesOrderRead,
    ::testing::Values(
        Case{"required_only", with(""), nullptr},
        Case{"order_id_negative", R"({"orderId":-1,"x":1})", "Invalid number at line 1 column 13"},
        Case{"order_id_fraction", R"({"orderId":42.0})", "Invalid number at line 1 column 16"},
        Case{"order_id_exponent", R"({"orderId":1e3 , "x":1})", "Invalid number at line 1 column 15"},
        Case{"order_id_null", R"({"orderId":null,"x":1})",
             "Expected string or number at line 1 column 15"},
        Case{"order_id_bool", R"({"orderId":true,"x":1})",
             "Expected string or number at line 1 column 15"},
        Case{"order_id_object", R"({"orderId":{"a":[1]},"x":1})",
             "Expected string or number at line 1 column 20"},
        Case{"order_id_inner_blank", R"({"orderId":"4 2","x":1})",
             "invalid digit found in string at line 1 column 16"},
        Case{"order_id_minus_text", R"({"orderId":"-42","x":1})",
             "invalid digit found in string at line 1 column 16"},
        Case{"order_id_point_text", R"({"orderId":"4.2","x":1})",
             "invalid digit found in string at line 1 column 16"},
        Case{"order_id_empty_text", R"({"orderId":"","x":1})",
             "cannot parse integer from empty string at line 1 column 13"},
        Case{"order_id_too_large", R"({"orderId":"18446744073709551616","x":1})",
             "number too large to fit in target type at line 1 column 33"},
        Case{"time_text", R"({"time":"5","x":1})",
             "invalid type: string \"5\", expected u64 at line 1 column 11"},
        Case{"time_negative", R"({"time":-1,"x":1})",
             "invalid value: integer `-1`, expected u64 at line 1 column 10"},
        Case{"time_fraction", R"({"time":1.5,"x":1})",
             "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
        Case{"orig_qty_number", R"({"origQty":0.5,"x":1})",
             "invalid type: floating point `0.5`, expected a string at line 1 column 14"},
        Case{"price_null", R"({"price":null,"x":1})",
             "invalid type: null, expected a string at line 1 column 13"},
        Case{"executed_qty_number", R"({"executedQty":1,"x":1})",
             "invalid type: integer `1`, expected a string at line 1 column 16"},
        Case{"reduce_only_text", R"({"reduceOnly":"true","x":1})",
             "invalid type: string \"true\", expected a boolean at line 1 column 20"},
        Case{"reduce_only_number", R"({"reduceOnly":1,"x":1})",
             "invalid type: integer `1`, expected a boolean at line 1 column 15"},
        Case{"reduce_only_null", with(R"("reduceOnly":null)"), nullptr},
        Case{"both_quote_keys", R"({"cumQuote":"1","cummulativeQuoteQty":"2"})",
             "duplicate field `cumQuote` at line 1 column 37"},
        Case{"both_quote_keys_reversed", R"({"cummulativeQuoteQty":"2","cumQuote":"1"})",
             "duplicate field `cumQuote` at line 1 column 37"},
        Case{"quote_key_twice_first_null", R"({"cumQuote":null,"cumQuote":"1"})",
             "duplicate field `cumQuote` at line 1 column 27"},
        Case{"same_key_twice_equal", R"({"side":"BUY","side":"BUY"})",
             "duplicate field `side` at line 1 column 20"},
        Case{"empty_object", "{}", "missing field `orderId` at line 1 column 2"},
        Case{"unknown_keys_skipped",
             with(R"("timeInForce":"GTC","OrderId":"x","SYMBOL":5,"nested":{"a":[1,{"b":null}]})"),
             nullptr},
        Case{"unknown_key_must_be_well_formed", with(R"("timeInForce":[1,)"),
             "expected value at line 1 column 19"},
        Case{"string", R"("order")",
             "invalid type: string \"order\", expected struct FuturesOrder at line 1 column 7"},
        Case{"number", R"(7)",
             "invalid type: integer `7`, expected struct FuturesOrder at line 1 column 1"},
        Case{"array_15",
             R"([1,"S","BUY","1","0","0","0","2",3,"NEW","LIMIT",false,false,"LONG","web_1"])",
             nullptr},
        Case{"array_14", R"([1,"S","BUY","1",null,null,null,"2",3,"NEW","LIMIT",null,null,null])",
             nullptr},
        Case{"array_13", R"([1,"S","BUY","1",null,null,null,"2",3,"NEW","LIMIT",null,null])",
             "invalid length 13, expected struct FuturesOrder with 15 elements at line 1 column "
             "62"},
        Case{"array_16",
             R"([1,"S","BUY","1",null,null,null,"2",3,"NEW","LIMIT",null,null,null,null,1])",
             "trailing characters at line 1 column 73"},
        Case{"array_order_id_text", R"(["7","S","BUY","1",null,null,null,"2",3,"N","L",null,null,null])",
             nullptr}),
    quorvel::testing::read_case_name);

TEST(FuturesOrder, MissingFieldsReportedInDeclaredOrderAfterTheObject) {
  // Neither symbol nor price: symbol comes first in declared order.
  std::string text = R"({"price":"1","orderId":1,"side":"BUY","origQty":"1","time":1,)"
                     R"("status":"NEW","type":"LIMIT"})";
  // Twelve is the length of "price":"1", with its comma. What remains lacks both symbol and price.
  text.replace(text.find(R"("price":"1",)"), 12, "");
  auto r = parse_futures_order(text);
  // The closing brace is the last byte, so its column equals the text's length. Both gaps are
  // known by then, and the one declared first is named.
  EXPECT_EQ(r.error(), "missing field `symbol` at line 1 column " + std::to_string(text.size()));

  // The blank after the brace separates two positions that coincide above: the error belongs to
  // the brace, one byte before the end of the text, hence the minus one.
  std::string no_type = R"({"orderId":1,"symbol":"S","side":"B","origQty":"1","price":"2",)"
                        R"("time":3,"status":"N"} )";
  EXPECT_EQ(parse_futures_order(no_type).error(),
            "missing field `type` at line 1 column " + std::to_string(no_type.size() - 1));
}

TEST(FuturesOrder, OrderIdTextAndNumberReadAlike) {
  // Text ids may carry a plus sign or leading zeros and still give 42. The table above shows what
  // is refused in a text: a minus sign, a point or an inner blank.
  for (const char* id : {"42", R"("42")", R"("+42")", R"("00042")"}) {
    std::string text = "{\"orderId\":" + std::string(id) +
                       R"(,"symbol":"S","side":"B","origQty":"1","price":"2","time":3,)"
                       R"("status":"N","type":"L"})";
    auto order = parse_futures_order(text);
    ASSERT_TRUE(order.ok()) << id << ": " << order.error();
    EXPECT_EQ(order->orderId, 42u) << id;
  }
}

TEST(FuturesOrder, OnlyWhitespaceMayFollow) {
  std::string text = with("") + " \n\t";
  EXPECT_TRUE(parse_futures_order(text).ok());
  // The x is the last byte, so the expected column is the text's length. The order itself is
  // complete, yet the read fails as a whole.
  text = with("") + " x";
  EXPECT_EQ(parse_futures_order(text).error(),
            "trailing characters at line 1 column " + std::to_string(text.size()));
}

// Both keys land in one field, which is why giving both at once is a duplicate in the table above.
// After reading, nothing records which key was used.
TEST(FuturesOrder, SpotQuoteKeyFillsCumQuote) {
  auto r = parse_futures_order(with(R"("cummulativeQuoteQty":"12.5")"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->cumQuote, "12.5");
  // Writing uses one name whatever the source was, so an order read under the second key comes
  // back out under cumQuote.
  auto v = futures_order_to_value(*r);
  EXPECT_EQ(v["cumQuote"], "12.5");
  EXPECT_FALSE(v.contains("cummulativeQuoteQty"));
}

TEST(FuturesOrder, RequiredOnlyLeavesOptionalsAbsentAndWritersEmitNull) {
  auto r = parse_futures_order(with(""));
  ASSERT_TRUE(r.ok()) << r.error();
  // In a condition an optional tests for presence, not content, so a reduceOnly of false would
  // count as present here and fail the check. Null and absent must not turn into false.
  EXPECT_FALSE(r->executedQty || r->avgPrice || r->cumQuote || r->reduceOnly ||
               r->closePosition || r->positionSide || r->clientOrderId);
  // The value form keeps its members sorted by key, so avgPrice comes first although orderId is
  // declared first. Absent optionals stay in as null, giving the full 15 keys.
  EXPECT_EQ(json::to_text(futures_order_to_value(*r)),
            R"({"avgPrice":null,"clientOrderId":null,"closePosition":null,"cumQuote":null,)"
            R"("executedQty":null,"orderId":1,"origQty":"0.010","positionSide":null,)"
            R"("price":"65000.5","reduceOnly":null,"side":"BUY","status":"NEW",)"
            R"("symbol":"BTCUSDT","time":1700000000000,"type":"LIMIT"})");
  json::TextWriter w(json::Layout::compact);
  serialize_futures_order(w, *r);
  // The direct writer follows declared order instead, so the two outputs hold the same members but
  // are not equal as text. A field added to the record has to go into both expectations.
  EXPECT_EQ(w.text(),
            R"({"orderId":1,"symbol":"BTCUSDT","side":"BUY","origQty":"0.010",)"
            R"("executedQty":null,"avgPrice":null,"cumQuote":null,"price":"65000.5",)"
            R"("time":1700000000000,"status":"NEW","type":"LIMIT","reduceOnly":null,)"
            R"("closePosition":null,"positionSide":null,"clientOrderId":null})");
}

FuturesOrder full_order() {
  FuturesOrder o;
  // The largest unsigned 64-bit value, 2^64-1. A path through a signed integer or a double would
  // change it, so the written and reread id shows that the full range survives.
  o.orderId = 18446744073709551615u;
  o.symbol = "ETHUSDT";
  o.side = "SELL";
  // Amounts are texts, so the trailing zero of 1.250 is kept in the output and in the comparison;
  // as a number it would be lost.
  o.origQty = "1.250";
  o.executedQty = "0.500";
  o.avgPrice = "3012.45";
  o.cumQuote = "1506.225";
  o.price = "3012.50";
  o.time = 1700000000123;
  o.status = "PARTIALLY_FILLED";
  o.type = "LIMIT";
  // A present false, which must be written as false and not as null. It forms a pair with
  // closePosition, which is true.
  o.reduceOnly = false;
  o.closePosition = true;
  o.positionSide = "SHORT";
  // The inner quotes force the writer to escape and the reader to undo it.
  o.clientOrderId = "qv_bot_\"x\"";
  return o;
}

TEST(FuturesOrder, IndentedTextGolden) {
  json::TextWriter w(json::Layout::indented);
  serialize_futures_order(w, full_order());
  // The raw literal contains real line breaks, and its two-space indent is part of the
  // expectation. Reformatting these lines would break the test.
  EXPECT_EQ(w.text(), R"({
  "orderId": 18446744073709551615,
  "symbol": "ETHUSDT",
  "side": "SELL",
  "origQty": "1.250",
  "executedQty": "0.500",
  "avgPrice": "3012.45",
  "cumQuote": "1506.225",
  "price": "3012.50",
  "time": 1700000000123,
  "status": "PARTIALLY_FILLED",
  "type": "LIMIT",
  "reduceOnly": false,
  "closePosition": true,
  "positionSide": "SHORT",
  "clientOrderId": "qv_bot_\"x\""
})");
}

TEST(FuturesOrder, BothWritersReadBack) {
  FuturesOrder partial = full_order();
  // Clears a text in the middle, a boolean and the last field, so nulls are read back from
  // different places and types while the other optionals stay set.
  partial.avgPrice.reset();
  partial.reduceOnly.reset();
  partial.clientOrderId.reset();
  // The orders take three routes back to a record: indented text, the in-memory value, and that
  // value printed as text.
  for (const FuturesOrder& o : {full_order(), partial}) {
    json::TextWriter w(json::Layout::indented);
    serialize_futures_order(w, o);
    auto from_text = parse_futures_order(w.text());
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    EXPECT_EQ(*from_text, o);

    auto value = futures_order_to_value(o);
    auto from_value = read_futures_order(value);
    ASSERT_TRUE(from_value.ok()) << from_value.error();
    EXPECT_EQ(*from_value, o);
    // The printed value has its keys in sorted order, unlike the direct writer's text, so this
    // also checks that reading does not depend on the order of keys.
    auto from_printed = parse_futures_order(json::to_text(value));
    ASSERT_TRUE(from_printed.ok()) << from_printed.error();
    EXPECT_EQ(*from_printed, o);
  }
}

TEST(FuturesOrder, ListReading) {
  EXPECT_TRUE(parse_futures_orders("[]")->empty());
  EXPECT_TRUE(parse_futures_orders(" \r\n\t[ ] \n")->empty());
  // A wrong outer type is noticed before a byte is consumed, hence column 0.
  EXPECT_EQ(parse_futures_orders("{}").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(parse_futures_orders("[] x").error(), "trailing characters at line 1 column 4");
  // An exchange error answer is an object, so it fails just like {} above. The code and msg it
  // holds do not appear in the failure text.
  EXPECT_EQ(parse_futures_orders(R"({"code":-2015,"msg":"Invalid API-key"})").error(),
            "invalid type: map, expected a sequence at line 1 column 0");

  auto two = parse_futures_orders("[" + with("") + ",\n" + with(R"("clientOrderId":"m_1")") + "]");
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  // The element after the line break keeps its own optional field, so elements do not mix.
  EXPECT_EQ((*two)[1].clientOrderId, "m_1");

  // One bad element fails the whole list.
  auto bad = parse_futures_orders("[" + with("") + ",\n{\"orderId\":\"x\"}]");
  // Lines are counted across the whole list, not within the element. In {"orderId":"x"} the text
  // ends at column 14 and the brace right behind it is 15, the same shift as for 42.0 in the
  // table.
  EXPECT_EQ(bad.error(), "invalid digit found in string at line 2 column 15");
  EXPECT_EQ(parse_futures_order_list("[]")->size(), 0u);
  auto value = futures_orders_to_value(*two);
  ASSERT_TRUE(value.is_array());
  EXPECT_EQ(value.size(), 2u);
}

TEST(FuturesOrder, InMemoryValueForm) {
  // The string "7" comes first and the required 1 second. Parsing to a value drops the first, so
  // the reader never meets a repeated key.
  auto ok = read_futures_order(nlohmann::json::parse(with(R"("orderId":"7")")));
  // Two orderId keys: an in-memory value keeps the later one, the text reader would refuse.
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->orderId, 1u);

  // Sixteen items for 15 fields. The text reader calls the extra one trailing characters; the
  // value reader knows the array's length and names it.
  auto arr = nlohmann::json::parse(
      R"([1,"S","BUY","1",null,null,null,"2",3,"NEW","LIMIT",null,null,null,null,null])");
  EXPECT_EQ(read_futures_order(arr).error(), "invalid length 16, expected fewer elements in array");
  // An in-memory value has no text behind it, so these failures carry no line and column.
  // Otherwise the wording matches the text reader's.
  EXPECT_EQ(read_futures_order(nlohmann::json("x")).error(),
            "invalid type: string \"x\", expected struct FuturesOrder");
  EXPECT_EQ(read_futures_order(nlohmann::json::object()).error(), "missing field `orderId`");
  // Sorted members: "cumQuote" comes before "cummulativeQuoteQty".
  auto both = nlohmann::json::parse(with(R"("cummulativeQuoteQty":"2","cumQuote":"1")"));
  // The two keys differ, so both survive in the value, unlike the repeated orderId above, and the
  // clash is still found.
  EXPECT_EQ(read_futures_order(both).error(), "duplicate field `cumQuote`");
}

}  // namespace records_futures_order_test
