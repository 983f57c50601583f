// The close and reverse jobs. Both modes share the arithmetic (which leg, how much, which
// order side) and differ in where the order goes: a market order on the exchange, or the paper
// account. What the job could not do is always said in its acknowledgement: a position that
// could not be read, a price that is not known, a quantity that rounds to nothing are refused
// rather than guessed.

#include "bin/core/remote/jobs/position_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "bin/core/remote/jobs/job_checks.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/account/positions.hpp"
#include "binance/account/spot_account.hpp"
#include "binance/market/exchange_info.hpp"
#include "binance/market/tickers.hpp"
#include "binance/orders/market_orders.hpp"
#include "binance/orders/order_math.hpp"
#include "binance/orders/orders.hpp"
#include "bin/core/remote/jobs/core_jobs.hpp"
#include "bin/core/services/symbol_lists.hpp"
#include "core_seams/paper_mode.hpp"
#include "json/reader.hpp"
#include "order_badges/client_order_id.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"

namespace quorvel::core::remote {
namespace {

using Json = nlohmann::json;
using records::FuturesSymbolPosition;

constexpr const char* kZeroCloseQuantity = "Kapatılacak pozisyon miktarı sıfır";
constexpr const char* kNoReversePlan = "Pozisyon veya miktar bulunamadı";
constexpr const char* kCloseBadSymbol = "Geçersiz sembol veya pozisyon yönü";
constexpr const char* kReverseBadSymbol = "Geçersiz sembol parametresi";
constexpr const char* kReverseBadSide = "Geçersiz pozisyon yönü (LONG veya SHORT olmalı)";

// A leg named as the arm reads it; any other word must not fall through to a default leg.
bool names_a_leg(std::string_view side) {
  return side == "LONG" || side == "SHORT" || side == "BUY" || side == "SELL";
}

std::string number(double value) { return binance::display_number(value); }

std::string for_log(std::string_view text) { return log::escape_for_log(text); }

// "Geçersiz miktar veya oran (Infinity/NaN): quantity=<q>, ratio=<r>", or none when both are
// finite numbers.
std::optional<std::string> non_finite_inputs(double quantity, double ratio) {
  if (std::isfinite(quantity) && std::isfinite(ratio)) return std::nullopt;
  return fmt::format("Geçersiz miktar veya oran (Infinity/NaN): quantity={}, ratio={}", number(quantity),
                     number(ratio));
}

// The leg a close names: LONG and BUY the long leg, everything else the short one. The
// position side of a hedge-mode close is the leg's; a side that is neither word goes out as
// it came, and the exchange answers it.
struct CloseLeg {
  bool long_leg = false;
  std::string position_side;  // "LONG", "SHORT" or the side as given
  std::string opening_side;   // the order side that builds the leg
  std::string closing_side;   // the order side that reduces it
};

CloseLeg close_leg(const std::string& side) {
  CloseLeg leg;
  leg.long_leg = side == "LONG" || side == "BUY";
  if (leg.long_leg) leg.position_side = "LONG";
  else if (side == "SHORT" || side == "SELL") leg.position_side = "SHORT";
  else leg.position_side = side;
  leg.opening_side = leg.long_leg ? "BUY" : "SELL";
  leg.closing_side = leg.long_leg ? "SELL" : "BUY";
  return leg;
}

// The order of a reverse: LONG and BUY buy into the long side; any other target sells, with
// SHORT and SELL on the short side and other words passed on as the position side.
struct ReverseOrder {
  std::string order_side;
  std::string position_side;
};

ReverseOrder reverse_order(const std::string& target) {
  if (target == "LONG" || target == "BUY") return ReverseOrder{"BUY", "LONG"};
  if (target == "SHORT" || target == "SELL") return ReverseOrder{"SELL", "SHORT"};
  return ReverseOrder{"SELL", target};
}

// The first record of the symbol (ASCII letter case ignored).
const FuturesSymbolPosition* find_position(const std::vector<FuturesSymbolPosition>& positions,
                                           const std::string& symbol) {
  for (const FuturesSymbolPosition& position : positions)
    if (security::ascii_iequals(position.symbol, symbol)) return &position;
  return nullptr;
}

// The quantity to close before rounding: the given quantity, else the ratio of the leg; never
// more than the leg when the leg is known.
double close_quantity(double quantity, double ratio, double active) {
  double q = 0;
  if (quantity > 0) q = quantity;
  else if (active > 0) q = ratio * active;
  if (active > 0) q = std::isnan(q) ? active : std::min(active, q);
  return q;
}

// The quantity on the symbol's step (unrounded when the filters cannot be read), never more
// than the leg when the leg is known.
runtime::Task<double> close_quantity_on_step(const binance::BinanceClient& client, std::string symbol, double q,
                                             double active) {
  Result<binance::SymbolFilters> filters = co_await binance::get_symbol_filters(client, std::move(symbol));
  if (!filters) co_return q;
  q = binance::round_to_step(q, filters->step_size);
  if (active > 0) q = std::min(active, q);
  co_return q;
}

// Caches the acknowledgement and pushes it under the job's device (with the user code when
// given). Nothing without a command id.
runtime::Task<void> acknowledge_job(CommandContext ctx, std::optional<std::string> id, Json ack,
                                    std::string device_id, std::optional<std::string> user_code) {
  if (!id) co_return;
  std::shared_ptr<CoreState> state = ctx.state;
  co_await record_command_ack(state, id, ack);
  if (!state->sync_gateway) co_return;
  const Json extra = Json::object();
  Json document = ack_document(*id, ack, extra, user_code, state->clock->now_ms());
  co_await push_command_acks(state->sync_gateway, std::move(device_id), std::move(document));
}

Json refusal(std::string error, std::int64_t at_ms) {
  Json ack = Json::object();
  ack["at"] = at_ms;
  ack["error"] = std::move(error);
  ack["ok"] = false;
  return ack;
}

// The acknowledgement with the failed cancel noted, when the orders could not be cancelled.
Json noting_cancel(Json ack, const std::optional<std::string>& cancel_error) {
  if (cancel_error) ack["cancelOrdersError"] = *cancel_error;
  return ack;
}

// Removes the symbol's orders from the open-orders list after they were cancelled.
runtime::Task<void> forget_open_orders(std::shared_ptr<CoreState> state, std::string symbol) {
  auto orders = co_await state->open_orders->lock();
  std::erase_if(*orders, [&](const records::FuturesOrder& order) { return security::ascii_iequals(order.symbol, symbol); });
}

paper_trading::PaperAccount paper_account_of(const CoreState& state) {
  return state.paper_account ? state.paper_account->paper_trading_engine() : nullptr;
}

// The symbol lists rebuilt from what is open after a close. The reconciliation takes the
// lists' lock only to read and to write them, never across its history checks.
runtime::Task<void> reconcile_after_close(CommandContext ctx, const ClosePositionJob& job,
                                          std::vector<records::FuturesOrder> orders,
                                          std::vector<FuturesSymbolPosition> positions, bool paper) {
  const std::shared_ptr<CoreState>& state = ctx.state;
  AssetsReconcile args;
  args.executor = ctx.executor;
  args.device_id = job.device_id;
  args.user_code = job.user_code;
  args.open_orders = std::move(orders);
  args.positions = std::move(positions);
  args.executed_orders = state->trades_by_symbol;
  args.client = state->client;
  args.paper_account = paper_account_of(*state);
  args.assets = state->assets;
  args.gateway = state->sync_gateway;
  args.tracked_symbols = state->tracked_symbols;
  args.paper = paper;
  co_await reconcile_tracked_assets(std::move(args));
}

// After a live close: every open order and the positions as the exchange holds them now. A
// read that fails gives an empty list. The client keeps position lists for 2 s, so the one
// read before the order is dropped first: the lists are built from the account after the close.
runtime::Task<void> reconcile_after_live_close(CommandContext ctx, const ClosePositionJob& job) {
  const std::shared_ptr<CoreState>& state = ctx.state;
  const std::optional<std::string> all_symbols;
  Result<std::vector<records::FuturesOrder>> orders = co_await binance::get_futures_orders(state->client, all_symbols);
  // Lists rebuilt from an account that could not be read would drop what is still open or
  // held; they stay as they are until the next successful reconciliation.
  if (!orders) {
    log::status_err("⚠️ [Core] Symbol lists not reconciled: open orders could not be read: " +
                    log::escape_for_log(orders.error()));
    co_return;
  }
  state->client->positions_cache.set(std::nullopt);
  Result<std::vector<FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(state->client);
  if (!positions) {
    log::status_err("⚠️ [Core] Symbol lists not reconciled: positions could not be read: " +
                    log::escape_for_log(positions.error()));
    co_return;
  }
  co_await reconcile_after_close(ctx, job, std::move(*orders), std::move(*positions), false);
}

// ---- Close -----------------------------------------------------------------------------------

struct CloseTexts {
  const char* tag;  // "[Core]" or "[Core Paper]"
  const char* cleanup;
};

void log_close_start(const CloseTexts& texts, const ClosePositionJob& job) {
  log::status(fmt::format("📱 {} Processing closePositionByPwa for {}: side={}, qty={}, ratio={}, cancelOrders={}",
                          texts.tag, for_log(job.symbol), for_log(job.side), number(job.quantity), number(job.ratio),
                          job.cancel_orders));
}

void log_zero_close(const CloseTexts& texts, const ClosePositionJob& job) {
  log::status_err(fmt::format("❌ {} closePositionByPwa failed: active quantity is zero for {} {}", texts.tag,
                              for_log(job.symbol), for_log(job.side)));
}

// The checks before any request: a plain symbol and finite numbers. The refusal, if any.
std::optional<std::string> close_input_refusal(const CloseTexts& texts, const ClosePositionJob& job) {
  if (!is_exchange_symbol(job.symbol) || !names_a_leg(job.side)) {
    log::status_err(fmt::format("❌ [Core] closePositionByPwa invalid params: symbol='{}', side='{}'",
                                for_log(job.symbol), for_log(job.side)));
    return std::string(kCloseBadSymbol);
  }
  if (std::optional<std::string> bad = non_finite_inputs(job.quantity, job.ratio)) {
    log::status_err(fmt::format("❌ {} closePositionByPwa failed for {}: {}", texts.tag, for_log(job.symbol), *bad));
    return bad;
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<void> close_position_real_job(CommandContext ctx, ClosePositionJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  const CloseTexts texts{"[Core]", "🧹 [Core] Cancelled pending orders for {} before closing position"};
  const std::optional<std::string> no_user_code;
  if (std::optional<std::string> refused = close_input_refusal(texts, job)) {
    Json ack = refusal(std::move(*refused), state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack), job.device_id, no_user_code);
    co_return;
  }
  log_close_start(texts, job);
  const binance::BinanceClient& client = state->client;
  const CloseLeg leg = close_leg(job.side);

  // The symbol's orders go first, on both sides, whatever the close then finds.
  std::optional<std::string> cancel_error;
  if (job.cancel_orders) {
    Result<Json> cancelled = co_await binance::cancel_all_open_orders(client, job.symbol);
    if (cancelled) {
      log::status(fmt::format(fmt::runtime(texts.cleanup), for_log(job.symbol)));
    } else {
      cancel_error = cancelled.error();
      log::status_err(fmt::format("⚠️ [Core] Could not cancel pending orders for {} before closing position: {}",
                                  for_log(job.symbol), for_log(*cancel_error)));
    }
  }

  // The order is sized from the leg as the exchange holds it now, not from the client's
  // two-second list (a close or a reverse a moment ago may have changed it since).
  state->client->positions_cache.set(std::nullopt);
  Result<std::vector<FuturesSymbolPosition>> positions = co_await binance::get_futures_positions(client);
  if (!positions && !(job.quantity > 0)) {
    // Without the position there is nothing to take a ratio of: say why, not "zero".
    const std::string error = "Positions could not be read: " + positions.error();
    log::status_err(fmt::format("❌ [Core] closePositionByPwa failed for {}: {}", for_log(job.symbol), for_log(error)));
    Json ack_out = noting_cancel(refusal(error, state->clock->now_ms()), cancel_error);
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, no_user_code);
    co_return;
  }
  const FuturesSymbolPosition* position = positions ? find_position(*positions, job.symbol) : nullptr;
  const double active = position ? (leg.long_leg ? position->long_qty : position->short_qty) : 0.0;

  double q = close_quantity(job.quantity, job.ratio, active);
  if (q > 0) q = co_await close_quantity_on_step(client, job.symbol, q, active);
  if (!(q > 0)) {
    log_zero_close(texts, job);
    Json ack_out = noting_cancel(refusal(kZeroCloseQuantity, state->clock->now_ms()), cancel_error);
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, no_user_code);
    co_return;
  }

