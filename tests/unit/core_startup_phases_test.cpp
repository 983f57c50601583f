// The core's start-up from the trading mode to the hydrated state, against the cloud
// stand-in and the exchange simulator, with real credential, assets, settings and paper
// account files in a temporary home.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "base/files.hpp"
#include "bin/core/startup/hydration.hpp"
#include "bin/core/links/paper_account.hpp"
#include "bin/core/onchain/onchain_files.hpp"
#include "bin/core/startup/initial_tasks.hpp"
#include "bin/core/services/precision_rules.hpp"
#include "bin/core/startup/startup_assets.hpp"
#include "bin/core/startup/startup_credentials.hpp"
#include "bin/core/startup/startup_phases.hpp"
#include "bin/core/startup/startup_settings.hpp"
#include "binance/transport/client.hpp"
#include "credential_manager.hpp"
#include "paper_trading/orders.hpp"
#include "support/binance_doubles.hpp"
#include "support/core_engine_double.hpp"
#include "support/eventually.hpp"
#include "support/net/cloud_suite.hpp"
#include "support/net/exchange_sim_suite.hpp"
#include "trade_guard/store.hpp"

namespace quorvel::core {
namespace {

using nlohmann::json;
using testing::CloudFault;
using testing::CloudOp;
using testing::eventually;

constexpr const char* kSimKey = "apiKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcd";
constexpr const char* kSimSecret = "apiSecret0123456789abcdefABCDEF0123456789abcdefABCDEF012345678";

// ---- Pure pieces ---------------------------------------------------------------------------

TEST(StartupPieces, StepDecimals) {
  struct Case {
    double size;
    std::uint32_t decimals;
  } cases[] = {
      {0.01, 2}, {0.001, 3}, {0.5, 1}, {0.00025, 5}, {0.1234567891234, 10}, {0.12345678904, 9},
      {1e-10, 10}, {1e-11, 0}, {1.0, 0}, {5.0, 0}, {0.0, 0}, {-0.1, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0}, {std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_step_decimals(c.size), c.decimals) << c.size;
}

TEST(StartupPieces, PrecisionRulesOfAnExchangeDocument) {
  const json info = json::parse(R"({"symbols":[
    {"symbol":"BTCUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.10"},
                                   {"filterType":"LOT_SIZE","stepSize":"0.001"}]},
    {"symbol":"ETHBUSD","filters":[{"filterType":"PRICE_FILTER"},{"filterType":"PRICE_FILTER","tickSize":"0.5"}]},
    {"symbol":"XRPUSDT","filters":[{"filterType":"PRICE_FILTER","tickSize":0.5}]},
    {"filters":[]}, 7,
    {"symbol":"btcusdt","filters":[{"filterType":"PRICE_FILTER","tickSize":"1"}]}
  ]})");
  auto rules = build_precision_rules(info, 42);
  // The later BTCUSDT replaces the earlier one under both keys.
  EXPECT_EQ(rules.at("BTCUSDT"), json::parse(R"({"stepDecimals":3,"stepSize":0.001,"tickDecimals":0,
                                                 "tickSize":1.0,"updatedAt":42})"));
  EXPECT_EQ(rules.at("BTC"), rules.at("BTCUSDT"));
  // The first PRICE_FILTER counts even without a size; a number is not a size text.
  EXPECT_EQ(rules.at("ETHBUSD")["tickSize"], 0.01);
  EXPECT_FALSE(rules.contains("ETH"));
  EXPECT_EQ(rules.at("XRPUSDT")["tickSize"], 0.01);
  EXPECT_EQ(rules.size(), 5u);
  EXPECT_TRUE(build_precision_rules(json::parse(R"({"symbols":[]})"), 1).empty());
  EXPECT_TRUE(build_precision_rules(json::parse(R"({"symbols":{}})"), 1).empty());
}

