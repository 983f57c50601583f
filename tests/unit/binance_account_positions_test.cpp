// Position reads: the merge of position-risk rows, the liquidation price chosen per symbol,
// the spot derivation, the 2 s cache and the request road against the exchange simulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "binance/account/positions.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance_account_support.hpp"
#include "binance_body_faults.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using records::FuturesPositionRisk;
using records::FuturesSymbolPosition;
using testing::AccountSimTest;
using testing::SimFault;
using testing::SimMarket;

// Checks position reading at two levels. Plain tests hand built rows or JSON straight to
// merge_position_risks, parse_leverage_text and spot_positions_from_account, while the fixture
// tests run get_futures_positions against a simulated exchange and also look at the requests that
// reached it. Rows travel from a RowSpec through row() into the merge, and find() picks a symbol
// out of the result. The fixture tests steer a shared simulator and a test clock, so order
// matters: a fault or position is set before the call that should meet it, and after a successful
// futures read the clock must move 2 s before the same client asks the exchange again.
struct RowSpec {
  std::string symbol = "BTCUSDT";
  std::string amt = "0";
  std::optional<std::string> side{};
  std::optional<std::string> entry{};
  std::optional<std::string> liq{};
  std::optional<std::string> margin{};
  std::optional<bool> isolated{};
  std::optional<std::string> mark{};
  std::optional<std::string> leverage{};
  std::optional<std::string> wallet{};
  std::optional<std::string> upnl{};
};

// Copies the texts unparsed, so reading numbers, side words and margin words is left to the merge
// under test. An unset optional stays absent, which is how the cases express a field the exchange
// did not send.
FuturesPositionRisk row(const RowSpec& s) {
  FuturesPositionRisk r;
  r.symbol = s.symbol;
  r.positionAmt = s.amt;
  r.positionSide = s.side;
  r.entryPrice = s.entry;
  r.liquidationPrice = s.liq;
  r.marginType = s.margin;
  r.isolated = s.isolated;
  r.markPrice = s.mark;
  r.leverage = s.leverage;
  r.isolatedWallet = s.wallet;
  r.unRealizedProfit = s.upnl;
  return r;
}

// Returns a pointer into the given list, valid only while that vector lives unchanged, or nullptr
// when the symbol is absent. Callers assert on the pointer before using it.
const FuturesSymbolPosition* find(const std::vector<FuturesSymbolPosition>& list, const std::string& symbol) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.symbol == symbol; });
  return it == list.end() ? nullptr : &*it;
}

// The side word decides the direction and the sign only matters for BOTH or no side: "2" with
// "Short" is a short of 2. Quantities come out positive, so "-0.2" becomes 0.2. The one-way pair
// gives 1 + 3 = 4 at (1*100 + 3*200) / 4 = 175, where a plain average would give 150.
TEST(MergePositionRisks, SidesQuantitiesAndEntryPrices) {
  struct Case {
    const char* what;
    std::vector<RowSpec> rows;
    double long_qty, short_qty, long_entry, short_entry;
  } cases[] = {
      {"hedge LONG and SHORT rows",
       {{.amt = "0.5", .side = "LONG", .entry = "100"}, {.amt = "-0.2", .side = "SHORT", .entry = "110"}},
       0.5, 0.2, 100, 110},
      {"one-way rows add up with an amount-weighted entry",
       {{.amt = "1", .side = "BOTH", .entry = "100"}, {.amt = "3", .side = "BOTH", .entry = "200"}},
       4, 0, 175, 0},
      {"a negative one-way row is short", {{.amt = "-2", .side = "BOTH", .entry = "50"}}, 0, 2, 0, 50},
      {"no side counts by the sign", {{.amt = "-1.5", .entry = "10"}}, 0, 1.5, 0, 10},
      {"side words in any case", {{.amt = "2", .side = "Short", .entry = "7"}}, 0, 2, 0, 7},
      {"a zero row still yields a record", {{.amt = "0", .side = "BOTH", .entry = "0"}}, 0, 0, 0, 0},
      {"unreadable amounts count as 0", {{.amt = "abc", .side = "LONG", .entry = "x"}}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<FuturesPositionRisk> rows;
    for (const auto& r : c.rows) rows.push_back(row(r));
    auto merged = merge_position_risks(rows);
    // The rows of a case all keep the default symbol, so exactly one record is due. The assertion
    // must come before merged[0] is read; when it fails it ends the whole test, not just this
    // case.
    ASSERT_EQ(merged.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].long_qty, c.long_qty) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].short_qty, c.short_qty) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].long_entry_price, c.long_entry) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].short_entry_price, c.short_entry) << c.what;
  }
}

