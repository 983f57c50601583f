/*
 * Buys back part of what the last harvest closed, once the balance has given back at least half of
 * the harvest's gain but has not dropped more than 5 % from its peak. A pass copies the harvest
 * record under its lock, judges it on the balance the core already holds, confirms the pullback
 * with a fresh account summary, and only then places one order for each harvested order that
 * passes the price checks. Afterwards it marks the record as replenished, restarts the cooldown,
 * resets the baseline and announces the result. The trading mode is read early and checked again
 * before each order and balance store, because all figures belong to one account.
 */
#include "bin/core/autonomous/harvest_replenishment.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/market/tickers.hpp"
#include "binance/orders/market_orders.hpp"
#include "bin/core/autonomous/position_math.hpp"
#include "bin/core/autonomous/harvest_math.hpp"
#include "bin/core/autonomous/harvest_orders.hpp"
#include "bin/core/account/account_sync.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "paper_trading/orders.hpp"
#include "trade_guard/bounds.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core {
namespace {

constexpr std::int64_t kDefaultWindowSecs = 180;
// The cooldown a replenishment announces and leaves on the record for the next harvest.
constexpr std::int64_t kReplenishedCooldownSecs = 180;
// The retracement is a share of the harvest's gain, while the pullback limit below is a share of
// the peak balance. The two ratios have different divisors and cannot be compared with each other.
constexpr double kMinRetracement = 0.5;
constexpr double kMaxPullbackRatio = 0.05;
constexpr double kMaxStress = 5.0;
constexpr std::chrono::milliseconds kLiveOrderSpacing{50};

// Letter case is ignored. Any side other than BUY is handled as a harvested sell, which the pass
// answers with a buy.
bool is_buy(std::string_view side) {
  return side.size() == 3 && (side[0] == 'b' || side[0] == 'B') && (side[1] == 'u' || side[1] == 'U') &&
         (side[2] == 'y' || side[2] == 'Y');
}

constexpr const char* kModeChangedLine =
    "⚠️ [Harvest Replenishment Shield] Trading mode changed during the replenishment. Aborting replenishment.";

void log_mode_changed() { log::status(kModeChangedLine); }

// True, with the line, when the trading mode is no longer the pass's own.
runtime::Task<bool> mode_changed(std::shared_ptr<CoreState> state, bool paper) {
  // This only hands on the task and is no coroutine itself. The line becomes a string parameter of
  // the inner coroutine, so the task owns its text.
  return harvest::trading_mode_changed(std::move(state), paper, kModeChangedLine);
}

// The pass works on this copy because it makes many requests, and the record's lock must not be
// held across them.
struct HarvestCopy {
  std::string bias;
  std::vector<HarvestedOrder> orders;
  double peak = 0;
  double reference = 0;
  bool paper = false;
};

}  // namespace

