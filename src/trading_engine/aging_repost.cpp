/*
 * Replaces an aged order in three steps: cancel, wait, post. renew_aged_order picks the paper
 * account or the exchange by the renewal's paper_mode, and both paths post only after the cancel
 * is confirmed, so a filled order is not followed by a second one. The exchange path also holds
 * the side's in-flight lock from before the cancel until after the post, and each exit in between
 * must release it. A post that fails after the cancel leaves the side without this order and
 * returns false.
 */
#include "trading_engine/aging_repost.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "binance/orders/limit_orders.hpp"
#include "binance/orders/orders.hpp"
#include "core_seams/paper_mode.hpp"
#include "paper_trading/orders.hpp"
#include "safe_order/registry.hpp"
#include "safe_order/submit.hpp"
#include "trading_engine/engine.hpp"

namespace quorvel::trading_engine {
namespace {

// The account and the renewal are taken by value so that they live through the sleep; symbol
// refers into r.
runtime::Task<bool> renew_in_paper(Engine engine, paper_trading::PaperAccount account, AgingRenewal r) {
  const std::string& symbol = r.order.symbol;
  const bool cancelled = co_await paper_trading::cancel_paper_order(account, symbol, r.order.orderId);
  if (!cancelled) {
    log::status(fmt::format("❌ [Paper Trading Aging Update] Order {} on {} was already cancelled or filled. Aborting "
                            "repost!",
                            r.order.orderId, symbol));
    co_return false;
  }
  log::status(fmt::format("🔄 [Paper Trading Aging Update] Cancelling aged order {} on {} and reposting @ {:.4f} (Qty: "
                          "{:.4f}, PosSide: {})",
                          r.order.orderId, symbol, r.price, r.quantity, binance::debug_optional(r.position_side)));
  co_await engine_clock(*engine).sleep_for(kPaperAgingRepostDelay);
  // Built after the sleep, so the time in the id is that of the repost, not of the cancel.
  std::optional<std::string> client_order_id(fmt::format("quor_algo_{}", engine_now_ms(*engine)));
  Result<records::FuturesOrder> created = co_await paper_trading::create_paper_order(
      account, symbol, r.side, r.price, r.quantity, r.position_side, client_order_id);
  // The old order is already gone here and nothing puts it back; the caller only learns false.
  if (!created) {
    log::status(fmt::format("❌ [Aging Update] Failed to repost order for {}: {}", symbol,
                            log::escape_for_log(created.error())));
    co_return false;
  }
  co_return true;
}

// The status text of a cancel answer; empty when it has none or it is no text.
std::string cancel_status(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  auto it = answer.find("status");
  // get<std::string> throws on a value that is no text, so the type is tested first. The empty
  // result differs from CANCELED and thereby stops the repost.
  if (it == answer.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

runtime::Task<bool> renew_on_exchange(Engine engine, AgingRenewal r) {
  const std::string& symbol = r.order.symbol;
  const std::uint64_t order_id = r.order.orderId;
  // The gate keys its own lock by the normalized symbol: the same key keeps both in step.
  const std::string key = safe_order::order_gate_key(symbol, r.side == "BUY");
  const std::optional<safe_order::InFlightToken> token =
      co_await safe_order::try_acquire_in_flight_lock(engine->order_registry, key, kAgingLockWindow);
  // Without a token another task holds this side. Leaving now is harmless to the order, as nothing
  // has been cancelled.
  if (!token) {
    log::status(fmt::format("🛑 [Aging Update] Lock busy for {}, skipped", key));
    co_return false;
  }

  log::status(fmt::format("🗑️ [Aging Update] Cancelling order {} on {} before reposting...", order_id, symbol));
  Result<nlohmann::json> cancelled = co_await binance::cancel_futures_order(engine->client, symbol, order_id);
  // After a failed cancel the old order may still rest, and a repost could double it. The lock is
  // given back with the token that took it.
  if (!cancelled) {
    log::status(fmt::format("❌ [Aging Update] Failed to cancel order {}: {}", order_id,
                            log::escape_for_log(cancelled.error())));
    co_await safe_order::release_in_flight_lock(engine->order_registry, key, *token);
    co_return false;
  }
  const std::string status = cancel_status(*cancelled);
  if (status != "CANCELED") {
    // FILLED (or anything else): the order is not ours to replace. A fill goes its own road
    // (the counter order and the missing-order check); the lock goes at once so that road
    // finds the side free.
    log::status(fmt::format("❌ [Aging Update] Order {} cancellation not confirmed (status: {}). Aborting repost!",
                            order_id, status));
    co_await safe_order::release_in_flight_lock(engine->order_registry, key, *token);
    co_return false;
  }

  // The lock stays held over the wait, so another task asking for the same key cannot place an
  // order between cancel and repost.
  co_await engine_clock(*engine).sleep_for(kAgingRepostDelay);
  safe_order::SafeOrderRequest request;
  request.symbol = symbol;
  request.side = r.side;
  request.price = r.price;
  request.quantity = r.quantity;
  request.step_size = r.step_size;
  request.tick_size = r.tick_size;
  // The limit scaled by exposure, the same one the quantity was worked out from, not the
  // strategy's own.
  request.upper_volume_limit = r.dynamic_volume_limit;
  request.source = std::string(safe_order::kAgingOrderSource);
  request.position_side = r.position_side;
  request.balance = r.total_balance;
  request.position = r.total_net_position;
  request.automatic = true;
  Result<records::FuturesOrder> posted =
      co_await safe_order::submit_safe_order(engine->client, std::move(request), engine->order_registry);
  // Released before the result is looked at, so success and failure share this one call.
  co_await safe_order::release_in_flight_lock(engine->order_registry, key, *token);
  if (!posted) {
    log::status(fmt::format("❌ [Aging Update] Failed to repost order for {}: {}", symbol,
                            log::escape_for_log(posted.error())));
    co_return false;
  }
  log::status(fmt::format("✅ [Aging Update] Successfully reposted {} {} @ {:.4f} (New ID: {})", symbol, r.side,
                          r.price, posted->orderId));
  co_return true;
}

}  // namespace

runtime::Task<bool> renew_aged_order(Engine engine, AgingRenewal renewal) {
  if (renewal.paper_mode) {
    paper_trading::PaperAccount account;
    {
      // The braces keep the slot locked just for this copy; otherwise it would stay locked through
      // the cancel, the delay and the repost.
      auto slot = co_await engine->paper_engine.lock();
      account = *slot;
    }
    if (!account) {
      log::warn(kLogTarget, "⚠️ [Aging Update] {} {} order {} not renewed: {}", renewal.order.symbol, renewal.side,
                renewal.order.orderId, core_seams::kPaperAccountNotLoaded);
      co_return false;
    }
    co_return co_await renew_in_paper(engine, std::move(account), std::move(renewal));
  }
  co_return co_await renew_on_exchange(std::move(engine), std::move(renewal));
}

}  // namespace quorvel::trading_engine
