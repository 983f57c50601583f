#pragma once
// Balances of the futures account. The core builds them field by field from the exchange's
// account answer and writes them out (local API, supervisor, state snapshot); the desktop
// program reads the core's /api/balance answer back into them.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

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

// The same keys in declared order into text under construction (the desktop program's
// command answers); a float that is not finite as null.
void serialize_quote_asset_balance(json::TextWriter& out, const FuturesQuoteAssetBalance& balance);
void serialize_account_balance_summary(json::TextWriter& out,
                                       const FuturesAccountBalanceSummary& summary);

// Reading the core's balance answer. Keys are exact, numbers must be JSON numbers. The
// summary needs total_wallet_balance, total_unrealized_profit and total_margin_balance (in
// that order of checking); every other key defaults to 0, false or an empty map. It may
// also be an array of 3 to 10 values in declared order. Only whitespace may follow.
Result<FuturesAccountBalanceSummary> parse_account_balance_summary(std::string_view text);
// The value of quote_balances: an object from quote asset to balance (object, or array of
// up to six values; every key optional); a repeated asset keeps the later balance.
bool read_quote_asset_balances(json::TextReader& in,
                               std::map<std::string, FuturesQuoteAssetBalance>& out);
bool read_value(json::TextReader& in, FuturesQuoteAssetBalance& balance);
bool read_value(json::TextReader& in, FuturesAccountBalanceSummary& summary);

}  // namespace quorvel::records
