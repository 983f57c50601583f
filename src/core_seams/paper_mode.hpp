#pragma once
// Paper mode never sends a real order: where paper trading is on but no paper account is
// there to take an order, the order fails with this text instead of going to the exchange.

#include <string_view>

namespace quorvel::core_seams {

inline constexpr std::string_view kPaperAccountNotLoaded = "Paper account not loaded";

}  // namespace quorvel::core_seams
