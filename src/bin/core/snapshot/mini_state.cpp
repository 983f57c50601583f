#include "bin/core/snapshot/mini_state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/writer.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "sync_gateway/gateway.hpp"

namespace quorvel::core {
namespace {

using Json = nlohmann::json;
using records::FuturesSymbolPosition;

constexpr double kQtyEpsilon = 1e-8;

bool is_isolated(const std::string& margin_type) {
  return security::ascii_iequals(margin_type, "isolated");
}

// --- text ------------------------------------------------------------------------------------

void append_f64(std::string& out, double v) { out += json::format_f64(v); }

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void append_text(std::string& out, std::string_view v) { json::append_quoted(out, v); }

void append_optional_text(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    json::append_quoted(out, *v);
  } else {
    out += "null";
  }
}

void append_optional_bool(std::string& out, const std::optional<bool>& v) {
  if (v) {
    append_bool(out, *v);
  } else {
    out += "null";
  }
}

// An object written member by member; the caller keeps the keys in byte order. Keys are
// this file's own plain words, so they need no escaping.
class ObjectText {
 public:
  explicit ObjectText(std::string& out) : out_(out) { out_.push_back('{'); }
  std::string& key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(k);
    out_ += "\":";
    return out_;
  }
  // A key that comes from outside (a symbol), escaped as any text.
  std::string& outside_key(std::string_view k) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::append_quoted(out_, k);
    out_.push_back(':');
    return out_;
  }
  void raw(std::string_view k, std::string_view text) { key(k).append(text); }
  void f64(std::string_view k, double v) { append_f64(key(k), v); }
  void text(std::string_view k, std::string_view v) { append_text(key(k), v); }
  void boolean(std::string_view k, bool v) { append_bool(key(k), v); }
  template <class Int>
  void integer(std::string_view k, Int v) {
    append_int(key(k), v);
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// A FuturesOrder as its JSON object: the fifteen fields in byte order of their keys, an
// absent optional as null.
void append_order(std::string& out, const records::FuturesOrder& o) {
  ObjectText obj(out);
  append_optional_text(obj.key("avgPrice"), o.avgPrice);
  append_optional_text(obj.key("clientOrderId"), o.clientOrderId);
  append_optional_bool(obj.key("closePosition"), o.closePosition);
  append_optional_text(obj.key("cumQuote"), o.cumQuote);
  append_optional_text(obj.key("executedQty"), o.executedQty);
  obj.integer("orderId", o.orderId);
  obj.text("origQty", o.origQty);
  append_optional_text(obj.key("positionSide"), o.positionSide);
  obj.text("price", o.price);
  append_optional_bool(obj.key("reduceOnly"), o.reduceOnly);
  obj.text("side", o.side);
  obj.text("status", o.status);
  obj.text("symbol", o.symbol);
  obj.integer("time", o.time);
  obj.text("type", o.type);
  obj.close();
}

void append_holding(std::string& out, const HoldingEntry& e) {
  ObjectText obj(out);
  obj.f64("amount", e.amount);
  obj.f64("entryPrice", e.entry_price);
  obj.integer("leverage", e.leverage);
  obj.text("liqSource", e.paper ? "paper_cross_v2" : "binance_v2");
  obj.f64("liquidationPrice", e.liquidation_price);
  obj.f64("liquidation_price", e.liquidation_price);
  obj.f64("livePrice", e.live_price);
  obj.f64("longLiquidationPrice", e.long_liquidation_price);
  obj.text("marginType", e.margin_type);
  obj.f64("markPrice", e.mark_price);
  obj.text("market", "futures");
  obj.f64("netPos", e.net_position);
  obj.f64("netPosition", e.net_position);
  obj.f64("shortLiquidationPrice", e.short_liquidation_price);
  obj.text("symbol", e.symbol);
  obj.text("type", e.long_side ? "long" : "short");
  obj.close();
}

// The fills as the executedOrders object (each trade under the symbol as given and under
// its base asset, once) and the latest fill time; none without a fill of a time above 0.
struct FillBlock {
  std::string executed;
  std::uint64_t last_time = 0;
};

std::optional<FillBlock> fill_block(const std::vector<SnapshotFill>& fills) {
  Json executed = Json::object();
  FillBlock block;
  for (const auto& f : fills) {
    if (f.time_ms == 0) continue;
    const Json trade = records::merged_trade_to_value(f.trade);
    for (const std::string& key : {f.symbol, symbol_utils::strip_usdt_quote(f.symbol)}) {
      Json& list = executed[key];
      if (!list.is_array()) list = Json::array();
      if (std::find(list.begin(), list.end(), trade) == list.end()) list.push_back(trade);
    }
    block.last_time = std::max(block.last_time, f.time_ms);
  }
  if (block.last_time == 0) return std::nullopt;
  block.executed = json::to_text(executed);
  return block;
}

}  // namespace

