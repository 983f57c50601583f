#include "opportunity_scanner/indicators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quorvel::opportunity_scanner {
namespace {

constexpr int kRsiPeriod = 14;
constexpr int kMfiPeriod = 14;
constexpr int kStochK = 14;
constexpr int kStochSmooth = 3;
constexpr int kStochD = 3;
constexpr int kBollingerPeriod = 20;
constexpr double kBollingerWidth = 2.0;
constexpr std::size_t kFirstRow = 20;       // candles before the first row
constexpr std::size_t kSpikeWindow = 30;    // candles the spike compares with
constexpr double kSpikeFactor = 1.8;
constexpr std::size_t kPatternRows = 20;    // rows a pattern needs
// What an average loss of 0 gives: 100 - 100 / (1 + 100), as if the gains were 100 times the losses.
constexpr double kNoLossRsi = 99.00990099009901;

double clamp(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;  // NaN stays NaN
}

double typical_price(const records::Kline& k) { return (k.high + k.low + k.close) / 3.0; }

// The volume of candle `i` against the mean of the up to 30 before it.
bool is_volume_spike(Candles klines, std::size_t i) {
  const std::size_t count = std::min(i, kSpikeWindow);
  if (count == 0) return false;
  double sum = 0;
  for (std::size_t j = i - count; j < i; ++j) sum += klines[j].volume;
  return klines[i].volume >= kSpikeFactor * (sum / static_cast<double>(count));
}

// %K and %D: below 0 gives 0, above 100 exactly 100, otherwise two decimals.
double stochastic_bound(double v) {
  if (v < 0) return 0;
  if (v > 100) return 100;
  return round2(v);
}

}  // namespace

double round2(double v) { return std::round(v * 100.0) / 100.0; }

std::vector<double> ema_series(std::span<const double> values, int period) {
  std::vector<double> out;
  if (values.empty()) return out;
  out.reserve(values.size());
  const double alpha = 2.0 / (static_cast<double>(period) + 1.0);
  double previous = values[0];
  out.push_back(previous);
  for (std::size_t i = 1; i < values.size(); ++i) {
    previous = previous * (1.0 - alpha) + values[i] * alpha;
    out.push_back(previous);
  }
  return out;
}

namespace {

// The money flow of candle i against the one before it: (positive, negative); (0, 0) for the
// first candle and for an unchanged typical price.
std::pair<double, double> money_flow_at(Candles klines, std::size_t i) {
  if (i == 0) return {0.0, 0.0};
  const double tp = typical_price(klines[i]);
  const double before = typical_price(klines[i - 1]);
  const double raw = tp * klines[i].volume;
  if (tp > before) return {raw, 0.0};
  if (tp < before) return {0.0, raw};
  return {0.0, 0.0};
}

// MFI from the flows of the comparisons [from, to), summed in order.
double mfi_of_flows(const std::vector<std::pair<double, double>>& flows, std::size_t from, std::size_t to) {
  double positive = 0;
  double negative = 0;
  for (std::size_t i = from; i < to; ++i) {
    positive += flows[i].first;
    negative += flows[i].second;
  }
  if (negative == 0) return 100.0;
  return round2(clamp(100.0 - 100.0 / (1.0 + positive / negative), 0.0, 100.0));
}

// Raw %K of the k candles ending at `end`: 50 when the highest high equals the lowest low.
double raw_percent_k(Candles klines, std::size_t end, std::size_t k) {
  double hh = -std::numeric_limits<double>::infinity();
  double ll = std::numeric_limits<double>::infinity();
  for (std::size_t j = end + 1 - k; j <= end; ++j) {
    hh = std::max(hh, klines[j].high);
    ll = std::min(ll, klines[j].low);
  }
  return hh == ll ? 50.0 : (klines[end].close - ll) / (hh - ll) * 100.0;
}

// (%K, %D) from the smooth + d raw values that end at the last candle.
std::pair<double, double> stochastic_of_raw(const double* raw, std::size_t s, std::size_t d) {
  // Means of each run of `smooth` raw values (on the stack for the usual sizes: every row asks).
  constexpr std::size_t kOnStack = 32;
  std::array<double, kOnStack> smoothed_stack;
  std::vector<double> smoothed_heap;
  double* smoothed = smoothed_stack.data();
  if (s + d > kOnStack) {
    smoothed_heap.resize(s + d);
    smoothed = smoothed_heap.data();
  }
  std::size_t count = 0;
  for (std::size_t last = s - 1; last < s + d; ++last) {
    double sum = 0;
    for (std::size_t j = last + 1 - s; j <= last; ++j) sum += raw[j];
    smoothed[count++] = sum / static_cast<double>(s);
  }
  const double percent_k = smoothed[count - 1];
  double percent_d = 50.0;
  const std::size_t take = std::min(d, count);
  if (take > 0) {
    double sum = 0;
    for (std::size_t j = count - take; j < count; ++j) sum += smoothed[j];
    percent_d = sum / static_cast<double>(take);
  }
  return {stochastic_bound(percent_k), stochastic_bound(percent_d)};
}

}  // namespace

