#pragma once
// The engine as the event broker sees it: the broker books each fill in the engine and has the
// engine's fast missing-order check replenish the symbol half a second later. The check runs
// as an automatic trigger (it respects the bot's switches) and creates through the same
// one-per-symbol-and-side guard as the counter order, the scan and the order cycle.

#include <memory>

#include "event_broker/event_broker.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

std::shared_ptr<event_broker::FillEngine> make_fill_engine(std::shared_ptr<TradingEngine> engine);

}  // namespace quorvel::trading_engine
