#pragma once
// Balances of the futures account. Built field by field from the exchange's account answer
// and only ever written out as JSON values (local API, supervisor, state snapshot).

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::records {

struct FuturesQuoteAssetBalance {
  double wallet_balance = 0.0;
  double margin_balance = 0.0;
  double available_balance = 0.0;
  double initial_margin = 0.0;
  double max_withdraw_amount = 0.0;
  bool margin_available = false;
};

struct FuturesAccountBalanceSummary {
  double total_wallet_balance = 0.0;
  double total_unrealized_profit = 0.0;
  double total_margin_balance = 0.0;
  double available_balance = 0.0;
  double total_initial_margin = 0.0;
  double total_maint_margin = 0.0;
  double total_cross_wallet_balance = 0.0;
  double total_cross_un_pnl = 0.0;
  bool multi_assets_margin = false;
  // Keyed by asset name ("USDT"); one entry per quote asset.
  std::map<std::string, FuturesQuoteAssetBalance> quote_balances;
};

nlohmann::json quote_asset_balance_to_value(const FuturesQuoteAssetBalance& balance);
nlohmann::json account_balance_summary_to_value(const FuturesAccountBalanceSummary& summary);

// The map of quote-asset balances as one JSON object keyed by asset name, as the supervisor
// and the state snapshot put it into their own documents.
nlohmann::json quote_balances_to_value(
    const std::map<std::string, FuturesQuoteAssetBalance>& balances);

}  // namespace quorvel::records
