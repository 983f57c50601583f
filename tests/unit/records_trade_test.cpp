// UserTrade (the exchange's trade-history rows, futures and spot) and MergedTrade (the fills
// of one order folded into one line).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/trade.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

using Case = quorvel::testing::ReadCase;

// ---- UserTrade -----------------------------------------------------------------------

constexpr const char* kTradeRequired =
    R"("symbol":"BTCUSDT","id":1,"orderId":2,"qty":"0.1","price":"65000","quoteQty":"6500",)"
    R"("commission":"0.01","commissionAsset":"USDT","time":1700000000000)";

// An empty `first` leaves the required members alone, which already read as a complete row. A
// non-empty one lays optional or aliased keys over that base, so a missing-field error cannot hide
// what the case is about.
std::string trade_with(const std::string& first) { return quorvel::testing::object_with(first, kTradeRequired); }

// Takes a bare object, not a list, so the columns in the expected errors count from the record's
// own first character.
Result<UserTrade> read_one_trade(const std::string& text) {
  return json::parse_text<UserTrade>(text);
}

// The empty subclass gives this table its own suite name, keeping its cases apart from the
// MergedTrade ones that use the same base fixture.
class UserTradeRead : public quorvel::testing::ReadTable {};

// A case whose third member is null must read; where a text stands there, the read must fail with
// that message, position included.
TEST_P(UserTradeRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  quorvel::testing::expect_read_outcome(read_one_trade(c.text), c);
}

// A wrong scalar is reported at its last character: in `{"qty":0.5}` the value fills columns 8 to
// 10, so the error says 10. A repeated key is reported at its closing quote, a missing field at
// the closing brace. The spellings of one field share a slot, and null fills it too, so `isBuyer`
// as null followed by `buyer` is a duplicate. As an array, a row needs its first 12 places, though
// the last two may be left off; a 15th element counts as trailing characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserTradeRead,
    ::testing::Values(
        Case{"required_only", trade_with(""), nullptr},
        Case{"qty_number", R"({"qty":0.5})",
             "invalid type: floating point `0.5`, expected a string at line 1 column 10"},
        Case{"id_text", R"({"id":"123"})",
             "invalid type: string \"123\", expected u64 at line 1 column 11"},
        Case{"time_negative", R"({"time":-1})",
             "invalid value: integer `-1`, expected u64 at line 1 column 10"},
        Case{"order_id_fraction", R"({"orderId":2.0})",
             "invalid type: floating point `2.0`, expected u64 at line 1 column 14"},
        Case{"buyer_null", trade_with(R"("buyer":null)"), nullptr},
        Case{"buyer_and_is_buyer", R"({"buyer":true,"is_buyer":true})",
             "duplicate field `is_buyer` at line 1 column 24"},
        Case{"buyer_then_isBuyer", R"({"buyer":false,"isBuyer":true})",
             "duplicate field `is_buyer` at line 1 column 24"},
        Case{"null_then_value", R"({"isBuyer":null,"buyer":true})",
             "duplicate field `is_buyer` at line 1 column 23"},
        Case{"maker_twice", R"({"isMaker":true,"maker":true})",
             "duplicate field `is_maker` at line 1 column 23"},
        Case{"position_side_aliases", R"({"positionSide":"LONG","position_side":"LONG"})",
             "duplicate field `position_side` at line 1 column 38"},
        Case{"pnl_aliases", R"({"realized_pnl":"1","realizedPnl":"1"})",
             "duplicate field `realizedPnl` at line 1 column 33"},
        Case{"buyer_text", R"({"buyer":"true"})",
             "invalid type: string \"true\", expected a boolean at line 1 column 15"},
        Case{"price_not_validated",
             R"({"symbol":"S","id":1,"orderId":2,"qty":"1","price":"abc","quoteQty":"1",)"
             R"("commission":"0","commissionAsset":"BNB","time":1})",
             nullptr},
        Case{"no_commission_asset",
             R"({"symbol":"S","id":1,"orderId":2,"qty":"1","price":"1","quoteQty":"1",)"
             R"("commission":"0","time":1})",
             "missing field `commissionAsset` at line 1 column 96"},
        Case{"no_qty_nor_price", R"({"symbol":"S","id":1,"orderId":2})",
             "missing field `qty` at line 1 column 33"},
        Case{"element_string", R"("x")",
             "invalid type: string \"x\", expected struct UserTrade at line 1 column 3"},
        Case{"array_12", R"(["S",1,2,null,"1","1","1","0","USDT",3,null,null])", nullptr},
        Case{"array_14", R"(["S",1,2,"BUY","1","1","1","0","USDT",3,true,false,"LONG","0.5"])",
             nullptr},
        Case{"array_11", R"(["S",1,2,null,"1","1","1","0","USDT",3,null])",
             "invalid length 11, expected struct UserTrade with 14 elements at line 1 column 44"},
        Case{"array_15", R"(["S",1,2,null,"1","1","1","0","USDT",3,null,null,null,null,0])",
             "trailing characters at line 1 column 60"}),
    quorvel::testing::read_case_name);

