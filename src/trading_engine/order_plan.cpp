/*
 * Plans one missing bot order: plan_missing_order takes a request and gives back a price, a
 * quantity and a position side, or the reason for having none. It first fills an OrderPriceContext
 * through the read_* coroutines, converts it with the to_calculator_* functions and asks the
 * calculator for a target. That target then passes the P_last guard, the firewall and the
 * manual-order guard in turn, each working on the price the one before it left. Only the final
 * price is divided into the volume limit, so a step that moves the price has to come before the
 * sizing. The portfolio risk check comes last because it needs the final price and quantity.
 */
#include "trading_engine/order_plan.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/tickers.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/bounds.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/engine.hpp"
#include "order_badges/order_badges.hpp"
#include "trading_engine/position_sizing.hpp"
#include "trading_engine/risk_guard.hpp"

namespace quorvel::trading_engine {
using namespace order_badges;

// The context plays no part in this conversion; the minimum distance is the one field that comes
// from a constant instead of the engine's record.
order_calculator::OrderPriceParams to_calculator_params(const OrderPriceParams& params,
                                                        const OrderPriceContext& /*context*/) {
  order_calculator::OrderPriceParams out;
  out.s1_hybrid_margin_per_mille = params.s1_hybrid_margin_per_mille;
  out.s2_all_trades_weight_percent = params.s2_all_trades_weight_percent;
  out.s3_min_profit_rate_per_mille = params.s3_min_profit_rate_per_mille;
  out.s4_position_weight_scale = params.s4_position_weight_scale;
  out.s5_bull_bear_scale = params.s5_bull_bear_scale;
  out.min_distance_per_mille = kCalculatorMinDistancePerMille;
  out.reduce_speed_scale = params.sl_timing_scale;
  out.market_scale = params.sl_power_scale;
  return out;
}

order_calculator::OrderPriceContext to_calculator_context(const OrderPriceParams& params,
                                                          const OrderPriceContext& context) {
  order_calculator::OrderPriceContext out;
  out.buy_reference = context.reference_buy_price;
  out.sell_reference = context.reference_sell_price;
  out.buy_average = context.average_buy_price;
  out.sell_average = context.average_sell_price;
  out.market_price = context.base_price;
  out.change_percent_24h = context.price_change_percent_24h;
  out.net_quantity = context.symbol_net_qty;
  out.net_notional = context.total_net_position;
  out.balance = context.total_balance;
  // The two freshness values are multiplied into one. plan_missing_order leaves freshness_factor
  // at its default of 1, so for its orders the product is params.freshness itself.
  out.freshness = params.freshness * context.freshness_factor;
  out.damping = context.qty_damping;
  out.damping_enabled = context.qty_damping_enabled;
  out.tick_size = context.tick_size;
  out.step_size = context.step_size;
  out.extra_margin = context.sl_shield_extra_margin;
  out.side_volume_limit = context.side_volume_limit;
  return out;
}

// context is a reference that this coroutine writes to after it has been suspended, so the caller
// must keep the record alive until the await finishes. The same holds for the two readers below.
runtime::Task<void> read_rsi_and_references(Engine engine, std::string symbol, OrderPriceContext& context) {
  {
    // Each lock guard lives in its own block, so the first lock is given back before the second
    // one is waited for, and neither is held during the reference price calls.
    auto v = co_await engine->btc_rsi.lock();
    context.btc_rsi_1h = *v;
  }
  {
    auto v = co_await engine->eth_rsi.lock();
    context.eth_rsi_1h = *v;
  }
  std::optional<std::string> buy_side(std::string("BUY"));
  std::optional<std::string> sell_side(std::string("SELL"));
  context.reference_buy_price = co_await trade_guard::get_reference_price(symbol, buy_side);
  context.reference_sell_price = co_await trade_guard::get_reference_price(symbol, sell_side);
}

// Must run after read_rsi_and_references, because the fallback copies the reference prices already
// in the context. Run earlier, it would find them empty. If a side has neither an average nor a
// reference price, its average stays empty.
runtime::Task<void> read_average_prices(std::string symbol, OrderPriceContext& context) {
  std::string buy_word("BUY");
  std::string sell_word("SELL");
  context.average_buy_price = co_await trade_guard::get_recent_average_price(symbol, std::move(buy_word));
  context.average_sell_price = co_await trade_guard::get_recent_average_price(symbol, std::move(sell_word));
  if (!context.average_buy_price) context.average_buy_price = context.reference_buy_price;
  if (!context.average_sell_price) context.average_sell_price = context.reference_sell_price;
}

runtime::Task<void> read_shield_and_change(Engine engine, std::string key, OrderPriceContext& context) {
  context.sl_shield_extra_margin = co_await get_sl_shield_extra_margin(engine);
  const TickerMap tickers = co_await binance::get_all_tickers(engine->client);
  // The key has to be normalized like the keys of the ticker map. A symbol without a ticker keeps
  // the change already in the context, which is 0 in a new record.
  if (auto it = tickers.find(key); it != tickers.end()) context.price_change_percent_24h = it->second.priceChangePercent;
}

// The converted records travel back with the price so that the caller can size a reducing order
// with the very values that priced it. An empty price is passed on as it is, and the caller has to
// test for it.
runtime::Task<CalculatedPrice> calculate_target_price(std::string symbol, std::string side,
                                                      const OrderPriceParams& params,
                                                      const OrderPriceContext& context) {
  CalculatedPrice out;
  out.params = to_calculator_params(params, context);
  out.context = to_calculator_context(params, context);
  out.price = co_await order_calculator::calculate_order_price(symbol, side, out.params, out.context);
  co_return out;
}

// Example: with P_last 100 and a market of 102, a BUY is based on 100 and a SELL on 102, the more
// patient price for each side. The side is compared exactly, so lower-case text gets the market
// price.
double missing_order_base_price(std::optional<double> p_last, std::string_view side, double current_price) {
  if (p_last && *p_last > 0) {
    // Tested before the side, so an unusable market price gives way to P_last whatever the side
    // text is.
    if (std::isnan(current_price)) return *p_last;
    if (side == "BUY") return std::min(*p_last, current_price);
    if (side == "SELL") return std::max(*p_last, current_price);
  }
  return current_price;
}

namespace {

// Unlike the exact "BUY" and "SELL" tests elsewhere here, this accepts any letter case and the
// Turkish word too. The Unicode upper-casing is needed for the letter Ş.
bool is_buy_word(std::string_view side) {
  const std::string s = symbol_utils::to_upper_unicode(side);
  return s == "BUY" || s == "ALIŞ";
}
bool is_sell_word(std::string_view side) {
  const std::string s = symbol_utils::to_upper_unicode(side);
  return s == "SELL" || s == "SATIŞ";
}

}  // namespace

// The slack is taken off after scaling, so it is a fraction of the last decimal and not of the
// price. With 2 decimals, 101.231 becomes 10123.1, then 10124, and comes back as 101.24;
// round_price_down gives 101.23.
double round_price_up(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::ceil(value * scale - 1e-12) / scale;
}
double round_price_down(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::floor(value * scale + 1e-12) / scale;
}

// With 2 decimals and a manual SELL at 100, the floor is 101: a target of 100.5 is moved to 101,
// while 102 gives none. For a manual BUY at 100 the ceiling is 99, so 99.5 is moved to 99. The
// side must be exactly "BUY" or "SELL"; other text gives none.
std::optional<ManualGuardClamp> manual_order_guard(std::string_view side, double target,
                                                   const std::vector<records::FuturesOrder>& open_orders,
                                                   int decimals) {
  if (side == "SELL") {
    const double m = lowest_manual_sell_price(open_orders);
    // Infinity and values not above 0 both count as having no manual SELL to keep away from. The
    // negated comparison also catches NaN.
    if (!(m > 0) || m == std::numeric_limits<double>::infinity()) return std::nullopt;
    const double p = round_price_up(m * 1.01, decimals);
    if (!(p > target)) return std::nullopt;
    return ManualGuardClamp{p, m};
  }
  if (side == "BUY") {
    // Starting at 0 lets the maximum double as the test for having found anything: orders whose
    // price cannot be parsed are skipped, and if no price above 0 turns up, m stays 0 and no clamp
    // is made.
    double m = 0;
    for (const auto& o : open_orders) {
      if (security::ascii_upper(o.side) != "BUY" || !is_manual_order(o)) continue;
      if (std::optional<double> price = parse_order_number(o.price)) m = std::max(m, *price);
    }
    if (!(m > 0)) return std::nullopt;
    const double p = round_price_down(m * 0.99, decimals);
    if (!(target > p)) return std::nullopt;
    return ManualGuardClamp{p, m};
  }
  return std::nullopt;
}

// The account's exposure is judged before the symbol's own. With a TNP of +200, a BUY does not
// count as reducing even when it would shrink a short in this symbol. Only with a TNP from -5 to 5
// does the symbol's net quantity decide, and a net within 0.0001 of zero means there is nothing to
// reduce.
bool is_reducing_order(std::string_view side, double tnp, double symbol_net_qty) {
  const bool buy = is_buy_word(side);
  const bool sell = is_sell_word(side);
  if (tnp < -5) return buy;
  if (tnp > 5) return sell;
  if (std::fabs(symbol_net_qty) > 0.0001) {
    if (sell && symbol_net_qty > 0) return true;
    return buy && symbol_net_qty < 0;
  }
  return false;
}

runtime::Task<Result<MissingOrderPlan>> plan_missing_order(Engine engine, PlanInputs inputs) {
  // The references below point into the caller's request, not into a copy, so request must be set
  // and must stay alive until this coroutine has finished.
  const MissingOrderRequest& req = *inputs.request;
  const std::string& symbol = req.symbol;
  const std::string& side = req.side;
  const double tb = req.total_balance;
  const double tnp = req.total_net_position;

  // 1-3.
  const double base_price = missing_order_base_price(inputs.p_last, side, req.current_price);
  OrderPriceContext context;
  co_await read_rsi_and_references(engine, symbol, context);
  co_await read_average_prices(symbol, context);

  // 4.
  const double symbol_net_qty = req.position ? req.position->long_qty - req.position->short_qty : 0.0;
  const bool reducing = is_reducing_order(side, tnp, symbol_net_qty);
  // Without a positive balance the ratio is 0, which switches off both the deep reduction and the
  // calculator's sizing further down. Example: a TNP of -2600 on a balance of 1000 gives 2.6, so a
  // BUY there is a deep reduction.
  const double exposure_ratio = tb > 0 ? std::fabs(tnp) / tb : 0.0;
  const bool deep_reduce = reducing && exposure_ratio >= 2.5;

  // 5-6.
  double initial_freshness = 1.0;
  double sl_timing = 5.0;
  double sl_power = 5.0;
  {
    // The settings are copied out under the lock, which is released at the end of the block,
    // before the market data is awaited.
    auto config = co_await engine->config.lock();
    initial_freshness = config->initial_freshness;
    sl_timing = config->sl_timing_scale;
    sl_power = config->sl_power_scale;
  }
  co_await read_shield_and_change(engine, symbol_utils::normalize_symbol(symbol), context);

  // 7. The calculator's target.
  OrderPriceParams params;
  if (deep_reduce) {
    params.s1_hybrid_margin_per_mille = 22;
    params.s2_all_trades_weight_percent = 25;
    params.s3_min_profit_rate_per_mille = 28;
    params.s4_position_weight_scale = 3;
    params.s5_bull_bear_scale = 2.2;
  }
  // Freshness is held at 1 or more: 0.4 becomes 1 and 1.5 stays. NaN is tested by itself because
  // an ordering comparison cannot sort it out.
  params.freshness = std::isnan(initial_freshness) ? 1.0 : std::max(initial_freshness, 1.0);
  params.sl_timing_scale = sl_timing;
  params.sl_power_scale = sl_power;
  context.base_price = base_price;
  context.symbol_net_qty = symbol_net_qty;
  context.total_net_position = tnp;
  context.total_balance = tb;
  context.tick_size = req.tick_size;
  context.step_size = req.step_size;
  context.side_volume_limit = inputs.side_volume_limit;
  const CalculatedPrice calculated = co_await calculate_target_price(symbol, side, params, context);
  const order_calculator::OrderPriceParams& calc_params = calculated.params;
  const order_calculator::OrderPriceContext& calc_context = calculated.context;
  // An empty, zero, negative, NaN or infinite price ends the plan here, before any guard compares
  // against it.
  if (!calculated.price || !(*calculated.price > 0) || !std::isfinite(*calculated.price))
    co_return fail("Invalid target price calculated for missing order");
  double target = *calculated.price;
  const int d = order_calculator::decimal_places(req.tick_size);

  // 8. P_last guard.
  if (inputs.p_last && *inputs.p_last > 0) {
    const double p = *inputs.p_last;
    const trade_guard::InventoryMargins margins = trade_guard::compute_inventory_margins(tb, tnp);
    const std::string last = inputs.last_realized_side
                                 ? symbol_utils::to_upper_unicode(security::trim(*inputs.last_realized_side))
                                 : std::string();
    const std::string shown = binance::debug_optional(inputs.last_realized_side);
    if (side == "SELL") {
      const double factor = last == "BUY" || last == "ALIŞ" ? 1.004 : 1.008;
      // The larger bound wins and is rounded up, so rounding cannot bring the price back under the
      // margin.
      const double floor = round_price_up(std::max(factor * p, p * (1 + margins.sell)), d);
      if (floor > target) {
        log::warn(kLogTarget,
                  "🛡️ [Missing Order P_last Guard] {} SELL target price {:.4f} clamped to floor {:.4f} (P_last: {:.4f}, "
                  "side: {}, margin: {:.3f}%)",
                  symbol, target, floor, p, shown, margins.sell * 100);
        target = floor;
      }
    } else if (side == "BUY") {
      const double factor = last == "SELL" || last == "SATIŞ" ? 0.996 : 0.992;
      // The mirror of the SELL case: the smaller bound wins and is rounded down. With P_last 100
      // after a SELL and a buy margin of 0.01, the ceiling is the lower of 99.6 and 99, which is
      // 99.
      const double ceiling = round_price_down(std::min(factor * p, p * (1 - margins.buy)), d);
      if (target > ceiling) {
        log::warn(kLogTarget,
                  "🛡️ [Missing Order P_last Guard] {} BUY target price {:.4f} clamped to ceiling {:.4f} (P_last: "
                  "{:.4f}, side: {}, margin: {:.3f}%)",
                  symbol, target, ceiling, p, shown, margins.buy * 100);
        target = ceiling;
      }
    }
  }

  // 9. The trade guard's firewall.
  std::optional<double> reference(base_price);
  // Takes the target as the P_last guard left it, and the folded base price, not the raw market
  // price, as its reference.
  const trade_guard::FirewallResult firewall =
      co_await trade_guard::clamp_price_to_guard_default(reference, symbol, side, target, tb, tnp, d);
  target = firewall.price;

  // 10-11.
  bool paper_mode = false;
  {
    // Read once into a local, so that the open orders, the position mode and the returned plan
    // agree on the mode even if the setting changes meanwhile.
    auto config = co_await engine->config.lock();
    paper_mode = config->is_paper_trading;
  }
  std::vector<records::FuturesOrder> open;
  if (paper_mode) {
    auto slot = co_await engine->paper_engine.lock();
    if (*slot) {
      std::optional<std::string> only(symbol);
      open = co_await paper_trading::get_paper_open_orders(*slot, std::move(only));
    }
  } else {
    std::optional<std::string> only(symbol);
    Result<std::vector<records::FuturesOrder>> read = co_await binance::get_futures_orders(engine->client, only);
    if (read) open = std::move(*read);
  }

  // 12. 'M' guard: at least 1 % away from the user's manual orders.
  if (const std::optional<ManualGuardClamp> m = manual_order_guard(side, target, open, d)) {
    if (side == "SELL") {
      log::warn(kLogTarget,
                "🛡️ [Missing Order 'M' Guard] Clamping SELL target price {:.4f} to {:.4f} (en az %1 manuel emir @ "
                "{:.4f} üstünde)",
                target, m->price, m->manual_price);
    } else {
      log::warn(kLogTarget,
                "🛡️ [Missing Order 'M' Guard] Clamping BUY target price {:.4f} to {:.4f} (en az %1 manuel emir @ "
                "{:.4f} altında)",
                target, m->price, m->manual_price);
    }
    target = m->price;
  }
  // A second test is needed because the guards have moved the price. With 0 decimals, for example,
  // a manual BUY at 0.9 gives 0.891, which rounds down to 0.
  if (!(target > 0) || !std::isfinite(target)) co_return fail("Invalid target price calculated for missing order");

  // 13. Dynamic volume limit.
  const ScaledNotional scaled = scale_order_notional(inputs.side_volume_limit, tb, tnp, reducing);
  const double dynamic_limit = scaled.limit;
  // The scale is either 1 or at most 2/3, so this logs just the orders whose limit was really
  // shrunk.
  if (scaled.factor < 0.9999) {
    log::info(kLogTarget,
              "🎯 [Dynamic Volume Limit] {} {}: Baz Limit {:.2f} USDT -> Dinamik Limit {:.2f} USDT (Ölçek: {:.1f}%, "
              "|TNP|={:.2f}, TB={:.2f})",
              symbol, side, inputs.side_volume_limit, dynamic_limit, scaled.factor * 100, std::fabs(tnp), tb);
  }

  // 14-15. Quantity.
  double q = dynamic_limit > 0 && target > 0 ? dynamic_limit / target : 0.0;
  // Once the exposure reaches the balance, a reducing order is sized by the calculator, from the
  // same records that produced its price.
  if (reducing && exposure_ratio >= 1.0)
    q = order_calculator::calculate_scaled_order_qty(side, q, target, calc_params, calc_context).quantity;
  // Rounding goes down so that the step cannot push the quantity past what was computed. A
  // quantity smaller than one step becomes 0 and is refused.
  double quantity = order_calculator::round_down_to_step(q, req.step_size);
  if (!(quantity > 0) || !std::isfinite(quantity))
    co_return fail(fmt::format("Calculated missing order quantity is 0 for {} @ {:.4f}", symbol, target));

  // 16-17. Position side. With the position mode unread no order is planned: one guessed
  // one-way lacks its position side and a hedge account refuses it; the next sweep asks again.
  bool hedge = true;
  // Paper trading does not ask the exchange and keeps hedge mode, so its plans carry a position
  // side.
  if (!paper_mode) {
    Result<bool> mode = co_await binance::get_futures_position_mode(engine->client);
    if (!mode)
      co_return fail(fmt::format("Position mode could not be read for {} {}: {}", symbol, side, mode.error()));
    hedge = *mode;
  }
  // The resolver may change the quantity as well as choose the side, which is why the volume clamp
  // and the risk check come after it.
  const ResolvedSide resolved = resolve_position_side(symbol, side, quantity, req.step_size, req.position, hedge);
  quantity = resolved.quantity;

  // 18. Volume clamp.
  if (!reducing && dynamic_limit > 0 && target > 0) {
    // The quantity of a growing order was already rounded down from this same limit and price, so
    // it can exceed the cap only through the resolver's change. Reducing orders are left out
    // because the calculator may have sized them differently.
    const double cap = order_calculator::round_down_to_step(dynamic_limit / target, req.step_size);
    if (quantity > cap + 0.000001) {
      log::info(kLogTarget,
                "🛡️ [Missing Order Dynamic Volume Clamp] {} {}: {:.4f} -> {:.4f} (Dinamik Limit: {:.2f} USDT, Fiyat: "
                "{:.4f})",
                symbol, side, quantity, cap, dynamic_limit, target);
      quantity = cap;
    }
  }

  // 19. Portfolio risk guard.
  RiskCheck risk;
  risk.symbol = symbol;
  risk.side = side;
  // The check must see the quantity and price that would really be sent, so it is filled after the
  // last clamp.
  risk.quantity = quantity;
  risk.price = target;
  risk.position = req.position;
  risk.total_balance = tb;
  risk.total_net_position = tnp;
  Status allowed = co_await check_portfolio_risk(engine, std::move(risk), req.positions_by_symbol);
  // A refusal ends the plan, and the guard's reason goes to the caller unchanged; only the logged
  // copy is escaped.
  if (!allowed) {
    log::warn(kLogTarget, "🛑 [Missing Order Risk Guard] {} {} order blocked by portfolio risk limits: {}", symbol,
              side, log::escape_for_log(allowed.error()));
    co_return allowed.take_error();
  }

  MissingOrderPlan plan;
  plan.target_price = target;
  plan.quantity = quantity;
  plan.position_side = resolved.position_side;
  plan.dynamic_volume_limit = dynamic_limit;
  plan.paper_mode = paper_mode;
  co_return plan;
}

}  // namespace quorvel::trading_engine
