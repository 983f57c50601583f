#include "binance/account/traded_symbols.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "binance/account/income_history.hpp"
#include "binance/account/positions.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/account/trade_history.hpp"
#include "binance/account/wallet.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/transport/call_scope.hpp"
#include "binance/transport/rate_gate.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"

namespace quorvel::binance {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 10> kSkippedSpotAssets{"U",     "USDT",  "BUSD",  "USDC",  "USD1",
                                                               "FDUSD", "BFUSD", "RWUSD", "BNFCR", "LDUSDT"};
constexpr std::array<std::string_view, 2> kIncomeTypes{"REALIZED_PNL", "COMMISSION"};
constexpr std::int64_t kUnknownSymbolCode = -1121;

// The bare send texts for the caller; the transport's cause goes to the log.
Error bare_send_failure(Error error) {
  for (std::string_view context : {"Failed to send request (retry)", "Failed to send request"}) {
    const std::string prefix = std::string(context) + ": ";
    if (error.text().rfind(prefix, 0) == 0) {
      log::warn(kLogTarget, "⚠️ {}: {}", context, log::escape_for_log(error.text().substr(prefix.size())));
      return fail(std::string(context));
    }
  }
  return error;
}

double decimal_member(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return 0.0;
  return parse_decimal_text(it->get_ref<const std::string&>()).value_or(0.0);
}

std::string upper_trimmed(std::string_view text) {
  return symbol_utils::to_upper_unicode(symbol_utils::trim_unicode(text));
}

// Pages of one income type, back in time; every symbol found joins `found`.
runtime::Task<Status> read_income_symbols(const BinanceClient& client, const CallScope& scope, std::string_view type,
                                          std::set<std::string>* found) {
  std::optional<std::int64_t> end_time;
  for (std::uint32_t request = 1; request <= kIncomePageCap; ++request) {
    IncomeQuery query;
    query.income_type = std::string(type);
    query.end_time = end_time;
    query.limit = kIncomePageLimit;
    Result<std::vector<json>> page = co_await get_income_history(client, scope, std::move(query));
    if (!page) co_return page.take_error();

    std::optional<std::int64_t> oldest;
    for (const json& record : *page) {
      if (auto it = record.find("symbol"); it != record.end() && it->is_string()) {
        std::string symbol = upper_trimmed(it->get_ref<const std::string&>());
        if (!symbol.empty()) found->insert(std::move(symbol));
      }
      if (auto it = record.find("time"); it != record.end() && it->is_number_integer()) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
        const std::int64_t t = it->get<std::int64_t>();
        oldest = oldest ? std::min(*oldest, t) : t;
      }
    }
    const bool full = page->size() >= kIncomePageLimit;
    if (!full || !oldest || *oldest < 1 || *oldest > std::numeric_limits<std::int64_t>::max() - 1) break;
    end_time = *oldest - 1;
    co_await client.clock().sleep_for(kIncomePagePause);
  }
  co_return Status();
}

}  // namespace

bool is_skipped_spot_asset(std::string_view asset) {
  return std::find(kSkippedSpotAssets.begin(), kSkippedSpotAssets.end(), asset) != kSkippedSpotAssets.end();
}

