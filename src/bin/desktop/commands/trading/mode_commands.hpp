#pragma once
// The account set-up commands of the trading family: the futures position mode (read,
// switch, and a readable diagnosis with the stored keys), the connection test, and the USDT
// TRC20 deposit address. Each signs with a snapshot of the keys it chose, taken at its start.

#include <string_view>

namespace quorvel::desktop::trading {

// True when a secret typed in the deposit form means "keep the stored secret": after Unicode
// white space is trimmed, the empty text, exactly 32 U+2022 bullets (the masked display) or
// exactly "__KEEP_EXISTING__".
bool is_keep_existing_secret(std::string_view secret);

// Registers get_futures_position_mode, set_futures_position_mode, debug_position_mode,
// test_binance_connection and fetch_binance_trc20_deposit_address.
void register_trading_mode_commands();

}  // namespace quorvel::desktop::trading
