#include "paper_trading/symbol_trades.hpp"

#include <algorithm>

#include "binance/account/merged_trades.hpp"
#include "binance/account/trade_history.hpp"
#include "paper_trading/orders.hpp"

namespace quorvel::paper_trading {

runtime::Task<SymbolTrades> collect_symbol_trades(SymbolTradesTask task) {
  if (task.is_paper) {
    std::vector<records::MergedTrade> trades;
    if (task.paper) {
      std::optional<std::string> symbol(task.symbol);
      trades = co_await get_paper_trades(task.paper, std::move(symbol));
    }
    SymbolTrades out{std::move(task.symbol), std::move(trades)};
    co_return out;
  }
  const std::uint32_t wanted = std::clamp<std::uint32_t>(task.limit, 1, kMaxTradeLimit);
  const std::optional<std::uint64_t> from_latest;
  const std::optional<std::uint32_t> page_size = std::min(wanted, binance::kMaxTradePageSize);
  const std::optional<std::uint32_t> any_pages;
  Result<std::vector<records::UserTrade>> fills = co_await binance::fetch_all_user_trades_from_id(
      task.client, task.symbol, from_latest, page_size, any_pages, true);
  if (!fills) {
    SymbolTrades failed{std::move(task.symbol), fills.take_error()};
    co_return failed;
  }
  // The walk returns fills by trade id, oldest first: keep the newest `wanted`.
  std::vector<records::UserTrade>& all = *fills;
  if (all.size() > wanted) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(wanted));
  SymbolTrades out{std::move(task.symbol), binance::merge_fills_by_order(all)};
  co_return out;
}

}  // namespace quorvel::paper_trading
