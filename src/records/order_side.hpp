#pragma once
// OrderSide: the side of a grid level, written as "buy" or "sell". Never read.

#include <cstdint>
#include <string_view>

#include "json/writer.hpp"

namespace quorvel::records {

enum class OrderSide : std::uint8_t { buy, sell };

inline std::string_view order_side_name(OrderSide side) {
  return side == OrderSide::buy ? "buy" : "sell";
}

// The JSON text "buy" or "sell" (with its quotes) and nothing around it.
inline void serialize_order_side(json::TextWriter& out, OrderSide side) {
  out.string(order_side_name(side));
}

}  // namespace quorvel::records