runtime::Task<void> run_harvest_replenishment(std::shared_ptr<CoreState> state) {
  if (!state || !state->running->load()) co_return;
  // A paused bot places no autonomous orders.
  const bool paused = co_await harvest::bot_paused(state);
  if (paused) co_return;
  const std::int64_t now_ms = state->clock->now_ms();
  const std::int64_t now_secs = now_ms / 1000;
  // Until the warm-up since the start has passed, no buy-back is judged.
  if (now_ms - state->started_at_ms < state->autonomous_warmup_ms) co_return;

  HarvestCopy harvest;
  {
    auto record = co_await lock_slot<&CoreState::last_harvest>(*state);
    const std::int64_t window = record->has_value() ? (*record)->cooldown_secs : kDefaultWindowSecs;
    const std::int64_t last = state->last_harvest_time->load();
    // The buy-back is possible only while the harvest's own cooldown runs. With a cooldown of 150
    // s and a harvest at second 1000, a pass at 1149 goes on and one at 1150 ends. A time of 0
    // means that there was no harvest.
    if (last <= 0 || now_secs - last >= window) co_return;
    // The replenished flag, set at the end of a successful pass, keeps one harvest from being
    // bought back twice.
    if (!record->has_value() || (*record)->replenished || (*record)->orders.empty()) co_return;
    harvest.bias = (*record)->bias;
    harvest.orders = (*record)->orders;
    harvest.peak = (*record)->balance;
    harvest.reference = (*record)->reference_balance;
    harvest.paper = (*record)->paper;
  }

  // Read before the mode: a switch to live trading after it empties the slots under a later
  // value, and the paper fills of this pass are not stored over the live account's.
  const std::uint64_t slots_generation = account_slots_generation(*state);
  // The mode first: the pass judges one account's balance and sends its orders to that account.
  const bool paper = co_await trading_mode_is_paper(state);
  // The harvest sold on one account; after a switch the other one has nothing to buy back.
  if (harvest.paper != paper) co_return;
  const double balance = co_await accepted_balance(state);
  // The balance is a divisor further down, so a tiny, missing or non-numeric one ends the pass
  // here.
  if (!(balance > 10)) co_return;
  // The middle of the scale, used without an engine, gives the unscaled buy-back ratio of 0.35.
  double tp_power_scale = 5;
  if (state->engine) {
    auto config = co_await state->engine->engine_config().lock();
    tp_power_scale = config->tp_power_scale;
  }

  const std::vector<records::FuturesSymbolPosition> positions = co_await harvest::current_positions(state, paper);
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  const harvest::Tickers tickers = co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  const double tnp = harvest::total_net_position(positions, tickers);

  // Buying back after a long harvest adds to the long side. If the book is by now net short by
  // more than 5 USD, the order would work against it, and the same holds mirrored for a short
  // harvest. Up to 5 USD the wrong way is tolerated.
  if ((harvest.bias == "LONG" && tnp < -5) || (harvest.bias == "SHORT" && tnp > 5)) {
    log::status(fmt::format(
        "🛡️ [Harvest Replenishment Shield 6] Portfolio flipped against {} (Current TNP: {:.2f} USD). Aborting "
        "replenishment.",
        harvest.bias, tnp));
    co_return;
  }
  // The size of the net position relative to the balance, whatever its direction: 6000 USD net on
  // a balance of 1000 is 6.0 and stops the pass.
  const double stress = std::fabs(tnp) / balance;
  if (stress >= kMaxStress) {
    log::status(fmt::format(
        "🛡️ [Harvest Replenishment Stress Guard] TNP/TB ({:.2f}x >= 5.0x) too high for re-accumulation. Aborting "
        "replenishment.",
        stress));
    co_return;
  }

  // The floor of 1 keeps the divisor positive when the peak barely exceeds the reference. With
  // reference 1000 and peak 1020 the gain is 20. A balance of 1008 is a pullback of 12, or 0.6 of
  // the gain and about 1.2 % of the peak, and goes on.
  const double gain = std::max(harvest.peak - harvest.reference, 1.0);
  const double pullback = harvest.peak - balance;
  // At a balance of 1012 in that example only 0.4 of the gain is given back, so the pass ends
  // without a line, as an ordinary wait for a deeper pullback.
  if (pullback < 1.0 || pullback / gain < kMinRetracement) co_return;
  // At 960 the pullback is 60, about 5.9 % of the peak: too deep to be an ordinary retracement, so
  // nothing is added to the positions.
  if (pullback / harvest.peak > kMaxPullbackRatio) {
    log::status(fmt::format(
        "🚨 [Harvest Replenishment Circuit Breaker] Total pullback -{:.2f}% exceeds safe limit (-5.00%). Account in "
        "heavy drawdown or liquidation danger. Aborting replenishment!",
        pullback / harvest.peak * 100));
    co_return;
  }

  // The initial error is only a starting value, replaced in both branches. Paper mode reuses the
  // tickers read above, so the summary and the net position rest on the same prices.
  Result<records::FuturesAccountBalanceSummary> summary = fail("not read");
  if (paper) {
    summary = co_await harvest::paper_summary(state, tickers);
  } else {
    summary = co_await harvest::authoritative_summary(state, false);
  }
  if (!summary) {
    log::status_err(fmt::format(
        "❌ [Harvest Replenishment Shield] Pre-execution REST balance verification failed: {}. Aborting replenishment "
        "to protect account!",
        log::escape_for_log(summary.error())));
    co_return;
  }
  // Both limits are tested again on the fresh balance, because the one held in memory may be out
  // of date. The gain stays the same, since it comes from the harvest's record. From here on the
  // pass reports and stores this balance, not the earlier one.
  const double rest_balance = total_balance_of(*summary);
  const double server_pullback = harvest.peak - rest_balance;
  const double retracement = server_pullback / gain;
  const double pullback_ratio = server_pullback / harvest.peak;
  if (server_pullback < 1.0 || retracement < kMinRetracement) {
    log::status(fmt::format(
        "⚠️ [Harvest Replenishment Shield] REST balance ({:.2f} USDT) does not confirm memory pullback (Server "
        "retracement: {:.1f}% < 50.0%, Pullback: {:.2f} USD). Aborting!",
        rest_balance, retracement * 100, server_pullback));
    co_return;
  }
  if (pullback_ratio > kMaxPullbackRatio) {
    log::status(fmt::format(
        "🚨 [Harvest Replenishment Shield] REST server drawdown (-{:.2f}%) exceeds safe sanity limit (-5.00%). "
        "Aborting!",
        pullback_ratio * 100));
    co_return;
  }
  // After a switch since the pass began, its checks were made on the other account's figures,
  // and that balance is not the last valid one of the account the core trades in now.
  const bool stored = co_await harvest::store_last_balance_in_mode(state, paper, rest_balance);
  if (!stored) {
    log_mode_changed();
    co_return;
  }
  log::status(fmt::format(
      "🌿 [Harvest Replenishment] AUTHORITATIVELY CONFIRMED! Ref: {:.2f} USDT, Peak: {:.2f} USDT, Server Current: "
      "{:.2f} USDT (Bias: {}, TNP: {:.2f} USD, Surge Gain: +{:.2f} USDT, Retracement: -{:.2f} USDT / {:.1f}% of gain)",
      harvest.reference, harvest.peak, rest_balance, harvest.bias, tnp, gain, server_pullback, retracement * 100));

  // Read once, so the orders of one pass agree on whether they carry a position side.
  const bool hedge = co_await harvest::is_hedge_mode(state, paper);
  const double ratio = harvest::replenish_ratio(tp_power_scale);
  const std::string mode = paper ? "Paper Trading" : "Real Trading";
  std::uint32_t count = 0;
  std::uint32_t unknown = 0;  // orders of unknown outcome
  double replenished_usd = 0;

  for (const HarvestedOrder& order : harvest.orders) {
    // The switch is read again before each order, so pausing the bot stops the remaining ones.
    // Leaving the loop still runs the closing steps below for what has already been bought back.
    const bool paused_now = co_await harvest::bot_paused(state);
    if (paused_now) break;
    // At a power scale of 5, 10 harvested units give a target of 3.5. The ratio peaks at 0.455, so
    // the 0.6 limit takes effect only if that ratio is raised.
    const double target = std::fmin(0.6 * order.quantity, ratio * order.quantity);
    if (!(target > 0)) continue;
    // The reference for the slippage check is the price from the start of the pass, or the
    // harvest's own price when the ticker map has none. With neither, the order is skipped.
    double snapshot = harvest::last_price(tickers, order.symbol);
    if (!(snapshot > 0)) snapshot = order.price;
    if (!(snapshot > 0)) continue;
    // The buy-back is the reverse of the harvest: a short was reduced by buying, so selling opens
    // it again. The position side of the harvested order is kept.
    const bool harvested_buy = is_buy(order.side);
    const std::string side = harvested_buy ? "SELL" : "BUY";

    const double live = co_await harvest::order_price(state, order.symbol, tickers, snapshot, paper);
    if (harvest::price_slipped(live, snapshot)) {
      log::status(fmt::format("⚠️ [Harvest Replenishment Slippage Guard] {} price deviated >1.5% from snapshot. Skipping.",
                              order.symbol));
      continue;
    }
    // Re-opening a short must pay: bought back at 100, it is sold again only from 100.5 upwards.
    // The negated comparison also skips a price that is not a number.
    if (harvested_buy && !(live >= 1.005 * order.price)) {
      log::status(fmt::format(
          "🛡️ [Harvest Replenishment Asset Guard] {} live price ({:.4f}) lacks >= +0.50% bounce above short harvest "
          "({:.4f}). Skipping.",
          order.symbol, live, order.price));
      continue;
    }
    // The mirror case: a long sold at 100 is bought again only at 99.5 or below.
    if (!harvested_buy && !(live <= 0.995 * order.price)) {
      log::status(fmt::format(
          "🛡️ [Harvest Replenishment Asset Guard] {} live price ({:.4f}) lacks >= -0.50% discount below long harvest "
          "({:.4f}). Skipping.",
          order.symbol, live, order.price));
      continue;
    }
    const double step = co_await harvest::order_step(state, order.symbol);
    // The harvested quantity is passed as the upper limit, so raising a small target to the
    // minimum order cannot re-open more than was closed. A result of 0 means the minimum cannot be
    // reached within it.
    const double q = harvest::replenish_order_quantity(target, live, step, order.quantity);
    if (!(q > 0)) continue;
    // The guard is asked with the live price and the new side, which is why it comes after both
    // are settled.
    const bool allowed = co_await trade_guard::is_price_allowed_by_guard(order.symbol, side, live);
    if (!allowed) {
      log::status(fmt::format(
          "🛡️ [Harvest Replenishment - 4-Rule Shield] {} {} @ {:.4f} violates P_last 0.4%/0.8% proximity rule! "
          "Skipping.",
          order.symbol, side, live));
      continue;
    }
    // Checked after the order's own reads (its price, its step): a switch during them or between
    // two orders would send this one to the account the user just left.
    if (co_await mode_changed(state, paper)) break;
    // The stamp is the start of the pass, not the moment of the order.
    const std::string client_order_id = harvest::autonomous_order_id("A_R_", order.symbol, now_secs);
    log::status(fmt::format(
        "🌿 [Harvest Replenishment - {}] {} {} {:.6f} (~{:.4f} USDT) @ live {:.4f} (Dual: {}, OriginalSide: {})", mode,
        side, order.symbol, q, q * live, live, hedge, order.side));

    if (paper) {
      if (!state->paper_account) {
        log::status_err(fmt::format("❌ [Harvest Replenishment Paper] Error for {}: {}", order.symbol,
                                    "paper account not available"));
        continue;
      }
      auto done = co_await paper_trading::execute_paper_market_order(state->paper_account->paper_trading_engine(),
                                                                     order.symbol, side, q, live, order.position_side,
                                                                     false, client_order_id);
      if (!done) {
        log::status_err(fmt::format("❌ [Harvest Replenishment Paper] Error for {}: {}", order.symbol,
                                    log::escape_for_log(done.error())));
        continue;
      }
      // Counted only after the paper account accepted the order, so a pass in which every order
      // failed leaves the harvest open. The jump to the next order also skips the pause meant for
      // live orders.
      count += 1;
      replenished_usd += q * live;
      co_await harvest::store_paper_fills(state, order.symbol, std::move(done->legs), slots_generation);
      continue;
    }

    // Binance expects a position side in hedge mode, while in one-way mode the field is left out.
    std::optional<std::string> sent_position_side;
    if (hedge) sent_position_side = order.position_side;
    // An answer the exchange left open (lost, 5xx) is settled by the order road before this returns.
    binance::MarketOrderOutcome outcome = co_await binance::create_futures_market_order_outcome(
        state->client, order.symbol, side, q, sent_position_side, false, client_order_id);
    const Result<nlohmann::json>& placed = outcome.answer;
    // An unknown outcome is kept apart from a plain failure because it must close the harvest
    // later on. Its amount is not added to the replenished total, since it may not have been
    // filled.
    if (!placed && outcome.outcome_unknown) {
      log::status_err(fmt::format(
          "⚠️ [Harvest Replenishment] Order on {} has an unknown outcome, it is not sent again: {}", order.symbol,
          log::escape_for_log(placed.error())));
      unknown += 1;
    } else if (!placed) {
      if (hedge) {
        log::status_err(fmt::format("❌ [Harvest Replenishment] Error for {} on posSide {}: {}", order.symbol,
                                    order.position_side, log::escape_for_log(placed.error())));
      } else {
        log::status_err(fmt::format("❌ [Harvest Replenishment] Error for {}: {}", order.symbol,
                                    log::escape_for_log(placed.error())));
      }
    } else {
      // The time is taken after the exchange has answered. The price recorded is the live one read
      // before the order, and the total below uses it too.
      const std::int64_t filled_at = state->clock->now_ms();
      co_await trade_guard::record_realized_trade(order.symbol, side, live, q, filled_at);
      count += 1;
      replenished_usd += q * live;
    }
    // Reached after failed live orders as well, so requests stay spaced out. Orders skipped by the
    // checks above do not wait.
    co_await state->clock->sleep_for(kLiveOrderSpacing);
  }

  // Nothing bought back: the harvest stays open for a later pass inside its window. An order
  // that may have been bought back closes it all the same: a later pass would buy it again.
  if (count == 0 && unknown == 0) co_return;

  {
    // The lock was released during the orders, so the record is tested again before it is changed.
    auto record = co_await lock_slot<&CoreState::last_harvest>(*state);
    if (record->has_value()) {
      (*record)->replenished = true;
      // The harvest's next cooldown is the one announced below.
      (*record)->cooldown_secs = kReplenishedCooldownSecs;
    }
  }
  // Together with the new cooldown on the record this starts a fresh waiting time, counted from
  // the start of the pass. The previous value is not needed.
  state->last_harvest_time->exchange(now_secs);
  // The baseline is the confirmed balance of the pass's account: after a switch it stays as it is.
  co_await harvest::store_baseline_in_mode(state, paper, rest_balance);
  log::status(fmt::format(
      "✅ [Harvest Replenishment Complete] Affected {} orders, total ~{:.2f} USDT. Fresh 180s cooldown armed. Baseline "
      "reset to {:.2f} USDT.",
      count, replenished_usd, rest_balance));

  // The account figures come from the confirmed summary, not from the balance in memory. Ratios
  // are sent both as fractions and as percentages, for example 0.6 and 60.
  nlohmann::json payload = nlohmann::json::object();
  payload["timestamp"] = now_ms;
  payload["refBalance"] = harvest.reference;
  payload["peakBalance"] = harvest.peak;
  payload["currentBalance"] = rest_balance;
  payload["surgeGainUsd"] = gain;
  payload["pullbackUsd"] = server_pullback;
  payload["retracementRatio"] = retracement;
  payload["retracementPercent"] = retracement * 100;
  payload["pullbackRatio"] = pullback_ratio;
  payload["pullbackPercent"] = pullback_ratio * 100;
  payload["replenishedUsd"] = replenished_usd;
  payload["affectedAssets"] = count;
  payload["cooldownSecs"] = kReplenishedCooldownSecs;
  payload["newBaselineBalance"] = rest_balance;
  harvest::publish_event(*state, "autonomous-harvest-replenishment", std::move(payload), now_ms);
  // Pushed last, after the record and the baseline have been updated.
  co_await push_fast_snapshot(state);
}

}  // namespace quorvel::core
