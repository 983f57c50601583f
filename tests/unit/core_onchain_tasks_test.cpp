// The on-chain analyzer's tasks against the exchange simulator, the public-feeds stand-in and
// the cloud stand-in: one analysis cycle (cloud alarm settings, feeds, index, alerts, file,
// push), feeds that fail keeping their last good values with their age, the whale watch on
// the simulator's aggregate-trade stream, the seeds of empty cycles, the state left free while
// a push is in flight, the index and the gas rule without any TVL or gas figure, the schedule
// on the manual clock, the remote immediate analysis through the dispatcher (its file written
// with the state locked), and GET /api/onchain.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "bin/core/onchain/onchain_files.hpp"
#include "bin/core/onchain/onchain_tasks.hpp"
#include "core_remote_arms_sim_support.hpp"
#include "ipc_auth/folders.hpp"
#include "net/network_thread.hpp"
#include "onchain/index.hpp"
#include "runtime/blocking.hpp"
#include "support/eventually.hpp"
#include "support/net/public_feeds_sim.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::core::local_api::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FeedFault;
using testing::PublicFeed;
using testing::PublicFeedsSim;
using testing::SimFault;

json agg(std::int64_t id, const char* price, const char* qty, std::int64_t time, bool maker) {
  json t;
  t["a"] = id;
  t["p"] = price;
  t["q"] = qty;
  t["f"] = id;
  t["l"] = id;
  t["T"] = time;
  t["m"] = maker;
  return t;
}

class OnchainTasks : public RemoteArmsSimTest {
 protected:
  static void SetUpTestSuite() {
    RemoteArmsSimTest::SetUpTestSuite();
    feeds_ = new PublicFeedsSim();
  }
  static void TearDownTestSuite() {
    delete feeds_;
    feeds_ = nullptr;
    RemoteArmsSimTest::TearDownTestSuite();
  }

  void SetUp() override {
    RemoteArmsSimTest::SetUp();
    feeds().clear_faults();
    for (PublicFeed f : {PublicFeed::fear_greed, PublicFeed::chain_stats, PublicFeed::defi_tvl, PublicFeed::eth_rpc_1,
                         PublicFeed::eth_rpc_2, PublicFeed::eth_rpc_3})
      feeds().set_body(f, PublicFeedsSim::default_body(f));
    use_core_jobs = true;  // the core's own jobs behind the dispatcher
    make_state();
  }

  static PublicFeedsSim& feeds() { return *feeds_; }

  std::shared_ptr<const onchain::FeedClients> feed_clients() {
    onchain::FeedAddresses a;
    a.fear_greed = feeds().base_url();
    a.chain_stats = feeds().base_url();
    a.defi_tvl = feeds().base_url();
    a.eth_rpc = {feeds().rpc_url(1), feeds().rpc_url(2), feeds().rpc_url(3)};
    auto http = net::HttpClient::create(net::network_executor(), testing::trusting_http_options(feeds().ca_file()));
    return std::make_shared<const onchain::FeedClients>(onchain::FeedClients{std::move(*http), state->client, a});
  }

  OnchainTaskContext context(std::string user_code = "U1") {
    OnchainTaskContext c;
    c.device_id = kArmsDevice;
    c.cloud_base = cloud.base_url();
    c.user_code = std::move(user_code);
    c.running = state->running;
    c.onchain = state->onchain;
    c.gateway = state->sync_gateway;
    c.feeds = feed_clients();
    c.whale_feed = whale_feed_;
    c.clock = clock;
    c.data_dir = files_.path();
    return c;
  }

  // The four whale markets answer in order: the given trades for the first, nothing for the rest.
  static void script_whales(json first) {
    for (int i = 0; i < 4; ++i) {
      testing::ScriptedResponse r;
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = i == 0 ? first.dump() : "[]";
      SimFault f;
      f.response = r;
      sim().script_fault(f.on("/fapi/v1/aggTrades"));
    }
  }

