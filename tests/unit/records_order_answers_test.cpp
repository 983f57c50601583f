// Orders and trades as the desktop program hands them to its interface: the trade writer and
// the reader of one order out of a parsed answer.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/writer.hpp"
#include "records/futures_order.hpp"
#include "records/trade.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace records_order_answers_test {

using Case = quorvel::testing::ReadCase;

// Uses a fresh writer in its default layout, which puts no spaces or line breaks in the text, so
// expected strings can be compared byte for byte.
std::string write_trades(const std::vector<UserTrade>& trades) {
  json::TextWriter w;
  serialize_user_trades(w, trades);
  return w.take();
}

// The five fields left unset here (side, is_buyer, is_maker, position_side and realizedPnl) must
// still appear as null, so a consumer finds the same fourteen keys in a trade whatever is known
// about it.
TEST(UserTradeWriter, AllKeysInOrderAbsentAsNull) {
  UserTrade bare;
  bare.symbol = "BTCUSDT";
  // The largest unsigned 64-bit value, 2^64 - 1. It must come out digit for digit, which a detour
  // through a double would not allow.
  bare.id = 18446744073709551615u;
  bare.orderId = 42;
  // Amounts are strings and are written as they stand, so the trailing zeros of 0.0100 survive.
  bare.qty = "0.0100";
  bare.price = "65000.10";
  bare.quoteQty = "650.001";
  bare.commission = "0.26000040";
  bare.commissionAsset = "USDT";
  bare.time = 1700000000123;
  EXPECT_EQ(write_trades({bare}),
            R"([{"symbol":"BTCUSDT","id":18446744073709551615,"orderId":42,"side":null,)"
            R"("qty":"0.0100","price":"65000.10","quoteQty":"650.001","commission":"0.26000040",)"
            R"("commissionAsset":"USDT","time":1700000000123,"is_buyer":null,"is_maker":null,)"
            R"("position_side":null,"realizedPnl":null}])");
  EXPECT_EQ(write_trades({}), "[]");
}

// Reading accepts names that the writer does not use: isBuyer, maker, positionSide and
// realized_pnl go in, while is_buyer, is_maker, position_side and realizedPnl come out. Written
// text therefore need not equal the text that was read.
TEST(UserTradeWriter, ReadUnderOtherKeysWrittenUnderItsOwn) {
  auto trade = read_user_trade(nlohmann::json::parse(
      R"({"symbol":"ETHUSDT","id":7,"orderId":8,"side":"BUY","qty":"1.500","price":"2000",)"
      R"("quoteQty":"3000","commission":"1.2","commissionAsset":"USDT","time":5,)"
      R"("isBuyer":true,"maker":false,"positionSide":"LONG","realized_pnl":"0.00"})"));
  ASSERT_TRUE(trade.ok()) << trade.error();
  // The same trade twice shows the comma between elements.
  const std::string text = write_trades({*trade, *trade});
  const std::string one =
      R"({"symbol":"ETHUSDT","id":7,"orderId":8,"side":"BUY","qty":"1.500","price":"2000",)"
      R"("quoteQty":"3000","commission":"1.2","commissionAsset":"USDT","time":5,)"
      R"("is_buyer":true,"is_maker":false,"position_side":"LONG","realizedPnl":"0.00"})";
  EXPECT_EQ(text, "[" + one + "," + one + "]");
}

// Holds the eight required keys and none of the seven optional ones, so it is the smallest object
// that reads as an order.
constexpr const char* kOrder =
    R"({"orderId":12,"symbol":"BTCUSDT","side":"BUY","origQty":"0.010","price":"60000",)"
    R"("time":1700000000000,"status":"NEW","type":"LIMIT"})";

// Adds nothing to ReadTable; it gives this table a suite name of its own for TEST_P and the
// instantiation below.
class DesktopOrderRead : public quorvel::testing::ReadTable {};

TEST_P(DesktopOrderRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  // The text is parsed to a JSON value first, so the order reader no longer knows positions and
  // its messages carry no line or column.
  quorvel::testing::expect_read_outcome(deserialize_futures_order(nlohmann::json::parse(c.text)),
                                        c);
}

