#pragma once
// Order value arithmetic: prices and quantities brought to a symbol's tick and step sizes and
// written as request text, a too-small quantity raised to the 5 USDT minimum order value,
// and the duplicate guard that refuses the same order twice within 3 s and 0.3 %.

#include <string>
#include <string_view>

#include "binance/transport/client.hpp"

namespace quorvel::binance {

inline constexpr double kMinNotional = 5.0;
inline constexpr std::int64_t kDedupeWindowMs = 2999;  // inclusive
inline constexpr double kDedupePriceTolerance = 0.003;

// Decimals of a step: for a power of ten, round(-log10(step)) half away from zero, at most 8
// (0.01: 2, 1e-10: 8; 0 for a whole-unit step); for any other step the digits after the point
// of its shortest text, however many (0.05: 2, 0.25: 2, 0.5: 1, 2.5: 1, 2.5e-8: 9).
int step_decimals(double step);

// The nearest whole multiple of the step (half away from zero), cleaned of floating-point
// noise. Power-of-ten and whole-unit steps are computed on doubles; other steps (0.05, 0.25)
// in exact decimal on the shortest texts of value and step, so 1.15 on 0.05 stays 1.15,
// 1.25 on 0.25 stays 1.25 and 3.7e-8 on 2.5e-8 is 2.5e-8 (the step's own decimals, however
// many). A value that is not a positive finite number, or a step <= 0, is returned unchanged.
double round_to_step(double value, double step);

// The value floored to a multiple of the step: never more than asked (a spot sale of the free
// balance, a replacement's quantity). The value itself for a step of 0 or less.
double floor_to_step(double value, double step);

// The value written with the step's decimals, trailing zeros removed ("0.5", "1235", "0",
// "16.75" on a step of 0.25).
std::string format_to_step(double value, double step);

// The quantity itself when quantity * price reaches 5; otherwise the smallest multiple of
// the step whose value reaches 5 (a whole number of units when the step is not a positive
// finite number). The price must be positive and finite. `symbol` is for the log line only.
double ensure_min_notional(std::string_view symbol, double price, double quantity, double step);

// True when an order under `key` with a price within 0.3 % was recorded at most 2999 ms ago
// (the caller then refuses to send it); otherwise records (now, price) under the key. Entries
// older than the window are dropped as the map is visited.
bool check_server_dedupe(const BinanceClient& client, std::string_view key, double price);

}  // namespace quorvel::binance
