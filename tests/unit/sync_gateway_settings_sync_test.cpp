// The settings sync against the cloud stand-in: the request, the alias table into the
// engine configuration and the settings document, the switches and their overrides, the
// kept files, and answers that must change nothing.

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "runtime/clock.hpp"
#include "support/core_doubles.hpp"
#include "support/net/cloud_suite.hpp"
#include "sync_gateway/gateway.hpp"
#include "sync_gateway/settings_sync.hpp"

namespace quorvel::sync_gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using records::TradingEngineConfig;
using testing::CloudFault;
using testing::CloudOp;

constexpr std::int64_t kNow = runtime::ManualClock::kDefaultWallMs;

class SettingsSyncTest : public testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    document_ = std::make_shared<runtime::AsyncLocked<json>>(json::parse(R"({"defaultOnly":1,
        "upperVolumeLimitPerBuyOrder":50.0,"nested":{"a":1,"b":2}})"));
    engine_ = std::make_shared<testing::FakeEngine>();
  }

  SettingsSyncInputs inputs() {
    SettingsSyncInputs in;
    in.base_url = cloud().base_url();
    in.user_code = kUser;
    in.device_id = std::string(kDevice);
    in.settings_document = document_;
    in.engine = engine_;
    in.bot_active = bot_active_;
    in.auto_order_enabled = auto_order_;
    in.stop_flag = stop_flag_;
    in.data_dir = data_.path() / "QUORVEL";
    in.clock = clock_;
    return in;
  }
  std::optional<bool> sync_with(const json& settings) {
    cloud().set_settings(kUser, settings);
    return run(sync_user_settings(inputs()));
  }
  json document() { return *document_->try_lock(); }

  testing::TempDir data_;
  std::shared_ptr<runtime::AsyncLocked<json>> document_;
  std::shared_ptr<testing::FakeEngine> engine_;
  std::shared_ptr<std::atomic<bool>> bot_active_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> auto_order_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
};

TEST_F(SettingsSyncTest, RequestCarriesTheCoreHeadersAndTheToken) {
  cloud().add_user(kUser, "tok-signed-in");
  SettingsSyncInputs in = inputs();
  in.device_id = std::string(" AB12CD ");
  in.token = std::string("  tok-signed-in ");
  cloud().set_settings(kUser, json::object());
  run(sync_user_settings(in));
  auto list = cloud().requests(CloudOp::settings_get);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].method, "GET");
  EXPECT_EQ(list[0].query, "op=quorvel-settings&userCode=USR1&deviceId=AB12CD");
  EXPECT_EQ(list[0].header_values("Authorization"),
            (std::vector<std::string>{"Bearer tok-usr1", "Bearer tok-signed-in"}));
  EXPECT_EQ(list[0].header("X-Device-Secret"), "sec-ab12cd");
  EXPECT_EQ(list[0].header("x-device-id"), "AB12CD");

  // No user code: no request at all.
  in.user_code = "";
  EXPECT_EQ(run(sync_user_settings(in)), std::nullopt);
  EXPECT_EQ(cloud().request_count(CloudOp::settings_get), 1u);
}

