// Executed orders, precision rules, the opportunity threshold and scan, and the on-chain
// commands, through the dispatcher: pushes reach the cloud stand-in, jobs are read from the
// recording job starter, files land in the temporary data folder, and the exchange is the
// simulator.

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "binance/transport/rate_gate.hpp"
#include "bin/core/onchain/onchain_files.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "ipc_auth/folders.hpp"
#include "net/http_client.hpp"
#include "net/network_thread.hpp"
#include "records/onchain.hpp"
#include "support/net/cloud_sim.hpp"
#include "support/net/script_server.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;

class RemoteMarketCommandsTest : public RemoteArmsSimTest {
 protected:
  // The pushes of the device that carry the key in their miniState (waits for `count`).
  std::vector<json> pushes_with(const std::string& key, std::size_t count = 1) {
    std::vector<json> found;
    testing::eventually([&] {
      found.clear();
      for (const json& doc : cloud.pushes(kArmsDevice))
        if (doc.contains("miniState") && doc["miniState"].contains(key)) found.push_back(doc);
      return found.size() >= count;
    });
    return found;
  }
  // Nothing of the kind arrived: a spawned push reaches the loopback stand-in well within this.
  void expect_no_push_with(const std::string& key) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const json& doc : cloud.pushes(kArmsDevice))
      EXPECT_FALSE(doc.contains("miniState") && doc["miniState"].contains(key)) << doc.dump();
  }

  template <class T>
  T read_locked(SharedLocked<T> slot) {
    return rt.block_on([](SharedLocked<T> s) -> runtime::Task<T> {
      auto held = co_await s->lock();
      co_return *held;
    }(slot));
  }

  static std::filesystem::path data_dir() { return *ipc_auth::local_data_dir(); }

  static records::MergedTrade trade(const std::string& symbol, std::uint64_t time) {
    records::MergedTrade t;
    t.symbol = symbol;
    t.order_id = time;
    t.side = "BUY";
    t.quantity = 1;
    t.price = 100;
    t.time = time;
    t.trade_count = 1;
    return t;
  }
};

// ---- Opportunity threshold -------------------------------------------------------------------

TEST_F(RemoteMarketCommandsTest, ThresholdLevelIsReadStoredSavedAndPushed) {
  struct Case {
    json payload;
    int level;
  };
  const Case cases[] = {
      {json{{"level", 7}}, 8},
      {json{{"level", "10"}}, 8},
      {json{{"thresholdLevel", 5}}, 5},
      {json{{"level", nullptr}, {"thresholdLevel", 5}}, 8},
      {json{{"level", 10}}, 10},
      {json{{"level", 5.0}}, 8},
      {json{{"level", -5}}, 8},
      {json::object(), 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    jobs->clear();
    cloud.reset();
    make_state([](CoreStateParts& p) { p.trading_params = json{{"occasionThresholdLevel", 3}, {"riskMode", "x"}}; });
    ::testing::internal::CaptureStdout();
    dispatch("setOccasionThreshold", c.payload, "t-1");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(fmt::format("🎚️ [Core] Occasion threshold level updated to {}\n", c.level)), std::string::npos);

    const json settings = read_locked(state->trading_params);
    EXPECT_EQ(settings, (json{{"occasionThresholdLevel", c.level}, {"riskMode", "x"}}));
    ASSERT_EQ(jobs->names(), std::vector<std::string>{"save_settings_to_cloud"});
    const auto save = jobs->jobs<remote::SettingsSaveJob>("save_settings_to_cloud").at(0);
    EXPECT_EQ(save.user_code, "U1");
    EXPECT_EQ(json::parse(save.settings_text), settings);

    const auto pushed = pushes_with("occasionThresholdLevel");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0]["miniState"], (json{{"occasionThresholdLevel", c.level}}));
    EXPECT_TRUE(pushed[0]["timestamp"].is_number_integer());
    // No acknowledgement of its own.
    EXPECT_FALSE(cached_ack("t-1"));
    EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
  }
}

