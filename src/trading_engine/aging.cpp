/*
 * Works out where a resting bot order would be placed now and decides whether to replace it. The
 * first functions are pure rules on plain values; update_aging_order gathers their inputs and
 * applies them in a fixed order. The calculated target passes the trade guard's firewall, the
 * P_last rule and the manual-order guard, each starting from the price the one before it left.
 * Only then is the quantity sized, the renewal decided and the portfolio risk checked. Until then
 * each exit leaves the order resting, because the cancel happens inside renew_aged_order, the last
 * call.
 */
#include "trading_engine/aging.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/tickers.hpp"
#include "order_calculator.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/bounds.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/aging_repost.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/missing_order.hpp"
#include "order_badges/order_badges.hpp"
#include "trading_engine/order_plan.hpp"
#include "trading_engine/position_sizing.hpp"
#include "trading_engine/risk_guard.hpp"
#include "trading_engine/strategy_decay.hpp"

namespace quorvel::trading_engine {
using namespace order_badges;

// ---- The rules ---------------------------------------------------------------------------

bool aging_shield_holds(double freshness, bool is_reducing, double exposure_ratio) {
  // The margin above 1.0 lets a freshness of 1.0 with rounding noise count as not fresh. As a
  // negated comparison it also treats NaN as unshielded.
  if (!(freshness > 1.000001)) return false;
  // Both conditions are needed to lift the shield. With a net position of 2500 and a balance of
  // 1000 the ratio is 2.5, so a reducing order may be re-priced; at 1900 it is 1.9 and the order
  // stays frozen.
  return !(is_reducing && exposure_ratio >= 2.0);
}

// The limit is rounded so that the result still keeps it: down for a BUY, up for a SELL. With
// P_last 101, last side SELL and two decimals, the BUY limit is 101 × 0.996 = 100.596 and the
// price 100.59. A target of 100.80 becomes 100.59, while one of 100.40 gives none.
std::optional<PLastDominance> p_last_dominance(std::string_view side, double target, std::optional<double> p_last,
                                               const std::optional<std::string>& last_side, int decimals) {
  if (!p_last || !(*p_last > 0)) return std::nullopt;
  const double p = *p_last;
  // A missing last side becomes an empty text that matches no name below, so the wider 0.8 %
  // distance applies.
  const std::string last = last_side ? symbol_utils::to_upper_unicode(security::trim(*last_side)) : std::string();
  const double scale = std::pow(10.0, decimals);
  if (side == "BUY") {
    const double limit = p * (last == "SELL" || last == "SATIŞ" ? 0.996 : 0.992);
    if (!(target > limit)) return std::nullopt;
    return PLastDominance{limit, std::floor(limit * scale) / scale};
  }
  if (side == "SELL") {
    // P_last 101 after a buy gives 101 × 1.004 = 101.404, raised to 101.41 at two decimals.
    const double limit = p * (last == "BUY" || last == "ALIŞ" ? 1.004 : 1.008);
    if (!(limit > target)) return std::nullopt;
    return PLastDominance{limit, std::ceil(limit * scale) / scale};
  }
  return std::nullopt;
}

// The comparisons are strict: an unchanged price is no retreat, so an order can still be renewed
// at its own price for a quantity or position side change.
bool retreats_from_market(std::string_view side, double order_price, double target_price) {
  if (side == "SELL") return target_price > order_price;
  if (side == "BUY") return order_price > target_price;
  return false;
}

bool is_closing_order(std::string_view side, bool hedge_mode, const std::optional<std::string>& position_side,
                      double symbol_net_qty, double total_net_position) {
  const bool buy = side == "BUY";
  const bool sell = side == "SELL";
  if (hedge_mode) {
    // Without a position side the order cannot be matched to a leg, so it counts as not closing.
    if (!position_side) return false;
    return (buy && *position_side == "SHORT") || (sell && *position_side == "LONG");
  }
  // The symbol's own position settles the question alone: with +0.5 held, a BUY is not closing
  // even when the account is net short. A quantity within ±0.0001 counts as no position.
  if (std::fabs(symbol_net_qty) > 0.0001) return (buy && symbol_net_qty < 0) || (sell && symbol_net_qty > 0);
  return (buy && total_net_position < -5) || (sell && total_net_position > 5);
}

// Volume, damping and position side can each force a renewal; without one of them the price move
// alone must justify it. Check outcome before using price and quantity, which stay 0 for identical
// and small_move.
AgingDecision decide_aging_renewal(const AgingDecisionInputs& in) {
  AgingDecision out;
  const bool buy = in.side == "BUY";
  const bool sell = in.side == "SELL";
  const double tnp = in.total_net_position;
  // Negative when the new quantity is the larger one, so growth never reaches the 5 % and 15 %
  // thresholds below.
  const double shrink = in.order_qty > 0 ? (in.order_qty - in.new_qty) / in.order_qty : 0.0;
  const bool shrinks = in.order_qty > in.new_qty + 0.000001;

  // The volume limit binds only where the order adds to the exposure.
  const bool adds = (tnp > 5 && buy) || (tnp < -5 && sell) || (std::fabs(tnp) <= 5 && !in.is_reducing);
  if (adds && in.dynamic_volume_limit > 0 && in.target_price > 0) {
    const double notional = in.order_price * in.order_qty;
    // With a limit of 50, an order of 0.6 at 100 has a notional of 60 and is over; one of 50.05 is
    // not, by this test. The second test also counts an order below the limit when its new
    // quantity is at least 5 % smaller.
    const bool over = notional > in.dynamic_volume_limit + 0.1 || (shrinks && shrink >= 0.05);
    // An order of one step can be above the limit (one BTC step is worth more than 50 USDT):
    // renewing it would post the same quantity again, every cycle. Only a cut counts.
    const double cut = order_calculator::round_down_to_step(in.dynamic_volume_limit / in.target_price, in.step_size);
    // Continuing the example, at a target of 100 and a step of 0.1 the limit pays for 0.5, less
    // than the order's 0.6, so the trigger is set.
    out.volume_trigger = over && cut < in.order_qty - 0.000001;
  }
  // A closing order going from 1.0 to 0.8 shrinks by 20 % and triggers; from 1.0 to 0.9 it does
  // not.
  out.damping_trigger = in.is_closing && shrinks && shrink >= 0.15;
  if (in.hedge_mode) {
    const auto& old_side = in.order_position_side;
    const auto& new_side = in.new_position_side;
    // A side present on just one of the two is a change as well, such as an order without one that
    // should now carry LONG. The values are compared only when both exist.
    out.side_transition = old_side.has_value() != new_side.has_value() || (old_side && new_side && *old_side != *new_side);
  }
  const bool triggered = out.volume_trigger || out.damping_trigger;
  const double distance = std::fabs(in.target_price - in.order_price);
  out.move = in.order_price > 0 ? distance / in.order_price : 0.0;

  // Any of the three reasons skips both distance tests, so a quantity cut or a new position side
  // goes through even at an unchanged price.
  if (!out.side_transition && !triggered) {
    // Slightly under one tick, so rounding cannot make a real one-tick move look identical. With a
    // tick of 0.1, a move from 100 to 100.05 stops here.
    if (distance < 0.99 * in.tick_size) {
      out.outcome = AgingOutcome::identical;
      return out;
    }
    // From 100 to 100.3 the move is 0.003 and nothing is renewed; from 100 to 100.5 it is 0.005
    // and passes.
    if (out.move < 0.004) {
      out.outcome = AgingOutcome::small_move;
      return out;
    }
  }
  out.price = in.target_price;
  // The volume trigger takes the limit's quantity at the new price, even when new_qty is smaller.
  // The flag is only set with a target above 0, so the division is defined.
  out.quantity = out.volume_trigger ? order_calculator::round_down_to_step(in.dynamic_volume_limit / in.target_price,
                                                                           in.step_size)
                                    : in.new_qty;
  out.outcome = out.quantity > 0 ? AgingOutcome::renew : AgingOutcome::no_quantity;
  return out;
}

// ---- The updater -------------------------------------------------------------------------

namespace {

// The config lock ends when this returns: callers work on a copy of the flag and hold no config
// lock over their later waits.
runtime::Task<bool> paper_mode_of(const Engine& engine) {
  auto config = co_await engine->config.lock();
  co_return config->is_paper_trading;
}

// Step 10: P_last from the trade guard, else hydrated from the newest trade of the history.
// A live history that could not be read is an error: the symbol may well have traded, and a
// price worked out without its P_last could sell below what was bought (or buy above).
runtime::Task<Result<PLast>> aging_p_last(Engine engine, std::string symbol) {
  PLast out;
  PLast known = co_await known_p_last(symbol);
  if (known.price) co_return known;
  const bool paper = co_await paper_mode_of(engine);
  // Paper: the account stays locked while its trades are read and the guard is written.
  PaperSlot paper_slot;
  std::vector<records::MergedTrade> trades;
  // paper_slot is declared outside this branch because it must live to the end of the function;
  // inside, the account would be unlocked before seed_trade_guard runs.
  if (paper) {
    std::optional<std::vector<records::MergedTrade>> read =
        co_await read_p_last_trades(engine, symbol, paper, paper_slot);
    // No trade list from the paper account gives an empty PLast, not an error, so the updater goes
    // on without a P_last limit.
    if (!read) co_return out;
    trades = std::move(*read);
  } else {
    Result<std::vector<records::MergedTrade>> read = co_await read_recent_trades(engine, symbol);
    if (!read) co_return read.take_error();
    trades = std::move(*read);
  }
  co_await trade_guard::seed_trade_guard(symbol, trades);
  // The pointer leads into trades, so the vector must stay alive and unchanged until
  // hydrate_p_last has finished.
  const records::MergedTrade* latest = latest_trade(trades);
  if (!latest) co_return out;
  std::string tag("Aging Order");
  PLast hydrated = co_await hydrate_p_last(symbol, *latest, paper, std::move(tag));
  co_return hydrated;
}

// Step 20: the symbol's open orders, for the 'M' guard; an unreadable list is an empty one.
runtime::Task<std::vector<records::FuturesOrder>> aging_open_orders(Engine engine, std::string symbol, bool paper) {
  std::vector<records::FuturesOrder> open;
  std::optional<std::string> only(symbol);
  if (paper) {
    auto slot = co_await engine->paper_engine.lock();
    // With no paper account loaded the list stays empty. The slot stays locked while the orders
    // are read.
    if (*slot) open = co_await paper_trading::get_paper_open_orders(*slot, std::move(only));
    co_return open;
  }
  Result<std::vector<records::FuturesOrder>> read = co_await binance::get_futures_orders(engine->client, only);
  if (read) open = std::move(*read);
  co_return open;
}

std::string fixed4(double v) { return fmt::format("{:.4f}", v); }

}  // namespace

// The request is taken by value, so the references into it below stay valid across each co_await;
// positions_by_symbol is a reference and must outlive the task. An error is returned only when the
// calculator gives no price; the other refusals return false.
runtime::Task<Result<bool>> update_aging_order(Engine engine, AgingRequest req, const PositionsBySymbol& positions_by_symbol) {
  const records::FuturesOrder& order = req.leader;
  const std::string& symbol = order.symbol;
  const std::string& side = req.side;
  const double tb = req.total_balance;
  const double tnp = req.total_net_position;

  // 1-2.
  if (!engine->is_hydrated.load()) co_return false;
  // Text that does not parse becomes 0 and leaves by the check below, which also keeps the later
  // divisions by order_price and order_qty defined.
  const double order_price = parse_order_number(order.price).value_or(0.0);
  const double order_qty = parse_order_number(order.origQty).value_or(0.0);
  if (!(order_price > 0) || !(order_qty > 0)) co_return false;

  // 3.
  const double symbol_net_qty = req.position ? req.position->long_qty - req.position->short_qty : 0.0;
  const bool is_reducing = is_reducing_order(side, tnp, symbol_net_qty);
  // With a balance of 0 or less the ratio is 0, so the shield is not lifted even for a reducing
  // order.
  const double exposure_ratio = tb > 0 ? std::fabs(tnp) / tb : 0.0;

  // 4-5. The freshness shield (Timer 1).
  const std::string key = symbol_utils::normalize_symbol(symbol);
  double freshness = 1.0;
  {
    // The braces release the map before the next wait. A symbol without an entry keeps 1.0 and is
    // not shielded.
    auto map = co_await engine->symbol_freshness.lock();
    if (auto it = map->find(key); it != map->end()) freshness = it->second;
  }
  if (aging_shield_holds(freshness, is_reducing, exposure_ratio)) {
    log::status(fmt::format("🛡️ [Timer 1 Kalkanı] {} Freshness ({:.1f} > 1.0) koruma sürecindedir. Eskiyen emir "
                            "yenilemesi donduruldu.",
                            key, freshness));
    co_return false;
  }

  // 6.
  if (has_special_badge(order)) {
    log::status(fmt::format("🛡️ [Aging Decision] {} {} @ {:.4f} özel rozet taşımaktadır ('M', 'C' veya 'A_H_'). "
                            "Eskiyen emir mekanizması dışında tutuldu.",
                            symbol, side, order_price));
    co_return false;
  }

  // 7. The strategy values relaxed for the time waited.
  const DecayedParams decayed = co_await decayed_price_params(engine, symbol, order.time);
  const OrderPriceParams& params = decayed.params;
  const double side_volume_limit = side == "BUY" ? decayed.upper_volume_limit_buy : decayed.upper_volume_limit_sell;

  // 8-9.
  OrderPriceContext context;
  // The context is filled piece by piece: here, by the two reads of steps 12-15 and by the
  // assignments after them. calculate_target_price must come after them all.
  co_await read_rsi_and_references(engine, symbol, context);

  // 10-11. P_last.
  Result<PLast> p_last_read = co_await aging_p_last(engine, symbol);
  // The order is kept and false returned instead of passing the error on, since an error would end
  // the whole sweep.
  if (!p_last_read) {
    log::warn(kLogTarget,
              "⚠️ [Aging Order] {} {} order not re-priced: P_last is not yet hydrated and the trade history could not "
              "be read ({})",
              symbol, side, log::escape_for_log(p_last_read.error()));
    co_return false;
  }
  const PLast p_last = std::move(*p_last_read);
  if (!p_last.price) {
    log::info(kLogTarget,
              "ℹ️ [Aging Order] No prior trade history for {}. Using current market price {:.4f} as reference without "
              "P_last constraints.",
              symbol, req.current_price);
  }

  // 12-15.
  const double base_price = missing_order_base_price(p_last.price, side, req.current_price);
  co_await read_average_prices(symbol, context);
  co_await read_shield_and_change(engine, key, context);

  // 16-17. The calculator's target, at the symbol's own freshness.
  context.base_price = base_price;
  context.symbol_net_qty = symbol_net_qty;
  context.total_net_position = tnp;
  context.total_balance = tb;
  // A value above 1.000001 gets here only for a reducing order at an exposure of twice the balance
  // or more; the shield has stopped the rest.
  context.freshness_factor = freshness;
  context.tick_size = req.tick_size;
  context.step_size = req.step_size;
  // The relaxed limit before any scaling by exposure; the dynamic limit is worked out later, once
  // the target is final.
  context.side_volume_limit = side_volume_limit;
  const CalculatedPrice calculated = co_await calculate_target_price(symbol, side, params, context);
  // Step 24 scales the quantity with the params and context the calculator returned, not with the
  // ones passed in, so price and size rest on the same values.
  const order_calculator::OrderPriceParams& calc_params = calculated.params;
  const order_calculator::OrderPriceContext& calc_context = calculated.context;
  // A missing price must be tested before the value is read. It is an error, while a price that is
  // 0, negative or not finite only keeps the order.
  if (!calculated.price) co_return fail(std::string(kCalculateNewPriceFailed));
  if (!(*calculated.price > 0) || !std::isfinite(*calculated.price)) co_return false;
  double target = *calculated.price;
  const int d = order_calculator::decimal_places(req.tick_size);

  // 18. The trade guard's firewall.
  std::optional<double> reference(base_price);
  const trade_guard::FirewallResult firewall =
      co_await trade_guard::clamp_price_to_guard_default(reference, symbol, side, target, tb, tnp, d);
  target = firewall.price;

  // 19. P_last dominance.
  if (const std::optional<PLastDominance> rule = p_last_dominance(side, target, p_last.price, p_last.side, d)) {
    if (side == "BUY") {
      log::status(fmt::format("🛡️ [Aging P_last Baskın Kuralı] {} BUY hesaplanan fiyat ({}) son gerçekleşen fiyat ({}) "
                              "kural sınırını ({}) yukarı geçemez! Sınırlandırıldı: {}",
                              symbol, fixed4(target), fixed4(*p_last.price), fixed4(rule->limit), fixed4(rule->price)));
    } else {
      log::status(fmt::format("🛡️ [Aging P_last Baskın Kuralı] {} SELL hesaplanan fiyat ({}) son gerçekleşen fiyat ({}) "
                              "kural sınırını ({}) aşağı geçemez! Sınırlandırıldı: {}",
                              symbol, fixed4(target), fixed4(*p_last.price), fixed4(rule->limit), fixed4(rule->price)));
    }
    // Set after the messages, which print the target as it was before the rule.
    target = rule->price;
  }

  // 20-21. The 'M' guard.
  const bool paper_for_orders = co_await paper_mode_of(engine);
  const std::vector<records::FuturesOrder> open = co_await aging_open_orders(engine, symbol, paper_for_orders);
  if (const std::optional<ManualGuardClamp> m = manual_order_guard(side, target, open, d)) {
    if (side == "SELL") {
      log::warn(kLogTarget, "🛡️ [Aging Order 'M' Guard] Clamping SELL price {:.4f} to {:.4f} (en az %1 manuel emir @ "
                "{:.4f} üstünde)",
                target, m->price, m->manual_price);
    } else {
      log::warn(kLogTarget, "🛡️ [Aging Order 'M' Guard] Clamping BUY price {:.4f} to {:.4f} (en az %1 manuel emir @ "
                "{:.4f} altında)",
                target, m->price, m->manual_price);
    }
    target = m->price;
  }

  // 22. Strict rule 4: never away from the market.
  if (retreats_from_market(side, order_price, target)) {
    // The target already carries the clamps, so a clamp can itself lead here: a BUY resting at 100
    // whose target was cut to 99.6 stays at 100. This comes before the decision, so a due quantity
    // cut or position side change does not override it.
    if (side == "SELL") {
      log::status(fmt::format("🛡️ [Aging Decision KATI KURAL 4] {} SELL @ {:.4f} piyasa yaklaşırken yukarı kaçamaz! "
                              "(Hedef: {:.4f}). Yenileme KESİNLİKLE engellendi.",
                              symbol, order_price, target));
    } else {
      log::status(fmt::format("🛡️ [Aging Decision KATI KURAL 4] {} BUY @ {:.4f} piyasa yaklaşırken aşağı kaçamaz! "
                              "(Hedef: {:.4f}). Yenileme KESİNLİKLE engellendi.",
                              symbol, order_price, target));
    }
    co_return false;
  }

  // 23. The dynamic volume limit.
  const ScaledNotional scaled = scale_order_notional(side_volume_limit, tb, tnp, is_reducing);
  const double dynamic_limit = scaled.limit;
  if (scaled.factor < 0.9999) {
    log::debug(kLogTarget,
               "🎯 [Dynamic Volume Limit Aging] {} {}: Baz Limit {:.2f} USDT -> Dinamik Limit {:.2f} USDT (Ölçek: "
               "{:.1f}%, |TNP|={:.2f}, TB={:.2f})",
               symbol, side, side_volume_limit, dynamic_limit, scaled.factor * 100, std::fabs(tnp), tb);
  }

  // 24. The quantity.
  const double base_qty = dynamic_limit > 0 && target > 0 ? dynamic_limit / target : order_qty;
  // A limit of 50 at a target of 100 gives a base_qty of 0.5; without a limit above 0 the order's
  // own quantity is the base.
  const order_calculator::ScaledOrderQty scaled_qty =
      order_calculator::calculate_scaled_order_qty(side, base_qty, target, calc_params, calc_context);
  const double quantity = order_calculator::round_down_to_step(scaled_qty.quantity, req.step_size);

  // 25-26. The position side. With the position mode unread the order stays as it is: a
  // replacement guessed one-way lacks its position side, and a hedge account refuses it only
  // after the old order is cancelled, so the grid would lose the order.
  bool hedge = true;
  // This reading, not the one of step 20, goes into the renewal and picks its path. Paper mode
  // skips the position mode query and is handled as hedge.
  const bool paper = co_await paper_mode_of(engine);
  if (!paper) {
    Result<bool> mode = co_await binance::get_futures_position_mode(engine->client);
    if (!mode) {
      log::warn(kLogTarget, "⚠️ [Aging Order] {} {} order not re-priced: the position mode could not be read ({})",
                symbol, side, log::escape_for_log(mode.error()));
      co_return false;
    }
    hedge = *mode;
  }
  const ResolvedSide resolved = resolve_position_side(symbol, side, quantity, req.step_size, req.position, hedge);
  // Resolving the side can also change the quantity, so from here on the resolved one counts.
  double new_qty = resolved.quantity;

  // 27-28.
  const bool closing = is_closing_order(side, hedge, resolved.position_side, symbol_net_qty, tnp);
  // The scaling of step 24 can lift the quantity above the limit; with 50 at a target of 100, a
  // new_qty of 0.7 is cut back to 0.5. Reducing orders are exempt.
  if (!is_reducing && dynamic_limit > 0 && target > 0) {
    const double cap = order_calculator::round_down_to_step(dynamic_limit / target, req.step_size);
    if (new_qty > cap + 0.000001) new_qty = cap;
  }

  // 29-36. The decision.
  AgingDecisionInputs inputs;
  inputs.side = side;
  inputs.order_price = order_price;
  inputs.order_qty = order_qty;
  inputs.target_price = target;
  inputs.new_qty = new_qty;
  inputs.dynamic_volume_limit = dynamic_limit;
  inputs.tick_size = req.tick_size;
  inputs.step_size = req.step_size;
  inputs.total_net_position = tnp;
  inputs.is_reducing = is_reducing;
  inputs.is_closing = closing;
  inputs.hedge_mode = hedge;
  inputs.order_position_side = order.positionSide;
  inputs.new_position_side = resolved.position_side;
  const AgingDecision decision = decide_aging_renewal(inputs);
  // Only reports: the decision has already let a side change past the distance tests.
  if (decision.side_transition) {
    log::status(fmt::format("🎯 [Aging Decision] {} {} position side transition detected: {} -> {}. Order MUST be "
                            "renewed with correct side!",
                            symbol, side, binance::debug_optional(order.positionSide),
                            binance::debug_optional(resolved.position_side)));
  }
  if (decision.outcome == AgingOutcome::identical) {
    log::status(fmt::format("🛡️ [Aging Decision] {} {} target price identical to current order ({:.4f} ≈ {:.4f}), qty "
                            "stable and pos_side unchanged. Cancel & Repost skipped.",
                            symbol, side, target, order_price));
    co_return false;
  }
  if (decision.outcome == AgingOutcome::small_move) {
    log::status(fmt::format("🛡️ [Aging Decision KATI KURAL] {} {} hesaplanan yeni fiyat ({:.4f}) mevcut emir fiyatından "
                            "({:.4f}) en az %0.4 (binde 4) farklı değil (Fark: {:.3f}% < %0.4). Emir yenileme KESİNLİKLE "
                            "YAPILMAZ!",
                            symbol, side, target, order_price, decision.move * 100));
    co_return false;
  }
  if (decision.volume_trigger) {
    log::status(fmt::format("🎯 [Aging Decision] {} {} TNP/TB Gölge Hacim Kısıtı tetiklendi: Mevcut Hacim {:.2f} USDT "
                            "(Qty: {:.4f}) > Gölge Limit {:.2f} USDT -> Yeni Miktar {:.4f} @ Fiyat {:.4f}",
                            symbol, side, order_price * order_qty, order_qty, dynamic_limit, new_qty, target));
  } else if (decision.damping_trigger) {
    log::status(fmt::format("🎯 [Aging Decision] {} {} stingy quantity damping triggered: {:.4f} -> {:.4f} (-{:.1f}%) @ "
                            "price {:.4f}",
                            symbol, side, order_qty, new_qty, (order_qty - new_qty) / order_qty * 100, target));
  }
  if (side == "BUY") {
    // Not negative here, because a BUY target below the order's price has left at step 22. These
    // chase messages do not affect the outcome.
    const double up = (target - order_price) / order_price;
    if (up >= 0.004) {
      log::status(fmt::format("🎯 [Aging Decision] {} BUY upward chase triggered: {:.4f} -> {:.4f} (+{:.3f}%)", symbol,
                              order_price, target, up * 100));
    }
  } else if (side == "SELL") {
    const double down = (order_price - target) / order_price;
    if (down >= 0.004) {
      log::status(fmt::format("🎯 [Aging Decision] {} SELL downward chase triggered: {:.4f} -> {:.4f} (-{:.3f}%)",
                              symbol, order_price, target, down * 100));
    }
  }

  // 37.
  if (decision.outcome == AgingOutcome::no_quantity) co_return false;
  // Only the renew outcome is left at this point, so decision.price and decision.quantity are both
  // set.
  log::status(fmt::format("🎯 [Aging Qty Result] {} {} Qty: {:.4f} (Base: {:.4f}, ScaleMult: {:.2f}x, NewPrice: {:.4f}, "
                          "PosSide: {})",
                          symbol, side, decision.quantity, base_qty, scaled_qty.multiplier, decision.price,
                          binance::debug_optional(resolved.position_side)));

  // 38. The portfolio risk guard.
  RiskCheck risk;
  risk.symbol = symbol;
  risk.side = side;
  risk.quantity = decision.quantity;
  risk.price = decision.price;
  risk.position = req.position;
  risk.total_balance = tb;
  risk.total_net_position = tnp;
  Status allowed = co_await check_portfolio_risk(engine, std::move(risk), positions_by_symbol);
  // Nothing has been cancelled yet, so a refusal by the guard costs the grid no order.
  if (!allowed) {
    log::status(fmt::format("🛑 [Aging Update Risk Guard] {} {} order aging repost blocked: {}", symbol, side,
                            log::escape_for_log(allowed.error())));
    co_return false;
  }

  // 39. The renewal.
  AgingRenewal renewal;
  renewal.order = order;
  renewal.side = side;
  renewal.price = decision.price;
  renewal.quantity = decision.quantity;
  renewal.position_side = resolved.position_side;
  renewal.dynamic_volume_limit = dynamic_limit;
  renewal.tick_size = req.tick_size;
  renewal.step_size = req.step_size;
  renewal.total_balance = tb;
  renewal.total_net_position = tnp;
  renewal.paper_mode = paper;
  // False covers a failure before the cancel as well as one after it, so it does not prove that
  // the old order still rests.
  const bool renewed = co_await renew_aged_order(engine, std::move(renewal));
  co_return renewed;
}

}  // namespace quorvel::trading_engine
