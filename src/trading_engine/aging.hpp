#pragma once
// The aging order updater's entry: the leading bot order of a side, which the sweep hands
// over each cycle. Repricing and reposting aged orders is not part of this engine yet, so a
// leader is always kept as it stands (false: not replaced).

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "records/futures_order.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"
#include "trading_engine/order_cycle.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

struct AgingRequest {
  records::FuturesOrder leader;
  std::string side;
  double current_price = 0;
  double tick_size = 0;
  double step_size = 0;
  std::optional<records::FuturesSymbolPosition> position;
  double total_balance = 0;
  double total_net_position = 0;
};

// True when the leader was replaced; an error ends the sweep.
runtime::Task<Result<bool>> update_aging_order(std::shared_ptr<TradingEngine> engine, AgingRequest request,
                                               const PositionsBySymbol& positions_by_symbol);

}  // namespace quorvel::trading_engine
