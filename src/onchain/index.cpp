#include "onchain/index.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::onchain {

double round_to(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // A value too large to have the decimals stays as it is (x * scale could overflow).
  if (!(std::fabs(x) * scale < 1e15)) return x;
  return std::round(x * scale) / scale;
}

void store_finite(double& slot, double value) {
  if (std::isfinite(value)) slot = value;
}

std::int64_t to_i64_saturating(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

namespace {

double mean_of_first(const std::vector<records::FnGData>& fng, std::size_t n) {
  n = std::min(n, fng.size());
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(fng[i].value);
  return sum / static_cast<double>(n);
}

struct Flows {
  double in = 0;
  double out = 0;
};

Flows flows_of_first(const std::vector<records::WhaleTx>& whales, std::size_t n) {
  Flows f;
  n = std::min(n, whales.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (whales[i].flowType == "inflow") f.in += whales[i].valueUsd;
    else if (whales[i].flowType == "outflow") f.out += whales[i].valueUsd;
  }
  return f;
}

double share_or_50(const Flows& f) { return f.in + f.out > 0 ? f.out / (f.in + f.out) * 100 : 50; }

double clamp100(double x) { return std::clamp(x, 0.0, 100.0); }

}  // namespace

OnChainIndexResult compute_onchain_index(const std::vector<records::FnGData>& fng,
                                         const std::vector<records::WhaleTx>& whales, double taker_share,
                                         double taker_buy_avg, double long_share, double long_ratio_avg,
                                         double stablecoin_inflow, double defi_tvl) {
  OnChainIndexResult r;
  if (!fng.empty()) {
    r.fng_avg_3 = mean_of_first(fng, 3);
    r.fng_avg_14 = mean_of_first(fng, 14);
  }
  r.whale_share_100 = share_or_50(flows_of_first(whales, 100));
  r.whale_share_400 = share_or_50(flows_of_first(whales, 400));

  const double level = r.fng_avg_14 * 0.15 + r.whale_share_400 * 0.20 +
                       clamp100((taker_buy_avg - 45) * 10) * 0.20 + clamp100((long_ratio_avg - 45) * 10) * 0.15 +
                       clamp100(defi_tvl / 150'000'000'000.0 * 100) * 0.15 +
                       clamp100(stablecoin_inflow / 200'000'000.0 * 100) * 0.15;
  const double momentum = std::clamp(std::clamp(0.3 * (r.fng_avg_3 - r.fng_avg_14), -5.0, 5.0) +
                                         std::clamp(0.2 * (r.whale_share_100 - r.whale_share_400), -5.0, 5.0) +
                                         std::clamp(0.8 * (taker_share - taker_buy_avg), -4.0, 4.0) +
                                         std::clamp(0.8 * (long_share - long_ratio_avg), -4.0, 4.0),
                                     -8.0, 8.0);
  const double index = std::round(momentum + level);
  r.unified_index = std::isnan(index) ? 0 : to_i64_saturating(std::clamp(index, 0.0, 100.0));
  r.whale_trend = r.whale_share_100 - r.whale_share_400;
  r.fng_trend = r.fng_avg_3 - r.fng_avg_14;
  r.taker_diff = taker_share - taker_buy_avg;
  r.ls_diff = long_share - long_ratio_avg;
  r.current_fng = to_i64_saturating(std::round(r.fng_avg_3));
  r.whale_ratio = round_to(r.whale_share_100, 1);
  return r;
}

records::TrendOutlook compute_trend_outlook(std::int64_t i, double w, double d) {
  auto band = [](const char* name, const char* color, const char* css) {
    records::TrendOutlook o;
    o.label = std::string("onchain_outlook_") + name + "_lbl";
    o.color = color;
    o.class_ = css;
    o.desc = std::string("onchain_outlook_") + name + "_desc";
    return o;
  };
  if (i >= 80) return band("strong_bull", "#00D4AA", "strong-buy");
  if (i >= 66) return band("bull", "#00D4AA", "buy");
  if (i < 20) return band("strong_bear", "#EF4444", "strong-sell");
  if (i < 36) return band("bear", "#EF4444", "sell");
  // A comparison with NaN is false, so such a value falls through to the flat band.
  if (w < -3 || d < -0.4) return band("neutral_down", "#FFD93D", "neutral");
  if (w > 3 || d > 0.4) return band("neutral_up", "#FFD93D", "neutral");
  return band("neutral_flat", "#FFD93D", "neutral");
}

std::optional<double> whale_outflow_share(const std::vector<records::WhaleTx>& whales, std::size_t first) {
  const Flows f = flows_of_first(whales, first);
  if (!(f.in + f.out > 0)) return std::nullopt;
  return f.out / (f.in + f.out) * 100;
}

double smooth_whale_ratio(double old_ratio, double fresh, double weight) {
  const double mixed = old_ratio > 0 ? weight * fresh + (1 - weight) * old_ratio : fresh;
  return round_to(mixed, 1);
}

void store_index_result(records::OnChainData& data, const OnChainIndexResult& index) {
  data.unifiedIndex = index.unified_index;
  data.currentFng = index.current_fng;
  store_finite(data.whaleDiff, index.whale_trend);
  store_finite(data.takerDiff, index.taker_diff);
  store_finite(data.fngDiff, index.fng_trend);
  store_finite(data.lsDiff, index.ls_diff);
  store_finite(data.whaleAccumulationRatio, smooth_whale_ratio(data.whaleAccumulationRatio, index.whale_ratio, 0.2));
}

}  // namespace quorvel::onchain