  // The exchange's two ratio lists answer once each with 24 equal rows: a taker buy share of
  // 50 % (buy/sell ratio 1) and a long account share of `long_account`.
  static void script_ratios(const char* long_account) {
    json taker = json::array();
    json longs = json::array();
    for (int i = 0; i < 24; ++i) {
      const std::int64_t t = 1'699'920'000'000 + i * 14'400'000LL;
      taker.push_back(json{{"buySellRatio", "1.0000"}, {"buyVol", "400.0000"}, {"sellVol", "400.0000"}, {"timestamp", t}});
      longs.push_back(json{{"symbol", "BTCUSDT"}, {"longShortRatio", "1.1277"}, {"longAccount", long_account},
                           {"shortAccount", "0.4700"}, {"timestamp", t}});
    }
    for (const auto& [path, rows] : {std::pair{"/futures/data/takerlongshortRatio", taker},
                                     std::pair{"/futures/data/globalLongShortAccountRatio", longs}}) {
      testing::ScriptedResponse r;
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = rows.dump();
      SimFault f;
      f.response = r;
      sim().script_fault(f.on(path));
    }
  }

  // The remote immediate analysis through the dispatcher, until its push is out.
  void refresh_through_the_dispatcher() {
    const std::size_t before = onchain_pushes().size();
    dispatch("refreshOnchainData", std::nullopt);
    ASSERT_TRUE(testing::eventually([&] { return onchain_pushes().size() > before; }));
  }
  // The file the remote refresh writes: onchain_data.json of the core's local data folder.
  static std::optional<records::OnChainData> saved_locally() {
    Result<std::filesystem::path> dir = ipc_auth::local_data_dir();
    if (!dir) return std::nullopt;
    return load_onchain_data(*dir, std::nullopt);
  }

  records::OnChainData snapshot() {
    auto held = rt.block_on(state->onchain->lock());
    return held->data;
  }
  records::OnChainAlarmSettings alarm_settings() {
    auto held = rt.block_on(state->onchain->lock());
    return held->settings;
  }
  std::optional<records::OnChainData> saved() { return load_onchain_data(files_.path(), std::nullopt); }
  std::vector<json> onchain_pushes() {
    std::vector<json> out;
    for (const json& p : cloud.pushes(kArmsDevice))
      if (p.contains("miniState") && p["miniState"].contains("onchainData")) out.push_back(p);
    return out;
  }

  // The whale stream against the simulator's futures market stream, open once the simulator
  // holds the connection (trades before that would not reach it).
  std::shared_ptr<binance::MarketStreamControl> open_whale_stream() {
    const std::size_t before = sim().stream_connections();
    std::shared_ptr<onchain::WhaleTape> tape(whale_feed_, &whale_feed_->tape);
    auto stream = onchain::start_whale_stream(rt.executor(), state->client, std::move(tape));
    EXPECT_TRUE(testing::eventually([&] { return sim().stream_connections() > before; }));
    return stream;
  }
  // Another trader's BTCUSDT trade; its aggregate trade id as the whale trade's id.
  std::string btc_trade(double price, double qty, bool buyer_maker) {
    std::optional<std::int64_t> id = sim().add_market_trade(testing::SimMarket::futures, "BTCUSDT", price, qty,
                                                            buyer_maker);
    EXPECT_TRUE(id);
    return std::to_string(id.value_or(0));
  }
  bool tape_holds(std::uint64_t trades) {
    return testing::eventually([&] { return whale_feed_->tape.received() >= trades; });
  }

  testing::TempDir files_;
  std::shared_ptr<WhaleFeed> whale_feed_ = std::make_shared<WhaleFeed>();
  inline static PublicFeedsSim* feeds_ = nullptr;
};