TEST_F(RemoteMarketCommandsTest, ThresholdScanStartsOnlyForTheBooleanTrue) {
  struct Case {
    json payload;
    std::string device;
    bool scan;
  };
  const Case cases[] = {
      {json{{"level", 10}, {"triggerScan", true}}, kArmsDevice, true},
      {json{{"level", 10}, {"triggerScan", "true"}}, kArmsDevice, false},
      {json{{"level", 10}, {"triggerScan", 1}}, kArmsDevice, false},
      {json{{"level", 10}, {"triggerScan", false}}, kArmsDevice, false},
      {json{{"level", 10}, {"triggerScan", true}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump() + " device=" + c.device);
    jobs->clear();
    make_state([&](CoreStateParts& p) { p.config.device_id = c.device; });
    dispatch("setOccasionThreshold", c.payload);
    const auto scans = jobs->jobs<remote::OpportunityScanJob>("run_opportunity_scan_job");
    ASSERT_EQ(scans.size(), c.scan ? 1u : 0u);
    if (!c.scan) continue;
    // Started right after the settings save, without waiting for it.
    EXPECT_EQ(jobs->names(), (std::vector<std::string>{"save_settings_to_cloud", "run_opportunity_scan_job"}));
    EXPECT_EQ(scans[0].device_id, kArmsDevice);
    EXPECT_EQ(scans[0].cloud_base, cloud.base_url());
    EXPECT_EQ(scans[0].user_code, "U1");
    EXPECT_EQ(scans[0].level, std::optional<int>(10));
  }
}

TEST_F(RemoteMarketCommandsTest, ThresholdOverASettingsDocumentThatIsNoObject) {
  make_state([](CoreStateParts& p) { p.trading_params = json::array({1, 2}); });
  dispatch("setOccasionThreshold", json{{"level", 5}});
  EXPECT_EQ(read_locked(state->trading_params), json::array({1, 2}));
  const auto save = jobs->jobs<remote::SettingsSaveJob>("save_settings_to_cloud");
  ASSERT_EQ(save.size(), 1u);
  EXPECT_EQ(save[0].settings_text, "[1,2]");
  EXPECT_EQ(pushes_with("occasionThresholdLevel").at(0)["miniState"]["occasionThresholdLevel"], 5);
}

TEST_F(RemoteMarketCommandsTest, ThresholdWithoutUserCodeOrPayload) {
  // Without a user code the cloud save is skipped; the level is still pushed.
  make_state([](CoreStateParts& p) { p.config.user_code = ""; });
  dispatch("setOccasionThreshold", json{{"level", 10}});
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_EQ(pushes_with("occasionThresholdLevel").at(0)["miniState"]["occasionThresholdLevel"], 10);

  // Without a payload nothing happens at all.
  cloud.reset();
  make_state([](CoreStateParts& p) { p.trading_params = json{{"a", 1}}; });
  dispatch("setOccasionThreshold", std::nullopt);
  EXPECT_EQ(read_locked(state->trading_params), (json{{"a", 1}}));
  EXPECT_TRUE(jobs->names().empty());
  expect_no_push_with("occasionThresholdLevel");
}

TEST_F(RemoteMarketCommandsTest, ThresholdCommandIsNotHeldUpByASlowCloud) {
  make_state();
  cloud.hold_requests(testing::CloudOp::push);
  const auto started = std::chrono::steady_clock::now();
  dispatch("setOccasionThreshold", json{{"level", 5}});
  dispatch("START_OCCASION_SCAN", std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(jobs->names(), (std::vector<std::string>{"save_settings_to_cloud", "run_opportunity_scan_job"}));
  testing::eventually([&] { return cloud.requests_held() == 1; });
  cloud.release_requests();
  EXPECT_EQ(pushes_with("occasionThresholdLevel").size(), 1u);
}

// ---- Immediate scan and on-chain refresh -----------------------------------------------------

TEST_F(RemoteMarketCommandsTest, ImmediateScanNeedsADeviceId) {
  make_state();
  dispatch("START_OCCASION_SCAN", json{{"level", 10}});
  const auto scans = jobs->jobs<remote::OpportunityScanJob>("run_opportunity_scan_job");
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].device_id, kArmsDevice);
  EXPECT_EQ(scans[0].cloud_base, cloud.base_url());
  EXPECT_EQ(scans[0].user_code, "U1");
  EXPECT_EQ(scans[0].level, std::nullopt);

  jobs->clear();
  make_state([](CoreStateParts& p) { p.config.device_id = ""; });
  dispatch("START_OCCASION_SCAN", std::nullopt);
  EXPECT_TRUE(jobs->names().empty());
}