TEST(StartupPieces, TrendOutlookBands) {
  struct Case {
    std::int64_t index;
    double whale, taker;
    const char* label;
    const char* css;
  } cases[] = {
      {80, 0, 0, "onchain_outlook_strong_bull_lbl", "strong-buy"},
      {66, 0, 0, "onchain_outlook_bull_lbl", "buy"},
      {19, 0, 0, "onchain_outlook_strong_bear_lbl", "strong-sell"},
      {35, 0, 0, "onchain_outlook_bear_lbl", "sell"},
      {50, -3.1, 0, "onchain_outlook_neutral_down_lbl", "neutral"},
      {50, 0, 0.41, "onchain_outlook_neutral_up_lbl", "neutral"},
      {50, 0, 0, "onchain_outlook_neutral_flat_lbl", "neutral"},
      {50, std::nan(""), std::nan(""), "onchain_outlook_neutral_flat_lbl", "neutral"},
  };
  for (const auto& c : cases) {
    auto o = compute_trend_outlook(c.index, c.whale, c.taker);
    EXPECT_EQ(o.label, c.label) << c.index;
    EXPECT_EQ(o.class_, c.css);
  }
}

TEST(StartupPieces, TrackedListOfAnAssetsDocument) {
  struct Case {
    const char* document;
    std::optional<std::vector<std::string>> tracked;  // none: no usable list
  } cases[] = {
      {R"({"checked":{"futures":["btc","ETHUSDT"," sol ","btcusdt",1,"","xrp","ada","doge","bnb","ltc"]}})",
       std::vector<std::string>{"BTCUSDT", "ETHUSDT", "SOLUSDT", "XRPUSDT", "ADAUSDT", "DOGEUSDT"}},
      {R"({"checked":["eth"]})", std::vector<std::string>{"ETHUSDT"}},
      {R"({"checked":{"spot":["eth"]}})", std::nullopt},
      {R"({"checked":{"futures":"BTC"}})", std::nullopt},
      {R"({"nonchecked":{"futures":["BTC"]}})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto list = usable_asset_list(json::parse(c.document));
    ASSERT_EQ(list.has_value(), c.tracked.has_value()) << c.document;
    if (list) {
      EXPECT_EQ(tracked_symbols_from(*list), *c.tracked) << c.document;
    }
  }
  EXPECT_EQ(format_symbol_list({"BTCUSDT", "ETHUSDT"}), "[\"BTCUSDT\", \"ETHUSDT\"]");
  EXPECT_EQ(format_symbol_list({}), "[]");
  EXPECT_EQ(local_assets_file_name("../USR1"), "user_active_assets_USR1.json");
  EXPECT_EQ(local_assets_file_name("/."), std::nullopt);
  EXPECT_EQ(first_market_symbols({"BTCUSDT"}, json::parse(R"({"nonchecked":{"futures":["btc","eth",2,"eth"]}})")),
            (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
}

TEST(StartupPieces, PositionManagersWarmUpSetting) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"300", 300'000}, {"3", 3'000}, {"1", 1'000}, {"3600", 3'600'000}, {"0", std::nullopt},
      {"3601", std::nullopt}, {"-5", std::nullopt}, {"5s", std::nullopt}, {"1.5", std::nullopt},
      {"", std::nullopt}, {"00010", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_autonomous_warmup_ms(c.text), c.ms) << c.text;
}

TEST(StartupPieces, DefaultTradingParameters) {
  for (bool paper : {true, false}) {
    json p = default_trading_params(paper);
    EXPECT_EQ(p.size(), 22u);
    for (const char* key : {"upperVolumeLimitPerBuyOrder", "upperVolumeLimitPerOrder", "volumeBaseSell", "volumeBaseBuy"})
      EXPECT_EQ(p[key], paper ? 80 : 50) << key;
    EXPECT_TRUE(p["bullBearMarketScale"].is_number_float());
    EXPECT_TRUE(p["volumeRefBalance"].is_number_float());
    EXPECT_TRUE(p["hybridPriceMargin"].is_number_integer());
    EXPECT_EQ(p["settingsMarket"], "futures");
  }
}

// ---- Phases against the stand-ins -----------------------------------------------------------

class StartupPhasesTest : public testing::CloudTest {
 protected:
  static void SetUpTestSuite() { suite_ = testing::start_sim_suite(kSimKey, kSimSecret); }
  static void TearDownTestSuite() { testing::stop_sim_suite(suite_); }

  void SetUp() override {
    CloudTest::SetUp();
    env_.unset("BINANCE_API_KEY").unset("BINANCE_SECRET_KEY");
    suite_->reset(clock_->now_ms());
    sim().reset_accounts();
    trade_guard::set_cache_user_id("USR1");
    run(reset_trade_guard());
    client_ = binance::create_binance_client(
        binance::make_exchange_shared({clock_, testing::trusting_http_options(sim().ca_file())}));
    auto gateway = sync_gateway::create_sync_gateway();
    ASSERT_TRUE(gateway) << gateway.error();
    gateway_ = *gateway;
    folders_.data_dir = quorvel_dir();
    folders_.program_dir = dir_.path() / "program";
  }
  void TearDown() override {
    run(reset_trade_guard());
    CloudTest::TearDown();
  }

  static runtime::Task<void> reset_trade_guard() {
    co_await trade_guard::set_trade_guard_paper_mode(false);
    for (auto* store : {&trade_guard::live_trade_guard_store(), &trade_guard::paper_trade_guard_store()}) {
      auto records = co_await store->records.lock();
      records->clear();
    }
  }

  static testing::ExchangeSim& sim() { return suite_->sim; }

  StartupServices services(bool with_paper_account = false) {
    StartupServices s(client_);
    s.executor = rt().executor();
    s.clock = clock_;
    s.sync_gateway = gateway_;
    s.core_engine = engine_;
    if (with_paper_account) s.paper_account = make_paper_account_seam(paper_trading::load_paper_account("USR1", clock_));
    fill_missing_handles(s);
    return s;
  }

  CoreConfig config() {
    CoreConfig c;
    c.mode = "local";
    c.device_id = kDevice;
    c.user_code = kUser;
    c.api_url = gateway_->base_url;
    c.language = "EN";
    return c;
  }

  void save_credentials(const std::string& file, const std::string& key, const std::string& secret) {
    ASSERT_TRUE(files::ensure_dir(storage(), files::Mode::secret));
    ASSERT_TRUE(credential_manager::save_credentials_file(storage() / file, key, secret));
  }

  template <class T>
  static T locked(const SharedLocked<T>& slot) {
    auto guard = slot->try_lock();
    EXPECT_TRUE(guard.owns_lock());
    return *guard;
  }

  std::shared_ptr<runtime::Clock> clock_ = runtime::system_clock();
  binance::BinanceClient client_ = binance::create_binance_client();
  std::shared_ptr<sync_gateway::SyncGateway> gateway_;
  std::shared_ptr<testing::FakeCoreEngine> engine_ = std::make_shared<testing::FakeCoreEngine>();
  StartupFolders folders_;
  inline static testing::ExchangeSimSuite* suite_ = nullptr;
};

TEST_F(StartupPhasesTest, CredentialSourcesAndTheTradingMode) {
  struct Case {
    const char* name;
    std::string user_code;
    bool paper_flag;
    std::vector<std::array<std::string, 3>> files;  // file name, key, secret
    std::optional<std::pair<std::string, std::string>> env;
    bool found, live, paper_after;
    std::string key_used;  // the key the client holds; empty: none
  } cases[] = {
      {"upper-case file of a lower-case code", "usr42", false, {{"USR42_credentials.enc", "k-upper", "s"}}, {},
       true, true, false, "k-upper"},
      {"lower-case file of an upper-case code", "USR42", false, {{"usr42_credentials.enc", "k-lower", "s"}}, {},
       true, true, false, "k-lower"},
      {"blank user key falls back to the general file", "USR42", false,
       {{"USR42_credentials.enc", "  ", "s"}, {"credentials.enc", "k-general", "s2"}}, {}, true, true, false,
       "k-general"},
      {"general file with an empty key is not found", "USR42", false, {{"credentials.enc", "", "s2"}}, {}, false,
       false, true, ""},
      {"only one variable", "USR42", false, {}, std::make_pair(std::string("k-env"), std::string()), false, false,
       true, ""},
      {"blank variables", "USR42", false, {}, std::make_pair(std::string("  "), std::string(" ")), false, false, true,
       ""},
      {"both variables, trimmed", "USR42", false, {}, std::make_pair(std::string(" k-env "), std::string(" s ")),
       true, true, false, "k-env"},
      {"asked-for paper stays paper with keys", "USR42", true, {{"USR42_credentials.enc", "k-upper", "s"}}, {}, true,
       false, true, ""},
      {"no user code: no source is tried", "", false, {}, std::make_pair(std::string("k-env"), std::string("s")),
       false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(storage());
    for (const auto& [file, key, secret] : c.files) save_credentials(file, key, secret);
    if (c.env) {
      env_.set("BINANCE_API_KEY", c.env->first);
      if (!c.env->second.empty()) env_.set("BINANCE_SECRET_KEY", c.env->second);
      else env_.unset("BINANCE_SECRET_KEY");
    } else {
      env_.unset("BINANCE_API_KEY").unset("BINANCE_SECRET_KEY");
    }
    client_ = binance::create_binance_client();
    engine_ = std::make_shared<testing::FakeCoreEngine>();
    auto s = services();
    CoreConfig cfg = config();
    cfg.user_code = c.user_code;
    cfg.paper = c.paper_flag;
    CredentialsOutcome out = run(settle_credentials_and_mode(cfg, s));
    EXPECT_EQ(out.credentials_found, c.found);
    EXPECT_EQ(out.live_credentials, c.live);
    EXPECT_EQ(cfg.paper, c.paper_after);
    auto held = binance::get_credentials(client_);
    EXPECT_EQ(held ? held->apiKey : "", c.key_used);
    if (held) {
      EXPECT_EQ(held->secretKey, held->apiSecret);
      EXPECT_FALSE(held->secretKey.empty());
    }
    // Only the no-credentials decision switches the mode here; real trading was applied before.
    const bool switched = !c.user_code.empty() && !c.found;
    EXPECT_EQ(engine_->mode_switches().size(), switched ? 1u : 0u);
    if (switched) {
      EXPECT_TRUE(engine_->mode_switches()[0].paper);
      EXPECT_TRUE(engine_->config_now().is_paper_trading);
    }
  }
}

TEST_F(StartupPhasesTest, LegacyGeneralFileThatCannotBeOpenedCountsAsNone) {
  ASSERT_TRUE(files::ensure_dir(storage(), files::Mode::secret));
  ASSERT_TRUE(files::write_atomic(storage() / "credentials.enc", "not a sealed text", files::Mode::secret));
  auto loaded = credential_manager::load_stored_credentials();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("Failed to decrypt credentials")) << loaded.error();
  EXPECT_EQ(find_startup_credentials("USR1"), std::nullopt);
}

TEST_F(StartupPhasesTest, TrackedAssetsFromEachSource) {
  const json mirror = json::parse(R"({"checked":{"futures":["LTC"]}})");
  struct Case {
    const char* name;
    std::function<void()> script;
    std::vector<std::string> tracked;
    json mirror_after;  // the local mirror's content afterwards
  } cases[] = {
      {"cloud document as text, capped at 6",
       [&] {
         cloud().set_assets(kUser, json(R"({"checked":{"futures":["a","b","c","d","e","f","g","h"]}})"));
       },
       {"AUSDT", "BUSDT", "CUSDT", "DUSDT", "EUSDT", "FUSDT"},
       json::parse(R"({"checked":{"futures":["a","b","c","d","e","f","g","h"]}})")},
      {"cloud text that is not JSON keeps the mirror", [&] { cloud().set_assets(kUser, json("{not json")); },
       {"LTCUSDT"}, mirror},
      {"cloud null keeps the mirror", [&] { cloud().set_assets(kUser, json(nullptr)); }, {"LTCUSDT"}, mirror},
      {"cloud without assets", [] {}, {"LTCUSDT"}, mirror},
      {"cloud failure", [&] { cloud().script_fault(CloudFault::status(500).on(CloudOp::assets_get)); },
       {"LTCUSDT"}, mirror},
      {"cloud document without a usable list empties the list",
       [&] { cloud().set_assets(kUser, json::parse(R"({"checked":{"spot":["BTC"]}})")); }, {},
       json::parse(R"({"checked":{"spot":["BTC"]}})")},
  };
  const auto mirror_path = quorvel_dir() / "user_active_assets_USR1.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    cloud().add_user(kUser, kToken);
    cloud().add_device(kDevice, kSecret, kUser);
    ASSERT_TRUE(files::write_atomic(mirror_path, mirror.dump(2)));
    c.script();
    engine_ = std::make_shared<testing::FakeCoreEngine>();
    auto s = services();
    run(load_tracked_assets(config(), s, folders_));
    EXPECT_EQ(locked(s.tracked_symbols), c.tracked);
    EXPECT_EQ(engine_->tracked(), c.tracked);
    auto kept = files::read_all(mirror_path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(json::parse(*kept), c.mirror_after);
  }
}

TEST_F(StartupPhasesTest, PaperAccountAssetsComeBeforeTheLocalFile) {
  auto s = services(true);
  auto account = s.paper_account->paper_trading_engine();
  run(paper_trading::set_paper_tracked_assets(account, json::parse(R"({"checked":{"futures":["SOL"]}})")));
  ASSERT_TRUE(files::write_atomic(quorvel_dir() / "user_active_assets_USR1.json", R"({"checked":["LTC"]})"));
  run(load_tracked_assets(config(), s, folders_));
  EXPECT_EQ(locked(s.tracked_symbols), std::vector<std::string>{"SOLUSDT"});

  // A kept value without a usable list replaces the document and leaves the list alone.
  run(paper_trading::set_paper_tracked_assets(account, json::parse(R"({"nonchecked":{"futures":["ETH"]}})")));
  run(load_tracked_assets(config(), s, folders_));
  EXPECT_EQ(locked(s.tracked_symbols), std::vector<std::string>{"SOLUSDT"});
  EXPECT_EQ(locked(s.assets), json::parse(R"({"nonchecked":{"futures":["ETH"]}})"));
}

TEST_F(StartupPhasesTest, RegistrationHeartbeatAndVersionReport) {
  struct Case {
    std::string device, user, mode;
    bool pushed, heartbeat, report;
  } cases[] = {
      {kDevice, kUser, "Vds", true, true, true},
      {"", kUser, "local", false, false, true},
      {kDevice, "", "local", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device + "/" + c.user);
    cloud().clear_requests();
    auto s = services();
    CoreConfig cfg = config();
    cfg.device_id = c.device;
    cfg.user_code = c.user;
    cfg.mode = c.mode;
    run(register_at_startup(cfg, s));
    if (c.heartbeat) {
      EXPECT_TRUE(eventually([&] { return cloud().request_count(CloudOp::heartbeat) == 1; }));
    }
    if (c.report) {
      EXPECT_TRUE(eventually([&] { return cloud().request_count(CloudOp::update_status) == 1; }));
    }
    auto pushes = cloud().requests(CloudOp::push);
    ASSERT_EQ(pushes.size(), c.pushed ? 1u : 0u);
    if (c.pushed) {
      json doc = pushes[0].json_body();
      EXPECT_EQ(doc["userCode"], c.user);
      EXPECT_EQ(doc["hostType"], c.mode == "Vds" ? "VDS" : "LOCAL");
      EXPECT_EQ(doc["vdsModeEnabled"], c.mode == "Vds");
    }
    if (c.heartbeat) {
      auto hb = cloud().requests(CloudOp::heartbeat)[0];
      EXPECT_EQ(hb.param("status"), "PAUSED");
      EXPECT_EQ(hb.param("hostType"), "VDS");
      EXPECT_EQ(hb.param("version"), "12.1.4");
    }
    if (c.report) {
      auto report = cloud().requests(CloudOp::update_status)[0];
      EXPECT_EQ(report.method, "POST");
      json expected = json::parse(R"({"UserCode":"USR1","isActive":true,"isUser":true,"userCode":"USR1","version":"12.1.4"})");
      if (!c.device.empty()) expected["deviceId"] = c.device;
      EXPECT_EQ(report.body, expected.dump());
    }
    // Nothing further arrives later (the spawned tasks ran once).
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cloud().request_count(CloudOp::heartbeat), c.heartbeat ? 1u : 0u);
    EXPECT_EQ(cloud().request_count(CloudOp::update_status), c.report ? 1u : 0u);
  }
}

TEST_F(StartupPhasesTest, VersionReportTriesThreeTimes) {
  cloud().script_fault(CloudFault::status(500).on(CloudOp::update_status).times(2));
  VersionReport report;
  report.base_url = gateway_->base_url + "//";
  report.user_code = kUser;
  report.version = "12.1.4";
  auto manual = std::make_shared<runtime::ManualClock>();
  report.clock = manual;
  runtime::spawn(rt().executor(), register_core_version(report), "report");
  for (auto wait : {std::chrono::milliseconds(1500), std::chrono::milliseconds(3000)}) {
    ASSERT_TRUE(manual->wait_for_sleepers(1));
    manual->advance(wait);
  }
  EXPECT_TRUE(eventually([&] { return cloud().request_count(CloudOp::update_status) == 3; }));
  auto last = cloud().requests(CloudOp::update_status).back();
  EXPECT_EQ(last.path, "/api/user");
  EXPECT_EQ(last.status, 200);
}

TEST_F(StartupPhasesTest, SettingsOverTheDefaultsAndTheModeSync) {
  struct Case {
    const char* name;
    std::optional<json> settings;  // none: the cloud holds none
    bool prior_paper;
    bool paper_after;
    std::size_t switches;
    json expect_params_subset;
  } cases[] = {
      {"no tradingParams keeps the defaults", json::parse(R"({"botStatus":"RUNNING"})"), true, true, 0,
       json::parse(R"({"volumeBaseBuy":80,"hybridPriceMargin":60})")},
      {"cloud parameters merged over the defaults", json::parse(R"({"tradingParams":{"hybridPriceMargin":40}})"),
       false, false, 0, json::parse(R"({"hybridPriceMargin":40,"volumeBaseBuy":50,"pnlPercentage":15})")},
      {"real settings never turn asked-for paper real", json::parse(R"({"isPaperTrading":false})"), true, true, 1,
       json::object()},
      {"paper settings turn real into paper", json::parse(R"({"isPaperTrading":true})"), false, true, 1,
       json::object()},
      {"a text mode is no mode", json::parse(R"({"isPaperTrading":"true","isPaper":true})"), false, false, 0,
       json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.settings) cloud().set_settings(kUser, *c.settings);
    engine_ = std::make_shared<testing::FakeCoreEngine>();
    auto s = services();
    CoreConfig cfg = config();
    cfg.paper = c.prior_paper;
    auto orders = make_shared_locked<std::vector<records::FuturesOrder>>();
    CredentialsOutcome creds;
    auto state = run(settle_settings_and_state(cfg, s, creds, orders, folders_));
    EXPECT_EQ(cfg.paper, c.paper_after);
    EXPECT_EQ(locked(state->config).paper, c.paper_after);
    ASSERT_EQ(engine_->mode_switches().size(), c.switches);
    if (c.switches) {
      EXPECT_EQ(engine_->mode_switches()[0].paper, c.paper_after);
    }
    json params = locked(state->trading_params);
    EXPECT_GE(params.size(), 22u);
    for (const auto& [key, value] : c.expect_params_subset.items()) EXPECT_EQ(params[key], value) << key;
    // One list shared by the state and whoever made it; the tracked list and assets too.
    EXPECT_EQ(state->open_orders, orders);
    EXPECT_EQ(state->tracked_symbols, s.tracked_symbols);
    EXPECT_EQ(state->assets, s.assets);
    EXPECT_TRUE(state->running->load());
    EXPECT_TRUE(state->bot_paused->load());
  }
}

TEST_F(StartupPhasesTest, KeptFilesAndTheirFallbacks) {
  std::filesystem::create_directories(*folders_.program_dir);
  struct Case {
    const char* opportunity_text;  // null: no file
    std::size_t signals;
  } cases[] = {{nullptr, 0}, {"[]\n", 0}, {R"({"symbol":"BTCUSDT"})", 0}, {"[] []", 0}};
  for (const auto& c : cases) {
    const auto path = *folders_.program_dir / kOpportunityFile;
    std::filesystem::remove(path);
    if (c.opportunity_text) {
      ASSERT_TRUE(files::write_atomic(path, c.opportunity_text));
    }
    EXPECT_EQ(load_kept_opportunities(folders_.program_dir).size(), c.signals);
  }
  EXPECT_TRUE(load_kept_opportunities(std::nullopt).empty());

  // Without on-chain files: the neutral record and the default alarms.
  auto s = services();
  CoreConfig cfg = config();
  cfg.user_code = "";  // no settings fetch
  auto state = run(settle_settings_and_state(cfg, s, CredentialsOutcome{}, nullptr, folders_));
  OnChainState onchain = locked(state->onchain);
  EXPECT_EQ(onchain.data.unifiedIndex, 50);
  EXPECT_EQ(onchain.data.stablecoinInflow, 140000000.0);
  EXPECT_TRUE(onchain.data.whaleTxs.empty());
  EXPECT_EQ(onchain.data.outlook.label, "onchain_outlook_neutral_flat_lbl");
  EXPECT_GT(onchain.data.lastUpdated, 0);
  EXPECT_EQ(onchain.settings, records::default_onchain_alarm_settings());
  EXPECT_EQ(onchain.taker_buy_avg, 50.2);
  EXPECT_EQ(cloud().request_count(CloudOp::settings_get), 0u);

  // A kept on-chain record in the program's folder is read when the data folder has none.
  records::OnChainData kept = onchain.data;
  kept.unifiedIndex = 77;
  ASSERT_TRUE(files::write_atomic(*folders_.program_dir / kOnChainDataFile, records::onchain_data_to_value(kept).dump()));
  auto read = load_onchain_data(folders_.data_dir, folders_.program_dir);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->unifiedIndex, 77);
}

