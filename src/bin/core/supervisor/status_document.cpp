#include "bin/core/supervisor/status_document.hpp"

#include <cmath>
#include <limits>

#include "bin/core/snapshot/mini_state.hpp"
#include "opportunity_scanner/scan.hpp"
#include "records/futures_order.hpp"
#include "records/trade.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core {
namespace {

using Json = nlohmann::json;

Json ban_status_of(const BanSnapshot& ban) {
  Json b = Json::object();
  b["isBanned"] = ban.banned;
  b["banLiftTime"] = ban.ban_until_ms;
  b["accountWebSocketBanUntil"] = ban.ban_until_ms;
  b["ipRestrictionActive"] = ban.ip_restricted;
  b["ipRestricted"] = ban.ip_restricted;
  b["ipRestrictionMessage"] = ban.ip_restriction_message ? Json(*ban.ip_restriction_message) : Json(nullptr);
  b["ipInfo"] = ban.ip_info ? *ban.ip_info : Json(nullptr);
  return b;
}

}  // namespace

Json filter_precision_rules(const std::map<std::string, Json>& rules, std::set<std::string> relevant_symbols,
                            const std::vector<records::OpportunitySignal>& opportunities) {
  for (const auto& signal : opportunities) {
    std::string sym = symbol_utils::normalize_symbol(signal.symbol);
    relevant_symbols.insert(symbol_utils::strip_usdt_quote(sym));
    relevant_symbols.insert(std::move(sym));
  }
  Json out = Json::object();
  if (relevant_symbols.empty()) return out;
  for (const auto& [key, rule] : rules) {
    const std::string n = symbol_utils::normalize_symbol(key);
    const std::string b = symbol_utils::strip_usdt_quote(n);
    if (relevant_symbols.count(n) || relevant_symbols.count(b)) out[key] = rule;
  }
  return out;
}

runtime::Task<Json> filter_asset_precisions(std::shared_ptr<CoreState> state, std::set<std::string> relevant_symbols,
                                            std::vector<records::OpportunitySignal> opportunities) {
  std::map<std::string, Json> rules;
  {
    auto held = co_await lock_slot<&CoreState::precision_rules>(*state);
    rules = *held;
  }
  co_return filter_precision_rules(rules, std::move(relevant_symbols), opportunities);
}

BanSnapshot read_ban_state(const binance::BinanceClient& client) {
  const auto& shared = client.shared();
  BanSnapshot out;
  out.banned = shared.global_ban_active.load();
  out.ban_until_ms = ban_end_as_ms(shared.global_ban_until_ms.load());
  out.ip_restricted = shared.ip_restriction_active.load();
  out.ip_restriction_message = shared.ip_restriction_message.get();
  out.ip_info = shared.ip_restriction_info.get();
  return out;
}

Json opportunity_to_json(const records::OpportunitySignal& signal) {
  return opportunity_scanner::opportunity_to_json(signal);
}

bool is_vds_mode(std::string_view mode) { return mode.size() == 3 && security::ascii_iequals(mode, "vds"); }

