/*
 * Holds the small operations on the shared engine record: starting and stopping its loops,
 * choosing tracked symbols, booking fills, arming the stop-loss shield, tracking manual orders and
 * merging settings. Each operation locks one slot briefly for a copy or an update and lets go
 * before it awaits something else or writes its log line. A fill stamps its time, resets freshness
 * and puts the S1..S5 settings back to fixed values, which the loops then read from the same
 * slots. Callers outside the engine arrive through the seam class at the end, which forwards to
 * these free functions or touches the slots directly.
 */
#include "trading_engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "runtime/runtime.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/sides.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/freshness.hpp"
#include "trading_engine/market_barometer.hpp"
#include "trading_engine/missing_check.hpp"
#include "trading_engine/order_cycle.hpp"

namespace quorvel::trading_engine {

// Members are built in the order the struct declares them, not in the order of this list. The
// client must come before last_fill_time, which reads its clock, and balance_history must read the
// paper flag from config_in before config moves from it. Keep those positions when adding or
// reordering members.
TradingEngine::TradingEngine(binance::BinanceClient client_in, records::TradingEngineConfig config_in)
    : client(std::move(client_in)),
      balance_history(ModeBalanceHistory{BalanceHistory{}, config_in.is_paper_trading, std::string()}),
      last_fill_time(client.clock().now_ms()),
      config(std::move(config_in)),
      order_registry(safe_order::order_cooldown_registry()) {}

runtime::Clock& engine_clock(const TradingEngine& engine) { return engine.client.clock(); }
std::int64_t engine_now_ms(const TradingEngine& engine) { return engine.client.clock().now_ms(); }

Engine new_trading_engine(binance::BinanceClient client, records::TradingEngineConfig config) {
  return std::make_shared<TradingEngine>(std::move(client), std::move(config));
}

runtime::Task<void> set_paper_engine(Engine engine, paper_trading::PaperAccount account) {
  auto slot = co_await engine->paper_engine.lock();
  *slot = std::move(account);
}

runtime::Task<void> set_last_known_orders(Engine engine, std::shared_ptr<core_seams::LastKnownOrders> orders) {
  auto slot = co_await engine->last_known_orders.lock();
  *slot = std::move(orders);
}

runtime::Task<void> set_kept_account_source(Engine engine, core_seams::KeptAccountSource source) {
  auto slot = co_await engine->kept_account.lock();
  *slot = std::move(source);
}

void start_trading_engine(const Engine& engine, const runtime::Executor& executor) {
  // Testing and setting the flag in one atomic step means that of two simultaneous starts only one
  // gets past here; a separate load and store could let both spawn a full set of loops.
  if (engine->running.exchange(true)) {
    log::warn(kLogTarget, "⚠️ Trading Engine is already running");
    return;
  }
  log::info(kLogTarget, "🚀 Starting Trading Engine Loops (Timer 1 Freshness, Timer 2 Orders, RSI)");
  // All four loops get the same number. After a stop and a quick restart the count goes from, say,
  // 1 to 2, so a loop still holding 1 can tell that it is outdated although the running flag is
  // true again.
  const std::uint64_t generation = ++engine->loop_generation;
  runtime::spawn(executor, run_freshness_loop(engine, generation), "trading engine freshness loop");
  runtime::spawn(executor, run_market_barometer_loop(engine, generation), "trading engine market barometer loop");
  runtime::spawn(executor, run_order_update_loop(engine, generation), "trading engine order update loop");
  runtime::spawn(executor, run_missing_order_scan_loop(engine, generation), "trading engine missing-order scan loop");
}

void stop_trading_engine(TradingEngine& engine) {
  engine.running.store(false);
  log::info(kLogTarget, "🛑 Trading Engine stopped");
}

runtime::Task<bool> is_symbol_tracked(Engine engine, std::string symbol) {
  const std::string key = symbol_utils::normalize_symbol(symbol);
  auto tracked = co_await engine->tracked_symbols.lock();
  co_return tracked->count(key) > 0;
}

// The result is a copy in the set's ascending order, not in the order the symbols were given, and
// later changes to the set do not reach it.
runtime::Task<std::vector<std::string>> get_tracked_symbols(Engine engine) {
  auto tracked = co_await engine->tracked_symbols.lock();
  co_return std::vector<std::string>(tracked->begin(), tracked->end());
}

runtime::Task<void> set_tracked_symbols(Engine engine, std::vector<std::string> symbols) {
  // The cut comes before the checks and before duplicates collapse, so neither a refused nor a
  // repeated entry lets a later one move up. Of seven entries with the second one refused, at most
  // five are tracked and the seventh is never looked at.
  if (symbols.size() > kMaxTrackedSymbols) symbols.resize(kMaxTrackedSymbols);
  std::set<std::string> next;
  for (const auto& entry : symbols) {
    Result<std::string> checked = trade_guard::checked_order_symbol(entry);
    if (!checked) {
      log::warn(kLogTarget, "⚠️ [TradingEngine] Tracked symbol ignored: {}", log::escape_for_log(checked.error()));
      continue;
    }
    next.insert(std::move(*checked));
  }
  // The new set is complete before the lock is taken, so readers see either the old set or the new
  // one, never a half-filled one. When no entry passes, the set becomes empty.
  auto tracked = co_await engine->tracked_symbols.lock();
  *tracked = std::move(next);
}

// Books one fill in steps that each take and release a single lock. The steps are not one
// transaction: another task can see the new fill time while freshness or S1..S5 still hold their
// earlier values.
runtime::Task<void> record_fill(Engine engine, std::string symbol, std::string side, double price, double quantity,
                                std::int64_t fill_time_ms) {
  const std::string key = symbol_utils::normalize_symbol(symbol);
  {
    auto times = co_await engine->last_fill_times.lock();
    (*times)[key] = fill_time_ms;
  }
  double initial = 1.0;
  {
    // The initial freshness is copied out so that the config lock is released before the freshness
    // lock is taken; nesting the two would create a lock order that other code would have to
    // follow.
    auto config = co_await engine->config.lock();
    initial = config->initial_freshness;
  }
  {
    auto freshness = co_await engine->symbol_freshness.lock();
    (*freshness)[key] = initial;
  }
  std::optional<std::int64_t> time(fill_time_ms);
  co_await trade_guard::record_realized_trade(key, side, price, quantity, time);
  log::info(kLogTarget, "🎯 [TradingEngine] Record fill: {} {} @ {:.4f} (Qty: {:.4f}, Freshness reset to {:.1f})", key,
            side, price, quantity, initial);
  // This is the engine-wide time, taken from the engine's clock at the moment of booking, while
  // the per-symbol map above keeps the time the caller passed in. The two differ when a fill is
  // booked later than it happened.
  engine->last_fill_time.store(engine_now_ms(*engine));
  {
    // The config lock is taken a second time rather than held from above, because awaiting the
    // trade guard in between would block every reader of the settings. The log line below repeats
    // these five values as text, so change both together.
    auto config = co_await engine->config.lock();
    config->s1_hybrid_margin_per_mille = 60;
    config->s2_all_trades_weight_percent = 70;
    config->s3_min_profit_rate_per_mille = 80;
    config->s4_position_weight_scale = 9;
    config->s5_bull_bear_scale = 6.0;
  }
  log::info(kLogTarget,
            "🎯 [TradingEngine] Order filled ({}): Reset S1-S5 to MAX values (60, 70, 80, 9, 6.0) before missing order "
            "creation",
            key);
}

runtime::Task<double> get_sl_shield_extra_margin(Engine engine) {
  const std::int64_t now = engine_now_ms(*engine);
  auto shield = co_await engine->sl_shield_state.lock();
  // The expiry millisecond itself still counts as armed, matching the strict comparison in
  // arm_sl_shield. An expired margin is not erased; it stays stored and is ignored until a new one
  // replaces it.
  if (now <= shield->sl_shield_expires_at_ms && shield->sl_shield_extra_margin > 0)
    co_return shield->sl_shield_extra_margin;
  co_return 0.0;
}

runtime::Task<void> arm_sl_shield(Engine engine, double extra_margin) {
  // NaN or infinity must not be stored: an infinite margin would beat every later one until it
  // expired.
  if (!std::isfinite(extra_margin)) co_return;
  const std::int64_t now = engine_now_ms(*engine);
  auto shield = co_await engine->sl_shield_state.lock();
  // While the shield is armed, an equal or smaller margin changes nothing and does not extend the
  // time. With 5 armed at 0 s, a 3 at 60 s is ignored and expiry stays at 180 s, whereas an 8 at
  // 60 s replaces it and moves expiry to 240 s.
  if (extra_margin > shield->sl_shield_extra_margin || now > shield->sl_shield_expires_at_ms) {
    shield->sl_shield_extra_margin = extra_margin;
    shield->sl_shield_expires_at_ms = now + 180'000;
  }
}

std::string manual_order_key(std::string_view symbol, std::string_view side) {
  return trade_guard::trade_guard_key(symbol) + ":" + symbol_utils::to_upper_unicode(side);
}

double manual_order_distance(double price, double market_price) {
  // A market price of 100 and an order at 98 give 0.02; an order at 99.9 gives 0.001, which is
  // raised to 0.004. The test above zero also keeps the division from running on a missing price,
  // and NaN falls through to 0.01.
  if (market_price > 0) return std::max(std::fabs(market_price - price) / market_price, 0.004);
  return 0.01;
}

runtime::Task<void> register_manual_order(Engine engine, std::string symbol, std::string side, std::uint64_t order_id,
                                          double price, double quantity, double market_price) {
  ManualOrderEntry entry;
  entry.symbol = trade_guard::trade_guard_key(symbol);
  entry.side = symbol_utils::to_upper_unicode(side);
  entry.order_id = order_id;
  entry.price = price;
  entry.market_price = market_price;
  entry.distance = manual_order_distance(price, market_price);
  entry.quantity = quantity;
  entry.current_price = price;
  entry.current_market_price = market_price;
  entry.registered_at_ms = engine_now_ms(*engine);
  // The key must be put together just as manual_order_key does it, or remove_manual_order would
  // not find the entry. It is built before the entry is moved into the map.
  const std::string key = entry.symbol + ":" + entry.side;
  log::info(kLogTarget,
            "📌 [Manual Order Tracker Registered] {} {} #{} @ {:.4f} (Market: {:.4f}, Dist: {:.2f}%, Qty: {:.4f})",
            entry.symbol, entry.side, order_id, price, market_price, entry.distance * 100, quantity);
  // One entry exists per key, so registering a second order for the same base asset and side
  // replaces the first, whatever its order id.
  auto tracker = co_await engine->manual_order_tracker.lock();
  (*tracker)[key] = std::move(entry);
}

runtime::Task<void> remove_manual_order(Engine engine, std::string symbol, std::string side) {
  const std::string key = manual_order_key(symbol, side);
  bool removed = false;
  {
    auto tracker = co_await engine->manual_order_tracker.lock();
    removed = tracker->erase(key) > 0;
  }
  if (removed) log::debug(kLogTarget, "🗑️ [Manual Order Tracker Removed] {}", key);
}

// ---- Settings ----------------------------------------------------------------------------

namespace {

// One day in seconds, 24 × 60 × 60.
constexpr std::uint64_t kMaxOrderUpdateIntervalSecs = 86'400;

// The finite test is needed for infinity, which would pass the lower bound alone; NaN fails either
// way.
bool finite_at_least(double v, double low) { return std::isfinite(v) && v >= low; }
bool scale_ok(double v) { return std::isfinite(v) && v >= 1.0 && v <= 9.0; }

}  // namespace

ConfigMerge merge_trading_engine_config(const records::TradingEngineConfig& current,
                                        const records::TradingEngineConfig& incoming) {
  ConfigMerge out;
  // Starts from the whole incoming record and then puts back what fails a check. A field without a
  // keep call below, such as is_paper_trading, is therefore taken as it comes, and a new setting
  // that needs a range needs its own call.
  out.config = incoming;
  records::TradingEngineConfig& c = out.config;
  // Restores the previous value and notes the name when the check failed. With 9 in force, an
  // incoming s4_position_weight_scale of -1 leaves 9 in the result and adds that name to the
  // refused list, while the other fields still go through.
  auto keep = [&](const char* name, auto& field, const auto& previous, bool ok) {
    if (ok) return;
    field = previous;
    out.refused.emplace_back(name);
  };
  keep("s1_hybrid_margin_per_mille", c.s1_hybrid_margin_per_mille, current.s1_hybrid_margin_per_mille,
       finite_at_least(incoming.s1_hybrid_margin_per_mille, 0));
  keep("s2_all_trades_weight_percent", c.s2_all_trades_weight_percent, current.s2_all_trades_weight_percent,
       finite_at_least(incoming.s2_all_trades_weight_percent, 0));
  keep("s3_min_profit_rate_per_mille", c.s3_min_profit_rate_per_mille, current.s3_min_profit_rate_per_mille,
       finite_at_least(incoming.s3_min_profit_rate_per_mille, 0));
  keep("s4_position_weight_scale", c.s4_position_weight_scale, current.s4_position_weight_scale,
       finite_at_least(incoming.s4_position_weight_scale, 0));
  keep("s5_bull_bear_scale", c.s5_bull_bear_scale, current.s5_bull_bear_scale,
       finite_at_least(incoming.s5_bull_bear_scale, 0));
  keep("initial_freshness", c.initial_freshness, current.initial_freshness,
       std::isfinite(incoming.initial_freshness) && incoming.initial_freshness >= 1.0 &&
           incoming.initial_freshness <= 10.0);
  keep("order_update_interval_secs", c.order_update_interval_secs, current.order_update_interval_secs,
       incoming.order_update_interval_secs >= kMinOrderUpdateIntervalSecs &&
           incoming.order_update_interval_secs <= kMaxOrderUpdateIntervalSecs);
  // Zero is accepted here because freshness_step_ms counts it as one minute; the upper bound is
  // 1440 minutes.
  keep("freshness_duration_mins", c.freshness_duration_mins, current.freshness_duration_mins,
       incoming.freshness_duration_mins <= 24 * 60);
  keep("upper_volume_limit_buy", c.upper_volume_limit_buy, current.upper_volume_limit_buy,
       finite_at_least(incoming.upper_volume_limit_buy, 0));
  keep("upper_volume_limit_sell", c.upper_volume_limit_sell, current.upper_volume_limit_sell,
       finite_at_least(incoming.upper_volume_limit_sell, 0));
  keep("tp_timing_scale", c.tp_timing_scale, current.tp_timing_scale, scale_ok(incoming.tp_timing_scale));
  keep("tp_power_scale", c.tp_power_scale, current.tp_power_scale, scale_ok(incoming.tp_power_scale));
  keep("sl_timing_scale", c.sl_timing_scale, current.sl_timing_scale, scale_ok(incoming.sl_timing_scale));
  keep("sl_power_scale", c.sl_power_scale, current.sl_power_scale, scale_ok(incoming.sl_power_scale));
  // An absent shadow limit is valid and replaces a previous one. The emptiness test must come
  // first, since the value is only read when there is one.
  keep("shadow_upper_volume_limit_buy", c.shadow_upper_volume_limit_buy, current.shadow_upper_volume_limit_buy,
       !incoming.shadow_upper_volume_limit_buy || finite_at_least(*incoming.shadow_upper_volume_limit_buy, 0));
  keep("shadow_upper_volume_limit_sell", c.shadow_upper_volume_limit_sell, current.shadow_upper_volume_limit_sell,
       !incoming.shadow_upper_volume_limit_sell || finite_at_least(*incoming.shadow_upper_volume_limit_sell, 0));
  return out;
}

runtime::Task<records::TradingEngineConfig> get_trading_engine_config(Engine engine) {
  auto config = co_await engine->config.lock();
  co_return *config;
}

runtime::Task<records::TradingEngineConfig> set_trading_engine_config(Engine engine,
                                                                      records::TradingEngineConfig incoming) {
  ConfigMerge merged;
  {
    // Reading, merging and writing happen under one lock, so a fill that resets S1..S5 cannot slip
    // in between and be lost to a merge made from older values. The warnings wait until the lock
    // is released.
    auto config = co_await engine->config.lock();
    merged = merge_trading_engine_config(*config, incoming);
    *config = merged.config;
  }
  for (const auto& name : merged.refused)
    log::warn(kLogTarget, "⚠️ [TradingEngine] Setting {} out of range: previous value kept", name);
  co_return merged.config;
}

// ---- The seam --------------------------------------------------------------------------------

namespace {

// Adapts the engine to the seam interface. The overrides are coroutines that reach the engine
// through this object, so the seam must outlive every task it hands out; its shared pointer in
// turn keeps the engine alive.
class EngineSeam final : public core_seams::TradingEngineSeam {
 public:
  explicit EngineSeam(Engine engine) : engine_(std::move(engine)) {}

