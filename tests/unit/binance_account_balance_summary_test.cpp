// The futures account balance summary: the totals and their repairs from the asset figures
// and the wallet endpoint, the spot valuation, and the request road's failures.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/signing.hpp"
#include "binance_account_support.hpp"
#include "binance_body_faults.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using records::FuturesAccountBalanceSummary;
using testing::AccountSimTest;
using testing::SimFault;
using testing::SimMarket;

FuturesAccountBalanceSummary summarize(const char* answer, std::optional<double> wallet_figure = std::nullopt) {
  return summarize_futures_account(read_futures_account(json::parse(answer)), wallet_figure);
}

TEST(FuturesBalanceSummary, MarginBalanceRepairs) {
  // The asset sum stands in for a zero total, plus the unrealized profit; no wallet request.
  const char* from_assets = R"({"totalMarginBalance":"0","totalUnrealizedProfit":"-5","totalWalletBalance":"0",
      "assets":[{"asset":"USDT","marginBalance":"100","walletBalance":"100"},
                {"asset":"BNB","marginBalance":20,"walletBalance":"0"}]})";
  FuturesAccountFigures figures = read_futures_account(json::parse(from_assets));
  EXPECT_FALSE(needs_wallet_fallback(figures));
  FuturesAccountBalanceSummary s = summarize_futures_account(figures, std::nullopt);
  EXPECT_DOUBLE_EQ(s.total_margin_balance, 115);
  EXPECT_DOUBLE_EQ(s.total_wallet_balance, 100);  // the wallet sum
  EXPECT_DOUBLE_EQ(s.total_cross_wallet_balance, 100);

  // Nothing but the wallet total: the wallet endpoint's futures figure when above 0.
  const char* bare = R"({"totalMarginBalance":0,"totalWalletBalance":"50","totalUnrealizedProfit":"2","assets":[]})";
  EXPECT_TRUE(needs_wallet_fallback(read_futures_account(json::parse(bare))));
  EXPECT_DOUBLE_EQ(summarize(bare).total_margin_balance, 52);
  EXPECT_DOUBLE_EQ(summarize(bare, 0.0).total_margin_balance, 52);
  EXPECT_DOUBLE_EQ(summarize(bare, 60.0).total_margin_balance, 62);

  // A positive total is taken as it is.
  EXPECT_DOUBLE_EQ(summarize(R"({"totalMarginBalance":"75.5","totalUnrealizedProfit":"3"})").total_margin_balance, 75.5);
}

TEST(FuturesBalanceSummary, AvailableBalanceChain) {
  struct Case {
    const char* what;
    const char* answer;
    double available;
  } cases[] = {
      {"the total when above 0", R"({"availableBalance":"12","totalMarginBalance":"100"})", 12},
      {"the available sum of margin assets",
       R"({"availableBalance":"0","totalMarginBalance":"100","totalInitialMargin":"30",
           "assets":[{"asset":"USDT","marginAvailable":true,"availableBalance":"0","marginBalance":"100","initialMargin":"30"}]})",
       70},
      {"margin minus initial margin when no asset counts",
       R"({"availableBalance":"0","totalMarginBalance":"100","totalInitialMargin":"30",
           "assets":[{"asset":"USDT","marginAvailable":false,"availableBalance":"0","marginBalance":"100","initialMargin":"30"}]})",
       70},
      {"the largest withdrawal when the margin is all used",
       R"({"availableBalance":"0","totalMarginBalance":"100","totalInitialMargin":"100","maxWithdrawAmount":"40"})", 40},
      {"else the margin itself", R"({"availableBalance":"0","totalMarginBalance":"100","totalInitialMargin":"120"})", 100},
      {"an asset's own available balance counts",
       R"({"availableBalance":0,"totalMarginBalance":"100",
           "assets":[{"asset":"usdc","marginAvailable":true,"availableBalance":"7"},
                     {"asset":"BTC","marginAvailable":true,"availableBalance":"9"}]})",
       7},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(summarize(c.answer).available_balance, c.available) << c.what;
}

