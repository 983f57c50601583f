// The simulator's demo trend shapes against the opportunity scanner's own analysis: each
// shape must give its signal in every tier at the default threshold level, also when the
// open candle after the seeded ones has moved a few percent either way (the demo walk); and
// the whole scan against the simulator seeded as the demo program seeds it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binance/transport/client.hpp"
#include "opportunity_scanner/indicators.hpp"
#include "opportunity_scanner/scan.hpp"
#include "opportunity_scanner/tiers.hpp"
#include "runtime/clock.hpp"
#include "support/binance_doubles.hpp"
#include "support/net/cloud_suite.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "support/net/exchange_sim_trend.hpp"

namespace quorvel::opportunity_scanner {
namespace {

using testing::SimTrend;

constexpr std::int64_t kFourHours = 4 * 3600 * 1000;

// The candles as the exchange gives them: each opens at the close before it. `open_move`
// adds the current candle, open at the last close, whose price has since moved by that
// fraction with a little volume (nullopt: the 100 seeded candles alone).
std::vector<records::Kline> klines_of(const std::vector<testing::SimCandle>& candles,
                                      std::optional<double> open_move) {
  std::vector<records::Kline> out;
  double before = candles.front().close;
  std::int64_t open_time = 0;
  for (const auto& c : candles) {
    records::Kline k;
    k.symbol = "SOLUSDT";
    k.openTime = open_time;
    k.closeTime = open_time + kFourHours - 1;
    k.open = before;
    k.high = std::max(c.high, before);
    k.low = std::min(c.low, before);
    k.close = c.close;
    k.volume = c.volume;
    k.isClosed = true;
    out.push_back(k);
    before = c.close;
    open_time += kFourHours;
  }
  if (open_move) {
    records::Kline k;
    k.symbol = "SOLUSDT";
    k.openTime = open_time;
    k.closeTime = open_time + kFourHours - 1;
    k.open = before;
    k.close = before * (1 + *open_move);
    k.high = std::max(k.open, k.close);
    k.low = std::min(k.open, k.close);
    k.volume = 20;
    out.push_back(k);
    out.erase(out.begin());  // the exchange still answers with the latest 100
  }
  return out;
}

struct Case {
  SimTrend trend;
  std::optional<double> open_move;
};

TEST(DemoTrend, ShapesGiveTheirSignalInEveryTierAtTheDefaultLevel) {
  const double last_close = 150;
  const std::vector<Case> cases{
      {SimTrend::up, std::nullopt},   {SimTrend::up, 0.0},    {SimTrend::up, 0.03},
      {SimTrend::up, -0.03},          {SimTrend::down, std::nullopt}, {SimTrend::down, 0.0},
      {SimTrend::down, 0.03},         {SimTrend::down, -0.03},
  };
  const auto candles_up = testing::trend_candles(last_close, SimTrend::up);
  const auto candles_down = testing::trend_candles(last_close, SimTrend::down);
  ASSERT_EQ(candles_up.size(), 100u);
  ASSERT_DOUBLE_EQ(candles_up.back().close, last_close);
  ASSERT_DOUBLE_EQ(candles_down.back().close, last_close);

  for (const Case& c : cases) {
    const auto& candles = c.trend == SimTrend::up ? candles_up : candles_down;
    const std::string want = c.trend == SimTrend::up ? "long" : "short";
    const auto klines = klines_of(candles, c.open_move);
    const IndicatorSnapshot snapshot = compute_indicator_snapshot(klines);
    // The 24 h ticker holds five or six of the seeded candles; the scanner prices its base
    // volume at the last price.
    double volume = 0;
    for (std::size_t i = candles.size() - 5; i < candles.size(); ++i) volume += candles[i].volume;
    const double quote_volume = volume * last_close * (1 + c.open_move.value_or(0));
    for (const SymbolTier& tier : symbol_tiers()) {
      SCOPED_TRACE(want + " in tier " + tier.name + ", open candle move " +
                   (c.open_move ? std::to_string(*c.open_move) : std::string("none")));
      EXPECT_GE(quote_volume, 1.2 * tier.min_quote_volume);
      EXPECT_EQ(signal_direction(tier.name, snapshot.score), want) << "score " << snapshot.score;
      EXPECT_GT(count_direction_matches(snapshot, quote_volume, want, tier.min_quote_volume), kDefaultThresholdLevel);
    }
  }
}

TEST(DemoTrend, ParsesTheProgramOption) {
  auto up = testing::parse_sim_trend("SOLUSDT:up");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->symbol, "SOLUSDT");
  EXPECT_EQ(up->trend, SimTrend::up);
  auto down = testing::parse_sim_trend("DOGEUSDT:down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->trend, SimTrend::down);
  for (const char* bad : {"SOLUSDT", ":up", "SOLUSDT:", "SOLUSDT:long", ""})
    EXPECT_FALSE(testing::parse_sim_trend(bad)) << bad;
}

constexpr const char* kKey = "trendKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ab";
constexpr const char* kSecretKey = "trendSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456";
// Two hours into a four-hour candle (2023-11-15T02:00:00Z).
constexpr std::int64_t kStart = 1'700'013'600'000;

// The demo's market: the simulator's own symbols, one up and one down trend seeded, and then
// a minute of the demo walk (which also drops the path's points older than its history keeps).
class DemoTrendScanTest : public testing::CloudTest {
 protected:
  static void SetUpTestSuite() { suite_ = testing::start_sim_suite(kKey, kSecretKey); }
  static void TearDownTestSuite() { testing::stop_sim_suite(suite_); }