TEST_F(StartupPhasesTest, PaperHydrationFromAFreshAccount) {
  auto s = services(true);
  CoreConfig cfg = config();
  cfg.paper = true;
  {
    auto tracked = run(s.tracked_symbols->lock());
    *tracked = {"BTCUSDT", "ETHUSDT", "SOLUSDT"};
  }
  auto state = run(settle_settings_and_state(cfg, s, CredentialsOutcome{}, nullptr, folders_));
  run(hydrate_state(state, false));
  EXPECT_TRUE(locked(state->open_orders).empty());
  EXPECT_TRUE(locked(state->positions).empty());
  EXPECT_EQ(locked(state->balance_summary).total_wallet_balance, 1000.0);
  EXPECT_EQ(locked(state->last_balance), 1000.0);
  EXPECT_FALSE(locked(state->precision_rules).empty());
  // No exchange request needs the key in paper mode.
  EXPECT_EQ(sim().request_count("/fapi/v2/account"), 0u);
}

TEST_F(StartupPhasesTest, RealHydrationAppliesEachFetchOnItsOwn) {
  binance::set_credentials(client_, testing::test_credentials(kSimKey, kSimSecret));
  auto s = services();
  CoreConfig cfg = config();
  cfg.user_code = "";
  auto state = run(settle_settings_and_state(cfg, s, CredentialsOutcome{}, nullptr, folders_));

  // The first positions read fails and the retry succeeds; the open orders read fails.
  sim().script_fault(testing::SimFault::error(400, -1102, "Mandatory parameter was not sent").on("/fapi/v2/positionRisk").times(1));
  sim().script_fault(testing::SimFault::error(400, -1102, "Mandatory parameter was not sent").on("/fapi/v1/openOrders").times(5));
  {
    auto orders = run(state->open_orders->lock());
    orders->resize(1);  // stays as it was when the read fails
  }
  run(hydrate_state(state, true));
  EXPECT_EQ(locked(state->open_orders).size(), 1u);
  EXPECT_EQ(sim().request_count("/fapi/v2/positionRisk"), 2u);
  EXPECT_EQ(locked(state->balance_summary).total_wallet_balance, 10000.0);
  EXPECT_EQ(locked(state->last_balance), 10000.0);
  EXPECT_FALSE(locked(state->precision_rules).empty());

  // A failed balance read leaves the last balance alone.
  auto fresh = run(settle_settings_and_state(cfg, s, CredentialsOutcome{}, nullptr, folders_));
  sim().script_fault(testing::SimFault::error(400, -1102, "Mandatory parameter was not sent").on("/fapi/v2/account").times(5));
  run(hydrate_state(fresh, true));
  EXPECT_EQ(locked(fresh->last_balance), 0.0);
  EXPECT_EQ(locked(fresh->balance_summary).total_wallet_balance, 0.0);
}

