// Wallet totals and the number readers of exchange answers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/account/wallet.hpp"
#include "binance_market_support.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;
using testing::MarketSimTest;
using testing::SimFault;

TEST(ParseJsonF64, ReadsNumbersAndWholeDecimalTexts) {
  struct Case {
    json value;
    double expected;
  } cases[] = {
      {"1.5", 1.5},
      {3, 3.0},
      {-2, -2.0},
      {0.25, 0.25},
      {"1.5 ", 0.0},  // no surrounding blanks
      {" 1.5", 0.0},
      {"", 0.0},
      {"abc", 0.0},
      {"+3", 3.0},
      {"-0.5", -0.5},
      {"1e-8", 1e-8},
      {"inf", 0.0},
      {"NaN", 0.0},
      {true, 0.0},
      {nullptr, 0.0},
      {json::array({1}), 0.0},
      {json::object({{"a", 1}}), 0.0},
      {json(std::numeric_limits<std::uint64_t>::max()), 18446744073709551615.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json_f64(c.value), c.expected) << c.value.dump();
}

TEST(ReadWalletTotals, OnlyTheExactNamesCountAndLaterOnesWin) {
  struct Case {
    const char* answer;
    std::optional<std::pair<double, double>> expected;
  } cases[] = {
      {R"([{"walletName":"Spot","balance":"12.5"},{"walletName":"Margin","balance":"3"}])",
       std::make_pair(12.5, 0.0)},
      {R"([{"walletName":"FUTURES","balance":7}])", std::make_pair(0.0, 7.0)},
      {R"([])", std::nullopt},
      {R"({"walletName":"Spot","balance":"1"})", std::nullopt},  // not an array
      {R"([{"walletName":"spot","balance":"abc"}])", std::make_pair(0.0, 0.0)},  // matched, 0
      {R"([{"walletName":"spot"}])", std::make_pair(0.0, 0.0)},
      {R"([{"walletName":"spot","balance":"1"},{"walletName":"SPOT","balance":"2"}])", std::make_pair(2.0, 0.0)},
      {R"([{"walletName":5,"balance":"1"},{"walletName":"Funding","balance":"9"}])", std::nullopt},
      // The exchange names its USDT-M wallet "USDⓈ-M Futures"; the COIN-M one does not count.
      {R"([{"walletName":"Spot","balance":"1"},{"walletName":"USDⓈ-M Futures","balance":"5"},)"
       R"({"walletName":"COIN-M Futures","balance":"9"}])",
       std::make_pair(1.0, 5.0)},
      {R"([{"walletName":"usdⓈ-m futures","balance":"2.5"}])", std::make_pair(0.0, 2.5)},
      {R"([{"walletName":"USDS-M Futures","balance":"2.5"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_wallet_totals(json::parse(c.answer)), c.expected) << c.answer;
  }
}

class WalletSimTest : public MarketSimTest {};

TEST_F(WalletSimTest, AsksTheSpotHostSignedWithTheLocalClockTwoSecondsEarly) {
  sim().set_spot_balance("USDT", 1234.5);
  sim().set_futures_balance("USDT", 250.25);
  set_market_type(client(), "futures");  // the wallet host does not follow the market
  log::Capture capture;
  Result<std::pair<double, double>> totals = run(get_sapi_wallet_balance(client()));
  ASSERT_TRUE(totals.ok()) << totals.error();
  EXPECT_DOUBLE_EQ(totals->first, 1234.5);
  EXPECT_DOUBLE_EQ(totals->second, 250.25);  // the exchange's "USDⓈ-M Futures" wallet
  EXPECT_TRUE(capture.contains("💰 SAPI Wallet Balance: Spot=$1234.50, Futures=$250.25"));

  auto requests = sim().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/sapi/v1/asset/wallet/balance");
  EXPECT_EQ(r.header("X-MBX-APIKEY"), std::string(testing::kMarketApiKey));
  const std::string expected_prefix =
      "quoteAsset=USDT&timestamp=" + std::to_string(clock().now_ms() - 2000) + "&recvWindow=10000&signature=";
  EXPECT_EQ(r.query.rfind(expected_prefix, 0), 0u) << r.query;
  // No weight is read from this answer.
  EXPECT_EQ(get_current_weight(client()), 0u);
}

TEST_F(WalletSimTest, EveryFailureHasTheOneText) {
  const std::string expected(kWalletBalanceError);
  // No credentials.
  {
    BinanceClient bare = create_binance_client(shared_);
    Result<std::pair<double, double>> r = run(get_sapi_wallet_balance(bare));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), expected);
  }
  struct Case {
    const char* what;
    SimFault fault;
  } cases[] = {
      {"server error", SimFault::exchange_error(-1000)},
      {"timestamp refusal", SimFault::exchange_error(-1021)},
      {"html page", SimFault::html(403)},
      {"dropped (a reused connection is retried once)", SimFault::dropped().times(2)},
      {"empty array", [] {
         SimFault f;
         f.response = testing::ScriptedResponse{};
         f.response->body = "[]";
         return f;
       }()},
      {"not an array", [] {
         SimFault f;
         f.response = testing::ScriptedResponse{};
         f.response->body = R"({"walletName":"Spot","balance":"1"})";
         return f;
       }()},
  };
  for (const auto& c : cases) {
    sim().script_fault(c.fault.on("/sapi/v1/asset/wallet/balance"));
    Result<std::pair<double, double>> r = run(get_sapi_wallet_balance(client()));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), expected) << c.what;
    sim().clear_faults();
  }
}

TEST_F(WalletSimTest, ABanAnswerIsRecordedAndLaterCallsAreHeldBack) {
  const std::int64_t until = clock().now_ms() + 120'000;
  sim().script_fault(SimFault::banned(until).on("/sapi/v1/asset/wallet/balance"));
  Result<std::pair<double, double>> first = run(get_sapi_wallet_balance(client()));
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(shared_->global_ban_active.load());
  EXPECT_EQ(shared_->global_ban_until_ms.load(), until);

  const std::size_t before = requests_to("/sapi/v1/asset/wallet/balance");
  Result<std::pair<double, double>> second = run(get_sapi_wallet_balance(client()));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), std::string(kWalletBalanceError));
  EXPECT_EQ(requests_to("/sapi/v1/asset/wallet/balance"), before);  // nothing sent while banned
}

}  // namespace
}  // namespace quorvel::binance
