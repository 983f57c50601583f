// The exchange answers read through simdjson (open orders, position risk, trade pages) give
// exactly what the text reader gives: the same records, or the same failure text with its
// position, for answers as they come, for odd ones, and for randomly damaged ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "records/trade.hpp"
#include "support/byte_mutations.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

// The answer read as a view, as a string with room for the parser's padding (read in place)
// and as one without: always what the text reader makes of it.
template <class T, class Parse>
void expect_as_text_reader(const std::string& text, Parse parse) {
  // The trace names the input when a check inside this helper fails. Inputs over 100 bytes are cut
  // to their first 100, so a long answer does not flood the log.
  SCOPED_TRACE(text.size() > 100 ? text.substr(0, 100) + "..." : text);
  // The generic text reader sets the expected outcome, so no case below states by hand what should
  // come out. A new input needs only its text.
  auto exact = json::parse_text<std::vector<T>>(text, json::kExchangeRecordDepth);
  std::string roomy = text;
  // Capacity grows by at least 64 bytes while the size and content stay the same, so both strings
  // hold equal text and differ just in spare room.
  roomy.reserve(text.size() + 64);
  std::string tight = text;
  // The shrink is a request the standard library may decline, and a short string keeps its inline
  // buffer, so this form means little spare room rather than exactly none.
  tight.shrink_to_fit();
  // The three parses run before the first pass of the loop. The same lambda gets a view once and a
  // string twice, so the argument's type picks the reading path.
  for (auto fast : {parse(std::string_view(text)), parse(roomy), parse(tight)}) {
    // Stops this helper before a failed result is dereferenced. The message carries the error of
    // whichever side failed, since the other side has a value and no error to show.
    ASSERT_EQ(fast.ok(), exact.ok()) << (fast.ok() ? exact.error() : fast.error());
    if (exact.ok()) {
      EXPECT_TRUE(*fast == *exact);
    } else {
      EXPECT_EQ(fast.error(), exact.error());
    }
  }
}

// Each text goes to three record types, including those it was not written for, so an order answer
// also checks how the position and trade readers fail on foreign members. The lambdas take const
// auto& so that a view stays a view and a string stays a string on the way to the parser.
void expect_all_readers_agree(const std::string& text) {
  expect_as_text_reader<FuturesOrder>(text, [](const auto& t) { return parse_futures_orders(t); });
  expect_as_text_reader<FuturesPositionRisk>(text, [](const auto& t) { return parse_futures_position_risks(t); });
  expect_as_text_reader<UserTrade>(text, [](const auto& t) { return parse_user_trades(t); });
}

// Holds members that FuturesOrder has no field for, such as timeInForce, stopPrice and updateTime,
// so reading it also exercises skipping between known keys.
const std::string kOrder =
    R"({"orderId":8389765612345678,"symbol":"BTCUSDT","status":"NEW","clientOrderId":"QV_1",)"
    R"("price":"65000.10","avgPrice":"0.00","origQty":"0.012","executedQty":"0","cumQuote":"0",)"
    R"("timeInForce":"GTC","type":"LIMIT","reduceOnly":false,"closePosition":false,"side":"BUY",)"
    R"("positionSide":"LONG","stopPrice":"0","priceProtect":false,"goodTillDate":0,)"
    R"("time":1700000000000,"updateTime":1700000000000})";
// Mixes both ways of giving a flag: isAutoAddMargin is the text "false" while isolated is a real
// boolean. Leverage is text as well, which the large-answer test below relies on.
const std::string kRisk =
    R"({"symbol":"BTCUSDT","positionAmt":"0.010","entryPrice":"65000.1","breakEvenPrice":"65010",)"
    R"("markPrice":"65100.2","unRealizedProfit":"1.0","liquidationPrice":"0","leverage":"20",)"
    R"("maxNotionalValue":"25000000","marginType":"cross","isolatedMargin":"0.00000000",)"
    R"("isAutoAddMargin":"false","positionSide":"BOTH","notional":"651.0","isolatedWallet":"0",)"
    R"("updateTime":1700000000000,"isolated":false,"adlQuantile":2})";
const std::string kTrade =
    R"({"buyer":true,"commission":"0.01","commissionAsset":"USDT","id":3190112457,"maker":false,)"
    R"("orderId":8389765612345678,"price":"3000.60","qty":"0.010","quoteQty":"30.006",)"
    R"("realizedPnl":"-0.5","side":"BUY","positionSide":"LONG","symbol":"ETHUSDT","time":1700000000000})";

