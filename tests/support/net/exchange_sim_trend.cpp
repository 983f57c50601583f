/*
 * Parses a symbol-and-direction text and builds the candle series for a direction; seed_trend
 * anchors the series at the simulator's current futures price, so the seeded history ends exactly
 * where the price stands.
 */
#include "support/net/exchange_sim_trend.hpp"

#include <algorithm>
#include <chrono>

namespace quorvel::testing {

namespace {

constexpr double kStep = 0.01;
constexpr double kPlunge = 0.10;
constexpr std::size_t kPlungeCandles = 2;
constexpr double kWick = 0.002;

}  // namespace

std::optional<SimTrendOption> parse_sim_trend(std::string_view text) {
  // Splits at the last colon, so "A:B:up" gives the symbol "A:B"; ":up" has no symbol and is
  // refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  SimTrendOption out;
  out.symbol = std::string(text.substr(0, colon));
  const std::string_view direction = text.substr(colon + 1);
  if (direction == "up") {
    out.trend = SimTrend::up;
  } else if (direction == "down") {
    out.trend = SimTrend::down;
  } else {
    return std::nullopt;
  }
  return out;
}

std::vector<SimCandle> trend_candles(double last_close, SimTrend trend) {
  // Closes worked back from the last one; the candle before each close opened at the one before.
  std::vector<double> closes(kTrendCandles + 1);
  closes[kTrendCandles] = last_close;
  for (std::size_t i = kTrendCandles; i > 0; --i) {
    // Only i = 99 and i = 100 take the plunge step. Going back from a last close of 100, up gives
    // 110, 121, then 122.21; down gives about 90.91, 82.64, then 81.83.
    const double move = i + kPlungeCandles > kTrendCandles ? kPlunge : kStep;
    closes[i - 1] = trend == SimTrend::up ? closes[i] * (1 + move) : closes[i] / (1 + move);
  }
  // The same base volume in every candle, so the money flow follows the price alone.
  const double volume = kTrendCandleQuote / last_close;
  std::vector<SimCandle> out;
  out.reserve(kTrendCandles);
  for (std::size_t i = 1; i <= kTrendCandles; ++i) {
    const double open = closes[i - 1];
    const double close = closes[i];
    SimCandle k;
    k.high = std::max(open, close) * (1 + kWick);
    k.low = std::min(open, close) * (1 - kWick);
    k.close = close;
    k.volume = volume;
    out.push_back(k);
  }
  return out;
}

bool seed_trend(ExchangeSim& sim, const std::string& symbol, SimTrend trend) {
  const double price = sim.price(SimMarket::futures, symbol);
  // Written as a negation so that NaN is refused along with zero; trend_candles divides by this
  // price.
  if (!(price > 0)) return false;
  return sim.seed_candles(symbol, std::chrono::hours(4), trend_candles(price, trend));
}

}  // namespace quorvel::testing