// Sums are kept per symbol and per side. The two BTCUSDT long rows are not adjacent, so the merge
// has to group by symbol and not by neighbouring rows: 1 + 2 = 3 in quantity, 10 + 5 = 15 in
// wallet, 2 + 3 = 5 in profit.
TEST(MergePositionRisks, OneRecordPerSymbolWithSummedWalletsAndProfits) {
  std::vector<FuturesPositionRisk> rows = {
      row({.symbol = "BTCUSDT", .amt = "1", .side = "LONG", .entry = "100", .wallet = "10", .upnl = "2"}),
      row({.symbol = "ETHUSDT", .amt = "-3", .side = "SHORT", .entry = "20", .wallet = "4", .upnl = "-1"}),
      row({.symbol = "BTCUSDT", .amt = "2", .side = "LONG", .entry = "100", .wallet = "5", .upnl = "3"}),
      // A zero row adds neither wallet nor profit.
      row({.symbol = "BTCUSDT", .amt = "0", .side = "SHORT", .wallet = "99", .upnl = "99"}),
  };
  auto merged = merge_position_risks(rows);
  ASSERT_EQ(merged.size(), 2u);
  // Looked up by symbol, so this test does not depend on the order in which the merge returns its
  // records.
  const auto* btc = find(merged, "BTCUSDT");
  const auto* eth = find(merged, "ETHUSDT");
  ASSERT_TRUE(btc && eth);
  EXPECT_DOUBLE_EQ(btc->long_qty, 3);
  EXPECT_DOUBLE_EQ(btc->long_isolated_wallet, 15);
  EXPECT_DOUBLE_EQ(btc->long_unrealized_pnl, 5);
  // Would be 99 if the zero SHORT row were counted; the same holds for the profit below.
  EXPECT_DOUBLE_EQ(btc->short_isolated_wallet, 0);
  EXPECT_DOUBLE_EQ(btc->short_unrealized_pnl, 0);
  EXPECT_DOUBLE_EQ(eth->short_isolated_wallet, 4);
  EXPECT_DOUBLE_EQ(eth->short_unrealized_pnl, -1);

  // isolatedMargin stands in for a missing isolatedWallet.
  FuturesPositionRisk r = row({.amt = "1", .side = "LONG"});
  // Set by hand because RowSpec has no field for it; the wallet stays unset so that the fallback
  // is reached.
  r.isolatedMargin = "7.5";
  EXPECT_DOUBLE_EQ(merge_position_risks({r})[0].long_isolated_wallet, 7.5);
}

// The merge carries these three values from row to row under different rules. A non-zero row
// overwrites the margin, a zero row only fills it while it is unknown. A leverage text that cannot
// be read keeps the earlier value, so "10" then "2147483648" stays 10. A mark price of 0 does not
// replace an earlier 101.
TEST(MergePositionRisks, MarginTypeLeverageAndMarkPrice) {
  struct Case {
    const char* what;
    std::vector<RowSpec> rows;
    std::string margin;
    // 0 stands for no readable leverage in any row of the case, and likewise for the mark price
    // below.
    std::int32_t leverage;
    double mark;
  } cases[] = {
      {"marginType trimmed and lower-cased", {{.amt = "1", .margin = "  ISOLATED "}}, "isolated", 0, 0},
      {"isolated flag true without marginType", {{.amt = "1", .isolated = true}}, "isolated", 0, 0},
      {"isolated flag false", {{.amt = "1", .isolated = false}}, "cross", 0, 0},
      {"neither gives cross", {{.amt = "1"}}, "cross", 0, 0},
      {"a zero row keeps the margin of a non-zero row",
       {{.amt = "1", .margin = "isolated"}, {.amt = "0", .margin = "cross"}}, "isolated", 0, 0},
      {"a zero row's margin is taken while none is known",
       {{.amt = "0", .margin = "isolated"}, {.amt = "0", .margin = "cross"}}, "isolated", 0, 0},
      {"a later non-zero row replaces the margin",
       {{.amt = "1", .margin = "isolated"}, {.amt = "2", .margin = "cross"}}, "cross", 0, 0},
      {"+20 is 20", {{.amt = "1", .leverage = "+20"}}, "cross", 20, 0},
      {"20x leaves the leverage as it was", {{.amt = "1", .leverage = "10"}, {.amt = "1", .leverage = "20x"}},
       "cross", 10, 0},
      {"a lone minus", {{.amt = "1", .leverage = "-"}}, "cross", 0, 0},
      {"beyond 32 bits", {{.amt = "1", .leverage = "10"}, {.amt = "1", .leverage = "2147483648"}}, "cross", 10, 0},
      {"the last positive mark price", {{.amt = "1", .mark = "101"}, {.amt = "1", .mark = "0"}}, "cross", 0, 101},
  };
  for (const auto& c : cases) {
    std::vector<FuturesPositionRisk> rows;
    for (const auto& r : c.rows) rows.push_back(row(r));
    auto merged = merge_position_risks(rows);
    ASSERT_EQ(merged.size(), 1u) << c.what;
    EXPECT_EQ(merged[0].margin_type, c.margin) << c.what;
    EXPECT_EQ(merged[0].leverage, c.leverage) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].mark_price, c.mark) << c.what;
  }
}