TEST_F(OnchainTasks, ACyclePassReadsTheCloudAndTheFeedsThenSavesAndPushes) {
  json alarms_first;
  alarms_first["alertMinFng"] = "40";        // a whole-number text
  alarms_first["alertMaxFng"] = 40.5;        // a number with a fraction: kept
  alarms_first["alertMaxGas"] = "1e999";     // not finite: kept
  alarms_first["alertWhaleValue"] = 25000;   // any JSON number
  alarms_first["alertsMuted"] = "yes";       // not a boolean: kept
  json alarms_second;
  alarms_second["alertMinFng"] = 10;
  json settings;
  settings["uiPreferences"]["onChainAlarms"] = alarms_first;
  settings["onChainAlarms"] = alarms_second;
  cloud.set_settings("U1", settings);
  script_whales(json::array({agg(7, "50000", "1", clock->now_ms() - 1000, false)}));

  rt.block_on(run_onchain_cycle_pass(context()));

  const records::OnChainAlarmSettings s = alarm_settings();
  EXPECT_EQ(s.alertMinFng, 40);
  EXPECT_EQ(s.alertMaxFng, 75);
  EXPECT_EQ(s.alertMaxGas, 1.0);
  EXPECT_EQ(s.alertWhaleValue, 25000.0);
  EXPECT_FALSE(s.alertsMuted);
  auto settings_requests = cloud.requests(testing::CloudOp::settings_get);
  ASSERT_EQ(settings_requests.size(), 1u);
  EXPECT_EQ(settings_requests[0].param("userCode"), std::optional<std::string>("U1"));
  EXPECT_EQ(settings_requests[0].refusal, "");

  const records::OnChainData d = snapshot();
  EXPECT_EQ(d.fngData.size(), 30u);  // the core asks for 30 days
  EXPECT_EQ(d.currentFng, 58);  // (62 + 58 + 55) / 3
  EXPECT_EQ(d.ethGasPrice, std::optional<double>(30.0));
  EXPECT_EQ(d.defiTvl, std::optional<double>(181500000000.5));
  EXPECT_EQ(d.txCount24h, std::optional<std::int64_t>(400000));
  EXPECT_EQ(d.activeAddresses, std::optional<std::int64_t>(380000));
  EXPECT_EQ(d.lastUpdated, clock->now_ms());
  EXPECT_EQ(d.outlook.missing, std::nullopt);
  ASSERT_TRUE(d.feedsUpdatedAt);
  EXPECT_EQ(d.feedsUpdatedAt->size(), 6u);
  ASSERT_EQ(d.whaleTxs.size(), 1u);  // seeded: the cycle held no trades
  EXPECT_EQ(d.whaleTxs[0].id, "7");
  // The rule alerts first (gas at 30 gwei over 1.0), the seeding's whale alert appended last.
  ASSERT_GE(d.alertsLog.size(), 2u);
  EXPECT_EQ(d.alertsLog.back().title, "onchain_alert_hyper_whale_title");
  EXPECT_TRUE(std::any_of(d.alertsLog.begin(), d.alertsLog.end(),
                          [](const records::OnChainAlert& a) { return a.type == "gas"; }));

  EXPECT_EQ(saved(), d);
  auto pushes = onchain_pushes();
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0]["miniState"]["onchainData"], records::onchain_data_to_value(d));
  EXPECT_EQ(pushes[0]["timestamp"], clock->now_ms());
  EXPECT_EQ(pushes[0]["miniState"].size(), 1u);
}

TEST_F(OnchainTasks, WithoutAUserCodeNoSettingsAreAskedForAndTheRestRuns) {
  rt.block_on(run_onchain_cycle_pass(context("  ")));
  EXPECT_TRUE(cloud.requests(testing::CloudOp::settings_get).empty());
  EXPECT_EQ(onchain_pushes().size(), 1u);
  EXPECT_TRUE(saved());
}

// A push the cloud failed pauses the next one (1 s at first): a cycle within the pause sends
// nothing, the first after it pushes the state again. A document the cloud refused as such
// (413) pauses nothing.
TEST_F(OnchainTasks, APushTheCloudFailedPausesTheNextOne) {
  struct Case {
    int status;
    bool next_sent_at_once;
  };
  for (const Case& c : {Case{503, false}, Case{429, false}, Case{413, true}}) {
    SCOPED_TRACE(c.status);
    cloud.clear_requests();
    const std::size_t taken = onchain_pushes().size();  // by the cases before
    cloud.script_fault(testing::CloudFault::status(c.status, "no").on(testing::CloudOp::push));
    rt.block_on(run_onchain_cycle_pass(context()));
    EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 1u);
    EXPECT_EQ(onchain_pushes().size(), taken);

    clock->advance(500ms);
    rt.block_on(run_onchain_cycle_pass(context()));
    EXPECT_EQ(cloud.request_count(testing::CloudOp::push), c.next_sent_at_once ? 2u : 1u);
    clock->advance(500ms);
    rt.block_on(run_onchain_cycle_pass(context()));
    EXPECT_EQ(onchain_pushes().size(), taken + (c.next_sent_at_once ? 2u : 1u));
    EXPECT_EQ(onchain_pushes().back()["miniState"]["onchainData"], records::onchain_data_to_value(snapshot()));
  }
}

