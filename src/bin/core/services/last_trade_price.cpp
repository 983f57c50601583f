#include "bin/core/services/last_trade_price.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"
#include "paper_trading/symbol_trades.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core {

runtime::Task<void> refresh_last_trade_price(
    std::uint32_t limit, binance::BinanceClient client, std::vector<std::string> symbols,
    SharedLocked<std::map<std::string, std::vector<records::MergedTrade>>> executed_orders,
    paper_trading::PaperAccount paper, bool paper_mode) {
  for (const std::string& symbol : symbols) {
    paper_trading::SymbolTradesTask task{symbol, client, paper, limit, paper_mode};
    paper_trading::SymbolTrades got = co_await paper_trading::collect_symbol_trades(std::move(task));
    if (!got.trades) {
      log::status_err(fmt::format("⚠️ [Core] Failed to fetch user trades for {}: {}", log::escape_for_log(symbol),
                                  log::escape_for_log(got.trades.error())));
      continue;
    }
    std::vector<records::MergedTrade> trades = std::move(*got.trades);
    std::stable_sort(trades.begin(), trades.end(),
                     [](const records::MergedTrade& a, const records::MergedTrade& b) { return a.time < b.time; });
    {
      auto cache = co_await executed_orders->lock();
      (*cache)[symbol] = trades;
    }
    if (trades.empty()) continue;
    const records::MergedTrade newest = trades.back();
    co_await trade_guard::seed_trade_guard(symbol, std::move(trades));
    log::status(fmt::format("🎯 [Core] Updated P_last for {}: {} @ {} (time: {})", log::escape_for_log(symbol),
                            log::escape_for_log(newest.side),
                            newest.price, newest.time));
  }
}

}  // namespace quorvel::core