// Futures rows say `buyer` and `maker`, spot rows `isBuyer` and `isMaker`, and both pairs must
// land in the same two fields. Amounts stay text, so `-0.91539999` comes through digit for digit.
TEST(UserTrade, FuturesAndSpotRowsRead) {
  auto futures = parse_user_trades(R"([{"buyer":false,"commission":"-0.07819010","commissionAsset":"USDT",
    "id":698759,"maker":false,"orderId":25851813,"price":"7819.01","qty":"0.002",
    "quoteQty":"15.63802","realizedPnl":"-0.91539999","side":"SELL","positionSide":"SHORT",
    "symbol":"BTCUSDT","time":1569514978020}])");
  ASSERT_TRUE(futures.ok()) << futures.error();
  const auto& f = futures->front();
  // The flags are optionals, and an empty optional is not equal to `false`. A flag that was
  // dropped while reading would therefore fail here instead of passing as false.
  EXPECT_EQ(f.is_buyer, false);
  EXPECT_EQ(f.is_maker, false);
  EXPECT_EQ(f.position_side, "SHORT");
  EXPECT_EQ(f.realizedPnl, "-0.91539999");
  EXPECT_EQ(f.side, "SELL");
  EXPECT_EQ(f.orderId, 25851813u);

  // `orderListId` and `isBestMatch` have no field in the record; they are passed over, so extra
  // keys do not fail a row.
  auto spot = parse_user_trades(R"([{"symbol":"BNBBTC","id":28457,"orderId":100234,
    "orderListId":-1,"price":"4.00000100","qty":"12.00000000","quoteQty":"48.000012",
    "commission":"10.10000000","commissionAsset":"BNB","time":1499865549590,
    "isBuyer":true,"isMaker":false,"isBestMatch":true}])");
  ASSERT_TRUE(spot.ok()) << spot.error();
  const auto& s = spot->front();
  EXPECT_EQ(s.is_buyer, true);
  EXPECT_EQ(s.is_maker, false);
  // Keys missing from the row must leave their optionals empty, not filled with an empty text.
  EXPECT_FALSE(s.side || s.position_side || s.realizedPnl);
}

