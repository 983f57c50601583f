// The opportunity scan against the exchange simulator and the cloud stand-in, on a manual
// clock that the simulator follows: which symbols are read and which give signals, the
// threshold level from the user's settings, the publishing (shared list, instant push,
// summary push), failures, one scan at a time with a request during a scan served right
// after it, and the hourly task's schedule.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/log.hpp"
#include "binance/market/klines.hpp"
#include "binance/transport/client.hpp"
#include "opportunity_scanner/indicators.hpp"
#include "opportunity_scanner/scan.hpp"
#include "opportunity_scanner/task.hpp"
#include "runtime/clock.hpp"
#include "runtime/timeout.hpp"
#include "support/binance_doubles.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_suite.hpp"
#include "support/net/exchange_sim.hpp"
#include "support/net/exchange_sim_suite.hpp"

namespace quorvel::opportunity_scanner {
namespace opportunity_scanner_scan_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::CloudFault;
using testing::CloudOp;
using testing::SimCandle;
using testing::SimFault;

constexpr const char* kKey = "scanKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abc";
constexpr const char* kSecretKey = "scanSecret0123456789abcdefABCDEF0123456789abcdefABCDEF01234567";
// A 4 h boundary (2023-11-15T00:00:00Z): the 24 h ticker holds exactly the last six candles.
constexpr std::int64_t kStart = 1'700'006'400'000;
constexpr std::size_t kCandles = 99;  // seeded; the exchange adds the current one

testing::SimSymbol sim_symbol(const std::string& symbol) {
  testing::SimSymbol s;
  s.symbol = symbol;
  s.base_asset = symbol.substr(0, symbol.size() - 4);
  s.quote_asset = "USDT";
  s.tick_size = "0.01";
  s.step_size = "0.001";
  s.price = 100;
  return s;
}

double cents(double v) { return std::round(v * 100) / 100; }

// 99 candles ending at a close of 100: flat at the first close, then `moves` candles that
// each move the price by `step(i)` (i = 0 for the last), each carrying `volume`.
std::vector<SimCandle> shaped(int moves, double volume, const std::function<double(int)>& previous_close) {
  std::vector<double> closes(kCandles, 100.0);
  for (int i = 1; i <= moves; ++i) closes[kCandles - 1 - i] = cents(previous_close(i));
  for (std::size_t i = 0; i + moves + 1 < kCandles; ++i) closes[i] = closes[kCandles - 1 - moves];
  std::vector<SimCandle> out;
  double before = closes[0];
  for (double c : closes) {
    SimCandle k;
    k.high = std::max(before, c);
    k.low = std::min(before, c);
    k.close = c;
    k.volume = volume;
    out.push_back(k);
    before = c;
  }
  return out;
}

// Falling faster and faster into the last close: oversold everywhere, below the lower band.
std::vector<SimCandle> plunging(double volume) {
  return shaped(30, volume, [](int i) { return 100.0 * std::pow(1.0 + 0.002 * i, i); });
}
std::vector<SimCandle> soaring(double volume) {
  return shaped(30, volume, [](int i) { return 100.0 / std::pow(1.0 + 0.002 * i, i); });
}
std::vector<SimCandle> flat(double volume) { return shaped(0, volume, [](int) { return 100.0; }); }

// The candle volume that gives a 24 h quote volume of `quote` at the last close of 100.
double volume_for(double quote) { return quote / 600.0; }

class ScanTest : public testing::CloudTest {
 protected:
  static void SetUpTestSuite() {
    testing::ExchangeSimOptions options;
    options.threads = 1;
    options.futures_symbols.clear();
    for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "DOGEUSDT", "PEPEUSDT", "STRKUSDT", "FOOUSDT"})
      options.futures_symbols.push_back(sim_symbol(s));
    suite_ = new testing::ExchangeSimSuite(options, kKey, kSecretKey);
  }
  static void TearDownTestSuite() { testing::stop_sim_suite(suite_); }

  void SetUp() override {
    CloudTest::SetUp();
    clock_ = std::make_shared<runtime::ManualClock>(kStart);
    suite_->reset(kStart);
    client_ = std::make_unique<binance::BinanceClient>(binance::create_binance_client(
        binance::make_exchange_shared({clock_, testing::trusting_http_options(sim().ca_file())})));
    auto gateway = sync_gateway::create_sync_gateway();
    ASSERT_TRUE(gateway) << gateway.error();
    gateway_ = *gateway;
    // Every symbol quiet and below every tier's volume unless a test says otherwise.
    for (const char* s : {"BTCUSDT", "ETHUSDT", "SOLUSDT", "DOGEUSDT", "PEPEUSDT", "STRKUSDT", "FOOUSDT"})
      seed(s, flat(0));
  }
  void TearDown() override {
    client_.reset();
    CloudTest::TearDown();
  }

  static testing::ExchangeSim& sim() { return suite_->sim; }

  void seed(const std::string& symbol, const std::vector<SimCandle>& candles) {
    ASSERT_TRUE(sim().seed_candles(symbol, 4h, candles));
    ASSERT_TRUE(sim().set_price(symbol, candles.back().close));
  }

  ScanInputs inputs(std::string device_id = kDevice) {
    ScanInputs in(*client_);
    in.device_id = std::move(device_id);
    in.cloud_base = cloud().base_url();
    in.user_code = kUser;
    in.opportunities = list_;
    in.last_scan_time = scan_time_;
    in.gateway = gateway_;
    in.clock = clock_;
    return in;
  }

  template <class T>
  T on_clock(runtime::Task<T> task) {
    return testing::run_on_sim_clock(rt(), *clock_, sim(), std::move(task), "scan");
  }

  // Spawns the task; its value comes through the future. drive_until moves the clocks for
  // whatever sleeps meanwhile.
  template <class T>
  std::future<T> start(runtime::Task<T> task) {
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    runtime::spawn(rt(), testing::sim_clock_detail::deliver(std::move(task), result), "scan");
    return future;
  }
  // Moves the manual clock and the exchange's together to each deadline a task sleeps for,
  // until `done` holds (60 s of real time at most).
  void drive_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the scans did not get there");
      if (auto next = clock_->next_deadline(); next && clock_->sleepers() > 0) {
        const auto step = std::max(*next - clock_->monotonic(), runtime::Clock::duration::zero());
        sim().set_time(clock_->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock_->advance(step);
      } else {
        std::this_thread::sleep_for(200us);
      }
    }
  }

  std::vector<records::OpportunitySignal> stored() {
    return run([](OpportunityList list) -> runtime::Task<std::vector<records::OpportunitySignal>> {
      auto held = co_await list->lock();
      co_return *held;
    }(list_));
  }

  // The symbols whose candles the scan asked for, in order.
  static std::vector<std::string> kline_symbols() {
    std::vector<std::string> out;
    for (const auto& r : sim().requests()) {
      if (r.path != "/fapi/v1/klines") continue;
      const auto at = r.query.find("symbol=");
      out.push_back(r.query.substr(at + 7, r.query.find('&', at) - at - 7));
      EXPECT_NE(r.query.find("interval=4h&limit=100"), std::string::npos) << r.query;
    }
    return out;
  }

  // The snapshot and matches the scan sees for a symbol now.
  std::pair<IndicatorSnapshot, int> analysis(const std::string& symbol, double quote, const char* direction,
                                             double tier_minimum) {
    auto klines = run(binance::get_klines(*client_, symbol, "4h", 100));
    EXPECT_TRUE(klines) << klines.error();
    if (!klines) return {};
    EXPECT_EQ(klines->size(), 100u);
    IndicatorSnapshot s = compute_indicator_snapshot(*klines);
    return {s, count_direction_matches(s, quote, direction, tier_minimum)};
  }

  inline static testing::ExchangeSimSuite* suite_ = nullptr;
  std::shared_ptr<runtime::ManualClock> clock_;
  std::unique_ptr<binance::BinanceClient> client_;
  std::shared_ptr<sync_gateway::SyncGateway> gateway_;
  OpportunityList list_ = std::make_shared<runtime::AsyncLocked<std::vector<records::OpportunitySignal>>>();
  ScanTime scan_time_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST_F(ScanTest, SignalsInTierAndListOrderPublishedEverywhere) {
  seed("BTCUSDT", plunging(volume_for(15'000'000)));     // low, exactly the minimum: scanned
  seed("ETHUSDT", plunging(24'999.999));                   // low, just below: skipped
  seed("SOLUSDT", soaring(volume_for(40'000'000)));      // low: short
  seed("DOGEUSDT", flat(volume_for(40'000'000)));        // low: read, no signal
  seed("PEPEUSDT", plunging(volume_for(20'000'000)));    // medium: long
  seed("STRKUSDT", soaring(volume_for(5'000'000)));      // high, at its minimum: short
  seed("FOOUSDT", plunging(volume_for(90'000'000)));     // in no tier
  cloud().set_settings(kUser, Json{{"occasionThresholdLevel", 5}});
  // Something older in the list: replaced as a whole.
  {
    records::OpportunitySignal old;
    old.symbol = "OLDUSDT";
    run([](OpportunityList list, records::OpportunitySignal s) -> runtime::Task<void> {
      auto held = co_await list->lock();
      held->push_back(std::move(s));
    }(list_, old));
  }

  auto outcome = on_clock(scan_opportunities(inputs()));
  ASSERT_TRUE(outcome) << outcome.error();

  // XRP and the others are not listed: no candles asked for; ETH is below its minimum.
  EXPECT_EQ(kline_symbols(), (std::vector<std::string>{"BTCUSDT", "SOLUSDT", "DOGEUSDT", "PEPEUSDT", "STRKUSDT"}));
  EXPECT_EQ(sim().request_count("/fapi/v1/ticker/24hr"), 1u);

  std::vector<std::string> got;
  for (const auto& s : outcome->signals)
    got.push_back(s.symbol + " " + s.risk + " " + s.direction + " " + std::to_string(s.match_count));
  // Tier order, then list order; never by score.
  // BTC and STRK trade below 1.2 x their minimum: no volume point.
  EXPECT_EQ(got, (std::vector<std::string>{"BTCUSDT low long 10", "SOLUSDT low short 13", "PEPEUSDT medium long 13",
                                           "STRKUSDT high short 10"}));
  const records::OpportunitySignal& btc = outcome->signals.front();
  EXPECT_EQ(btc.price, 100);
  EXPECT_EQ(btc.volume_24h, 15'000'000);
  EXPECT_GT(btc.score, 85);
  EXPECT_EQ(btc.score, std::round(btc.score));
  EXPECT_EQ(btc.timestamp, kStart + 180);  // after its candle pause
  // The 24 h change: from the close of six candles back to 100.
  EXPECT_NEAR(btc.change_percent, (100.0 / plunging(0)[kCandles - 7].close - 1) * 100, 0.001);

  ASSERT_TRUE(outcome->summary);
  EXPECT_EQ(outcome->summary->low_count, 2u);
  EXPECT_EQ(outcome->summary->medium_count, 1u);
  EXPECT_EQ(outcome->summary->high_count, 1u);
  EXPECT_EQ(outcome->summary->total_count, 4u);
  // Five candle pauses of 180 ms.
  EXPECT_EQ(outcome->summary->finished_at, kStart + 5 * 180);

  EXPECT_EQ(stored(), outcome->signals);
  EXPECT_EQ(scan_time_->load(), kStart + 5 * 180);

  // The instant push: the signals under miniState, no user code.
  const auto pushes = cloud().requests(CloudOp::push);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].param("deviceId"), kDevice);
  EXPECT_FALSE(pushes[0].param("userCode"));
  const Json pushed = pushes[0].json_body();
  EXPECT_EQ(pushed["timestamp"], kStart + 5 * 180);
  EXPECT_EQ(pushed["miniState"]["occasionLastScanTime"], kStart + 5 * 180);
  ASSERT_EQ(pushed["miniState"]["occasionOpportunities"].size(), 4u);
  const Json first = pushed["miniState"]["occasionOpportunities"][0];
  EXPECT_EQ(first, (Json{{"symbol", "BTCUSDT"},
                         {"price", 100.0},
                         {"volume24h", 15'000'000.0},
                         {"combinedScore", static_cast<std::int64_t>(btc.score)},
                         {"riskCategory", "low"},
                         {"direction", "long"},
                         {"change", btc.change_percent},
                         {"matchCount", 10},
                         {"timestamp", kStart + 180}}));
  // Keys in byte order, a whole price with its fraction.
  EXPECT_NE(pushes[0].body.find("{\"change\":"), std::string::npos) << pushes[0].body;
  EXPECT_NE(pushes[0].body.find("\"price\":100.0,"), std::string::npos) << pushes[0].body;

  // The summary push to the mobile panel.
  const auto summaries = cloud().requests(CloudOp::summary_push);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].param("deviceId"), kDevice);
  EXPECT_EQ(summaries[0].param("userCode"), kUser);
  EXPECT_EQ(summaries[0].status, 200);
  const Json summary = summaries[0].json_body();
  EXPECT_EQ(summary["isSummary"], true);
  EXPECT_EQ(summary["userCode"], kUser);
  EXPECT_EQ(summary["summary"]["lowCount"], 2);
  EXPECT_EQ(summary["summary"]["mediumCount"], 1);
  EXPECT_EQ(summary["summary"]["highCount"], 1);
  EXPECT_EQ(summary["summary"]["totalCount"], 4);
  EXPECT_EQ(summary["summary"]["timestamp"], kStart + 5 * 180);
  EXPECT_TRUE(summaries[0].header("Authorization"));

  // The weight of the whole scan: the all-symbols ticker (40) and five candle reads of 100 (2 each).
  const auto log = sim().request_log();
  EXPECT_EQ(testing::total_weight(log), 40 + 5 * 2);
}

