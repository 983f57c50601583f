#pragma once
// The scanner's technical analysis over one symbol's candles (oldest first): RSI, money flow
// index, slow stochastic, Bollinger bands, MACD, a volume spike, six candle patterns, the
// composite 5..95 score and the 0..15 match count of a trade direction. Pure functions: no
// I/O, no shared state; a series too short for an indicator gives its fixed neutral value.
//
// Rounding to two decimals is halves away from zero (std::round of x100). Comparisons with
// a NaN count as false, so a NaN never adds or takes points.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/market_data.hpp"

namespace quorvel::opportunity_scanner {

struct MacdPoint {
  double macd = 0;       // EMA(12) - EMA(26) of the closes
  double signal = 0;     // EMA(9) of macd
  double histogram = 0;  // macd - signal
};

struct BollingerBands {
  double upper = 0;
  double middle = 0;
  double lower = 0;
  double percent_b = 50;  // last close between lower (0) and upper (100), two decimals
};

struct CandlePattern {
  std::string direction;  // "bullish" or "bearish"
  std::string name;       // "Bullish Engulfing", "Hammer", "Double Top", ...
};

// One row per candle from the 21st on: the candle, then its indicators over the candles up
// to it (unrounded except where the indicator rounds itself).
struct IndicatorRow {
  std::string symbol;
  std::int64_t open_time = 0;
  std::int64_t close_time = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
  bool is_closed = false;
  double rsi = 50;
  double mfi = 50;
  double stoch_k = 50;
  double stoch_d = 50;
  double bb_upper = 0;
  double bb_middle = 0;
  double bb_lower = 0;
  double macd = 0;
  double macd_signal = 0;
  double macd_histogram = 0;
  bool volume_spike = false;
};

struct IndicatorSnapshot {
  double rsi = 50;
  double mfi = 50;
  double stoch_k = 50;
  double stoch_d = 50;
  double bb_upper = 0;
  double bb_middle = 0;
  double bb_lower = 0;
  double bb_percent_b = 50;
  double score = 50;  // 5..95, a whole number; 50 without rows
  double macd = 0;    // the last row's, two decimals; 0 without rows
  double macd_signal = 0;
  double macd_histogram = 0;
  bool volume_spike = false;
};

using Candles = std::span<const records::Kline>;

// Halves away from zero.
double round2(double v);

// Seeded with the first value (no simple-average seed); alpha = 2 / (period + 1).
std::vector<double> ema_series(std::span<const double> values, int period);
double money_flow_index(Candles klines, int period);
// Wilder's RSI of the closes.
double relative_strength_index(Candles klines, int period);
std::vector<MacdPoint> macd_series(Candles klines);
// (%K, %D); (50, 50) with fewer than k_period + smooth + d_period candles.
std::pair<double, double> stochastic_oscillator(Candles klines, int k_period, int smooth, int d_period);
BollingerBands bollinger_bands(Candles klines, int period, double width);
std::vector<IndicatorRow> build_indicator_rows(Candles klines);
std::vector<CandlePattern> detect_candle_patterns(std::span<const IndicatorRow> rows);
double composite_score(const IndicatorRow& last, const IndicatorRow* previous,
                       std::span<const CandlePattern> patterns);
IndicatorSnapshot compute_indicator_snapshot(Candles klines);
// Buying conditions for exactly "long", selling conditions for any other text; 0..15.
int count_direction_matches(const IndicatorSnapshot& snapshot, double quote_volume, std::string_view direction,
                            double tier_minimum);

}  // namespace quorvel::opportunity_scanner
