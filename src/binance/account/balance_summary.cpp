#include "binance/account/balance_summary.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/account/wallet.hpp"
#include "json/document.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::binance {
namespace {

using records::FuturesAccountBalanceSummary;
using records::FuturesQuoteAssetBalance;

// Assets that can margin USDT-M futures, and those of them that are collateral (their use
// means the account runs in multi-asset mode).
constexpr std::array<std::string_view, 9> kMarginQuoteAssets{"USDT", "USDC", "USD1", "BFUSD", "RWUSD",
                                                             "BNFCR", "FDUSD", "LDUSDT", "U"};
constexpr std::array<std::string_view, 5> kCollateralAssets{"BFUSD", "RWUSD", "BNFCR", "FDUSD", "LDUSDT"};
// A spot balance this small is not worth a price request.
constexpr double kSpotDustAmount = 0.0001;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

double number_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return 0.0;
  auto it = object.find(key);
  return it == object.end() ? 0.0 : parse_json_f64(*it);
}

bool flag_at(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string asset_name(const nlohmann::json& element) {
  if (!element.is_object()) return {};
  auto it = element.find("asset");
  if (it == element.end() || !it->is_string()) return {};
  std::string_view text = it->get_ref<const std::string&>();
  const char* blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The price of one spot asset in USDT from the public ticker; 0 when it cannot be had.
runtime::Task<double> spot_price_in_usdt(const BinanceClient& client, std::string asset) {
  ApiRequest request;
  request.auth = Auth::none;
  request.base = spot_base_url();
  request.path = "/api/v3/ticker/price";
  request.params.add("symbol", asset + "USDT");
  request.pass_gate = false;
  request.record_weight = false;
  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer || !answer->ok()) co_return 0.0;
  Result<nlohmann::json> document = json::parse_document(answer->body);
  if (!document) co_return 0.0;
  co_return number_at(*document, "price");
}

runtime::Task<Result<FuturesAccountBalanceSummary>> summarize_spot(const BinanceClient& client) {
  double total = 0.0;
  Result<std::pair<double, double>> wallet = co_await get_sapi_wallet_balance(client);
  if (wallet && wallet->first > 0) {
    total = wallet->first;
  } else {
    Result<nlohmann::json> account = co_await get_spot_account(client);
    if (!account) co_return account.take_error();  // unknown, not zero
    const nlohmann::json& doc = *account;
    auto balances = doc.is_object() ? doc.find("balances") : doc.end();
    if (doc.is_object() && balances != doc.end() && balances->is_array()) {
      for (const auto& element : *balances) {
        const double amount = number_at(element, "free") + number_at(element, "locked");
        if (!(amount > 0)) continue;
        std::string asset;
        if (element.is_object()) {
          auto a = element.find("asset");
          if (a != element.end() && a->is_string()) asset = a->get<std::string>();
        }
        if (listed(kSpotStableAssets, asset)) {
          total += amount;
        } else if (amount > kSpotDustAmount) {
          const double price = co_await spot_price_in_usdt(client, asset);
          if (price > 0) total += amount * price;
        }
      }
    }
  }
  FuturesAccountBalanceSummary summary;
  summary.total_wallet_balance = total;
  summary.total_margin_balance = total;
  summary.available_balance = total;
  summary.total_cross_wallet_balance = total;
  co_return summary;
}

}  // namespace

FuturesAccountFigures read_futures_account(const nlohmann::json& answer) {
  FuturesAccountFigures f;
  f.total_wallet_balance = number_at(answer, "totalWalletBalance");
  f.total_unrealized_profit = number_at(answer, "totalUnrealizedProfit");
  f.total_margin_balance = number_at(answer, "totalMarginBalance");
  f.available_balance = number_at(answer, "availableBalance");
  f.total_initial_margin = number_at(answer, "totalInitialMargin");
  f.max_withdraw_amount = number_at(answer, "maxWithdrawAmount");
  f.total_maint_margin = number_at(answer, "totalMaintMargin");
  f.total_cross_wallet_balance = number_at(answer, "totalCrossWalletBalance");
  if (answer.is_object() && answer.contains("totalCrossUnPnl")) f.total_cross_un_pnl = number_at(answer, "totalCrossUnPnl");
  f.multi_assets_margin = flag_at(answer, "multiAssetsMargin");

  if (!answer.is_object()) return f;
  auto assets = answer.find("assets");
  if (assets == answer.end() || !assets->is_array()) return f;
  for (const auto& element : *assets) {
    const std::string name = asset_name(element);
    FuturesQuoteAssetBalance b;
    b.wallet_balance = number_at(element, "walletBalance");
    b.margin_balance = number_at(element, "marginBalance");
    b.available_balance = number_at(element, "availableBalance");
    b.initial_margin = number_at(element, "initialMargin");
    b.max_withdraw_amount = number_at(element, "maxWithdrawAmount");
    b.margin_available = flag_at(element, "marginAvailable");
    const bool holds = b.margin_balance > 0 || b.wallet_balance > 0;

    if (holds) {
      f.margin_sum += b.margin_balance;
      f.wallet_sum += b.wallet_balance;
    }
    if (b.initial_margin > 0) f.initial_margin_sum += b.initial_margin;

    const bool quote = listed(kMarginQuoteAssets, name);
    if (quote && b.margin_available) {
      f.available_sum += b.available_balance > 0 ? b.available_balance
                                                 : std::max(b.margin_balance - b.initial_margin, 0.0);
      if (listed(kCollateralAssets, name) && (b.available_balance > 0 || holds)) f.collateral_in_use = true;
    }
    if (!name.empty() && (quote || b.available_balance > 0 || holds)) f.quote_balances[name] = b;
  }
  return f;
}