TEST_F(ScanTest, MatchesMustExceedTheLevel) {
  // Plunging at exactly the tier minimum: a long score with 10 matches (no volume point
  // below 1.2 x the minimum).
  seed("BTCUSDT", plunging(volume_for(15'000'000)));
  const auto [snapshot, matches] = analysis("BTCUSDT", 15'000'000, "long", 15'000'000);
  ASSERT_GT(snapshot.score, 75);
  ASSERT_EQ(matches, 10);

  struct Case {
    Json settings;
    int level;
    std::size_t signals;
  } cases[] = {
      {Json{{"occasionThresholdLevel", 10}}, 10, 0},  // equal does not pass
      {Json{{"occasionThresholdLevel", 8}}, 8, 1},
      {Json{{"occasionThresholdLevel", 9}}, 8, 1},  // not a level: 8
  };
  for (const Case& c : cases) {
    cloud().set_settings(kUser, c.settings);
    cloud().clear_requests();
    auto outcome = on_clock(scan_opportunities(inputs()));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->signals.size(), c.signals) << c.settings;
    EXPECT_EQ(run(read_threshold_level(cloud().base_url(), kUser)), c.level) << c.settings;
  }
}

TEST_F(ScanTest, ThresholdLevelFromTheFirstPresentSetting) {
  struct Case {
    const char* what;
    Json answer;
    int level;
  } cases[] = {
      {"top level", Json::parse(R"({"settings":{"occasionThresholdLevel":10}})"), 10},
      {"9 is not a level", Json::parse(R"({"settings":{"occasionThresholdLevel":9}})"), 8},
      {"only the first present pointer counts",
       Json::parse(R"({"settings":{"occasionThresholdLevel":7,"uiPreferences":{"occasionThresholdLevel":5}}})"), 8},
      {"interface preferences", Json::parse(R"({"settings":{"uiPreferences":{"occasionThresholdLevel":5}}})"), 5},
      {"trading parameters", Json::parse(R"({"settings":{"tradingParams":{"occasionThresholdLevel":10}}})"), 10},
      {"a fraction", Json::parse(R"({"settings":{"occasionThresholdLevel":5.0}})"), 8},
      {"a text", Json::parse(R"({"settings":{"occasionThresholdLevel":"5"}})"), 8},
      {"negative", Json::parse(R"({"settings":{"occasionThresholdLevel":-5}})"), 8},
      {"settings not an object", Json::parse(R"({"settings":[5]})"), 8},
      {"nothing", Json::parse("null"), 8},
  };
  for (const Case& c : cases) EXPECT_EQ(threshold_level_of(c.answer), c.level) << c.what;

  // Through the cloud: a status other than 2xx with a JSON body is still read; no user code
  // asks nothing.
  cloud().script_fault(CloudFault::status(500, R"({"settings":{"occasionThresholdLevel":5}})").on(CloudOp::settings_get));
  EXPECT_EQ(run(read_threshold_level(cloud().base_url(), kUser)), 5);
  cloud().script_fault(CloudFault::not_json().on(CloudOp::settings_get));
  EXPECT_EQ(run(read_threshold_level(cloud().base_url(), kUser)), 8);
  const std::size_t asked = cloud().request_count(CloudOp::settings_get);
  EXPECT_EQ(run(read_threshold_level(cloud().base_url(), "")), 8);
  EXPECT_EQ(cloud().request_count(CloudOp::settings_get), asked);
  const auto request = cloud().requests(CloudOp::settings_get).back();
  EXPECT_EQ(request.param("userCode"), kUser);
  EXPECT_FALSE(request.header("x-device-id"));
}

