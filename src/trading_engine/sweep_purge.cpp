/*
 * Goes through a symbol's open orders, cancels those that break a purge rule and hands back the
 * rest. The three purges share one pattern: decide on an order, ask cycle_mode_changed, call
 * cancel_swept_order, then either count the order or move it to the kept list. A mode change ends
 * the loop through keep_from, which carries over the current order and those behind it. Input
 * order is preserved in the result, and the manual and duplicate rules depend on it because the
 * first match in the list decides.
 */
#include "trading_engine/sweep_purge.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/log.hpp"
#include "binance/orders/orders.hpp"
#include "paper_trading/orders.hpp"
#include "trade_guard/store.hpp"
#include "trading_engine/engine.hpp"
#include "order_badges/order_badges.hpp"

namespace quorvel::trading_engine {
using namespace order_badges;
namespace {

// Reads the flag afresh on each call and holds the config lock for that read alone.
runtime::Task<bool> paper_flag(const Engine& engine) {
  auto config = co_await engine->config.lock();
  co_return config->is_paper_trading;
}

// An order without a position side counts as BOTH, the side Binance futures use in one-way mode.
std::string position_side_or_both(const records::FuturesOrder& o) {
  return o.positionSide ? *o.positionSide : std::string("BOTH");
}

// The orders from `from` on stay as they are (the purge stopped there).
void keep_from(PurgeResult& out, std::vector<records::FuturesOrder>& orders, std::size_t from) {
  // The order at `from` must not have been moved out yet, so the purges call this before they push
  // or cancel it.
  for (std::size_t j = from; j < orders.size(); ++j) out.kept.push_back(std::move(orders[j]));
}

}  // namespace

runtime::Task<bool> cycle_mode_changed(Engine engine, bool paper) {
  const bool now = co_await paper_flag(engine);
  if (now == paper) co_return false;
  log::warn(kLogTarget, "⚠️ [Order Cycle Shield] Trading mode changed during the order cycle. Aborting order cycle.");
  co_return true;
}

runtime::Task<bool> cancel_swept_order(Engine engine, std::string symbol, std::uint64_t order_id, bool paper) {
  if (paper) {
    paper_trading::PaperAccount account;
    {
      // The account is copied out of the slot so that the slot's lock is free again before the
      // cancel is awaited.
      auto slot = co_await engine->paper_engine.lock();
      account = *slot;
    }
    // Without a paper account nothing can be confirmed, and the caller keeps the order.
    if (!account) co_return false;
    co_return co_await paper_trading::cancel_paper_order(account, std::move(symbol), order_id);
  }
  Result<nlohmann::json> answer = co_await binance::cancel_futures_order(engine->client, std::move(symbol), order_id);
  if (!answer || !answer->is_object()) co_return false;
  const auto status = answer->find("status");
  // The type is tested before get_ref, which throws on a value that is not a string. A missing
  // status or another one counts as unconfirmed.
  co_return status != answer->end() && status->is_string() && status->get_ref<const std::string&>() == "CANCELED";
}

runtime::Task<PurgeResult> purge_stale_orders(Engine engine, std::string symbol, std::vector<records::FuturesOrder> orders,
                                              double current_price, std::uint64_t now_ms, bool paper) {
  PurgeResult out;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    records::FuturesOrder& order = orders[i];
    const double p = order_price(order);
    // Needs a current_price above zero, which update_symbol_orders checks first. With the market
    // at 100, an order at 70 has distance 0.3 and qualifies, one at 71 has 0.29 and does not. An
    // order without a positive price gets 0 and can only fall to the TTL rule.
    const double distance = p > 0 ? std::fabs(p - current_price) / current_price : 0.0;
    // A user's order (or a close or autonomous one) is theirs to keep wherever the market is.
    if (p > 0 && distance >= kDriftPurgeDistance && !has_special_badge(order)) {
      log::warn(kLogTarget,
                "🗑️ [30% Drift Purge] Cancelling order #{} ({}) @ {:.4f} on {} because distance {:.2f}% >= 30% from "
                "market {:.4f}",
                order.orderId, order.side, p, symbol, distance * 100, current_price);
      // Logging comes first and the mode is asked last, so no other await lies between this answer
      // and the cancel call.
      out.mode_changed = co_await cycle_mode_changed(engine, paper);
      if (out.mode_changed) {
        keep_from(out, orders, i);
        break;
      }
      const bool cancelled = co_await cancel_swept_order(engine, symbol, order.orderId, paper);
      // The guard is reset before update_symbol_orders reads P_last, which it does only after this
      // purge has returned.
      std::optional<double> market(current_price);
      co_await trade_guard::reset_trade_guard_price(symbol, market);
      if (cancelled) {
        ++out.count;
        continue;
      }
      // A drifted order whose cancel failed skips the TTL rule, so it is not cancelled twice in
      // one pass.
      out.kept.push_back(std::move(order));
      continue;
    }
    if (is_badge_expired(order, now_ms)) {
      const double age_hours = static_cast<double>(now_ms - get_order_time_ms(order)) / 3'600'000.0;
      log::warn(kLogTarget,
                "⏰ [Order TTL Purge] Cancelling {} order #{} ({}) @ {:.4f} on {} because age {:.2f}h exceeded TTL limit",
                "Kapatma ('C' Rozeti - 3h TTL)", order.orderId, order.side, p, symbol, age_hours);
      out.mode_changed = co_await cycle_mode_changed(engine, paper);
      if (out.mode_changed) {
        keep_from(out, orders, i);
        break;
      }
      // A failed cancel falls through to the push at the end of the loop, which keeps the order.
      const bool cancelled = co_await cancel_swept_order(engine, symbol, order.orderId, paper);
      if (cancelled) {
        ++out.count;
        continue;
      }
    }
    out.kept.push_back(std::move(order));
  }
  co_return out;
}