  Result<bool> hedge_mode = co_await binance::get_futures_position_mode(client);
  const bool hedge = hedge_mode ? *hedge_mode : true;
  std::optional<std::string> position_side;
  if (hedge) position_side = leg.position_side;
  std::optional<std::string> client_order_id =
      order_badges::make_client_order_id("quor_close_", state->clock->now_ms());
  Result<Json> placed = co_await binance::create_futures_market_order(client, job.symbol, leg.closing_side, q,
                                                                      position_side, !hedge, client_order_id);
  if (!placed) {
    log::status_err(fmt::format("❌ [Core] closePositionByPwa failed for {}: {}", for_log(job.symbol),
                                for_log(placed.error())));
    Json ack_out = noting_cancel(refusal(placed.error(), state->clock->now_ms()), cancel_error);
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, no_user_code);
    co_return;
  }
  log::status(fmt::format("✅ [Core] closePositionByPwa successful for {}: side={}, closeQty={}", for_log(job.symbol),
                          for_log(job.side), number(q)));
  co_await reconcile_after_live_close(ctx, job);
  Json ack = Json::object();
  ack["at"] = state->clock->now_ms();
  ack["ok"] = true;
  ack["result"] = std::move(*placed);
  ack["success"] = true;
  Json ack_out = noting_cancel(std::move(ack), cancel_error);
  co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, no_user_code);
}

