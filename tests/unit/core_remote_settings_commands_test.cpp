// The settings and symbol-list commands, run through the dispatcher's frame: the settings
// table with its aliases and readers, the engine's ranges, the symbol lists replaced whole
// (file, paper account, tracked symbols, jobs, acknowledgement at the cloud), one symbol
// tracked or untracked, one symbol recorded as traded, and the settings sent to the cloud.

#include "core_remote_arms_support.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/files.hpp"
#include "bin/core/links/paper_account.hpp"
#include "bin/core/remote/ack_cache.hpp"
#include "bin/core/remote/jobs.hpp"
#include "ipc_auth/folders.hpp"
#include "paper_trading/orders.hpp"
#include "records/engine_settings.hpp"
#include "support/net/cloud_sim.hpp"

namespace quorvel::core::local_api::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class RemoteSettingsCommandsTest : public RemoteArmsTest {
 protected:
  json user_settings() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
      auto held = co_await s->trading_params->lock();
      co_return *held;
    }(state));
  }
  json assets() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<json> {
      auto held = co_await s->assets->lock();
      co_return *held;
    }(state));
  }
  std::vector<std::string> tracked_symbols() {
    return rt.block_on([](std::shared_ptr<CoreState> s) -> runtime::Task<std::vector<std::string>> {
      auto held = co_await s->tracked_symbols->lock();
      co_return *held;
    }(state));
  }
  // A state whose settings document and symbol lists are the given ones.
  void make_state_with(json settings, json lists) {
    make_state([&](CoreStateParts& p) {
      p.trading_params = std::move(settings);
      p.assets = std::move(lists);
    });
  }
  // The first document pushed under the device that has the key in its "miniState" (waits).
  std::optional<json> pushed_with(const std::string& key) {
    std::optional<json> found;
    testing::eventually([&] {
      for (const json& doc : cloud.pushes(kArmsDevice)) {
        if (doc.contains("miniState") && doc["miniState"].contains(key)) {
          found = doc;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  static fs::path data_dir() {
    auto dir = ipc_auth::local_data_dir();
    EXPECT_TRUE(dir) << dir.error();
    return dir ? *dir : fs::path();
  }
};

// A member of the settings document with its value and its JSON kind (float, integer, boolean).
void expect_member(const json& document, const std::string& key, const json& expected, const std::string& label) {
  ASSERT_TRUE(document.contains(key)) << label << ": no " << key << " in " << document.dump();
  EXPECT_EQ(document[key], expected) << label << ": " << key;
  EXPECT_EQ(document[key].type(), expected.type()) << label << ": " << key << " is " << document[key].dump();
}

TEST_F(RemoteSettingsCommandsTest, TheSettingsTableReadsItsAliasesInOrder) {
  struct Case {
    std::string label;
    json payload;
    json settings_members;  // expected members of the settings document (value and kind)
    std::vector<std::string> absent;  // keys the document must not have
    std::function<void(const records::TradingEngineConfig&)> engine;
  };
  const records::TradingEngineConfig defaults;
  const std::vector<Case> cases = {
      {"value only inside tradingParams, as text",
       {{"settings", {{"tradingParams", {{"upperVolumeLimitBuy", "120"}}}}}},
       {{"upperVolumeLimitPerBuyOrder", 120.0}, {"volumeBaseBuy", 120.0}, {"tradingParams", {{"upperVolumeLimitBuy", "120"}}}},
       {"volumeBaseSell", "upperVolumeLimitPerOrder"},
       [&](const records::TradingEngineConfig& c) {
         EXPECT_EQ(c.upper_volume_limit_buy, 120.0);
         EXPECT_EQ(c.upper_volume_limit_sell, defaults.upper_volume_limit_sell);
       }},
      {"the top level before tradingParams",
       {{"settings", {{"upperVolumeLimitPerOrder", 70}, {"tradingParams", {{"upperVolumeLimitPerOrder", 90}}}}}},
       {{"upperVolumeLimitPerOrder", 70.0}, {"volumeBaseSell", 70.0}},
       {},
       [](const records::TradingEngineConfig& c) { EXPECT_EQ(c.upper_volume_limit_sell, 70.0); }},
      {"aliases in the table's order, not the payload's",
       {{"settings", {{"sell_volume_limit", 40}, {"upperVolumeLimitSell", 30}}}},
       {{"upperVolumeLimitPerOrder", 30.0}},
       {},
       [](const records::TradingEngineConfig& c) { EXPECT_EQ(c.upper_volume_limit_sell, 30.0); }},
      {"non-positive values are passed over, the search goes on",
       {{"settings", {{"hybridPriceMargin", 0}, {"tradingParams", {{"hybridPriceMargin", "0.5"}}},
                      {"bullBearMarketScale", -5}, {"upperVolumeLimitPerBuyOrder", "-3"}, {"buyVolumeLimit", "abc"},
                      {"buy_volume_limit", 25}}}},
       // The members are copied as given; row 1 writes no key, so the 0 stays as it came.
       {{"upperVolumeLimitPerBuyOrder", 25.0}, {"hybridPriceMargin", 0}, {"bullBearMarketScale", -5}},
       {},
       [&](const records::TradingEngineConfig& c) {
         EXPECT_EQ(c.s1_hybrid_margin_per_mille, 0.5);
         EXPECT_EQ(c.s5_bull_bear_scale, defaults.s5_bull_bear_scale);
         EXPECT_EQ(c.upper_volume_limit_buy, 25.0);
       }},
      {"the whole payload when it has no settings member",
       {{"last1000TradesWeightInPrice", "55"}, {"safetyMarginMinProfitRate", 12.5}, {"assetPositionWeightScale", 3}},
       // Copied as given; the row writes no key of its own, so the text stays.
       {{"last1000TradesWeightInPrice", "55"}},
       {"hybridPriceMargin"},
       [](const records::TradingEngineConfig& c) {
         EXPECT_EQ(c.s2_all_trades_weight_percent, 55.0);
         EXPECT_EQ(c.s3_min_profit_rate_per_mille, 12.5);
         EXPECT_EQ(c.s4_position_weight_scale, 3.0);
       }},
      {"a row's own aliases before its fallback",
       {{"settings", {{"volumeBaseSell", 10}, {"upperVolumeLimitPerOrder", 20}, {"volume_base_buy", "11"},
                      {"upperVolumeLimitPerBuyOrder", 21}}}},
       {{"volumeBaseSell", 10.0}, {"upperVolumeLimitPerOrder", 20.0}, {"volumeBaseBuy", 11.0},
        {"upperVolumeLimitPerBuyOrder", 21.0}},
       {},
       nullptr},
      {"flags: booleans and true/false texts in any case; numbers passed over",
       {{"settings", {{"hasShadowSell", "FALSE"}, {"hasShadowBuy", 0}, {"has_shadow_buy", "True"},
                      {"autoClose", "true"}}}},
       {{"hasShadowSell", false}, {"hasShadowBuy", true}, {"positionAutoClose", true}},
       {},
       [](const records::TradingEngineConfig& c) {
         EXPECT_FALSE(c.has_shadow_sell);
         EXPECT_TRUE(c.has_shadow_buy);
       }},
      {"shadow limits, effective limits, reference and maximum",
       {{"settings", {{"shadowVolumeLimitBuy", "15"}, {"shadow_upper_volume_limit_per_order", 16},
                      {"effective_upper_volume_limit_per_order", 17}, {"effectiveUpperVolumeLimitPerBuyOrder", "18"},
                      {"volume_ref_balance", 1000}, {"volumeBaseMax", 100}, {"pnl_percentage", "2.5"}}}},
       {{"shadowUpperVolumeLimitPerBuyOrder", 15.0}, {"shadowUpperVolumeLimitPerOrder", 16.0},
        {"effectiveUpperVolumeLimitPerOrder", 17.0}, {"effectiveUpperVolumeLimitPerBuyOrder", 18.0},
        {"volumeRefBalance", 1000.0}, {"volumeBaseMax", 100.0}, {"pnlPercentage", 2.5}},
       {},
       [](const records::TradingEngineConfig& c) {
         EXPECT_EQ(c.shadow_upper_volume_limit_buy, 15.0);
         EXPECT_EQ(c.shadow_upper_volume_limit_sell, 16.0);
       }},
      {"tiers are integers, truncated, at most 2147483647",
       {{"settings", {{"volumeBaseTier", 3.9}, {"volume_step_tier", "1e12"}}}},
       {{"volumeBaseTier", 3}, {"volumeStepTier", 2147483647}},
       {},
       nullptr},
      {"the scales clamped, the freshness reset",
       {{"settings", {{"tpTimingScale", 12}, {"sl_power_scale", "0.5"}}}},
       {{"tpTimingScale", 9.0}, {"slPowerScale", 1.0}, {"freshnessDuration", 3}, {"assetFreshnessDuration", 1},
        {"freshnessCountdownInitial", 1}},
       {},
       [](const records::TradingEngineConfig& c) {
         EXPECT_EQ(c.tp_timing_scale, 9.0);
         EXPECT_EQ(c.sl_power_scale, 1.0);
         EXPECT_EQ(c.freshness_duration_mins, 1u);
       }},
  };

  for (const Case& c : cases) {
    make_state_with(json{{"kept", "yes"}}, json());
    records::TradingEngineConfig start;
    start.has_shadow_sell = true;
    set_engine_config(start);
    dispatch("updateSettings", c.payload, "set-" + c.label);
    const json document = user_settings();
    for (const auto& [key, value] : c.settings_members.items()) expect_member(document, key, value, c.label);
    for (const std::string& key : c.absent) EXPECT_FALSE(document.contains(key)) << c.label << ": " << key;
    EXPECT_EQ(document["kept"], "yes") << c.label;
    if (c.engine) c.engine(engine_config());
    // A success is never acknowledged.
    EXPECT_FALSE(cached_ack("set-" + c.label)) << c.label;
  }
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
}

TEST_F(RemoteSettingsCommandsTest, SettingsMembersAreCopiedAndTheLimitsLogged) {
  make_state_with(json{{"kept", 1}, {"upperVolumeLimitPerOrder", 50.0}}, json());
  ::testing::internal::CaptureStdout();
  dispatch("updateSettings", json{{"settings", {{"upperVolumeLimitPerOrder", "65.5"}, {"note", "x"}}}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("⚙️ [Core] Trading params and engine config updated from updateSettings: BUY_VOL=50.00 USDT, "
                     "SELL_VOL=65.50 USDT\n"),
            std::string::npos)
      << out;
  const json document = user_settings();
  EXPECT_EQ(document["note"], "x");
  EXPECT_EQ(document["kept"], 1);
  expect_member(document, "upperVolumeLimitPerOrder", 65.5, "text stored as a number");
}

TEST_F(RemoteSettingsCommandsTest, SettingsThatAreNotAnObjectChangeNothing) {
  for (const json& payload : {json{{"settings", json::array({1, 2})}}, json{{"settings", "text"}}, json::array()}) {
    make_state_with(json{{"kept", 1}}, json());
    dispatch("updateSettings", payload, "x");
    EXPECT_EQ(user_settings(), (json{{"kept", 1}})) << payload.dump();
    EXPECT_EQ(engine_config(), records::TradingEngineConfig()) << payload.dump();
  }
  // A settings document that is not an object is left alone; the engine still takes the values.
  make_state_with(json::array({"old"}), json());
  dispatch("updateSettings", json{{"upperVolumeLimitPerOrder", 75}});
  EXPECT_EQ(user_settings(), json::array({"old"}));
  EXPECT_EQ(engine_config().upper_volume_limit_sell, 75.0);
}

TEST_F(RemoteSettingsCommandsTest, AValueOutsideTheEnginesRangeRefusesTheWholeCommandByName) {
  struct Case {
    json settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"upperVolumeLimitPerOrder", "1e999"}, {"hybridPriceMargin", 75}, {"upperVolumeLimitPerBuyOrder", 90}},
       "Invalid settings: upperVolumeLimitPerOrder out of range"},
      {{{"tradingParams", {{"hybridPriceMargin", "inf"}}}, {"volume_base_max", "Infinity"}},
       "Invalid settings: hybridPriceMargin, volumeBaseMax out of range"},
      {{{"shadowUpperVolumeLimitSell", "INF"}, {"volumeBaseSell", 10}},
       "Invalid settings: shadowUpperVolumeLimitPerOrder out of range"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "range-" + std::to_string(++n);
    make_state_with(json{{"kept", 1}}, json());
    ::testing::internal::CaptureStderr();
    dispatch("updateSettings", json{{"settings", c.settings}}, id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto ack = cloud_ack(id);
    ASSERT_TRUE(ack) << c.error;
    EXPECT_EQ((*ack)["ok"], false);
    EXPECT_EQ((*ack)["success"], false);
    EXPECT_EQ((*ack)["error"], c.error);
    const std::string names = c.error.substr(std::string("Invalid settings: ").size());
    EXPECT_NE(err.find("⚠️ [Core] updateSettings refused: " + names + "; nothing applied"), std::string::npos) << err;
    // Nothing of the command applied: neither the configuration nor the document.
    EXPECT_EQ(engine_config(), records::TradingEngineConfig()) << c.error;
    EXPECT_EQ(user_settings(), (json{{"kept", 1}})) << c.error;
  }

  // Without a command id: refused the same way, nothing to acknowledge.
  make_state_with(json{{"kept", 1}}, json());
  dispatch("updateSettings", json{{"upperVolumeLimitPerBuyOrder", "inf"}, {"upperVolumeLimitPerOrder", 60}});
  EXPECT_EQ(engine_config(), records::TradingEngineConfig());
  EXPECT_EQ(user_settings(), (json{{"kept", 1}}));
  EXPECT_EQ(cloud.command_acks(kArmsDevice).size(), cases.size());
}

TEST_F(RemoteSettingsCommandsTest, SaveSettingsSendsTheSettingsDocumentToTheCloud) {
  make_state_with(json{{"upperVolumeLimitPerOrder", 80.0}, {"pnlPercentage", 2}}, json());
  dispatch("saveSettings", std::nullopt, "save-1");
  auto saves = jobs->jobs<remote::CloudPostJob>("persist_settings_to_cloud");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].address, cloud.base_url() + "/api/user?op=quorvel-settings&userCode=U1&deviceId=AB12CD");
  EXPECT_EQ(saves[0].body, (json{{"settings", {{"tradingParams", {{"upperVolumeLimitPerOrder", 80.0}, {"pnlPercentage", 2}}}}},
                                 {"deviceId", "AB12CD"}}));
  EXPECT_EQ(saves[0].user_code, "U1");
  EXPECT_FALSE(cached_ack("save-1"));

  // Without a user code nothing is sent.
  jobs->clear();
  make_state([](CoreStateParts& p) { p.config.user_code = ""; });
  dispatch("saveSettings", json::object());
  EXPECT_TRUE(jobs->names().empty());
}

// ---- UPDATE_ASSETS --------------------------------------------------------------------------

TEST_F(RemoteSettingsCommandsTest, UpdateAssetsReplacesTheListsAndTracksAtMostSix) {
  auto paper = open_paper_account();
  make_state([&](CoreStateParts& p) { p.paper_account = make_paper_account_seam(paper); });
  const json lists = {
      {"checked", {{"futures", {"btcusdt", "BTCUSDT", "", 5, "ETH", "sol", "xrp", "ada", "doge", "bnb"}}, {"spot", {"X"}}}},
      {"nonchecked", {{"futures", {"bnb", "BTCUSDT", " ", "ltc"}}, {"spot", json::array()}}},
      {"traded", {{"futures", json::array()}, {"spot", json::array()}}},
  };
  ::testing::internal::CaptureStdout();
  // The lists as a JSON text under "assets": read as JSON.
  dispatch("UPDATE_ASSETS", json{{"assets", lists.dump()}}, "assets-1");
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::vector<std::string> six = {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "ADAUSDT", "DOGEUSDT"};
  EXPECT_EQ(assets(), lists);
  EXPECT_EQ(tracked_symbols(), six);
  EXPECT_EQ(engine->tracked(), six);
  EXPECT_NE(out.find("Active close-watch assets updated from command (max 6): [\"BTCUSDT\", \"ETHUSDT\", \"SOLUSDT\", "
                     "\"XRPUSDT\", \"ADAUSDT\", \"DOGEUSDT\"]\n"),
            std::string::npos)
      << out;

  // The local copy, pretty-printed with two spaces.
  const fs::path file = data_dir() / "user_active_assets_U1.json";
  auto text = files::read_all(file);
  ASSERT_TRUE(text) << file;
  EXPECT_EQ(*text, lists.dump(2));
  EXPECT_NE(text->find("\n  \"checked\": {\n    \"futures\": [\n      \"btcusdt\""), std::string::npos) << *text;

  // The paper account's copy.
  auto kept = rt.block_on(paper_trading::get_paper_tracked_assets(paper));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, lists);

  // The market list: the tracked symbols, then the watched ones not yet in it.
  auto streams = jobs->jobs<remote::MarketStreamRestartJob>("restart_market_stream_job");
  ASSERT_EQ(streams.size(), 1u);
  std::vector<std::string> market = six;
  market.push_back("BNBUSDT");
  market.push_back("LTCUSDT");
  EXPECT_EQ(streams[0].symbols, market);
  auto cycles = jobs->jobs<remote::EngineCycleAndMissingOrdersJob>("run_engine_cycle_and_missing_orders");
  ASSERT_EQ(cycles.size(), 1u);
  EXPECT_EQ(cycles[0].symbols, six);

  // The acknowledgement, with the new lists in its state document.
  auto ack = cloud_ack("assets-1");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], true);
  EXPECT_EQ((*ack)["success"], true);
  EXPECT_EQ((*ack)["action"], "assets_updated");
  EXPECT_EQ((*ack)["tracked"], json(six));
  EXPECT_TRUE((*ack)["at"].is_number_integer());
  auto pushed = pushed_with("trackedAssets");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["miniState"]["trackedAssets"], lists);
  EXPECT_EQ((*pushed)["miniState"]["commandAcks"]["assets-1"], *ack);
}