runtime::Task<PurgeResult> sweep_manual_limit(Engine engine, std::string symbol, std::string side,
                                              std::vector<records::FuturesOrder> orders, std::optional<double> bound,
                                              bool paper) {
  PurgeResult out;
  const bool buy = side == "BUY";
  double anchor = 0;
  // The first manual order sets the anchor. The sweep passes its lists best price first, so this
  // is the highest manual buy or the lowest manual sell. Without one, or with a price of 0,
  // nothing is cancelled here.
  for (const auto& o : orders) {
    if (is_manual_order(o)) {
      anchor = order_price(o);
      break;
    }
  }
  const bool sweeping = anchor > 0;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    records::FuturesOrder& order = orders[i];
    if (is_manual_order(order) || is_autonomous_order(order)) {
      out.kept.push_back(std::move(order));
      continue;
    }
    const double p = order_price(order);
    if (sweeping) {
      // A manual BUY at 100 gives a limit of 99: a bot BUY at 99.5 is cancelled, one at 98 stays.
      // A manual SELL at 100 gives 101: a bot SELL at 100.5 is cancelled, one at 102 stays. The
      // 1e-6 margin spares an order lying right on the limit from rounding noise.
      const double limit = buy ? anchor * 0.99 : anchor * 1.01;
      const bool violates = buy ? p > limit + 1e-6 : p < limit - 1e-6;
      if (violates) {
        log::warn(kLogTarget,
                  "🗑️ [Hatalı Emir Süpürgesi - Manuel Sınır] Cancelling invalid bot {} order #{} @ {:.4f} on {} because it "
                  "violates 'M' manual order @ {:.4f} (limit: {} {:.4f}, en az %1 uzaklık şartı)",
                  side, order.orderId, p, symbol, anchor, buy ? "<=" : ">=", limit);
        out.mode_changed = co_await cycle_mode_changed(engine, paper);
        if (out.mode_changed) {
          keep_from(out, orders, i);
          break;
        }
        const bool cancelled = co_await cancel_swept_order(engine, symbol, order.orderId, paper);
        if (cancelled) {
          ++out.count;
          continue;
        }
        out.kept.push_back(std::move(order));
        continue;
      }
    }
    // The bound only decides whether a debug line is written; the order is kept either way.
    if (bound) {
      if (buy && p > *bound + 1e-6) {
        log::debug(kLogTarget,
                   "🛡️ [Asla Kaçmama Kuralı] Bot BUY order #{} @ {:.4f} on {} is above current max_buy ({:.4f}), "
                   "preserved without downward retreat.",
                   order.orderId, p, symbol, *bound);
      } else if (!buy && p < *bound - 1e-6) {
        log::debug(kLogTarget,
                   "🛡️ [Asla Kaçmama Kuralı] Bot SELL order #{} @ {:.4f} on {} is below current min_sell ({:.4f}), "
                   "preserved without upward retreat.",
                   order.orderId, p, symbol, *bound);
      }
    }
    out.kept.push_back(std::move(order));
  }
  co_return out;
}

runtime::Task<PurgeResult> purge_duplicate_orders(Engine engine, std::string symbol, std::string side,
                                                  std::vector<records::FuturesOrder> orders, bool paper) {
  PurgeResult out;
  std::vector<std::string> kept_sides;  // position sides of the bot orders kept so far
  for (std::size_t i = 0; i < orders.size(); ++i) {
    records::FuturesOrder& order = orders[i];
    // Badged orders are kept without entering kept_sides, so a user's order never turns the first
    // bot order into a duplicate.
    if (has_special_badge(order)) {
      out.kept.push_back(std::move(order));
      continue;
    }
    const std::string mine = position_side_or_both(order);
    bool duplicate = false;
    // BOTH overlaps every side. For LONG, SHORT, BOTH in that order the first two stay and the
    // third is a duplicate; had BOTH come first, the other two would be.
    for (const auto& held : kept_sides)
      if (held == mine || held == "BOTH" || mine == "BOTH") duplicate = true;
    if (duplicate) {
      log::warn(kLogTarget, "🗑️ [Duplicate Purge] Cancelling duplicate {} order {} @ {:.4f} on {}", side, order.orderId,
                order_price(order), symbol);
      out.mode_changed = co_await cycle_mode_changed(engine, paper);
      if (out.mode_changed) {
        keep_from(out, orders, i);
        break;
      }
      const bool cancelled = co_await cancel_swept_order(engine, symbol, order.orderId, paper);
      if (cancelled) {
        ++out.count;
        continue;
      }
    }
    // A duplicate whose cancel failed is still open, so its side is recorded as well and counts
    // against later orders.
    kept_sides.push_back(mine);
    out.kept.push_back(std::move(order));
  }
  co_return out;
}

}  // namespace quorvel::trading_engine
