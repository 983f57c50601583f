/*
 * Turns hourly candles and funding rates of two symbols into three shared readings: an RSI per
 * symbol, a decay speed, and an average funding rate. A pass measures the symbols one after the
 * other, and their candle ranges are averaged into the index that sets the speed. Funding rates
 * come last, so a failure there leaves the RSI and speed already updated. RSI and speed live in
 * locked engine slots, while the funding average is a process-wide atomic that can be read without
 * an engine. The calculations are plain functions without I/O; the coroutines fetch, store and
 * log.
 */
#include "trading_engine/market_barometer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "binance/transport/client.hpp"
#include "binance/market/klines.hpp"
#include "binance/transport/rate_gate.hpp"
#include "binance/transport/request.hpp"
#include "security/text.hpp"
#include "trading_engine/engine.hpp"
#include "trading_engine/loops.hpp"
#include "order_badges/order_badges.hpp"

namespace quorvel::trading_engine {
using namespace order_badges;
namespace {

// Fixed point, so the exact stored integer can be read as well as the rate: 0.0001 is held as
// 100000.
std::atomic<std::int64_t> g_average_funding_rate_e9{0};

}  // namespace

double calculate_rsi(const std::vector<double>& closes, std::size_t period) {
  if (period == 0 || closes.size() < period + 1) return 50.0;
  const std::size_t n = closes.size() - 1;
  // One entry per change, so n closes + 1 give n entries; index i - 1 holds the step from close i
  // - 1 to close i. A rise fills `gains`, a fall fills `losses`, and the other list gets 0, which
  // keeps both aligned for the averages below.
  std::vector<double> gains(n), losses(n);
  for (std::size_t i = 1; i < closes.size(); ++i) {
    const double change = closes[i] - closes[i - 1];
    gains[i - 1] = change > 0 ? change : 0.0;
    losses[i - 1] = change <= 0 ? std::fabs(change) : 0.0;
  }
  double avg_gain = 0;
  double avg_loss = 0;
  // The first `period` changes seed the averages with a plain mean. With 100 closes and period 14
  // there are 99 changes: 14 seed the averages and the other 85 are smoothed in one by one, oldest
  // first, so the order of the closes matters.
  for (std::size_t i = 0; i < period; ++i) {
    avg_gain += gains[i];
    avg_loss += losses[i];
  }
  avg_gain /= static_cast<double>(period);
  avg_loss /= static_cast<double>(period);
  const double p = static_cast<double>(period);
  for (std::size_t i = period; i < n; ++i) {
    avg_gain = (avg_gain * (p - 1) + gains[i]) / p;
    avg_loss = (avg_loss * (p - 1) + losses[i]) / p;
  }
  // The constant is 100 - 100/101 and avoids a division by zero; a flat series gets it too, since
  // its losses are all 0. Otherwise an average gain of 3 against a loss of 1 gives 100 - 100/4 =
  // 75.
  double rsi = avg_loss == 0 ? 99.00990099009901 : 100.0 - 100.0 / (1.0 + avg_gain / avg_loss);
  if (std::isnan(rsi)) rsi = 50.0;
  rsi = std::clamp(rsi, 0.0, 100.0);
  return std::round(rsi * 100.0) / 100.0;
}

std::optional<double> mean_candle_range(const std::vector<records::Kline>& candles, std::size_t count) {
  double sum = 0;
  std::size_t counted = 0;
  // Counts back from the end of the list. A candle rejected below is not replaced by an older one:
  // if 2 of the newest 6 drop out, the mean is taken over the remaining 4.
  const std::size_t take = std::min(count, candles.size());
  for (std::size_t i = 0; i < take; ++i) {
    const records::Kline& k = candles[candles.size() - 1 - i];
    // Written as negated comparisons so that NaN prices are rejected as well; `close` is the
    // divisor in the next step.
    if (!(k.close > 0) || !(k.high >= k.low)) continue;
    const double range = (k.high - k.low) / k.close;
    if (!std::isfinite(range)) continue;
    sum += range;
    ++counted;
  }
  if (counted == 0) return std::nullopt;
  return sum / static_cast<double>(counted);
}

double market_volatility_index(std::optional<double> btc_range, std::optional<double> eth_range) {
  if (btc_range && eth_range) return (*btc_range + *eth_range) / 2.0;
  if (btc_range) return *btc_range;
  if (eth_range) return *eth_range;
  return kDefaultMvi;
}

// Straight lines between the fixed points, meeting at 0.007 so the speed does not jump. An index
// of 0.005 gives 2.0 - 0.002/0.004 = 1.5, and 0.0135 gives 1.0 - 0.35 × 0.5 = 0.825.
double decay_speed_for(double mvi) {
  if (mvi <= 0.003) return 2.0;
  if (mvi <= 0.007) return 2.0 - (mvi - 0.003) / 0.004;
  if (mvi <= 0.02) return 1.0 - 0.35 * (mvi - 0.007) / 0.013;
  return 0.65;
}

std::map<std::string, double> funding_rates_from_premium_index(const nlohmann::json& answer) {
  std::map<std::string, double> rates;
  if (!answer.is_array()) return rates;
  for (const auto& element : answer) {
    if (!element.is_object()) continue;
    const auto symbol = element.find("symbol");
    if (symbol == element.end() || !symbol->is_string()) continue;
    double rate = 0;
    const auto field = element.find("lastFundingRate");
    if (field != element.end() && field->is_string()) {
      const std::optional<double> parsed = parse_order_number(field->get_ref<const std::string&>());
      if (parsed && std::isfinite(*parsed)) rate = *parsed;
    }
    const std::string key = security::ascii_upper(security::trim(symbol->get_ref<const std::string&>()));
    rates[key] = rate;
    // BTCUSDT is stored under both BTCUSDT and BTC. The length test keeps a bare "USDT" from
    // adding an empty key. When keys repeat, the later element overwrites the earlier one.
    if (key.size() > 4 && key.compare(key.size() - 4, 4, "USDT") == 0) rates[key.substr(0, key.size() - 4)] = rate;
  }
  return rates;
}

double average_funding_rate_of(const std::map<std::string, double>& rates) {
  const auto btc = rates.find("BTCUSDT");
  const auto eth = rates.find("ETHUSDT");
  if (btc != rates.end() && eth != rates.end()) return (btc->second + eth->second) / 2.0;
  if (btc != rates.end()) return btc->second;
  if (eth != rates.end()) return eth->second;
  return 0.0;
}

std::int64_t average_funding_rate_e9() { return g_average_funding_rate_e9.load(); }
double average_funding_rate() { return static_cast<double>(g_average_funding_rate_e9.load()) / 1'000'000'000.0; }

void store_average_funding_rate(double rate) {
  const double scaled = std::round(rate * 1'000'000'000.0);
  std::int64_t stored = 0;
  // NaN and out-of-range values must be caught before the cast, because converting them to an
  // integer is undefined. The bound is 2^63, which a double holds exactly while the largest int64
  // does not, hence >= on the upper side.
  if (std::isnan(scaled)) {
    stored = 0;
  } else if (scaled >= 9.2233720368547758e18) {
    stored = std::numeric_limits<std::int64_t>::max();
  } else if (scaled <= -9.2233720368547758e18) {
    stored = std::numeric_limits<std::int64_t>::min();
  } else {
    stored = static_cast<std::int64_t>(scaled);
  }
  g_average_funding_rate_e9.store(stored);
}

namespace {

// RSI of one symbol's hourly candles into `slot`; the candle range of the last six hours.
runtime::Task<std::optional<double>> measure_symbol(Engine engine, std::string symbol,
                                                    runtime::AsyncLocked<double>* slot) {
  std::string interval("1h");
  Result<std::vector<records::Kline>> candles =
      co_await binance::get_klines(engine->client, symbol, std::move(interval), kRsiCandles);
  // On failure the slot keeps its previous RSI and the symbol adds no range to the index.
  if (!candles) co_return std::nullopt;
  std::vector<double> closes;
  closes.reserve(candles->size());
  for (const auto& k : *candles) closes.push_back(k.close);
  const double rsi = calculate_rsi(closes, kRsiPeriod);
  {
    // The block releases the slot right after the write, before logging.
    auto value = co_await slot->lock();
    *value = rsi;
  }
  const std::string line = fmt::format("📊 [TradingEngine] {} 1h RSI: {:.2f}", symbol, rsi);
  log::info(kLogTarget, "{}", line);
  log::status(line);
  co_return mean_candle_range(*candles, kRangeCandles);
}

// The funding rates, or none when the request failed or its answer is no array (the reading
// is then left as it was).
runtime::Task<std::optional<std::map<std::string, double>>> read_funding_rates(Engine engine) {
  std::map<std::string, double> rates;
  // An empty map is not the same as none: the caller averages it to 0 and stores that, whereas
  // none leaves the old reading in place. During a global ban no request is sent from here.
  if (engine->client.shared().global_ban_active.load()) co_return rates;
  binance::ApiRequest request;
  request.base = binance::futures_base_url();
  request.path = "/fapi/v1/premiumIndex";
  request.auth = binance::Auth::none;
  request.pass_gate = false;
  Result<binance::ApiResponse> answer = co_await binance::call_api(engine->client, std::move(request));
  if (!answer) co_return std::nullopt;
  Result<nlohmann::json> body = binance::parse_json_body(answer->body, "premiumIndex");
  if (!body || !body->is_array()) co_return std::nullopt;
  if (!answer->ok()) co_return rates;
  co_return funding_rates_from_premium_index(*body);
}

}  // namespace

runtime::Task<void> run_market_barometer_pass(Engine engine) {
  std::string btc("BTCUSDT");
  std::string eth("ETHUSDT");
  const std::optional<double> btc_range = co_await measure_symbol(engine, std::move(btc), &engine->btc_rsi);
  const std::optional<double> eth_range = co_await measure_symbol(engine, std::move(eth), &engine->eth_rsi);
  // If both symbols failed, the index is 0.007 and the speed 1.0, which logs half-lives of 120 s
  // and 240 s.
  const double mvi = market_volatility_index(btc_range, eth_range);
  const double speed = decay_speed_for(mvi);
  {
    auto value = co_await engine->decay_speed.lock();
    *value = speed;
  }
  const std::string rhythm = fmt::format(
      "🌊 [Market Rhythm Barometresi] BTC & ETH MVI: {:.3f}% | Sönümleme Hızı: {:.2f}x (Hızlı T1/2: {:.0f}s, Yavaş "
      "T1/2: {:.0f}s)",
      mvi * 100, speed, 120 / speed, 240 / speed);
  log::info(kLogTarget, "{}", rhythm);
  log::status(rhythm);

  const std::optional<std::map<std::string, double>> rates = co_await read_funding_rates(engine);
  if (!rates) co_return;
  const double average = average_funding_rate_of(*rates);
  store_average_funding_rate(average);
  log::info(kLogTarget, "💱 [Funding Rate Barometresi] BTC & ETH Ortalama Fonlama Oranı: {:+.4f}%", average * 100);
}

runtime::Task<void> run_market_barometer_loop(Engine engine, std::uint64_t generation) {
  LoopTimer timer(engine, generation, std::chrono::seconds(300), MissedTicks::skip);
  while (loop_may_run(*engine, generation)) {
    if (!co_await timer.tick()) break;
    // Held for the whole pass, so a pass still running in a replaced loop and the first pass of
    // its successor do not overlap on the slots.
    auto pass = co_await engine->barometer_pass.lock();
    co_await run_market_barometer_pass(engine);
  }
}

}  // namespace quorvel::trading_engine