double money_flow_index(Candles klines, int period) {
  const std::size_t n = klines.size();
  if (period < 1 || n < static_cast<std::size_t>(period) + 1) return 50.0;
  std::vector<std::pair<double, double>> flows(n);
  for (std::size_t i = n - static_cast<std::size_t>(period); i < n; ++i) flows[i] = money_flow_at(klines, i);
  return mfi_of_flows(flows, n - static_cast<std::size_t>(period), n);
}

namespace {

// Wilder's RSI of every prefix of the series: out[i] is the RSI of the candles 0..i. One pass,
// with the same operations in the same order as a separate run over each prefix, so every
// value equals relative_strength_index of that prefix.
std::vector<double> rsi_of_prefixes(Candles klines, int period) {
  const std::size_t n = klines.size();
  std::vector<double> out(n, 50.0);
  if (period < 1 || n < static_cast<std::size_t>(period) + 1) return out;
  const auto p = static_cast<std::size_t>(period);
  double avg_gain = 0;
  double avg_loss = 0;
  auto change_at = [&](std::size_t i) { return klines[i].close - klines[i - 1].close; };
  auto value = [&] {
    double rsi = kNoLossRsi;
    if (avg_loss != 0) rsi = 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
    return round2(clamp(rsi, 0.0, 100.0));
  };
  for (std::size_t i = 1; i <= p; ++i) {
    const double c = change_at(i);
    if (c > 0) {
      avg_gain += c;
    } else {
      avg_loss += std::fabs(c);
    }
  }
  avg_gain /= static_cast<double>(period);
  avg_loss /= static_cast<double>(period);
  out[p] = value();
  for (std::size_t i = p + 1; i < n; ++i) {
    const double c = change_at(i);
    const double gain = c > 0 ? c : 0.0;
    const double loss = c > 0 ? 0.0 : std::fabs(c);
    avg_gain = (avg_gain * (period - 1) + gain) / period;
    avg_loss = (avg_loss * (period - 1) + loss) / period;
    out[i] = value();
  }
  return out;
}

}  // namespace

double relative_strength_index(Candles klines, int period) {
  if (klines.empty()) return 50.0;
  return rsi_of_prefixes(klines, period).back();
}

std::vector<MacdPoint> macd_series(Candles klines) {
  std::vector<double> closes;
  closes.reserve(klines.size());
  for (const auto& k : klines) closes.push_back(k.close);
  const std::vector<double> fast = ema_series(closes, 12);
  const std::vector<double> slow = ema_series(closes, 26);
  std::vector<double> macd(closes.size());
  for (std::size_t i = 0; i < closes.size(); ++i) macd[i] = fast[i] - slow[i];
  const std::vector<double> signal = ema_series(macd, 9);
  std::vector<MacdPoint> out(closes.size());
  for (std::size_t i = 0; i < closes.size(); ++i) {
    out[i].macd = macd[i];
    out[i].signal = signal[i];
    out[i].histogram = macd[i] - signal[i];
  }
  return out;
}

std::pair<double, double> stochastic_oscillator(Candles klines, int k_period, int smooth, int d_period) {
  const std::size_t n = klines.size();
  if (k_period < 1 || smooth < 1 || d_period < 1) return {50.0, 50.0};
  const auto k = static_cast<std::size_t>(k_period);
  const auto s = static_cast<std::size_t>(smooth);
  const auto d = static_cast<std::size_t>(d_period);
  if (n < k + s + d) return {50.0, 50.0};

  std::vector<double> raw(s + d);
  for (std::size_t i = 0; i < s + d; ++i) raw[i] = raw_percent_k(klines, n - (s + d) + i, k);
  return stochastic_of_raw(raw.data(), s, d);
}

BollingerBands bollinger_bands(Candles klines, int period, double width) {
  BollingerBands out;
  const std::size_t n = klines.size();
  if (period < 1 || n < static_cast<std::size_t>(period)) return out;
  const auto p = static_cast<std::size_t>(period);
  double sum = 0;
  for (std::size_t i = n - p; i < n; ++i) sum += klines[i].close;
  const double middle = sum / static_cast<double>(period);
  double squares = 0;
  for (std::size_t i = n - p; i < n; ++i) {
    const double dev = klines[i].close - middle;
    squares += dev * dev;
  }
  const double deviation = std::sqrt(squares / static_cast<double>(period));
  out.middle = middle;
  out.upper = middle + width * deviation;
  out.lower = middle - width * deviation;
  const double last = klines[n - 1].close;
  out.percent_b = out.upper == out.lower
                      ? 50.0
                      : round2(clamp((last - out.lower) / (out.upper - out.lower) * 100.0, 0.0, 100.0));
  return out;
}

