/*
 * Decides whether a planned order may go ahead, judging how much one symbol would weigh against
 * the rest of the portfolio. check_portfolio_risk first lets through orders that do not grow the
 * symbol's position, then applies Rule 1 to tracked symbols while the net position is above twice
 * the balance. Breaking the cap means refusal, unless the symbol's open orders, fetched by
 * exception_orders, show no counter order nearby. Rule 2 only writes a log line. An empty Status
 * means allowed, and an error carries the reason.
 */
#include "trading_engine/risk_guard.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "binance/account/open_orders.hpp"
#include "binance/market/tickers.hpp"
#include "core_seams/paper_mode.hpp"
#include "paper_trading/orders.hpp"
#include "security/text.hpp"
#include "symbol_utils.hpp"
#include "trading_engine/engine.hpp"
#include "order_badges/order_badges.hpp"
#include "trading_engine/position_sizing.hpp"

namespace quorvel::trading_engine {
using namespace order_badges;

// The cap tightens as more symbols are tracked. Rule 1 runs only with two or more, so the 100 %
// case does not reach its division by 1 - cap.
double risk_cap_percent(std::size_t tracked_count) {
  switch (tracked_count) {
    case 0:
    case 1: return 100;
    case 2: return 50;
    case 3: return 45;
    case 4: return 40;
    case 5: return 35;
    default: return 30;
  }
}

namespace {

// The symbol's open orders for the exception, or the reason they cannot be known.
runtime::Task<Result<std::vector<records::FuturesOrder>>> exception_orders(Engine engine, std::string normalized) {
  bool paper = false;
  {
    auto config = co_await engine->config.lock();
    paper = config->is_paper_trading;
  }
  if (paper) {
    auto slot = co_await engine->paper_engine.lock();
    // Reported as a failure and not as an empty list, so the caller can tell unknown orders from
    // no orders and refuse.
    if (!*slot) co_return fail(std::string(core_seams::kPaperAccountNotLoaded));
    std::optional<std::string> only(normalized);
    co_return co_await paper_trading::get_paper_open_orders(*slot, std::move(only));
  }
  std::shared_ptr<core_seams::LastKnownOrders> cache;
  {
    auto slot = co_await engine->last_known_orders.lock();
    // Copying the shared pointer keeps the cache alive and lets the slot's lock go before the
    // cache's own lock is awaited.
    cache = *slot;
  }
  if (cache) {
    std::vector<records::FuturesOrder> mine;
    auto cached = co_await cache->lock();
    // Only this symbol's orders are copied out, so the result stays valid after the cache is
    // unlocked. Without a cache the exchange is asked instead.
    for (const auto& o : *cached)
      if (security::ascii_iequals(o.symbol, normalized)) mine.push_back(o);
    co_return mine;
  }
  std::optional<std::string> only(normalized);
  co_return co_await binance::get_futures_orders(engine->client, only);
}

}  // namespace

runtime::Task<Status> check_portfolio_risk(Engine engine, RiskCheck c, const PositionsBySymbol& positions_by_symbol) {
  // 1-2. Only an order that grows the symbol's position is looked at.
  if (!(c.quantity > 0) || !(c.price > 0)) co_return Status();
  const double current_net = c.position ? c.position->long_qty - c.position->short_qty : 0.0;
  const double current_abs = std::fabs(current_net);
  // Compares the net position after a full fill with the present one. From long 2, a SELL of 3
  // leaves 1 short and passes at once; a SELL of 5 leaves 3 short, which is growth, and is
  // examined.
  const double simulated_abs = c.side == "BUY" ? std::fabs(current_net + c.quantity) : std::fabs(current_net - c.quantity);
  if (simulated_abs <= current_abs + 0.0001) co_return Status();

  const double tb = c.total_balance;
  const double tnp = c.total_net_position;
  const bool over_2x = tb > 0 && std::fabs(tnp) > 2 * tb;
  const std::string normalized = symbol_utils::normalize_symbol(c.symbol);

  // 3-4.
  std::size_t tracked_count = 0;
  bool is_tracked = false;
  {
    auto tracked = co_await engine->tracked_symbols.lock();
    tracked_count = tracked->size();
    is_tracked = tracked->count(normalized) > 0;
  }
  const double cap_percent = risk_cap_percent(tracked_count);

  if (tracked_count > 1 && over_2x && is_tracked) {
    // 5. The value of the other positions.
    const TickerMap tickers = co_await binance::get_all_tickers(engine->client);
    double v_others = 0;
    for (const auto& [key, p] : positions_by_symbol) {
      if (symbol_utils::is_same_symbol(key, c.symbol)) continue;
      const double net = std::fabs(p.long_qty - p.short_qty);
      double price = 0;
      if (auto it = tickers.find(symbol_utils::normalize_symbol(key)); it != tickers.end() && it->second.price > 0)
        price = it->second.price;
      else if (p.long_entry_price > 0)
        price = p.long_entry_price;
      else if (p.short_entry_price > 0)
        price = p.short_entry_price;
      // A position with neither a ticker nor an entry price adds nothing, which lowers the total
      // and with it the room Rule 1 allows.
      if (net > 0.00001 && price > 0) v_others += price * net;
    }

    // 6. Rule 1.
    const double cap = cap_percent / 100.0;
    // Solves value / (value + others) = cap for the value. With 1000 in other positions and three
    // tracked symbols, the cap is 45 % and the maximum is 1000 × 0.45 / 0.55, about 818.
    const double max_value = v_others * cap / (1 - cap);
    const double simulated_value = c.price * simulated_abs;
    // Rule 1 needs other positions, an existing position in this symbol and a combined value of at
    // least 50, so the first entry into a symbol is not refused here.
    const bool applies = v_others > 0 && current_abs > 0.0001 && current_abs * c.price + v_others >= 50;
    if (applies && simulated_value > max_value + 0.0001) {
      // This is the weight before the order, used for the messages only. The refusal rests on the
      // simulated value, so the percentage shown can be below the cap.
      const double weight_percent = current_abs * c.price / (current_abs * c.price + v_others) * 100;
      const double exposure_ratio = std::fabs(tnp) / tb;
      bool excepted = false;
      // 7. The P_last refresh permission.
      if (exposure_ratio >= 3.0 && tracked_count == 2) {
        const std::string counter_side = security::ascii_iequals(c.side, "buy") ? "SELL" : "BUY";
        Result<std::vector<records::FuturesOrder>> orders = co_await exception_orders(engine, normalized);
        if (!orders) {
          // Without the open orders the exception cannot be judged: refuse rather than grant it.
          co_return fail(fmt::format("Risk Guard Rule1: open orders of {} could not be read: {}", c.symbol,
                                     orders.error()));
        }
        const double distance = nearest_open_order_distance(*orders, counter_side, c.price);
        // Granted when the nearest counter order is more than 5 % away, or when the distance is
        // infinite, which the log shows as 100 %.
        if (std::isinf(distance) || distance > 0.05) {
          excepted = true;
          const double shown = std::isinf(distance) ? 100.0 : distance * 100;
          log::info(kLogTarget,
                    "🔓 [P_last Tazeleme İzni - Rule 1 İstisnası] {} {} minimal emrine (2 Checked Varlık, Ağırlık: "
                    "{:.1f}% > {:.0f}%, TNP/TB={:.2f}x, Karşı Emir Mesafesi: {:.2f}% > %5) P_last çıpasını tazelemek "
                    "için izin verildi!",
                    c.symbol, c.side, weight_percent, cap_percent, exposure_ratio, shown);
        }
      }
      if (!excepted) {
        // 8. Refusal.
        log::status(fmt::format(
            "🛑 RISK-GUARD(Rule1): {} {} order BLOCKED — asset weight {:.1f}% exceeds/would exceed {:.0f}% cap (net "
            "pos: ${:.2f} > 2x balance: ${:.2f}, simulated: ${:.2f} > max: ${:.2f}, vOthers: ${:.2f}, balance: "
            "${:.2f})",
            c.symbol, c.side, weight_percent, cap_percent, std::fabs(tnp), 2 * tb, simulated_value, max_value, v_others,
            tb));
        co_return fail(fmt::format("Risk Guard Rule1: {} asset weight {:.1f}% exceeds {:.0f}% cap (|net pos| > 2x balance)",
                                   c.symbol, weight_percent, cap_percent));
      }
    }
  }

  // 9. Rule 2: reported, never refused.
  if (tb > 0) {
    const double notional = c.quantity * c.price;
    const double simulated_tnp = c.side == "BUY" ? std::fabs(tnp + notional) : std::fabs(tnp - notional);
    // Both conditions are needed: with a balance of 1000 and a TNP of 5900, a BUY worth 200
    // reaches 6100 and is logged, while an order that brings a larger exposure down is not.
    if (simulated_tnp > 6 * tb + 0.0001 && simulated_tnp > std::fabs(tnp)) {
      log::info(kLogTarget,
                "🛡️ [Rule2 6x -> 1/7 Otonom Süreklilik] {} {} otonom emri 6x bölgesinde (|TNP|=${:.2f} > 6xTB=${:.2f}) "
                "1/7 gölge hacim sınırıyla (${:.2f} USDT) onaylandı.",
                c.symbol, c.side, simulated_tnp, 6 * tb, notional);
    }
  }
  co_return Status();
}

}  // namespace quorvel::trading_engine