// A pass that is under way when the core begins to stop still saves its file but pushes
// nothing: the stop's offline document stays the last the cloud gets.
TEST_F(OnchainTasks, APassEndingAfterTheStopBeganSavesButPushesNothing) {
  state->running->store(false);
  rt.block_on(run_onchain_cycle_pass(context()));
  EXPECT_TRUE(saved());
  EXPECT_TRUE(onchain_pushes().empty());
  EXPECT_EQ(cloud.request_count(testing::CloudOp::push), 0u);
}

TEST_F(OnchainTasks, FailedFeedsKeepTheirLastGoodValuesWithTheirAgeAndTheOutlookNamesThem) {
  rt.block_on(run_onchain_cycle_pass(context()));
  const std::int64_t first = clock->now_ms();
  clock->advance(120s);
  feeds().set_fault(PublicFeed::defi_tvl, FeedFault::server_error);
  feeds().set_fault(PublicFeed::fear_greed, FeedFault::too_many_requests);
  rt.block_on(run_onchain_cycle_pass(context()));
  const records::OnChainData d = snapshot();
  EXPECT_EQ(d.defiTvl, std::optional<double>(181500000000.5));
  EXPECT_EQ(d.fngData.size(), 30u);  // the core asks for 30 days
  ASSERT_TRUE(d.feedsUpdatedAt);
  EXPECT_EQ(d.feedsUpdatedAt->at("defiTvl"), first);
  EXPECT_EQ(d.feedsUpdatedAt->at("fngData"), first);
  EXPECT_EQ(d.feedsUpdatedAt->at("ethGasPrice"), clock->now_ms());
  EXPECT_EQ(d.outlook.missing, (std::vector<std::string>{"fngData", "defiTvl"}));
  EXPECT_EQ(saved(), d);
}

// Without any TVL figure (the service failing since the start) the snapshot shows none, and
// the index counts with 175.9 billion instead of 0. With these inputs:
//   Fear & Greed, 14-day mean 55:                    55 x 0.15 =  8.25
//   no whale trades, outflow share 50:               50 x 0.20 = 10
//   taker buy mean 50 %:   (50 - 45) x 10 = 50,      50 x 0.20 = 10
//   long mean 53 %:        (53 - 45) x 10 = 80,      80 x 0.15 = 12
//   TVL 175.9 B / 150 B x 100 = 117.3, capped:      100 x 0.15 = 15
//   stablecoin inflow 140 M / 200 M x 100 = 70:      70 x 0.15 = 10.5
// a level of 65.75, and a momentum of 0.3 x (3-day mean 58.33 - 55) = 1 (the whale, taker and
// long terms are 0: current equals mean), so round(66.75) = 67, the bull band. A TVL of 0
// would give 52, the neutral band.
TEST_F(OnchainTasks, WithoutAnyTvlFigureTheIndexCountsWithTheFallbackAndShowsNone) {
  feeds().set_fault(PublicFeed::defi_tvl, FeedFault::server_error);
  script_whales(json::array());
  script_ratios("0.5300");
  rt.block_on(run_onchain_cycle_pass(context()));
  records::OnChainData d = snapshot();
  EXPECT_EQ(d.defiTvl, std::nullopt);
  EXPECT_EQ(d.outlook.missing, (std::vector<std::string>{"defiTvl"}));
  EXPECT_EQ(d.unifiedIndex, 67);
  EXPECT_EQ(d.outlook.label, "onchain_outlook_bull_lbl");
  EXPECT_EQ(onchain::compute_onchain_index(d.fngData, d.whaleTxs, 50, 50, 53, 53, d.stablecoinInflow, 175'900'000'000.0)
                .unified_index,
            67);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->defiTvl, std::nullopt);
  EXPECT_EQ(saved()->unifiedIndex, 67);

  // The remote immediate analysis counts the same way.
  {
    auto held = rt.block_on(state->onchain->lock());
    held->data.unifiedIndex = 0;
  }
  state->onchain_analyzer = make_onchain_analyzer(feed_clients());
  script_whales(json::array());
  script_ratios("0.5300");
  refresh_through_the_dispatcher();
  d = snapshot();
  EXPECT_EQ(d.defiTvl, std::nullopt);
  EXPECT_EQ(d.unifiedIndex, 67);
  EXPECT_EQ(d.outlook.label, "onchain_outlook_bull_lbl");
  ASSERT_TRUE(saved_locally());
  EXPECT_EQ(saved_locally()->defiTvl, std::nullopt);
}

