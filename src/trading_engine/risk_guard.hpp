#pragma once
// The portfolio risk guard: the last check before an automatic order that grows a symbol's
// position. Rule 1 caps the weight of one asset while |TNP| is above twice the balance (with
// an exception that lets a small order refresh the P_last anchor when no counter order rests
// within 5 %); Rule 2 only reports orders that push |TNP| beyond six times the balance. A
// failed read of the symbol's open orders refuses the order instead of granting the exception.

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"
#include "trading_engine/order_cycle.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

struct RiskCheck {
  std::string symbol;
  std::string side;
  double quantity = 0;
  double price = 0;
  std::optional<records::FuturesSymbolPosition> position;
  double total_balance = 0;
  double total_net_position = 0;
};

// 100 for 0 or 1 tracked symbols, then 50, 45, 40, 35 and 30 from 6 on.
double risk_cap_percent(std::size_t tracked_count);

// Allow (a value) or the refusal's reason (the error).
runtime::Task<Status> check_portfolio_risk(std::shared_ptr<TradingEngine> engine, RiskCheck check,
                                           const PositionsBySymbol& positions_by_symbol);

}  // namespace quorvel::trading_engine
