// The scanner's analysis of one whole scan: the indicator snapshot and the direction matches
// of 150 symbols with 100 four-hour candles each (what a scan computes once its candles are
// in). Target: under 5 ms on one core.

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "opportunity_scanner/indicators.hpp"
#include "opportunity_scanner/tiers.hpp"

namespace {

using namespace quorvel;

// 100 candles per symbol: a wave with a drift and a volume that varies, different per symbol.
std::vector<std::vector<records::Kline>> make_universe() {
  std::vector<std::vector<records::Kline>> out;
  int n = 0;
  for (const auto& tier : opportunity_scanner::symbol_tiers()) {
    for (const std::string& symbol : tier.symbols) {
      std::vector<records::Kline> candles;
      double close = 100.0 + n;
      for (int i = 0; i < 100; ++i) {
        records::Kline k;
        k.symbol = symbol;
        k.openTime = 1'700'000'000'000 + i * 14'400'000LL;
        k.closeTime = k.openTime + 14'399'999;
        k.open = close;
        close *= 1.0 + 0.02 * std::sin(0.3 * i + n) + 0.001 * ((n % 7) - 3);
        k.close = close;
        k.high = std::max(k.open, k.close) * 1.004;
        k.low = std::min(k.open, k.close) * 0.996;
        k.volume = 1000.0 + 400.0 * std::cos(0.5 * i + n);
        k.isClosed = true;
        candles.push_back(k);
      }
      out.push_back(std::move(candles));
      ++n;
    }
  }
  return out;
}

void BM_ScanAnalysis150x100(benchmark::State& state) {
  const auto universe = make_universe();
  for (auto _ : state) {
    int signals = 0;
    for (const auto& candles : universe) {
      const auto snapshot = opportunity_scanner::compute_indicator_snapshot(candles);
      const int long_matches = opportunity_scanner::count_direction_matches(snapshot, 2e7, "long", 1.5e7);
      const int short_matches = opportunity_scanner::count_direction_matches(snapshot, 2e7, "short", 1.5e7);
      signals += long_matches > 8 || short_matches > 8;
      benchmark::DoNotOptimize(snapshot);
    }
    benchmark::DoNotOptimize(signals);
  }
  state.counters["symbols"] = static_cast<double>(universe.size());
}
BENCHMARK(BM_ScanAnalysis150x100)->Unit(benchmark::kMillisecond);

}  // namespace