// Without any gas figure (every endpoint failing, none read before) the snapshot shows none and
// the gas rule sees 0.05 gwei: at a limit of 0.05 it alerts, in both analyses.
TEST_F(OnchainTasks, WithoutAnyGasFigureTheGasRuleSeesTheFallback) {
  for (PublicFeed f : {PublicFeed::eth_rpc_1, PublicFeed::eth_rpc_2, PublicFeed::eth_rpc_3})
    feeds().set_fault(f, FeedFault::server_error);
  auto gas_alert = [](const records::OnChainData& d) -> std::optional<records::OnChainAlert> {
    for (const records::OnChainAlert& a : d.alertsLog)
      if (a.type == "gas") return a;
    return std::nullopt;
  };
  auto fresh_rules = [this] {
    auto held = rt.block_on(state->onchain->lock());
    held->settings.alertMaxGas = 0.05;
    held->alarm_state = OnChainAlarmState{};
    held->data.alertsLog.clear();
  };

  fresh_rules();
  rt.block_on(run_onchain_cycle_pass(context()));
  records::OnChainData d = snapshot();
  EXPECT_EQ(d.ethGasPrice, std::nullopt);
  std::optional<records::OnChainAlert> alert = gas_alert(d);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->params, (std::vector<std::string>{"0.05", "0.05"}));

  fresh_rules();
  state->onchain_analyzer = make_onchain_analyzer(feed_clients());
  refresh_through_the_dispatcher();
  d = snapshot();
  EXPECT_EQ(d.ethGasPrice, std::nullopt);
  alert = gas_alert(d);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->params, (std::vector<std::string>{"0.05", "0.05"}));
}

TEST_F(OnchainTasks, AFullAlertLogKeepsTheNewestFiftyAndTheSeedingAppendsBehindThem) {
  {
    auto held = rt.block_on(state->onchain->lock());
    for (int i = 0; i < 50; ++i) {
      records::OnChainAlert a;
      a.id = "old" + std::to_string(i);
      held->data.alertsLog.push_back(a);
    }
  }
  script_whales(json::array({agg(7, "50000", "3", clock->now_ms(), false)}));  // would raise a whale alert
  rt.block_on(run_onchain_cycle_pass(context()));
  const records::OnChainData d = snapshot();
  ASSERT_EQ(d.alertsLog.size(), 50u);
  std::size_t fresh = 0;
  while (fresh < d.alertsLog.size() && d.alertsLog[fresh].id.rfind("old", 0) != 0) ++fresh;
  ASSERT_GE(fresh, 1u);  // at least the gas alert (30 gwei over 1.0)
  EXPECT_EQ(d.alertsLog[fresh].id, "old0");
  EXPECT_EQ(d.alertsLog.back().id, "old" + std::to_string(49 - fresh));
  for (const auto& a : d.alertsLog) EXPECT_NE(a.title, "onchain_alert_hyper_whale_title");
  EXPECT_EQ(d.whaleTxs.size(), 1u);
}

TEST_F(OnchainTasks, TheCycleDoesNotFetchWhalesWhileItHoldsSome) {
  script_whales(json::array({agg(7, "50000", "1", clock->now_ms(), false)}));
  rt.block_on(run_onchain_cycle_pass(context()));
  const std::size_t asked = sim().request_count("/fapi/v1/aggTrades");
  rt.block_on(run_onchain_cycle_pass(context()));
  EXPECT_EQ(sim().request_count("/fapi/v1/aggTrades"), asked);
}

