#pragma once
// The account's totals as the engine sizes an order on: the balance (TB) and the total net
// position (TNP), read from the paper account or from the exchange.

#include <memory>
#include <vector>

#include "base/result.hpp"
#include "paper_trading/account.hpp"
#include "records/balance.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

struct AccountTotals {
  double total_balance = 0;
  double total_net_position = 0;
};

// The margin balance, else the wallet balance.
double sizing_balance(const records::FuturesAccountBalanceSummary& summary);

// Paper: the paper account's balance and TNP at the tickers' prices.
runtime::Task<AccountTotals> read_paper_totals(std::shared_ptr<TradingEngine> engine,
                                               paper_trading::PaperAccount account,
                                               const std::vector<records::FuturesSymbolPosition>& positions);

// Live: the newest balance of the history (the account's summary when there is none above 0)
// and TNP at the tickers' prices; an unreadable summary is an error.
runtime::Task<Result<AccountTotals>> read_live_totals(std::shared_ptr<TradingEngine> engine,
                                                      const std::vector<records::FuturesSymbolPosition>& positions);

}  // namespace quorvel::trading_engine