// The third member is the exact error, or nullptr for a text that reads. Several failing objects
// also lack required keys, yet the bad value is what gets reported, so values are checked before
// missing fields. orderId may be a number or digits in a string, while time must be a number. The
// two cumulative quote keys fill one field and so count as a duplicate, named `cumQuote`. An array
// needs exactly fifteen elements, with null in the place of an absent optional.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopOrderRead,
    ::testing::Values(
        Case{"required_only", kOrder, nullptr},
        Case{"order_id_digits", R"({"orderId":"12","symbol":"S","side":"BUY","origQty":"1",)"
                                R"("price":"1","time":1,"status":"NEW","type":"LIMIT"})",
             nullptr},
        Case{"order_id_negative", R"({"orderId":-12})", "Invalid number"},
        Case{"order_id_fraction", R"({"orderId":12.5})", "Invalid number"},
        Case{"order_id_null", R"({"orderId":null})", "Expected string or number"},
        Case{"order_id_bad_text", R"({"orderId":"12a"})", "invalid digit found in string"},
        Case{"time_text", R"({"time":"1700000000000"})",
             "invalid type: string \"1700000000000\", expected u64"},
        Case{"both_cum_quote_keys", R"({"cumQuote":"1","cummulativeQuoteQty":"1"})",
             "duplicate field `cumQuote`"},
        Case{"no_status", R"({"orderId":1,"symbol":"S","side":"BUY","origQty":"1",)"
                          R"("price":"1","time":1,"type":"LIMIT"})",
             "missing field `status`"},
        Case{"unknown_keys", R"({"orderId":1,"symbol":"S","side":"BUY","origQty":"1",)"
                             R"("price":"1","time":1,"status":"NEW","type":"LIMIT",)"
                             R"("workingType":"CONTRACT_PRICE","extra":{"a":[1]}})",
             nullptr},
        Case{"array_15", R"([12,"BTCUSDT","BUY","0.010",null,null,null,"60000",1700000000000,)"
                         R"("NEW","LIMIT",null,null,null,null])",
             nullptr},
        Case{"array_14", R"([12,"BTCUSDT","BUY","0.010",null,null,null,"60000",1700000000000,)"
                         R"("NEW","LIMIT",null,null,null])",
             "invalid length 14, expected struct FuturesOrder with 15 elements"},
        Case{"array_16", R"([12,"BTCUSDT","BUY","0.010",null,null,null,"60000",1700000000000,)"
                         R"("NEW","LIMIT",null,null,null,null,1])",
             "invalid length 16, expected fewer elements in array"},
        Case{"string", R"("order")", "invalid type: string \"order\", expected struct FuturesOrder"},
        Case{"number", "12", "invalid type: integer `12`, expected struct FuturesOrder"},
        Case{"boolean", "true", "invalid type: boolean `true`, expected struct FuturesOrder"},
        Case{"null", "null", "invalid type: null, expected struct FuturesOrder"}),
    quorvel::testing::read_case_name);

// A plain TEST registers under DesktopOrderRead, while the table above registers under
// Cases/DesktopOrderRead. The two are separate suites to GoogleTest, so a filter for one does not
// select the other.
TEST(DesktopOrderRead, ObjectArrayAndAliasGiveTheSameOrder) {
  auto from_object = deserialize_futures_order(nlohmann::json::parse(
      R"({"orderId":"+12","symbol":"BTCUSDT","side":"BUY","origQty":"0.010","price":"60000",)"
      R"("time":1700000000000,"status":"NEW","type":"LIMIT","cummulativeQuoteQty":"600.0",)"
      R"("reduceOnly":false,"clientOrderId":"c1"})"));
  ASSERT_TRUE(from_object.ok()) << from_object.error();
  // The text "+12" is read as 12, so a leading plus sign is allowed in a textual orderId.
  EXPECT_EQ(from_object->orderId, 12u);
  EXPECT_EQ(from_object->cumQuote, "600.0");
  // These are tests for presence. reduceOnly is not among them because it was given: its optional
  // holds false, which differs from being absent.
  EXPECT_FALSE(from_object->executedQty || from_object->avgPrice || from_object->closePosition ||
               from_object->positionSide);

  // The seventh element is cumQuote and the twelfth reduceOnly; the nulls hold the places of
  // executedQty, avgPrice, closePosition and positionSide.
  auto from_array = deserialize_futures_order(nlohmann::json::parse(
      R"([12,"BTCUSDT","BUY","0.010",null,null,"600.0","60000",1700000000000,"NEW","LIMIT",)"
      R"(false,null,null,"c1"])"));
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, *from_object);

  // Written back with all fifteen keys under their own names.
  json::TextWriter w;
  // The alias is not remembered: a value read from cummulativeQuoteQty is written under cumQuote.
  serialize_futures_order(w, *from_array);
  EXPECT_EQ(w.take(),
            R"({"orderId":12,"symbol":"BTCUSDT","side":"BUY","origQty":"0.010",)"
            R"("executedQty":null,"avgPrice":null,"cumQuote":"600.0","price":"60000",)"
            R"("time":1700000000000,"status":"NEW","type":"LIMIT","reduceOnly":false,)"
            R"("closePosition":null,"positionSide":null,"clientOrderId":"c1"})");
}

}  // namespace records_order_answers_test
