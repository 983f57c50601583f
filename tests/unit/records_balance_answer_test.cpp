// The desktop program's reading of the core's balance answer, and the written forms of the
// balance, candle, ticker and order-side records in its command answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "json/writer.hpp"
#include "records/balance.hpp"
#include "records/market_data.hpp"
#include "records/order_side.hpp"
#include "support/read_cases.hpp"

using namespace quorvel;
using namespace quorvel::records;

namespace {

using Case = quorvel::testing::ReadCase;

// The three keys an object has to hold, and so the shortest body that reads. It is 77 characters
// long, which fixes columns in the table below: between braces it ends at column 79, so the extra
// brace in character_after, one space later, is reported at column 81.
constexpr const char* kRequired =
    R"("total_wallet_balance":1,"total_unrealized_profit":2,"total_margin_balance":3)";

// Adds the comma only when there is something to add, so an empty extra still gives valid JSON.
// Extra text starts at column 80, after one brace, 77 characters and a comma.
std::string summary_with(const std::string& extra) {
  return std::string("{") + kRequired + (extra.empty() ? "" : "," + extra) + "}";
}

// googletest runs each TEST_P of a fixture with the values instantiated for that fixture, so a
// reader with its own table needs its own class even when the class adds nothing.
class BalanceSummaryRead : public quorvel::testing::ReadTable {};

// A case holds a name, the input and the expected error text; nullptr in the last place means that
// the input must read.
TEST_P(BalanceSummaryRead, ReadsOrFailsWithExactText) {
  const auto& c = GetParam();
  quorvel::testing::expect_read_outcome(parse_account_balance_summary(c.text), c);
}

// An error names the column where the reader stopped: the end of a wrong value, the closing quote
// of a repeated key, or the closing brace when a key is missing. In float_as_text 24 characters
// come before the five of "1.5", hence column 29. An array is read by position and may end after
// the three required totals, so three elements read and two fail, while an eleventh is reported as
// trailing characters at its own position, 27.
INSTANTIATE_TEST_SUITE_P(
    Cases, BalanceSummaryRead,
    ::testing::Values(
        Case{"required_only", summary_with(""), nullptr},
        Case{"none_required", R"({"available_balance":1})",
             "missing field `total_wallet_balance` at line 1 column 23"},
        Case{"no_margin_balance",
             R"({"total_wallet_balance":1,"total_unrealized_profit":2})",
             "missing field `total_margin_balance` at line 1 column 54"},
        Case{"float_as_text", R"({"total_wallet_balance":"1.5"})",
             "invalid type: string \"1.5\", expected f64 at line 1 column 29"},
        Case{"float_null", R"({"total_wallet_balance":null})",
             "invalid type: null, expected f64 at line 1 column 28"},
        Case{"flag_as_number", summary_with(R"("multi_assets_margin":1)"),
             "invalid type: integer `1`, expected a boolean at line 1 column 102"},
        Case{"quote_balances_null", summary_with(R"("quote_balances":null)"),
             "invalid type: null, expected a map at line 1 column 100"},
        Case{"quote_balances_empty", summary_with(R"("quote_balances":{})"), nullptr},
        Case{"unknown_keys_skipped",
             R"({"x":{"y":[1,{"z":null}]},)" + std::string(kRequired) + R"(,"w":[[],{}]})",
             nullptr},
        Case{"key_twice", R"({"total_wallet_balance":1,"total_wallet_balance":1})",
             "duplicate field `total_wallet_balance` at line 1 column 48"},
        Case{"key_twice_in_quote_balance",
             summary_with(R"("quote_balances":{"USDT":{"wallet_balance":1,"wallet_balance":2}})"),
             "duplicate field `wallet_balance` at line 1 column 140"},
        Case{"seventh_quote_value",
             summary_with(R"("quote_balances":{"USDT":[1,2,3,4,5,true,7]})"),
             "trailing characters at line 1 column 121"},
        Case{"whitespace_after", summary_with("") + " \r\n\t", nullptr},
        Case{"character_after", summary_with("") + " }", "trailing characters at line 1 column 81"},
        Case{"array_of_three", "[1,2,3]", nullptr},
        Case{"array_of_two", "[1,2]",
             "invalid length 2, expected struct FuturesAccountBalanceSummary with 10 elements at "
             "line 1 column 5"},
        Case{"array_of_eleven", "[1,2,3,4,5,6,7,8,false,{},1]",
             "trailing characters at line 1 column 27"},
        Case{"text", R"("balance")",
             "invalid type: string \"balance\", expected struct FuturesAccountBalanceSummary at "
             "line 1 column 9"},
        Case{"empty", " ", "EOF while parsing a value at line 1 column 1"}),
    quorvel::testing::read_case_name);

TEST(BalanceSummaryRead, DefaultsAndValues) {
  auto s = parse_account_balance_summary(summary_with(""));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->total_wallet_balance, 1.0);  // an integer reads as a float
  EXPECT_EQ(s->total_unrealized_profit, 2.0);
  EXPECT_EQ(s->total_margin_balance, 3.0);
  EXPECT_EQ(s->available_balance, 0.0);
  EXPECT_EQ(s->total_initial_margin, 0.0);
  EXPECT_EQ(s->total_maint_margin, 0.0);
  EXPECT_EQ(s->total_cross_wallet_balance, 0.0);
  EXPECT_EQ(s->total_cross_un_pnl, 0.0);
  EXPECT_FALSE(s->multi_assets_margin);
  EXPECT_TRUE(s->quote_balances.empty());