  runtime::Task<bool> paper_mode() override {
    auto config = co_await engine_->config.lock();
    co_return config->is_paper_trading;
  }
  runtime::Task<std::shared_ptr<paper_trading::PaperTradingEngine>> paper_account() override {
    auto slot = co_await engine_->paper_engine.lock();
    // The caller gets its own shared pointer, so the account stays alive after the lock is
    // released even if the slot is given another one. It is null while no account is attached.
    co_return *slot;
  }
  runtime::Task<Result<core_seams::OrderCycleCounts>> run_order_update_cycle() override {
    // The namespace prefix is required: the bare name would find this member function instead of
    // the free one. The same holds for the other forwarding calls.
    Result<OrderCycleStats> stats = co_await trading_engine::run_order_update_cycle(engine_);
    if (!stats) co_return stats.take_error();
    core_seams::OrderCycleCounts counts;
    counts.missing_created = stats->missing;
    counts.sanitized = stats->sanitized;
    co_return counts;
  }
  runtime::Task<Result<std::uint64_t>> check_missing_orders(std::string symbol, std::optional<double> fill_price,
                                                            CheckTrigger trigger) override {
    co_return co_await trading_engine::check_missing_orders(engine_, std::move(symbol), fill_price, trigger);
  }
  // Sets only the engine-wide fill time and the five scores, with the caller's values. Unlike
  // record_fill it leaves the per-symbol fill times, freshness and the trade guard untouched.
  runtime::Task<void> set_fill_state(std::int64_t fill_time_ms, core_seams::StrategyScores scores) override {
    engine_->last_fill_time.store(fill_time_ms);
    auto config = co_await engine_->config.lock();
    config->s1_hybrid_margin_per_mille = scores.s1;
    config->s2_all_trades_weight_percent = scores.s2;
    config->s3_min_profit_rate_per_mille = scores.s3;
    config->s4_position_weight_scale = scores.s4;
    config->s5_bull_bear_scale = scores.s5;
  }
  runtime::Task<void> record_fill(core_seams::FillRecord fill) override {
    co_await trading_engine::record_fill(engine_, std::move(fill.symbol), std::move(fill.side), fill.price,
                                         fill.quantity, fill.time_ms);
  }

 private:
  Engine engine_;
};

}  // namespace

std::shared_ptr<core_seams::TradingEngineSeam> make_trading_engine_seam(Engine engine) {
  return std::make_shared<EngineSeam>(std::move(engine));
}

}  // namespace quorvel::trading_engine
