// The scan commands with the core's own scanner, through the dispatcher and the core's jobs,
// against the exchange simulator and the cloud stand-in: a scan's signals reach the local
// API's opportunity route and the cloud, and a command that comes while a scan runs gets its
// scan right after that one, never beside it.

#include "core_remote_arms_sim_support.hpp"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bin/core/scanner/core_scanner.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/exchange_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::CloudOp;
using testing::eventually;

// 99 four-hour candles falling faster and faster into a close of 100, each carrying `volume`.
std::vector<testing::SimCandle> plunging(double volume) {
  std::vector<testing::SimCandle> out;
  double before = 0;
  for (int i = 98; i >= 0; --i) {
    const int step = std::min(i, 30);
    const double close = std::round(100.0 * std::pow(1.0 + 0.002 * step, step) * 100) / 100;
    testing::SimCandle k;
    k.high = std::max(before == 0 ? close : before, close);
    k.low = std::min(before == 0 ? close : before, close);
    k.close = close;
    k.volume = volume;
    out.push_back(k);
    before = close;
  }
  return out;
}

class RemoteScanJobsTest : public RemoteArmsSimTest {
 protected:
  RemoteScanJobsTest() { use_core_jobs = true; }

  void SetUp() override {
    RemoteArmsSimTest::SetUp();
    // Only BTC trades: every other listed symbol stays below its tier's volume.
    for (const char* s : {"BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"}) {
      const double price = sim().price(testing::SimMarket::futures, s);
      std::vector<testing::SimCandle> quiet(99, testing::SimCandle{price, price, price, 0});
      ASSERT_TRUE(sim().seed_candles(s, 4h, quiet));
    }
    ASSERT_TRUE(sim().seed_candles("BTCUSDT", 4h, plunging(1'000'000)));
    ASSERT_TRUE(sim().set_price("BTCUSDT", 100));
  }

  // Moves the manual clock (and the exchange's) through the sleeps of the running tasks
  // until `done` holds.
  template <class Done>
  bool drive_clock_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (auto next = clock->next_deadline(); next && clock->sleepers() > 0 && *next - clock->monotonic() <= 1s) {
        const auto step = std::max(*next - clock->monotonic(), runtime::Clock::duration::zero());
        sim().set_time(clock->now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(step).count());
        clock->advance(step);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }
};

TEST_F(RemoteScanJobsTest, TriggeredScanReachesTheOpportunityRouteAndTheCloud) {
  make_state();
  install_opportunity_scanner(state);
  start(state);
  ASSERT_EQ(call("GET", "/api/opportunities").json()["occasionOpportunities"], json::array());

  // Two scan commands at once: one scan runs, the other command's scan follows it.
  dispatch("setOccasionThreshold", json{{"level", 5}, {"triggerScan", true}});
  dispatch("START_OCCASION_SCAN", json::object());
  ASSERT_TRUE(drive_clock_until([&] { return cloud.request_count(CloudOp::summary_push) >= 2; }));
  std::this_thread::sleep_for(300ms);  // anything a third scan would send
  std::vector<std::string> reads;
  for (const auto& r : sim().requests())
    if (r.path == "/fapi/v1/ticker/24hr" || r.path == "/fapi/v1/klines") reads.push_back(r.path);
  // One after the other, never beside each other.
  EXPECT_EQ(reads, (std::vector<std::string>{"/fapi/v1/ticker/24hr", "/fapi/v1/klines", "/fapi/v1/ticker/24hr",
                                             "/fapi/v1/klines"}));
  EXPECT_EQ(cloud.request_count(CloudOp::summary_push), 2u);

  const std::int64_t scanned_at = state->last_scan_time->load();
  EXPECT_GT(scanned_at, 0);
  const json answer = call("GET", "/api/opportunities").json();
  EXPECT_EQ(answer["occasionLastScanTime"], scanned_at);
  ASSERT_EQ(answer["occasionOpportunities"].size(), 1u);
  const json signal = answer["occasionOpportunities"][0];
  EXPECT_EQ(signal["symbol"], "BTCUSDT");
  EXPECT_EQ(signal["riskCategory"], "low");
  EXPECT_EQ(signal["direction"], "long");
  EXPECT_EQ(signal["price"], 100.0);
  EXPECT_GT(signal["combinedScore"].get<int>(), 75);
  EXPECT_GT(signal["matchCount"].get<int>(), 8);

  // The same signal in the instant push, under the core's device.
  json pushed;
  for (const json& doc : cloud.pushes(kArmsDevice))
    if (doc.contains("miniState") && doc["miniState"].contains("occasionOpportunities")) pushed = doc;
  ASSERT_TRUE(pushed.is_object());
  EXPECT_EQ(pushed["miniState"]["occasionOpportunities"], answer["occasionOpportunities"]);
  EXPECT_EQ(pushed["miniState"]["occasionLastScanTime"], scanned_at);
  const auto summary = cloud.summary_pushes(kArmsDevice);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_EQ(summary[1]["summary"]["totalCount"], 1);
  EXPECT_EQ(summary[1]["userCode"], "U1");

  // Once both are over, the next command scans at once.
  dispatch("START_OCCASION_SCAN", json::object());
  ASSERT_TRUE(drive_clock_until([&] { return cloud.request_count(CloudOp::summary_push) >= 3; }));
  EXPECT_EQ(sim().request_count("/fapi/v1/ticker/24hr"), 3u);
}

TEST_F(RemoteScanJobsTest, AFailedScanLeavesTheListAndIsNotTheCommandsFailure) {
  make_state();
  install_opportunity_scanner(state);
  start(state);
  sim().script_fault(testing::SimFault::error(500, -1000, "down").on("/fapi/v1/ticker/24hr"));
  dispatch("START_OCCASION_SCAN", json::object());
  ASSERT_TRUE(eventually([&] { return sim().request_count("/fapi/v1/ticker/24hr") == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state->last_scan_time->load(), 0);
  EXPECT_EQ(call("GET", "/api/opportunities").json()["occasionOpportunities"], json::array());
  EXPECT_EQ(cloud.request_count(CloudOp::summary_push), 0u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