  // Position decides the member: -2e1 is second and becomes a total_unrealized_profit of -20, the
  // fourth value is the first optional member, and members past the end of the array keep their
  // defaults.
  auto arr = parse_account_balance_summary("[1.5,-2e1,3,4]");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->total_unrealized_profit, -20.0);
  EXPECT_EQ(arr->available_balance, 4.0);
  EXPECT_EQ(arr->total_initial_margin, 0.0);
}

TEST(BalanceSummaryRead, QuoteBalances) {
  // An asset may be an object or an array, and nothing inside it is required: {} gives zeros,
  // [1,2,3] stops at available_balance, and the unknown x is skipped. The raw literal leaves the
  // escape in the last name to the JSON reader, which must turn it into S before it becomes the
  // map key.
  auto s = parse_account_balance_summary(summary_with(
      R"("quote_balances":{"USDT":{},"BNB":[1,2,3],"FDUSD":{"wallet_balance":9,"x":[1],)"
      R"("margin_available":true},"U\u0053DC":{"max_withdraw_amount":4}})"));
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->quote_balances.size(), 4u);
  const auto& usdt = s->quote_balances.at("USDT");
  EXPECT_EQ(usdt.wallet_balance, 0.0);
  EXPECT_EQ(usdt.margin_balance, 0.0);
  EXPECT_EQ(usdt.available_balance, 0.0);
  EXPECT_EQ(usdt.initial_margin, 0.0);
  EXPECT_EQ(usdt.max_withdraw_amount, 0.0);
  EXPECT_FALSE(usdt.margin_available);
  EXPECT_EQ(s->quote_balances.at("BNB").available_balance, 3.0);
  EXPECT_EQ(s->quote_balances.at("FDUSD").wallet_balance, 9.0);
  EXPECT_TRUE(s->quote_balances.at("FDUSD").margin_available);
  EXPECT_EQ(s->quote_balances.at("USDC").max_withdraw_amount, 4.0);  // escapes decoded

  // The same asset twice keeps the later balance.
  auto twice = parse_account_balance_summary(summary_with(
      R"("quote_balances":{"USDT":{"wallet_balance":1},"USDT":{"wallet_balance":2}})"));
  ASSERT_TRUE(twice.ok()) << twice.error();
  // A repeated map key is treated differently from a repeated struct field, which the table above
  // expects to fail as a duplicate.
  ASSERT_EQ(twice->quote_balances.size(), 1u);
  EXPECT_EQ(twice->quote_balances.at("USDT").wallet_balance, 2.0);
}