// The whole text has to be a number: a trailing "x", a leading blank or a decimal point refuses it
// all, with no partial read. Refused text gives 0, as does a value one step outside the 32-bit
// range on either side.
TEST(ParseLeverageText, SignedThirtyTwoBitDecimalsOnly) {
  struct Case {
    const char* text;
    // The smallest value is written in the table as -2147483647 - 1 because 2147483648 by itself
    // does not fit a 32-bit int.
    std::int32_t expected;
  } cases[] = {{"20", 20},      {"+20", 20}, {"-3", -3},          {"20x", 0},          {"-", 0},
               {"+", 0},        {"", 0},     {" 20", 0},          {"2147483647", 2147483647},
               {"2147483648", 0}, {"-2147483648", -2147483647 - 1}, {"-2147483649", 0}, {"1.5", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_leverage_text(c.text), c.expected) << c.text;
}

// With isolated margin each side keeps its own price and the larger side supplies the main one.
// Equal sides go by distance to the mark: at mark 100, 60 is 40 away and 150 is 50 away, so 60 is
// chosen. In the tie case 1 and 1.000001 must count as equal, since otherwise the larger short
// would give 150. With cross margin one price serves both open sides: long 80 and short 120 give
// 80 for all three fields.
TEST(MergePositionRisks, LiquidationPriceChoice) {
  struct Case {
    const char* what;
    std::vector<RowSpec> rows;
    // The main price first, then the one reported for each side. A side without a quantity is
    // expected to show 0, even when its row carried a price, as in the isolated case with no
    // position.
    double liq, long_liq, short_liq;
  } cases[] = {
      {"isolated balanced hedge: the side nearer the mark",
       {{.amt = "1", .side = "LONG", .liq = "60", .margin = "isolated", .mark = "100"},
        {.amt = "-1", .side = "SHORT", .liq = "150", .margin = "isolated", .mark = "100"}},
       60, 60, 150},
      {"isolated balanced hedge without a mark: the larger",
       {{.amt = "1", .side = "LONG", .liq = "60", .margin = "isolated"},
        {.amt = "-1", .side = "SHORT", .liq = "150", .margin = "isolated"}},
       150, 60, 150},
      {"isolated balanced hedge, a tie goes long",
       {{.amt = "1", .side = "LONG", .liq = "50", .margin = "isolated", .mark = "100"},
        {.amt = "-1.000001", .side = "SHORT", .liq = "150", .margin = "isolated", .mark = "100"}},
       50, 50, 150},
      {"isolated hedge, long larger",
       {{.amt = "2", .side = "LONG", .liq = "60", .margin = "isolated", .mark = "100"},
        {.amt = "-1", .side = "SHORT", .liq = "150", .margin = "isolated"}},
       60, 60, 150},
      {"isolated hedge, short larger",
       {{.amt = "1", .side = "LONG", .liq = "60", .margin = "isolated", .mark = "100"},
        {.amt = "-2", .side = "SHORT", .liq = "150", .margin = "isolated"}},
       150, 60, 150},
      {"isolated long only", {{.amt = "1", .side = "LONG", .liq = "60", .margin = "ISOLATED"}}, 60, 60, 0},
      {"isolated short only", {{.amt = "-1", .side = "BOTH", .liq = "140", .isolated = true}}, 140, 0, 140},
      {"isolated, no position", {{.amt = "0", .side = "BOTH", .liq = "140", .margin = "isolated"}}, 0, 0, 0},
      {"cross short only",
       {{.amt = "0", .side = "LONG", .liq = "0", .margin = "cross"},
        {.amt = "-1", .side = "SHORT", .liq = "120", .margin = "cross"}},
       120, 0, 120},
      {"cross long wins over short",
       {{.amt = "1", .side = "LONG", .liq = "80"}, {.amt = "-1", .side = "SHORT", .liq = "120"}}, 80, 80, 80},
      {"cross without any liquidation price", {{.amt = "1", .side = "LONG", .liq = "0"}}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<FuturesPositionRisk> rows;
    for (const auto& r : c.rows) rows.push_back(row(r));
    auto merged = merge_position_risks(rows);
    ASSERT_EQ(merged.size(), 1u) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].liquidation_price, c.liq) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].long_liquidation_price, c.long_liq) << c.what;
    EXPECT_DOUBLE_EQ(merged[0].short_liquidation_price, c.short_liq) << c.what;
  }
}

