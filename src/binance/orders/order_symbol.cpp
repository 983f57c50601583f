#include "binance/orders/order_symbol.hpp"

namespace quorvel::binance {

bool is_order_symbol(std::string_view normalized) {
  if (normalized.size() < 2 || normalized.size() > 32) return false;
  for (char c : normalized)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace quorvel::binance