TEST_F(ScanTest, TickersUnavailableKeepTheListAndPublishNothing) {
  seed("BTCUSDT", plunging(volume_for(40'000'000)));
  auto first = on_clock(scan_opportunities(inputs()));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(stored().size(), 1u);
  const std::int64_t scanned_at = scan_time_->load();
  cloud().clear_requests();

  sim().script_fault(SimFault::error(500, -1000, "An unknown error occured while processing the request.")
                         .on("/fapi/v1/ticker/24hr"));
  auto failed = on_clock(scan_opportunities(inputs()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed to fetch 24h futures tickers: Futures tickers API request failed: 500 Internal Server Error "
            "{\"code\":-1000,\"msg\":\"An unknown error occured while processing the request.\"}");
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(scan_time_->load(), scanned_at);
  EXPECT_EQ(cloud().request_count(), 0u);

  // A ban answer is recorded for the whole client: the next scan meets it at the gate.
  sim().script_fault(SimFault::banned(kStart + 3'600'000).on("/fapi/v1/ticker/24hr"));
  auto banned = on_clock(scan_opportunities(inputs()));
  ASSERT_FALSE(banned);
  auto gated = on_clock(scan_opportunities(inputs()));
  ASSERT_FALSE(gated);
  EXPECT_NE(gated.error().find("Failed to fetch 24h futures tickers: 🚫 SYSTEM BANNED!"), std::string::npos)
      << gated.error();
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(ScanTest, AnObjectForTickersIsAnEmptyScanStillPublished) {
  seed("BTCUSDT", plunging(volume_for(40'000'000)));
  ASSERT_TRUE(on_clock(scan_opportunities(inputs())));
  ASSERT_EQ(stored().size(), 1u);
  cloud().clear_requests();

  testing::ScriptedResponse object;
  object.body = "{}";
  SimFault fault;
  fault.response = object;
  sim().script_fault(fault.on("/fapi/v1/ticker/24hr"));
  auto outcome = on_clock(scan_opportunities(inputs()));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->signals.empty());
  ASSERT_TRUE(outcome->summary);
  EXPECT_EQ(outcome->summary->total_count, 0u);
  EXPECT_TRUE(stored().empty());
  const auto pushes = cloud().requests(CloudOp::push);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].json_body()["miniState"]["occasionOpportunities"], Json::array());
  EXPECT_EQ(cloud().request_count(CloudOp::summary_push), 0u);
}

