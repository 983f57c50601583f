#pragma once
// The per-symbol unit of work of the last-trade-price refresh: one symbol's trades, from the
// paper account in paper mode (no exchange request), otherwise from the exchange's trade
// history (merged per order). Failures of the source come back inside the result.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "binance/transport/client.hpp"
#include "paper_trading/account.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::paper_trading {

inline constexpr std::uint32_t kDefaultTradeLimit = 1000;
inline constexpr std::uint32_t kMaxTradeLimit = 10000;

struct SymbolTradesTask {
  std::string symbol;
  binance::BinanceClient client;
  PaperAccount paper;  // may be null
  std::uint32_t limit = kDefaultTradeLimit;
  bool is_paper = false;
};

struct SymbolTrades {
  std::string symbol;
  Result<std::vector<records::MergedTrade>> trades;
};

// Paper: the account's trades of the symbol (none without an account). Live: the trade
// history walk of the symbol (the newest `limit` fills, at least 1 and at most 10000),
// merged per order; its error text on failure.
runtime::Task<SymbolTrades> collect_symbol_trades(SymbolTradesTask task);

}  // namespace quorvel::paper_trading
