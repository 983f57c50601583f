#include "binance/account/positions.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "binance/transport/signing.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/account/wallet.hpp"
#include "security/text.hpp"

namespace quorvel::binance {
namespace {

using records::FuturesPositionRisk;
using records::FuturesSymbolPosition;

constexpr std::string_view kPositionRiskPath = "/fapi/v2/positionRisk";
constexpr std::string_view kPositionApiVersion = "fapi/v2";

double text_or_zero(const std::optional<std::string>& text) {
  if (!text) return 0.0;
  return parse_decimal_text(*text).value_or(0.0);
}

// The working record of one symbol during a merge.
struct MergeEntry {
  std::string symbol;
  double long_qty = 0, short_qty = 0;
  double long_entry = 0, short_entry = 0;
  double long_wallet = 0, short_wallet = 0;
  double long_upnl = 0, short_upnl = 0;
  std::optional<double> long_liq, short_liq;
  double mark = 0;
  std::int32_t leverage = 0;
  std::string margin;
};

void add_row(MergeEntry& e, const FuturesPositionRisk& row) {
  const double amt = parse_decimal_text(row.positionAmt).value_or(0.0);
  const std::string side = row.positionSide ? security::ascii_lower(*row.positionSide) : std::string();
  const std::int32_t leverage = row.leverage ? parse_leverage_text(*row.leverage) : 0;
  std::string margin = row.marginType ? security::ascii_lower(security::trim_ascii(*row.marginType)) : std::string();
  if (margin.empty() && row.isolated) margin = *row.isolated ? "isolated" : "cross";
  const double mark = text_or_zero(row.markPrice);
  const double wallet = row.isolatedWallet ? text_or_zero(row.isolatedWallet) : text_or_zero(row.isolatedMargin);
  const double upnl = text_or_zero(row.unRealizedProfit);
  const double liq = text_or_zero(row.liquidationPrice);
  const double entry = text_or_zero(row.entryPrice);

  if (leverage > 0) e.leverage = leverage;
  if (mark > 0) e.mark = mark;
  // A zero row (the idle side of a hedge pair) never overrides a margin type already taken.
  if (!margin.empty() && (amt != 0 || e.margin.empty())) e.margin = margin;

  bool on_long = false;
  if (side == "long") {
    on_long = true;
  } else if (side == "short") {
    on_long = false;
  } else {
    on_long = amt >= 0;  // one-way ("both"): the sign tells the side
  }
  double& qty = on_long ? e.long_qty : e.short_qty;
  double& entry_price = on_long ? e.long_entry : e.short_entry;
  std::optional<double>& side_liq = on_long ? e.long_liq : e.short_liq;
  if (amt != 0) {
    if (liq > 0) side_liq = liq;
    (on_long ? e.long_wallet : e.short_wallet) += wallet;
    (on_long ? e.long_upnl : e.short_upnl) += upnl;
  }
  const double a = std::fabs(amt);
  const double total = qty + a;
  if (total > 0) entry_price = (qty * entry_price + a * entry) / total;
  qty = total;
}

FuturesSymbolPosition build_record(const MergeEntry& e) {
  FuturesSymbolPosition p;
  p.symbol = e.symbol;
  p.long_qty = e.long_qty;
  p.short_qty = e.short_qty;
  p.long_entry_price = e.long_entry;
  p.short_entry_price = e.short_entry;
  p.leverage = e.leverage;
  p.margin_type = e.margin.empty() ? std::string("cross") : e.margin;
  p.mark_price = e.mark;
  p.long_isolated_wallet = e.long_wallet;
  p.short_isolated_wallet = e.short_wallet;
  p.long_unrealized_pnl = e.long_upnl;
  p.short_unrealized_pnl = e.short_upnl;

  const double lq = e.long_qty;
  const double sq = e.short_qty;
  if (security::ascii_iequals(p.margin_type, "isolated")) {
    const double lp = e.long_liq.value_or(0.0);
    const double sp = e.short_liq.value_or(0.0);
    p.long_liquidation_price = lp;
    p.short_liquidation_price = sp;
    double liq = 0.0;
    if (lq > 0 && sq > 0 && std::fabs(lq - sq) < 0.00001) {
      // A balanced hedge: the side the mark price is about to reach first.
      if (e.mark > 0 && lp > 0 && sp > 0) {
        liq = std::fabs(e.mark - lp) <= std::fabs(sp - e.mark) ? lp : sp;
      } else {
        liq = std::max(lp, sp);
      }
    } else if (lq > 0 && sq > 0 && lq - sq >= 0.00001) {
      liq = lp;
    } else if (lq > 0 && sq > 0) {
      liq = sp;
    } else if (lq > 0) {
      liq = lp;
    } else if (sq > 0) {
      liq = sp;
    }
    p.liquidation_price = liq;
  } else {
    // Cross margin: one liquidation price for the whole account's symbol.
    double liq = 0.0;
    if (e.long_liq && *e.long_liq > 0) {
      liq = *e.long_liq;
    } else if (e.short_liq) {
      liq = std::max(*e.short_liq, 0.0);
    }
    p.liquidation_price = liq;
    p.long_liquidation_price = lq > 0 ? liq : 0.0;
    p.short_liquidation_price = sq > 0 ? liq : 0.0;
  }
  return p;
}

std::optional<std::vector<FuturesSymbolPosition>> cached_positions(const BinanceClient& client,
                                                                   const std::string& key) {
  const runtime::Clock::time_point now = client.clock().monotonic();
  return client->positions_cache.with(
      [&](const std::optional<PositionsEntry>& entry) -> std::optional<std::vector<FuturesSymbolPosition>> {
        if (!entry || entry->key != key) return std::nullopt;
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry->stored_at).count();
        if (elapsed >= kPositionsCacheSeconds) return std::nullopt;
        return entry->positions;
      });
}

}  // namespace