// The quantity is free plus locked, 0.1 + 0.05 = 0.15 for BTC, and either part may be text or a
// number. A missing or unreadable part adds nothing, so LDUSDT is 2 + 0. Names already ending in
// USDT stay as they are, others get it appended with their case kept, and an entry without an
// asset ends up as plain USDT. XRP at zero and SOL, with no positive sum, leave no record.
TEST(SpotPositionsFromAccount, BalancesBecomeSpotRecords) {
  auto account = nlohmann::json::parse(R"({"balances":[
      {"asset":"BTC","free":"0.1","locked":"0.05"},
      {"asset":"USDT","free":"100","locked":"0"},
      {"asset":"ETHUSDT","free":1,"locked":0},
      {"asset":"XRP","free":"0","locked":"0"},
      {"asset":"LDUSDT","free":2,"locked":"x"},
      {"asset":"dai","free":"3"},
      {"free":"4"},
      {"asset":"SOL","free":true,"locked":"-1"}
  ]})");
  auto positions = spot_positions_from_account(account);
  struct Expect {
    const char* symbol;
    double qty;
  } expected[] = {{"BTCUSDT", 0.15}, {"USDT", 100}, {"ETHUSDT", 1}, {"LDUSDT", 2}, {"daiUSDT", 3}, {"USDT", 4}};
  // The size is checked first because the loop indexes expected by the position count.
  ASSERT_EQ(positions.size(), std::size(expected));
  // Compared by index, which also pins the order to that of the balances. A lookup by symbol would
  // not do here: USDT occurs twice, with 100 and with 4, and the two are not added together.
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(positions[i].symbol, expected[i].symbol);
    EXPECT_DOUBLE_EQ(positions[i].long_qty, expected[i].qty);
    EXPECT_EQ(positions[i].margin_type, "spot");
    // Spot holdings report a leverage of 1, unlike the 0 that the futures merge gives when no
    // leverage is known.
    EXPECT_EQ(positions[i].leverage, 1);
    EXPECT_EQ(positions[i].short_qty, 0);
    EXPECT_EQ(positions[i].long_entry_price, 0);
    EXPECT_EQ(positions[i].liquidation_price, 0);
  }
  // A "balances" that is not a list, or an answer that is not an object, yields an empty result
  // and does not throw.
  EXPECT_TRUE(spot_positions_from_account(nlohmann::json::parse(R"({"balances":{}})")).empty());
  EXPECT_TRUE(spot_positions_from_account(nlohmann::json::array()).empty());
}

// Starts each test in one-way mode and returns to it afterwards. GoogleTest runs TearDown even
// after a failed assertion, so a test that stops while in hedge mode does not leave it switched
// on.
class PositionsSimTest : public AccountSimTest {
 protected:
  void SetUp() override {
    AccountSimTest::SetUp();
    sim().set_hedge_mode(false);
  }
  void TearDown() override { sim().set_hedge_mode(false); }

  // Tests compare this with absolute numbers, so a new read placed in the middle of a test shifts
  // the counts expected after it.
  static std::size_t risk_requests() { return requests_to("/fapi/v2/positionRisk").size(); }
};