TEST(FuturesBalanceSummary, QuoteBalancesAndMultiAssetMode) {
  FuturesAccountBalanceSummary s = summarize(R"({"totalMarginBalance":"1","multiAssetsMargin":false,"assets":[
      {"asset":" btc ","walletBalance":"0.5","marginBalance":"0.5"},
      {"asset":"ETH","walletBalance":"0","marginBalance":"0","availableBalance":"0"},
      {"asset":"USDT","walletBalance":"0","marginBalance":"0","availableBalance":"0","marginAvailable":true},
      {"asset":"XRP","availableBalance":"3","maxWithdrawAmount":"2","initialMargin":"1"},
      {"asset":"","walletBalance":"5"},
      {"walletBalance":"5"}]})");
  ASSERT_EQ(s.quote_balances.size(), 3u);
  ASSERT_TRUE(s.quote_balances.count("BTC"));
  EXPECT_DOUBLE_EQ(s.quote_balances["BTC"].wallet_balance, 0.5);
  EXPECT_TRUE(s.quote_balances.count("USDT"));
  EXPECT_TRUE(s.quote_balances["USDT"].margin_available);
  EXPECT_FALSE(s.quote_balances.count("ETH"));
  const auto& xrp = s.quote_balances["XRP"];
  EXPECT_DOUBLE_EQ(xrp.available_balance, 3);
  EXPECT_DOUBLE_EQ(xrp.max_withdraw_amount, 2);
  EXPECT_DOUBLE_EQ(xrp.initial_margin, 1);
  EXPECT_FALSE(s.multi_assets_margin);  // USDT never signals collateral

  struct Case {
    const char* what;
    const char* answer;
    bool multi;
  } cases[] = {
      {"FDUSD collateral in use", R"({"assets":[{"asset":"FDUSD","marginAvailable":true,"walletBalance":"3"}]})", true},
      {"collateral not available for margin", R"({"assets":[{"asset":"FDUSD","marginAvailable":false,"walletBalance":"3"}]})",
       false},
      {"collateral without a balance", R"({"assets":[{"asset":"BNFCR","marginAvailable":true}]})", false},
      {"the flag itself", R"({"multiAssetsMargin":true})", true},
      {"the flag as text counts as false", R"({"multiAssetsMargin":"true"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(c.answer).multi_assets_margin, c.multi) << c.what;
}

TEST(FuturesBalanceSummary, TotalsAsTheyComeAndCrossFigures) {
  FuturesAccountBalanceSummary s = summarize(R"({"totalWalletBalance":"1000.5","totalUnrealizedProfit":-12.25,
      "totalMarginBalance":"988.25","availableBalance":"900","totalInitialMargin":"88.25","totalMaintMargin":"4",
      "totalCrossWalletBalance":"999","totalCrossUnPnl":"-10"})");
  EXPECT_DOUBLE_EQ(s.total_wallet_balance, 1000.5);
  EXPECT_DOUBLE_EQ(s.total_unrealized_profit, -12.25);
  EXPECT_DOUBLE_EQ(s.total_margin_balance, 988.25);
  EXPECT_DOUBLE_EQ(s.available_balance, 900);
  EXPECT_DOUBLE_EQ(s.total_initial_margin, 88.25);
  EXPECT_DOUBLE_EQ(s.total_maint_margin, 4);
  EXPECT_DOUBLE_EQ(s.total_cross_wallet_balance, 999);
  EXPECT_DOUBLE_EQ(s.total_cross_un_pnl, -10);

  EXPECT_DOUBLE_EQ(summarize(R"({"totalUnrealizedProfit":"3"})").total_cross_un_pnl, 3);        // absent
  EXPECT_DOUBLE_EQ(summarize(R"({"totalUnrealizedProfit":"3","totalCrossUnPnl":null})").total_cross_un_pnl, 0);
  EXPECT_DOUBLE_EQ(summarize(R"({"totalInitialMargin":"0","assets":[{"asset":"USDT","initialMargin":"4"},
      {"asset":"BTC","initialMargin":"-1"}]})").total_initial_margin, 4);
}

class BalanceSummaryTest : public AccountSimTest {
 protected:
  static std::string wallet_answer(const char* spot, const char* futures) {
    return std::string(R"([{"walletName":"Spot","balance":")") + spot + R"("},{"walletName":"Futures","balance":")" +
           futures + R"("}])";
  }
  const std::string kAccount = "/fapi/v2/account";
  const std::string kWallet = "/sapi/v1/asset/wallet/balance";
};

TEST_F(BalanceSummaryTest, ReadsTheFuturesAccountTimedWithTheLocalClock) {
  sim().set_futures_balance("USDT", 2500);
  set_time_offset(client(), 5000);  // the stored offset is not applied to this read
  Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(client()));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_DOUBLE_EQ(s->total_wallet_balance, 2500);
  EXPECT_DOUBLE_EQ(s->total_margin_balance, 2500);
  ASSERT_TRUE(s->quote_balances.count("USDT"));
  EXPECT_DOUBLE_EQ(s->quote_balances.at("USDT").wallet_balance, 2500);
  auto sent = requests_to(kAccount);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(signed_text(sent[0].query), "timestamp=" + std::to_string(clock().now_ms()) + "&recvWindow=5000");
  EXPECT_TRUE(requests_to(kWallet).empty());
  sim().set_futures_balance("USDT", 10000);
}