TEST(FastAnswerReading, AgreesWithTheTextReader) {
  // The texts carry no expected result, just the demand that the readers agree, so valid and
  // broken answers can stand side by side. The two order arrays near the end have 14 and 16 items
  // around the record's 15 fields: the shorter is accepted without its last item, the longer is
  // refused.
  const std::vector<std::string> texts = {
      "[" + kOrder + "," + kOrder + "]",
      "[" + kRisk + "]",
      "[" + kTrade + "]",
      " [ ] ",
      "[]x",
      R"({"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})",
      "null",
      "\xEF\xBB\xBF[]",
      // -0 read as an integer by simdjson, as a float by the text reader.
      R"([{"orderId":-0,"symbol":"S","side":"BUY","origQty":"1","price":"1","time":1,"status":"N","type":"L"}])",
      R"([{"orderId":1,"symbol":"S","side":"BUY","origQty":"1","price":"1","time":-0,"status":"N","type":"L"}])",
      R"([{"symbol":"S","id":-0,"orderId":1,"qty":"1","price":"1","quoteQty":"1","commission":"0","commissionAsset":"U","time":0}])",
      R"([{"symbol":"S","id":0,"orderId":0,"qty":"1","price":"1","quoteQty":"1","commission":"0","commissionAsset":"U","time":0,"note":"-0"}])",
      // Ids at and past 2^64-1, given as numbers and as texts.
      R"([{"orderId":18446744073709551615,"symbol":"S","side":"B","origQty":"1","price":"1","time":1,"status":"N","type":"L"}])",
      R"([{"orderId":18446744073709551616,"symbol":"S","side":"B","origQty":"1","price":"1","time":1,"status":"N","type":"L"}])",
      R"([{"orderId":"+18446744073709551615","symbol":"S","side":"B","origQty":"1","price":"1","time":1,"status":"N","type":"L"}])",
      R"([{"orderId":"1.5","symbol":"S","side":"B","origQty":"1","price":"1","time":1,"status":"N","type":"L"}])",
      R"([{"orderId":5.0,"symbol":"S","side":"B","origQty":"1","price":"1","time":1,"status":"N","type":"L"}])",
      R"([{"symbol":"S","id":1,"orderId":1,"qty":"1","price":"1","quoteQty":"1","commission":"0","commissionAsset":"U","time":1e3}])",
      R"([{"symbol":"S","id":1,"orderId":1,"qty":"1","price":"1","quoteQty":"1","commission":"0","commissionAsset":"U","time":-1}])",
      // Skipped members: any well-formed value, even one simdjson refuses to read.
      R"([{"symbol":"S","positionAmt":"1","x":1e400,"y":123456789012345678901234567890}])",
      R"([{"symbol":"S","positionAmt":"1","x":[{"a":[null,true,{"b":"\ud83d\ude00"}]}]}])",
      R"([{"symbol":"S","positionAmt":"1","x":tru}])",
      // Keys: escapes, repeats, aliases.
      R"([{"\u0073ymbol":"S","positionAmt":"1"}])",
      R"([{"symbol":"S","positionAmt":"1","symbol":"T"}])",
      R"([{"symbol":"S","positionAmt":"1","x":1,"x":2}])",
      R"([{"orderId":1,"symbol":"S","side":"B","origQty":"1","price":"1","time":1,"status":"N","type":"L","cumQuote":"1","cummulativeQuoteQty":"2"}])",
      R"([{"symbol":"S","id":1,"orderId":1,"qty":"1","price":"1","quoteQty":"1","commission":"0","commissionAsset":"U","time":1,"isBuyer":true,"buyer":false}])",
      // Strings: escapes and bad ones.
      R"([{"symbol":"A\"B\\C\u00e9\n","positionAmt":"1"}])",
      R"([{"symbol":"\udc00","positionAmt":"1"}])",
      "[{\"symbol\":\"a\x01\",\"positionAmt\":\"1\"}]",
      "[{\"symbol\":\"a\xff\",\"positionAmt\":\"1\"}]",
      // Array shapes.
      R"([["S","1",null,null,null,null,null]])",
      R"([["S","1",null,null,null,null,null,null,null,null,null,null,null]])",
      R"([["S","1",null,null,null,null]])",
      R"([[1,"S","B","1",null,null,null,"1",1,"N","L",null,null,null]])",
      R"([[1,"S","B","1",null,null,null,"1",1,"N","L",null,null,null,null,null]])",
      // Wrong kinds.
      R"([{"symbol":5,"positionAmt":"1"}])",
      R"([{"symbol":"S","positionAmt":"1","isolated":"true"}])",
      R"([{"symbol":"S","positionAmt":"1","isolated":null,"leverage":null}])",
      R"([{"symbol":"S"}])",
      R"([1])",
      R"([{"symbol":"S","positionAmt":"1"},])",
  };
  // One text makes nine comparisons: three record types times three ways of holding the text.
  for (const auto& text : texts) expect_all_readers_agree(text);
}

TEST(FastAnswerReading, DamagedAnswersAgreeWithTheTextReader) {
  const std::string seeds[] = {"[" + kOrder + "]", "[" + kRisk + "]", "[" + kTrade + "]"};
  // The pool favours bytes that change the meaning of JSON: digits and signs, quotes and
  // backslashes, brackets, the first letters of true, false and null, a control byte and one that
  // is not valid UTF-8.
  const char bytes[] = "-0123456789.eE+\"\\u{}[],:tfn \x01\xff";
  // The literal's closing zero byte is cut off by the minus one. The view points into bytes, which
  // is declared first and so outlives the mutator.
  quorvel::testing::ByteMutator mutator(0x2545F4914F6CDD1Du, std::string_view(bytes, sizeof(bytes) - 1), "[");
  for (const auto& seed : seeds) {
    // Damage starts from the intact seed in each round and does not pile up. Three seeds with 300
    // rounds give 900 texts, and nine comparisons for each make 8100.
    for (int round = 0; round < 300; ++round) expect_all_readers_agree(mutator.mutate(seed, 2));
  }
}

// About two megabytes of text: one record is 405 bytes, repeated 5000 times with commas between.
TEST(FastAnswerReading, LargeAnswerReadsWhole) {
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) text += (i ? "," : "") + kRisk;
  text += "]";
  auto rows = parse_futures_position_risks(text);
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 5000u);
  // The last row is the one inspected, because a read that stopped early or lost its place would
  // show there first.
  EXPECT_EQ(rows->back().symbol, "BTCUSDT");
  EXPECT_EQ(rows->back().leverage, "20");
  EXPECT_EQ(rows->back().isolated, false);
  // A small answer after a large one on the same thread.
  auto small = parse_futures_position_risks("[" + kRisk + "]");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->size(), 1u);
}

}  // namespace