runtime::Task<void> close_position_paper_job(CommandContext ctx, ClosePositionJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  const CloseTexts texts{"[Core Paper]", "🧹 [Core Paper] Cancelled pending paper orders for {} before closing position"};
  const std::optional<std::string> no_user_code;
  if (std::optional<std::string> refused = close_input_refusal(texts, job)) {
    Json ack = refusal(std::move(*refused), state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack), job.device_id, no_user_code);
    co_return;
  }
  log_close_start(texts, job);
  const CloseLeg leg = close_leg(job.side);
  paper_trading::PaperAccount account = paper_account_of(*state);
  if (!account) {
    log::status_err(fmt::format("❌ [Core Paper] closePositionByPwa failed for {}: {}", for_log(job.symbol),
                                core_seams::kPaperAccountNotLoaded));
    Json ack = refusal(std::string(core_seams::kPaperAccountNotLoaded), state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack), job.device_id, no_user_code);
    co_return;
  }

  // Only the orders that would build the leg again; the other side's stay.
  if (job.cancel_orders) {
    const std::optional<std::string> symbol = job.symbol;
    const std::optional<std::string> side = leg.opening_side;
    Result<std::size_t> cancelled = co_await paper_trading::cancel_paper_orders(account, symbol, side);
    (void)cancelled;
    log::status(fmt::format(fmt::runtime(texts.cleanup), for_log(job.symbol)));
  }

  const std::vector<FuturesSymbolPosition> positions = co_await paper_trading::get_paper_positions(account);
  const FuturesSymbolPosition* position = find_position(positions, job.symbol);
  const double active = position ? (leg.long_leg ? position->long_qty : position->short_qty) : 0.0;
  const double entry = position ? (leg.long_leg ? position->long_entry_price : position->short_entry_price) : 0.0;

  double q = close_quantity(job.quantity, job.ratio, active);
  if (q > 0) q = co_await close_quantity_on_step(state->client, job.symbol, q, active);
  // A position whose leg is empty has nothing to close, whatever quantity was asked for.
  if (!(q > 0) || (position && !(active > 0))) {
    log_zero_close(texts, job);
    Json ack = refusal(kZeroCloseQuantity, state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack), job.device_id, no_user_code);
    co_return;
  }

  // The last price, else what the leg was entered at; a close at an invented price would
  // book an invented profit.
  std::vector<std::string> priced_symbols{job.symbol};
  std::map<std::string, records::TickerSnapshot> tickers =
      co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  double price = 0;
  if (auto it = tickers.find(job.symbol); it != tickers.end() && it->second.price > 0) price = it->second.price;
  else if (entry > 0) price = entry;

  Result<double> closed = fail(fmt::format("No known price for {}: the paper close is not booked", job.symbol));
  if (price > 0) {
    const std::optional<std::string> position_side = leg.position_side;
    const std::optional<double> quantity = q;
    closed = co_await paper_trading::reduce_paper_position(account, job.symbol, position_side, quantity, price);
  }
  const std::string outcome =
      closed ? std::string("Ok(())") : "Err(" + json::quote_for_error(closed.error()) + ")";
  const std::string line = fmt::format("✅ [Core Paper] closePositionByPwa completed for {}: side={}, closeQty={}, result={}",
                                       for_log(job.symbol), for_log(job.side), number(q), for_log(outcome));
  if (closed) log::status(line);
  else log::status_err(line);

  if (closed) {
    const std::optional<std::string> all_symbols;
    std::vector<records::FuturesOrder> open = co_await paper_trading::get_paper_open_orders(account, all_symbols);
    std::vector<FuturesSymbolPosition> held = co_await paper_trading::get_paper_positions(account);
    co_await reconcile_after_close(ctx, job, std::move(open), std::move(held), true);
  }

  Json ack = Json::object();
  ack["at"] = state->clock->now_ms();
  ack["closeQty"] = q;
  ack["ok"] = static_cast<bool>(closed);
  ack["success"] = static_cast<bool>(closed);
  if (!closed) ack["error"] = closed.error();
  co_await acknowledge_job(ctx, job.command_id, std::move(ack), job.device_id, no_user_code);
}

