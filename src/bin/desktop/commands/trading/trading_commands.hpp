#pragma once
// The trading command family of the desktop program: orders, their changes and panic
// closes, position mode, history and statistics, market data, streams and the trade export,
// each for the user it names, over the binance/ module. Every command takes the steps of the
// command frame (trading_frame.hpp). Each group registers its commands from its own file;
// register_trading_commands calls them all, once, from the program's start-up.

#include <optional>

#include "runtime/task.hpp"

namespace quorvel::desktop {

struct TradingCommandDeps {
  // The program's runtime, for work a command hands off (none: the dispatcher's executor).
  std::optional<runtime::Executor> executor;
};

void register_trading_commands(TradingCommandDeps deps = {});

}  // namespace quorvel::desktop
