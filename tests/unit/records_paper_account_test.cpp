/*
 * Checks the saved state of a paper trading account: which keys a file must have, what the rest
 * default to, how bad files are reported, and the exact indented text that is written. Most inputs
 * are edits of one minimal text, so a change to that text moves the columns expected in the error
 * table. A filled sample state is written and read back to show that nothing is lost on the way.
 */
#include <gtest/gtest.h>

#include <string>

#include "records/paper_account.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace records_paper_account_test {

// Has the nine required keys, with the same values as a default-constructed state. It is 153
// characters long, and the fixed columns below are counted from it: removing `"trades":[],` takes
// away 12 characters, so the missing field is reported at column 141.
const std::string kMinimal =
    R"({"balance":1000.0,"initial_balance":1000.0,"realized_pnl":0.0,"win_count":0,)"
    R"("loss_count":0,"orders":[],"positions":{},"trades":[],"last_order_id":100000})";

// Changes the first match only. If `from` no longer occurs, the failure is recorded and
// std::string::replace then throws for npos, so a stale pattern cannot quietly test the unedited
// text.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  return text.replace(pos, from.size(), to);
}

// Drops the closing brace, appends the extra members and closes the object again, so `extra` must
// be one or more complete members without a leading comma.
std::string with(const std::string& extra) {
  return kMinimal.substr(0, kMinimal.size() - 1) + "," + extra + "}";
}

// Carries the five required keys of a position and leaves out the optional ones, such as
// margin_type.
const char* kPosition =
    R"({"symbol":"ETHUSDT","long_qty":0.032,"short_qty":0,"long_entry_price":3001.25,)"
    R"("short_entry_price":0})";

// Fills the containers and both optional parts of the state, while initial_balance and some order
// and position fields keep their defaults. The round trip therefore covers absent values as well
// as present ones.
PaperAccountState sample_state() {
  PaperAccountState s;
  s.balance = 1012.3456;
  s.realized_pnl = 12.3456;
  s.win_count = 3;
  s.loss_count = 1;
  FuturesOrder o;
  o.orderId = 100004;
  o.symbol = "ETHUSDT";
  o.side = "BUY";
  o.origQty = "0.016";
  o.executedQty = "0";
  o.price = "2995.40";
  o.time = 1700000000000;
  o.status = "NEW";
  o.type = "LIMIT";
  o.reduceOnly = false;
  o.positionSide = "LONG";
  o.clientOrderId = "QV_BOT_BUY_ETHUSDT_1700000000000";
  s.orders.push_back(o);
  FuturesSymbolPosition p;
  p.symbol = "ETHUSDT";
  p.long_qty = 0.032;
  p.long_entry_price = 3001.25;
  p.leverage = 10;
  p.margin_type = "cross";
  s.positions["ETHUSDT"] = p;
  MergedTrade t;
  t.symbol = "ETHUSDT";
  t.order_id = 100003;
  t.side = "SELL";
  t.quantity = 0.016;
  t.price = 3031.2;
  t.quote_qty = 48.4992;
  t.commission = 0.0193;
  t.commission_asset = "USDT";
  t.time = 1700000500000;
  t.is_maker = true;
  t.trade_count = 1;
  t.position_side = "LONG";
  t.isCloseOrder = true;
  s.trades.push_back(t);
  s.last_order_id = 100004;
  s.tracked_assets = nlohmann::json::parse(
      R"({"checked":{"futures":["ETHUSDT"],"spot":[]},"nonchecked":{"futures":[],"spot":[]}})");
  // Listed with ETHUSDT first on purpose for the tests: the written file has BTCUSDT first,
  // because the map is written in key order.
  s.leverages = {{"ETHUSDT", 10}, {"BTCUSDT", 20}};
  return s;
}

TEST(PaperAccountState, MinimalFileTakesTheDefaults) {
  auto r = parse_paper_account_state(kMinimal);
  ASSERT_TRUE(r.ok()) << r.error();
  // Compares with a default-constructed state, so changing a default in the struct without
  // changing kMinimal fails here.
  EXPECT_EQ(*r, PaperAccountState{});
  EXPECT_FALSE(r->tracked_assets.has_value());
  EXPECT_TRUE(r->leverages.empty());

  // An explicit null means the same as a missing key, which is needed because an unset
  // tracked_assets is written as null.
  auto null_assets = parse_paper_account_state(with(R"("tracked_assets":null)"));
  ASSERT_TRUE(null_assets.ok()) << null_assets.error();
  EXPECT_FALSE(null_assets->tracked_assets.has_value());
}