namespace {

// ---- Reverse ---------------------------------------------------------------------------------

// The target side and order quantity: as given, the missing parts from the net position (the
// side away from it, the net size plus the ratio of it). None when either stays unknown.
struct ReversePlan {
  std::string target;
  double quantity = 0;
};

std::optional<ReversePlan> reverse_plan(const ReversePositionJob& job,
                                        const std::vector<FuturesSymbolPosition>& positions) {
  ReversePlan plan{job.target_side, job.quantity};
  if (const FuturesSymbolPosition* position = find_position(positions, job.symbol)) {
    const double net = position->long_qty - position->short_qty;
    if (net != 0 && !std::isnan(net)) {
      if (plan.target.empty()) plan.target = net < 0 ? "LONG" : "SHORT";
      if (!(plan.quantity > 0)) plan.quantity = (job.ratio + 1) * std::fabs(net);
    }
  }
  if (!(plan.quantity > 0) || plan.target.empty()) return std::nullopt;
  return plan;
}

void log_reverse_start(const char* tag, const ReversePositionJob& job) {
  log::status(fmt::format("🔄 {} Processing reversePositionByPwa for {}: targetSide={}, qty={}, ratio={}, cancelOrders={}",
                          tag, for_log(job.symbol), for_log(job.target_side), number(job.quantity), number(job.ratio),
                          job.cancel_orders));
}

void log_no_plan(const char* tag, const ReversePositionJob& job) {
  log::status_err(fmt::format("❌ {} reversePositionByPwa failed: cannot determine target side or quantity for {}",
                              tag, for_log(job.symbol)));
}

std::optional<std::string> reverse_input_refusal(const char* tag, const ReversePositionJob& job) {
  if (!is_exchange_symbol(job.symbol)) {
    log::status_err(fmt::format("❌ [Core] reversePositionByPwa invalid params: symbol='{}'", for_log(job.symbol)));
    return std::string(kReverseBadSymbol);
  }
  if (!job.target_side.empty() && !names_a_leg(job.target_side)) {
    log::status_err(fmt::format("❌ [Core] reversePositionByPwa invalid params: symbol='{}', targetSide='{}'",
                                for_log(job.symbol), for_log(job.target_side)));
    return std::string(kReverseBadSide);
  }
  if (std::optional<std::string> bad = non_finite_inputs(job.quantity, job.ratio)) {
    log::status_err(fmt::format("❌ {} reversePositionByPwa failed for {}: {}", tag, for_log(job.symbol), *bad));
    return bad;
  }
  return std::nullopt;
}

}  // namespace

