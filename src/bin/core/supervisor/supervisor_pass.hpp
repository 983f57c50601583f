#pragma once
// One pass of the core's supervisor as its closing steps receive it: what the first steps
// read (tickers, balance, open orders, positions) under the configuration copied once at
// the pass's start. The copy's paper flag decides paper or live for the whole pass.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bin/core/startup/config.hpp"
#include "bin/core/core_state.hpp"
#include "records/futures_order.hpp"
#include "records/market_data.hpp"
#include "records/position.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

struct SupervisorPass {
  std::uint64_t tick = 0;  // the first pass is 1
  CoreConfig config;       // copied once, at the pass's start
  std::map<std::string, records::TickerSnapshot> tickers;  // exchange symbol -> 24-hour ticker
  double balance = 0;      // the pass's total balance, USDT
  std::vector<records::FuturesOrder> open_orders;             // as held after the pass's refresh
  std::vector<records::FuturesSymbolPosition> positions;      // as held after the pass's refresh
};

// The pass's closing steps: the market and position views, the status document, the tray,
// the state push and the heartbeat. Never fails; a failed push costs one line.
runtime::Task<void> publish_supervisor_status(std::shared_ptr<CoreState> state, SupervisorPass pass);

}  // namespace quorvel::core