TEST_F(PositionsSimTest, MergesHedgeAndOneWayRowsOfTheExchange) {
  // The mode is switched before the LONG and SHORT positions are set, as those sides belong to
  // hedge mode.
  sim().set_hedge_mode(true);
  sim().set_futures_position("T1USDT", "LONG", 0.5, 100);
  sim().set_futures_position("T1USDT", "SHORT", -0.2, 110);
  Result<std::vector<FuturesSymbolPosition>> hedge = run(get_futures_positions(client()));
  ASSERT_TRUE(hedge.ok()) << hedge.error();
  const auto* t1 = find(*hedge, "T1USDT");
  ASSERT_NE(t1, nullptr);
  EXPECT_DOUBLE_EQ(t1->long_qty, 0.5);
  EXPECT_DOUBLE_EQ(t1->short_qty, 0.2);
  EXPECT_DOUBLE_EQ(t1->long_entry_price, 100);
  EXPECT_DOUBLE_EQ(t1->short_entry_price, 110);
  EXPECT_EQ(t1->leverage, 20);
  EXPECT_EQ(t1->margin_type, "cross");
  // Every listed symbol yields a record, also without a position.
  const auto* idle = find(*hedge, "T40USDT");
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->long_qty, 0);
  EXPECT_EQ(idle->short_qty, 0);

  // The request: signed, recvWindow 5000, no other parameter.
  auto sent = requests_to("/fapi/v2/positionRisk");
  ASSERT_EQ(sent.size(), 1u);
  // An exact match is possible because the test clock has not moved since the call.
  EXPECT_EQ(signed_text(sent[0].query), "timestamp=" + std::to_string(clock().now_ms()) + "&recvWindow=5000");
  EXPECT_EQ(sent[0].header("X-MBX-APIKEY"), std::string(testing::kAccountApiKey));

  // Closes both hedge sides before the mode changes, so that only the T2USDT position is open for
  // the second read.
  sim().set_futures_position("T1USDT", "LONG", 0, 0);
  sim().set_futures_position("T1USDT", "SHORT", 0, 0);
  sim().set_hedge_mode(false);
  sim().set_futures_position("T2USDT", "BOTH", -2, 50);
  // Lets the hedge answer expire. Without this the second read would be served from the cache and
  // T2USDT would show no short.
  advance(std::chrono::seconds(2));
  Result<std::vector<FuturesSymbolPosition>> one_way = run(get_futures_positions(client()));
  ASSERT_TRUE(one_way.ok()) << one_way.error();
  const auto* t2 = find(*one_way, "T2USDT");
  ASSERT_NE(t2, nullptr);
  EXPECT_DOUBLE_EQ(t2->short_qty, 2);
  EXPECT_DOUBLE_EQ(t2->short_entry_price, 50);
  EXPECT_DOUBLE_EQ(t2->long_qty, 0);
  // Leaves the simulator without an open position.
  sim().set_futures_position("T2USDT", "BOTH", 0, 0);
}

// Takes the same choice through the whole call, from the JSON text to the merged record, with
// BTCUSDT as a balanced isolated hedge and ETHUSDT as a cross short whose long row is zero.
TEST_F(PositionsSimTest, ChoosesTheLiquidationPriceFromTheAnswer) {
  sim().script_fault(answer(200, R"([
      {"symbol":"BTCUSDT","positionAmt":"1","positionSide":"LONG","entryPrice":"90","liquidationPrice":"60",
       "marginType":"isolated","markPrice":"100","leverage":"10","isolatedWallet":"9","unRealizedProfit":"10"},
      {"symbol":"BTCUSDT","positionAmt":"-1","positionSide":"SHORT","entryPrice":"110","liquidationPrice":"150",
       "marginType":"isolated","markPrice":"100","leverage":"10","isolatedWallet":"11","unRealizedProfit":"10"},
      {"symbol":"ETHUSDT","positionAmt":"0","positionSide":"LONG","entryPrice":"0","liquidationPrice":"0",
       "marginType":"cross","markPrice":"100","leverage":"5"},
      {"symbol":"ETHUSDT","positionAmt":"-3","positionSide":"SHORT","entryPrice":"100","liquidationPrice":"120",
       "marginType":"cross","markPrice":"100","leverage":"5"}
  ])")
                         .on("/fapi/v2/positionRisk"));
  Result<std::vector<FuturesSymbolPosition>> positions = run(get_futures_positions(client()));
  ASSERT_TRUE(positions.ok()) << positions.error();
  ASSERT_EQ(positions->size(), 2u);
  const auto* btc = find(*positions, "BTCUSDT");
  const auto* eth = find(*positions, "ETHUSDT");
  ASSERT_TRUE(btc && eth);
  // The long side's 60 lies 40 from the mark of 100 and the short side's 150 lies 50 away.
  EXPECT_DOUBLE_EQ(btc->liquidation_price, 60);
  EXPECT_DOUBLE_EQ(btc->long_liquidation_price, 60);
  EXPECT_DOUBLE_EQ(btc->short_liquidation_price, 150);
  EXPECT_EQ(btc->margin_type, "isolated");
  EXPECT_DOUBLE_EQ(btc->long_isolated_wallet, 9);
  EXPECT_DOUBLE_EQ(btc->short_isolated_wallet, 11);
  EXPECT_EQ(btc->leverage, 10);
  EXPECT_DOUBLE_EQ(eth->liquidation_price, 120);
  EXPECT_DOUBLE_EQ(eth->short_liquidation_price, 120);
  // The cross price goes only to a side that holds a quantity, so the empty long side stays 0
  // beside the short's 120.
  EXPECT_DOUBLE_EQ(eth->long_liquidation_price, 0);
  EXPECT_EQ(eth->margin_type, "cross");
}

