#include "bin/core/autonomous/stop_loss_shield.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "bin/core/autonomous/harvest_orders.hpp"
#include "bin/core/autonomous/position_math.hpp"
#include "bin/core/snapshot/fast_push.hpp"
#include "binance/account/balance_summary.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/market/tickers.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/orders.hpp"
#include "paper_trading/margin.hpp"
#include "paper_trading/orders.hpp"
#include "symbol_utils.hpp"
#include "trade_guard/bounds.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/balance_history.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::core {
namespace {

using Tickers = std::map<std::string, records::TickerSnapshot>;

constexpr double kMinNetPosition = 10;     // |TNP| below this: nothing at risk
constexpr double kNetShortBelow = -5;      // TNP below this: the book leans short
constexpr double kMinBalance = 10;         // TB at or below this: no account to shield
constexpr double kMinLegNotional = 6;      // USDT; smaller legs are left alone
constexpr double kMinTrimNotional = 5.1;   // USDT; the exchange's minimum order with room
constexpr double kRaisedTrimNotional = 5.15;
constexpr double kMaxTrimShare = 0.35;
constexpr double kFallbackStep = 0.001;
constexpr std::size_t kTradesPerSymbol = 1000;
constexpr std::chrono::milliseconds kLiveTrimSpacing{50};

std::string trim_ascii(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string counter_id_key(const std::optional<std::string>& client_order_id) {
  return client_order_id ? lower_ascii(trim_ascii(*client_order_id)) : std::string();
}

bool same_side(std::string_view a, std::string_view b) {
  return lower_ascii(std::string(a)) == lower_ascii(std::string(b));
}

template <class T>
runtime::Task<T> copy_slot(SharedLocked<T> slot) {
  auto held = co_await slot->lock();
  co_return *held;
}

// Puts a trim's fills at the front of the symbol's executed trades, the newest first.
runtime::Task<void> record_paper_fills(std::shared_ptr<CoreState> state, std::string symbol,
                                       std::vector<records::MergedTrade> fills) {
  auto trades = co_await lock_slot<&CoreState::trades_by_symbol>(*state);
  std::vector<records::MergedTrade>& list = (*trades)[symbol];
  for (records::MergedTrade& fill : fills) list.insert(list.begin(), std::move(fill));
  if (list.size() > kTradesPerSymbol) list.resize(kTradesPerSymbol);
}

// What the pass read from the engine's configuration.
struct ShieldSettings {
  bool algo_active = false;
  bool paper = false;
  double sl_timing_scale = 5;
  double sl_power_scale = 5;
};

runtime::Task<ShieldSettings> read_settings(trading_engine::Engine engine) {
  auto config = co_await engine->config.lock();
  ShieldSettings out;
  out.algo_active = config->is_algo_active;
  out.paper = config->is_paper_trading;
  out.sl_timing_scale = config->sl_timing_scale;
  out.sl_power_scale = config->sl_power_scale;
  co_return out;
}

// True, with the line, when the core's trading mode is no longer the one the pass began in: its cancels and trims
// would go to the account the user just left.
runtime::Task<bool> shield_mode_changed(std::shared_ptr<CoreState> state, bool paper) {
  return harvest::trading_mode_changed(std::move(state), paper,
                                       "⚠️ [SL Shield] Trading mode changed during the shield pass. Aborting shield pass.");
}

// Cancels the counter orders that would add to the heavy side. False when the trading mode changed (the pass ends).
runtime::Task<bool> prune_counter_orders(std::shared_ptr<CoreState> state, paper_trading::PaperAccount paper,
                                         bool core_paper, std::vector<records::FuturesOrder> orders,
                                         std::string risk_side) {
  for (const records::FuturesOrder& order : orders) {
    if (!is_counter_order_id(order.clientOrderId) || !same_side(order.side, risk_side)) continue;
    if (co_await shield_mode_changed(state, core_paper)) co_return false;
    bool cancelled = false;
    if (paper) {
      cancelled = co_await paper_trading::cancel_paper_order(paper, order.symbol, order.orderId);
    } else {
      auto answer = co_await binance::cancel_futures_order(state->client, order.symbol, order.orderId);
      cancelled = answer.ok();
    }
    // Only a cancel that took is reported as a pruned order.
    if (!cancelled) continue;
    log::status(fmt::format("🛡️ [SL Shield B1] Pruned risk-increasing counter order {} {} #{} ({})",
                            log::escape_for_log(order.symbol), log::escape_for_log(order.side), order.orderId,
                            log::escape_for_log(counter_id_key(order.clientOrderId))));
  }
  co_return true;
}

// The exchange ends a reduce-only MARKET order that finds nothing to reduce (EXPIRED) with a
// good answer: that trim did not happen. Any other accepted answer stands.
std::optional<std::string> ended_unfilled(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto status = answer.find("status");
  if (status == answer.end() || !status->is_string()) return std::nullopt;
  const std::string text = status->get<std::string>();
  if (text != "EXPIRED" && text != "CANCELED" && text != "REJECTED") return std::nullopt;
  double executed = 0;
  if (const auto qty = answer.find("executedQty"); qty != answer.end()) {
    if (qty->is_number()) executed = qty->get<double>();
    if (qty->is_string()) executed = std::strtod(qty->get<std::string>().c_str(), nullptr);
  }
  if (executed > 0) return std::nullopt;
  return "Market order ended without a fill: " + text;
}

struct TrimTotals {
  std::uint64_t count = 0;
  double usd = 0;
  std::uint64_t unknown = 0;  // trims of unknown outcome
};

enum class TrimResult {
  done,     // the exchange or the paper account took it
  failed,   // refused or ended unfilled: nothing happened
  unknown,  // the exchange may hold it (the reads could not tell): never sent again
};

// One trim of a losing leg.
runtime::Task<TrimResult> trim_leg(std::shared_ptr<CoreState> state, paper_trading::PaperAccount paper,
                                   std::string symbol, std::string side, std::string position_side, double quantity,
                                   double price, bool hedge, std::string client_order_id, std::int64_t now_ms) {
  if (paper) {
    std::optional<std::string> leg_side = position_side;
    std::optional<std::string> id = client_order_id;
    auto done = co_await paper_trading::execute_paper_market_order(paper, symbol, side, quantity, price,
                                                                   std::move(leg_side), true, std::move(id));
    if (!done) {
      log::status_err(fmt::format("❌ [SL Shield Paper] Trim error for {}: {}", log::escape_for_log(symbol),
                                  log::escape_for_log(done.error())));
      co_return TrimResult::failed;
    }
    co_await record_paper_fills(state, symbol, std::move(done->legs));
    co_return TrimResult::done;
  }
  std::optional<std::string> sent_side;
  if (hedge) sent_side = position_side;
  std::optional<std::string> id = client_order_id;
  // An answer the exchange left open (lost, 5xx) is settled by the order road before this returns.
  binance::MarketOrderOutcome outcome = co_await binance::create_futures_market_order_outcome(
      state->client, symbol, side, quantity, std::move(sent_side), !hedge, std::move(id));
  Result<nlohmann::json>& placed = outcome.answer;
  if (placed) {
    if (std::optional<std::string> ended = ended_unfilled(*placed)) placed = fail(std::move(*ended));
  }
  TrimResult result = TrimResult::failed;
  if (placed) {
    std::optional<std::int64_t> at = now_ms;
    co_await trade_guard::record_realized_trade(symbol, side, price, quantity, at);
    result = TrimResult::done;
  } else if (outcome.outcome_unknown) {
    log::status_err(fmt::format("⚠️ [SL Shield Real] Trim of {} has an unknown outcome, it is not sent again: {}",
                                log::escape_for_log(symbol), log::escape_for_log(placed.error())));
    result = TrimResult::unknown;
  } else {
    log::status_err(fmt::format("❌ [SL Shield Real] Trim error for {}: {}", log::escape_for_log(symbol),
                                log::escape_for_log(placed.error())));
  }
  // Spreads the REST orders of one pass.
  co_await state->clock->sleep_for(kLiveTrimSpacing);
  co_return result;
}

}  // namespace

std::string_view drawdown_wave_name(std::size_t index) {
  static constexpr std::string_view kNames[] = {"ULTRA_SHARP", "EXTRA_SHARP", "SHARP", "MEDIUM", "SMOOTH"};
  return index < std::size(kNames) ? kNames[index] : std::string_view("UNKNOWN");
}

std::optional<double> shield_trim_quantity(double qty, double price, double trim_ratio, double step) {
  const double cap = kMaxTrimShare * qty;
  const double share = ceil_to_step(trim_ratio * qty, step);
  double q = std::isnan(share) ? cap : std::min(cap, share);
  if (q * price < kMinTrimNotional) {
    const double raised = ceil_to_step(kRaisedTrimNotional / price, step);
    if (raised > cap) return std::nullopt;
    q = raised;
  }
  if (!(q > 0) || q * price < kMinTrimNotional) return std::nullopt;
  return q;
}

bool is_counter_order_id(const std::optional<std::string>& client_order_id) {
  const std::string key = counter_id_key(client_order_id);
  return key.starts_with("a_c_") || key.starts_with("quor_cnt_");
}

runtime::Task<void> run_stop_loss_shield(std::shared_ptr<CoreState> state) {
  if (!state || !state->running || !state->running->load()) co_return;
  const std::int64_t now_ms = state->clock->now_ms();
  const std::int64_t now_secs = now_ms / 1000;
  if (now_ms - state->started_at_ms < state->autonomous_warmup_ms) co_return;

  trading_engine::Engine engine = state->engine ? state->engine->engine_record() : nullptr;
  if (!engine) co_return;
  // The core's mode when the pass began: a switch since then ends the pass before its next cancel or trim.
  const bool core_paper = co_await trading_mode_is_paper(state);
  const ShieldSettings settings = co_await read_settings(engine);
  if (!settings.algo_active) co_return;
  paper_trading::PaperAccount paper;
  if (settings.paper) {
    if (state->paper_account) paper = state->paper_account->paper_trading_engine();
    if (!paper) co_return;  // paper mode without its account: nothing to act on
  }

  std::vector<records::FuturesSymbolPosition> positions;
  if (paper) {
    positions = co_await paper_trading::get_paper_positions(paper);
  } else {
    positions = co_await copy_slot(state->positions);
  }
  // Every position's price: the stream keeps only its own symbols current.
  std::vector<std::string> priced_symbols = binance::position_symbols(positions);
  const Tickers tickers =
      co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  const double tnp = total_net_position(positions, tickers);
  if (std::fabs(tnp) < kMinNetPosition) co_return;

  double tb = 0;
  if (paper) {
    std::optional<paper_trading::PriceMap> prices = tickers;
    const records::FuturesAccountBalanceSummary summary = co_await paper_trading::get_paper_account_summary(paper, std::move(prices));
    tb = total_balance_of(summary);
  } else {
    tb = co_await accepted_balance(state);  // TB in live mode
  }
  if (!(tb > kMinBalance)) co_return;

  trading_engine::BalanceHistory points;
  {
    auto history = co_await engine->balance_history.lock();
    points = history->points;
  }
  const std::optional<trading_engine::DrawdownWave> wave = trading_engine::detect_drawdown_wave(
      tb, tnp, points, now_ms, settings.sl_timing_scale, settings.sl_power_scale);
  if (!wave) co_return;

  // A stronger wave replaces a weaker armed margin; a weaker one leaves it to run out.
  co_await trading_engine::arm_sl_shield(engine, wave->extra_margin);

  std::vector<records::FuturesOrder> open_orders;
  if (paper) {
    std::optional<std::string> all_symbols;
    open_orders = co_await paper_trading::get_paper_open_orders(paper, std::move(all_symbols));
  } else {
    open_orders = co_await copy_slot(state->open_orders);
  }
  const bool net_short = tnp < kNetShortBelow;
  const std::string risk_side = net_short ? "SELL" : "BUY";
  const bool pruned = co_await prune_counter_orders(state, paper, core_paper, std::move(open_orders), risk_side);
  if (!pruned) co_return;

  // The cooldown holds back the trims only; the margin and the pruning above stand.
  const std::int64_t last_trim = engine->last_sl_shield_at.load();
  if (last_trim > 0 && now_secs - last_trim < wave->cooldown_secs) co_return;

  double confirmed = 0;
  if (paper) {
    std::optional<paper_trading::PriceMap> prices = tickers;
    const records::FuturesAccountBalanceSummary summary = co_await paper_trading::get_paper_account_summary(paper, std::move(prices));
    confirmed = total_balance_of(summary);
  } else {
    auto summary = co_await binance::get_futures_account_balance_summary(state->client);
    if (!summary) co_return;
    confirmed = total_balance_of(*summary);
  }
  if (!(confirmed > kMinBalance)) co_return;

  const std::string trim_side = net_short ? "BUY" : "SELL";
  const std::string position_side = net_short ? "SHORT" : "LONG";
  bool hedge = true;  // the paper account is two-sided; an unknown live mode counts as hedge
  if (!paper) {
    auto mode = co_await binance::get_futures_position_mode(state->client);
    hedge = !mode || *mode;
  }

  const std::int64_t stamp = now_secs % 1'000'000;
  TrimTotals totals;
  for (const records::FuturesSymbolPosition& position : positions) {
    const std::string symbol = symbol_utils::normalize_symbol(position.symbol);
    const double price = last_price_of(tickers, symbol);
    if (!(price > 0)) continue;
    const double qty = net_short ? position.short_qty : position.long_qty;
    if (!(qty > 1e-6) || qty * price < kMinLegNotional) continue;
    const double entry = net_short ? position.short_entry_price : position.long_entry_price;
    if (!(entry > 0)) continue;
    const bool losing = net_short ? price > entry : price < entry;
    if (!losing) continue;

    const bool allowed = co_await trade_guard::is_price_allowed_by_guard(symbol, trim_side, price);
    if (!allowed) {
      log::debug(kCoreLogTarget, "🛡️ [SL Shield B2] Skipping {} {} @ {:.4f}: 4-rule P_last proximity gate holds.",
                 symbol, trim_side, price);
      continue;
    }

    auto filters = co_await binance::get_symbol_filters(state->client, symbol);
    const double step = filters ? filters->step_size : kFallbackStep;
    const std::optional<double> quantity = shield_trim_quantity(qty, price, wave->trim_fraction, step);
    if (!quantity) continue;

    // Another manager closing this symbol right now: leave the leg to it this time.
    std::optional<SymbolClaim> claim = claim_symbol(symbol);
    if (!claim) continue;
    // After the reads above (the balance, the position mode, the filters): the trim would go to the other account.
    if (co_await shield_mode_changed(state, core_paper)) {
      // A trim already sent this pass starts the cooldown still, so the account is not trimmed again at once
      // when the user comes back; the pass's report is left out, the core shows the other account now.
      if (totals.count > 0 || totals.unknown > 0) engine->last_sl_shield_at.exchange(now_secs);
      co_return;
    }
    std::string client_order_id = "A_SL_" + symbol_utils::strip_usdt_quote(symbol) + "_" + std::to_string(stamp);
    const TrimResult result = co_await trim_leg(state, paper, symbol, trim_side, position_side, *quantity, price,
                                                hedge, std::move(client_order_id), now_ms);
    claim.reset();
    if (result == TrimResult::unknown) totals.unknown += 1;
    if (result != TrimResult::done) continue;
    totals.count += 1;
    totals.usd += *quantity * price;
  }
  if (totals.count == 0) {
    // A trim that may have happened starts the cooldown all the same: the next tick must not
    // trim the leg again under another id.
    if (totals.unknown > 0) engine->last_sl_shield_at.exchange(now_secs);
    co_return;
  }

  engine->last_sl_shield_at.exchange(now_secs);
  const std::string_view name = drawdown_wave_name(wave->window);
  log::status(fmt::format(
      "🛡️ [SL Shield Complete] Wave {} | TB Drop: -{:.2f}% | TNP Surge: +{:.2f}% | Trimmed {} pos (~{:.2f} USDT) | "
      "ExtraMargin: +{:.2f}%",
      name, wave->drop * 100, wave->tnp_surge * 100, totals.count, totals.usd, wave->extra_margin * 100));

  if (state->event_sender) {
    nlohmann::json payload = nlohmann::json::object();
    payload["timestamp"] = now_ms;
    payload["waveType"] = std::string(name);
    payload["tbDropPercent"] = wave->drop * 100;
    payload["tnpRisePercent"] = wave->tnp_surge * 100;
    payload["trimRatio"] = wave->trim_fraction;
    payload["trimmedAssets"] = totals.count;
    payload["trimmedUsd"] = totals.usd;
    payload["extraVelocityMargin"] = wave->extra_margin;
    payload["cooldownSecs"] = wave->cooldown_secs;
    payload["isPaperTrading"] = static_cast<bool>(paper);
    records::CoreEvent event;
    event.event_type = "autonomous-sl-shield";
    event.payload = std::move(payload);
    event.timestamp = state->clock->now_ms();
    state->event_sender->send(std::move(event));
  }
  std::optional<SnapshotFill> no_fill;
  co_await push_fast_snapshot(state, std::move(no_fill));
}

}  // namespace quorvel::core
