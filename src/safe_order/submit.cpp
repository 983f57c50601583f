#include "safe_order/submit.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <cmath>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/market/tickers.hpp"
#include "order_calculator.hpp"
#include "core_seams/paper_mode.hpp"
#include "order_badges/client_order_id.hpp"
#include "order_badges/order_badges.hpp"
#include "security/text.hpp"
#include "trade_guard/bounds.hpp"
#include "trade_guard/sides.hpp"

namespace quorvel::safe_order {
namespace {

// Releases the submission's own in-flight lock when the submission ends, however it ends.
class InFlightRelease {
 public:
  InFlightRelease(runtime::Executor executor, std::shared_ptr<OrderCooldownRegistry> registry, std::string key,
                  std::optional<InFlightToken> token)
      : executor_(std::move(executor)), registry_(std::move(registry)), key_(std::move(key)), token_(token) {}
  InFlightRelease(const InFlightRelease&) = delete;
  InFlightRelease& operator=(const InFlightRelease&) = delete;
  ~InFlightRelease() {
    if (token_) schedule_in_flight_release(executor_, registry_, key_, *token_);
  }

 private:
  runtime::Executor executor_;
  std::shared_ptr<OrderCooldownRegistry> registry_;
  std::string key_;
  std::optional<InFlightToken> token_;
};

std::string position_side_or_both(const std::optional<std::string>& position_side) {
  return position_side ? security::ascii_upper(*position_side) : std::string("BOTH");
}

// A number with 4 decimals, NaN written as the rest of the core writes it.
std::string fixed4(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{:.4f}", v); }

// The checked limit road's answer to a repeat of an order it sent less than 3 s ago: a record
// with order id 0 that the exchange never saw (the exchange numbers every order it takes).
bool is_duplicate_answer(const records::FuturesOrder& order) { return order.orderId == 0; }

Error invalid_parameters(double quantity, double price) {
  return fail(fmt::format("Invalid order parameters: qty={}, price={}", fixed4(quantity), fixed4(price)));
}

}  // namespace

bool blocks_bot_order(const records::FuturesOrder& order, std::string_view side,
                      const std::optional<std::string>& position_side) {
  if (order.clientOrderId && order_badges::is_manual_order(*order.clientOrderId)) return false;
  const std::string status = security::ascii_upper(order.status);
  if (status != "NEW" && status != "PARTIALLY_FILLED") return false;
  if (security::ascii_upper(order.side) != side) return false;
  const std::string held = position_side_or_both(order.positionSide);
  const std::string wanted = position_side_or_both(position_side);
  return held == wanted || held == "BOTH" || wanted == "BOTH";
}

runtime::Task<Result<records::FuturesOrder>> submit_safe_order(binance::BinanceClient client,
                                                               SafeOrderRequest request) {
  co_return co_await submit_safe_order(std::move(client), std::move(request), order_cooldown_registry());
}

runtime::Task<Result<records::FuturesOrder>> submit_safe_order(binance::BinanceClient client, SafeOrderRequest r,
                                                               std::shared_ptr<OrderCooldownRegistry> registry) {
  // Paper orders go to the paper account; reaching the gate in paper mode means the engine
  // had no paper account to send it to, and a real order must not go out instead.
  if (trade_guard::is_trade_guard_paper_mode()) co_return fail(std::string(core_seams::kPaperAccountNotLoaded));

  // Outside input is checked before any guard is touched: a refusal changes nothing.
  Result<std::string> checked_symbol = trade_guard::checked_order_symbol(r.symbol);
  if (!checked_symbol) co_return checked_symbol.take_error();
  Result<trade_guard::Side> checked_side = trade_guard::checked_order_side(r.side);
  if (!checked_side) co_return checked_side.take_error();
  if (!std::isfinite(r.quantity) || !(r.quantity > 0) || !std::isfinite(r.price) || !(r.price > 0))
    co_return invalid_parameters(r.quantity, r.price);

  const std::string symbol = *checked_symbol;
  const bool buy = *checked_side == trade_guard::Side::buy;
  const std::string side(trade_guard::side_word(*checked_side));
  const std::string key = order_gate_key(symbol, buy);
  const std::string& source = r.source;

  const bool counter = source == kCounterOrderSource || source.find("counter") != std::string::npos;
  const bool aging = source == kAgingOrderSource;

  if (!counter && !aging) {
    const bool recent = co_await is_recently_posted(registry, key, kPostCooldown);
    if (recent) {
      log::warn(kLogTarget, "🛑 [safe_order Cooldown Guard] {} recently posted (<3s ago). Duplicate prevented (source: {})",
                key, source);
      co_return fail(fmt::format("Cooldown active for {} (duplicate submission prevented)", key));
    }
  }

  const std::optional<InFlightToken> token = co_await try_acquire_in_flight_lock(registry, key, kInFlightWindow);
  if (!token && !aging && !counter) {
    log::warn(kLogTarget, "🛑 [safe_order Lock Guard] In-flight lock busy for {} (source: {}). Duplicate prevented.",
              key, source);
    co_return fail(fmt::format("In-flight lock active for {} (duplicate submission prevented)", key));
  }
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  const InFlightRelease release(executor, registry, key, token);

  if (counter) {
    log::info(kLogTarget,
              "🔄 [safe_order] Counter Order detected (source: {}). 1 Buy 1 Sell koruma kalkanı by-passed for {} {} to "
              "allow counter order accumulation.",
              source, symbol, side);
  } else if (!aging) {
    std::optional<std::string> symbol_filter(symbol);
    Result<std::vector<records::FuturesOrder>> open = co_await binance::get_futures_orders(client, symbol_filter);
    if (!open) {
      if (r.automatic) {
        log::warn(kLogTarget, "🛑 [safe_order CAP GUARD] Open orders of {} could not be read (source: {}): {}", symbol,
                  source, log::escape_for_log(open.error()));
        co_return fail(fmt::format("Cap Guard: open orders of {} could not be read: {}", symbol, open.error()));
      }
    } else {
      for (const auto& order : *open) {
        if (!blocks_bot_order(order, side, r.position_side)) continue;
        log::warn(kLogTarget,
                  "🛑 [safe_order CAP GUARD] Bot {} order already actively exists on Binance for {} (posSide: {}, "
                  "source: {})! Rejecting duplicate submission.",
                  side, symbol, position_side_or_both(r.position_side), source);
        co_return fail(fmt::format("Cap Guard: Bot {} order already exists on Binance for {}", side, symbol));
      }
    }
  }

  Status admitted = co_await binance::wait_for_rate_limit(client);
  if (!admitted) co_return admitted.take_error();

  const int precision = order_calculator::decimal_places(r.tick_size);
  std::optional<double> current_price;
  Result<records::TickerSnapshot> ticker = co_await binance::get_ticker(client, symbol);
  if (ticker) current_price = ticker->price;

  double price = r.price;
  const trade_guard::FirewallResult firewall = co_await trade_guard::clamp_price_to_guard_default(
      current_price, symbol, side, price, r.balance, r.position, precision);
  if (firewall.clamped) {
    log::warn(kLogTarget, "🛡️ [safe_order] Firewall Clamped: {} {} original={:.4f} -> clamped={:.4f}", symbol, side,
              price, firewall.price);
    price = firewall.price;
  }

  double quantity = order_calculator::round_down_to_step(r.quantity, r.step_size);
  if (r.upper_volume_limit && *r.upper_volume_limit > 0 && price > 0) {
    const double cap = *r.upper_volume_limit;
    const double notional = quantity * price;
    if (notional > cap + 0.0001) {
      // The line names the quantity that goes out: never less than one step.
      quantity = order_calculator::round_down_to_step(cap / price, r.step_size);
      log::info(kLogTarget, "⚠️ [safe_order] Notional {:.2f} USDT exceeds upper volume limit {:.2f} USDT, capping to {} units.",
                notional, cap, binance::display_number(quantity));
    }
  }
  if (!(quantity > 0) || !(price > 0)) co_return invalid_parameters(quantity, price);

  // The guards above waited on the exchange: after a switch to paper trading meanwhile the
  // order, sized on the live account, is not sent.
  if (trade_guard::is_trade_guard_paper_mode()) {
    log::warn(kLogTarget,
              "⚠️ [safe_order Shield] Trading mode changed during the order submission. Aborting order submission.");
    co_return fail(std::string(kModeChangedDuringSubmission));
  }

  std::string side_word(buy ? "ALIŞ" : "SATIŞ");
  // A bot order's id names no badge; it is what a lost answer is read back by.
  std::optional<std::string> client_order_id = order_badges::make_client_order_id("quor_algo_", client.clock().now_ms());
  Result<records::FuturesOrder> placed = co_await binance::place_checked_limit_order(
      client, symbol, side_word, quantity, price, r.position_side, client_order_id);
  if (!placed) co_return placed.take_error();
  if (is_duplicate_answer(*placed)) {
    // Nothing was sent: no order to acknowledge and no posting to start a cooldown from.
    log::warn(kLogTarget, "🛑 [safe_order] {} {} not sent: a matching order went out less than 3 s ago (source: {})",
              symbol, side, source);
    co_return fail(fmt::format("{}: {} {} matches an order sent less than 3 s ago", kDuplicateNotSent, symbol, side));
  }

  co_await mark_posted(registry, key);
  log::info(kLogTarget, "✅ [safe_order] Order posted successfully: {} {} {} @ {:.4f} (ID: {}, Source: {})", symbol, side,
            binance::display_number(quantity), price, placed->orderId, source);
  co_return placed;
}

}  // namespace quorvel::safe_order
