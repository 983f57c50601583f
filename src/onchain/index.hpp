#pragma once
// The on-chain analyzer's arithmetic: the unified index (0 to 100) with its trend figures, and
// the outlook band of an index. Pure functions of their arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/onchain.hpp"

namespace quorvel::onchain {

struct OnChainIndexResult {
  std::int64_t unified_index = 0;
  double whale_share_100 = 50;
  double whale_share_400 = 50;
  double whale_trend = 0;
  double fng_avg_3 = 55;
  double fng_avg_14 = 53;
  double fng_trend = 0;
  double taker_diff = 0;
  double ls_diff = 0;
  std::int64_t current_fng = 0;
  double whale_ratio = 50;
};

// The DeFi total value locked the index counts with while no figure has been read (a fresh
// install, or the service down since the start): the snapshot then keeps none, as no figure is
// shown that was not read, but a TVL term of 0 would put the index some 15 points low.
inline constexpr double kDefiTvlFallback = 175'900'000'000.0;

OnChainIndexResult compute_onchain_index(const std::vector<records::FnGData>& fng,
                                         const std::vector<records::WhaleTx>& whales, double taker_share,
                                         double taker_buy_avg, double long_share, double long_ratio_avg,
                                         double stablecoin_inflow, double defi_tvl);

// The outlook band of the unified index i, the whale trend w and the taker difference d.
records::TrendOutlook compute_trend_outlook(std::int64_t unified_index, double whale_trend, double taker_diff);

// The share of exchange outflow among the first min(count, 100) trades, percent; none when
// neither inflow nor outflow adds up to more than 0.
std::optional<double> whale_outflow_share(const std::vector<records::WhaleTx>& whales, std::size_t first = 100);

// `weight` x fresh + (1 - weight) x old when old is above 0, else fresh; one decimal.
double smooth_whale_ratio(double old_ratio, double fresh, double weight);

// Writes the index result into the snapshot: unifiedIndex, currentFng, the four differences
// and the smoothed whale accumulation ratio (weight 0.2). A figure that is not finite keeps
// the value the snapshot holds.
void store_index_result(records::OnChainData& data, const OnChainIndexResult& index);

// Sets the slot to the value when it is finite; otherwise the slot keeps what it holds. A
// value that is not finite is never stored: the kept file could not hold it.
void store_finite(double& slot, double value);

// Rounding half away from zero (a value too large to have such decimals stays as it is); a
// double to a 64-bit integer, saturating, NaN as 0.
double round_to(double x, int decimals);
std::int64_t to_i64_saturating(double x);

}  // namespace quorvel::onchain