// The request count tells a cached answer from a fresh one, as both succeed alike. The clock moves
// only where the test advances it, which lets the limit be tested to the millisecond: still cached
// at 1999, read again at 2000.
TEST_F(PositionsSimTest, KeepsTheAnswerForTwoSecondsPerKeyAndMarket) {
  ASSERT_TRUE(run(get_futures_positions(client())).ok());
  ASSERT_TRUE(run(get_futures_positions(client())).ok());
  EXPECT_EQ(risk_requests(), 1u);

  advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(run(get_futures_positions(client())).ok());
  EXPECT_EQ(risk_requests(), 1u);

  advance(std::chrono::milliseconds(1));  // 2 whole seconds since the store
  ASSERT_TRUE(run(get_futures_positions(client())).ok());
  EXPECT_EQ(risk_requests(), 2u);

  // Another API key is another cache key.
  sim().add_api_key("otherKey", "otherSecret");
  set_credentials(client(), credentials("otherKey", "otherSecret"));
  ASSERT_TRUE(run(get_futures_positions(client())).ok());
  EXPECT_EQ(risk_requests(), 3u);
  // No time has passed since the first key's last answer, so age cannot be why a fourth request
  // goes out: that answer did not outlast the change of key.
  set_credentials(client(), credentials());
  ASSERT_TRUE(run(get_futures_positions(client())).ok());
  EXPECT_EQ(risk_requests(), 4u);

  // A copy of the client shares the cache; another client has its own.
  BinanceClient copy = client();
  ASSERT_TRUE(run(get_futures_positions(copy)).ok());
  EXPECT_EQ(risk_requests(), 4u);
  // Built on the same shared_ state and given the same key, yet it sends its own request, so the
  // cache belongs to the client and its copies and not to shared_.
  BinanceClient other = create_binance_client(shared_);
  set_credentials(other, credentials());
  ASSERT_TRUE(run(get_futures_positions(other)).ok());
  EXPECT_EQ(risk_requests(), 5u);
}

TEST_F(PositionsSimTest, ErrorsAreNotCached) {
  sim().script_fault(SimFault::exchange_error(-1000).on("/fapi/v2/positionRisk"));
  Result<std::vector<FuturesSymbolPosition>> failed = run(get_futures_positions(client()));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("API request failed: {", 0), 0u) << failed.error();
  EXPECT_NE(failed.error().find("-1000"), std::string::npos);
  // Called without moving the clock: had the failure been stored, this call would return it and
  // the count would stay at 1.
  ASSERT_TRUE(run(get_futures_positions(client())).ok());
  EXPECT_EQ(risk_requests(), 2u);

  sim().script_fault(answer(200, R"({"not":"a list"})").on("/fapi/v2/positionRisk"));
  // The successful read just above is cached, so without these 2 s the scripted body would not be
  // fetched at all.
  advance(std::chrono::seconds(2));
  Result<std::vector<FuturesSymbolPosition>> unreadable = run(get_futures_positions(client()));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().rfind("Failed to parse response JSON: ", 0), 0u) << unreadable.error();
}

