// quorvel-core as a real process running opportunity scans against the exchange simulator
// and the cloud stand-in: a scan command queued at the cloud makes the core scan, and so does
// the scanner task 30 s after the start; the signals show at the local API's opportunity route
// and in the cloud's documents.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/eventually.hpp"
#include "support/net/core_process_harness.hpp"

namespace quorvel::testing {
namespace core_opportunity_scan_process_test {
using namespace std::chrono_literals;
using json = nlohmann::json;

// Each test gets its own exchange and cloud simulators, temporary folder and core process from the
// fixture, which seeds a price history that only BTCUSDT has before the core starts. The tests
// then poll the local opportunity route until its list is no longer empty and check the signal
// found there. One triggers the scan with a queued cloud command, the other sends nothing and
// times the core's own first scan. Both read the core's output as well, to see which path ran.
constexpr const char* kUser = "USR500031";
constexpr const char* kDevice = "QV5031";
constexpr const char* kToken = "core-scan-token-0123456789ab";
constexpr const char* kDeviceSecret = "core-scan-device-secret-0001";

// 99 four-hour candles falling faster and faster into a close of 100, each with `volume`.
std::vector<SimCandle> plunging(double volume) {
  // The exponent is capped at 30, so the first 69 candles all close at 574.35 (100 x 1.06^30). The
  // last 30 come down from there: 121.90 at i = 10, 100.20 at i = 1 and exactly 100 at i = 0.
  std::vector<SimCandle> out;
  double before = 0;
  for (int i = 98; i >= 0; --i) {
    const int step = std::min(i, 30);
    const double close = std::round(100.0 * std::pow(1.0 + 0.002 * step, step) * 100) / 100;
    SimCandle k;
    // Each candle spans from the previous close to its own, so the series has no gaps. The first
    // has no previous close (before is 0) and gets high = low = close.
    k.high = std::max(before == 0 ? close : before, close);
    k.low = std::min(before == 0 ? close : before, close);
    k.close = close;
    k.volume = volume;
    out.push_back(k);
    before = close;
  }
  return out;
}

class CoreOpportunityScan : public ::testing::Test {
 protected:
  void SetUp() override {
    const CoreIdentity identity{kUser, kDevice, kToken, kDeviceSecret};
    register_core(identity, exchange_, cloud_);
    // BTC plunges on a large volume; the other listed symbols have no volume and are skipped.
    ASSERT_TRUE(exchange_.seed_candles("BTCUSDT", 4h, plunging(1'000'000)));
    // Equal to the last seeded close, so the live price continues the history without a jump; the
    // signal's price is checked against it.
    ASSERT_TRUE(exchange_.set_price("BTCUSDT", 100));
    options_ = core_process_options(dir_.path(), identity, exchange_, cloud_, {"--paper"});
    // Stopping one short of the end keeps args[i + 1] in range even if "--port" came last.
    for (std::size_t i = 0; i + 1 < options_.args.size(); ++i)
      if (options_.args[i] == "--port") port_ = options_.args[i + 1];
    core_ = launch_core(options_);
    ASSERT_TRUE(core_->wait_for_output(kCoreReady, 60s)) << core_->out_so_far();
    // This client talks to the cloud simulator over TLS and so needs its CA file; the local one
    // uses plain HTTP and default options.
    auto control = net::HttpClient::create(rt_.executor(), [&] {
      net::HttpClientOptions o;
      o.ca_file = cloud_.ca_file().string();
      return o;
    }());
    ASSERT_TRUE(control) << control.error();
    control_ = std::make_unique<net::HttpClient>(std::move(*control));
    auto local = net::HttpClient::create(rt_.executor(), net::HttpClientOptions{});
    ASSERT_TRUE(local) << local.error();
    local_ = std::make_unique<net::HttpClient>(std::move(*local));
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no core yet.
    if (core_) stop_core(*core_);
  }