TEST_F(ScanTest, WithoutADeviceIdOnlyTheSharedStateIsUpdated) {
  seed("BTCUSDT", plunging(volume_for(40'000'000)));
  auto outcome = on_clock(scan_opportunities(inputs("")));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->summary);
  EXPECT_EQ(outcome->signals.size(), 1u);
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(cloud().request_count(CloudOp::push), 0u);
  EXPECT_EQ(cloud().request_count(CloudOp::summary_push), 0u);
  EXPECT_EQ(cloud().request_count(CloudOp::settings_get), 1u);
}

TEST_F(ScanTest, SummaryPushWithoutAUserCodeAndItsFailures) {
  seed("BTCUSDT", plunging(volume_for(40'000'000)));
  ScanInputs in = inputs();
  in.user_code = "";
  ASSERT_TRUE(on_clock(scan_opportunities(in)));
  auto summaries = cloud().requests(CloudOp::summary_push);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].query, "op=sendOpportunitySummaryPush&deviceId=" + std::string(kDevice));
  EXPECT_EQ(summaries[0].json_body()["userCode"], "");
  EXPECT_EQ(cloud().request_count(CloudOp::settings_get), 0u);

  // A refused summary still gives the summary.
  cloud().script_fault(CloudFault::status(503).on(CloudOp::summary_push));
  auto refused = on_clock(scan_opportunities(inputs()));
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->summary);
  EXPECT_EQ(refused->summary->total_count, 1u);
}

