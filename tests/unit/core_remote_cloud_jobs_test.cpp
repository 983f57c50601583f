// The settings, symbol-list and state push jobs, the scans, the on-chain refresh and the
// language push, run through the dispatcher's frame with the core's own jobs: each job's
// request at the cloud stand-in (address, headers, body), its console line, and what the
// scan and on-chain doubles were asked for where this version has no scanner or analyzer.

#include "core_remote_arms_support.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/onchain/onchain_files.hpp"
#include "ipc_auth/folders.hpp"
#include "records/onchain.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::CloudFault;
using testing::CloudOp;
using testing::CloudRequest;
using testing::eventually;

class RecordingScanner final : public OpportunityScanner {
 public:
  struct Call {
    std::string device_id, cloud_base, user_code;
  };
  runtime::Task<Result<std::vector<records::OpportunitySignal>>> scan_opportunities(
      std::string device_id, std::string cloud_base, std::string user_code) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::move(device_id), std::move(cloud_base), std::move(user_code)});
    co_return fail("scan failed on purpose");
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Feeds and analysis as the test scripts them.
class ScriptedAnalyzer final : public OnchainAnalyzer {
 public:
  runtime::Task<OnchainReadings> fetch_readings(OnchainFallbacks fallbacks) override {
    std::lock_guard lock(mutex_);
    given = std::move(fallbacks);
    co_return readings;
  }
  std::vector<records::OnChainAlert> analyze(OnChainState& onchain, std::int64_t) override {
    onchain.data.unifiedIndex = 77;
    return alerts;
  }

  std::mutex mutex_;
  std::optional<OnchainFallbacks> given;
  OnchainReadings readings;
  std::vector<records::OnChainAlert> alerts;
};

class RemoteCloudJobsTest : public RemoteArmsTest {
 protected:
  RemoteCloudJobsTest() { use_core_jobs = true; }

  // The requests of the operation, once `count` have arrived.
  std::vector<CloudRequest> wait_requests(CloudOp op, std::size_t count = 1) {
    eventually([&] { return cloud.requests(op).size() >= count; });
    return cloud.requests(op);
  }
  // What the job printed once its request was answered.
  struct Printed {
    std::string out, err;
  };
  template <class Run>
  Printed printed(Run run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run();
    std::this_thread::sleep_for(300ms);
    Printed p;
    p.out = ::testing::internal::GetCapturedStdout();
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
  }
  void fresh_cloud() {
    cloud.reset();
    cloud.add_user("U1", kToken);
    cloud.add_device(kArmsDevice, kDeviceSecret, "U1");
  }
  static void expect_core_headers(const CloudRequest& r) {
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("X-Device-Secret"), kDeviceSecret);
    EXPECT_EQ(r.header("x-device-id"), kArmsDevice);
  }
};

// ---- persist_settings_to_cloud and post_setting_to_cloud -------------------------------------

