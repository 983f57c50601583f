#pragma once
// Demo market shapes for the opportunity scanner: 100 four-hour candles that its rules read
// as a clear long (a sell-off into oversold) or short (a rally into overbought) signal, with a
// 24 h quote volume above every tier's minimum. Shared by the simulator program's --trend
// option and the test that checks the shapes against the scanner's analysis.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/net/exchange_sim.hpp"

namespace quorvel::testing {

// up: the scanner calls for a long; down: for a short.
enum class SimTrend { up, down };

struct SimTrendOption {
  std::string symbol;
  SimTrend trend = SimTrend::up;
};

inline constexpr std::size_t kTrendCandles = 100;
// Quote volume of each candle at the last close: six candles make 60 M USDT a day.
inline constexpr double kTrendCandleQuote = 10'000'000;

// "SOLUSDT:up" or "DOGEUSDT:down"; nullopt for anything else.
std::optional<SimTrendOption> parse_sim_trend(std::string_view text);

// Oldest first, the last closing at `last_close`: a steady 1 % a candle, then two 10 %
// candles, falling for up and rising for down, so that the last close lies beyond its
// Bollinger band even when the open candle after it moves a few percent either way.
std::vector<SimCandle> trend_candles(double last_close, SimTrend trend);

// Seeds the candles on the futures market, ending at the symbol's current price.
// False when the market does not list the symbol.
bool seed_trend(ExchangeSim& sim, const std::string& symbol, SimTrend trend);

}  // namespace quorvel::testing