TEST_F(PositionsSimTest, ATimestampRefusalIsRetriedOnceWithTheServerTime) {
  // The exchange's clock runs 7 s ahead: the local timestamp falls outside recvWindow.
  const std::int64_t local = clock().now_ms();
  // Only the simulator's time moves; the client's clock still gives the old value, which is what
  // the first request carries.
  sim().set_time(local + 7000);
  Result<std::vector<FuturesSymbolPosition>> positions = run(get_futures_positions(client()));
  ASSERT_TRUE(positions.ok()) << positions.error();
  auto sent = requests_to("/fapi/v2/positionRisk");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(int_param(sent[0].query, "timestamp"), local);
  // The retry is signed anew with the time fetched from /fapi/v1/time, not with the refused
  // timestamp.
  EXPECT_EQ(int_param(sent[1].query, "timestamp"), local + 7000);
  EXPECT_EQ(requests_to("/fapi/v1/time").size(), 1u);
  // The direct form: the stored offset is left alone.
  EXPECT_EQ(get_time_offset(client()), 0);
}

TEST_F(PositionsSimTest, ASecondTimestampRefusalEndsTheCall) {
  // Two refusals are scripted so that the retry meets one as well. The count of 2 below shows that
  // no third attempt follows, and the error carries the exchange's body unchanged.
  sim().script_fault(SimFault::exchange_error(-1021).on("/fapi/v2/positionRisk").times(2));
  Result<std::vector<FuturesSymbolPosition>> positions = run(get_futures_positions(client()));
  ASSERT_FALSE(positions.ok());
  EXPECT_EQ(positions.error(),
            R"(API request failed: {"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})");
  EXPECT_EQ(risk_requests(), 2u);
}

TEST_F(PositionsSimTest, ABanAnswerIsRecordedAndTheNextCallMeetsIt) {
  // Two minutes past the test clock. As the clock then stands still, the second call reports
  // exactly 120000 / 1000 = 120 seconds.
  const std::int64_t until = clock().now_ms() + 120'000;
  sim().script_fault(SimFault::banned(until).on("/fapi/v2/positionRisk"));
  Result<std::vector<FuturesSymbolPosition>> first = run(get_futures_positions(client()));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().rfind("API request failed: ", 0), 0u);
  // The ban is recorded in shared_, not in the one client, and the second call is refused from
  // there without a request, so the count stays at 1.
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), until);

  Result<std::vector<FuturesSymbolPosition>> second = run(get_futures_positions(client()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "🚫 SYSTEM BANNED! Remaining time: 120 seconds. Request cancelled.");
  EXPECT_EQ(risk_requests(), 1u);
}