TEST_F(ScanTest, CandlesAskedTwiceThenSkipped) {
  seed("BTCUSDT", plunging(volume_for(40'000'000)));
  seed("SOLUSDT", soaring(volume_for(40'000'000)));

  // One failure: the retry after 350 ms gives the candles.
  sim().script_fault(SimFault::error(500, -1000, "busy").on("/fapi/v1/klines"));
  auto retried = on_clock(scan_opportunities(inputs()));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->signals.size(), 2u);
  EXPECT_EQ(retried->signals[0].timestamp, kStart + 180 + 350);

  // Two failures: BTC is skipped, SOL still read.
  const std::int64_t now = clock_->now_ms();
  sim().clear_request_log();
  sim().rest_server().clear_requests();
  sim().script_fault(SimFault::error(500, -1000, "busy").on("/fapi/v1/klines").times(2));
  auto skipped = on_clock(scan_opportunities(inputs()));
  ASSERT_TRUE(skipped) << skipped.error();
  ASSERT_EQ(skipped->signals.size(), 1u);
  EXPECT_EQ(skipped->signals[0].symbol, "SOLUSDT");
  EXPECT_EQ(kline_symbols(), (std::vector<std::string>{"BTCUSDT", "BTCUSDT", "SOLUSDT"}));
  EXPECT_EQ(clock_->now_ms() - now, 180 + 350 + 180);
}

