// The market barometer: RSI, the market rhythm (MVI and decay speed), the funding rate
// reading, and one pass against the exchange simulator's hourly candles and premium index.

#include <cmath>
#include <limits>

#include "support/net/exchange_sim.hpp"
#include "trading_engine/market_barometer.hpp"
#include "trading_engine_support.hpp"

namespace quorvel::trading_engine::test {
namespace {

std::vector<double> series(double first, double step, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(first + step * i);
  return out;
}

TEST(Rsi, WorkedSeries) {
  struct Case {
    const char* name;
    std::vector<double> closes;
    std::size_t period;
    double rsi;
  } cases[] = {
      {"14 closes are too few", series(100, 1, 14), 14, 50.0},
      {"15 rising closes", series(100, 1, 15), 14, 99.01},
      {"falling", series(200, -1, 30), 14, 0.0},
      {"flat", std::vector<double>(20, 7.0), 14, 99.01},
      {"Wilder smoothing", {1, 2, 1, 2}, 2, 75.0},
      {"two decimals", {10, 11, 10.5, 11.5, 11}, 2, 54.55},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(calculate_rsi(c.closes, c.period), c.rsi) << c.name;
}

TEST(MarketRhythm, DecaySpeedByVolatility) {
  struct Case {
    double mvi;
    double speed;
  } cases[] = {{0.001, 2.0}, {0.003, 2.0}, {0.005, 1.5}, {0.007, 1.0}, {0.0135, 0.825}, {0.02, 0.65}, {0.05, 0.65}};
  for (const auto& c : cases) EXPECT_NEAR(decay_speed_for(c.mvi), c.speed, 1e-12) << c.mvi;
  EXPECT_EQ(market_volatility_index(std::nullopt, std::nullopt), 0.007);
  EXPECT_EQ(market_volatility_index(0.01, std::nullopt), 0.01);
  EXPECT_EQ(market_volatility_index(std::nullopt, 0.02), 0.02);
  EXPECT_DOUBLE_EQ(market_volatility_index(0.01, 0.02), 0.015);
}

TEST(MarketRhythm, CandleRangeOfTheNewestSixThatCount) {
  auto k = [](double high, double low, double close) {
    records::Kline c;
    c.high = high;
    c.low = low;
    c.close = close;
    return c;
  };
  // Oldest first; the first is outside the newest six, two of the six do not count.
  const std::vector<records::Kline> candles{k(200, 100, 150), k(101, 99, 100), k(102, 98, 100), k(5, 6, 10),
                                            k(103, 97, 100),  k(1, 1, 0),      k(104, 96, 100)};
  EXPECT_DOUBLE_EQ(*mean_candle_range(candles), (0.02 + 0.04 + 0.06 + 0.08) / 4);
  EXPECT_FALSE(mean_candle_range({k(1, 2, 3)}));
  EXPECT_FALSE(mean_candle_range({}));
}

TEST(FundingRate, PremiumIndexAnswers) {
  struct Case {
    const char* name;
    const char* answer;
    double average;
  } cases[] = {
      {"both", R"([{"symbol":"BTCUSDT","lastFundingRate":"0.0001"},{"symbol":"ETHUSDT","lastFundingRate":"0.0003"}])",
       0.0002},
      {"ETHUSDT without a rate counts 0", R"([{"symbol":"BTCUSDT","lastFundingRate":"0.0001"},{"symbol":"ETHUSDT"}])",
       0.00005},
      {"no ETHUSDT element", R"([{"symbol":"BTCUSDT","lastFundingRate":"0.0001"}])", 0.0001},
      {"rate as a number, not text", R"([{"symbol":"BTCUSDT","lastFundingRate":0.0001}])", 0},
      {"symbols trimmed and upper-cased", R"([{"symbol":" btcusdt ","lastFundingRate":"-0.0002"}])", -0.0002},
      {"rate that is no number", R"([{"symbol":"BTCUSDT","lastFundingRate":"x"}])", 0},
      {"elements without a text symbol", R"([{"symbol":1,"lastFundingRate":"0.5"},"BTCUSDT"])", 0},
      {"empty", "[]", 0},
  };
  for (const auto& c : cases) {
    const auto rates = funding_rates_from_premium_index(nlohmann::json::parse(c.answer));
    EXPECT_DOUBLE_EQ(average_funding_rate_of(rates), c.average) << c.name;
  }
  const auto rates = funding_rates_from_premium_index(
      nlohmann::json::parse(R"([{"symbol":"SOLUSDT","lastFundingRate":"0.0004"}])"));
  EXPECT_EQ(rates.at("SOL"), 0.0004);
}

TEST(FundingRate, StoredAsBillionthsRoundedAndSaturated) {
  struct Case {
    double rate;
    std::int64_t stored;
  } cases[] = {
      {0.0002, 200'000}, {-0.00005, -50'000}, {1.234567e-6, 1235}, {-1.234567e-6, -1235}, {std::nan(""), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()}, {-1e300, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    store_average_funding_rate(c.rate);
    EXPECT_EQ(average_funding_rate_e9(), c.stored) << c.rate;
  }
  store_average_funding_rate(0);
}

class BarometerTest : public EngineSimTest {
 protected:
  // 100 hourly candles ranging 2 % around closes that rise (or fall) by one each hour.
  static std::vector<testing::SimCandle> candles(double first, double step) {
    std::vector<testing::SimCandle> out;
    for (int i = 0; i < 100; ++i) {
      const double close = first + step * i;
      out.push_back(testing::SimCandle{close * 1.01, close * 0.99, close});
    }
    return out;
  }
  double slot(runtime::AsyncLocked<double>& value) {
    return rt.block_on([](runtime::AsyncLocked<double>* v) -> runtime::Task<double> {
      auto g = co_await v->lock();
      co_return *g;
    }(&value));
  }
  void pass() { drive(run_market_barometer_pass(engine)); }
};

TEST_F(BarometerTest, ReadsRsiRhythmAndFundingFromTheExchange) {
  ASSERT_TRUE(sim().seed_hourly_candles("BTCUSDT", candles(60000, 10)));
  ASSERT_TRUE(sim().seed_hourly_candles("ETHUSDT", candles(3500, -1)));
  sim().set_funding_rate("BTCUSDT", 0.0001);
  sim().set_funding_rate("ETHUSDT", 0.0003);
  ::testing::internal::CaptureStdout();
  pass();
  const std::string printed = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(slot(engine->btc_rsi), 99.01);  // rising, then the flat current hour
  EXPECT_EQ(slot(engine->eth_rsi), 0.0);
  // The newest six candles: the flat current one and five of 2 % each.
  const double mvi = 5 * 0.02 / 6;
  EXPECT_NEAR(slot(engine->decay_speed), 1.0 - 0.35 * (mvi - 0.007) / 0.013, 1e-9);
  EXPECT_EQ(average_funding_rate_e9(), 200'000);
  EXPECT_NE(printed.find("📊 [TradingEngine] BTCUSDT 1h RSI: 99.01\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("📊 [TradingEngine] ETHUSDT 1h RSI: 0.00\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("🌊 [Market Rhythm Barometresi] BTC & ETH MVI: 1.667% | Sönümleme Hızı: 0.74x (Hızlı "
                         "T1/2: 162s, Yavaş T1/2: 324s)"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(capture.contains("💱 [Funding Rate Barometresi] BTC & ETH Ortalama Fonlama Oranı: +0.0200%"));
  const auto log = sim().request_log();
  EXPECT_EQ(testing::count_requests(log, "/fapi/v1/klines"), 2u);
  EXPECT_EQ(testing::count_requests(log, "/fapi/v1/premiumIndex"), 1u);
  store_average_funding_rate(0);
}

TEST_F(BarometerTest, FailuresKeepTheReadingsAndABanPublishesNoFunding) {
  ASSERT_TRUE(sim().seed_hourly_candles("BTCUSDT", candles(60000, 10)));
  ASSERT_TRUE(sim().seed_hourly_candles("ETHUSDT", candles(3500, -1)));
  sim().set_funding_rate("BTCUSDT", 0.0001);
  sim().set_funding_rate("ETHUSDT", 0.0001);
  pass();
  ASSERT_EQ(slot(engine->btc_rsi), 99.01);
  ASSERT_EQ(average_funding_rate_e9(), 100'000);

  // A premium index that is no JSON array leaves the funding reading alone.
  sim().script_fault(testing::SimFault::html(502).on("/fapi/v1/premiumIndex"));
  sim().set_funding_rate("BTCUSDT", 0.0009);
  pass();
  EXPECT_EQ(average_funding_rate_e9(), 100'000);

  // During a ban: no request at all; the candles fail (RSI kept, MVI 0.7 %), funding is 0.
  sim().clear_request_log();
  engine->client.shared().global_ban_until_ms = clock->now_ms() + 600'000;
  engine->client.shared().global_ban_active = true;
  log::Capture lines;
  ::testing::internal::CaptureStdout();
  pass();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sim().request_log().empty());
  EXPECT_EQ(slot(engine->btc_rsi), 99.01);
  EXPECT_EQ(slot(engine->decay_speed), 1.0);
  EXPECT_EQ(average_funding_rate_e9(), 0);
  EXPECT_NE(printed.find("MVI: 0.700% | Sönümleme Hızı: 1.00x (Hızlı T1/2: 120s, Yavaş T1/2: 240s)"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(lines.contains("💱 [Funding Rate Barometresi] BTC & ETH Ortalama Fonlama Oranı: +0.0000%"));
  engine->client.shared().global_ban_active = false;
  store_average_funding_rate(0);
}

}  // namespace
}  // namespace quorvel::trading_engine::test