TEST_F(BalanceSummaryTest, AZeroMarginIsRepairedFromTheWalletEndpointWithinTwoSeconds) {
  const std::string bare = R"({"totalMarginBalance":"0","totalWalletBalance":"50","totalUnrealizedProfit":"2","assets":[]})";
  struct Case {
    const char* what;
    std::string wallet;
    double margin;
  } cases[] = {
      {"futures 60 in time", wallet_answer("1", "60"), 62},
      {"futures 0", wallet_answer("1", "0"), 52},
      {"no futures wallet", R"([{"walletName":"Funding","balance":"5"}])", 52},
  };
  for (const auto& c : cases) {
    sim().script_fault(answer(200, bare).on(kAccount));
    sim().script_fault(answer(200, c.wallet).on(kWallet));
    Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(client()));
    ASSERT_TRUE(s.ok()) << c.what << ": " << s.error();
    EXPECT_DOUBLE_EQ(s->total_margin_balance, c.margin) << c.what;
  }
  // An answer later than 2 s is not waited for.
  sim().script_fault(answer(200, bare).on(kAccount));
  SimFault late = answer(200, wallet_answer("1", "60"));
  late.response->delay = 3s;
  sim().script_fault(late.on(kWallet));
  auto pending = start(get_futures_account_balance_summary(client()));
  ASSERT_TRUE(clock().wait_for_sleepers(1));
  advance(2s);
  Result<FuturesAccountBalanceSummary> s = wait(pending);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_DOUBLE_EQ(s->total_margin_balance, 52);
}

TEST_F(BalanceSummaryTest, ATimestampRefusalIsRetriedOnceWithTheFuturesServerTime) {
  const std::int64_t local = clock().now_ms();
  sim().set_time(local + 7000);
  Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(client()));
  ASSERT_TRUE(s.ok()) << s.error();
  auto sent = requests_to(kAccount);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(int_param(sent[1].query, "timestamp"), local + 7000);
  EXPECT_EQ(get_time_offset(client()), 0);
}

TEST_F(BalanceSummaryTest, AnUnreadableBalanceIsAnError) {
  const std::string url_head = sim().rest_url() + "/fapi/v2/account?timestamp=";
  struct Case {
    const char* what;
    std::vector<SimFault> faults;
    std::string prefix;
    std::string contains;
  } cases[] = {
      {"a second timestamp refusal",
       {SimFault::exchange_error(-1021), SimFault::exchange_error(-1021)},
       "API request failed. status=400 Bad Request, url=" + url_head,
       R"(&recvWindow=5000&signature=***, body={"code":-1021,"msg":"Timestamp for this request is outside of the recvWindow."})"},
      {"a refused key", {SimFault::exchange_error(-2015)}, "API request failed. status=401 Unauthorized, url=" + url_head,
       "Invalid API-key"},
      {"an HTML page", {SimFault::html(403)},
       "Binance API HTML yanıtı (muhtemel redirect/engelleme). status=403 Forbidden, url=" + url_head, "signature=***"},
      {"not json", {answer(200, "{")}, "Failed to parse json: ", ""},
  };
  for (const auto& c : cases) {
    for (const auto& f : c.faults) sim().script_fault(f.on(kAccount));
    Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(client()));
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().rfind(c.prefix, 0), 0u) << c.what << ": " << s.error();
    EXPECT_NE(s.error().find(c.contains), std::string::npos) << c.what << ": " << s.error();
  }
  BinanceClient bare = create_binance_client(shared_);
  Result<FuturesAccountBalanceSummary> none = run(get_futures_account_balance_summary(bare));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "API credentials not set");
}

// A refusal whose body does not come whole counts as empty and logs its own line (the
// retried one's marked "(2nd)"); a good answer's body is a read failure.
TEST_F(BalanceSummaryTest, BodiesThatDoNotArriveHaveTheirOwnTextsAndLines) {
  BinanceClient impatient = impatient_client();
  const SimFault refusal = SimFault::exchange_error(-1000);
  const SimFault clock_refusal = SimFault::exchange_error(-1021);
  const std::string refused = "API request failed. status=500 Internal Server Error, url=" + sim().rest_url() +
                              "/fapi/v2/account?timestamp=";
  struct Case {
    const char* what;
    std::vector<SimFault> faults;
    std::string starts;
    std::string ends;
    std::string line;
  } cases[] = {
      {"good answer cut off", {SimFault().cut()}, "Failed to read response text: ", "", ""},
      {"good answer too slow", {testing::slowly(SimFault())}, "Response text read timeout", "", ""},
      {"refusal cut off", {refusal.cut()}, refused, ", body=",
       "❌ get_futures_account_balance_summary: Failed to read response text: "},
      {"refusal too slow", {testing::slowly(refusal)}, refused, ", body=",
       "❌ get_futures_account_balance_summary: Response text read timeout (5s)"},
      {"retried refusal cut off", {clock_refusal, refusal.cut()}, refused, ", body=",
       "❌ get_futures_account_balance_summary: Failed to read response text (2nd): "},
      {"retried refusal too slow", {clock_refusal, testing::slowly(refusal)}, refused, ", body=",
       "❌ get_futures_account_balance_summary: Response text read timeout (5s) (2nd)"},
      {"no answer at all", {SimFault::dropped().times(2)}, "Failed to send request: ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim().clear_faults();
    for (const auto& f : c.faults) sim().script_fault(f.on(kAccount));
    log::Capture capture;
    Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(impatient));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind(c.starts, 0), 0u) << s.error();
    if (!c.ends.empty()) {
      EXPECT_TRUE(s.error().ends_with(c.ends)) << s.error();
    }
    EXPECT_EQ(testing::error_lines_starting(capture, "❌ get_futures_account_balance_summary: "),
              c.line.empty() ? 0u : 1u);
    if (!c.line.empty()) {
      EXPECT_EQ(testing::error_lines_starting(capture, c.line), 1u) << c.line;
    }
  }
  sim().clear_faults();
}