TEST_F(ScanTest, TwentyFourCandlesAreNotAnalysed) {
  seed("BTCUSDT", plunging(volume_for(40'000'000)));
  auto candles = [](std::size_t count) {
    Json rows = Json::array();
    const auto shape = plunging(0);
    for (std::size_t i = kCandles - count; i < kCandles; ++i) {
      const double open = i == 0 ? shape[0].close : shape[i - 1].close;
      rows.push_back(Json::array({kStart - 3'600'000, fmt::format("{:.2f}", open), fmt::format("{:.2f}", shape[i].high),
                                  fmt::format("{:.2f}", shape[i].low), fmt::format("{:.2f}", shape[i].close), "10",
                                  kStart - 1, "0", 1, "0", "0", "0"}));
    }
    testing::ScriptedResponse r;
    r.body = rows.dump();
    SimFault f;
    f.response = r;
    return f.on("/fapi/v1/klines");
  };
  struct Case {
    std::size_t count;
    std::size_t signals;
  } cases[] = {{24, 0}, {25, 1}};
  for (const Case& c : cases) {
    sim().script_fault(candles(c.count));
    auto outcome = on_clock(scan_opportunities(inputs()));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->signals.size(), c.signals) << c.count;
  }
}

TEST(ScanFormatTest, PricesInPlainDecimals) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{65000.0, "65000"},   {0.5, "0.5"},          {0.00001234, "0.00001234"}, {1e21, "1000000000000000000000"},
               {-2.5e-7, "-0.00000025"}, {123.456, "123.456"}, {1e16, "10000000000000000"}};
  for (const Case& c : cases) EXPECT_EQ(plain_decimal(c.v), c.text) << c.v;

  records::OpportunitySignal s;
  s.symbol = "X";
  s.score = 76.5;
  s.price = std::nan("");
  EXPECT_EQ(opportunity_to_json(s)["combinedScore"], 77);
  EXPECT_TRUE(opportunity_to_json(s)["price"].is_null());
}

// ---- One scan at a time ---------------------------------------------------------------------

