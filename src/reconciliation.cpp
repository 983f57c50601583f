#include "reconciliation.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/log.hpp"
#include "binance/account/open_orders.hpp"
#include "paper_trading/orders.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::reconciliation {

runtime::Task<Result<records::ReconciliationReport>> run_reconciliation(
    binance::BinanceClient client, std::shared_ptr<core_seams::TradingEngineSeam> engine,
    std::shared_ptr<core_seams::LastKnownOrders> last_known_orders, OrdersOverlay overlay) {
  log::info(kLogTarget, "🔄 [Reconciliation] Starting ground truth reconciliation against Binance REST...");
  records::ReconciliationReport report;
  report.timestamp = client.clock().now_ms();

  const bool paper = co_await engine->paper_mode();
  std::vector<records::FuturesOrder> orders;
  if (paper) {
    paper_trading::PaperAccount account = co_await engine->paper_account();
    if (account) {
      const std::optional<std::string> all_symbols;
      orders = co_await paper_trading::get_paper_open_orders(account, all_symbols);
    }
  } else {
    const std::optional<std::string> all_symbols;
    Result<std::vector<records::FuturesOrder>> live = co_await binance::get_futures_orders(client, all_symbols);
    if (!live) co_return live.take_error();
    orders = std::move(*live);
  }

  report.live_open_orders_count = orders.size();
  log::info(kLogTarget, "✅ [Reconciliation] {} returned {} live open orders", paper ? "PaperTrading" : "Binance",
            orders.size());

  if (last_known_orders) {
    auto cached = co_await last_known_orders->lock();
    // Under the cache's lock: a change the caller sees after the overlay cannot be stored over.
    *cached = overlay ? overlay(orders) : orders;
    log::info(kLogTarget, "💾 [Reconciliation] Successfully cached {} open orders into last_known_orders",
              cached->size());
  }

  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  runtime::spawn(executor, run_reconciliation_cycle(engine), "reconciliation cycle");

  log::info(kLogTarget, "🎯 [Reconciliation] Fast return. Live open orders count: {}", orders.size());
  co_return report;
}

runtime::Task<void> run_reconciliation_cycle(std::shared_ptr<core_seams::TradingEngineSeam> engine) {
  Result<core_seams::OrderCycleCounts> done = co_await engine->run_order_update_cycle();
  if (done) {
    log::info(kLogTarget, "🎯 [Reconciliation Background Cycle] Completed. Missing created: {}, Sanitized: {}",
              done->missing_created, done->sanitized);
  } else {
    log::warn(kLogTarget, "⚠️ [Reconciliation Background Cycle] Error: {}", log::escape_for_log(done.error()));
  }
}

}  // namespace quorvel::reconciliation