// Whitespace after the list is accepted, other characters are not: `[]x` fails at column 3, the
// `x` itself. `{}` fails at column 0 because the wrong kind of container is noticed before its
// opening bracket is consumed.
TEST(UserTrade, ListReading) {
  EXPECT_TRUE(parse_user_trades("[]")->empty());
  EXPECT_TRUE(parse_user_trades("[]  \n")->empty());
  EXPECT_EQ(parse_user_trades("{}").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(parse_user_trades("[]x").error(), "trailing characters at line 1 column 3");
  // A value that is already parsed has no source position left, so this message ends without a
  // line and column.
  EXPECT_EQ(read_user_trade(nlohmann::json::parse(trade_with(R"("maker":1)"))).error(),
            "invalid type: integer `1`, expected a boolean");
}

// Each helper looks at its own field first and falls back to the other. In the first row they
// disagree: side `sell` with the flag true gives buyer true but the text SELL. Without a flag,
// `buy` in lower case still makes a buyer, and its text is raised to capitals. With both missing
// the trade counts as a sell, giving false and SELL.
TEST(UserTrade, DerivedSideAndBuyerFlag) {
  struct DerivedCase {
    std::optional<std::string> side;
    std::optional<bool> is_buyer;
    bool buyer;
    const char* side_text;
  };
  const DerivedCase cases[] = {
      {"sell", true, true, "SELL"},  // the flag trusts is_buyer, the text trusts side
      {"buy", std::nullopt, true, "BUY"},
      {"Sell", std::nullopt, false, "SELL"},
      {std::nullopt, true, true, "BUY"},
      {std::nullopt, false, false, "SELL"},
      {std::nullopt, std::nullopt, false, "SELL"},
  };
  for (const auto& c : cases) {
    UserTrade t;
    t.side = c.side;
    t.is_buyer = c.is_buyer;
    EXPECT_EQ(trade_is_buyer(t), c.buyer) << c.side.value_or("-");
    EXPECT_EQ(trade_side_text(t), c.side_text) << c.side.value_or("-");
  }
}

// The input spelling is not kept: `isBuyer` and `maker` come out as `is_buyer` and `is_maker`.
// Unset optionals are written as null instead of being left out, so the row has its 14 keys either
// way.
TEST(UserTrade, WrittenInDeclaredOrderAndReadBack) {
  auto t = read_one_trade(trade_with(R"("isBuyer":true,"maker":false)"));
  ASSERT_TRUE(t.ok()) << t.error();
  json::TextWriter w;
  serialize_user_trade(w, *t);
  EXPECT_EQ(w.text(),
            R"({"symbol":"BTCUSDT","id":1,"orderId":2,"side":null,"qty":"0.1","price":"65000",)"
            R"("quoteQty":"6500","commission":"0.01","commissionAsset":"USDT",)"
            R"("time":1700000000000,"is_buyer":true,"is_maker":false,"position_side":null,)"
            R"("realizedPnl":null})");
  // The round trip needs two things: the written names must be accepted as input, and null must
  // read back as an empty optional. The second trip below asks the same of the route through a
  // JSON value.
  auto back = read_one_trade(w.text());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, *t);
  auto from_value = read_user_trade(user_trade_to_value(*t));
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, *t);
}

// ---- MergedTrade ---------------------------------------------------------------------

constexpr const char* kMergedRequired =
    R"("symbol":"BTCUSDT","order_id":7,"side":"BUY","quantity":0.5,"price":65000,)"
    R"("quote_qty":32500.0,"commission":0.013,"commission_asset":"USDT","time":1700000000000,)"
    R"("is_buyer":true,"is_maker":false,"trade_count":3)";

// The base holds the 12 members a merged trade cannot do without. Its amounts are JSON numbers,
// unlike the quoted amounts of a UserTrade.
std::string merged_with(const std::string& first) { return quorvel::testing::object_with(first, kMergedRequired); }

class MergedTradeRead : public quorvel::testing::ReadTable {};

TEST_P(MergedTradeRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  quorvel::testing::expect_read_outcome(json::parse_text<MergedTrade>(c.text), c);
}

// `maker` is accepted for `is_maker`, but `isBuyer` is passed over as an unknown key, which leaves
// `is_buyer` missing. Both flags are required here, and null is refused for `is_buyer`.
// `trade_count` is a u32: 4294967296 is one past its largest value, 4294967295, and fails as a bad
// value, not a bad type. As an array, the 12 required places and `position_side` must be present,
// so 13 elements read and 12 do not; the last four places may be left off.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergedTradeRead,
    ::testing::Values(
        Case{"required_only", merged_with(""), nullptr},
        Case{"snake_aliases",
             merged_with(R"("client_order_id":"x","is_manual":true,"is_tp_hunt":false,)"
                         R"("is_close_order":true)"),
             nullptr},
        Case{"maker_aliases", R"({"symbol":"S","order_id":1,"side":"B","quantity":1,"price":1,)"
                              R"("quote_qty":1,"commission":0,"commission_asset":"U","time":1,)"
                              R"("is_buyer":true,"maker":true,"trade_count":1})",
             nullptr},
        Case{"isBuyer_is_not_a_key",
             R"({"symbol":"S","order_id":1,"side":"B","quantity":1,"price":1,"quote_qty":1,)"
             R"("commission":0,"commission_asset":"U","time":1,"isBuyer":true,"is_maker":true,)"
             R"("trade_count":1})",
             "missing field `is_buyer` at line 1 column 169"},
        Case{"user_trade_keys", R"({"symbol":"S","orderId":1,"qty":"1"})",
             "missing field `order_id` at line 1 column 36"},
        Case{"quantity_text", R"({"quantity":"2"})",
             "invalid type: string \"2\", expected f64 at line 1 column 15"},
        Case{"price_text", R"({"price":"100"})",
             "invalid type: string \"100\", expected f64 at line 1 column 14"},
        Case{"count_negative", R"({"trade_count":-1})",
             "invalid value: integer `-1`, expected u32 at line 1 column 17"},
        Case{"count_too_large", R"({"trade_count":4294967296})",
             "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
        Case{"is_buyer_null", R"({"is_buyer":null})",
             "invalid type: null, expected a boolean at line 1 column 16"},
        Case{"client_id_twice", R"({"clientOrderId":"a","client_order_id":"b"})",
             "duplicate field `clientOrderId` at line 1 column 38"},
        Case{"manual_twice", R"({"isManual":true,"is_manual":true})",
             "duplicate field `isManual` at line 1 column 28"},
        Case{"element_number", "5",
             "invalid type: integer `5`, expected struct MergedTrade at line 1 column 1"},
        Case{"array_13", R"(["S",1,"B",1,1,1,0,"U",1,true,false,1,null])", nullptr},
        Case{"array_17", R"(["S",1,"B",1,1,1,0,"U",1,true,false,1,"LONG","c",true,false,true])",
             nullptr},
        Case{"array_12", R"(["S",1,"B",1,1,1,0,"U",1,true,false,1])",
             "invalid length 12, expected struct MergedTrade with 17 elements at line 1 column 38"},
        Case{"array_18",
             R"(["S",1,"B",1,1,1,0,"U",1,true,false,1,null,null,null,null,null,1])",
             "trailing characters at line 1 column 64"}),
    quorvel::testing::read_case_name);

