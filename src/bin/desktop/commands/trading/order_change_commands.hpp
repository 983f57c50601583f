#pragma once
// The trading commands that change what is on the exchange at once: the replacement of an
// open order (modify_futures_order), the panic actions (panic_close_all_orders,
// panic_close_all_positions), and the precision reads the interface rounds with
// (get_all_asset_precisions, preload_asset_precisions, get_asset_precision).

namespace quorvel::desktop::trading {

void register_trading_order_change_commands();

}  // namespace quorvel::desktop::trading