TEST_F(RemoteMarketCommandsTest, OnchainRefreshStartsItsJobEvenWithoutDevice) {
  for (const std::string& device : {std::string(kArmsDevice), std::string()}) {
    SCOPED_TRACE(device);
    jobs->clear();
    make_state([&](CoreStateParts& p) { p.config.device_id = device; });
    ::testing::internal::CaptureStdout();
    dispatch("refreshOnchainData", std::nullopt, "r-1");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("🔄 [Core] refreshOnchainData command received. Running immediate onchain cycle...\n"),
              std::string::npos);
    const auto refresh = jobs->jobs<remote::OnchainRefreshJob>("run_onchain_refresh_job");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0].device_id, device);
    EXPECT_FALSE(cached_ack("r-1"));
  }
}

// ---- On-chain alarm settings and alerts ------------------------------------------------------

TEST_F(RemoteMarketCommandsTest, AlarmSettingsAreReadFieldByFieldAndKept) {
  struct Case {
    json payload;
    std::function<void(records::OnChainAlarmSettings&)> expect;
  };
  const Case cases[] = {
      {json{{"alertMinFng", "20"}}, [](auto& s) { s.alertMinFng = 20; }},
      {json{{"alertMinFng", 20.5}}, [](auto&) {}},
      {json{{"alertMaxFng", "+80"}, {"alertMinFng", -5}}, [](auto& s) { s.alertMaxFng = 80; s.alertMinFng = -5; }},
      {json{{"alertWhaleValue", "1e6"}}, [](auto& s) { s.alertWhaleValue = 1000000.0; }},
      {json{{"alertMaxGas", 3}, {"alertMinTakerBuy", "51.5"}}, [](auto& s) { s.alertMaxGas = 3; s.alertMinTakerBuy = 51.5; }},
      {json{{"alertMaxGas", "abc"}, {"alertMinTakerBuy", true}}, [](auto&) {}},
      {json{{"alertsEnabled", "false"}}, [](auto&) {}},
      {json{{"alertsEnabled", false}, {"alertsMuted", true}}, [](auto& s) { s.alertsEnabled = false; s.alertsMuted = true; }},
      // A threshold that is no finite number would make the kept file unreadable.
      {json{{"alertWhaleValue", "nan"}, {"alertMaxGas", "inf"}}, [](auto&) {}},
      {json{{"unknown", 1}}, [](auto&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    std::filesystem::remove(data_dir() / kOnChainSettingsFile);
    make_state();
    records::OnChainAlarmSettings expected = read_locked(state->onchain).settings;
    c.expect(expected);
    ::testing::internal::CaptureStdout();
    dispatch("setOnchainAlarmSettings", c.payload, "a-1");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("⚙️ [Core] Updating onchain alarm settings from command: " + c.payload.dump() + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_locked(state->onchain).settings, expected);
    // The file holds the same settings and reads back as the start-up reads it.
    EXPECT_EQ(load_onchain_alarm_settings(data_dir()), std::optional<records::OnChainAlarmSettings>(expected));
    EXPECT_FALSE(cached_ack("a-1"));
  }
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);

  // Why a non-finite threshold is refused: written out it becomes null, which the start-up
  // reads back as the initial value, so the user's setting would be lost at the next start.
  records::OnChainAlarmSettings not_finite;
  not_finite.alertWhaleValue = std::numeric_limits<double>::quiet_NaN();
  const auto read_back =
      records::parse_onchain_alarm_settings(records::serialize_onchain_alarm_settings(not_finite));
  ASSERT_TRUE(read_back);
  EXPECT_EQ(read_back->alertWhaleValue, records::OnChainAlarmSettings{}.alertWhaleValue);

  // Without a payload: nothing changes and nothing is written.
  std::filesystem::remove(data_dir() / kOnChainSettingsFile);
  make_state();
  dispatch("setOnchainAlarmSettings", std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / kOnChainSettingsFile));
}

