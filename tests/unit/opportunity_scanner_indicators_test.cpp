// The scanner's indicators on small candle series whose values can be worked out by hand:
// each table gives the series, what the indicator must give and why.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "opportunity_scanner/indicators.hpp"
#include "opportunity_scanner/tiers.hpp"

namespace quorvel::opportunity_scanner {
namespace {

// Feeds small made-up series to the indicator functions and compares the results with fixed
// numbers. Candle series go through the single indicators, through build_indicator_rows or through
// compute_indicator_snapshot, which joins indicators, score and volume spike; the pattern, score
// and match tests skip the candles and fill rows or snapshots directly. The tests share no state
// and can run in any order, and case tables stream a label or index so that a failure names its
// case. Results rounded to two decimals are compared exactly or nearly so, while unrounded bands
// and MACD values mostly get a tolerance of 1e-12.
records::Kline candle(double open, double high, double low, double close, double volume = 1) {
  records::Kline k;
  k.symbol = "TESTUSDT";
  k.open = open;
  k.high = high;
  k.low = low;
  k.close = close;
  k.volume = volume;
  return k;
}

// Candles whose open, high, low and close are all the given price.
std::vector<records::Kline> flat_candles(const std::vector<double>& prices, const std::vector<double>& volumes = {}) {
  // With no volumes given, each candle carries 1. Otherwise volumes is indexed by the price's
  // position without a bounds check, so it must be at least as long as prices.
  std::vector<records::Kline> out;
  for (std::size_t i = 0; i < prices.size(); ++i)
    out.push_back(candle(prices[i], prices[i], prices[i], prices[i], volumes.empty() ? 1 : volumes[i]));
  return out;
}

// Both ends are included: range(1, 14) gives 14 values and range(30, 1, -1) gives 30. The step
// must not be 0, because 0 takes the descending test and never ends when first is at or above
// last. Whole steps add up exactly in a double; a fractional step could miss the last value.
std::vector<double> range(double first, double last, double step = 1) {
  std::vector<double> out;
  for (double v = first; step > 0 ? v <= last : v >= last; v += step) out.push_back(v);
  return out;
}

TEST(ScannerIndicatorsTest, EmaIsSeededWithTheFirstValue) {
  // With no first value to seed from, the result is empty rather than a made-up start.
  EXPECT_TRUE(ema_series(std::vector<double>{}, 3).empty());
  // alpha = 2 / 4 = 0.5: 1, 1 x 0.5 + 2 x 0.5, 1.5 x 0.5 + 3 x 0.5.
  EXPECT_EQ(ema_series(std::vector<double>{1, 2, 3}, 3), (std::vector<double>{1, 1.5, 2.25}));
}

TEST(ScannerIndicatorsTest, RsiByWildersAverages) {
  // Ten rises of 1 and four falls of 1: the first averages are 10/14 and 4/14, RS 2.5,
  // RSI 100 - 100 / 3.5 = 71.43. One more change of +2: gain (10/14 x 13 + 2) / 14, loss
  // (4/14 x 13) / 14, RS 3.0385, RSI 75.24.
  std::vector<double> closes = range(100, 110);
  // The loop takes the closes from 110 back down to 106, so the +2 change further on is the step
  // from 106 to 108.
  for (double c : {109.0, 108.0, 107.0, 106.0}) closes.push_back(c);
  // Fifteen closes make exactly 14 changes, so the first result rests on the plain averages alone
  // and the sixteenth close is the first one to be smoothed in. With another count the worked
  // numbers would not apply, hence the assertion that stops the test.
  ASSERT_EQ(closes.size(), 15u);
  EXPECT_DOUBLE_EQ(relative_strength_index(flat_candles(closes), 14), 71.43);
  closes.push_back(108);
  EXPECT_DOUBLE_EQ(relative_strength_index(flat_candles(closes), 14), 75.24);

  // 99.01 is 100 - 100 / 101 rounded, so a series without losses behaves as if RS were 100 and
  // never reaches an RSI of 100. Fourteen candles have just 13 changes, one short of the period,
  // and give the neutral 50.
  struct Case {
    const char* what;
    std::vector<double> closes;
    double rsi;
  } cases[] = {
      {"14 candles: too few", range(1, 14), 50},
      {"strictly rising: no loss", range(1, 30), 99.01},
      {"flat: a change of 0 is a loss of 0", std::vector<double>(30, 100.0), 99.01},
      {"strictly falling: no gain", range(30, 1, -1), 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(relative_strength_index(flat_candles(c.closes), 14), c.rsi) << c.what;
}

// Fourteen comparisons need fifteen candles: the first one has no predecessor, so its own price
// times volume enters neither sum.
TEST(ScannerIndicatorsTest, MoneyFlowIndexOfTheLastFourteenComparisons) {
  // Typical price = close (high = low = close). Rising steps carry 11x2 + 12x1 + 13x1 + 14x2
  // + 15x1 + 16x1 + 17x1 + 18x1 + 19x1 = 160, falling ones 10x3 + 11x3 + 14x2 + 16x2 = 123;
  // 12 -> 12 counts for neither. MFI = 100 - 100 / (1 + 160/123) = 56.54.
  const auto k = flat_candles({10, 11, 10, 12, 12, 13, 11, 14, 15, 14, 16, 17, 16, 18, 19},
                              {1, 2, 3, 1, 2, 1, 3, 2, 1, 2, 1, 1, 2, 1, 1});
  EXPECT_DOUBLE_EQ(money_flow_index(k, 14), 56.54);
  // The first comparison drops out once a sixteenth candle comes.
  auto longer = flat_candles({5, 10, 11, 10, 12, 12, 13, 11, 14, 15, 14, 16, 17, 16, 18, 19},
                             {9, 1, 2, 3, 1, 2, 1, 3, 2, 1, 2, 1, 1, 2, 1, 1});
  // If the step from 5 to 10 still counted, the rising sum would be 160 + 10 x 1 = 170 and the
  // result 58.02 instead of 56.54.
  EXPECT_DOUBLE_EQ(money_flow_index(longer, 14), 56.54);

  EXPECT_DOUBLE_EQ(money_flow_index(flat_candles(range(1, 14)), 14), 50);   // too few
  EXPECT_DOUBLE_EQ(money_flow_index(flat_candles(range(1, 30)), 14), 100);  // never falling
  // A flat series has no flow in either direction. The missing falling flow decides, so the result
  // is 100 as for a rising series, not the neutral 50 given for too few candles.
  EXPECT_DOUBLE_EQ(money_flow_index(flat_candles(std::vector<double>(30, 7.0)), 14), 100);  // 0 / 0
  EXPECT_DOUBLE_EQ(money_flow_index(flat_candles(range(30, 1, -1)), 14), 0);
}

TEST(ScannerIndicatorsTest, SlowStochastic) {
  // Closes rising by 1 with high = close + 1 and low = close - 1: over 14 candles HH is the
  // close + 1 and LL the close 13 back - 1, so every raw %K is 14 / 15 = 93.33; falling, 1/15.
  std::vector<records::Kline> rising;
  for (double c : range(1, 20)) rising.push_back(candle(c, c + 1, c - 1, c));
  EXPECT_EQ(stochastic_oscillator(rising, 14, 3, 3), (std::pair<double, double>{93.33, 93.33}));
  std::vector<records::Kline> falling;
  for (double c : range(20, 1, -1)) falling.push_back(candle(c, c + 1, c - 1, c));
  // Falling, the window's high is the close 13 back + 1 and its low the last close - 1, so the
  // close lies 1 above the low in a spread of 15: 1 / 15 = 6.67 %.
  EXPECT_EQ(stochastic_oscillator(falling, 14, 3, 3), (std::pair<double, double>{6.67, 6.67}));

  // The last candle at the window's high: raw %K 93.33, 93.33, 93.33, 93.33, 93.33, 100;
  // smoothed 93.33, 93.33, 93.33, 95.56; %K 95.56, %D (93.33 + 93.33 + 95.56) / 3 = 94.07.
  rising.back().high = rising.back().close;
  // HH is now 20, shared by the last two candles, and LL is 7 - 1 = 6, so the last raw value is
  // (20 - 6) / (20 - 6) = 100. One such value in three lifts the smoothed %K to (93.33 + 93.33 +
  // 100) / 3.
  EXPECT_EQ(stochastic_oscillator(rising, 14, 3, 3), (std::pair<double, double>{95.56, 94.07}));

  // Windows of 14, 3 and 3 could be filled by 14 + 2 + 2 = 18 candles, yet 19 still give the
  // neutral pair. Values start at 20 = 14 + 3 + 3, the length of the series above.
  std::vector<records::Kline> short_series(rising.begin(), rising.begin() + 19);
  EXPECT_EQ(stochastic_oscillator(short_series, 14, 3, 3), (std::pair<double, double>{50, 50}));
  EXPECT_EQ(stochastic_oscillator(flat_candles(std::vector<double>(20, 5.0)), 14, 3, 3),
            (std::pair<double, double>{50, 50}));  // HH = LL
}

TEST(ScannerIndicatorsTest, BollingerBandsOverTheLastTwentyCloses) {
  // Closes 1..20: mean 10.5, population variance (20^2 - 1) / 12 = 33.25, deviation 5.7663;
  // bands 10.5 +- 11.5326; %B = (20 + 1.0326) / 23.0651 = 91.19.
  const BollingerBands b = bollinger_bands(flat_candles(range(1, 20)), 20, 2.0);
  EXPECT_DOUBLE_EQ(b.middle, 10.5);
  // The bands come back unrounded and are held to a tolerance, while %B is rounded to two
  // decimals: about 91.188 becomes 91.19.
  EXPECT_NEAR(b.upper, 10.5 + 2 * std::sqrt(33.25), 1e-12);
  EXPECT_NEAR(b.lower, 10.5 - 2 * std::sqrt(33.25), 1e-12);
  EXPECT_DOUBLE_EQ(b.percent_b, 91.19);
  // Only the last 20 count: a 21st candle shifts the window to 2..21.
  EXPECT_DOUBLE_EQ(bollinger_bands(flat_candles(range(1, 21)), 20, 2.0).middle, 11.5);

  // Too few candles give bands of 0 with a neutral %B of 50, so a middle of 0 tells that nothing
  // was computed as long as prices are positive. The snapshot test for short series relies on
  // this.
  const BollingerBands few = bollinger_bands(flat_candles(range(1, 19)), 20, 2.0);
  EXPECT_EQ((std::vector<double>{few.upper, few.middle, few.lower, few.percent_b}), (std::vector<double>{0, 0, 0, 50}));
  // Without any deviation the three bands coincide and %B would be 0 / 0; the neutral 50 takes its
  // place, but the bands keep the price.
  const BollingerBands flat = bollinger_bands(flat_candles(std::vector<double>(20, 100.0)), 20, 2.0);
  EXPECT_EQ((std::vector<double>{flat.upper, flat.middle, flat.lower, flat.percent_b}),
            (std::vector<double>{100, 100, 100, 50}));
}

TEST(ScannerIndicatorsTest, MacdStartsAtTheFirstCandle) {
  // EMA12 alpha 2/13, EMA26 alpha 2/27, signal alpha 0.2. Second candle: 10 + 2/13 - (10 +
  // 2/27) = 0.0797721; signal 0.2 x that = 0.0159544.
  const auto points = macd_series(flat_candles({10, 11, 12, 11, 13}));
  // There is a point for every candle, with no warm-up cut off, so an index into the points is
  // also an index into the candles.
  ASSERT_EQ(points.size(), 5u);
  // Both averages are seeded with the same first close, so their difference is 0, and that 0 in
  // turn seeds the signal.
  EXPECT_EQ(points[0].macd, 0);
  EXPECT_EQ(points[0].signal, 0);
  EXPECT_NEAR(points[1].macd, 2.0 / 13 - 2.0 / 27, 1e-12);
  EXPECT_NEAR(points[1].signal, 0.2 * (2.0 / 13 - 2.0 / 27), 1e-12);
  // The first two entries repeat the fractions checked above; the rest follow the recurrences. For
  // the third signal: 0.2 x 0.221135 + 0.8 x 0.0159544 = 0.0569904.
  const double expected_macd[] = {0, 0.0797720797720789, 0.22113456871291426, 0.24959652365273755, 0.4285955308146754};
  const double expected_signal[] = {0, 0.01595441595441578, 0.05699044650611548, 0.09551166193543989, 0.162128435711287};
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_NEAR(points[i].macd, expected_macd[i], 1e-12) << i;
    EXPECT_NEAR(points[i].signal, expected_signal[i], 1e-12) << i;
    EXPECT_DOUBLE_EQ(points[i].histogram, points[i].macd - points[i].signal) << i;
  }
}

TEST(ScannerIndicatorsTest, EachRowHoldsTheIndicatorsOfTheCandlesUpToIt) {
  // A wavy series with varying volumes: every row equals the indicators run on its prefix.
  std::vector<records::Kline> k;
  double close = 50;
  for (int i = 0; i < 60; ++i) {
    const double open = close;
    // The sine together with a drop of 2 on every fourth candle mixes rises and falls, so gains
    // and losses both enter the averages.
    close = std::round((close + 3 * std::sin(0.7 * i) + (i % 4 == 0 ? -2 : 1)) * 100) / 100;
    // The shadows reach at least 0.5 above and 0.25 below the body, so high and low always differ
    // and the stochastic never falls back to its neutral value for want of a spread. Volumes run
    // from 10 to 16.
    k.push_back(candle(open, std::max(open, close) + 0.5, std::min(open, close) - 0.25, close, 10 + i % 7));
  }
  const auto rows = build_indicator_rows(k);
  // Rows begin at the 21st candle: 60 candles give 60 - 20 = 40 rows, and row r belongs to candle
  // r + 20.
  ASSERT_EQ(rows.size(), 40u);
  // One run over the whole series is enough, since an average that starts at the first candle
  // depends on nothing after candle i. The value at i is therefore the same as in a run on the
  // prefix.
  const auto macd = macd_series(k);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::size_t i = r + 20;
    // The span views the first i + 1 candles without copying them, so k must stay unchanged while
    // it is in use.
    const std::span<const records::Kline> upto(k.data(), i + 1);
    EXPECT_EQ(rows[r].close, k[i].close);
    EXPECT_EQ(rows[r].rsi, relative_strength_index(upto, 14)) << i;
    EXPECT_EQ(rows[r].mfi, money_flow_index(upto, 14)) << i;
    EXPECT_EQ((std::pair<double, double>{rows[r].stoch_k, rows[r].stoch_d}), stochastic_oscillator(upto, 14, 3, 3)) << i;
    const BollingerBands b = bollinger_bands(upto, 20, 2.0);
    // The bands are not rounded, so exact equality demands the same result to the last bit.
    // Building rows with running sums instead would have to reproduce the prefix run's rounding
    // too.
    EXPECT_EQ(rows[r].bb_upper, b.upper) << i;
    EXPECT_EQ(rows[r].bb_lower, b.lower) << i;
    EXPECT_EQ(rows[r].macd_histogram, macd[i].histogram) << i;
  }
}

// ---- Candle patterns ------------------------------------------------------------------------

IndicatorRow row(double open, double high, double low, double close) {
  // Just the four prices are set; the pattern tests depend on nothing else in the row.
  IndicatorRow r;
  r.open = open;
  r.high = high;
  r.low = low;
  r.close = close;
  return r;
}

// Direction and name are joined in the order the detector returns them. Comparing whole lists
// makes a case fail on an extra pattern as well as on a missing one.
std::vector<std::string> pattern_names(const std::vector<IndicatorRow>& rows) {
  std::vector<std::string> names;
  for (const auto& p : detect_candle_patterns(rows)) names.push_back(p.direction + " " + p.name);
  return names;
}

// Worked distances for the double patterns: a low of 95.5 is 0.5 / 95 = 0.53 % from the earlier 95
// and passes, while 97 is 2.1 % away and does not; a high of 104.5 is 0.48 % below 105. The hammer
// has a body of 1, a lower shadow of 110 - 106 = 4 and an upper one of 0.2.
TEST(ScannerIndicatorsTest, CandlePatterns) {
  // Twenty rows flat at 100 (high = low), then the cases change the rows named.
  struct Case {
    const char* what;
    std::vector<std::pair<int, IndicatorRow>> rows;  // index from the end (1 = last) and row
    std::vector<std::string> patterns;
  } cases[] = {
      {"flat: nothing", {}, {}},
      {"a red candle swallowed by a larger green one",
       {{2, row(110, 110, 108, 108)}, {1, row(107.5, 111, 107.5, 111)}},
       {"bullish Bullish Engulfing"}},
      {"a green candle swallowed by a larger red one",
       {{2, row(108, 110, 108, 110)}, {1, row(111, 111, 107, 107)}},
       {"bearish Bearish Engulfing"}},
      {"a small body on top of a long lower shadow",
       {{1, row(110, 111.2, 106, 111)}},
       {"bullish Hammer"}},
      {"a small body under a long upper shadow",
       {{1, row(111, 115, 109.8, 110)}},
       {"bearish Shooting Star"}},
      {"the low of 15 rows back met again within 1.5 % after a rise above it",
       {{15, row(100, 100, 95, 100)}, {1, row(96, 96, 95.5, 96)}},
       {"bullish Double Bottom"}},
      {"the earlier low not met again",
       {{15, row(100, 100, 95, 100)}, {1, row(98, 98, 97, 98)}},
       {}},
      {"the high of 15 rows back met again within 1.5 % after a fall below it",
       {{15, row(100, 105, 100, 100)}, {1, row(104, 104.5, 104, 104)}},
       {"bearish Double Top"}},
      {"a high in the last five rows is not in the window",
       {{5, row(100, 105, 100, 100)}, {1, row(104, 104.5, 104, 104)}},
       {}},
  };
  for (const Case& c : cases) {
    std::vector<IndicatorRow> rows(20, row(100, 100, 100, 100));
    // from_end must lie between 1 and 20: 15 changes index 5, 1 changes index 19, and 0 would
    // write past the end.
    for (const auto& [from_end, r] : c.rows) rows[rows.size() - from_end] = r;
    EXPECT_EQ(pattern_names(rows), c.patterns) << c.what;
  }
  // Nineteen rows never give a pattern.
  std::vector<IndicatorRow> rows(19, row(100, 100, 100, 100));
  // This is the pair that gives Bullish Engulfing in the table, again in the last two places, so
  // the row count alone accounts for the empty result.
  rows[17] = row(110, 110, 108, 108);
  rows[18] = row(107.5, 111, 107.5, 111);
  EXPECT_TRUE(detect_candle_patterns(rows).empty());
}

// ---- Composite score and matches ------------------------------------------------------------

TEST(ScannerIndicatorsTest, CompositeScore) {
  // The neutral row: RSI 50 (base 50), nothing at its bounds, histogram > 0 (+5): 55.
  IndicatorRow base;
  base.rsi = 50;
  base.mfi = 50;
  // %K equals %D here, as MACD equals its signal below, so the base row holds no cross. A case
  // makes one by moving a single line to opposite sides in the two rows, such as %K from 40 to 60
  // around a %D of 50.
  base.stoch_k = base.stoch_d = 50;
  base.close = 100;
  base.bb_lower = 90;
  base.bb_upper = 110;
  base.macd = base.macd_signal = 1;
  base.macd_histogram = 0.5;
  const CandlePattern bull{"bullish", "Hammer"};
  const CandlePattern bear{"bearish", "Double Top"};

  struct Case {
    const char* what;
    std::function<void(IndicatorRow& last, IndicatorRow& prev)> change;
    // When false, the score gets a null previous row, and whatever the case changed in prev has no
    // effect.
    bool with_previous;
    std::vector<CandlePattern> patterns;
    double score;
  } cases[] = {
      {"neutral", [](IndicatorRow&, IndicatorRow&) {}, false, {}, 55},
      {"RSI below 30", [](IndicatorRow& l, IndicatorRow&) { l.rsi = 25; }, false, {}, 70},
      {"RSI above 70", [](IndicatorRow& l, IndicatorRow&) { l.rsi = 75; }, false, {}, 40},
      {"RSI 40: 52.5 + 5, half rounded up", [](IndicatorRow& l, IndicatorRow&) { l.rsi = 40; }, false, {}, 58},
      {"RSI 60: 47.5 + 5, half rounded up", [](IndicatorRow& l, IndicatorRow&) { l.rsi = 60; }, false, {}, 53},
      {"MFI below 20", [](IndicatorRow& l, IndicatorRow&) { l.mfi = 15; }, false, {}, 67},
      {"MFI above 80", [](IndicatorRow& l, IndicatorRow&) { l.mfi = 85; }, false, {}, 43},
      {"%K below 20", [](IndicatorRow& l, IndicatorRow&) { l.stoch_k = 10; }, false, {}, 63},
      {"%K above 80", [](IndicatorRow& l, IndicatorRow&) { l.stoch_k = 90; }, false, {}, 47},
      {"%K crossing %D upwards",
       [](IndicatorRow& l, IndicatorRow& p) { p.stoch_k = 40; l.stoch_k = 60; }, true, {}, 65},
      {"%K crossing %D downwards",
       [](IndicatorRow& l, IndicatorRow& p) { p.stoch_k = 60; l.stoch_k = 40; }, true, {}, 45},
      {"a cross needs a previous row",
       [](IndicatorRow& l, IndicatorRow& p) { p.stoch_k = 40; l.stoch_k = 60; }, false, {}, 55},
      {"close on the lower band", [](IndicatorRow& l, IndicatorRow&) { l.close = 90; }, false, {}, 67},
      {"close on the upper band", [](IndicatorRow& l, IndicatorRow&) { l.close = 110; }, false, {}, 43},
      {"a histogram of exactly 0 costs 5", [](IndicatorRow& l, IndicatorRow&) { l.macd_histogram = 0; }, false, {}, 45},
      {"MACD crossing its signal upwards",
       [](IndicatorRow& l, IndicatorRow& p) { p.macd = 0.5; l.macd = 1.5; }, true, {}, 70},
      {"MACD crossing its signal downwards",
       [](IndicatorRow& l, IndicatorRow& p) { p.macd = 1.5; l.macd = 0.5; }, true, {}, 40},
      {"two bullish patterns count once", [](IndicatorRow&, IndicatorRow&) {}, false, {bull, bull}, 70},
      {"a bullish and a bearish pattern cancel", [](IndicatorRow&, IndicatorRow&) {}, false, {bull, bear}, 55},
      {"a bearish pattern", [](IndicatorRow&, IndicatorRow&) {}, false, {bear}, 40},
      {"everything bullish: clamped to 95",
       [](IndicatorRow& l, IndicatorRow& p) {
         // RSI 25 gives a base of 65; MFI adds 12, %K 8, the lower band 12, the histogram 5, the
         // MACD cross 15 and the pattern 15. That is 132 even before a cross of %K and %D, well
         // over the upper limit.
         l.rsi = 25;
         l.mfi = 15;
         l.stoch_k = 10;
         l.stoch_d = 5;
         p.stoch_k = p.stoch_d = 20;
         l.close = 90;
         p.macd = 0.5;
         l.macd = 1.5;
       },
       true, {bull}, 95},
      {"everything bearish: clamped to 5",
       [](IndicatorRow& l, IndicatorRow&) {
         // RSI 80 gives a base of 35; MFI takes 12, %K 8, the upper band 12 and the pattern 15,
         // which is -12 even before the histogram counts.
         l.rsi = 80;
         l.mfi = 90;
         l.stoch_k = 90;
         l.close = 110;
         l.macd_histogram = -0.5;
       },
       false, {bear}, 5},
  };
  for (const Case& c : cases) {
    // Both rows start as fresh copies of the base, so one case's changes cannot reach the next.
    IndicatorRow last = base;
    IndicatorRow prev = base;
    c.change(last, prev);
    EXPECT_EQ(composite_score(last, c.with_previous ? &prev : nullptr, c.patterns), c.score) << c.what;
  }
}

TEST(ScannerIndicatorsTest, DirectionMatches) {
  IndicatorSnapshot neutral;  // RSI, MFI, %K, %B 50, histogram 0, no spike
  IndicatorSnapshot buying = neutral;
  // The RSI, MFI and %K values sit 0.01 inside their limits of 35, 35 and 25, and the selling
  // values mirror them at 65, 65 and 75. A limit moved inwards would therefore show up as a lower
  // count.
  buying.rsi = 34.99;
  buying.mfi = 34.99;
  buying.stoch_k = 24.99;
  buying.bb_percent_b = 10;
  buying.macd_histogram = 0.01;
  IndicatorSnapshot selling = neutral;
  selling.rsi = 65.01;
  selling.mfi = 65.01;
  selling.stoch_k = 75.01;
  selling.bb_percent_b = 90;
  selling.macd_histogram = -0.01;
  IndicatorSnapshot spike = neutral;
  spike.volume_spike = true;
  IndicatorSnapshot rsi_only = neutral;
  rsi_only.rsi = 30;

  struct Case {
    const char* what;
    IndicatorSnapshot snapshot;
    double quote_volume;
    const char* direction;
    int matches;
  } cases[] = {
      {"neutral", neutral, 0, "long", 0},
      {"every buying condition with volume", buying, 12, "long", 15},
      {"every buying condition scored for a short: negative, so 0", buying, 12, "short", 0},
      {"every selling condition with volume", selling, 12, "short", 15},
      {"every selling condition scored for a long", selling, 0, "long", 0},
      {"capitals are not long", buying, 12, "LONG", 0},
      {"RSI alone", rsi_only, 0, "long", 4},
      {"volume just under 1.2 x the tier minimum", neutral, 11.99, "long", 0},
      {"a volume spike", spike, 0, "short", 3},
      {"the spike and the volume count once", spike, 20, "long", 3},
  };
  // The tier minimum is 10 in all cases, so volume counts from 1.2 x 10 = 12: a quote volume of 12
  // passes and 11.99 does not.
  for (const Case& c : cases)
    EXPECT_EQ(count_direction_matches(c.snapshot, c.quote_volume, c.direction, 10), c.matches) << c.what;
}

// ---- The snapshot ---------------------------------------------------------------------------

TEST(ScannerIndicatorsTest, SnapshotOfShortSeriesIsNeutral) {
  struct Case {
    const char* what;
    std::size_t count;
    bool bands;  // Bollinger computed
  } cases[] = {{"19 candles", 19, false}, {"20 candles: bands but no row yet", 20, true}};
  for (const Case& c : cases) {
    const auto k = flat_candles(range(1, static_cast<double>(c.count)));
    const IndicatorSnapshot s = compute_indicator_snapshot(k);
    EXPECT_EQ(s.score, 50) << c.what;
    EXPECT_EQ(s.macd, 0) << c.what;
    EXPECT_EQ(s.macd_signal, 0) << c.what;
    EXPECT_EQ(s.macd_histogram, 0) << c.what;
    // The closes are positive, so a computed middle cannot be 0; for 20 candles it is 10.5.
    EXPECT_EQ(s.bb_middle != 0, c.bands) << c.what;
    // Twenty candles are already enough for the stochastic, so the neutral pair is expected just
    // for the shorter series.
    if (c.count < 20) {
      EXPECT_EQ((std::pair<double, double>{s.stoch_k, s.stoch_d}), (std::pair<double, double>{50, 50}));
    }
  }
  EXPECT_TRUE(build_indicator_rows(flat_candles(range(1, 20))).empty());
  EXPECT_EQ(build_indicator_rows(flat_candles(range(1, 21))).size(), 1u);
}

TEST(ScannerIndicatorsTest, SnapshotOfARisingSeries) {
  // Closes 1..30 (high = low = close): RSI 99.01 (base 35), MFI 100 (-12), %K 100 (-8), close
  // inside the bands, histogram > 0 (+5), no cross: 20. Ten rows: no pattern.
  const auto k = flat_candles(range(1, 30));
  const IndicatorSnapshot s = compute_indicator_snapshot(k);
  EXPECT_EQ(s.rsi, 99.01);
  EXPECT_EQ(s.mfi, 100);
  // High equals close here, so the last close is itself the window's high and %K is 13 / 13 = 100,
  // not the 93.33 of candles with shadows.
  EXPECT_EQ(s.stoch_k, 100);
  EXPECT_EQ(s.stoch_d, 100);
  EXPECT_DOUBLE_EQ(s.bb_middle, 20.5);
  // Closes 11..30 are 1..20 shifted by 10, which moves the close and the bands alike and leaves %B
  // as it was for 1..20.
  EXPECT_EQ(s.bb_percent_b, 91.19);
  EXPECT_EQ(s.score, 20);
  // The snapshot rounds the MACD values to two decimals, whereas macd_series returns them
  // unrounded.
  EXPECT_EQ(s.macd, 5.7);
  EXPECT_EQ(s.macd_signal, 5.17);
  EXPECT_EQ(s.macd_histogram, 0.53);
  EXPECT_FALSE(s.volume_spike);
}

TEST(ScannerIndicatorsTest, SnapshotOfAFlatSeries) {
  // Forty candles give 20 rows, just enough for pattern detection to run, so the score below also
  // shows that flat rows add no pattern points.
  const IndicatorSnapshot s = compute_indicator_snapshot(flat_candles(std::vector<double>(40, 100.0)));
  EXPECT_EQ(s.rsi, 99.01);
  EXPECT_EQ(s.mfi, 100);
  EXPECT_EQ(s.stoch_k, 50);
  EXPECT_EQ(s.stoch_d, 50);
  EXPECT_EQ((std::vector<double>{s.bb_upper, s.bb_middle, s.bb_lower, s.bb_percent_b}),
            (std::vector<double>{100, 100, 100, 50}));
  // RSI 99.01 (35), MFI 100 (-12), close on both bands (lower first: +12), histogram 0 (-5).
  EXPECT_EQ(s.score, 30);
}

TEST(ScannerIndicatorsTest, VolumeSpikeAgainstTheThirtyCandlesBefore) {
  struct Case {
    const char* what;
    // The last volume is compared with the mean of up to 30 volumes before it and is not part of
    // that mean. A single candle has nothing to be compared with and is no spike. Two candles
    // suffice, although the other indicators are still neutral then.
    std::vector<double> volumes;
    bool spike;
  } cases[] = {
      {"exactly 1.8 x the mean", {1, 1.8}, true},
      {"just under", {1, 1.79}, false},
      {"one candle", {5}, false},
      // 31 candles: the first (100) is outside the 30 before the last.
      {"only thirty count", [] {
         std::vector<double> v(31, 1.0);
         // Were this 100 included, the mean would be 130 / 31 = 4.19 and the limit 7.55, and the
         // last volume of 1.8 would be no spike.
         v[0] = 100;
         v.push_back(1.8);
         return v;
       }(), true},
  };
  for (const Case& c : cases) {
    const auto k = flat_candles(std::vector<double>(c.volumes.size(), 10.0), c.volumes);
    EXPECT_EQ(compute_indicator_snapshot(k).volume_spike, c.spike) << c.what;
  }
}

TEST(ScannerIndicatorsTest, TierCutOffsBelongToTheTierName) {
  struct Case {
    // The cut-offs are strict: 75 in the low tier gives no direction and 76 gives long. They widen
    // from 75 and 25 for low to 85 and 15 for high. An unknown tier name still gets a direction at
    // 86, a score that passes even the high tier's limit.
    const char* tier;
    double score;
    const char* direction;
  } cases[] = {
      {"low", 75, ""},      {"low", 76, "long"},      {"low", 25, ""},     {"low", 24, "short"},
      {"medium", 80, ""},   {"medium", 81, "long"},   {"medium", 19, "short"},
      {"high", 85, ""},     {"high", 86, "long"},     {"high", 15, ""},    {"high", 14, "short"},
      {"other", 86, "long"},
  };
  for (const Case& c : cases) EXPECT_EQ(signal_direction(c.tier, c.score), c.direction) << c.tier << " " << c.score;

  const auto tiers = symbol_tiers();
  // The order matters as well as the count, because the scan returns its signals tier by tier in
  // this order. The assertion stops the test before the indexing below could run past the end.
  ASSERT_EQ(tiers.size(), 3u);
  EXPECT_EQ(tiers[0].name, "low");
  EXPECT_EQ(tiers[0].symbols.size(), 30u);
  // The volume minimum falls from tier to tier, 15, 10 and 5 million, while the score cut-offs
  // grow stricter.
  EXPECT_EQ(tiers[0].min_quote_volume, 15'000'000);
  EXPECT_EQ(tiers[1].name, "medium");
  EXPECT_EQ(tiers[1].symbols.size(), 50u);
  EXPECT_EQ(tiers[1].min_quote_volume, 10'000'000);
  EXPECT_EQ(tiers[2].name, "high");
  EXPECT_EQ(tiers[2].symbols.size(), 70u);
  EXPECT_EQ(tiers[2].min_quote_volume, 5'000'000);
}

}  // namespace
}  // namespace quorvel::opportunity_scanner