bool needs_wallet_fallback(const FuturesAccountFigures& f) {
  return !(f.total_margin_balance > 0) && !(f.margin_sum > 0);
}

FuturesAccountBalanceSummary summarize_futures_account(const FuturesAccountFigures& f,
                                                       std::optional<double> futures_wallet_figure) {
  FuturesAccountBalanceSummary s;
  const double wallet = f.total_wallet_balance > 0 ? f.total_wallet_balance : f.wallet_sum;

  double margin = f.total_margin_balance;
  if (!(margin > 0)) {
    double base = f.total_wallet_balance;
    if (futures_wallet_figure && *futures_wallet_figure > 0) {
      base = *futures_wallet_figure;
    } else if (f.margin_sum > 0) {
      base = f.margin_sum;
    }
    margin = base + f.total_unrealized_profit;
  }

  const double initial = f.total_initial_margin > 0 ? f.total_initial_margin : f.initial_margin_sum;

  double available = 0.0;
  if (f.available_balance > 0) {
    available = f.available_balance;
  } else if (f.available_sum > 0) {
    available = f.available_sum;
  } else if (margin > initial) {
    available = margin - initial;
  } else if (f.max_withdraw_amount > 0) {
    available = f.max_withdraw_amount;
  } else {
    available = margin;
  }

  s.quote_balances = f.quote_balances;
  s.total_wallet_balance = wallet;
  s.total_unrealized_profit = f.total_unrealized_profit;
  s.total_margin_balance = margin;
  s.available_balance = available;
  s.total_initial_margin = initial;
  s.total_maint_margin = f.total_maint_margin;
  s.total_cross_wallet_balance = f.total_cross_wallet_balance > 0 ? f.total_cross_wallet_balance : wallet;
  s.total_cross_un_pnl = f.total_cross_un_pnl.value_or(f.total_unrealized_profit);
  s.multi_assets_margin = f.multi_assets_margin || f.collateral_in_use;
  return s;
}

runtime::Task<Result<FuturesAccountBalanceSummary>> get_futures_account_balance_summary(const BinanceClient& client) {
  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  const bool spot = is_spot(get_market_type(client));
  ApiRequest request;
  request.base = spot ? spot_base_url() : futures_base_url();
  request.path = spot ? "/api/v3/account" : "/fapi/v2/account";
  request.recv_window = spot ? 10000 : 5000;
  // The local clock without the stored offset (spot: 2 s early); a timestamp refusal is
  // retried once with the futures exchange's time, on both markets.
  request.timestamp = local_time_ms(client) - (spot ? 2000 : 0);
  request.pass_gate = false;  // the gate was passed above; the retry does not pass it again
  request.record_weight = false;
  request.clock_retry = ClockRetry::futures_server_time;
  // The body of a refusal may take 5 s; an unreadable one counts as empty.
  request.error_body_timeout = std::chrono::seconds(5);
  request.read_body_errors = true;

  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok()) {
    if (answer->body_error) {
      const std::string_view second = answer->retried ? " (2nd)" : "";
      if (answer->body_timed_out()) {
        log::error(kLogTarget, "❌ get_futures_account_balance_summary: Response text read timeout (5s){}", second);
      } else {
        log::error(kLogTarget, "❌ get_futures_account_balance_summary: Failed to read response text{}: {}", second,
                   *answer->body_error);
      }
    }
    const std::optional<std::string> location = net::header_value(answer->headers, "Location");
    co_return fail(format_api_error(answer->status, answer->url_for_log, location, answer->body));
  }

  if (answer->body_error) {
    if (answer->body_timed_out()) co_return fail("Response text read timeout");
    co_return fail("Failed to read response text: " + *answer->body_error);
  }
  Result<nlohmann::json> parsed_document = parse_json_body(answer->body, "Failed to parse json");
  if (!parsed_document) co_return parsed_document.take_error();
  nlohmann::json document = std::move(*parsed_document);

  if (spot) {
    // The account answer only proves the keys work; the value comes from the wallets.
    Result<FuturesAccountBalanceSummary> summary = co_await summarize_spot(client);
    co_return summary;
  }

  const FuturesAccountFigures figures = read_futures_account(document);
  std::optional<double> futures_wallet;
  if (needs_wallet_fallback(figures)) {
    runtime::Task<Result<std::pair<double, double>>> wallet_read = get_sapi_wallet_balance(client);
    runtime::Timed<Result<std::pair<double, double>>> wallet =
        co_await runtime::with_timeout(client.clock(), std::move(wallet_read), kWalletFallbackTimeout);
    // Late or failing: the account's own figures stand.
    if (wallet.ok() && wallet->ok() && (*wallet)->second > 0) futures_wallet = (*wallet)->second;
  }
  co_return summarize_futures_account(figures, futures_wallet);
}

}  // namespace quorvel::binance