std::int32_t parse_leverage_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::int64_t value = 0;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                      : std::numeric_limits<std::int32_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    if (value > limit) return 0;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::vector<FuturesSymbolPosition> merge_position_risks(const std::vector<FuturesPositionRisk>& rows) {
  std::vector<MergeEntry> entries;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& row : rows) {
    auto [it, inserted] = index.try_emplace(row.symbol, entries.size());
    if (inserted) {
      entries.emplace_back();
      entries.back().symbol = row.symbol;
    }
    add_row(entries[it->second], row);
  }
  std::vector<FuturesSymbolPosition> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(build_record(e));
  return out;
}

std::vector<FuturesSymbolPosition> spot_positions_from_account(const nlohmann::json& account) {
  std::vector<FuturesSymbolPosition> out;
  if (!account.is_object()) return out;
  auto balances = account.find("balances");
  if (balances == account.end() || !balances->is_array()) return out;
  for (const auto& element : *balances) {
    if (!element.is_object()) continue;
    std::string asset;
    if (auto a = element.find("asset"); a != element.end() && a->is_string()) asset = a->get<std::string>();
    double free = 0.0;
    double locked = 0.0;
    if (auto f = element.find("free"); f != element.end()) free = parse_json_f64(*f);
    if (auto l = element.find("locked"); l != element.end()) locked = parse_json_f64(*l);
    const double total = free + locked;
    if (!(total > 0)) continue;

    std::string symbol;
    bool stable = false;
    for (std::string_view s : kSpotStableAssets) stable = stable || asset == s;
    const bool quoted = asset.size() >= 4 && asset.compare(asset.size() - 4, 4, "USDT") == 0;
    symbol = (stable || quoted) ? asset : asset + "USDT";

    FuturesSymbolPosition p;
    p.symbol = std::move(symbol);
    p.margin_type = "spot";
    p.long_qty = total;
    p.leverage = 1;
    out.push_back(std::move(p));
  }
  return out;
}

runtime::Task<Result<std::vector<FuturesSymbolPosition>>> get_spot_positions_from_balance(const BinanceClient& client) {
  Result<nlohmann::json> account = co_await get_spot_account(client);
  if (!account) {
    // Unknown holdings are not "no holdings": a refused key or a failed read is the caller's
    // to show, not an empty account to act on.
    log::warn(kLogTarget, "⚠️ get_spot_account returned error: {}", log::escape_for_log(account.error()));
    co_return account.take_error();
  }
  co_return spot_positions_from_account(*account);
}