// The value is kept as plain JSON with no fixed shape, so an object, an array, a string and a
// number all come back equal to what was given.
TEST(PaperAccountState, KeepsAnyTrackedAssetsValue) {
  for (const char* value : {R"({"checked":{"futures":["BTCUSDT"]}})", R"(["a",1])", R"("text")", "12.5"}) {
    auto r = parse_paper_account_state(with(std::string(R"("tracked_assets":)") + value));
    ASSERT_TRUE(r.ok()) << value << ": " << r.error();
    ASSERT_TRUE(r->tracked_assets.has_value());
    EXPECT_EQ(*r->tracked_assets, nlohmann::json::parse(value));
  }
}

// Repeated keys inside a map are data, not an error, and the last one wins: 20 replaces 5, and the
// second position with long_qty 0.5 replaces the one with 0.032.
TEST(PaperAccountState, MapsTakeTheLaterOfTwoEqualKeys) {
  auto r = parse_paper_account_state(replace(
      with(R"("leverages":{"BTCUSDT":5,"BTCUSDT":20})"), R"("positions":{})",
      std::string(R"("positions":{"ETHUSDT":)") + kPosition + R"(,"ETHUSDT":)" +
          replace(kPosition, "0.032", "0.5") + "}"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->leverages.at("BTCUSDT"), 20u);
  ASSERT_EQ(r->positions.size(), 1u);
  EXPECT_EQ(r->positions.at("ETHUSDT").long_qty, 0.5);
  // kPosition has no margin_type, so the field falls back to an empty string.
  EXPECT_EQ(r->positions.at("ETHUSDT").margin_type, "");
}

TEST(PaperAccountState, Errors) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // exact, or a prefix when it ends with "column "
  };
  // Counters are unsigned 32-bit, so -1 and 4294967296 (2^32) are both out of range, while a
  // quoted number is refused as the wrong type. A fault inside a nested order is reported with its
  // place in the whole file: the empty order closes at column 103. Null is refused for leverages,
  // although the key itself may be missing.
  const Case cases[] = {
      {"leverages null", with(R"("leverages":null)"),
       "invalid type: null, expected a map at line 1 column 169"},
      {"no trades", replace(kMinimal, R"("trades":[],)", ""),
       "missing field `trades` at line 1 column 141"},
      {"last_order_id as text", replace(kMinimal, "100000", "\"100000\""),
       "invalid type: string \"100000\", expected u64 at line 1 column 154"},
      {"win_count as text", replace(kMinimal, R"("win_count":0)", R"("win_count":"0")"),
       "invalid type: string \"0\", expected u32 at line 1 column 77"},
      {"balance as text", replace(kMinimal, R"("balance":1000.0)", R"("balance":"1000")"),
       "invalid type: string \"1000\", expected f64 at line 1 column 17"},
      {"negative win_count", replace(kMinimal, R"("win_count":0)", R"("win_count":-1)"),
       "invalid value: integer `-1`, expected u32 at line 1 column 76"},
      {"win_count too large", replace(kMinimal, R"("win_count":0)", R"("win_count":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 84"},
      {"fractional leverage", with(R"("leverages":{"BTCUSDT":10.5})"),
       "invalid type: floating point `10.5`, expected u32 at line 1 column "},
      {"negative leverage", with(R"("leverages":{"BTCUSDT":-3})"),
       "invalid value: integer `-3`, expected u32 at line 1 column "},
      {"bad order", replace(kMinimal, R"("orders":[])", R"("orders":[{}])"),
       "missing field `orderId` at line 1 column 103"},
      {"orders as object", replace(kMinimal, R"("orders":[])", R"("orders":{})"),
       "invalid type: map, expected a sequence at line 1 column "},
      {"positions as array", replace(kMinimal, R"("positions":{})", R"("positions":[])"),
       "invalid type: sequence, expected a map at line 1 column "},
      {"short array", R"([1,1,0,0,0,[],{},[]])",
       "invalid length 8, expected struct PaperAccountState with 11 elements at line 1 column 20"},
      {"long array", R"([1,1,0,0,0,[],{},[],1,null,{},1])", "trailing characters at line 1 column "},
      {"number", "5", "invalid type: integer `5`, expected struct PaperAccountState at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_paper_account_state(c.text);
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string expected = c.error;
    // Entries that end in "column " leave the number open and are matched as a prefix; the others
    // must match completely.
    if (expected.ends_with("column ")) {
      EXPECT_EQ(r.error().rfind(expected, 0), 0u) << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), expected) << c.name;
    }
  }
}