TEST_F(OnchainTasks, WhaleWatchTakesTheStreamsNewTradesWithTheirAlertsAndPushesOnlyOnAnAlert) {
  auto stream = open_whale_stream();
  // Another market's small trade and a BTC trade under 20,000 are no whale trades.
  ASSERT_TRUE(sim().add_market_trade(testing::SimMarket::futures, "ETHUSDT", 3000, 1, false));
  btc_trade(50000, 0.2, false);
  const std::string a = btc_trade(50000, 3, false);
  const std::string b = btc_trade(50000, 3, true);
  const std::string c = btc_trade(50000, 3, false);
  ASSERT_TRUE(tape_holds(3));
  rt.block_on(run_whale_watch_pass(context()));
  records::OnChainData d = snapshot();
  // Of equal times they come in their order (A, B, C), and each goes in front: C, B, A.
  ASSERT_EQ(d.whaleTxs.size(), 3u);
  EXPECT_EQ(d.whaleTxs[0].id, c);
  EXPECT_EQ(d.whaleTxs[1].id, b);
  EXPECT_EQ(d.whaleTxs[2].id, a);
  EXPECT_EQ(d.whaleTxs[0].isNew, std::optional<bool>(true));
  EXPECT_EQ(d.whaleTxs[1].flowType, "inflow");
  EXPECT_EQ(d.whaleTxs[0].valueUsd, 150000.0);
  ASSERT_EQ(d.alertsLog.size(), 3u);
  EXPECT_EQ(d.alertsLog[0].category, "buy");   // C: outflow
  EXPECT_EQ(d.alertsLog[1].category, "sell");  // B: inflow
  // Outflow share 2/3 = 66.7 %; 0.12 x 66.7 + 0.88 x 50 = 52.0.
  EXPECT_EQ(d.whaleAccumulationRatio, 52.0);
  EXPECT_EQ(saved(), d);
  EXPECT_EQ(onchain_pushes().size(), 1u);

  // Nothing new since: nothing changes, nothing is saved or pushed.
  std::filesystem::remove(files_ / kOnChainDataFile);
  rt.block_on(run_whale_watch_pass(context()));
  EXPECT_EQ(snapshot(), d);
  EXPECT_FALSE(saved());
  EXPECT_EQ(onchain_pushes().size(), 1u);

  // A new trade below the alert value: the ratio moves and is saved, nothing is pushed.
  const std::string e = btc_trade(50000, 1, true);
  ASSERT_TRUE(tape_holds(4));
  rt.block_on(run_whale_watch_pass(context()));
  d = snapshot();
  ASSERT_EQ(d.whaleTxs.size(), 4u);
  EXPECT_EQ(d.whaleTxs[0].id, e);
  EXPECT_EQ(d.alertsLog.size(), 3u);
  EXPECT_TRUE(saved());
  EXPECT_EQ(onchain_pushes().size(), 1u);
  // The watch asked the exchange for nothing, and its stream left the ticker stream's flag alone.
  EXPECT_EQ(sim().request_count("/fapi/v1/aggTrades"), 0u);
  EXPECT_FALSE(state->client->market_ws_active.load());
}

TEST_F(OnchainTasks, OnlyTheFirstEmptyCycleReadsTheRestListsLaterOnesSeedFromTheStream) {
  script_whales(json::array());  // the REST lists hold nothing
  rt.block_on(run_onchain_cycle_pass(context()));
  EXPECT_EQ(sim().request_count("/fapi/v1/aggTrades"), 4u);
  EXPECT_TRUE(snapshot().whaleTxs.empty());

  auto stream = open_whale_stream();
  const std::string big = btc_trade(50000, 3, true);
  ASSERT_TRUE(tape_holds(1));
  clock->advance(120s);
  rt.block_on(run_onchain_cycle_pass(context()));
  EXPECT_EQ(sim().request_count("/fapi/v1/aggTrades"), 4u);
  const records::OnChainData d = snapshot();
  ASSERT_EQ(d.whaleTxs.size(), 1u);
  EXPECT_EQ(d.whaleTxs[0].id, big);
  EXPECT_EQ(d.alertsLog.back().title, "onchain_alert_hyper_whale_title");
}

