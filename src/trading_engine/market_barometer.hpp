#pragma once
// The market barometer: every five minutes the one-hour RSI(14) of BTCUSDT and ETHUSDT, the
// market rhythm (MVI, the mean candle range of their last six hours, turned into the decay
// speed of the aging parameters) and the average last funding rate of the two, which leans
// the dynamic volume limit.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/market_data.hpp"
#include "runtime/task.hpp"

namespace quorvel::trading_engine {

struct TradingEngine;

inline constexpr std::size_t kRsiPeriod = 14;
inline constexpr std::uint32_t kRsiCandles = 100;
inline constexpr std::size_t kRangeCandles = 6;
inline constexpr double kDefaultMvi = 0.007;

// RSI of the closes (Wilder's smoothing), 0..100 with two decimals; 50 with fewer than
// period + 1 closes; 99.01 when nothing fell (RS = 100).
double calculate_rsi(const std::vector<double>& closes, std::size_t period);

// The mean (high − low) / close of the newest `count` candles of the list (oldest first) that
// have close > 0 and high >= low; none when none counts.
std::optional<double> mean_candle_range(const std::vector<records::Kline>& candles, std::size_t count = kRangeCandles);
// The mean of the ranges that exist, 0.007 when neither does.
double market_volatility_index(std::optional<double> btc_range, std::optional<double> eth_range);
// 2.0 at MVI <= 0.003 falling to 1.0 at 0.007 and to 0.65 at 0.02 and above.
double decay_speed_for(double mvi);

// symbol (and symbol without USDT) -> lastFundingRate, from a premiumIndex answer array:
// elements with a text "symbol"; a rate that is missing, not text or no number counts 0.
std::map<std::string, double> funding_rates_from_premium_index(const nlohmann::json& answer);
// The mean of BTCUSDT and ETHUSDT, the one present, else 0.
double average_funding_rate_of(const std::map<std::string, double>& rates);

// The process-wide reading: the average funding rate × 10^9, rounded (0 until measured).
std::int64_t average_funding_rate_e9();
double average_funding_rate();
// Stores round(rate × 10^9), half away from zero; NaN stores 0, values beyond the range saturate.
void store_average_funding_rate(double rate);

// One pass of the loop (steps 3 to 10): candles, RSI, decay speed, funding rates.
runtime::Task<void> run_market_barometer_pass(std::shared_ptr<TradingEngine> engine);
// The loop: a pass at once and then every 300 s while the engine runs.
runtime::Task<void> run_market_barometer_loop(std::shared_ptr<TradingEngine> engine, std::uint64_t generation);

}  // namespace quorvel::trading_engine