TEST_F(SettingsSyncTest, AliasTableIntoTheConfigurationAndTheDocument) {
  TradingEngineConfig before = engine_->config_now();
  const json settings = json::parse(R"({
    "tradingParams": {
      "hybridPriceMargin": 0, "last1000TradesWeightInPrice": "55",
      "upperVolumeLimitBuy": "250", "upper_volume_limit_per_order": 120,
      "has_shadow_buy": "TRUE", "hasShadowSell": false,
      "shadowVolumeLimitBuy": 30, "shadow_upper_volume_limit_per_order": "40",
      "effective_upper_volume_limit_per_order": 99, "volume_base_tier": 2.9,
      "volumeStepTier": 3e12, "SPO": "  spread  ", "bpo": "   ",
      "nested": {"b": 20, "c": 30}, "slTimingScale": 12
    },
    "buyVolumeLimit": 300, "safetyMarginMinProfitRate": 85, "assetPositionWeightScale": "x",
    "bullBearMarketScale": 4.5, "BPO": "book", "volumeBaseMin": 12.5,
    "positionAutoClose": {"enabled": true}, "pnlPercentage": 3
  })");
  sync_with(settings);
  TradingEngineConfig c = engine_->config_now();
  EXPECT_EQ(c.s1_hybrid_margin_per_mille, before.s1_hybrid_margin_per_mille);  // 0 leaves it
  EXPECT_EQ(c.s2_all_trades_weight_percent, 55);
  EXPECT_EQ(c.s3_min_profit_rate_per_mille, 85);
  EXPECT_EQ(c.s4_position_weight_scale, before.s4_position_weight_scale);
  EXPECT_EQ(c.s5_bull_bear_scale, 4.5);
  EXPECT_EQ(c.upper_volume_limit_buy, 250);  // tradingParams wins over the top level
  EXPECT_EQ(c.upper_volume_limit_sell, 120);
  EXPECT_TRUE(c.has_shadow_buy);
  EXPECT_FALSE(c.has_shadow_sell);
  EXPECT_EQ(c.shadow_upper_volume_limit_buy, 30);
  EXPECT_EQ(c.shadow_upper_volume_limit_sell, 40);
  EXPECT_EQ(c.freshness_duration_mins, 1u);
  EXPECT_EQ(c.sl_timing_scale, 9);

  // The defaults stay under what the cloud sent; the canonical keys are written back.
  const json expected = json::parse(R"({
    "defaultOnly": 1, "nested": {"a": 1, "b": 20, "c": 30},
    "hybridPriceMargin": 0, "last1000TradesWeightInPrice": "55",
    "upperVolumeLimitBuy": "250", "upper_volume_limit_per_order": 120,
    "has_shadow_buy": "TRUE", "hasShadowSell": false,
    "shadowVolumeLimitBuy": 30, "shadow_upper_volume_limit_per_order": "40",
    "effective_upper_volume_limit_per_order": 99, "volume_base_tier": 2.9,
    "volumeStepTier": 2147483647, "SPO": "spread", "bpo": "   ", "slTimingScale": 9.0,
    "positionAutoClose": {"enabled": true}, "pnlPercentage": 3,
    "upperVolumeLimitPerBuyOrder": 250.0, "upperVolumeLimitPerOrder": 120.0,
    "hasShadowBuy": true, "shadowUpperVolumeLimitPerBuyOrder": 30.0,
    "shadowUpperVolumeLimitPerOrder": 40.0, "effectiveUpperVolumeLimitPerOrder": 99.0,
    "volumeBaseTier": 2, "BPO": "book", "volumeBaseMin": 12.5,
    "freshnessDuration": 3, "assetFreshnessDuration": 1, "freshnessCountdownInitial": 1,
    "tpTimingScale": 5.0, "tpPowerScale": 5.0, "slPowerScale": 5.0
  })");
  EXPECT_EQ(document(), expected) << document().dump(2);
  EXPECT_TRUE(document()["volumeBaseTier"].is_number_integer());
  EXPECT_TRUE(document()["upperVolumeLimitPerBuyOrder"].is_number_float());
}

TEST_F(SettingsSyncTest, SettingsAsTextAndTheKeptFiles) {
  const json object = json::parse(R"({"tradingParams":{"upperVolumeLimitPerOrder":77},"isPaper":true})");
  EXPECT_EQ(sync_with(json(object.dump())), true);
  EXPECT_EQ(engine_->config_now().upper_volume_limit_sell, 77);
  const auto dir = data_.path() / "QUORVEL";
  auto per_user = files::read_all(dir / "user_settings_USR1.json");
  auto last = files::read_all(dir / "core_last_settings.json");
  ASSERT_TRUE(per_user);
  ASSERT_TRUE(last);
  EXPECT_EQ(*per_user, *last);
  EXPECT_EQ(*per_user, "{\n  \"isPaper\": true,\n  \"tradingParams\": {\n    \"upperVolumeLimitPerOrder\": 77\n  }\n}");
  // Written through the atomic writer: nothing but the two files is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"core_last_settings.json", "user_settings_USR1.json"}));

  // A user code that names a path goes through sanitize_identifier.
  EXPECT_EQ(user_settings_file_name("../../etc/x"), "user_settings_etcx.json");
  EXPECT_EQ(user_settings_file_name("./"), std::nullopt);
}

