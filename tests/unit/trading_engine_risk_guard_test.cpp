// The portfolio risk guard: Rule 1's cap by tracked symbols with its worked example, the P_last
// refresh exception, the refusal when the open orders cannot be read, and Rule 2's report.

#include "support/net/exchange_sim.hpp"
#include "trading_engine/risk_guard.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

class RiskGuardTest : public EngineSimTest {
 protected:
  void SetUp() override {
    EngineSimTest::SetUp();
    track({"BTCUSDT", "ETHUSDT"});
    // Another position worth 60 USDT, on a symbol without a ticker (its entry price counts).
    records::FuturesSymbolPosition other;
    other.symbol = "FOOUSDT";
    other.long_qty = 1;
    other.long_entry_price = 60;
    positions["FOOUSDT"] = other;
    btc.symbol = "BTCUSDT";
    btc.long_qty = 1;
  }

  // A BUY of 1 at 100 on a long of 1: weight 100 / (100 + 60) = 62.5 %.
  Status check(double tnp, const std::string& side = "BUY", double qty = 1, double tb = 1000,
               std::optional<records::FuturesSymbolPosition> position = std::nullopt) {
    RiskCheck c;
    c.symbol = "BTCUSDT";
    c.side = side;
    c.quantity = qty;
    c.price = 100;
    c.position = position ? position : std::optional(btc);
    c.total_balance = tb;
    c.total_net_position = tnp;
    return drive(check_portfolio_risk(engine, c, positions));
  }

  PositionsBySymbol positions;
  records::FuturesSymbolPosition btc;
};

TEST_F(RiskGuardTest, RuleOneRefusesAnAssetAboveItsCap) {
  ::testing::internal::CaptureStdout();
  const Status refused = check(2500);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Risk Guard Rule1: BTCUSDT asset weight 62.5% exceeds 50% cap (|net pos| > 2x balance)");
  EXPECT_EQ(printed,
            "🛑 RISK-GUARD(Rule1): BTCUSDT BUY order BLOCKED — asset weight 62.5% exceeds/would exceed 50% cap (net pos: "
            "$2500.00 > 2x balance: $2000.00, simulated: $200.00 > max: $60.00, vOthers: $60.00, balance: $1000.00)\n");
}

TEST_F(RiskGuardTest, OrdersThatRuleOneLeavesAlone) {
  records::FuturesSymbolPosition long3 = btc;
  long3.long_qty = 3;
  records::FuturesSymbolPosition flat = btc;
  flat.long_qty = 0;
  EXPECT_TRUE(check(2500, "SELL", 1, 1000, long3)) << "reduces the position";
  EXPECT_TRUE(check(2500, "BUY", 1, 1000, flat)) << "a first order may open freely";
  EXPECT_TRUE(check(1900)) << "net position not above twice the balance";
  EXPECT_TRUE(check(2500, "BUY", 0)) << "no quantity";
  track({"BTCUSDT"});
  EXPECT_TRUE(check(2500)) << "one tracked symbol: a cap of 100 %";
  track({"ETHUSDT", "SOLUSDT"});
  EXPECT_TRUE(check(2500)) << "the symbol is not tracked";
  EXPECT_EQ(risk_cap_percent(3), 45);
  EXPECT_EQ(risk_cap_percent(6), 30);
  EXPECT_EQ(risk_cap_percent(9), 30);
}

TEST_F(RiskGuardTest, TheRefreshExceptionAtThreeTimesTheBalance) {
  // No SELL of the symbol rests on the exchange: the small order may refresh P_last.
  EXPECT_TRUE(check(3000));
  EXPECT_TRUE(capture.contains(
      "🔓 [P_last Tazeleme İzni - Rule 1 İstisnası] BTCUSDT BUY minimal emrine (2 Checked Varlık, Ağırlık: 62.5% > 50%, "
      "TNP/TB=3.00x, Karşı Emir Mesafesi: 100.00% > %5) P_last çıpasını tazelemek için izin verildi!"));

  // The open-order cache decides when the engine holds one: a SELL 2 % away keeps the
  // refusal, one 6 % away grants the exception.
  auto cache = std::make_shared<core_seams::LastKnownOrders>();
  rt.block_on(set_last_known_orders(engine, cache));
  auto put = [&](const char* price) {
    rt.block_on([](std::shared_ptr<core_seams::LastKnownOrders> c, std::string p) -> runtime::Task<void> {
      auto orders = co_await c->lock();
      records::FuturesOrder o;
      o.symbol = "btcusdt";
      o.side = "SELL";
      o.status = "NEW";
      o.price = p;
      orders->assign(1, o);
    }(cache, price));
  };
  put("102");
  EXPECT_FALSE(check(3000));
  put("106");
  EXPECT_TRUE(check(3000));
  EXPECT_EQ(testing::count_requests(sim().request_log(), "/fapi/v1/openOrders"), 1u) << "the cache answered";
}

TEST_F(RiskGuardTest, UnreadableOpenOrdersRefuseInsteadOfGrantingTheException) {
  sim().script_fault(testing::SimFault::exchange_error(-1001).on("/fapi/v1/openOrders"));
  const Status refused = check(3000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Risk Guard Rule1: open orders of BTCUSDT could not be read: ", 0), 0u)
      << refused.error();

  // Paper mode without a paper account cannot know them either.
  rt.block_on(set_paper_flag(engine, true));
  const Status paper = check(3000);
  ASSERT_FALSE(paper);
  EXPECT_EQ(paper.error(), "Risk Guard Rule1: open orders of BTCUSDT could not be read: Paper account not loaded");
}

TEST_F(RiskGuardTest, RuleTwoReportsButNeverRefuses) {
  positions.clear();  // Rule 1 has nothing to weigh
  log::Capture lines;
  EXPECT_TRUE(check(5900, "BUY", 2));  // |TNP| from 5.9 to 6.1 times the balance
  EXPECT_TRUE(lines.contains(
      "🛡️ [Rule2 6x -> 1/7 Otonom Süreklilik] BTCUSDT BUY otonom emri 6x bölgesinde (|TNP|=$6100.00 > 6xTB=$6000.00) "
      "1/7 gölge hacim sınırıyla ($200.00 USDT) onaylandı."));
  log::Capture quiet;
  records::FuturesSymbolPosition short1 = btc;
  short1.long_qty = 0;
  short1.short_qty = 0;
  EXPECT_TRUE(check(-6500, "BUY", 2, 1000, short1));  // lowers |TNP|
  EXPECT_FALSE(quiet.contains("[Rule2"));
}

}  // namespace
}  // namespace quorvel::trading_engine::test
