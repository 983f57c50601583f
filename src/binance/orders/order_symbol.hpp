#pragma once
// The symbol check of the desktop program's order commands: after normalisation a symbol
// is 2 to 32 of A-Z and 0-9, or no request is made for it.

#include <string_view>

namespace quorvel::binance {

bool is_order_symbol(std::string_view normalized);

}  // namespace quorvel::binance