TEST_F(OnchainTasks, TheStateIsFreeWhileAPushIsInFlight) {
  cloud.hold_requests(testing::CloudOp::push);
  auto stream = open_whale_stream();
  btc_trade(50000, 3, false);
  ASSERT_TRUE(tape_holds(1));
  std::atomic<bool> done{false};
  auto ctx = context();
  auto pass = [&ctx, &done]() -> runtime::Task<void> {
    co_await run_whale_watch_pass(ctx);
    done = true;
  };
  runtime::spawn(rt.executor(), pass(), "whale pass");
  ASSERT_TRUE(testing::eventually([&] { return !cloud.requests(testing::CloudOp::push).empty() || cloud.requests_held() > 0; }));
  EXPECT_FALSE(done.load());
  {
    auto held = state->onchain->try_lock();
    EXPECT_TRUE(held.owns_lock());
  }
  cloud.release_requests();
  EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
}

TEST_F(OnchainTasks, TheTasksRunOnTheirScheduleUntilTheRunningFlagClears) {
  auto fng_asked = [] { return feeds().request_count(PublicFeed::fear_greed); };
  auto whales_asked = [] { return sim().request_count("/fapi/v1/aggTrades"); };
  auto holds = [this](const std::string& id) {
    const records::OnChainData d = snapshot();
    return std::any_of(d.whaleTxs.begin(), d.whaleTxs.end(), [&](const records::WhaleTx& tx) { return tx.id == id; });
  };
  const std::size_t fng0 = fng_asked();
  const std::size_t streams0 = sim().stream_connections();
  start_onchain_analyzer(rt.executor(), context());
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  // The whale watch opens the aggregate-trade stream at its start.
  ASSERT_TRUE(testing::eventually([&] { return sim().stream_connections() == streams0 + 1; }));
  clock->advance(99ms);
  EXPECT_EQ(fng_asked(), fng0);
  clock->advance(1ms);  // the first cycle 100 ms after the start; it seeds whales (4 asks)
  ASSERT_TRUE(testing::eventually([&] { return fng_asked() == fng0 + 1 && !onchain_pushes().empty(); }));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() >= 2; }));
  const std::size_t w0 = whales_asked();
  EXPECT_EQ(w0, 4u);
  const std::string first = btc_trade(50000, 3, false);
  ASSERT_TRUE(tape_holds(1));
  clock->advance(2900ms);  // the first whale pass 3 s after the start
  ASSERT_TRUE(testing::eventually([&] { return holds(first); }));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() >= 2; }));
  const std::string second = btc_trade(50000, 3, true);
  ASSERT_TRUE(tape_holds(2));
  clock->advance(15s);
  ASSERT_TRUE(testing::eventually([&] { return holds(second); }));
  EXPECT_EQ(whales_asked(), w0);  // the passes read the stream, not the exchange's lists
  EXPECT_EQ(fng_asked(), fng0 + 1);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() >= 2; }));
  clock->advance(102100ms);  // 120 s after the first cycle
  ASSERT_TRUE(testing::eventually([&] { return fng_asked() == fng0 + 2; }));

  // Both asleep again; with the flag cleared each ends at its next tick without a pass.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() >= 2; }));
  const std::size_t whales_before = whales_asked();
  state->running->store(false);
  clock->advance(120s);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 0; }));
  EXPECT_EQ(fng_asked(), fng0 + 2);
  EXPECT_EQ(whales_asked(), whales_before);
  // The watch's end closes its stream.
  EXPECT_TRUE(testing::eventually([&] { return sim().stream_connections() == streams0; }));
}

TEST_F(OnchainTasks, TheRemoteRefreshRunsARealAnalysisThroughTheDispatcher) {
  state->onchain_analyzer = make_onchain_analyzer(feed_clients());
  dispatch("refreshOnchainData", std::nullopt);
  ASSERT_TRUE(testing::eventually([&] { return !onchain_pushes().empty(); }));
  const records::OnChainData d = snapshot();
  EXPECT_EQ(d.fngData.size(), 30u);  // the core asks for 30 days
  EXPECT_EQ(d.ethGasPrice, std::optional<double>(30.0));
  EXPECT_EQ(d.currentFng, 58);
  EXPECT_EQ(d.outlook.missing, std::nullopt);
  ASSERT_TRUE(d.feedsUpdatedAt);
  EXPECT_EQ(d.feedsUpdatedAt->at("defiTvl"), clock->now_ms());
  EXPECT_EQ(onchain_pushes().back()["miniState"]["onchainData"]["currentFng"], 58);
}