TEST_F(RemoteSettingsCommandsTest, UpdateAssetsReadsTheCheckedListOrStoresTheDocumentAlone) {
  // /checked as the list itself; the whole payload as the document.
  make_state();
  dispatch("UPDATE_ASSETS", json{{"checked", {"eth", "btc"}}});
  EXPECT_EQ(engine->tracked(), (std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
  EXPECT_EQ(assets(), (json{{"checked", {"eth", "btc"}}}));

  // No list: the document is stored, nothing else changes, nothing is acknowledged.
  jobs->clear();
  const fs::path file = data_dir() / "user_active_assets_U1.json";
  std::error_code ec;
  fs::remove(file, ec);
  for (const json& payload : {json{{"assets", {{"checked", {{"futures", "BTCUSDT"}}}}}}, json{{"assets", "not json ["}},
                              json{{"assets", {{"checked", {{"spot", {"X"}}}}}}}}) {
    dispatch("UPDATE_ASSETS", payload, "none-" + payload.dump());
    EXPECT_EQ(assets(), payload["assets"]);
    EXPECT_EQ(engine->tracked(), (std::vector<std::string>{"ETHUSDT", "BTCUSDT"}));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
}

TEST_F(RemoteSettingsCommandsTest, TheUserCodeNeverLeadsTheFileOutOfTheDataFolder) {
  make_state([](CoreStateParts& p) { p.config.user_code = "../../evil/U1"; });
  dispatch("UPDATE_ASSETS", json{{"assets", {{"checked", {{"futures", {"BTCUSDT"}}}}}}});
  // The one file sits in the data folder, under the code's letters and digits only.
  std::vector<fs::path> written;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    if (entry.path().filename().string().starts_with("user_active_assets")) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], data_dir() / "user_active_assets_evilU1.json");
}

// ---- toggleCheckedSymbol ---------------------------------------------------------------------

TEST_F(RemoteSettingsCommandsTest, CheckingASeventhSymbolIsRefused) {
  const json lists = {{"checked", {{"futures", {"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "ADAUSDT", "DOGEUSDT"}}}},
                      {"nonchecked", {{"futures", {"BNBUSDT"}}}}};
  make_state_with(json::object(), lists);
  ::testing::internal::CaptureStderr();
  dispatch("toggleCheckedSymbol", json{{"symbol", "bnb"}}, "t-1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  auto ack = cloud_ack("t-1");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], false);
  EXPECT_EQ((*ack)["error"], "Maksimum 6 sembol takip edilebilir");
  EXPECT_NE(err.find("⚠️ [Core] Toggle checked symbol rejected: Maksimum 6 sembol takip edilebilir\n"), std::string::npos)
      << err;
  EXPECT_EQ(assets(), lists);
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_EQ(engine->tracked_sets(), 0u);

  // A symbol already tracked is a success without a change, even at the limit.
  dispatch("toggleCheckedSymbol", json{{"asset", "eth"}, {"checked", true}}, "t-2");
  auto again = cloud_ack("t-2");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["ok"], true);
  EXPECT_EQ((*again)["symbol"], "ETHUSDT");
  EXPECT_EQ((*again)["checked"], true);
  EXPECT_EQ(assets()["checked"]["futures"], lists["checked"]["futures"]);
}

TEST_F(RemoteSettingsCommandsTest, UncheckingMovesTheSymbolOnceAndRebuildsTheDocument) {
  const json lists = {
      {"checked", {{"futures", {"BTCUSDT", "ethusdt"}}, {"spot", {"X"}}}},
      {"nonchecked", {{"futures", {"ETHUSDT", 7}}}},
      {"traded", {{"futures", {"sol"}}, {"spot", {"Y"}}}},
      {"userCode", "U1"},
  };
  make_state_with(json::object(), lists);
  ::testing::internal::CaptureStdout();
  dispatch("toggleCheckedSymbol", json{{"symbol", "eth"}, {"checked", false}}, "t-3");
  const std::string out = ::testing::internal::GetCapturedStdout();

  const json expected = {
      {"checked", {{"futures", {"BTCUSDT"}}, {"spot", {"X"}}}},
      {"nonchecked", {{"futures", {"ETHUSDT"}}, {"spot", json::array()}}},
      {"traded", {{"futures", {"SOLUSDT"}}, {"spot", {"Y"}}}},
  };
  EXPECT_EQ(assets(), expected);
  EXPECT_EQ(tracked_symbols(), std::vector<std::string>{"BTCUSDT"});
  EXPECT_EQ(engine->tracked(), std::vector<std::string>{"BTCUSDT"});
  EXPECT_NE(out.find("🎯 [Core] Toggled checked symbol: ETHUSDT -> checked=false. Active: [\"BTCUSDT\"]\n"),
            std::string::npos)
      << out;
  auto ack = cloud_ack("t-3");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["ok"], true);
  EXPECT_EQ((*ack)["success"], true);
  EXPECT_EQ((*ack)["symbol"], "ETHUSDT");
  EXPECT_EQ((*ack)["checked"], false);
}

TEST_F(RemoteSettingsCommandsTest, CheckingASymbolPushesTheSortedListsAndSavesThemToTheCloud) {
  make_state_with(json::object(), json{{"checked", {{"futures", {"SOLUSDT", "BTCUSDT"}}}},
                                       {"nonchecked", {{"futures", {"ada", "ltc"}}}}});
  dispatch("toggleCheckedSymbol", json{{"symbol", " ada "}}, "t-4");

  const std::vector<std::string> checked = {"SOLUSDT", "BTCUSDT", "ADAUSDT"};
  const json stored = assets();
  EXPECT_EQ(stored["checked"]["futures"], json(checked));
  EXPECT_EQ(stored["nonchecked"]["futures"], json::array({"LTCUSDT"}));
  EXPECT_EQ(engine->tracked(), checked);

  auto pushed = pushed_with("checkedSymbols");
  ASSERT_TRUE(pushed);
  EXPECT_EQ((*pushed)["miniState"]["checkedSymbols"], json(checked));
  EXPECT_EQ((*pushed)["miniState"]["availableAssets"], json::array({"ADAUSDT", "BTCUSDT", "SOLUSDT"}));
  EXPECT_TRUE((*pushed)["timestamp"].is_number_integer());

  auto saves = jobs->jobs<remote::AssetsPersistJob>("persist_assets_to_cloud");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].user_code, "U1");
  EXPECT_EQ(saves[0].token, kToken);
  EXPECT_EQ(json::parse(saves[0].assets_text), stored);
  EXPECT_EQ(saves[0].assets_text, stored.dump());
  auto streams = jobs->jobs<remote::MarketStreamRestartJob>("restart_market_stream_job");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].symbols, (std::vector<std::string>{"SOLUSDT", "BTCUSDT", "ADAUSDT", "LTCUSDT"}));
  auto ack = cloud_ack("t-4");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["checked"], true);
}