runtime::Task<Result<std::vector<FuturesSymbolPosition>>> get_futures_positions(const BinanceClient& client) {
  // One of the four heavy-read slots, held until this call returns on every path.
  ApiSemaphore::Permit permit = co_await acquire_api_permit(client);

  Status admitted = co_await wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  const std::string market_type = get_market_type(client);
  log::warn(kLogTarget, "🎯🎯🎯 get_futures_positions: market_type={}", market_type);
  if (market_type == "spot") {
    log::warn(kLogTarget, "🎯🎯🎯 Spot market tespit edildi, get_spot_positions_from_balance çağrılıyor");
    Result<std::vector<FuturesSymbolPosition>> spot = co_await get_spot_positions_from_balance(client);
    co_return spot;
  }
  log::warn(kLogTarget, "🎯🎯🎯 Futures market tespit edildi, /positionRisk endpoint'i kullanılacak");

  std::optional<BinanceCredentials> credentials = get_credentials(client);
  if (!credentials) co_return fail("API credentials not set");

  const std::string cache_key = credentials->apiKey + "_" + market_type;
  if (auto cached = cached_positions(client, cache_key)) co_return std::move(*cached);

  const std::int64_t timestamp = get_timestamp(client);
  const std::string base = get_base_url(client);
  log::warn(kLogTarget, "🎯🎯🎯 get_futures_positions: base_url={}, position_api_version={}", base,
            kPositionApiVersion);

  ApiRequest request;
  request.base = base;
  request.path = std::string(kPositionRiskPath);
  request.recv_window = 5000;
  request.timestamp = timestamp;
  request.pass_gate = false;  // the gate was passed above
  request.clock_retry = ClockRetry::futures_server_time;
  // Every body, of a good answer or not, first request or retry, may take 12 s.
  request.ok_body_timeout = std::chrono::seconds(12);
  request.error_body_timeout = std::chrono::seconds(12);
  request.read_body_errors = true;
  {
    // The signature stays out of the log line.
    const std::string query = build_signed_query_text(request, timestamp, 5000);
    const std::string url = base + request.path + "?" + query + "&signature=" +
                            sign_query(query, credentials->secretKey);
    log::warn(kLogTarget, "🎯🎯🎯 get_futures_positions: Final URL={}", redact_signature(url));
  }

  Result<ApiResponse> answer = co_await call_api(client, std::move(request));
  if (!answer) co_return answer.take_error();
  if (!answer->ok()) {
    // An unreadable error body counts as empty (and so asks for no clock retry).
    if (answer->body_error) {
      const std::string_view second = answer->retried ? " (2nd)" : "";
      if (answer->body_timed_out()) {
        log::error(kLogTarget, "❌ get_futures_positions: Response text read timeout (12s){}", second);
      } else {
        log::error(kLogTarget, "❌ get_futures_positions: Failed to read response text{}: {}", second,
                   *answer->body_error);
      }
    }
    co_return fail("API request failed: " + answer->body);
  }
  if (answer->body_error) {
    if (answer->body_timed_out()) {
      log::error(kLogTarget, "❌ get_futures_positions: Successful response text read timeout (12s)");
      co_return fail("Response text read timeout");
    }
    log::error(kLogTarget, "❌ get_futures_positions: Failed to read successful response text: {}",
               *answer->body_error);
    co_return fail("Failed to read response text: " + *answer->body_error);
  }

  Result<std::vector<records::FuturesPositionRisk>> rows = records::parse_futures_position_risks(answer->body);
  if (!rows) co_return fail("Failed to parse response JSON: " + rows.error());

  std::vector<FuturesSymbolPosition> positions = merge_position_risks(*rows);
  PositionsEntry entry;
  entry.key = cache_key;
  entry.positions = positions;
  entry.stored_at = client.clock().monotonic();
  client->positions_cache.set(std::move(entry));
  co_return positions;
}

}  // namespace quorvel::binance