// A request that comes while a scan runs gets a scan of its own once that one ends, which
// reads the level anew: a level saved meanwhile is the one the list ends up published with.
TEST_F(ScanTest, ARequestDuringAScanGetsItsOwnScanRightAfterIt) {
  // 10 matches: nothing at level 10, a long signal at level 8.
  seed("BTCUSDT", plunging(volume_for(15'000'000)));
  cloud().set_settings(kUser, Json{{"occasionThresholdLevel", 10}});
  // The first scan's candles come late: it is still running when the level changes.
  sim().script_fault(SimFault::delayed(1500ms).on("/fapi/v1/klines"));
  ScanGate gate;
  auto first = start(gate.run(inputs()));
  drive_until([&] { return sim().request_count("/fapi/v1/klines") == 1; });
  ASSERT_EQ(cloud().request_count(CloudOp::settings_get), 1u);  // read before its candles

  cloud().set_settings(kUser, Json{{"occasionThresholdLevel", 8}});
  auto second = start(gate.run(inputs()));
  std::this_thread::sleep_for(50ms);
  auto third = start(gate.run(inputs()));  // joins the waiting follow-up
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(gate.scans_started(), 1u);
  EXPECT_EQ(sim().request_count("/fapi/v1/ticker/24hr"), 1u);  // never two scans at once

  drive_until([&] {
    return first.wait_for(0ms) == std::future_status::ready && second.wait_for(0ms) == std::future_status::ready &&
           third.wait_for(0ms) == std::future_status::ready;
  });
  auto a = first.get();
  auto b = second.get();
  auto c = third.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(a->signals.empty());  // level 10
  ASSERT_EQ(b->signals.size(), 1u);  // level 8, read at the follow-up's start
  EXPECT_EQ(b->signals[0].symbol, "BTCUSDT");
  EXPECT_EQ(c->signals, b->signals);
  EXPECT_EQ(gate.scans_started(), 2u);
  EXPECT_EQ(cloud().request_count(CloudOp::settings_get), 2u);
  EXPECT_EQ(sim().request_count("/fapi/v1/ticker/24hr"), 2u);
  // The follow-up's list is the one left published, in the shared list and in the cloud.
  EXPECT_EQ(stored(), b->signals);
  const auto pushes = cloud().requests(CloudOp::push);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].json_body()["miniState"]["occasionOpportunities"], Json::array());
  ASSERT_EQ(pushes[1].json_body()["miniState"]["occasionOpportunities"].size(), 1u);
  EXPECT_EQ(pushes[1].json_body()["miniState"]["occasionOpportunities"][0]["symbol"], "BTCUSDT");

  // With nothing running, the next request scans at once.
  auto again = on_clock(gate.run(inputs()));
  ASSERT_TRUE(again);
  EXPECT_EQ(gate.scans_started(), 3u);
  EXPECT_EQ(sim().request_count("/fapi/v1/ticker/24hr"), 3u);
}

// A follow-up whose request is cancelled while it waits leaves the gate: the next request
// during the same scan gets a follow-up of its own instead of joining one nobody runs.
TEST_F(ScanTest, ACancelledFollowUpLeavesTheGateFree) {
  seed("BTCUSDT", plunging(volume_for(40'000'000)));
  sim().script_fault(SimFault::delayed(1500ms).on("/fapi/v1/klines"));
  ScanGate gate;
  auto first = start(gate.run(inputs()));
  drive_until([&] { return sim().request_count("/fapi/v1/klines") == 1; });

  auto cancelled = start(runtime::with_timeout(*clock_, gate.run(inputs()), 1s));
  drive_until([&] { return cancelled.wait_for(0ms) == std::future_status::ready; });
  EXPECT_TRUE(cancelled.get().timed_out());
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout);  // still in its candles

  auto later = start(gate.run(inputs()));
  drive_until([&] {
    return first.wait_for(0ms) == std::future_status::ready && later.wait_for(0ms) == std::future_status::ready;
  });
  auto a = first.get();
  auto b = later.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->signals.size(), 1u);
  EXPECT_EQ(gate.scans_started(), 2u);
  EXPECT_EQ(sim().request_count("/fapi/v1/ticker/24hr"), 2u);
}

// ---- The hourly task ------------------------------------------------------------------------

TEST(ScanScheduleTest, WaitUntilMinuteTwo) {
  auto at = [](int h, int m, int s) { return kStart + (h * 3600 + m * 60 + s) * 1000LL; };
  struct Case {
    std::int64_t now;
    std::int64_t wait;
  } cases[] = {
      {at(10, 1, 30), 60},    // 30 s raised to 60
      {at(10, 2, 0), 3600},   // right after a scan
      {at(10, 45, 10), 1010},
      {at(10, 2, 50), 3550},  // a start-up scan ending then: the next at 11:02:00
      {at(10, 1, 50), 60},    // ... ending then: the next at 10:02:50
      {at(10, 0, 0), 120},
      {at(10, 1, 0), 60},
  };
  for (const Case& c : cases) EXPECT_EQ(seconds_until_minute_two(c.now), c.wait) << c.now;
}