// The first nine elements are required, the tenth is tracked_assets and the eleventh leverages.
// Trailing elements may be left out, but to give leverages the tenth place must be filled, with
// null if there is nothing to put there.
TEST(PaperAccountState, ArrayShape) {
  auto nine = parse_paper_account_state(R"([1,1,0,0,0,[],{},[],100000])");
  ASSERT_TRUE(nine.ok()) << nine.error();
  EXPECT_EQ(nine->balance, 1.0);
  EXPECT_FALSE(nine->tracked_assets.has_value());
  auto ten = parse_paper_account_state(R"([1,1,0,0,0,[],{},[],100000,{"a":1}])");
  ASSERT_TRUE(ten.ok()) << ten.error();
  EXPECT_EQ(*ten->tracked_assets, nlohmann::json::parse(R"({"a":1})"));
  auto eleven = parse_paper_account_state(R"([1,1,0,0,0,[],{},[],100000,null,{"X":3}])");
  ASSERT_TRUE(eleven.ok()) << eleven.error();
  EXPECT_EQ(eleven->leverages.at("X"), 3u);
}

// A file with additional keys still loads, and their content leaves no trace in the state.
TEST(PaperAccountState, UnknownTopLevelKeysAreSkipped) {
  auto r = parse_paper_account_state(with(R"("version":2,"extra":{"nested":[1,{"x":null}]})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, PaperAccountState{});
}

TEST(PaperAccountState, IndentedFileRoundTrip) {
  const PaperAccountState s = sample_state();
  const std::string text = serialize_paper_account_state(s);
  // Matches the start of the file, which fixes the key order, the indent of two spaces per level
  // and the ".0" on whole doubles.
  EXPECT_EQ(text.rfind("{\n  \"balance\": 1012.3456,\n  \"initial_balance\": 1000.0,\n"
                       "  \"realized_pnl\": 12.3456,\n  \"win_count\": 3,\n  \"loss_count\": 1,\n"
                       "  \"orders\": [\n    {\n      \"orderId\": 100004,\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("  \"positions\": {\n    \"ETHUSDT\": {\n      \"symbol\": \"ETHUSDT\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"last_order_id\": 100004,\n  \"tracked_assets\": {\n"), std::string::npos)
      << text;
  // Also fixes the end of the file, where leverages comes last before the closing brace.
  EXPECT_NE(text.find("  \"leverages\": {\n    \"BTCUSDT\": 20,\n    \"ETHUSDT\": 10\n  }\n}"),
            std::string::npos)
      << text;

  auto back = parse_paper_account_state(text);
  ASSERT_TRUE(back.ok()) << back.error();
  // Field-by-field equality after reading the text again catches a field that is written but not
  // read, or the reverse, as long as the sample gives it a value other than its default.
  EXPECT_EQ(*back, s);

  // Empty lists and maps stay on one line even in the indented layout, and there is no line break
  // after the last brace.
  EXPECT_EQ(serialize_paper_account_state(PaperAccountState{}),
            "{\n"
            "  \"balance\": 1000.0,\n"
            "  \"initial_balance\": 1000.0,\n"
            "  \"realized_pnl\": 0.0,\n"
            "  \"win_count\": 0,\n"
            "  \"loss_count\": 0,\n"
            "  \"orders\": [],\n"
            "  \"positions\": {},\n"
            "  \"trades\": [],\n"
            "  \"last_order_id\": 100000,\n"
            "  \"tracked_assets\": null,\n"
            "  \"leverages\": {}\n"
            "}");
}

}  // namespace records_paper_account_test