std::optional<std::int64_t> exchange_error_code(std::string_view error) {
  const std::size_t brace = error.find('{');
  if (brace == std::string_view::npos) return std::nullopt;
  json body = json::parse(error.substr(brace), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto it = body.find("code");
  if (it == body.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

bool ends_symbol_walk(const BinanceClient& client, std::string_view error) {
  if (ban_remaining_seconds(client)) return true;
  const std::optional<std::int64_t> code = exchange_error_code(error);
  return code && (*code == -2014 || *code == -2015 || *code == -1022 || *code == 401);
}

runtime::Task<Result<std::vector<records::UserTrade>>> fetch_user_trade_list(const BinanceClient& client,
                                                                             std::string symbol,
                                                                             std::optional<std::uint32_t> limit) {
  const std::uint32_t effective = limit ? std::clamp<std::uint32_t>(*limit, 1, kMaxTradePageSize) : 100;
  Result<std::vector<records::UserTrade>> page =
      co_await fetch_user_trades_page_from_id(client, std::move(symbol), std::nullopt, effective);
  if (!page) co_return bare_send_failure(page.take_error());
  co_return page;
}

runtime::Task<Result<records::TradedSymbolsByMarket>> discover_traded_symbols(const BinanceClient& client) {
  set_market_type(client, "futures");
  const CallScope scope = make_call_scope(get_credentials(client), "futures");
  std::set<std::string> futures;
  for (std::string_view type : kIncomeTypes) {
    Status read = co_await read_income_symbols(client, scope, type, &futures);
    if (!read) co_return read.take_error();
  }

  Result<std::vector<records::FuturesSymbolPosition>> positions = co_await get_futures_positions(client);
  if (!positions) co_return bare_send_failure(positions.take_error());
  for (const auto& p : *positions)
    if (std::fabs(p.long_qty) + std::fabs(p.short_qty) > 0) futures.insert(symbol_utils::to_upper_unicode(p.symbol));

  set_market_type(client, "spot");
  std::set<std::string> spot;
  Result<json> account = co_await get_spot_account(client);
  if (!account) {
    if (ends_symbol_walk(client, account.error())) co_return account.take_error();
    log::warn("quorvel", "discover_traded_symbols: spot account fetch warning: {}", log::escape_for_log(account.error()));
  } else if (auto balances = account->find("balances"); balances != account->end() && balances->is_array()) {
    for (const json& entry : *balances) {
      if (!entry.is_object()) continue;
      const double held = decimal_member(entry, "free") + decimal_member(entry, "locked");
      auto asset = entry.find("asset");
      if (!(held > kSpotBalanceThreshold) || asset == entry.end() || !asset->is_string()) continue;
      const std::string name = upper_trimmed(asset->get_ref<const std::string&>());
      if (name.empty() || is_skipped_spot_asset(name)) continue;
      spot.insert(name + "USDT");
    }
  }

  records::TradedSymbolsByMarket out;
  out.futures.assign(futures.begin(), futures.end());
  out.spot.assign(spot.begin(), spot.end());
  log::info("quorvel", "🔍 discover_traded_symbols completed: {} futures, {} spot symbols discovered", out.futures.size(),
            out.spot.size());
  co_return out;
}

std::vector<std::string> traded_symbol_candidates(const json& exchange_info, const TradedSymbolsQuery& query) {
  std::vector<std::string> out;
  auto symbols = exchange_info.find("symbols");
  if (!exchange_info.is_object() || symbols == exchange_info.end() || !symbols->is_array()) return out;
  const bool any_quote = query.quote_suffix.empty() || query.quote_suffix == "ALL";
  for (const json& entry : *symbols) {
    if (!entry.is_object()) continue;
    auto status = entry.find("status");
    if (status == entry.end() || !status->is_string() || status->get_ref<const std::string&>() != "TRADING") continue;
    auto name = entry.find("symbol");
    if (name == entry.end() || !name->is_string()) continue;
    std::string candidate = symbol_utils::trim_unicode(name->get_ref<const std::string&>());
    if (candidate.empty()) continue;
    const std::string upper = symbol_utils::to_upper_unicode(candidate);
    if (!any_quote && !(upper.size() >= query.quote_suffix.size() &&
                        upper.compare(upper.size() - query.quote_suffix.size(), std::string::npos,
                                      query.quote_suffix) == 0))
      continue;
    if (!query.symbol_contains.empty() && upper.find(query.symbol_contains) == std::string::npos) continue;
    out.push_back(std::move(candidate));
  }
  std::sort(out.begin(), out.end());
  return out;
}

runtime::Task<Result<std::vector<std::string>>> find_traded_symbols(const BinanceClient& client,
                                                                    TradedSymbolsQuery query) {
  Result<json> info = co_await get_exchange_info(client);
  if (!info) co_return info.take_error();
  const std::vector<std::string> candidates = traded_symbol_candidates(*info, query);
  std::set<std::string> skip;
  for (const std::string& s : query.skip_symbols) {
    std::string key = upper_trimmed(s);
    if (!key.empty()) skip.insert(std::move(key));
  }

  std::vector<std::string> traded;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    if (!skip.empty() && skip.count(upper_trimmed(candidate))) {
      traded.push_back(candidate);
      continue;
    }
    const std::optional<std::uint32_t> one = 1;
    Result<std::vector<records::UserTrade>> trades = co_await fetch_user_trade_list(client, candidate, one);
    if (trades) {
      if (!trades->empty()) traded.push_back(candidate);
    } else {
      const std::string& error = trades.error();
      // A symbol the exchange does not list for this account: not traded. Anything else
      // (a ban, a rejected key, no answer) leaves the list unknown.
      if (ends_symbol_walk(client, error) || exchange_error_code(error) != kUnknownSymbolCode)
        co_return trades.take_error();
    }
    if (i + 1 < candidates.size()) co_await client.clock().sleep_for(kTradedSymbolPause);
  }
  co_return traded;
}

}  // namespace quorvel::binance