LiquidationPrices exchange_liquidation_prices(const FuturesSymbolPosition& p) {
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

std::vector<HoldingEntry> holding_entries(const SnapshotInputs& in, const PaperAccount* paper) {
  std::vector<HoldingEntry> out;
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
      liq = exchange_liquidation_prices(p);
    }
    const bool isolated = !in.paper && is_isolated(p.margin_type);
    HoldingEntry e;
    e.leverage = p.leverage;
    e.paper = in.paper;
    e.live_price = live;
    e.long_liquidation_price = liq.long_side;
    e.short_liquidation_price = liq.short_side;
    e.margin_type = (in.paper || p.margin_type.empty()) ? std::string("cross") : p.margin_type;
    e.mark_price = p.mark_price > 0 ? p.mark_price : live;
    e.net_position = p.long_qty - p.short_qty;
    e.symbol = shown;
    if (p.long_qty > 0) {
      e.long_side = true;
      e.amount = p.long_qty;
      e.entry_price = p.long_entry_price;
      e.liquidation_price = isolated ? liq.long_side : liq.overall;
      out.push_back(e);
    }
    if (p.short_qty > 0) {
      e.long_side = false;
      e.amount = p.short_qty;
      e.entry_price = p.short_entry_price;
      e.liquidation_price = isolated ? liq.short_side : liq.overall;
      out.push_back(e);
    }
  }
  return out;
}

