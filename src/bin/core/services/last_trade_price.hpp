#pragma once
// The refresh of the account's recent trades per symbol: kept in the core's executed-orders
// cache and merged into the trade guard's last trade prices. In paper mode the trades come
// from the paper account, so no exchange request is made.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "bin/core/core_state.hpp"
#include "binance/transport/client.hpp"
#include "paper_trading/account.hpp"
#include "records/trade.hpp"
#include "runtime/task.hpp"

namespace quorvel::core {

// For each symbol in turn: its newest trades (at most `limit`, merged per order, oldest first)
// replace the symbol's entry of `executed_orders` and are merged into the trade guard of the
// current mode ("🎯 [Core] Updated P_last for <symbol>: <side> @ <price> (time: <t>)" for the
// newest one). A symbol whose trades cannot be read keeps its entry and is reported as
// "⚠️ [Core] Failed to fetch user trades for <symbol>: <cause>".
runtime::Task<void> refresh_last_trade_price(
    std::uint32_t limit, binance::BinanceClient client, std::vector<std::string> symbols,
    SharedLocked<std::map<std::string, std::vector<records::MergedTrade>>> executed_orders,
    paper_trading::PaperAccount paper, bool paper_mode);

}  // namespace quorvel::core