runtime::Task<void> reverse_position_real_job(CommandContext ctx, ReversePositionJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  const std::optional<std::string> user_code = job.user_code;
  std::optional<std::string> cancel_error;
  if (std::optional<std::string> refused = reverse_input_refusal("[Core]", job)) {
    Json ack_out = noting_cancel(refusal(std::move(*refused), state->clock->now_ms()), cancel_error);
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
    co_return;
  }
  log_reverse_start("[Core]", job);
  const binance::BinanceClient& client = state->client;

  if (job.cancel_orders) {
    Result<Json> cancelled = co_await binance::cancel_all_open_orders(client, job.symbol);
    if (cancelled) {
      co_await forget_open_orders(state, job.symbol);
      log::status(fmt::format("🧹 [Core] Cancelled pending orders for {} before reverse position", for_log(job.symbol)));
    } else {
      cancel_error = cancelled.error();
      log::status_err(fmt::format("⚠️ [Core] Could not cancel pending orders for {} before reverse position: {}",
                                  for_log(job.symbol), for_log(*cancel_error)));
    }
  }

  ReversePlan plan{job.target_side, job.quantity};
  if (!(job.quantity > 0) || job.target_side.empty()) {
    // The side and the size of an order that is not reduce-only come from the position as the
    // exchange holds it now: the client's two-second list may still show the one an earlier
    // reverse has just turned.
    state->client->positions_cache.set(std::nullopt);
    Result<std::vector<FuturesSymbolPosition>> read = co_await binance::get_futures_positions(client);
    std::vector<FuturesSymbolPosition> positions;
    if (read) {
      positions = std::move(*read);
    } else {
      auto slot = co_await state->positions->lock();
      positions = *slot;
    }
    std::optional<ReversePlan> found = reverse_plan(job, positions);
    if (!found) {
      log_no_plan("[Core]", job);
      Json ack_out = noting_cancel(refusal(kNoReversePlan, state->clock->now_ms()), cancel_error);
      co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
      co_return;
    }
    plan = std::move(*found);
  }

  Result<bool> hedge_mode = co_await binance::get_futures_position_mode(client);
  const bool hedge = hedge_mode ? *hedge_mode : true;
  const ReverseOrder order = reverse_order(plan.target);
  std::optional<std::string> position_side;
  if (hedge) position_side = order.position_side;

  double q = plan.quantity;
  Result<binance::SymbolFilters> filters = co_await binance::get_symbol_filters(client, job.symbol);
  if (filters) {
    q = binance::round_to_step(plan.quantity, filters->step_size);
    if (!(q > 0)) {
      const std::string error = binance::rounded_to_zero_text(plan.quantity, filters->step_size);
      log::status_err(fmt::format("❌ [Core] reversePositionByPwa failed for {}: {}", for_log(job.symbol), for_log(error)));
      Json ack_out = noting_cancel(refusal(error, state->clock->now_ms()), cancel_error);
      co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
      co_return;
    }
  }

  const bool reduce_only = false;
  std::optional<std::string> client_order_id =
      order_badges::make_client_order_id("quor_rev_", state->clock->now_ms());
  Result<Json> placed = co_await binance::create_futures_market_order(client, job.symbol, order.order_side, q,
                                                                      position_side, reduce_only, client_order_id);
  if (!placed) {
    log::status_err(fmt::format("❌ [Core] reversePositionByPwa failed for {}: {}", for_log(job.symbol),
                                for_log(placed.error())));
    Json ack_out = noting_cancel(refusal(placed.error(), state->clock->now_ms()), cancel_error);
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
    co_return;
  }
  log::status(fmt::format("✅ [Core] reversePositionByPwa successful for {}: side={}, qty={}", for_log(job.symbol),
                          order.order_side, number(q)));
  co_await record_traded_asset(ctx.state, ctx.executor, job.user_code, job.device_id, job.symbol);
  Json ack = Json::object();
  ack["at"] = state->clock->now_ms();
  ack["ok"] = true;
  ack["result"] = std::move(*placed);
  ack["success"] = true;
  Json ack_out = noting_cancel(std::move(ack), cancel_error);
  co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
}

