#pragma once
// The order entry commands: create_futures_limit_order (the user's side and position side
// as given), create_futures_limit_order_smart (from a trading direction, with the volume
// ceiling for automatic orders, the 5 USDT minimum value, or the quantity kept as asked for a
// replacement, and the 3 s duplicate filter) and create_futures_market_order (always futures,
// the exchange's answer as it is); every order goes out with a client order id carrying the
// badge of what it does (manual, or close for an order that can only reduce); and the
// clock and market commands get_server_time, get_binance_server_time and set_market_type.
// Every order signs with the keys and the market taken when its command started.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::trading {

// The STRICT-BLOCK volume ceiling of automatic smart limit orders on symbols the user does
// not follow closely; what it reads of the command's arguments.
struct VolumeCeilingOrder {
  std::string symbol;     // as received, for the text
  bool buy = false;       // the trading direction
  double quantity = 0;
  double price = 0;
  bool symbol_checked = false;
  bool manual_source = false;
  std::optional<std::string> position_side;
  std::optional<double> upper_volume_limit;
  std::optional<std::string> client_order_id;
};

// The refusal text when the order's value (quantity x price) is above a tenth of the upper
// volume limit (160 USDT for a buy, 190 for a sell unless given) by more than 0.1; none when
// the ceiling does not apply (a followed symbol, a hand-entered order, a closing order, a
// client order id beginning "C_" or "c_") or is kept.
std::optional<std::string> volume_ceiling_refusal(const VolumeCeilingOrder& order);

// A buy direction: "buy" (ASCII letters in any case) or "ALIŞ" with A, L and I in any case
// and the final letter exactly "Ş".
bool is_buy_direction(std::string_view direction);

// The trading direction of a smart order, read trimmed: true for a buy direction
// (is_buy_direction), false for "SELL" or "SATIŞ" in any case, none for anything else.
std::optional<bool> trading_direction(std::string_view direction);
// "Invalid direction: \"<direction>\" (expected buy or ALIŞ, SELL or SATIŞ)".
std::string invalid_direction_text(std::string_view direction);

// An order that can only reduce a position: reduce-only, or a hedge close (SELL of the LONG
// leg, BUY of the SHORT leg; any case).
bool closes_position(std::string_view side, const std::optional<std::string>& position_side, bool reduce_only);

void register_trading_order_commands();

}  // namespace quorvel::desktop::trading
