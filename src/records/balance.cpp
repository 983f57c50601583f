#include "records/balance.hpp"

#include "json/value.hpp"

namespace quorvel::records {

nlohmann::json quote_asset_balance_to_value(const FuturesQuoteAssetBalance& b) {
  nlohmann::json v = nlohmann::json::object();
  v["wallet_balance"] = json::float_value(b.wallet_balance);
  v["margin_balance"] = json::float_value(b.margin_balance);
  v["available_balance"] = json::float_value(b.available_balance);
  v["initial_margin"] = json::float_value(b.initial_margin);
  v["max_withdraw_amount"] = json::float_value(b.max_withdraw_amount);
  v["margin_available"] = b.margin_available;
  return v;
}

nlohmann::json quote_balances_to_value(
    const std::map<std::string, FuturesQuoteAssetBalance>& balances) {
  nlohmann::json v = nlohmann::json::object();
  for (const auto& [asset, balance] : balances) v[asset] = quote_asset_balance_to_value(balance);
  return v;
}

nlohmann::json account_balance_summary_to_value(const FuturesAccountBalanceSummary& s) {
  nlohmann::json v = nlohmann::json::object();
  v["total_wallet_balance"] = json::float_value(s.total_wallet_balance);
  v["total_unrealized_profit"] = json::float_value(s.total_unrealized_profit);
  v["total_margin_balance"] = json::float_value(s.total_margin_balance);
  v["available_balance"] = json::float_value(s.available_balance);
  v["total_initial_margin"] = json::float_value(s.total_initial_margin);
  v["total_maint_margin"] = json::float_value(s.total_maint_margin);
  v["total_cross_wallet_balance"] = json::float_value(s.total_cross_wallet_balance);
  v["total_cross_un_pnl"] = json::float_value(s.total_cross_un_pnl);
  v["multi_assets_margin"] = s.multi_assets_margin;
  v["quote_balances"] = quote_balances_to_value(s.quote_balances);
  return v;
}

}  // namespace quorvel::records
