#pragma once
// Position sizing: the account's total net position (TNP, signed USDT, long positive), the
// dynamic volume limit (a side's notional shrunk in tiers as |TNP| grows against the balance,
// one tier more when the funding rate leans with the exposure) and the position side of a new
// order in hedge mode (close the opposite position, clamped to it when the excess is small,
// or open a new one). Pure functions; the funding rate is the market barometer's reading.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/market_data.hpp"
#include "records/position.hpp"

namespace quorvel::trading_engine {

// Normalized symbol -> 24-hour ticker, as get_all_tickers gives it.
using TickerMap = std::map<std::string, records::TickerSnapshot>;

// Σ (long_qty − short_qty) × price: the ticker price when above 0, else the entry price of
// the leg the position leans to, else the long entry, else max(short entry, 1).
double calculate_total_net_position(const std::vector<records::FuturesSymbolPosition>& positions,
                                    const TickerMap& tickers);

struct ScaledNotional {
  double limit = 0;   // the dynamic volume limit, USDT
  double factor = 1;  // the scale applied
};

// The tier of |TNP| / TB: 0 below 0.5, 1 below 1, 2 below 2, ... 7 at 6 or more (or NaN).
int notional_tier(double ratio);
// The scale of a tier: 1, 2/3, 1/2, 1/3, 1/4, 1/5, 1/6, 1/8.
double notional_tier_factor(int tier);

// With the barometer's average funding rate (average_funding_rate()).
ScaledNotional scale_order_notional(double notional, double total_balance, double total_net_position,
                                    bool is_reducing);
// With a funding rate given.
ScaledNotional scale_order_notional_at(double notional, double total_balance, double total_net_position,
                                       bool is_reducing, double funding_rate);

struct ResolvedSide {
  double quantity = 0;
  std::optional<std::string> position_side;  // none (one-way), "LONG" or "SHORT"
};

// In one-way mode (hedge false) the target and no position side. In hedge mode a BUY closes a
// short (a SELL a long) when the target fits the opposite leg, or exceeds it by at most 10 %
// (then clamped to that leg on the step); otherwise it opens its own side.
ResolvedSide resolve_position_side(std::string_view symbol, std::string_view side, double target_qty,
                                   double step_size, const std::optional<records::FuturesSymbolPosition>& position,
                                   bool hedge_mode);

}  // namespace quorvel::trading_engine