TEST_F(RemoteCloudJobsTest, SavedSettingsReachTheCloudAndTheOutcomeIsPrinted) {
  struct Case {
    const char* name;
    std::optional<CloudFault> fault;
    const char* out;  // the line on standard output, or none
    const char* err;  // the line on standard error, or none
  };
  const Case cases[] = {
      {"stored", std::nullopt, "💾 [Core] Settings successfully persisted to remote DB for U1\n", nullptr},
      {"204 counts as stored", CloudFault::status(204, "").on(CloudOp::settings_post),
       "💾 [Core] Settings successfully persisted to remote DB for U1\n", nullptr},
      {"404", CloudFault::status(404).on(CloudOp::settings_post), nullptr,
       "⚠️ [Core] Settings persist HTTP error: 404 Not Found\n"},
      {"500", CloudFault::status(500).on(CloudOp::settings_post), nullptr,
       "⚠️ [Core] Settings persist HTTP error: 500 Internal Server Error\n"},
      {"no answer", CloudFault::dropped().on(CloudOp::settings_post), nullptr,
       "⚠️ [Core] Settings persist network error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_cloud();
    if (c.fault) cloud.script_fault(*c.fault);
    make_state([](CoreStateParts& p) { p.trading_params = json{{"upperVolumeLimitPerOrder", 80.0}, {"pnl", 2}}; });
    std::vector<CloudRequest> posts;
    Printed p = printed([&] {
      dispatch("saveSettings", json::object(), "save-1");
      posts = wait_requests(CloudOp::settings_post);
    });
    ASSERT_EQ(posts.size(), 1u);
    const CloudRequest& post = posts[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/api/user");
    EXPECT_EQ(post.query, std::string("op=quorvel-settings&userCode=U1&deviceId=") + kArmsDevice);
    expect_core_headers(post);
    EXPECT_EQ(post.json_body(), (json{{"settings", {{"tradingParams", {{"upperVolumeLimitPerOrder", 80.0}, {"pnl", 2}}}}},
                                      {"deviceId", kArmsDevice}}));
    if (c.out) {
      EXPECT_NE(p.out.find(c.out), std::string::npos) << p.out;
    } else {
      EXPECT_EQ(p.out.find("💾 [Core] Settings"), std::string::npos) << p.out;
    }
    if (c.err) {
      EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    }
    EXPECT_FALSE(cached_ack("save-1"));
  }

  // Without a user code nothing is sent.
  fresh_cloud();
  make_state([](CoreStateParts& p) { p.config.user_code = ""; });
  dispatch("saveSettings", json::object());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud.request_count(CloudOp::settings_post), 0u);
}

TEST_F(RemoteCloudJobsTest, ToggledSettingsAreSentAsTheirKeysAlone) {
  struct Case {
    const char* cmd;
    json payload;
    json settings;
  };
  const Case cases[] = {
      {"toggleAgingCheck", json{{"enabled", true}},
       json{{"isAgingOrderPriceCheckEnabled", true}, {"agingEnabled", true}}},
      {"toggleAgingCheck", json{{"enabled", false}},
       json{{"isAgingOrderPriceCheckEnabled", false},
            {"agingEnabled", false},
            {"autoOrderEnabled", false},
            {"isAutoOrderEnabled", false}}},
      {"toggleAutoClose", json{{"enabled", true}}, json{{"positionAutoClose", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + c.payload.dump());
    fresh_cloud();
    // A refusal is not printed either.
    cloud.script_fault(CloudFault::status(500).on(CloudOp::settings_post));
    make_state();
    Printed p = printed([&] {
      dispatch(c.cmd, c.payload);
      wait_requests(CloudOp::settings_post);
    });
    const auto posts = cloud.requests(CloudOp::settings_post);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].query, std::string("op=quorvel-settings&userCode=U1&deviceId=") + kArmsDevice);
    expect_core_headers(posts[0]);
    EXPECT_EQ(posts[0].json_body(), (json{{"settings", c.settings}}));
    EXPECT_EQ(p.err.find("Settings persist"), std::string::npos) << p.err;
  }
}

// ---- save_settings_to_cloud ----------------------------------------------------------------------

TEST_F(RemoteCloudJobsTest, AThresholdChangeSavesTheSettingsDocumentAsTextWithoutTheDevice) {
  make_state([](CoreStateParts& p) { p.trading_params = json{{"kept", 1}}; });
  dispatch("setOccasionThreshold", json{{"level", 5}});
  const auto posts = wait_requests(CloudOp::settings_post);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, "op=quorvel-settings&userCode=U1");
  EXPECT_EQ(posts[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(posts[0].header("x-device-id"));
  EXPECT_EQ(posts[0].status, 200) << posts[0].refusal;
  const json body = posts[0].json_body();
  ASSERT_TRUE(body["settings"].is_string()) << body.dump();
  EXPECT_EQ(json::parse(body["settings"].get<std::string>()), (json{{"kept", 1}, {"occasionThresholdLevel", 5}}));
  EXPECT_EQ(cloud.settings("U1"), (json{{"kept", 1}, {"occasionThresholdLevel", 5}}));
}

// ---- persist_assets_to_cloud ---------------------------------------------------------------------

TEST_F(RemoteCloudJobsTest, CheckedSymbolsAreSavedToTheCloudAndTheOutcomePrinted) {
  struct Case {
    const char* name;
    std::optional<CloudFault> fault;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"stored", std::nullopt, "✅ [Core] Authoritative QuorAssets persisted to Remote DB for U1\n", nullptr},
      {"refused", CloudFault::status(500).on(CloudOp::assets_post), nullptr,
       "⚠️ [Core] Failed to save updated QuorAssets to DB: Save assets API error (500 Internal Server Error): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_cloud();
    if (c.fault) cloud.script_fault(*c.fault);
    make_state([](CoreStateParts& p) { p.assets = json{{"checked", {{"futures", {"BTCUSDT"}}}}}; });
    Printed p = printed([&] {
      dispatch("toggleCheckedSymbol", json{{"symbol", "ETHUSDT"}});
      wait_requests(CloudOp::assets_post);
    });
    const auto posts = cloud.requests(CloudOp::assets_post);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].query, "op=quorvel-assets&userCode=U1");
    EXPECT_EQ(posts[0].header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_FALSE(posts[0].header("x-device-id"));
    const json body = posts[0].json_body();
    ASSERT_TRUE(body["assets"].is_string()) << body.dump();
    EXPECT_EQ(json::parse(body["assets"].get<std::string>())["checked"]["futures"], json::array({"BTCUSDT", "ETHUSDT"}));
    if (c.out) {
      EXPECT_NE(p.out.find(c.out), std::string::npos) << p.out;
    }
    if (c.err) {
      EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    }
  }
}

// ---- push_mini_state_job -------------------------------------------------------------------------

TEST_F(RemoteCloudJobsTest, AModeSwitchAndARepeatedCommandArePushedAsTheDispatcherBuiltThem) {
  make_state();
  dispatch("togglePaperMode", json{{"isPaperTrading", true}});
  std::optional<json> mode;
  ASSERT_TRUE(eventually([&] {
    for (const json& doc : cloud.pushes(kArmsDevice))
      if (doc.contains("isPaperTrading") && !doc.contains("commandAcks")) mode = doc;
    return mode.has_value();
  }));
  EXPECT_EQ((*mode)["isPaperTrading"], true);
  EXPECT_EQ((*mode)["miniState"], (json{{"isPaperTrading", true}}));
  EXPECT_TRUE((*mode)["timestamp"].is_number_integer());

  // A command id seen again: its cached acknowledgement goes out once more.
  const json cached = json{{"ok", true}, {"action", "set_paper_mode"}, {"at", 5}};
  rt.block_on([](std::shared_ptr<CoreState> s, json ack) -> runtime::Task<void> {
    {
      auto seen = co_await s->command_ids_seen->lock();
      (*seen)["dup-1"] = s->clock->now_ms();
    }
    auto acks = co_await s->command_acks->lock();
    remote::record_ack(*acks, "dup-1", std::move(ack));
  }(state, cached));
  const std::size_t before = cloud.request_count(CloudOp::push);
  dispatch("togglePaperMode", json{{"isPaperTrading", false}}, "dup-1");
  ASSERT_TRUE(eventually([&] { return cloud.request_count(CloudOp::push) > before; }));
  const json again = cloud.pushes(kArmsDevice).back();
  EXPECT_EQ(again["commandAcks"], (json{{"dup-1", cached}}));
  EXPECT_EQ(again["miniState"], (json{{"commandAcks", {{"dup-1", cached}}}}));
  EXPECT_TRUE(again["timestamp"].is_number_integer());
  EXPECT_TRUE(paper_flag());  // not performed again
}

// ---- run_opportunity_scan_job and run_triggered_scan_job -----------------------------------------

TEST_F(RemoteCloudJobsTest, ScanCommandsRunOneScanOrSayTheScannerIsMissing) {
  // A state without a scanner (the start-up always installs one): each scan says so after
  // its trigger line.
  make_state();
  Printed p = printed([&] {
    dispatch("START_OCCASION_SCAN", json::object());
    dispatch("setOccasionThreshold", json{{"level", 10}, {"triggerScan", true}});
  });
  EXPECT_NE(p.out.find("⚡ [Core] Immediate opportunity scan triggered by START_OCCASION_SCAN command...\n"),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.out.find("⚡ [Core] Immediate opportunity scan triggered by PWA command (level: 10)...\n"),
            std::string::npos)
      << p.out;
  EXPECT_NE(p.err.find("⚠️ [Core] run_triggered_scan_job is not available in this version\n"), std::string::npos)
      << p.err;
  EXPECT_NE(p.err.find("⚠️ [Core] run_opportunity_scan_job is not available in this version\n"), std::string::npos)
      << p.err;

  // With a scanner: one scan per command with the core's identity; a failed scan is not the
  // job's to report.
  auto scanner = std::make_shared<RecordingScanner>();
  state->scanner = scanner;
  p = printed([&] {
    dispatch("START_OCCASION_SCAN", json::object());
    dispatch("setOccasionThreshold", json{{"level", 5}, {"triggerScan", "true"}});  // a text: no scan
    ASSERT_TRUE(eventually([&] { return scanner->calls().size() == 1; }));
  });
  ASSERT_EQ(scanner->calls().size(), 1u);
  EXPECT_EQ(scanner->calls()[0].device_id, kArmsDevice);
  EXPECT_EQ(scanner->calls()[0].cloud_base, cloud.base_url());
  EXPECT_EQ(scanner->calls()[0].user_code, "U1");
  EXPECT_EQ(p.err.find("scan failed on purpose"), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("not available"), std::string::npos) << p.err;
}

// ---- run_onchain_refresh_job ---------------------------------------------------------------------

TEST_F(RemoteCloudJobsTest, WithoutAnAnalyzerTheOnchainRefreshSaysSoAndPushesNothing) {
  make_state();
  Printed p = printed([&] { dispatch("refreshOnchainData", json::object()); });
  EXPECT_NE(p.err.find("⚠️ [Core OnChain] run_onchain_refresh_job is not available in this version\n"),
            std::string::npos)
      << p.err;
  EXPECT_TRUE(cloud.pushes(kArmsDevice).empty());
}

records::WhaleTx whale(std::string id) {
  records::WhaleTx tx;
  tx.id = std::move(id);
  tx.amount = 1;
  return tx;
}
records::OnChainAlert alert(std::string id) {
  records::OnChainAlert a;
  a.id = std::move(id);
  a.type = "info";
  return a;
}

TEST_F(RemoteCloudJobsTest, AnOnchainRefreshStoresTheNewReadingsKeepsItsLimitsSavesAndPushes) {
  make_state([](CoreStateParts& p) {
    for (int i = 0; i < 400; ++i) p.onchain.data.whaleTxs.push_back(whale("w" + std::to_string(i)));
    for (int i = 0; i < 50; ++i) p.onchain.data.alertsLog.push_back(alert("a" + std::to_string(i)));
    p.onchain.data.ethGasPrice = 30.0;
    p.onchain.data.defiTvl = 5.0;
    p.onchain.data.btcLongRatio = 55.0;
    p.onchain.data.fngData = {records::FnGData{40, "Fear", "1"}};
  });
  auto analyzer = std::make_shared<ScriptedAnalyzer>();
  analyzer->readings.taker_buy_ratio = 48.5;
  analyzer->readings.taker_buy_avg = 49.0;
  analyzer->readings.long_ratio = 60.0;
  analyzer->readings.long_ratio_avg = 58.0;
  analyzer->readings.eth_gas_price = 0;  // failed: the stored price stays
  analyzer->readings.defi_tvl = 123.0;
  analyzer->readings.active_addresses = 7;
  analyzer->readings.whale_txs = {whale("w5"), whale("n1"), whale("n2"), whale("n1")};
  analyzer->alerts = {alert("new1"), alert("new2")};
  state->onchain_analyzer = analyzer;

  Printed p = printed([&] {
    dispatch("refreshOnchainData", json::object());
    ASSERT_TRUE(eventually([&] {
      for (const json& doc : cloud.pushes(kArmsDevice))
        if (doc.contains("miniState") && doc["miniState"].contains("onchainData")) return true;
      return false;
    }));
  });
  EXPECT_NE(p.out.find("📡 [Core OnChain] Manual refresh instantly pushed to Central Sync.\n"), std::string::npos)
      << p.out;
  {
    std::lock_guard lock(analyzer->mutex_);
    ASSERT_TRUE(analyzer->given);
    EXPECT_EQ(analyzer->given->eth_gas_price, 30.0);
    EXPECT_EQ(analyzer->given->long_ratio, 55.0);
    EXPECT_EQ(analyzer->given->fng_data.size(), 1u);
  }
  const records::OnChainData data = rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<records::OnChainData> {
    auto onchain = co_await s->onchain->lock();
    co_return onchain->data;
  }(state));
  // The new whales in front (the last new one first), the listed one not again, 400 kept.
  ASSERT_EQ(data.whaleTxs.size(), 400u);
  EXPECT_EQ(data.whaleTxs[0].id, "n2");
  EXPECT_EQ(data.whaleTxs[1].id, "n1");
  EXPECT_EQ(data.whaleTxs[2].id, "w0");
  EXPECT_EQ(data.whaleTxs.back().id, "w397");
  // The new alerts in front in the order built, 50 kept.
  ASSERT_EQ(data.alertsLog.size(), 50u);
  EXPECT_EQ(data.alertsLog[0].id, "new1");
  EXPECT_EQ(data.alertsLog[1].id, "new2");
  EXPECT_EQ(data.alertsLog.back().id, "a47");
  EXPECT_EQ(data.ethGasPrice, 30.0);
  EXPECT_EQ(data.defiTvl, 123.0);
  EXPECT_EQ(data.activeAddresses, 7);
  EXPECT_FALSE(data.txCount24h);
  EXPECT_EQ(data.binanceTakerBuyRatio, 48.5);
  EXPECT_EQ(data.btcLongRatio, 60.0);
  EXPECT_EQ(data.fngData.size(), 1u);  // an empty history keeps the stored one
  EXPECT_EQ(data.unifiedIndex, 77);
  EXPECT_EQ(data.lastUpdated, clock->now_ms());

  // The file holds the same record, and so does the push.
  auto folder = ipc_auth::local_data_dir();
  ASSERT_TRUE(folder) << folder.error();
  const auto saved = load_onchain_data(*folder, std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, data);
  json pushed;
  for (const json& doc : cloud.pushes(kArmsDevice))
    if (doc.contains("miniState") && doc["miniState"].contains("onchainData")) pushed = doc;
  EXPECT_EQ(pushed["miniState"]["onchainData"], records::onchain_data_to_value(data));
  EXPECT_TRUE(pushed["timestamp"].is_number_integer());
  EXPECT_EQ(pushed.size(), 2u);
}

