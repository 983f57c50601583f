#pragma once
// One uniform form for the open orders and positions the safe uninstall shows, whatever the
// record form they came in (exchange-style camelCase records with numbers as text, or the
// per-symbol hedge records with both sides in one). Pure; never fails.

#include <nlohmann/json.hpp>

namespace quorvel::core_client {

// Each open order as {orderId, price, qty, side, status, symbol, type}; what is not an open
// order (no symbol, a status other than NEW, OPEN, PARTIALLY_FILLED or empty) is dropped.
// A value that is not an array gives [].
nlohmann::json normalize_core_order(const nlohmann::json& list);

// Each side held above 0.000001 as {entryPrice, liqPrice, qty, side, symbol}: a hedge
// record's long side, then its short side; a net position with its own side text.
nlohmann::json normalize_core_position(const nlohmann::json& list);

}  // namespace quorvel::core_client