std::vector<IndicatorRow> build_indicator_rows(Candles klines) {
  std::vector<IndicatorRow> rows;
  if (klines.size() < kFirstRow) return rows;
  const std::vector<MacdPoint> macd = macd_series(klines);
  const std::vector<double> rsi = rsi_of_prefixes(klines, kRsiPeriod);
  // What each row's MFI and stochastic read depends on a few candles only, the same for
  // every prefix that holds them: worked out once per candle.
  std::vector<std::pair<double, double>> flows(klines.size());
  for (std::size_t i = 0; i < klines.size(); ++i) flows[i] = money_flow_at(klines, i);
  constexpr auto window = static_cast<std::size_t>(kStochK);
  constexpr auto smooth = static_cast<std::size_t>(kStochSmooth);
  constexpr auto d_period = static_cast<std::size_t>(kStochD);
  std::vector<double> raw_k(klines.size(), 0.0);
  for (std::size_t i = window - 1; i < klines.size(); ++i) raw_k[i] = raw_percent_k(klines, i, window);
  rows.reserve(klines.size() - kFirstRow);
  for (std::size_t i = kFirstRow; i < klines.size(); ++i) {
    const Candles upto = klines.first(i + 1);
    const records::Kline& k = klines[i];
    IndicatorRow row;
    row.symbol = k.symbol;
    row.open_time = k.openTime;
    row.close_time = k.closeTime;
    row.open = k.open;
    row.high = k.high;
    row.low = k.low;
    row.close = k.close;
    row.volume = k.volume;
    row.is_closed = k.isClosed;
    row.rsi = rsi[i];
    // Rows start at candle 20: past both indicators' shortest series (15 and 20 candles).
    static_assert(kFirstRow + 1 >= static_cast<std::size_t>(kMfiPeriod) + 1 &&
                  kFirstRow + 1 >= window + smooth + d_period);
    row.mfi = mfi_of_flows(flows, i + 1 - static_cast<std::size_t>(kMfiPeriod), i + 1);
    std::tie(row.stoch_k, row.stoch_d) = stochastic_of_raw(&raw_k[i + 1 - (smooth + d_period)], smooth, d_period);
    const BollingerBands bands = bollinger_bands(upto, kBollingerPeriod, kBollingerWidth);
    row.bb_upper = bands.upper;
    row.bb_middle = bands.middle;
    row.bb_lower = bands.lower;
    row.macd = macd[i].macd;
    row.macd_signal = macd[i].signal;
    row.macd_histogram = macd[i].histogram;
    row.volume_spike = is_volume_spike(klines, i);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<CandlePattern> detect_candle_patterns(std::span<const IndicatorRow> rows) {
  std::vector<CandlePattern> out;
  const std::size_t n = rows.size();
  if (n < kPatternRows) return out;
  const IndicatorRow& last = rows[n - 1];
  const IndicatorRow& prev = rows[n - 2];

  if (prev.open > prev.close && last.close > last.open && last.close - last.open > prev.open - prev.close &&
      last.close >= prev.open && prev.close >= last.open)
    out.push_back(CandlePattern{"bullish", "Bullish Engulfing"});
  if (last.open > last.close && prev.close > prev.open && last.open >= prev.close && prev.open >= last.close &&
      last.open - last.close > prev.close - prev.open)
    out.push_back(CandlePattern{"bearish", "Bearish Engulfing"});

  if (last.high > last.low) {
    const double body = std::fabs(last.close - last.open);
    const double upper_shadow = last.high - std::max(last.open, last.close);
    const double lower_shadow = std::min(last.open, last.close) - last.low;
    if (body * 0.5 > upper_shadow && lower_shadow > body * 2) out.push_back(CandlePattern{"bullish", "Hammer"});
    if (upper_shadow > body * 2 && body * 0.5 > lower_shadow) out.push_back(CandlePattern{"bearish", "Shooting Star"});
  }

  // The 15 rows from the 20th-last to the 6th-last, then what followed up to the second-last.
  const std::size_t first = n - 20;
  const std::size_t past_end = n - 5;  // one past the 6th-last
  std::size_t low_at = first;
  std::size_t high_at = first;
  for (std::size_t i = first + 1; i < past_end; ++i) {
    if (rows[i].low < rows[low_at].low) low_at = i;
    if (rows[i].high > rows[high_at].high) high_at = i;
  }
  const double bottom = rows[low_at].low;
  double peak = -std::numeric_limits<double>::infinity();
  for (std::size_t i = low_at + 1; i <= n - 2; ++i) peak = std::max(peak, rows[i].high);
  if (std::fabs(last.low - bottom) / bottom <= 0.015 && peak > bottom * 1.01)
    out.push_back(CandlePattern{"bullish", "Double Bottom"});

  const double top = rows[high_at].high;
  double trough = std::numeric_limits<double>::infinity();
  for (std::size_t i = high_at + 1; i <= n - 2; ++i) trough = std::min(trough, rows[i].low);
  if (std::fabs(last.high - top) / top <= 0.015 && trough < top * 0.99)
    out.push_back(CandlePattern{"bearish", "Double Top"});
  return out;
}

double composite_score(const IndicatorRow& last, const IndicatorRow* previous,
                       std::span<const CandlePattern> patterns) {
  double score = 0;
  if (last.rsi < 30) {
    score = 65;
  } else if (last.rsi > 70) {
    score = 35;
  } else {
    score = 50 + (50 - last.rsi) / 20 * 5;
  }
  if (last.mfi < 20) {
    score += 12;
  } else if (last.mfi > 80) {
    score -= 12;
  }
  if (last.stoch_k < 20) {
    score += 8;
  } else if (last.stoch_k > 80) {
    score -= 8;
  }
  if (previous) {
    if (previous->stoch_k <= previous->stoch_d && last.stoch_k > last.stoch_d) {
      score += 10;
    } else if (previous->stoch_k >= previous->stoch_d && last.stoch_k < last.stoch_d) {
      score -= 10;
    }
  }
  if (last.close <= last.bb_lower) {
    score += 12;
  } else if (last.close >= last.bb_upper) {
    score -= 12;
  }
  score += last.macd_histogram > 0 ? 5 : -5;
  if (previous) {
    if (previous->macd <= previous->macd_signal && last.macd > last.macd_signal) {
      score += 15;
    } else if (previous->macd >= previous->macd_signal && last.macd < last.macd_signal) {
      score -= 15;
    }
  }
  double pattern_sum = 0;
  for (const auto& p : patterns) {
    if (p.direction == "bullish") pattern_sum += 15;
    if (p.direction == "bearish") pattern_sum -= 15;
  }
  score += clamp(pattern_sum, -15, 15);
  return std::round(clamp(score, 5, 95));
}

IndicatorSnapshot compute_indicator_snapshot(Candles klines) {
  IndicatorSnapshot out;
  out.rsi = relative_strength_index(klines, kRsiPeriod);
  out.mfi = money_flow_index(klines, kMfiPeriod);
  std::tie(out.stoch_k, out.stoch_d) = stochastic_oscillator(klines, kStochK, kStochSmooth, kStochD);
  const BollingerBands bands = bollinger_bands(klines, kBollingerPeriod, kBollingerWidth);
  out.bb_upper = bands.upper;
  out.bb_middle = bands.middle;
  out.bb_lower = bands.lower;
  out.bb_percent_b = bands.percent_b;

  const std::vector<IndicatorRow> rows = build_indicator_rows(klines);
  if (!rows.empty()) {
    const std::vector<CandlePattern> patterns = detect_candle_patterns(rows);
    const IndicatorRow& last = rows.back();
    const IndicatorRow* previous = rows.size() > 1 ? &rows[rows.size() - 2] : nullptr;
    out.score = round2(clamp(composite_score(last, previous, patterns), 0, 100));
    out.macd = round2(last.macd);
    out.macd_signal = round2(last.macd_signal);
    out.macd_histogram = round2(last.macd_histogram);
  }
  out.volume_spike = klines.size() > 1 && is_volume_spike(klines, klines.size() - 1);
  return out;
}

int count_direction_matches(const IndicatorSnapshot& s, double quote_volume, std::string_view direction,
                            double tier_minimum) {
  const bool buy = direction == "long";
  int points = 0;
  auto score = [&points](bool favours, bool against, int weight) {
    if (favours) {
      points += weight;
    } else if (against) {
      points -= weight;
    }
  };
  if (buy) {
    score(s.rsi < 35, s.rsi > 65, 4);
    score(s.mfi < 35, s.mfi > 65, 2);
    score(s.stoch_k < 25, s.stoch_k > 75, 2);
    score(s.bb_percent_b <= 10, s.bb_percent_b >= 90, 2);
    score(s.macd_histogram > 0, s.macd_histogram < 0, 2);
  } else {
    score(s.rsi > 65, s.rsi < 35, 4);
    score(s.mfi > 65, s.mfi < 35, 2);
    score(s.stoch_k > 75, s.stoch_k < 25, 2);
    score(s.bb_percent_b >= 90, s.bb_percent_b <= 10, 2);
    score(s.macd_histogram < 0, s.macd_histogram > 0, 2);
  }
  if (quote_volume >= 1.2 * tier_minimum || s.volume_spike) points += 3;
  return points < 0 ? 0 : points;
}

}  // namespace quorvel::opportunity_scanner
