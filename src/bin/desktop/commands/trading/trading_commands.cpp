#include "bin/desktop/commands/trading/trading_commands.hpp"

#include "bin/desktop/commands/trading/order_change_commands.hpp"
#include "bin/desktop/commands/trading/mode_commands.hpp"
#include "bin/desktop/commands/trading/market_commands.hpp"
#include "bin/desktop/commands/trading/order_commands.hpp"
#include "bin/desktop/commands/trading/trading_history_commands.hpp"

namespace quorvel::desktop {

void register_trading_commands(TradingCommandDeps deps) {
  (void)deps;
  // One line per group of commands, each registered from its own file.
  trading::register_trading_order_commands();
  trading::register_trading_order_change_commands();
  trading::register_trading_mode_commands();
  trading::register_trading_history_commands();
  register_trading_market_commands();
}

}  // namespace quorvel::desktop
