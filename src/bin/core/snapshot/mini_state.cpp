#include "bin/core/snapshot/mini_state.hpp"

#include <algorithm>
#include <cmath>

#include "json/value.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core {
namespace {

using nlohmann::json;
namespace qjson = quorvel::json;
using records::FuturesSymbolPosition;

constexpr double kQtyEpsilon = 1e-8;

bool is_isolated(const std::string& margin_type) {
  return security::ascii_iequals(margin_type, "isolated");
}

json entry(const FuturesSymbolPosition& p, bool long_side, const std::string& shown_symbol,
           double live, bool paper, double overall, double long_liq, double short_liq) {
  const double net = p.long_qty - p.short_qty;
  const bool isolated = !paper && is_isolated(p.margin_type);
  double liquidation = overall;
  if (isolated) liquidation = long_side ? long_liq : short_liq;
  json e = json::object();
  e["amount"] = qjson::float_value(long_side ? p.long_qty : p.short_qty);
  e["entryPrice"] = qjson::float_value(long_side ? p.long_entry_price : p.short_entry_price);
  e["leverage"] = p.leverage;
  e["liqSource"] = paper ? "paper_cross_v2" : "binance_v2";
  e["liquidationPrice"] = qjson::float_value(liquidation);
  e["liquidation_price"] = qjson::float_value(liquidation);
  e["livePrice"] = qjson::float_value(live);
  e["longLiquidationPrice"] = qjson::float_value(long_liq);
  e["marginType"] = (paper || p.margin_type.empty()) ? std::string("cross") : p.margin_type;
  e["markPrice"] = qjson::float_value(p.mark_price > 0 ? p.mark_price : live);
  e["market"] = "futures";
  e["netPos"] = qjson::float_value(net);
  e["netPosition"] = qjson::float_value(net);
  e["shortLiquidationPrice"] = qjson::float_value(short_liq);
  e["symbol"] = shown_symbol;
  e["type"] = long_side ? "long" : "short";
  return e;
}

// The exchange's liquidation prices of a real position (overall, long, short).
LiquidationPrices real_liquidation(const FuturesSymbolPosition& p) {
  const double net = p.long_qty - p.short_qty;
  const bool isolated = is_isolated(p.margin_type);
  LiquidationPrices out;
  if (p.long_liquidation_price > 0) {
    out.long_side = p.long_liquidation_price;
  } else if (isolated) {
    out.long_side = net > 0 ? p.liquidation_price : 0;
  } else {
    out.long_side = p.long_qty > kQtyEpsilon ? p.liquidation_price : 0;
  }
  if (p.short_liquidation_price > 0) {
    out.short_side = p.short_liquidation_price;
  } else if (isolated) {
    out.short_side = net < 0 ? p.liquidation_price : 0;
  } else {
    out.short_side = p.short_qty > kQtyEpsilon ? p.liquidation_price : 0;
  }
  if (p.liquidation_price > 0) {
    out.overall = p.liquidation_price;
  } else {
    out.overall = net > 0 ? out.long_side : net < 0 ? out.short_side : 0;
  }
  return out;
}

json balance_block(const SnapshotInputs& in, double margin_reported) {
  const auto& f = in.figures;
  json b = json::object();
  b["availableBalance"] = qjson::float_value(f.available_balance);
  b["futuresMarginBalance"] = qjson::float_value(margin_reported);
  b["multiAssetsMargin"] = f.multi_assets_margin;
  b["quoteBalances"] = records::quote_balances_to_value(f.quote_balances);
  b["totalBalance"] = qjson::float_value(in.reported_balance);
  b["totalCrossUnPnl"] = qjson::float_value(f.total_cross_un_pnl);
  b["totalCrossWalletBalance"] = qjson::float_value(f.total_cross_wallet_balance);
  b["totalInitialMargin"] = qjson::float_value(f.total_initial_margin);
  b["totalMaintMargin"] = qjson::float_value(f.total_maint_margin);
  b["totalMarginBalance"] = qjson::float_value(margin_reported);
  b["totalUnrealizedProfit"] = qjson::float_value(f.total_unrealized_profit);
  b["totalWalletBalance"] = qjson::float_value(f.total_wallet_balance);
  return b;
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

std::int64_t ban_end_as_ms(std::int64_t stored) {
  if (stored >= 1 && stored <= 99'999'999'999) return stored * 1000;
  return stored;
}

double margin_balance_as_reported(double total_margin_balance, double reported_balance) {
  if (total_margin_balance > 0 && total_margin_balance >= 0.3 * reported_balance) {
    return total_margin_balance;
  }
  return reported_balance;
}

double live_price_of(const std::map<std::string, double>& prices, const std::string& symbol) {
  auto it = prices.find(symbol_utils::normalize_symbol(symbol));
  return it == prices.end() ? 0.0 : it->second;
}

double net_position_notional(const std::vector<FuturesSymbolPosition>& positions,
                             const std::map<std::string, double>& prices) {
  double total = 0;
  for (const auto& p : positions) {
    const double diff = p.long_qty - p.short_qty;
    const double live = live_price_of(prices, p.symbol);
    double price = 0;
    if (live > 0) {
      price = live;
    } else if (diff > 0 && p.long_entry_price > 0) {
      price = p.long_entry_price;
    } else if (diff < 0 && p.short_entry_price > 0) {
      price = p.short_entry_price;
    }
    total += diff * price;
  }
  return total;
}

json position_entries(const SnapshotInputs& in, const PaperAccount* paper) {
  json out = json::array();
  const double margin_reported =
      margin_balance_as_reported(in.figures.total_margin_balance, in.reported_balance);

  // Paper mode: the maintenance margin of every priced position, so each position's estimate
  // can deduct what the others hold.
  double total_margin = 0;
  if (in.paper && paper) {
    for (const auto& p : in.positions) {
      const double live = live_price_of(in.live_prices, p.symbol);
      if (live > 0) {
        total_margin += paper->calculate_maintenance_margin(symbol_utils::extract_base_asset(p.symbol),
                                                            p.long_qty, p.short_qty, live);
      }
    }
  }

  for (const auto& p : in.positions) {
    if (!(p.long_qty > 0) && !(p.short_qty > 0)) continue;
    const double live = live_price_of(in.live_prices, p.symbol);
    const std::string shown = symbol_utils::strip_usdt_quote(p.symbol);
    LiquidationPrices liq;
    if (in.paper) {
      if (paper) {
        const double own =
            live > 0 ? paper->calculate_maintenance_margin(shown, p.long_qty, p.short_qty, live) : 0;
        liq = paper->estimate_liquidation_prices(shown, p.long_qty, p.short_qty, live, margin_reported,
                                                 std::max(total_margin - own, 0.0));
      }
    } else {
      liq = real_liquidation(p);
    }
    if (p.long_qty > 0) {
      out.push_back(entry(p, true, shown, live, in.paper, liq.overall, liq.long_side, liq.short_side));
    }
    if (p.short_qty > 0) {
      out.push_back(entry(p, false, shown, live, in.paper, liq.overall, liq.long_side, liq.short_side));
    }
  }
  return out;
}

json build_fast_snapshot(const SnapshotInputs& in, const PaperAccount* paper) {
  const bool vds = security::ascii_iequals(in.mode, "vds");
  const std::string platform = vds ? "VDS" : "LOCAL";
  const double margin_reported =
      margin_balance_as_reported(in.figures.total_margin_balance, in.reported_balance);
  const std::int64_t ban_end = ban_end_as_ms(in.ban.ban_end);
  const json ip_info = in.ban.ip_info ? *in.ban.ip_info : json(nullptr);
  const json ip_message = optional_text(in.ban.ip_restriction_message);

  json ban = json::object();
  ban["accountWebSocketBanUntil"] = ban_end;
  ban["banLiftTime"] = ban_end;
  ban["ipInfo"] = ip_info;
  ban["ipRestricted"] = in.ban.ip_restricted;
  ban["ipRestrictionActive"] = in.ban.ip_restricted;
  ban["ipRestrictionMessage"] = ip_message;
  ban["isBanned"] = in.ban.banned;

  json assets_precisions = json::object();
  for (const auto& [symbol, rule] : in.precision_rules) assets_precisions[symbol] = rule;

  json inner = json::object();
  inner["accountWebSocketBanUntil"] = ban_end;
  inner["activeController"] = in.active_panel;
  inner["activePlatform"] = platform;
  inner["assetPrecisions"] = std::move(assets_precisions);
  inner["autoAlgoMode"] = in.bot_active;
  inner["autoOrderEnabled"] = in.auto_order_enabled;
  inner["balance"] = balance_block(in, margin_reported);
  inner["banLiftTime"] = ban_end;
  inner["banStatus"] = std::move(ban);
  inner["botActive"] = in.bot_active;
  inner["botStatus"] = in.bot_active ? "RUNNING" : "PAUSED";
  inner["coreLive"] = true;
  inner["coreVersion"] = std::string(sync_gateway::kCoreVersion);
  inner["futuresAvailableBalance"] = qjson::float_value(in.figures.available_balance);
  inner["futuresMarginBalance"] = qjson::float_value(margin_reported);
  inner["futuresQuoteBalances"] = records::quote_balances_to_value(in.figures.quote_balances);
  inner["hostType"] = platform;
  inner["ipInfo"] = ip_info;
  inner["ipRestricted"] = in.ban.ip_restricted;
  inner["ipRestrictionActive"] = in.ban.ip_restricted;
  inner["ipRestrictionMessage"] = ip_message;
  inner["isBanned"] = in.ban.banned;
  inner["isPaperTrading"] = in.paper;
  inner["lang"] = in.language;
  inner["language"] = in.language;
  inner["mode"] = in.mode;
  inner["multiAssetsMargin"] = in.figures.multi_assets_margin;
  inner["netPosition"] = qjson::float_value(net_position_notional(in.positions, in.live_prices));
  inner["operatingMode"] = platform;
  inner["orders"] = records::futures_orders_to_value(in.orders);
  inner["paperTradingMode"] = in.paper;
  inner["platform"] = platform;
  inner["portfolioHoldings"] = position_entries(in, paper);
  inner["serviceStopped"] = false;
  inner["status"] = "online";
  inner["totalBalance"] = qjson::float_value(in.reported_balance);
  inner["totalPendingOrders"] = in.orders.size();
  inner["trackedAssets"] = in.assets;
  inner["tradingParams"] = in.trading_params;
  inner["userCode"] = in.user_code;
  inner["vdsModeEnabled"] = vds;

  json outer = inner;
  outer["deviceId"] = in.device_id;
  json device_info = json::object();
  device_info["lang"] = in.language;
  device_info["platform"] = vds ? "vds" : "desktop";
  outer["deviceInfo"] = std::move(device_info);
  outer["harvestBaselineBalance"] =
      in.harvest.baseline_balance ? qjson::float_value(*in.harvest.baseline_balance) : json(nullptr);
  outer["isHarvestReplenished"] = in.harvest.replenished;
  outer["lastHarvestTime"] = in.harvest.last_harvest_time;
  outer["timestamp"] = in.timestamp_ms;

  if (in.fill && in.fill->time_ms != 0) {
    const json trade = records::merged_trade_to_value(in.fill->trade);
    json executed = json::object();
    executed[in.fill->symbol] = json::array({trade});
    executed[symbol_utils::strip_usdt_quote(in.fill->symbol)] = json::array({trade});
    inner["executedOrders"] = executed;
    inner["lastFilledOrderTime"] = in.fill->time_ms;
    outer["executedOrders"] = std::move(executed);
    outer["lastFilledOrderTime"] = in.fill->time_ms;
  }
  outer["miniState"] = std::move(inner);
  return outer;
}

}  // namespace quorvel::core