// Has the same values as `kMergedRequired`, with the optional fields unset. The quote quantity is
// the product of the two before it, 0.5 * 65000 = 32500.
MergedTrade merged_sample() {
  MergedTrade t;
  t.symbol = "BTCUSDT";
  t.order_id = 7;
  t.side = "BUY";
  t.quantity = 0.5;
  t.price = 65000.0;
  t.quote_qty = 32500.0;
  t.commission = 0.013;
  t.commission_asset = "USDT";
  t.time = 1700000000000;
  t.is_buyer = true;
  t.is_maker = false;
  t.trade_count = 3;
  return t;
}

// An unset `position_side` is written as null, while the four origin fields vanish together with
// their keys. The outputs also differ in order: the JSON value sorts its keys, so `commission`
// leads, whereas the text writer follows the declared order and starts with `symbol`.
TEST(MergedTrade, AbsentOriginFieldsAreLeftOut) {
  const auto t = merged_sample();
  EXPECT_EQ(json::to_text(merged_trade_to_value(t)),
            R"({"commission":0.013,"commission_asset":"USDT","is_buyer":true,"is_maker":false,)"
            R"("order_id":7,"position_side":null,"price":65000.0,"quantity":0.5,)"
            R"("quote_qty":32500.0,"side":"BUY","symbol":"BTCUSDT","time":1700000000000,)"
            R"("trade_count":3})");
  json::TextWriter w;
  serialize_merged_trade(w, t);
  EXPECT_EQ(w.text(),
            R"({"symbol":"BTCUSDT","order_id":7,"side":"BUY","quantity":0.5,"price":65000.0,)"
            R"("quote_qty":32500.0,"commission":0.013,"commission_asset":"USDT",)"
            R"("time":1700000000000,"is_buyer":true,"is_maker":false,"trade_count":3,)"
            R"("position_side":null})");
  // The parser wants a list, hence the brackets around the single record. Equality shows that the
  // reader turns a left-out key into an unset field.
  auto back = parse_merged_trades("[" + w.text() + "]");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->front(), t);
}