// ---- push_language_change_job --------------------------------------------------------------------

TEST_F(RemoteCloudJobsTest, ALanguageChangeIsPushedWithThePlatform) {
  struct Case {
    const char* mode;
    const char* platform;
  };
  for (const Case& c : {Case{"local", "desktop"}, Case{"VDS", "vds"}}) {
    SCOPED_TRACE(c.mode);
    fresh_cloud();
    make_state([&](CoreStateParts& p) { p.config.mode = c.mode; });
    dispatch("setLanguage", json{{"language", " ru "}});
    const auto pushes = wait_requests(CloudOp::push);
    ASSERT_EQ(pushes.size(), 1u);
    json doc = pushes[0].json_body();
    EXPECT_TRUE(doc["lastSeen"].is_number_integer());
    doc.erase("lastSeen");
    EXPECT_EQ(doc, (json{{"language", "RU"},
                         {"lang", "RU"},
                         {"deviceInfo", {{"lang", "RU"}, {"platform", c.platform}}},
                         {"miniState", {{"settings", {{"language", "RU"}}}}}}));
    EXPECT_FALSE(pushes[0].param("userCode"));
  }
  // Without a device id nothing is pushed.
  fresh_cloud();
  make_state([](CoreStateParts& p) { p.config.device_id = ""; });
  dispatch("SET_LANGUAGE", json{{"language", "tr"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cloud.request_count(CloudOp::push), 0u);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