// Every worker of the runtime's blocking pool held until release() (or the end of the scope):
// a file write started meanwhile waits for a worker.
class HeldBlockingPool {
 public:
  explicit HeldBlockingPool(runtime::Runtime& rt) : gate_(std::make_shared<Gate>()) {
    // One more job at a time until one no longer starts: then every worker holds one.
    for (int submitted = 1; submitted <= 256; ++submitted) {
      runtime::spawn(rt.executor(), hold(gate_), "held blocking worker");
      ++submitted_;
      if (!testing::eventually([&] { return gate_->started.load() == submitted; }, 300ms)) return;
    }
  }
  ~HeldBlockingPool() {
    release();
    testing::eventually([&] { return gate_->ended.load() == submitted_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = true;
    gate_->opened.notify_all();
  }

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
  };
  static runtime::Task<void> hold(std::shared_ptr<Gate> gate) {
    auto wait = [&gate] {
      ++gate->started;
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->opened.wait(lock, [&gate] { return gate->open; });
    };
    co_await runtime::spawn_blocking(wait);
    ++gate->ended;
  }

  std::shared_ptr<Gate> gate_;
  int submitted_ = 0;
};

// The remote refresh writes its file with the state locked, as the analyzer's passes do: a
// whale pass that comes while the write waits cannot change the state in between, and writes
// its own file after it, so the file ends with the pass's trade.
TEST_F(OnchainTasks, TheRemoteRefreshWritesItsFileWithTheStateLocked) {
  state->onchain_analyzer = make_onchain_analyzer(feed_clients());
  auto stream = open_whale_stream();
  const std::string trade = btc_trade(50000, 3, false);
  ASSERT_TRUE(tape_holds(1));
  script_whales(json::array());  // the refresh's own trade lists hold nothing
  auto locked = [this] { return !state->onchain->try_lock().owns_lock(); };

  HeldBlockingPool pool(rt);
  const std::size_t gas_asked = feeds().request_count(PublicFeed::eth_rpc_1);
  dispatch("refreshOnchainData", std::nullopt);
  // Once its feeds have answered, the refresh takes the state and waits for a worker to write.
  ASSERT_TRUE(testing::eventually([&] {
    return feeds().request_count(PublicFeed::eth_rpc_1) > gas_asked && sim().request_count("/fapi/v1/aggTrades") == 4;
  }));
  ASSERT_TRUE(testing::eventually(locked));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(locked());
  EXPECT_FALSE(saved_locally());
  EXPECT_TRUE(onchain_pushes().empty());

  OnchainTaskContext ctx = context();
  ctx.data_dir = std::nullopt;  // the refresh's file
  std::atomic<bool> passed{false};
  auto pass = [&ctx, &passed]() -> runtime::Task<void> {
    co_await run_whale_watch_pass(ctx);
    passed = true;
  };
  runtime::spawn(rt.executor(), pass(), "whale pass");
  pool.release();
  ASSERT_TRUE(testing::eventually([&] { return passed.load() && onchain_pushes().size() >= 2; }));

  const records::OnChainData d = snapshot();
  ASSERT_FALSE(d.whaleTxs.empty());
  EXPECT_EQ(d.whaleTxs[0].id, trade);
  EXPECT_EQ(saved_locally(), d);
}

TEST_F(OnchainTasks, TheLocalApiShowsTheAnalysis) {
  rt.block_on(run_onchain_cycle_pass(context()));
  start(state);
  Reply r = call("GET", "/api/onchain");
  ASSERT_EQ(r.status, 200);
  auto back = records::parse_onchain_data(r.body);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, snapshot());
  EXPECT_EQ(back->currentFng, 58);
}

}  // namespace
}  // namespace quorvel::core::local_api::test