TEST_F(RemoteMarketCommandsTest, ClearingAlertsEmptiesTheLogKeepsTheRestAndHandsThePushToAJob) {
  records::OnChainData data = records::neutral_onchain_data(1700000000000, compute_trend_outlook(50, 0.0, 0.0));
  data.unifiedIndex = 72;
  for (const char* id : {"al-1", "al-2"}) {
    records::OnChainAlert alert;
    alert.id = id;
    alert.title = "Whale";
    data.alertsLog.push_back(alert);
  }
  make_state([&](CoreStateParts& p) { p.onchain.data = data; });
  ::testing::internal::CaptureStdout();
  dispatch("clearOnchainAlerts", json{{"alertsLog", "ignored"}}, "c-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("🧹 [Core] Clearing onchain alerts log...\n"), std::string::npos);

  records::OnChainData expected = data;
  expected.alertsLog.clear();
  EXPECT_EQ(read_locked(state->onchain).data, expected);
  EXPECT_EQ(load_onchain_data(data_dir(), std::nullopt), std::optional<records::OnChainData>(expected));

  const auto pushes = jobs->jobs<remote::MiniStatePushJob>("push_mini_state_job");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].device_id, kArmsDevice);
  EXPECT_EQ(pushes[0].document["miniState"], (json{{"onchainData", records::onchain_data_to_value(expected)}}));
  EXPECT_EQ(pushes[0].document["miniState"]["onchainData"]["alertsLog"], json::array());
  EXPECT_TRUE(pushes[0].document["timestamp"].is_number_integer());
  EXPECT_FALSE(cached_ack("c-1"));
}

// ---- Executed orders -------------------------------------------------------------------------

TEST_F(RemoteMarketCommandsTest, ExecutedOrdersRefreshReadsThePaperAccountAndPushesTheNewest1000) {
  for (const char* cmd : {"getExecutedOrders", "refreshExecutedOrders"}) {
    SCOPED_TRACE(cmd);
    cloud.reset();
    make_paper_state(true);
    ASSERT_TRUE(rt.block_on(paper_trading::execute_paper_market_order(account, "ETHUSDT", "BUY", 0.1, 3500.0,
                                                                      std::nullopt, false, std::nullopt)));
    // 1500 cached trades of a symbol the refresh does not touch, oldest first.
    rt.block_on([](SharedLocked<std::map<std::string, std::vector<records::MergedTrade>>> cache)
                    -> runtime::Task<void> {
      auto held = co_await cache->lock();
      for (std::uint64_t t = 1; t <= 1500; ++t) (*held)["BTCUSDT"].push_back(trade("BTCUSDT", t));
    }(state->trades_by_symbol));

    ::testing::internal::CaptureStdout();
    dispatch(cmd, json{{"symbols", json::array({"ETHUSDT", 7})}}, "e-1");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("🔄 [Command] Refreshing executed orders for: [\"ETHUSDT\"]\n"), std::string::npos) << out;

    const auto cache = read_locked(state->trades_by_symbol);
    ASSERT_EQ(cache.at("ETHUSDT").size(), 1u);
    EXPECT_DOUBLE_EQ(cache.at("ETHUSDT")[0].price, 3500.0);
    EXPECT_EQ(cache.at("BTCUSDT").size(), 1500u);  // the cache keeps all of them

    const auto pushed = pushes_with("executedOrders");
    ASSERT_EQ(pushed.size(), 1u);
    const json& orders = pushed[0]["executedOrders"];
    EXPECT_EQ(pushed[0]["miniState"]["executedOrders"], orders);
    EXPECT_TRUE(pushed[0]["timestamp"].is_number_integer());
    ASSERT_EQ(orders["BTCUSDT"].size(), 1000u);
    EXPECT_EQ(orders["BTCUSDT"].front()["time"], 1500);
    EXPECT_EQ(orders["BTCUSDT"].back()["time"], 501);
    EXPECT_EQ(orders["ETHUSDT"], records::merged_trades_to_value(cache.at("ETHUSDT")));
    EXPECT_FALSE(cached_ack("e-1"));
  }
}