TEST_F(StartupPhasesTest, NoCredentialsAndNoPaperFetchNothing) {
  auto s = services();
  CoreConfig cfg = config();
  cfg.user_code = "";
  auto state = run(settle_settings_and_state(cfg, s, CredentialsOutcome{}, nullptr, folders_));
  const std::size_t before = sim().request_count();
  run(hydrate_state(state, false));
  EXPECT_EQ(sim().request_count(), before);
  EXPECT_TRUE(locked(state->precision_rules).empty());
}

TEST_F(StartupPhasesTest, AllPhasesInOrderOnTheBoundListener) {
  cloud().set_assets(kUser, json::parse(R"({"checked":{"futures":["BTC","ETH"]},"nonchecked":{"futures":["SOL"]}})"));
  auto bound = local_api::bind_local_api(0, rt().executor());
  ASSERT_TRUE(bound) << bound.error();
  auto s = services(true);
  CoreConfig cfg = config();
  auto out = run(run_startup_phases(cfg, s, std::move(*bound), {}, folders_));
  // No credentials anywhere: paper trading against the fresh paper account.
  EXPECT_FALSE(out.credentials.credentials_found);
  EXPECT_TRUE(cfg.paper);
  ASSERT_TRUE(out.api);
  EXPECT_GT(out.api->port(), 0);
  EXPECT_EQ(locked(out.state->tracked_symbols), (std::vector<std::string>{"BTCUSDT", "ETHUSDT"}));
  EXPECT_EQ(locked(out.state->last_balance), 1000.0);
  EXPECT_TRUE(locked(out.state->config).paper);
  EXPECT_TRUE(eventually([&] { return cloud().request_count(CloudOp::heartbeat) == 1; }));
  out.api->stop();
}