  void SetUp() override {
    CloudTest::SetUp();
    clock_ = std::make_shared<runtime::ManualClock>(kStart);
    suite_->reset(kStart);
    client_ = std::make_unique<binance::BinanceClient>(binance::create_binance_client(
        binance::make_exchange_shared({clock_, testing::trusting_http_options(sim().ca_file())})));
  }
  void TearDown() override {
    client_.reset();
    CloudTest::TearDown();
  }

  static testing::ExchangeSim& sim() { return suite_->sim; }

  static testing::ExchangeSimSuite* suite_;
  std::shared_ptr<runtime::ManualClock> clock_;
  std::unique_ptr<binance::BinanceClient> client_;
};
testing::ExchangeSimSuite* DemoTrendScanTest::suite_ = nullptr;

TEST_F(DemoTrendScanTest, ScanFindsTheSeededSignalsAfterTheWalk) {
  ASSERT_TRUE(testing::seed_trend(sim(), "SOLUSDT", SimTrend::up));
  ASSERT_TRUE(testing::seed_trend(sim(), "DOGEUSDT", SimTrend::down));
  EXPECT_FALSE(testing::seed_trend(sim(), "NOPEUSDT", SimTrend::up));
  for (int i = 0; i < 60; ++i) {
    sim().advance_time(std::chrono::seconds(1));
    sim().step_random_walk();
  }
  clock_->advance(std::chrono::seconds(60));

  ScanInputs inputs(*client_);
  inputs.cloud_base = cloud().base_url();  // the user has no level set: the default
  inputs.user_code = kUser;
  inputs.clock = clock_;
  auto outcome = testing::run_on_sim_clock(rt(), *clock_, sim(), scan_opportunities(std::move(inputs)), "scan");
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_EQ(outcome->signals.size(), 2u);
  const auto& sol = outcome->signals[0];
  EXPECT_EQ(sol.symbol, "SOLUSDT");
  EXPECT_EQ(sol.direction, "long");
  EXPECT_EQ(sol.risk, "low");
  EXPECT_GT(sol.match_count, kDefaultThresholdLevel);
  EXPECT_GE(sol.volume_24h, 1.2 * 15'000'000);
  const auto& doge = outcome->signals[1];
  EXPECT_EQ(doge.symbol, "DOGEUSDT");
  EXPECT_EQ(doge.direction, "short");
  EXPECT_EQ(doge.risk, "low");
  EXPECT_GT(doge.match_count, kDefaultThresholdLevel);
}

}  // namespace
}  // namespace quorvel::opportunity_scanner