runtime::Task<void> reverse_position_paper_job(CommandContext ctx, ReversePositionJob job) {
  std::shared_ptr<CoreState> state = ctx.state;
  const std::optional<std::string> user_code = job.user_code;
  if (std::optional<std::string> refused = reverse_input_refusal("[Core Paper]", job)) {
    Json ack_out = refusal(std::move(*refused), state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
    co_return;
  }
  log_reverse_start("[Core Paper]", job);
  paper_trading::PaperAccount account = paper_account_of(*state);
  if (!account) {
    log::status_err(fmt::format("❌ [Core Paper] reversePositionByPwa failed for {}: {}", for_log(job.symbol),
                                core_seams::kPaperAccountNotLoaded));
    Json ack_out = refusal(std::string(core_seams::kPaperAccountNotLoaded), state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
    co_return;
  }

  if (job.cancel_orders) {
    const std::optional<std::string> symbol = job.symbol;
    const std::optional<std::string> both_sides;
    Result<std::size_t> cancelled = co_await paper_trading::cancel_paper_orders(account, symbol, both_sides);
    (void)cancelled;
    co_await forget_open_orders(state, job.symbol);
    log::status(fmt::format("🧹 [Core Paper] Cancelled pending paper orders for {} before reverse position",
                            for_log(job.symbol)));
  }

  std::vector<std::string> priced_symbols{job.symbol};
  std::map<std::string, records::TickerSnapshot> tickers =
      co_await binance::get_tickers_for(state->client, std::move(priced_symbols));
  double price = 0;
  if (auto it = tickers.find(job.symbol); it != tickers.end()) price = it->second.price;

  const std::vector<FuturesSymbolPosition> positions = co_await paper_trading::get_paper_positions(account);
  std::optional<ReversePlan> plan = reverse_plan(job, positions);
  if (!plan) {
    log_no_plan("[Core Paper]", job);
    Json ack_out = refusal(kNoReversePlan, state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
    co_return;
  }
  // A paper order at an invented price would fill at once at that price.
  if (!(price > 0) || !std::isfinite(price)) {
    const std::string error = fmt::format("No known price for {}: the paper order is not placed", job.symbol);
    log::status_err(fmt::format("❌ [Core Paper] reversePositionByPwa failed for {}: {}", for_log(job.symbol), error));
    Json ack_out = refusal(error, state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
    co_return;
  }

  const ReverseOrder order = reverse_order(plan->target);
  const std::optional<std::string> position_side = order.position_side;
  const std::optional<std::string> client_order_id =
      order_badges::make_client_order_id("quor_rev_", state->clock->now_ms());
  Result<records::FuturesOrder> placed = co_await paper_trading::create_paper_order(
      account, job.symbol, order.order_side, price, plan->quantity, position_side, client_order_id);
  if (!placed) {
    log::status_err(fmt::format("❌ [Core Paper] reversePositionByPwa failed for {}: {}", for_log(job.symbol),
                                for_log(placed.error())));
    Json ack_out = refusal(placed.error(), state->clock->now_ms());
    co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
    co_return;
  }
  log::status(fmt::format("✅ [Core Paper] reversePositionByPwa successful for {}: side={}, qty={}, orderId={}",
                          for_log(job.symbol), order.order_side, number(plan->quantity), placed->orderId));
  co_await record_traded_asset(ctx.state, ctx.executor, job.user_code, job.device_id, job.symbol);
  Json ack = Json::object();
  ack["at"] = state->clock->now_ms();
  ack["ok"] = true;
  ack["orderId"] = placed->orderId;
  ack["success"] = true;
  Json ack_out = std::move(ack);
  co_await acknowledge_job(ctx, job.command_id, std::move(ack_out), job.device_id, user_code);
}

// ---- The job starter's methods ---------------------------------------------------------------

void CoreCommandJobs::close_position_paper_job(ClosePositionJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::close_position_paper_job(std::move(ctx), std::move(job)), "close_position_paper_job");
}

void CoreCommandJobs::close_position_real_job(ClosePositionJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::close_position_real_job(std::move(ctx), std::move(job)), "close_position_real_job");
}

void CoreCommandJobs::reverse_position_paper_job(ReversePositionJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::reverse_position_paper_job(std::move(ctx), std::move(job)), "reverse_position_paper_job");
}

void CoreCommandJobs::reverse_position_real_job(ReversePositionJob job) {
  CommandContext ctx = context();
  if (!ctx.state) return;
  start(remote::reverse_position_real_job(std::move(ctx), std::move(job)), "reverse_position_real_job");
}

}  // namespace quorvel::core::remote
