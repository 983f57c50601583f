/*
 * Turns balance records into JSON values and checks them both as values and as the text
 * json::to_text prints. Keys come out sorted by byte, not in member order, and the account summary
 * holds its per-asset records as a nested object keyed by asset name. Amounts stay floats when
 * whole, and an amount that is not finite becomes null while its key remains.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/writer.hpp"
#include "records/balance.hpp"

using namespace quorvel;
using namespace quorvel::records;

TEST(BalanceRecords, QuoteAssetBalancePrintsKeysInByteOrder) {
  // Filled by position: wallet, margin, available, initial margin, maximum withdrawal,
  // availability flag.
  FuturesQuoteAssetBalance b{23.5, 24.0, 20.25, 3.75, 20.25, true};
  EXPECT_EQ(json::to_text(quote_asset_balance_to_value(b)),
            R"({"available_balance":20.25,"initial_margin":3.75,"margin_available":true,)"
            R"("margin_balance":24.0,"max_withdraw_amount":20.25,"wallet_balance":23.5})");
}

TEST(BalanceRecords, SummaryWithoutQuoteAssetsHasAnEmptyObject) {
  FuturesAccountBalanceSummary s;
  s.total_wallet_balance = 1000.0;
  s.available_balance = 1000.0;
  s.total_margin_balance = 1000.0;
  s.total_cross_wallet_balance = 1000.0;
  EXPECT_EQ(json::to_text(account_balance_summary_to_value(s)),
            R"({"available_balance":1000.0,"multi_assets_margin":false,"quote_balances":{},)"
            R"("total_cross_un_pnl":0.0,"total_cross_wallet_balance":1000.0,)"
            R"("total_initial_margin":0.0,"total_maint_margin":0.0,)"
            R"("total_margin_balance":1000.0,"total_unrealized_profit":0.0,)"
            R"("total_wallet_balance":1000.0})");
}

TEST(BalanceRecords, NonFiniteAmountsAreNullAndAssetsSortByName) {
  FuturesAccountBalanceSummary s;
  s.total_unrealized_profit = std::nan("");
  s.total_cross_un_pnl = std::numeric_limits<double>::infinity();
  s.multi_assets_margin = true;
  // USDT is stored first although USDC must print first, since C sorts before T.
  s.quote_balances["USDT"] = FuturesQuoteAssetBalance{1.0, 1.0, 1.0, 0.0, 1.0, true};
  s.quote_balances["USDC"] = FuturesQuoteAssetBalance{2.0, 2.0, 2.0, 0.0, 2.0, false};
  auto v = account_balance_summary_to_value(s);
  EXPECT_TRUE(v.at("total_unrealized_profit").is_null());
  EXPECT_TRUE(v.at("total_cross_un_pnl").is_null());
  EXPECT_TRUE(v.at("total_wallet_balance").is_number_float());
  EXPECT_TRUE(v.at("multi_assets_margin").is_boolean());
  EXPECT_TRUE(v.at("quote_balances").at("USDC").at("margin_available").is_boolean());

  const std::string text = json::to_text(v.at("quote_balances"));
  EXPECT_LT(text.find("\"USDC\""), text.find("\"USDT\"")) << text;
  // Converting the map alone must give the same value that the summary embeds.
  EXPECT_EQ(quote_balances_to_value(s.quote_balances), v.at("quote_balances"));
}