// The given texts: each brought to its exchange form and checked; those that are no exchange
// symbol are named and left out; a list of only such texts, or of more than 20 texts, is
// refused (with an acknowledgement for a command with an id) and reads nothing.
TEST_F(RemoteMarketCommandsTest, ExecutedOrdersCheckTheGivenSymbolsAndRefuseALongList) {
  make_paper_state(true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  dispatch("getExecutedOrders", json{{"symbols", json::array({"btcusdt", "../../X", "ETH", "BTCUSDT"})}}, "x-1");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("🔄 [Command] Refreshing executed orders for: [\"BTCUSDT\", \"ETHUSDT\"]\n"), std::string::npos)
      << out;
  EXPECT_NE(err.find("⚠️ [Command] getExecutedOrders: left out: Invalid symbols: [\"../../X\"]\n"), std::string::npos)
      << err;
  auto cache = read_locked(state->trades_by_symbol);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cache) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_FALSE(cached_ack("x-1"));  // a refresh that ran answers with its push only

  json many = json::array();
  for (int i = 0; i < 21; ++i) many.push_back("SYM" + std::to_string(i) + "USDT");
  json only_bad = json::array({"../../X", std::string(300, 'z') + "!"});
  struct Case {
    const char* id;
    json symbols;
    std::string error;
  } cases[] = {
      {"x-2", many, "Too many symbols: 21 asked, at most 20 at once"},
      {"x-3", only_bad, "Invalid symbols: [\"../../X\", \"" + std::string(300, 'z') + "!\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    dispatch("getExecutedOrders", json{{"symbols", c.symbols}}, c.id);
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
    const std::string error = remote::cut_ack_text(c.error);
    EXPECT_EQ(out.find("Refreshing executed orders"), std::string::npos) << out;
    EXPECT_NE(err.find("⚠️ [Command] getExecutedOrders refused: " + log::escape_for_log(error) + "\n"),
              std::string::npos)
        << err;
    std::optional<json> ack = cached_ack(c.id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ok"], false);
    EXPECT_EQ((*ack)["error"], error);
    EXPECT_LE((*ack)["error"].get<std::string>().size(), remote::kAckTextMaxBytes);
  }
  EXPECT_EQ(read_locked(state->trades_by_symbol).size(), 2u);
}

// Live, while the exchange weight is high: the planning reads no trade history, the line says
// the cache is sent, and the push goes out with it.
TEST_F(RemoteMarketCommandsTest, ExecutedOrdersInLiveModeReadNothingWhileTheWeightIsHigh) {
  make_state();
  sim().clear_request_log();
  binance::record_used_weight(client, 1300);
  ::testing::internal::CaptureStderr();
  dispatch("getExecutedOrders", json{{"symbols", {"BTCUSDT", "ETHUSDT"}}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("⏳ [Command] Exchange weight high (1300/2400): executed orders sent from the cache\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(testing::count_requests(sim().request_log(), "/fapi/v1/userTrades"), 0u);
  EXPECT_EQ(pushes_with("executedOrders").size(), 1u);
}

TEST_F(RemoteMarketCommandsTest, ExecutedOrdersCollectTheCoresSymbolsWhenNoneAreGiven) {
  account = paper_trading::load_paper_account("P-collect", clock);
  make_state([&](CoreStateParts& p) {
    p.paper_account = make_paper_account_seam(account);
    p.config.paper = true;
    p.tracked_symbols = {"SOLUSDT"};
    p.assets = json{{"checked", {{"futures", {"BNBUSDT"}}, {"spot", {"TRXUSDT"}}}},
                    {"nonchecked", {{"futures", json::array({"ADAUSDT", 5})}}},
                    {"traded", {{"futures", {"DOTUSDT"}}}}};
  });
  rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<void> {
    {
      auto positions = co_await s->positions->lock();
      records::FuturesSymbolPosition open;
      open.symbol = "XRPUSDT";
      open.long_qty = 1;
      records::FuturesSymbolPosition flat;
      flat.symbol = "DOGEUSDT";
      positions->push_back(open);
      positions->push_back(flat);
    }
    auto trades = co_await s->trades_by_symbol->lock();
    (*trades)["ethusdt"] = {};
    (*trades)["   "] = {};
  }(state));

  dispatch("getExecutedOrders", json{{"symbols", json::array()}});
  const auto cache = read_locked(state->trades_by_symbol);
  std::vector<std::string> keys;
  for (const auto& [k, v] : cache) keys.push_back(k);
  // Each collected symbol was refreshed once (the old keys stay as they were).
  EXPECT_EQ(keys, (std::vector<std::string>{"   ", "ADAUSDT", "BNBUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "ethusdt"}));
  EXPECT_EQ(pushes_with("executedOrders").size(), 1u);
}

TEST_F(RemoteMarketCommandsTest, ExecutedOrdersWithNothingToRefreshOrNoDevice) {
  // Nothing anywhere: no line, no push.
  make_paper_state(true);
  ::testing::internal::CaptureStdout();
  dispatch("getExecutedOrders", json{{"symbols", json::array()}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Refreshing executed orders"), std::string::npos) << out;
  expect_no_push_with("executedOrders");

  // No device id: the refresh runs, the push does not.
  account = paper_trading::load_paper_account("P-nodevice", clock);
  make_state([&](CoreStateParts& p) {
    p.paper_account = make_paper_account_seam(account);
    p.config.paper = true;
    p.config.device_id = "";
  });
  dispatch("refreshExecutedOrders", json{{"symbols", {"ETHUSDT"}}});
  EXPECT_TRUE(read_locked(state->trades_by_symbol).contains("ETHUSDT"));
  expect_no_push_with("executedOrders");
}

TEST_F(RemoteMarketCommandsTest, ExecutedOrdersInLiveModeReadTheExchange) {
  sim().set_price("BTCUSDT", 65000.0);
  testing::SimTrade fill;
  fill.symbol = "BTCUSDT";
  fill.side = "BUY";
  fill.price = 64000.0;
  fill.qty = 0.002;
  fill.order_id = 77;
  fill.time = clock->now_ms() - 60'000;
  sim().add_trade(fill);
  make_state();
  // The trade history walk paces its pages on the core's clock: move it and the exchange's.
  auto run = [](std::shared_ptr<CoreState> s, records::RemoteCommand c) -> runtime::Task<bool> {
    co_await s->dispatcher->process_remote_command(std::move(c));
    co_return true;
  };
  records::RemoteCommand refresh = command("getExecutedOrders", std::nullopt, json{{"symbols", {"BTCUSDT"}}});
  testing::run_on_sim_clock(rt, *clock, sim(), run(state, std::move(refresh)), "getExecutedOrders");
  const auto cache = read_locked(state->trades_by_symbol);
  ASSERT_EQ(cache.at("BTCUSDT").size(), 1u);
  EXPECT_EQ(cache.at("BTCUSDT")[0].order_id, 77u);
  EXPECT_EQ(pushes_with("executedOrders").at(0)["executedOrders"]["BTCUSDT"].size(), 1u);
}

// ---- Precision rules -------------------------------------------------------------------------

TEST_F(RemoteMarketCommandsTest, PrecisionRefreshReloadsTheRulesFromTheExchange) {
  make_state();
  ::testing::internal::CaptureStdout();
  dispatch("refreshAssetPrecisions", json::object(), "pr-1");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Command] Refreshing asset precisions from Binance exchange info\n"), std::string::npos);
  const auto rules = read_locked(state->precision_rules);
  ASSERT_TRUE(rules.contains("BTCUSDT"));
  EXPECT_EQ(rules.at("BTCUSDT")["tickDecimals"], 1);
  EXPECT_EQ(rules.at("BTCUSDT")["stepDecimals"], 3);
  EXPECT_TRUE(rules.contains("ETH"));
  EXPECT_EQ(sim().request_count("/fapi/v1/exchangeInfo"), 1u);
  EXPECT_FALSE(cached_ack("pr-1"));
  EXPECT_TRUE(jobs->names().empty());
}

// ---- The HTTP client fallback ------------------------------------------------------------------

TEST(HttpClientOrDefaultTest, AFailedBuildGivesAWorkingDefaultClient) {
  testing::ScriptServer::Options options;
  options.tls = false;
  testing::ScriptServer server(options);
  testing::ScriptedResponse ok;
  ok.body = "{\"ok\":true}";
  server.route("GET", "/ping", ok);

  net::HttpClientOptions chosen;
  chosen.ca_file = "/nonexistent/ca.pem";
  chosen.total_timeout = std::chrono::milliseconds(1234);
  Result<net::HttpClient> failed = net::HttpClient::create(net::network_executor(), chosen);
  ASSERT_FALSE(failed);
  net::HttpClient fallback = net::http_client_or_default(std::move(failed));
  EXPECT_EQ(fallback.options().total_timeout, net::HttpClientOptions{}.total_timeout);
  EXPECT_EQ(fallback.options().ca_file, std::nullopt);

  runtime::Runtime rt{1};
  net::HttpRequest request;
  request.url = server.base_url() + "/ping";
  auto answer = rt.block_on(fallback.send(request));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "{\"ok\":true}");

  // A build that worked is handed back as it is.
  chosen.ca_file.reset();
  net::HttpClient kept = net::http_client_or_default(net::HttpClient::create(net::network_executor(), chosen));
  EXPECT_EQ(kept.options().total_timeout, std::chrono::milliseconds(1234));
}

}  // namespace
}  // namespace quorvel::core::local_api::test
