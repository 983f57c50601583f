#pragma once
// The trading commands that change what is on the exchange at once: the replacement of an
// open order (modify_futures_order), the panic actions (panic_close_all_orders,
// panic_close_all_positions), and the precision reads the interface rounds with
// (get_all_asset_precisions, preload_asset_precisions, get_asset_precision).

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::desktop::trading {

// The new order's client order id: the one given when it holds more than white space (the
// placement sends it trimmed), else a manual order's own ("quor_man_<ms>_<n>").
std::string replacement_client_order_id(const std::optional<std::string>& given, std::int64_t now_ms);

void register_trading_order_change_commands();

}  // namespace quorvel::desktop::trading
