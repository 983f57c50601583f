#include "binance/account/wallet.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "json/document.hpp"
#include "security/text.hpp"

namespace quorvel::binance {

std::optional<double> parse_decimal_text(std::string_view text) {
  // from_chars takes no leading '+'; the exchange's readers accept one.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

double parse_json_f64(const nlohmann::json& value) {
  if (value.is_string()) return parse_decimal_text(value.get_ref<const std::string&>()).value_or(0.0);
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return 0.0;
}

std::optional<std::pair<double, double>> read_wallet_totals(const nlohmann::json& answer) {
  if (!answer.is_array()) return std::nullopt;
  double spot = 0.0;
  double futures = 0.0;
  bool matched = false;
  for (const auto& element : answer) {
    if (!element.is_object()) continue;
    auto name = element.find("walletName");
    if (name == element.end() || !name->is_string()) continue;
    const std::string& wallet = name->get_ref<const std::string&>();
    const bool is_futures =
        security::ascii_iequals(wallet, "futures") || security::ascii_iequals(wallet, kUsdMarginedFuturesWallet);
    const bool is_spot_wallet = security::ascii_iequals(wallet, "spot");
    if (!is_futures && !is_spot_wallet) continue;
    auto balance_it = element.find("balance");
    const double balance = balance_it == element.end() ? 0.0 : parse_json_f64(*balance_it);
    if (is_futures) futures = balance;
    if (is_spot_wallet) spot = balance;
    matched = true;
  }
  if (!matched) return std::nullopt;
  return std::make_pair(spot, futures);
}

runtime::Task<Result<std::pair<double, double>>> get_sapi_wallet_balance(const BinanceClient& client) {
  ApiRequest request;
  request.base = spot_base_url();
  request.path = "/sapi/v1/asset/wallet/balance";
  // The exchange values the wallets in BTC unless told otherwise; the totals are dollars.
  request.params.add("quoteAsset", "USDT");
  request.auth = Auth::signed_request;
  request.recv_window = 10000;
  // The local clock, 2 s early: the wallet host is not the one the offset was measured on.
  request.timestamp = local_time_ms(client) - 2000;
  request.pass_gate = false;  // light read: only a ban in force holds it back
  request.record_weight = false;
  request.clock_retry = ClockRetry::none;

  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer || !answer->ok()) co_return fail(std::string(kWalletBalanceError));

  Result<nlohmann::json> document = quorvel::json::parse_document(answer->body);
  if (!document) co_return fail(std::string(kWalletBalanceError));
  std::optional<std::pair<double, double>> totals = read_wallet_totals(*document);
  if (!totals) co_return fail(std::string(kWalletBalanceError));

  log::info(kLogTarget, "💰 SAPI Wallet Balance: Spot=${:.2f}, Futures=${:.2f}", totals->first,
            totals->second);
  co_return *totals;
}

}  // namespace quorvel::binance