TEST_F(StartupPhasesTest, AStopAskedForEndsThePhasesAtTheNextBoundary) {
  // Asked for before the first phase: nothing is fetched, registered or made.
  {
    auto bound = local_api::bind_local_api(0, rt().executor());
    ASSERT_TRUE(bound) << bound.error();
    auto s = services(true);
    s.stop_requested = std::make_shared<std::atomic<bool>>(true);
    CoreConfig cfg = config();
    const std::size_t cloud_requests = cloud().request_count();
    auto out = run(run_startup_phases(cfg, s, std::move(*bound), {}, folders_));
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.registered);
    EXPECT_FALSE(out.state);
    EXPECT_FALSE(out.api);
    EXPECT_EQ(cloud().request_count(), cloud_requests);
  }
  // Asked for while the settings are fetched: the state is made, the local API and the
  // hydration are left out.
  {
    auto bound = local_api::bind_local_api(0, rt().executor());
    ASSERT_TRUE(bound) << bound.error();
    auto s = services(true);
    s.stop_requested = std::make_shared<std::atomic<bool>>(false);
    CoreConfig cfg = config();
    cloud().hold_requests(CloudOp::settings_get);
    std::future<StartupOutcome> done = std::async(std::launch::async, [&] {
      return run(run_startup_phases(cfg, s, std::move(*bound), {}, folders_));
    });
    ASSERT_TRUE(eventually([&] { return cloud().requests_held() == 1; }));
    s.stop_requested->store(true);
    cloud().release_requests();
    StartupOutcome out = done.get();
    EXPECT_TRUE(out.stopped);
    EXPECT_TRUE(out.registered);
    EXPECT_TRUE(out.state);
    EXPECT_FALSE(out.api);
    if (out.state) {
      EXPECT_EQ(locked(out.state->last_balance), 0.0);  // not hydrated
    }
  }
}

}  // namespace
}  // namespace quorvel::core