TEST_F(RemoteSettingsCommandsTest, ToggleStartsFromEmptyListsAndIgnoresAMissingSymbol) {
  make_state_with(json::object(), json::array({"not", "lists"}));
  for (const json& payload : {json{{"symbol", ""}}, json{{"symbol", "   "}}, json{{"symbol", 5}}, json::object()}) {
    dispatch("toggleCheckedSymbol", payload, "t-none-" + payload.dump());
  }
  EXPECT_EQ(assets(), json::array({"not", "lists"}));
  EXPECT_TRUE(cloud.command_acks(kArmsDevice).empty());
  EXPECT_TRUE(jobs->names().empty());

  dispatch("toggleCheckedSymbol", json{{"symbol", "btc"}, {"checked", "no"}});
  EXPECT_EQ(assets(), (json{{"checked", {{"futures", {"BTCUSDT"}}, {"spot", json::array()}}},
                            {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
                            {"traded", {{"futures", json::array()}, {"spot", json::array()}}}}));
}

// Only an exchange symbol enters the lists: any other text is refused with its line and
// acknowledgement, and nothing is stored, tracked, restarted, saved or pushed.
TEST_F(RemoteSettingsCommandsTest, ATextThatIsNoExchangeSymbolIsRefusedAndNothingIsStored) {
  const json lists = {{"checked", {{"futures", {"BTCUSDT"}}}}, {"nonchecked", {{"futures", {"ETHUSDT"}}}}};
  make_state_with(json::object(), lists);
  const std::string huge(1'000'000, 'A');
  struct Case {
    std::string symbol;
    std::string error;
  } cases[] = {
      {"../../XUSDT", R"(Invalid symbol: "../../XUSDT")"},
      {"btc/usdt", R"(Invalid symbol: "btc/usdt")"},
      {"ABCDEFGHIJKLMNOPQRSTU", R"(Invalid symbol: "ABCDEFGHIJKLMNOPQRSTU")"},  // 25 with USDT
      {huge, remote::cut_ack_text("Invalid symbol: \"" + huge + "\"")},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol.substr(0, 30));
    const std::string id = "bad-" + std::to_string(++n);
    ::testing::internal::CaptureStderr();
    dispatch("toggleCheckedSymbol", json{{"symbol", c.symbol}, {"checked", true}}, id);
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto ack = cloud_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ((*ack)["ok"], false);
    EXPECT_EQ((*ack)["error"], c.error);
    EXPECT_NE(err.find("⚠️ [Core] Toggle checked symbol rejected: " + c.error + "\n"), std::string::npos)
        << err.substr(0, 300);
  }
  EXPECT_EQ(assets(), lists);
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_EQ(engine->tracked_sets(), 0u);
  for (const json& doc : cloud.pushes(kArmsDevice))
    EXPECT_FALSE(doc.contains("miniState") && doc["miniState"].contains("checkedSymbols")) << doc.dump().substr(0, 300);

  ::testing::internal::CaptureStderr();
  dispatch("recordTradedAsset", json{{"symbol", "../../X"}});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "⚠️ [Core] Record traded asset rejected: Invalid symbol: \"../../X\"\n"),
            std::string::npos);
  EXPECT_EQ(assets(), lists);
}

