#pragma once
// The wallet totals (spot and futures, in dollars) from the exchange's wallet interface, and
// the small number readers of exchange answers that the market-data reads share.
//
// The wallet read is light on purpose: no weight gate (a ban in force still refuses it), no
// request slot, no weight header; every failure has one text, so the balance summary that
// calls it under a short time limit can drop it without looking.

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "runtime/task.hpp"

namespace quorvel::binance {

inline constexpr std::string_view kWalletBalanceError = "SAPI wallet balance call failed or not permitted";

// The name the exchange gives the USDT-margined futures wallet in the wallet answer.
inline constexpr std::string_view kUsdMarginedFuturesWallet = "USDⓈ-M Futures";

// (spot total, futures total) in USDT. Signed GET <spot REST>/sapi/v1/asset/wallet/balance
// (quoteAsset=USDT) with the local clock minus 2 s and recvWindow 10000, whatever the
// client's market. Only the spot and the futures wallet count (read_wallet_totals).
runtime::Task<Result<std::pair<double, double>>> get_sapi_wallet_balance(const BinanceClient& client);

// The totals of a wallet answer: elements whose walletName is "spot", or "futures" or the
// exchange's "USDⓈ-M Futures" (ASCII case ignored), later ones overwriting earlier ones. The
// COIN-M futures wallet and every other wallet are not counted. None when no such name
// appears or the value is not an array.
std::optional<std::pair<double, double>> read_wallet_totals(const nlohmann::json& answer);

// A JSON value as a 64-bit float: a number as it is, a text parsed whole as a decimal number
// (0 when it is not one), anything else 0. Never fails.
double parse_json_f64(const nlohmann::json& value);

// A decimal text as the exchange writes numbers ("101.5", "-2.5", "1e-8", "+3"): the whole
// text must be the number, no blanks; a result that is not finite counts as no number.
std::optional<double> parse_decimal_text(std::string_view text);

}  // namespace quorvel::binance