TEST_F(BalanceSummaryTest, ABanAnswerIsRecordedAndNotRetried) {
  const std::int64_t until = clock().now_ms() + 90'000;
  sim().script_fault(SimFault::banned(until).on(kAccount));
  Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(client()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("API request failed. status=418 ", 0), 0u) << s.error();
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), until);
  Result<FuturesAccountBalanceSummary> held = run(get_futures_account_balance_summary(client()));
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(), "🚫 SYSTEM BANNED! Remaining time: 90 seconds. Request cancelled.");
  EXPECT_EQ(requests_to(kAccount).size(), 1u);
}

TEST_F(BalanceSummaryTest, SpotWalletFigureIsTheWholeSummary) {
  set_market_type(client(), "spot");
  sim().script_fault(answer(200, wallet_answer("250", "7")).on(kWallet));
  log::Capture capture;
  Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(client()));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_DOUBLE_EQ(s->total_wallet_balance, 250);
  EXPECT_DOUBLE_EQ(s->total_margin_balance, 250);
  EXPECT_DOUBLE_EQ(s->available_balance, 250);
  EXPECT_DOUBLE_EQ(s->total_cross_wallet_balance, 250);
  EXPECT_EQ(s->total_unrealized_profit, 0);
  EXPECT_TRUE(s->quote_balances.empty());
  EXPECT_FALSE(s->multi_assets_margin);
  EXPECT_TRUE(requests_to("/api/v3/ticker/price").empty());
  EXPECT_TRUE(capture.contains("💰 SAPI Wallet Balance: Spot="));
  // The account request: spot host, the local clock 2 s early, recvWindow 10000.
  auto sent = requests_to("/api/v3/account");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(signed_text(sent[0].query), "timestamp=" + std::to_string(clock().now_ms() - 2000) + "&recvWindow=10000");
}

TEST_F(BalanceSummaryTest, SpotBalancesArePricedWhenTheWalletEndpointFails) {
  set_market_type(client(), "spot");
  sim().set_price(SimMarket::spot, "BNBUSDT", 300);
  sim().script_fault(SimFault::exchange_error(-1000).on(kWallet));
  // The first account read proves the keys; the second is valued.
  sim().script_fault(SimFault{}.on("/api/v3/account"));
  sim().script_fault(answer(200, R"({"balances":[
      {"asset":"USDT","free":"10","locked":"0"},
      {"asset":"DAI","free":1,"locked":"1"},
      {"asset":"BNB","free":"0.05","locked":"0.05"},
      {"asset":"XRP","free":"0.00005","locked":"0"},
      {"asset":"NOPE","free":"5","locked":"0"},
      {"asset":"SOL","free":"0","locked":"0"}]})")
                         .on("/api/v3/account"));
  Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(client()));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_NEAR(s->total_wallet_balance, 42, 1e-9);
  EXPECT_NEAR(s->available_balance, 42, 1e-9);
  // BNB and NOPE were priced (NOPE has no market and adds nothing); dust and stables were not.
  auto priced = requests_to("/api/v3/ticker/price");
  ASSERT_EQ(priced.size(), 2u);
  EXPECT_EQ(priced[0].query, "symbol=BNBUSDT");
  EXPECT_EQ(priced[1].query, "symbol=NOPEUSDT");
}

TEST_F(BalanceSummaryTest, SpotWithNeitherWalletNorAccountIsAnError) {
  set_market_type(client(), "spot");
  sim().script_fault(SimFault::exchange_error(-1000).on(kWallet));
  sim().script_fault(SimFault{}.on("/api/v3/account"));
  sim().script_fault(SimFault::exchange_error(-1000).on("/api/v3/account"));
  Result<FuturesAccountBalanceSummary> s = run(get_futures_account_balance_summary(client()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("Spot account API request failed: 500 ", 0), 0u) << s.error();
}

}  // namespace
}  // namespace quorvel::binance