// ---- recordTradedAsset -----------------------------------------------------------------------

TEST_F(RemoteSettingsCommandsTest, ATradedSymbolIsRecordedOnce) {
  make_state_with(json::object(), json{{"checked", {{"futures", {"btc"}}}}, {"traded", {{"futures", {"ethusdt", 3}}}},
                                       {"extra", true}});
  ::testing::internal::CaptureStdout();
  dispatch("recordTradedAsset", json{{"symbol", "sol"}}, "r-1");
  dispatch("recordTradedAsset", json{{"asset", "SOLUSDT"}});
  // Differs only in case from a stored entry that was never normalised: added again.
  dispatch("recordTradedAsset", json{{"symbol", "ETHUSDT"}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(assets(), (json{{"checked", {{"futures", {"btc"}}, {"spot", json::array()}}},
                            {"nonchecked", {{"futures", json::array()}, {"spot", json::array()}}},
                            {"traded", {{"futures", {"ethusdt", "SOLUSDT", "ETHUSDT"}}, {"spot", json::array()}}}}));
  EXPECT_NE(out.find("🎯 [Core] Recorded traded asset: SOLUSDT\n"), std::string::npos) << out;
  // Nothing else: no acknowledgement, no job, no tracked change.
  EXPECT_FALSE(cached_ack("r-1"));
  EXPECT_TRUE(jobs->names().empty());
  EXPECT_EQ(engine->tracked_sets(), 0u);

  for (const json& payload : {json{{"symbol", ""}}, json{{"symbol", "  "}}, json{{"symbol", 1}}}) {
    const json before = assets();
    dispatch("recordTradedAsset", payload);
    EXPECT_EQ(assets(), before) << payload.dump();
  }
}

}  // namespace
}  // namespace quorvel::core::local_api::test