TEST_F(ScanTest, TaskScansThirtySecondsAfterStartThenAtMinuteTwo) {
  seed("BTCUSDT", plunging(volume_for(40'000'000)));
  ScannerTaskInputs task(*client_);
  task.device_id = "";  // found in the cloud
  task.cloud_base = cloud().base_url();
  task.user_code = kUser;
  task.running = std::make_shared<std::atomic<bool>>(true);
  task.opportunities = list_;
  task.last_scan_time = scan_time_;
  task.gateway = gateway_;
  task.clock = clock_;
  std::promise<void> ended;
  auto done = ended.get_future();
  runtime::spawn(rt(),
                 [](ScannerTaskInputs in, std::promise<void>* out) -> runtime::Task<void> {
                   co_await run_opportunity_scanner(std::move(in));
                   out->set_value();
                 }(task, &ended),
                 "scanner task");

  // Moves both clocks to the task's next sleep deadline, once it sleeps there.
  auto next_sleep = [&] {
    EXPECT_TRUE(clock_->wait_for_sleepers(1));
    const auto deadline = clock_->next_deadline();
    return deadline ? *deadline - clock_->monotonic() : runtime::Clock::duration::zero();
  };
  auto step = [&](runtime::Clock::duration d) {
    sim().set_time(clock_->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    clock_->advance(d);
  };
  // Runs the scan's own pauses until the task sleeps for the hour again.
  auto through_scan = [&] {
    for (;;) {
      const auto wait = next_sleep();
      if (wait > 1s) return wait;
      step(wait);
    }
  };

  EXPECT_EQ(next_sleep(), 30s);
  step(30s);
  // At 00:00:30.180, after the scan: (2 - 0) x 60 - 30 whole seconds, so the next scan
  // starts at 00:02:00.180.
  EXPECT_EQ(through_scan(), 90s);
  auto pushes = cloud().requests(CloudOp::push);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].param("deviceId"), kDevice);  // discovered
  EXPECT_EQ(pushes[0].json_body()["miniState"]["occasionLastScanTime"], kStart + 30'180);
  EXPECT_EQ(cloud().request_count(CloudOp::device_lookup), 1u);

  step(90s);
  EXPECT_EQ(through_scan(), 3600s);
  pushes = cloud().requests(CloudOp::push);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].json_body()["miniState"]["occasionLastScanTime"], kStart + 120'360);
  EXPECT_EQ(cloud().request_count(CloudOp::device_lookup), 1u);  // kept for the task's life

  task.running->store(false);
  step(3600s);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cloud().request_count(CloudOp::push), 2u);
}

TEST_F(ScanTest, DeviceIdLookup) {
  struct Case {
    const char* what;
    std::optional<testing::ScriptedResponse> answer;
    std::optional<std::string> id;
  } cases[] = {
      {"the registered device", std::nullopt, std::string(kDevice)},
      {"blanks and hyphens dropped, upper-cased",
       testing::ScriptedResponse{200, "", {}, R"({"deviceId":" ab-12-cd "})"}, "AB12CD"},
      {"five characters", testing::ScriptedResponse{200, "", {}, R"({"deviceId":"AB12C"})"}, std::nullopt},
      {"not a text", testing::ScriptedResponse{200, "", {}, R"({"deviceId":123456})"}, std::nullopt},
      {"any status with a JSON body", testing::ScriptedResponse{404, "", {}, R"({"deviceId":"zz9zz9"})"}, "ZZ9ZZ9"},
      {"not JSON", testing::ScriptedResponse{200, "", {}, "<html>"}, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.answer) {
      CloudFault f;
      f.response = *c.answer;
      cloud().script_fault(f.on(CloudOp::device_lookup));
    }
    EXPECT_EQ(run(discover_device_id(cloud().base_url(), std::string(" ") + kUser + " ")), c.id) << c.what;
  }
  const auto lookups = cloud().requests(CloudOp::device_lookup);
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].param("userCode"), kUser);
  EXPECT_TRUE(lookups[0].header("Authorization"));
}

}  // namespace opportunity_scanner_scan_test
}  // namespace quorvel::opportunity_scanner