void set_shared_status_keys(Json& doc, const SupervisorPass& pass, const StatusViews& views,
                            const StatusDocumentInputs& inputs, const std::atomic<std::int64_t>& last_filled_order_time) {
  const auto& totals = inputs.totals;
  const bool vds = is_vds_mode(pass.config.mode);
  const char* host = vds ? "VDS" : "LOCAL";
  const bool paper = pass.config.paper;
  const Json quote_balances = records::quote_balances_to_value(totals.quote_balances);

  // Identity and mode.
  doc["userCode"] = pass.config.user_code;
  doc["activeController"] = views.active_panel;
  doc["activePlatform"] = vds ? "VDS" : "PC";
  doc["coreVersion"] = sync_gateway::kCoreVersion;
  doc["language"] = views.language;
  doc["lang"] = views.language;
  doc["mode"] = pass.config.mode;
  doc["hostType"] = host;
  doc["platform"] = host;
  doc["operatingMode"] = host;
  doc["vdsModeEnabled"] = vds;
  doc["isPaperTrading"] = paper;
  doc["paperTradingMode"] = paper;
  doc["isPaperTradingMode"] = paper;

  // Engine and settings.
  doc["autoAlgoMode"] = views.reported_algo_active;
  doc["botActive"] = views.reported_algo_active;
  doc["botStatus"] = views.reported_algo_active ? "RUNNING" : "PAUSED";
  doc["isAgingOrderPriceCheckEnabled"] = views.aging_enabled;
  doc["autoOrderEnabled"] = views.reported_auto_order;
  doc["lastFilledOrderTime"] = last_filled_order_time.load();
  doc["tradingParams"] = views.trading_params;

  // Balances.
  doc["totalBalance"] = pass.balance;
  doc["futuresMarginBalance"] = pass.balance;
  doc["spotBalance"] = 0.0;
  doc["futuresAvailableBalance"] = totals.available_balance;
  doc["multiAssetsMargin"] = totals.multi_assets_margin;
  doc["futuresQuoteBalances"] = quote_balances;
  Json balance = Json::object();
  balance["totalBalance"] = pass.balance;
  balance["futuresMarginBalance"] = pass.balance;
  balance["totalMarginBalance"] = pass.balance;
  balance["spotBalance"] = 0.0;
  balance["availableBalance"] = totals.available_balance;
  balance["totalInitialMargin"] = totals.total_initial_margin;
  balance["multiAssetsMargin"] = totals.multi_assets_margin;
  balance["quoteBalances"] = quote_balances;
  balance["totalWalletBalance"] = totals.total_wallet_balance;
  balance["totalUnrealizedProfit"] = totals.total_unrealized_profit;
  balance["totalMaintMargin"] = totals.total_maint_margin;
  balance["totalCrossWalletBalance"] = totals.total_cross_wallet_balance;
  balance["totalCrossUnPnl"] = totals.total_cross_un_pnl;
  doc["balance"] = std::move(balance);

  // Positions and orders.
  doc["netPosition"] = views.net_position_notional;
  doc["orders"] = records::futures_orders_to_value(pass.open_orders);
  doc["totalPendingOrders"] = static_cast<std::uint64_t>(views.open_order_count);
  Json holdings = Json::array();
  for (const auto& e : views.position_entries) holdings.push_back(e);
  doc["portfolioHoldings"] = std::move(holdings);
  doc["assetPrecisions"] = inputs.asset_precisions;
  doc["executedOrders"] =
      views.any_executed_trades ? records::merged_trade_map_to_value(views.trades_by_symbol) : Json(nullptr);
  doc["commandAcks"] = views.command_acks;
  doc["trackedAssets"] = views.assets;

  // Market.
  doc["btcPrice"] = views.btc_price;
  doc["ethPrice"] = views.eth_price;
  doc["btcRsi"] = views.btc_rsi;
  doc["ethRsi"] = views.eth_rsi;

  doc["versionUpdateInfo"] = views.version_status;

  // Ban state.
  Json ban = ban_status_of(inputs.ban);
  for (auto it = ban.begin(); it != ban.end(); ++it) doc[it.key()] = it.value();
  doc["banStatus"] = std::move(ban);
}

Json build_status_document(const SupervisorPass& pass, const StatusViews& views, const StatusDocumentInputs& inputs,
                           const std::atomic<std::int64_t>& last_filled_order_time, const runtime::Clock& clock) {
  Json doc = Json::object();
  set_shared_status_keys(doc, pass, views, inputs, last_filled_order_time);

  Json stats = Json::object();
  for (const auto& [symbol, entry] : views.market_entries) stats[symbol] = entry;
  doc["assetStats"] = std::move(stats);
  doc["checkedSymbols"] = views.checked_futures;
  doc["noncheckedSymbols"] = views.nonchecked_futures;
  doc["tradedSymbols"] = views.traded_futures;
  doc["availableAssets"] = views.active_symbols;
  doc["btcChange"] = views.btc_change;
  doc["ethChange"] = views.eth_change;
  doc["occasionThresholdLevel"] = views.occasion_threshold_level;
  Json opportunities = Json::array();
  for (const auto& signal : views.opportunities) opportunities.push_back(opportunity_to_json(signal));
  doc["occasionOpportunities"] = std::move(opportunities);
  doc["occasionLastScanTime"] = views.last_scan_time;
  doc["onchainData"] = views.onchain;
  doc["lastUpdated"] = clock.now_ms();
  return doc;
}

}  // namespace quorvel::core