TEST(MergedTrade, PresentOriginFieldsWrittenCamelCase) {
  auto t = merged_sample();
  t.position_side = "LONG";
  t.clientOrderId = "qv_1";
  t.isManual = true;
  t.isTpHunt = false;
  t.isCloseOrder = true;
  auto value = merged_trade_to_value(t);
  const std::string printed = json::to_text(value);
  EXPECT_EQ(printed.rfind(R"({"clientOrderId":"qv_1",)", 0), 0u) << printed;
  // Keys sort by byte value, and capital letters come before `_`, so the three camel-case flags
  // stand ahead of `is_buyer`.
  EXPECT_NE(printed.find(R"("isCloseOrder":true,"isManual":true,"isTpHunt":false,"is_buyer")"),
            std::string::npos);
  // The tail compared is 16 characters long, exactly `"trade_count":3}`, so no key may sort after
  // that one.
  EXPECT_EQ(printed.substr(printed.size() - 16), R"("trade_count":3})");

  // The raw string keeps its line breaks and spaces, so the expected lines have to start at the
  // left margin; indenting them with the code would change the text compared.
  json::TextWriter w(json::Layout::indented);
  serialize_merged_trade(w, t);
  EXPECT_EQ(w.text(), R"({
  "symbol": "BTCUSDT",
  "order_id": 7,
  "side": "BUY",
  "quantity": 0.5,
  "price": 65000.0,
  "quote_qty": 32500.0,
  "commission": 0.013,
  "commission_asset": "USDT",
  "time": 1700000000000,
  "is_buyer": true,
  "is_maker": false,
  "trade_count": 3,
  "position_side": "LONG",
  "clientOrderId": "qv_1",
  "isManual": true,
  "isTpHunt": false,
  "isCloseOrder": true
})");
  auto back = parse_merged_trades("[" + w.text() + "]");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->front(), t);
  auto from_value = read_merged_trade(value);
  ASSERT_TRUE(from_value.ok()) << from_value.error();
  EXPECT_EQ(*from_value, t);
}

// The flags are not all alike: `is_tp_hunt` is false and the other two are true. An alias that
// filled the wrong one of these would make the records differ.
TEST(MergedTrade, SnakeCaseAliasesReadLikeCamelCase) {
  auto snake = parse_merged_trades(
      "[" +
      merged_with(R"("client_order_id":"c","is_manual":true,"is_tp_hunt":false,"is_close_order":true)") +
      "]");
  auto camel = parse_merged_trades(
      "[" + merged_with(R"("clientOrderId":"c","isManual":true,"isTpHunt":false,"isCloseOrder":true)") +
      "]");
  ASSERT_TRUE(snake.ok()) << snake.error();
  ASSERT_TRUE(camel.ok()) << camel.error();
  EXPECT_EQ(snake->front(), camel->front());
  EXPECT_EQ(snake->front().price, 65000.0);  // the integer 65000 reads as a float
}

TEST(MergedTrade, NonFiniteFloatsWrittenAsNull) {
  auto t = merged_sample();
  t.price = std::numeric_limits<double>::quiet_NaN();
  // A JSON number made from NaN stays a number and turns into null on printing. Since the value
  // itself must be null here, the conversion has to put it there.
  EXPECT_TRUE(merged_trade_to_value(t)["price"].is_null());
  json::TextWriter w;
  serialize_merged_trade(w, t);
  EXPECT_NE(w.text().find(R"("price":null)"), std::string::npos);
  // Such a record does not read back: the reader wants a number.
  EXPECT_FALSE(parse_merged_trades("[" + w.text() + "]").ok());
}

// The first BTCUSDT list holds a record and the repeat is empty, so appending would leave one
// record behind. Two distinct symbols give a size of 2, although three keys are read.
TEST(MergedTrade, MapOfLists) {
  auto m = parse_merged_trade_map("{\"BTCUSDT\":[" + merged_with("") + "],\"ETHUSDT\":[]," +
                                  "\"BTCUSDT\":[]}");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE(m->at("BTCUSDT").empty());  // the later list replaced the earlier one

  EXPECT_EQ(parse_merged_trade_map("[]").error(),
            "invalid type: sequence, expected a map at line 1 column 0");
  // A container of the wrong kind is reported just before its bracket: `{"A":` is 5 characters
  // long, so the column is 5. The scalar in the next check is reported at its own place, column
  // 14.
  EXPECT_EQ(parse_merged_trade_map(R"({"A":{}})").error(),
            "invalid type: map, expected a sequence at line 1 column 5");
  EXPECT_EQ(parse_merged_trade_map(R"({"A":[],"B":[1]})").error(),
            "invalid type: integer `1`, expected struct MergedTrade at line 1 column 14");

  // ETHUSDT is given first, yet BTCUSDT must lead the output because keys come out sorted. The 14
  // characters compared include its empty list, so a symbol without trades keeps its key.
  MergedTradesBySymbol by_symbol{{"ETHUSDT", {merged_sample()}}, {"BTCUSDT", {}}};
  auto value = merged_trade_map_to_value(by_symbol);
  EXPECT_EQ(json::to_text(value).substr(0, 14), R"({"BTCUSDT":[],)");
  auto back = read_merged_trade_map(value);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, by_symbol);
}

}  // namespace
