/*
 * Turns a confirmed gain wave into closing market orders on winning positions, then books the
 * result. The balance history and confirmed balance give a slice in USDT; the wave's starting net
 * position and the current one give a bias, which fixes the order side and the positions that
 * qualify. The slice is shared out among the winners and sent one order at a time, each behind
 * fresh pause, price, guard, claim and trading mode checks. A shared tally carries the outcome
 * from the order loop to the harvest record, the event and the closing log line, so those steps
 * must follow the loop.
 */
#include "bin/core/autonomous/profit_harvest_slice.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/market/tickers.hpp"
#include "binance/orders/market_orders.hpp"
#include "bin/core/autonomous/position_math.hpp"
#include "bin/core/autonomous/harvest_math.hpp"
#include "bin/core/autonomous/harvest_orders.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "paper_trading/orders.hpp"
#include "trade_guard/bounds.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/engine.hpp"
#include "symbol_utils.hpp"

namespace quorvel::core::harvest {
namespace {

// Waited after each live order, refused ones included; the paper branch skips it. Four live orders
// therefore add at least 200 ms to a pass.
constexpr std::chrono::milliseconds kLiveOrderSpacing{50};

// Where one pass's orders stand.
struct HarvestTally {
  // Counts orders that were accepted, unlike `sent` in the loop, which also counts failures. Zero
  // here means no harvest record is written.
  std::uint32_t count = 0;
  // Sum of ordered quantity times the live price checked before sending, not of reported fill
  // prices: 0.5 at 101 adds 50.5.
  double executed_usd = 0;
  std::vector<HarvestedOrder> orders;
};

// Builds the event body from the pass's inputs and its final tally, so it must be called after the
// order loop. A pass that sold nothing still yields a full payload, with zero affectedAssets and
// executedUsd.
nlohmann::json harvest_event_payload(const ConfirmedWave& c, const HarvestSlice& slice, double slice_usdt,
                                     const std::string& side, const HarvestTally& tally, std::int64_t cooldown) {
  const WaveKind& kind = wave_kind(c.wave.window);
  nlohmann::json p = nlohmann::json::object();
  p["timestamp"] = c.now_ms;
  p["waveType"] = std::string(kind.type_name);
  p["waveName"] = std::string(kind.label);
  p["waveThreshold"] = c.threshold;
  p["waveWindowSecs"] = c.wave.span_secs;
  p["currentBalance"] = c.rest_balance;
  p["refBalance"] = c.wave.start_balance;
  // The ratio is a fraction and the percent is the same figure times 100: a reference of 1000 and
  // a confirmed balance of 1012 give 0.012 and 1.2.
  p["gainRatio"] = c.server_gain;
  p["gainPercent"] = c.server_gain * 100;
  // The planned slice. executedUsd below is what the accepted orders came to, and can be lower
  // when orders were skipped or refused.
  p["harvestAmountUsd"] = slice_usdt;
  p["harvestRatio"] = slice.harvest_ratio;
  p["min24hBalance"] = slice.min_24h;
  p["max24hBalance"] = slice.max_24h;
  p["positionRatio"] = slice.position_ratio;
  p["executedUsd"] = tally.executed_usd;
  p["orderSide"] = side;
  p["affectedAssets"] = tally.count;
  p["cooldownSecs"] = cooldown;
  p["baselineBalance"] = c.rest_balance;
  return p;
}

}  // namespace

void log_harvest_mode_changed() {
  log::status("⚠️ [Autonomous Harvest Shield] Trading mode changed during the harvest. Aborting harvest.");
}

// Takes the wave by value, so its times, balance and mode stay fixed across the suspensions while
// the shared state may move on. Decisions made after a wait reread what can change: the pause, the
// live price and the trading mode.
runtime::Task<void> harvest_confirmed_wave(std::shared_ptr<CoreState> state, ConfirmedWave c) {
  const WaveKind& kind = wave_kind(c.wave.window);

  // Stays empty when there is no engine; the slice is then computed from an empty history. The
  // points are copied so that the engine's lock is released before the slow work begins.
  trading_engine::BalanceHistory history;
  if (auto engine = state->engine ? state->engine->engine_record() : nullptr) {
    auto held = co_await engine->balance_history.lock();
    history = held->points;
  }
  const HarvestSlice slice = compute_harvest_slice(c.rest_balance, history, c.wave.window, c.now_ms, c.tp_power_scale);
  // A ratio of 0.02 on a confirmed balance of 1000 plans 20 USDT for the whole pass, not per
  // position.
  const double slice_usdt = c.rest_balance * slice.harvest_ratio;
  log::status(fmt::format(
      "🌾 [Autonomous Harvest] Dynamic Slice ({}) Calculated: Current TB={:.2f} USDT, 24h Min={:.2f} USDT, 24h "
      "Max={:.2f} USDT, Pos={:.1f}%, Ratio={:.4f} ({:.2f}%), Total Harvest Slice={:.2f} USDT",
      kind.type_name, c.rest_balance, slice.min_24h, slice.max_24h, slice.position_ratio * 100, slice.harvest_ratio,
      slice.harvest_ratio * 100, slice_usdt));

  std::vector<std::string> checked;
  {
    auto assets = co_await lock_slot<&CoreState::assets>(*state);
    checked = checked_futures_symbols(*assets);
  }
  // This return and the two further ones before the order loop come ahead of the cooldown and
  // baseline writes, so a pass that ends there leaves both untouched.
  if (checked.empty()) {
    log::warn(kCoreLogTarget, "⚠️ [Autonomous Harvest] No checked assets found in /checked/futures");
    co_return;
  }

  const std::vector<records::FuturesSymbolPosition> positions = co_await current_positions(state, c.paper);
  // Prices are fetched for the symbols of all positions, not just the checked ones, because the
  // net position below is summed over the whole book.
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  const Tickers tickers = co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  const double net_position = total_net_position(positions, tickers);
  const std::string bias = harvest_bias(c.wave.start_total_net_position, net_position, checked, positions, tickers);
  // Closing a short means buying it back; any other bias sells. The bias later serves as the
  // position side, so the two must stay paired.
  const std::string side = bias == "SHORT" ? "BUY" : "SELL";
  log::status(fmt::format(
      "🌾 [Autonomous Harvest] Wave Base Net Pos: {:.2f} USD (At Wave Start), Current Net Pos: {:.2f} USD. "
      "Authoritative Bias: {} (Based on Wave Base TNP). Harvest Order Side: {}",
      c.wave.start_total_net_position, net_position, bias, side));

  const std::vector<HarvestCandidate> candidates = harvest_candidates(checked, positions, tickers, bias);
  if (candidates.empty()) {
    log::info(kCoreLogTarget, "ℹ️ [Autonomous Harvest] No eligible checked assets passed entry >= +0.30% profit filter.");
    co_return;
  }
  const std::vector<HarvestCandidate> winners = select_harvest_winners(candidates);
  if (winners.empty()) {
    log::status(
        "ℹ️ [Autonomous Harvest] No assets with sufficient winning positions (>= 27.25 USDT for safe max 20% slice & "
        "5.5 USDT min notional). Aborting.");
    co_return;
  }
  const std::vector<HarvestAllocation> allocations = allocate_harvest(winners, slice_usdt);

  // Read once and used for every order of the pass, since it decides how each live order is marked
  // as a closing one.
  const bool hedge = co_await is_hedge_mode(state, c.paper);
  const std::string mode = c.paper ? "Paper Trading" : "Real Trading";
  HarvestTally tally;
  std::uint32_t sent = 0;  // orders sent, whatever their outcome
  for (const HarvestAllocation& a : allocations) {
    // Written as negated comparisons so that NaN is dropped along with zero and negative values.
    if (!(a.price > 0) || !(a.allocated > 0)) continue;
    // A pause that came while the pass confirmed its wave stops the selling.
    const bool paused_now = co_await harvest::bot_paused(state);
    // Leaves the loop, not the function: the cooldown, baseline and event below still follow, with
    // whatever the tally holds.
    if (paused_now) break;
    const double live = co_await order_price(state, a.symbol, tickers, a.price, c.paper);
    // The quantity below is sized at the analysis price, while the guard and the tally use the
    // live one, so the two must be close. With an analysis price of 100, a live price of 98 is 2%
    // off and the asset is skipped.
    if (price_slipped(live, a.price)) {
      log::status(fmt::format(
          "⚠️ [Autonomous Harvest Slippage Guard] {} live price ({:.4f}) deviated >1.5% from analysis price ({:.4f}). "
          "Skipping asset for safety.",
          a.symbol, live, a.price));
      continue;
    }
    const double step = co_await order_step(state, a.symbol);
    const double q = harvest_order_quantity(a.quantity, a.allocated, a.price, step);
    if (!(q > 0)) continue;
    const std::string client_order_id = autonomous_order_id("A_H_", a.symbol, c.now_secs);
    const bool allowed = co_await trade_guard::is_price_allowed_by_guard(a.symbol, side, live);
    if (!allowed) {
      log::status(fmt::format(
          "🛡️ [Autonomous Harvest - 4-Rule Shield] {} {} @ {:.4f} violates P_last 0.4%/0.8% proximity rule! Skipping.",
          a.symbol, side, live));
      continue;
    }
    // The claim uses the normalized symbol, as the stop-loss shield does, so the two cannot close
    // the same symbol at once. It is held across the order and is let go on each `continue` when
    // the iteration's scope ends.
    std::optional<SymbolClaim> claim = core::claim_symbol(symbol_utils::normalize_symbol(a.symbol));
    if (!claim) {
      log::status(fmt::format("⏳ [Autonomous Harvest] {} has another close on its way. Skipping.", a.symbol));
      continue;
    }
    // Checked after the order's own reads (its price, its step): a switch during them or between
    // two orders would sell on the account the user just left. A pass that sent nothing yet ends
    // as one the confirmation stopped; one that sent an order keeps the cooldown (and the record)
    // of its sales.
    const bool now_paper = co_await trading_mode_is_paper(state);
    if (now_paper != c.paper) {
      log_harvest_mode_changed();
      if (sent == 0) co_return;
      break;
    }
    // Raised before the outcome is known. If the first order is refused and the mode then
    // switches, the pass breaks to the cooldown instead of returning.
    sent += 1;
    log::status(fmt::format(
        "🌾 [Autonomous Harvest - {}] {} {} {:.6f} (~{:.4f} USDT) @ live {:.4f} (Dual: {}, ExistingWinQty: {:.4f}, "
        "Max20%: {:.4f}, ReduceOnly: true)",
        mode, side, a.symbol, q, q * live, live, hedge, a.quantity, kMaxSliceOfPosition * a.quantity));
    const std::string position_side = bias;

    if (c.paper) {
      if (!state->paper_account) {
        log::status_err(fmt::format("❌ [Autonomous Harvest Paper] Order error for {}: {}", a.symbol,
                                    "paper account not available"));
        continue;
      }
      auto done = co_await paper_trading::execute_paper_market_order(
          state->paper_account->paper_trading_engine(), a.symbol, side, q, live, position_side, true, client_order_id);
      if (!done) {
        log::status_err(fmt::format("❌ [Autonomous Harvest Paper] Order error for {}: {}", a.symbol,
                                    log::escape_for_log(done.error())));
        continue;
      }
      tally.count += 1;
      tally.executed_usd += q * live;
      tally.orders.push_back(HarvestedOrder{a.symbol, side, position_side, q, live, q * live});
      co_await store_paper_fills(state, a.symbol, std::move(done->legs), c.slots_generation);
      continue;
    }

    // Binance refuses reduceOnly in hedge mode, where the position side already ties a SELL to the
    // LONG leg. In one-way mode no side is sent and the reduce-only flag keeps the order from
    // opening an opposite position.
    std::optional<std::string> sent_position_side;
    if (hedge) sent_position_side = position_side;
    // An answer the exchange left open (lost, 5xx) is settled by the order road before this returns.
    binance::MarketOrderOutcome outcome = co_await binance::create_futures_market_order_outcome(
        state->client, a.symbol, side, q, sent_position_side, !hedge, client_order_id);
    const Result<nlohmann::json>& placed = outcome.answer;
    // Such an order stays out of the tally and the harvest record, yet the cooldown below still
    // starts, which delays another harvest.
    if (!placed && outcome.outcome_unknown) {
      log::status_err(fmt::format("⚠️ [Autonomous Harvest] Order on {} has an unknown outcome, it is not sent again: {}",
                                  a.symbol, log::escape_for_log(placed.error())));
    } else if (!placed) {
      if (hedge) {
        log::status_err(fmt::format("❌ [Autonomous Harvest] Error closing {} on {}: {}", position_side, a.symbol,
                                    log::escape_for_log(placed.error())));
      } else {
        log::status_err(
            fmt::format("❌ [Autonomous Harvest] Error on {}: {}", a.symbol, log::escape_for_log(placed.error())));
      }
    } else {
      // Read after the answer, not taken from the pass's start, because earlier orders and their
      // spacing have used up time.
      const std::int64_t filled_at = state->clock->now_ms();
      co_await trade_guard::record_realized_trade(a.symbol, side, live, q, filled_at);
      tally.count += 1;
      tally.executed_usd += q * live;
      tally.orders.push_back(HarvestedOrder{a.symbol, side, hedge ? position_side : "BOTH", q, live, q * live});
    }
    // Released before the pause, so another closer of this symbol need not wait out the spacing.
    claim.reset();
    co_await state->clock->sleep_for(kLiveOrderSpacing);
  }

  // The pass ends here whatever it sold: a pass whose orders the trade guard (or the exchange)
  // held back waits its cooldown like any other, instead of reading the account again at
  // every tick; only a pass that sold something leaves a record for the replenishment.
  const std::int64_t cooldown = harvest_cooldown_secs(c.tp_timing_scale, c.wave.window);
  // The cooldown counts from the pass's own time, not from the end of its last order.
  state->last_harvest_time->exchange(c.now_secs);
  // The baseline is the confirmed balance of the pass's account: after a switch it stays as it is.
  co_await store_baseline_in_mode(state, c.paper, c.rest_balance);
  if (tally.count > 0) {
    HarvestRecord record;
    record.bias = bias;
    record.orders = tally.orders;
    record.time = c.now_secs;
    record.balance = c.rest_balance;
    record.reference_balance = c.wave.start_balance;
    record.cooldown_secs = cooldown;
    record.replenished = false;
    record.paper = c.paper;
    // The record is filled in before the lock is taken, and replaces the previous harvest's record
    // as a whole.
    auto held = co_await lock_slot<&CoreState::last_harvest>(*state);
    *held = std::move(record);
  }
  log::status(fmt::format(
      "✅ [Autonomous Harvest Complete] Affected {} orders, total ~{:.2f} USDT. Cooldown {}s armed. Baseline set to "
      "{:.2f} USDT.",
      tally.count, tally.executed_usd, cooldown, c.rest_balance));

  // Comes after the cooldown, baseline and record are stored, so whoever reacts to the event or
  // the snapshot finds them in place. The payload keeps the pass's time; the event itself is
  // stamped with the current one.
  publish_event(*state, "autonomous-profit-harvest",
                harvest_event_payload(c, slice, slice_usdt, side, tally, cooldown), state->clock->now_ms());
  co_await push_fast_snapshot(state);
}

}  // namespace quorvel::core::harvest
