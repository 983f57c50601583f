#pragma once
// The account's balance condensed into one FuturesAccountBalanceSummary.
//
// Futures: GET /fapi/v2/account; missing or zero totals are repaired from the per-asset
// figures and, for the margin balance, from the wallet endpoint (bounded by 2 s). Spot: the
// spot wallet valued in USDT, from the wallet endpoint or else from the spot balances priced
// by the spot tickers.
//
// A balance that cannot be read is an error, never a summary of zeros: callers decide what an
// unknown balance means for them.

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "records/balance.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

// Spot assets counted at 1 USDT each, and whose balance is its own "position" on a spot
// account (names compared exactly as the answer gives them).
inline constexpr std::array<std::string_view, 11> kSpotStableAssets{
    "U", "DAI", "USDT", "USDC", "BUSD", "USD1", "FDUSD", "BFUSD", "RWUSD", "BNFCR", "LDUSDT"};

inline constexpr std::chrono::seconds kWalletFallbackTimeout{2};

// Errors: the gate's text, "API credentials not set", "Failed to send request: …", the
// futures server time's error, "Failed to send request (retry): …", the text of
// format_api_error for a refused answer (its body read within 5 s of its head, else empty
// with an error line), "Failed to read response text: …" or "Response text read timeout"
// for a good answer whose body did not arrive, "Failed to parse json: …", and for a spot
// client whose wallet and spot account both cannot be read, the spot account's error.
runtime::Task<Result<records::FuturesAccountBalanceSummary>> get_futures_account_balance_summary(
    const BinanceClient& client);

// Pure parts, for the read above and its tests.

// The figures of a futures account answer before the margin balance is settled.
struct FuturesAccountFigures {
  double total_wallet_balance = 0;
  double total_unrealized_profit = 0;
  double total_margin_balance = 0;
  double available_balance = 0;
  double total_initial_margin = 0;
  double max_withdraw_amount = 0;
  double total_maint_margin = 0;
  double total_cross_wallet_balance = 0;
  std::optional<double> total_cross_un_pnl;  // none: the key is absent
  bool multi_assets_margin = false;
  // Sums over the answer's assets.
  double wallet_sum = 0;
  double margin_sum = 0;
  double initial_margin_sum = 0;
  double available_sum = 0;
  bool collateral_in_use = false;
  std::map<std::string, records::FuturesQuoteAssetBalance> quote_balances;
};
FuturesAccountFigures read_futures_account(const nlohmann::json& answer);

// True when the margin balance can only come from the wallet endpoint: neither the total nor
// the asset sum is above 0.
bool needs_wallet_fallback(const FuturesAccountFigures& figures);

// The summary, given the wallet endpoint's futures figure when it was asked and answered.
records::FuturesAccountBalanceSummary summarize_futures_account(const FuturesAccountFigures& figures,
                                                                std::optional<double> futures_wallet_figure);

}  // namespace quorvel::binance