TEST(BalanceSummaryWrite, DeclaredOrderAndReadsBack) {
  FuturesAccountBalanceSummary s;
  s.total_wallet_balance = 100.5;
  s.total_unrealized_profit = -1.25;
  s.total_margin_balance = std::numeric_limits<double>::quiet_NaN();
  s.multi_assets_margin = true;
  // Filled by position in declared order; the distinct numbers 1 to 5 would reveal two swapped
  // members.
  s.quote_balances["USDT"] = FuturesQuoteAssetBalance{1, 2, 3, 4, 5, true};
  json::TextWriter w;
  serialize_account_balance_summary(w, s);
  const std::string text = w.take();
  // Keys follow the declared order of the members, and whole numbers keep a .0 in the text.
  EXPECT_EQ(text,
            R"({"total_wallet_balance":100.5,"total_unrealized_profit":-1.25,)"
            R"("total_margin_balance":null,"available_balance":0.0,"total_initial_margin":0.0,)"
            R"("total_maint_margin":0.0,"total_cross_wallet_balance":0.0,"total_cross_un_pnl":0.0,)"
            R"("multi_assets_margin":true,"quote_balances":{"USDT":{"wallet_balance":1.0,)"
            R"("margin_balance":2.0,"available_balance":3.0,"initial_margin":4.0,)"
            R"("max_withdraw_amount":5.0,"margin_available":true}}})");
  // A total that is not finite comes back as null, which the reader refuses: the caller then
  // asks the exchange instead.
  EXPECT_FALSE(parse_account_balance_summary(text).ok());
  // Only this member changes, so a successful read now shows that the NaN alone caused the
  // refusal.
  s.total_margin_balance = 7;
  json::TextWriter again;
  serialize_account_balance_summary(again, s);
  auto back = parse_account_balance_summary(again.take());
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->total_margin_balance, 7.0);
  EXPECT_TRUE(back->quote_balances.at("USDT").margin_available);
  EXPECT_EQ(back->quote_balances.at("USDT").max_withdraw_amount, 5.0);
}

TEST(MarketDataWrite, DeclaredOrder) {
  using namespace std::chrono;
  TickerSnapshot t;
  t.symbol = "BTCUSDT";
  t.price = 65000.5;
  t.priceChange = -10;
  t.priceChangePercent = -0.01;
  t.volume = std::numeric_limits<double>::infinity();
  // A calendar day plus a time of day, printed as UTC; the 250 milliseconds must appear as .250
  // before the Z.
  t.timestamp = sys_days(year(2025) / 3 / 1) + hours(8) + minutes(15) + milliseconds(250);
  t.change = -10;
  t.changePercent = -0.01;
  t.high = 66000;
  t.low = 64000;
  json::TextWriter w;
  serialize_ticker_snapshot(w, t);
  EXPECT_EQ(w.take(),
            R"({"symbol":"BTCUSDT","price":65000.5,"priceChange":-10.0,"priceChangePercent":-0.01,)"
            R"("volume":null,"timestamp":"2025-03-01T08:15:00.250Z","change":-10.0,)"
            R"("changePercent":-0.01,"high":66000.0,"low":64000.0})");

  // By position: symbol, open and close time in milliseconds, open, high, low, close, volume and
  // the closed flag. The times span one minute less a millisecond: 1700000059999 - 1700000000000 =
  // 59999.
  Kline k{"ETHUSDT", 1700000000000, 1700000059999, 1, 2, 0.5, 1.5, 10, true};
  json::TextWriter kw;
  serialize_kline(kw, k);
  EXPECT_EQ(kw.take(),
            R"({"symbol":"ETHUSDT","openTime":1700000000000,"closeTime":1700000059999,)"
            R"("open":1.0,"high":2.0,"low":0.5,"close":1.5,"volume":10.0,"isClosed":true})");
}

TEST(OrderSideWrite, LowerCaseNames) {
  // The expected text includes the quotes, since a side is written as a complete JSON string.
  for (auto [side, text] : {std::pair{OrderSide::buy, "\"buy\""},
                            std::pair{OrderSide::sell, "\"sell\""}}) {
    json::TextWriter w;
    serialize_order_side(w, side);
    EXPECT_EQ(w.take(), text);
  }
}

}  // namespace