  // GET /api/opportunities with the device's secret.
  json opportunities() {
    net::HttpRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + port_ + "/api/opportunities";
    request.headers = {{"X-Device-Secret", kDeviceSecret}};
    auto answer = rt_.block_on(local_->send(std::move(request)));
    EXPECT_TRUE(answer) << answer.error();
    if (!answer || answer->status != 200) return json();
    return json::parse(answer->body, nullptr, false);
  }

  // Members are destroyed in reverse order: the clients go before the runtime they run on, and the
  // core's handle before the simulators and its folder.
  TempDir dir_;
  ExchangeSim exchange_;
  CloudSim cloud_;
  runtime::Runtime rt_{2};
  ProcessOptions options_;
  std::string port_;
  std::unique_ptr<ChildProcess> core_;
  std::unique_ptr<net::HttpClient> control_;
  std::unique_ptr<net::HttpClient> local_;
};

TEST_F(CoreOpportunityScan, ScanCommandFillsTheOpportunityRoute) {
  const json before = opportunities();
  ASSERT_TRUE(before.is_object()) << core_->out_so_far();
  EXPECT_EQ(before["occasionOpportunities"], json::array());
  // Zero means no scan has finished yet, so the signals below can't be left over from an earlier
  // one.
  EXPECT_EQ(before["occasionLastScanTime"], 0);

  queue_at_cloud(rt_, *control_, cloud_, kDevice,
                 json::array({{{"cmd", "START_OCCASION_SCAN"},
                               {"cmdId", "scan-1"},
                               {"timestamp", wall_ms()},
                               {"payload", json::object()}}}));
  json after;
  ASSERT_TRUE(eventually(
      [&] {
        after = opportunities();
        return after.is_object() && !after["occasionOpportunities"].empty();
      },
      60s))
      << core_->out_so_far();
  ASSERT_EQ(after["occasionOpportunities"].size(), 1u) << after.dump();
  const json signal = after["occasionOpportunities"][0];
  EXPECT_EQ(signal["symbol"], "BTCUSDT");
  EXPECT_EQ(signal["riskCategory"], "low");
  EXPECT_EQ(signal["direction"], "long");
  EXPECT_EQ(signal["price"], 100.0);
  EXPECT_GT(after["occasionLastScanTime"].get<std::int64_t>(), 0);
  EXPECT_NE(core_->out_so_far().find("⚡ [OPPORTUNITY LONG] BTCUSDT (Risk: low, Score: "), std::string::npos)
      << core_->out_so_far();

  // The same signals went to the cloud, and the summary to the mobile panel.
  ASSERT_TRUE(eventually([&] { return !cloud_.summary_pushes(kDevice).empty(); }, 30s)) << core_->out_so_far();
  EXPECT_EQ(cloud_.summary_pushes(kDevice)[0]["summary"]["totalCount"], 1);
  bool pushed = false;
  for (const json& doc : cloud_.pushes(kDevice))
    if (doc.contains("miniState") && doc["miniState"].contains("occasionOpportunities"))
      pushed = pushed || doc["miniState"]["occasionOpportunities"] == after["occasionOpportunities"];
  EXPECT_TRUE(pushed);
}

TEST_F(CoreOpportunityScan, FirstScanThirtySecondsAfterTheStart) {
  const auto started = std::chrono::steady_clock::now();
  json after;
  ASSERT_TRUE(eventually(
      [&] {
        after = opportunities();
        return after.is_object() && !after["occasionOpportunities"].empty();
      },
      90s))
      << core_->out_so_far();
  // The clock starts only after SetUp has seen the core ready, when part of the 30 s may already
  // be gone; 25 s leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 25s);
  EXPECT_EQ(after["occasionOpportunities"][0]["symbol"], "BTCUSDT");
  const std::string out = core_->out_so_far();
  EXPECT_NE(out.find("🚀 [Core Opportunity Scanner] Autonomous hourly scanner initialized."), std::string::npos) << out;
  EXPECT_NE(out.find("🔍 [Core Opportunity Scanner] Executing startup opportunity scan..."), std::string::npos) << out;
  ASSERT_TRUE(core_->wait_for_output(" minutes (at :02).", 30s)) << core_->out_so_far();
}

}  // namespace core_opportunity_scan_process_test
}  // namespace quorvel::testing
