#pragma once
// The arithmetic of the profit harvest and its replenishment: the wave kinds with their
// thresholds, cooldowns and slice ratios, the dynamic slice, the choice of winners and the
// allocation of the slice among them, the order quantities and the bias of the book. Pure
// functions of their arguments, so the passes stay readable and the numbers can be tested
// on their own.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/core/autonomous/position_math.hpp"
#include "records/market_data.hpp"
#include "records/position.hpp"
#include "trading_engine/balance_history.hpp"

namespace quorvel::core::harvest {

// The smallest order the harvest and the replenishment place (USDT), and the slice floor
// below which a 20 % cap cannot reach it.
inline constexpr double kMinOrderNotional = 5.5;
inline constexpr double kMinCapNotional = 5.45;
// Share of a position the harvest may take at most.
inline constexpr double kMaxSliceOfPosition = 0.2;
// Step size assumed when the symbol's filters cannot be read.
inline constexpr double kFallbackStep = 0.001;

// One of the five profit waves.
struct WaveKind {
  std::string_view type_name;
  std::string_view label;
  double base_threshold = 0;
  std::int64_t base_cooldown_secs = 0;
  double slice_high = 0;
  double slice_low = 0;
};
// The wave of the detector's index (an index past the table gives the last wave).
const WaveKind& wave_kind(std::size_t index);

// clamp((scale - 5) * 0.25, -1, 1): how far a 1..9 user scale leans from its middle.
double scale_lean(double scale);
// The gain a wave must reach: the base threshold scaled by the timing lean (0.55 to 1.45).
double harvest_threshold(double tp_timing_scale, std::size_t wave_index);
// The cooldown a harvest arms: the wave's base cooldown scaled by the timing lean, rounded,
// at least 45 s.
std::int64_t harvest_cooldown_secs(double tp_timing_scale, std::size_t wave_index);

struct HarvestSlice {
  double min_24h = 0;
  double max_24h = 0;
  double position_ratio = 0;
  double harvest_ratio = 0;
};
// Where the balance stands in its last 24 hours decides the share of the balance to take:
// near the day's low the wave's low ratio, near the high its high ratio, scaled by the power
// lean and kept within 1.5 % to 20 %.
HarvestSlice compute_harvest_slice(double balance, const trading_engine::BalanceHistory& history,
                                   std::size_t wave_index, std::int64_t now_ms, double tp_power_scale);

struct HarvestCandidate {
  std::string symbol;
  double price = 0;
  double quantity = 0;
  double notional = 0;
};
// The candidates worth a slice: a 20 % share of the position must reach the minimum order.
std::vector<HarvestCandidate> select_harvest_winners(const std::vector<HarvestCandidate>& candidates);

struct HarvestAllocation {
  std::string symbol;
  double price = 0;
  double allocated = 0;  // USDT
  double quantity = 0;   // the position's quantity on the bias side
};
// Shares the slice among the winners by notional, each capped at 20 % of its position and
// raised to the minimum order where the cap allows it.
std::vector<HarvestAllocation> allocate_harvest(const std::vector<HarvestCandidate>& winners, double slice_usdt);

// The quantity of one harvest order (0: skip): the allocation in units, rounded up to the
// step, never more than 20 % of the position; raised to the minimum order when the 20 % cap
// allows it.
double harvest_order_quantity(double position_qty, double allocated, double price, double step);

// The share of a harvested quantity bought back: 0.35 scaled by the power lean (0.245 to 0.455).
double replenish_ratio(double tp_power_scale);
// The quantity of one buy-back (0: skip): the target rounded up to the step, raised to the
// minimum order but never beyond the harvested quantity.
double replenish_order_quantity(double target, double live_price, double step, double harvested_qty);

// "/checked/futures" of the assets document: string entries normalised, blanks and repeats
// dropped, at most 6, in document order.
std::vector<std::string> checked_futures_symbols(const nlohmann::json& assets);

using Tickers = std::map<std::string, records::TickerSnapshot>;

// The ticker's last price under the normalised symbol; 0 when there is none.
double last_price(const Tickers& tickers, std::string_view symbol);
// Sum of last price x (long - short) over the positions with a positive last price (USD).
double total_net_position(const std::vector<records::FuturesSymbolPosition>& positions, const Tickers& tickers);

// The side the harvest reduces: the wave's starting net position when it is at least 1 USD
// either way, else the current one, else the larger notional side of the checked symbols
// (SHORT on a tie). "LONG" or "SHORT".
std::string harvest_bias(double start_net_position, double current_net_position,
                         const std::vector<std::string>& checked,
                         const std::vector<records::FuturesSymbolPosition>& positions, const Tickers& tickers);

// The checked symbols with a position on the bias side at least +0.30 % in profit (when its
// entry is known), in checked order.
std::vector<HarvestCandidate> harvest_candidates(const std::vector<std::string>& checked,
                                                 const std::vector<records::FuturesSymbolPosition>& positions,
                                                 const Tickers& tickers, std::string_view bias);

// True when an order must not go at `live`: no price, or more than 1.5 % away from the price
// the pass decided on.
bool price_slipped(double live, double reference);

// "<prefix><base asset>_<epoch seconds mod 1,000,000>".
std::string autonomous_order_id(std::string_view prefix, std::string_view symbol, std::int64_t now_secs);

}  // namespace quorvel::core::harvest
