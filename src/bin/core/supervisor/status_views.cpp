#include "bin/core/supervisor/status_views.hpp"

#include <algorithm>
#include <limits>

#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/snapshot/active_panel.hpp"
#include "bin/core/snapshot/mini_state.hpp"
#include "paper_trading/orders.hpp"
#include "records/engine_settings.hpp"
#include "records/onchain.hpp"
#include "records/version_status.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {
namespace {

using Json = nlohmann::json;
using records::FuturesSymbolPosition;
using records::MergedTrade;
using records::TickerSnapshot;

constexpr std::uint32_t kDefaultLeverage = 10;

double price_of(const std::map<std::string, TickerSnapshot>& tickers, const std::string& normalized) {
  auto it = tickers.find(normalized);
  return it == tickers.end() ? 0.0 : it->second.price;
}

bool is_isolated(const std::string& margin_type) { return security::ascii_iequals(margin_type, "isolated"); }

// What the liquidation figures of one symbol are worked out from.
struct LiquidationInputs {
  bool paper = false;
  const PaperAccount* paper_account = nullptr;
  double paper_maintenance_total = 0;
  double balance = 0;
};

// Paper mode: the paper account's estimate against the other positions' maintenance margin;
// live mode: the exchange's figures. Without a paper account the paper figures are 0.
LiquidationPrices liquidation_of(const LiquidationInputs& in, const FuturesSymbolPosition& p,
                                 const std::string& asset, double price) {
  if (!in.paper) return exchange_liquidation_prices(p);
  if (!in.paper_account) return {};
  const double own =
      price > 0 ? in.paper_account->calculate_maintenance_margin(asset, p.long_qty, p.short_qty, price) : 0.0;
  const double other = std::max(in.paper_maintenance_total - own, 0.0);
  return in.paper_account->estimate_liquidation_prices(asset, p.long_qty, p.short_qty, price, in.balance, other);
}

std::vector<Json> position_entries_of(const SupervisorPass& pass, const LiquidationInputs& liq_in) {
  std::vector<Json> out;
  for (const auto& p : pass.positions) {
    const std::string sym = symbol_utils::normalize_symbol(p.symbol);
    const std::string base = symbol_utils::strip_usdt_quote(sym);
    const std::string asset = symbol_utils::extract_base_asset(sym);
    const double price = price_of(pass.tickers, sym);
    const double net = p.long_qty - p.short_qty;
    const LiquidationPrices liq = liquidation_of(liq_in, p, asset, price);
    const bool live_isolated = !liq_in.paper && is_isolated(p.margin_type);
    const std::string margin = (liq_in.paper || p.margin_type.empty()) ? std::string("cross") : p.margin_type;
    const double mark = p.mark_price > 0 ? p.mark_price : price;

    Json entry = Json::object();
    entry["symbol"] = base;
    entry["market"] = "futures";
    entry["longLiquidationPrice"] = liq.long_side;
    entry["shortLiquidationPrice"] = liq.short_side;
    entry["marginType"] = margin;
    entry["markPrice"] = mark;
    entry["liqSource"] = liq_in.paper ? "paper_cross_v2" : "binance_v2";
    entry["leverage"] = p.leverage;
    entry["netPos"] = net;
    entry["netPosition"] = net;
    entry["livePrice"] = price;
    if (p.long_qty > 0) {
      Json e = entry;
      const double shown = live_isolated ? liq.long_side : liq.overall;
      e["type"] = "long";
      e["amount"] = p.long_qty;
      e["entryPrice"] = p.long_entry_price;
      e["liquidationPrice"] = shown;
      e["liquidation_price"] = shown;
      out.push_back(std::move(e));
    }
    if (p.short_qty > 0) {
      Json e = entry;
      const double shown = live_isolated ? liq.short_side : liq.overall;
      e["type"] = "short";
      e["amount"] = p.short_qty;
      e["entryPrice"] = p.short_entry_price;
      e["liquidationPrice"] = shown;
      e["liquidation_price"] = shown;
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Average buy and sell prices over a symbol's trades.
struct TradeAverages {
  std::optional<double> avg_buy;
  std::optional<double> avg_sell;
  std::optional<double> pnl;
};

TradeAverages averages_of(const std::vector<MergedTrade>* trades) {
  TradeAverages out;
  if (!trades) return out;
  double buy_qty = 0, buy_notional = 0, sell_qty = 0, sell_notional = 0;
  for (const auto& t : *trades) {
    if (!(t.quantity > 0) || !(t.price > 0)) continue;
    if (is_buy_trade(t)) {
      buy_qty += t.quantity;
      buy_notional += t.price * t.quantity;
    } else {
      sell_qty += t.quantity;
      sell_notional += t.price * t.quantity;
    }
  }
  if (buy_qty > 0) out.avg_buy = buy_notional / buy_qty;
  if (sell_qty > 0) out.avg_sell = sell_notional / sell_qty;
  if (out.avg_buy && out.avg_sell) out.pnl = (*out.avg_sell - *out.avg_buy) * std::min(sell_qty, buy_qty);
  return out;
}

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

const std::vector<MergedTrade>* trades_for(const std::map<std::string, std::vector<MergedTrade>>& trades,
                                           const std::string& sym, const std::string& base,
                                           const std::string& key) {
  for (const std::string* k : {&sym, &base, &key}) {
    if (auto it = trades.find(*k); it != trades.end()) return &it->second;
  }
  return nullptr;
}

void insert_relevant(std::set<std::string>& set, std::string_view symbol) {
  std::string sym = symbol_utils::normalize_symbol(symbol);
  set.insert(symbol_utils::strip_usdt_quote(sym));
  set.insert(std::move(sym));
}

// The engine's readings and configuration flags the views report.
struct EngineView {
  double btc_rsi = 50.0;
  double eth_rsi = 50.0;
  records::TradingEngineConfig config;
  std::map<std::string, double> freshness;
};

runtime::Task<EngineView> read_engine_view(std::shared_ptr<CoreEngine> engine) {
  EngineView out;
  if (!engine) co_return out;
  std::shared_ptr<trading_engine::TradingEngine> record = engine->engine_record();
  if (record) {
    {
      auto held = co_await record->btc_rsi.lock();
      out.btc_rsi = *held;
    }
    {
      auto held = co_await record->eth_rsi.lock();
      out.eth_rsi = *held;
    }
    {
      auto held = co_await record->config.lock();
      out.config = *held;
    }
    {
      auto held = co_await record->symbol_freshness.lock();
      out.freshness = *held;
    }
    co_return out;
  }
  // Behind a stand-in engine: its readings, and the configuration's defaults.
  EngineReadings readings = co_await engine->read_readings();
  out.btc_rsi = readings.btc_rsi;
  out.eth_rsi = readings.eth_rsi;
  EngineFreshness freshness = co_await engine->read_freshness();
  out.freshness = std::move(freshness.symbol_freshness);
  co_return out;
}

runtime::Task<std::uint32_t> paper_leverage_of(std::shared_ptr<paper_trading::PaperTradingEngine> account,
                                               std::string symbol) {
  if (!account) co_return kDefaultLeverage;
  const std::uint32_t leverage = co_await paper_trading::get_paper_leverage(std::move(account), std::move(symbol));
  co_return leverage < 1 ? kDefaultLeverage : leverage;
}

}  // namespace

std::int64_t read_occasion_threshold_level(const Json& settings) {
  if (!settings.is_object()) return kDefaultOccasionThresholdLevel;
  auto it = settings.find("occasionThresholdLevel");
  if (it == settings.end()) return kDefaultOccasionThresholdLevel;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return kDefaultOccasionThresholdLevel;
    }
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return kDefaultOccasionThresholdLevel;
}

std::vector<std::string> read_symbol_list(const Json& assets, std::string_view pointer,
                                          std::optional<std::size_t> cap) {
  std::vector<std::string> out;
  const Json::json_pointer ptr{std::string(pointer)};
  if (!assets.is_object() || !assets.contains(ptr)) return out;
  const Json& list = assets.at(ptr);
  if (!list.is_array()) return out;
  for (const Json& entry : list) {
    if (!entry.is_string()) continue;
    std::string sym = symbol_utils::normalize_symbol(entry.get_ref<const std::string&>());
    if (sym.empty() || std::find(out.begin(), out.end(), sym) != out.end()) continue;
    out.push_back(std::move(sym));
  }
  if (cap && out.size() > *cap) out.resize(*cap);
  return out;
}

bool is_buy_trade(const MergedTrade& trade) {
  if (trade.is_buyer) return true;
  return security::ascii_upper(trade.side).rfind("BUY", 0) == 0;
}

runtime::Task<StatusViews> derive_status_views(std::shared_ptr<CoreState> state, const SupervisorPass& pass) {
  StatusViews v;
  v.paper = pass.config.paper;
  std::shared_ptr<PaperAccount> paper_account = state->paper_account;
  std::shared_ptr<paper_trading::PaperTradingEngine> paper_engine =
      paper_account ? paper_account->paper_trading_engine() : nullptr;

  // 1. Totals over the priced positions.
  for (const auto& p : pass.positions) {
    const std::string sym = symbol_utils::normalize_symbol(p.symbol);
    const double price = price_of(pass.tickers, sym);
    if (!(price > 0)) continue;
    v.net_position_notional += price * (p.long_qty - p.short_qty);
    if (v.paper && paper_account) {
      v.paper_maintenance_total += paper_account->calculate_maintenance_margin(
          symbol_utils::extract_base_asset(sym), p.long_qty, p.short_qty, price);
    }
  }

  // 2. Position entries.
  LiquidationInputs liq_in;
  liq_in.paper = v.paper;
  liq_in.paper_account = paper_account.get();
  liq_in.paper_maintenance_total = v.paper_maintenance_total;
  liq_in.balance = pass.balance;
  v.position_entries = position_entries_of(pass, liq_in);

  // 3. BTC and ETH, the engine's readings and flags.
  if (auto it = pass.tickers.find("BTCUSDT"); it != pass.tickers.end()) {
    v.btc_price = it->second.price;
    v.btc_change = it->second.priceChangePercent;
  }
  if (auto it = pass.tickers.find("ETHUSDT"); it != pass.tickers.end()) {
    v.eth_price = it->second.price;
    v.eth_change = it->second.priceChangePercent;
  }
  EngineView engine = co_await read_engine_view(state->engine);
  v.btc_rsi = engine.btc_rsi;
  v.eth_rsi = engine.eth_rsi;
  v.reported_algo_active = state->bot_active->load() && engine.config.is_algo_active;
  v.aging_enabled = engine.config.is_aging_enabled;
  v.reported_auto_order = state->auto_order_enabled->load() && engine.config.is_auto_order_enabled;

  // 4. Settings and symbol lists.
  {
    auto held = co_await lock_slot<&CoreState::trading_params>(*state);
    v.trading_params = *held;
  }
  v.occasion_threshold_level = read_occasion_threshold_level(v.trading_params);
  {
    auto held = co_await lock_slot<&CoreState::assets>(*state);
    v.assets = *held;
  }
  v.checked_futures = read_symbol_list(v.assets, "/checked/futures", kCheckedFuturesCap);
  v.nonchecked_futures = read_symbol_list(v.assets, "/nonchecked/futures");
  v.traded_futures = read_symbol_list(v.assets, "/traded/futures");
  v.active_symbols = v.checked_futures.empty() ? v.nonchecked_futures : v.checked_futures;
  std::sort(v.active_symbols.begin(), v.active_symbols.end());

  // 5. Trades, newest first, at most 500 a symbol.
  if (v.paper) {
    if (paper_engine) {
      std::vector<MergedTrade> trades = co_await paper_trading::get_paper_trades(paper_engine, std::nullopt);
      for (auto& t : trades) v.trades_by_symbol[t.symbol].push_back(std::move(t));
    }
  } else {
    auto held = co_await lock_slot<&CoreState::trades_by_symbol>(*state);
    v.trades_by_symbol = *held;
  }
  for (auto& [symbol, list] : v.trades_by_symbol) {
    std::stable_sort(list.begin(), list.end(),
                     [](const MergedTrade& a, const MergedTrade& b) { return a.time > b.time; });
    if (list.size() > kViewTradesPerSymbol) list.resize(kViewTradesPerSymbol);
    if (!list.empty()) v.any_executed_trades = true;
  }

  // 6. Relevant symbols: tracked, traded, ordered, held, BTC and ETH.
  for (const auto* list : {&v.checked_futures, &v.nonchecked_futures, &v.traded_futures}) {
    for (const auto& s : *list) insert_relevant(v.relevant_symbols, s);
  }
  for (const auto& o : pass.open_orders) insert_relevant(v.relevant_symbols, o.symbol);
  for (const auto& p : pass.positions) insert_relevant(v.relevant_symbols, p.symbol);
  for (const auto& e : v.position_entries) insert_relevant(v.relevant_symbols, e["symbol"].get<std::string>());
  for (const char* s : {"BTC", "BTCUSDT", "ETH", "ETHUSDT"}) v.relevant_symbols.insert(s);

  // 7. Market entries of the relevant tickers. A traded symbol without a ticker gets none:
  //    no figures are shown for a market the pass has no data of.
  const FuturesSymbolPosition no_position;
  for (const auto& [key, ticker] : pass.tickers) {
    const std::string sym = symbol_utils::normalize_symbol(key);
    const std::string base = symbol_utils::strip_usdt_quote(sym);
    if (!v.relevant_symbols.count(sym) && !v.relevant_symbols.count(base)) continue;

    double freshness = kDefaultFreshness;
    if (auto it = engine.freshness.find(sym); it != engine.freshness.end()) {
      freshness = it->second;
    } else if (auto it2 = engine.freshness.find(key); it2 != engine.freshness.end()) {
      freshness = it2->second;
    }

    const FuturesSymbolPosition* position = nullptr;
    for (const auto& p : pass.positions) {
      if (symbol_utils::is_same_symbol(p.symbol, sym)) {
        position = &p;
        break;
      }
    }
    const FuturesSymbolPosition& p = position ? *position : no_position;

    std::int64_t leverage = p.leverage;
    if (!(p.leverage > 0)) leverage = co_await paper_leverage_of(paper_engine, sym);

    const double net = p.long_qty - p.short_qty;
    LiquidationPrices liq;
    if (v.paper) {
      liq = liquidation_of(liq_in, p, symbol_utils::extract_base_asset(sym), ticker.price);
    } else if (position) {
      liq = exchange_liquidation_prices(p);
    }
    const std::string margin =
        (!v.paper && position && !p.margin_type.empty()) ? p.margin_type : std::string("cross");
    const double mark = (position && p.mark_price > 0) ? p.mark_price : ticker.price;
    const TradeAverages avg = averages_of(trades_for(v.trades_by_symbol, sym, base, key));

    Json entry = Json::object();
    entry["price"] = ticker.price;
    entry["priceChangePercent"] = ticker.priceChangePercent;
    entry["volume"] = ticker.volume;
    entry["freshness"] = freshness;
    entry["longQty"] = p.long_qty;
    entry["shortQty"] = p.short_qty;
    entry["netPosition"] = net;
    entry["chartNetP"] = net;
    entry["netPnl"] = net;
    entry["avgBuy"] = optional_number(avg.avg_buy);
    entry["avgSell"] = optional_number(avg.avg_sell);
    entry["avgBuyPrice"] = avg.avg_buy ? Json(*avg.avg_buy)
                           : p.long_entry_price > 0 ? Json(p.long_entry_price)
                                                    : Json(nullptr);
    entry["avgSellPrice"] = avg.avg_sell ? Json(*avg.avg_sell)
                            : p.short_entry_price > 0 ? Json(p.short_entry_price)
                                                      : Json(nullptr);
    entry["pnl1000"] = optional_number(avg.pnl);
    entry["longEntryPrice"] = p.long_entry_price;
    entry["shortEntryPrice"] = p.short_entry_price;
    entry["liquidationPrice"] = liq.overall;
    entry["liquidation_price"] = liq.overall;
    entry["longLiquidationPrice"] = liq.long_side;
    entry["shortLiquidationPrice"] = liq.short_side;
    entry["marginType"] = margin;
    entry["markPrice"] = mark;
    entry["liqSource"] = v.paper ? "paper_cross_v2" : "binance_v2";
    entry["leverage"] = leverage;

    if (base != sym) v.market_entries[base] = entry;
    v.market_entries[sym] = std::move(entry);
  }

  // 9. Copies of the other members.
  {
    auto held = co_await lock_slot<&CoreState::command_acks>(*state);
    v.command_acks = remote::all_acks(*held);
  }
  v.open_order_count = pass.open_orders.size();
  std::string panel = co_await detect_active_panel(state);
  v.active_panel = panel.empty() ? Json(nullptr) : Json(std::move(panel));
  {
    auto held = co_await lock_slot<&CoreState::language>(*state);
    v.language = *held;
  }
  {
    auto held = co_await lock_slot<&CoreState::opportunities>(*state);
    v.opportunities = *held;
  }
  v.last_scan_time = state->last_scan_time->load();
  {
    auto held = co_await lock_slot<&CoreState::onchain>(*state);
    v.onchain = records::onchain_data_to_value(held->data);
  }
  {
    auto held = co_await lock_slot<&CoreState::version_info>(*state);
    v.version_status = records::version_status_to_value(*held);
  }
  if (!v.version_status.is_object()) v.version_status = Json::object();
  co_return v;
}

}  // namespace quorvel::core