std::string serialize_fast_snapshot(const SnapshotInputs& in, const PaperAccount* paper) {
  const bool vds = security::ascii_iequals(in.mode, "vds");
  const std::string_view platform = vds ? "VDS" : "LOCAL";
  const auto& f = in.figures;
  const double margin_reported = margin_balance_as_reported(f.total_margin_balance, in.reported_balance);

  // The small values that several members share, written once.
  std::string ban_end;
  append_int(ban_end, ban_end_as_ms(in.ban.ban_end));
  const std::string ip_info = in.ban.ip_info ? json::to_text(*in.ban.ip_info) : std::string("null");
  std::string ip_message;
  append_optional_text(ip_message, in.ban.ip_restriction_message);
  const std::string quote_balances = json::to_text(records::quote_balances_to_value(f.quote_balances));

  std::string balance;
  {
    ObjectText b(balance);
    b.f64("availableBalance", f.available_balance);
    b.f64("futuresMarginBalance", margin_reported);
    b.boolean("multiAssetsMargin", f.multi_assets_margin);
    b.raw("quoteBalances", quote_balances);
    b.f64("totalBalance", in.reported_balance);
    b.f64("totalCrossUnPnl", f.total_cross_un_pnl);
    b.f64("totalCrossWalletBalance", f.total_cross_wallet_balance);
    b.f64("totalInitialMargin", f.total_initial_margin);
    b.f64("totalMaintMargin", f.total_maint_margin);
    b.f64("totalMarginBalance", margin_reported);
    b.f64("totalUnrealizedProfit", f.total_unrealized_profit);
    b.f64("totalWalletBalance", f.total_wallet_balance);
    b.close();
  }
  std::string ban_status;
  {
    ObjectText b(ban_status);
    b.raw("accountWebSocketBanUntil", ban_end);
    b.raw("banLiftTime", ban_end);
    b.raw("ipInfo", ip_info);
    b.boolean("ipRestricted", in.ban.ip_restricted);
    b.boolean("ipRestrictionActive", in.ban.ip_restricted);
    b.raw("ipRestrictionMessage", ip_message);
    b.boolean("isBanned", in.ban.banned);
    b.close();
  }
  std::string precisions;
  {
    ObjectText p(precisions);
    for (const auto& [symbol, rule] : in.precision_rules) p.outside_key(symbol) += json::to_text(rule);
    p.close();
  }
  const std::vector<HoldingEntry> entries = holding_entries(in, paper);
  const std::optional<FillBlock> fill = fill_block(in.fills);
  const double net_position = net_position_notional(in.positions, in.live_prices);

  // One buffer: the outer document, with the inner one written in place under "miniState".
  // The large members (orders, holdings, the two copied documents) are written once, inside
  // the inner document, and the outer document copies their text from there.
  std::string out;
  out.reserve(2 * (in.orders.size() * 360 + entries.size() * 420 + precisions.size()) + 8192);
  struct Range {
    std::size_t begin = 0, end = 0;
  };
  Range orders_at, holdings_at, assets_at, params_at;
  auto large = [&out](std::string_view key, ObjectText& d, Range& at, auto&& write_it) {
    std::string& o = d.key(key);
    if (at.end > at.begin) {
      o.append(o, at.begin, at.end - at.begin);
      return;
    }
    at.begin = o.size();
    write_it(o);
    at.end = o.size();
  };

  auto write = [&](auto& self, bool outer) -> void {
    ObjectText d(out);
    d.raw("accountWebSocketBanUntil", ban_end);
    d.text("activeController", in.active_panel);
    d.text("activePlatform", platform);
    d.raw("assetPrecisions", precisions);
    d.boolean("autoAlgoMode", in.bot_active);
    d.boolean("autoOrderEnabled", in.auto_order_enabled);
    d.raw("balance", balance);
    d.raw("banLiftTime", ban_end);
    d.raw("banStatus", ban_status);
    d.boolean("botActive", in.bot_active);
    d.text("botStatus", in.bot_active ? "RUNNING" : "PAUSED");
    d.boolean("coreLive", true);
    d.text("coreVersion", sync_gateway::kCoreVersion);
    if (outer) {
      d.text("deviceId", in.device_id);
      ObjectText i(d.key("deviceInfo"));
      i.text("lang", in.language);
      i.text("platform", vds ? "vds" : "desktop");
      i.close();
    }
    if (fill) d.raw("executedOrders", fill->executed);
    d.f64("futuresAvailableBalance", f.available_balance);
    d.f64("futuresMarginBalance", margin_reported);
    d.raw("futuresQuoteBalances", quote_balances);
    if (outer) {
      if (in.harvest.baseline_balance) {
        d.f64("harvestBaselineBalance", *in.harvest.baseline_balance);
      } else {
        d.raw("harvestBaselineBalance", "null");
      }
    }
    d.text("hostType", platform);
    d.raw("ipInfo", ip_info);
    d.boolean("ipRestricted", in.ban.ip_restricted);
    d.boolean("ipRestrictionActive", in.ban.ip_restricted);
    d.raw("ipRestrictionMessage", ip_message);
    d.boolean("isBanned", in.ban.banned);
    if (outer) d.boolean("isHarvestReplenished", in.harvest.replenished);
    d.boolean("isPaperTrading", in.paper);
    d.text("lang", in.language);
    d.text("language", in.language);
    if (fill) d.integer("lastFilledOrderTime", fill->last_time);
    if (outer) {
      d.integer("lastHarvestTime", in.harvest.last_harvest_time);
      d.key("miniState");
      self(self, false);
    }
    d.text("mode", in.mode);
    d.boolean("multiAssetsMargin", f.multi_assets_margin);
    d.f64("netPosition", net_position);
    d.text("operatingMode", platform);
    large("orders", d, orders_at, [&](std::string& o) {
      o.push_back('[');
      for (std::size_t i = 0; i < in.orders.size(); ++i) {
        if (i) o.push_back(',');
        append_order(o, in.orders[i]);
      }
      o.push_back(']');
    });
    d.boolean("paperTradingMode", in.paper);
    d.text("platform", platform);
    large("portfolioHoldings", d, holdings_at, [&](std::string& o) {
      o.push_back('[');
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) o.push_back(',');
        append_holding(o, entries[i]);
      }
      o.push_back(']');
    });
    d.boolean("serviceStopped", false);
    d.text("status", "online");
    if (outer) d.integer("timestamp", in.timestamp_ms);
    d.f64("totalBalance", in.reported_balance);
    d.integer("totalPendingOrders", in.orders.size());
    large("trackedAssets", d, assets_at, [&](std::string& o) { o += json::to_text(in.assets); });
    large("tradingParams", d, params_at, [&](std::string& o) { o += json::to_text(in.trading_params); });
    d.text("userCode", in.user_code);
    d.boolean("vdsModeEnabled", vds);
    d.close();
  };
  write(write, true);
  return out;
}

}  // namespace quorvel::core