TEST_F(SettingsSyncTest, UnusableAnswersKeepThePreviousSettingsWithAWarning) {
  sync_with(json::parse(R"({"tradingParams":{"upperVolumeLimitPerOrder":77}})"));
  const json kept = document();
  const TradingEngineConfig config = engine_->config_now();
  const auto dir = data_.path() / "QUORVEL";
  std::filesystem::remove_all(dir);

  struct Case {
    const char* name;
    std::function<void()> script;
    bool warns;
  } cases[] = {
      {"not JSON", [&] { cloud().script_fault(CloudFault::not_json(200).on(CloudOp::settings_get)); }, true},
      {"no settings", [&] { cloud().script_fault(CloudFault::status(200, R"({"success":true})").on(CloudOp::settings_get)); }, true},
      {"settings null", [&] { cloud().set_settings(kUser, nullptr); }, true},
      {"settings a text not holding an object", [&] { cloud().set_settings(kUser, "[1,2]"); }, true},
      {"deep answer", [&] {
         cloud().script_fault(CloudFault::status(200, std::string(100000, '[') + std::string(100000, ']'))
                                  .on(CloudOp::settings_get));
       }, true},
      {"status 500", [&] { cloud().script_fault(CloudFault::status(500).on(CloudOp::settings_get)); }, false},
      {"dropped", [&] { cloud().script_fault(CloudFault::dropped().on(CloudOp::settings_get).times(2)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    log::Capture capture;
    EXPECT_EQ(run(sync_user_settings(inputs())), std::nullopt);
    cloud().clear_faults();
    EXPECT_EQ(document(), kept);
    EXPECT_EQ(engine_->config_now(), config);
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(capture.contains("Previous settings kept."), c.warns);
  }

  // tradingParams that are no object leave the document as it was, with a warning.
  log::Capture capture;
  sync_with(json::parse(R"({"tradingParams":"oops"})"));
  EXPECT_TRUE(capture.contains("\"tradingParams\" is not an object"));
  EXPECT_EQ(document()["upperVolumeLimitPerOrder"], 77.0);
}

TEST_F(SettingsSyncTest, BotSwitchDecisionsAndOverrides) {
  struct Case {
    const char* settings;
    bool stop;
    std::optional<bool> override_value;
    bool bot_before;
    bool bot_after;
    std::optional<bool> override_after;
  } cases[] = {
      {R"({"botActive":true})", false, std::nullopt, false, true, std::nullopt},
      {R"({"botActive":false,"autoAlgoMode":true})", false, std::nullopt, true, false, std::nullopt},
      {R"({"autoAlgoMode":true})", false, std::nullopt, false, true, std::nullopt},
      // botActive present but not a boolean: autoAlgoMode is not consulted, botStatus decides.
      {R"({"botActive":"yes","autoAlgoMode":true,"botStatus":"stopped"})", false, std::nullopt, true, false, std::nullopt},
      {R"({"botStatus":"RUNNING"})", false, std::nullopt, false, true, std::nullopt},
      {R"({"botStatus":" running"})", false, std::nullopt, true, false, std::nullopt},
      {R"({"botStatus":5})", false, std::nullopt, true, true, std::nullopt},
      {R"({})", false, std::nullopt, false, false, std::nullopt},
      // The stop flag keeps the bot off whatever the cloud says.
      {R"({"botActive":true})", true, std::nullopt, true, false, std::nullopt},
      // A pending local choice: a different decision waits, an equal one consumes it.
      {R"({"botActive":false})", false, true, true, true, true},
      {R"({"botActive":true})", false, true, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TradingEngineConfig config;
    config.manual_algo_override = c.override_value;
    config.is_algo_active = c.bot_before;
    engine_->set_config(config);
    bot_active_->store(c.bot_before);
    stop_flag_->store(c.stop);
    sync_with(json::parse(c.settings));
    EXPECT_EQ(bot_active_->load(), c.bot_after);
    EXPECT_EQ(engine_->config_now().is_algo_active, c.bot_after);
    EXPECT_EQ(engine_->config_now().manual_algo_override, c.override_after);
  }
}

TEST_F(SettingsSyncTest, AgingAndAutomaticOrders) {
  struct Case {
    const char* settings;
    bool aging_before;
    std::optional<bool> aging_override;
    bool aging_after;
    bool auto_after;
  } cases[] = {
      {R"({"autoOrderEnabled":true})", true, std::nullopt, true, true},
      // Automatic orders require the aging check.
      {R"({"autoOrderEnabled":true,"agingEnabled":false})", true, std::nullopt, false, false},
      {R"({"autoOrderEnabled":true})", false, std::nullopt, false, false},
      {R"({"tradingParams":{"isAgingEnabled":"true"},"autoOrderEnabled":true})", false, std::nullopt, true, true},
      {R"({"isAgingOrderPriceCheckEnabled":false})", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    TradingEngineConfig config;
    config.is_aging_enabled = c.aging_before;
    config.manual_aging_override = c.aging_override;
    engine_->set_config(config);
    auto_order_->store(false);
    sync_with(json::parse(c.settings));
    EXPECT_EQ(engine_->config_now().is_aging_enabled, c.aging_after);
    EXPECT_EQ(engine_->config_now().is_auto_order_enabled, c.auto_after);
    EXPECT_EQ(auto_order_->load(), c.auto_after);
  }
}

TEST_F(SettingsSyncTest, LastFillTimeMovesForwardButNeverIntoTheFuture) {
  struct Case {
    std::int64_t stored;
    json value;
    std::int64_t after;
  } cases[] = {
      {0, kNow + 60'000, kNow + 60'000},                // nothing known: taken even in the future
      {kNow - 5000, kNow + 60'000, kNow - 5000},        // in the future: dropped
      {kNow - 5000, kNow - 1000, kNow - 1000},
      {kNow - 5000, std::to_string(kNow - 2000) + ".9", kNow - 2000},  // text, cut to whole ms
      {kNow - 5000, kNow - 9000, kNow - 5000},          // older: dropped
      {0, 0.5, 0},                                      // below 1 ms: not counted
      {0, 1e30, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    engine_->last_fill_time_ms().store(c.stored);
    json settings = json::object();
    settings["lastFilledOrderTime"] = c.value;
    sync_with(settings);
    EXPECT_EQ(engine_->last_fill_time_ms().load(), c.after) << c.value.dump();
  }
}

TEST_F(SettingsSyncTest, PaperChoiceIsTheFirstPresentKey) {
  struct Case {
    const char* settings;
    std::optional<bool> choice;
  } cases[] = {
      {R"({"isPaperTrading":true})", true},
      {R"({"paperTradingMode":false,"isPaper":true})", false},
      {R"({"isPaperTrading":"true","paperTradingMode":true})", std::nullopt},
      {R"({"isPaper":null})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sync_with(json::parse(c.settings)), c.choice) << c.settings;
}

}  // namespace
}  // namespace quorvel::sync_gateway