// A body that does not come whole: a good answer's is a read failure, a refusal's counts as
// empty; each logs its own line (the retried refusal's marked "(2nd)").
TEST_F(PositionsSimTest, BodiesThatDoNotArriveHaveTheirOwnTextsAndLines) {
  BinanceClient impatient = impatient_client();
  const SimFault refusal = SimFault::exchange_error(-1000);
  const SimFault clock_refusal = SimFault::exchange_error(-1021);
  struct Case {
    const char* what;
    // Met in order, one for each request. In the "retried" cases clock_refusal meets the first
    // request and provokes the retry, so the second fault falls on the retry's answer.
    std::vector<SimFault> faults;
    std::string error;
    // True when the error ends in a cause whose wording is not fixed here; then only the beginning
    // is compared and something must follow it. Otherwise the whole text must match.
    bool cause_follows;
    // Empty means that the call must log no error line under its own name.
    std::string line;
  } cases[] = {
      {"good answer cut off", {SimFault().cut()}, "Failed to read response text: ", true,
       "❌ get_futures_positions: Failed to read successful response text: "},
      {"good answer too slow", {testing::slowly(SimFault())}, "Response text read timeout", false,
       "❌ get_futures_positions: Successful response text read timeout (12s)"},
      {"refusal cut off", {refusal.cut()}, "API request failed: ", false,
       "❌ get_futures_positions: Failed to read response text: "},
      {"refusal too slow", {testing::slowly(refusal)}, "API request failed: ", false,
       "❌ get_futures_positions: Response text read timeout (12s)"},
      {"retried refusal cut off", {clock_refusal, refusal.cut()}, "API request failed: ", false,
       "❌ get_futures_positions: Failed to read response text (2nd): "},
      {"retried refusal too slow", {clock_refusal, testing::slowly(refusal)}, "API request failed: ", false,
       "❌ get_futures_positions: Response text read timeout (12s) (2nd)"},
      {"no answer at all", {SimFault::dropped().times(2)}, "Failed to send request: ", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops whatever an earlier case left unused, which would otherwise be met before this case's
    // own faults.
    sim().clear_faults();
    // Bound to the position path, so the time request made before a retry is not disturbed.
    for (const auto& f : c.faults) sim().script_fault(f.on("/fapi/v2/positionRisk"));
    // Created anew for each case, so the counts below cover this call alone.
    log::Capture capture;
    // The clock need not advance between cases, as every call here fails and failures are not
    // cached.
    Result<std::vector<FuturesSymbolPosition>> r = run(get_futures_positions(impatient));
    ASSERT_FALSE(r.ok());
    if (c.cause_follows) {
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_GT(r.error().size(), c.error.size());
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Counts by the shared prefix first, so a second line with another text is noticed too; the
    // check below then ties the single line to its expected wording.
    EXPECT_EQ(testing::error_lines_starting(capture, "❌ get_futures_positions: "), c.line.empty() ? 0u : 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(testing::error_lines_starting(capture, c.line), 1u) << c.line;
    }
  }
  sim().clear_faults();
}

TEST_F(PositionsSimTest, WithoutCredentialsNothingIsSent) {
  // Credentials belong to the client, so a new one on the same shared_ state starts without them.
  BinanceClient bare = create_binance_client(shared_);
  Result<std::vector<FuturesSymbolPosition>> r = run(get_futures_positions(bare));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "API credentials not set");
  EXPECT_EQ(risk_requests(), 0u);
}

TEST_F(PositionsSimTest, HoldsARequestSlotForItsWholeDuration) {
  // Four slots taken elsewhere: the read waits, and runs once one is given back.
  std::vector<ApiSemaphore::Permit> held;
  for (int i = 0; i < 4; ++i) held.push_back(*shared_->api_semaphore.try_acquire());
  // Started without waiting for it, because the call cannot finish while this test holds the
  // slots.
  auto pending = start(get_futures_positions(client()));
  // Measured on the real clock, since the test clock does not move by itself. The limit turns a
  // read that never queues into a failed check and not an endless loop.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shared_->api_semaphore.waiting() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(shared_->api_semaphore.waiting(), 1u);
  EXPECT_EQ(risk_requests(), 0u);
  // Destroying one permit frees its slot, which the waiting read takes. Three stay held, so the
  // one slot available at the end can only be the one the read gave back.
  held.pop_back();
  Result<std::vector<FuturesSymbolPosition>> r = wait(pending);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(shared_->api_semaphore.available(), 1u);  // given back when the read returned
}

TEST_F(PositionsSimTest, SpotClientsDeriveThePositionsFromTheBalances) {
  // From here the same function reads the spot account and no longer the position endpoint, which
  // the request count of 0 below confirms.
  set_market_type(client(), "spot");
  sim().set_spot_balance("BTC", 0.1, 0.05);
  sim().set_spot_balance("USDT", 100, 0);
  Result<std::vector<FuturesSymbolPosition>> positions = run(get_futures_positions(client()));
  ASSERT_TRUE(positions.ok()) << positions.error();
  const auto* btc = find(*positions, "BTCUSDT");
  const auto* usdt = find(*positions, "USDT");
  ASSERT_TRUE(btc && usdt);
  EXPECT_DOUBLE_EQ(btc->long_qty, 0.15);
  EXPECT_EQ(btc->margin_type, "spot");
  EXPECT_DOUBLE_EQ(usdt->long_qty, 100);
  EXPECT_EQ(risk_requests(), 0u);
  // Never cached: each call reads the account.
  ASSERT_TRUE(run(get_futures_positions(client())).ok());
  // Two requests although no time passed between the calls, where a futures read would have used
  // its cache.
  EXPECT_EQ(requests_to("/api/v3/account").size(), 2u);

  // An unreadable spot account is that read's error: holdings unknown, not none.
  sim().script_fault(SimFault::exchange_error(-1000).on("/api/v3/account"));
  // Has to exist before the call whose warning it is meant to catch.
  log::Capture capture;
  Result<std::vector<FuturesSymbolPosition>> unknown = run(get_futures_positions(client()));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("Spot account API request failed: 500", 0), 0u) << unknown.error();
  EXPECT_TRUE(capture.contains("⚠️ get_spot_account returned error: Spot account API request failed: 500"));
  sim().set_spot_balance("BTC", 0, 0);
}

}  // namespace
}  // namespace quorvel::binance
